#include "http/client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>

#include "support/loopback_server.h"
#include "support/scripted_peer.h"

namespace zx::http {
namespace {

// A loopback server with its own cpp-httplib server.
class LoopbackServer {
 public:
  httplib::Server& server() { return server_; }
  std::string url(const std::string& path) const { return serving_.url(path); }

 private:
  httplib::Server server_;
  testing::LoopbackServer serving_{server_};
};

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheStatusLine) {
  LoopbackServer s;
  httplib::Request seen;
  s.server().Put("/x", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req;
    res.status = 418;
    res.set_header("X-Answer", "42");
    res.set_content("teapot", "text/plain");
  });
  Client client;
  Request req{"PUT", s.url("/x"), {{"Content-Type", "application/json"}, {"X-Custom", "v"}}, R"({"a":1})"};
  auto resp = client.Perform(req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 418);
  EXPECT_EQ(resp->statusText.substr(0, 4), "418 ");
  EXPECT_EQ(resp->body, "teapot");
  EXPECT_EQ(resp->FindHeader("x-answer").value_or(""), "42");
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.body, R"({"a":1})");
  EXPECT_EQ(seen.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(seen.get_header_value("X-Custom"), "v");
  EXPECT_FALSE(seen.has_header("Expect"));
}

// Reads one request head from a raw socket (cpp-httplib drops empty header
// values, so it cannot show what was sent) and answers 200.
std::string CaptureOneRequestHead(int listener) {
  int c = ::accept(listener, nullptr, nullptr);
  if (c < 0) return {};
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
  ::close(c);
  return head.substr(0, head.find("\r\n\r\n") + 2);
}

// libcurl reads "Name:" as "remove Name": an empty value must still go out as
// an empty header, and removal is asked for by name.
TEST(HttpClient, EmptyValuesAreSentAndRemovalIsExplicit) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string head;
  std::thread server([&] { head = CaptureOneRequestHead(listener); });

  Client client;
  Request req{"POST",
              "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x",
              {{"Lambda-Extension-Identifier", ""}, {"Content-Type", "", true}},
              "body"};
  auto resp = client.Perform(req);
  server.join();
  ::close(listener);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_NE(head.find("\r\nLambda-Extension-Identifier:\r\n"), std::string::npos) << head;
  // Without the removal libcurl would send a form content type of its own.
  EXPECT_EQ(head.find("Content-Type"), std::string::npos) << head;
}

// With no connection cache shared between threads, a client still reuses its
// connection for the next request of the same thread, and a closed pool opens
// a new one.
TEST(HttpClient, ReusesItsConnectionUntilIdleOnesAreClosed) {
  LoopbackServer s;
  std::vector<std::string> ports;
  s.server().Get("/x", [&](const httplib::Request& req, httplib::Response&) {
    ports.push_back(req.get_header_value("REMOTE_PORT"));
  });
  Client client;
  ASSERT_TRUE(client.Perform(Request{"GET", s.url("/x"), {}, ""}).ok());
  ASSERT_TRUE(client.Perform(Request{"GET", s.url("/x"), {}, ""}).ok());
  client.CloseIdleConnections();
  ASSERT_TRUE(client.Perform(Request{"GET", s.url("/x"), {}, ""}).ok());
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_NE(ports[1], ports[2]);
}

TEST(HttpClient, RuntimeApiRequestsIgnoreProxyVariables) {
  LoopbackServer s;
  s.server().Get("/y", [&](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  // A proxy that does not exist: a request that used it would fail.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  ClientOptions o;
  o.proxyFromEnvironment = false;
  Client direct(o);
  auto resp = direct.Perform({"GET", s.url("/y"), {}, ""});
  Client proxied;
  auto viaProxy = proxied.Perform({"GET", s.url("/y"), {}, ""});
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, "ok");
  EXPECT_FALSE(viaProxy.ok());
}

TEST(HttpClient, CapsTheResponseBody) {
  LoopbackServer s;
  s.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(4096, 'x'), "text/plain");
  });
  ClientOptions o;
  o.maxResponseBytes = 1024;
  Client client(o);
  auto resp = client.Perform({"GET", s.url("/big"), {}, ""});
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().message().find("too large"), std::string::npos);
}

// A peer on loopback that answers every request with `head`, then streams
// `chunk` over and over until the client goes away or `limit` bytes are out.
// It counts what it managed to send after the head.
class HostilePeer {
 public:
  HostilePeer(std::string head, std::string chunk, std::size_t limit)
      : head_(std::move(head)), chunk_(std::move(chunk)), limit_(limit) {
    fd_ = zx::testing::ListenOnLoopback(1, port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HostilePeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/write"; }
  // Call after the client is done: waits for the peer to notice.
  std::size_t BodyBytesSent() {
    thread_.join();
    thread_ = std::thread([] {});
    return sent_;
  }

 private:
  void Serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    if (::send(c, head_.data(), head_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head_.size())) {
      while (sent_ < limit_) {
        ssize_t n = ::send(c, chunk_.data(), chunk_.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent_ += static_cast<std::size_t>(n);
      }
    }
    ::close(c);
  }

  const std::string head_, chunk_;
  const std::size_t limit_;
  int fd_ = -1;
  int port_ = 0;
  std::size_t sent_ = 0;
  std::thread thread_;
};

long PeakRssKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct HugeBodyCase {
  std::string name;
  std::string head;
  long status;
};
void PrintTo(const HugeBodyCase& c, std::ostream* os) { *os << c.name; }

class HugeBodyTest : public ::testing::TestWithParam<HugeBodyCase> {};

// A peer that answers with a gigabyte, or never stops: the caller keeps the
// few bytes it asked for and the client reads no further (the connection is
// closed), instead of buffering tens of megabytes.
TEST_P(HugeBodyTest, OnlyTheKeptPartIsRead) {
  constexpr std::size_t kGiB = std::size_t{1} << 30;
  HostilePeer peer(GetParam().head, std::string(64 * 1024, 'x'), kGiB);
  Client client;
  Request req{"POST", peer.url(), {}, "body"};
  req.keepBodyBytes = 1024;
  auto resp = client.Perform(req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, GetParam().status);
  EXPECT_EQ(resp->body, std::string(1024, 'x').substr(0, resp->body.size()));
  EXPECT_EQ(resp->body.size(), 1024u);
  EXPECT_TRUE(resp->bodyCut);
  const std::size_t sent = peer.BodyBytesSent();
  std::printf("[ measured ] %s: the peer got %zu KiB out before the client closed; peak RSS %ld KiB\n",
              GetParam().name.c_str(), sent / 1024, PeakRssKiB());
  // What loopback socket buffers hold, far below the peer's gigabyte (or the
  // 64 MiB the client used to read).
  EXPECT_LT(sent, std::size_t{16} << 20);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, HugeBodyTest,
    ::testing::Values(HugeBodyCase{"Ok1GiB", "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n", 200},
                      HugeBodyCase{"ServerError1GiB",
                                   "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 1073741824\r\n\r\n", 500},
                      // One endless chunk: its size line announces more than will ever come.
                      HugeBodyCase{"EndlessChunked",
                                   "HTTP/1.1 503 Service Unavailable\r\nTransfer-Encoding: chunked\r\n\r\n"
                                   "7fffffffffffffff\r\n",
                                   503}),
    [](const auto& tp) { return tp.param.name; });

// A short body is read whole, and the connection stays for the next request.
TEST(HttpClient, ABodyWithinTheKeptPartIsReadWhole) {
  LoopbackServer s;
  s.server().Post("/w", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 400;
    res.set_content("out of order sample", "text/plain");
  });
  Client client;
  Request req{"POST", s.url("/w"), {}, "body"};
  req.keepBodyBytes = 1024;
  auto resp = client.Perform(req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, "out of order sample");
  EXPECT_FALSE(resp->bodyCut);
}

// An answer whose header section is huge is reported as what it is, not as
// our own memory running out.
TEST(HttpClient, AHugeResponseHeaderIsNamed) {
  struct Case {
    std::string name;
    std::string head;
  };
  const std::string oneLine = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(10 << 20, 'h') + "\r\n\r\n";
  std::string manyLines = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 10000; ++i) manyLines += "X-H" + std::to_string(i) + ": " + std::string(1000, 'h') + "\r\n";
  manyLines += "\r\n";
  for (const Case& c : {Case{"OneTenMegabyteLine", oneLine}, Case{"TenThousandLines", manyLines}}) {
    SCOPED_TRACE(c.name);
    HostilePeer peer(c.head, "", 0);
    Client client;
    auto resp = client.Perform(Request{"POST", peer.url(), {}, "body"});
    ASSERT_FALSE(resp.ok());
    EXPECT_NE(resp.error().message().find("response header too large"), std::string::npos) << resp.error().message();
  }
}

TEST(HttpClient, ConcurrentRequestsShareOneClient) {
  LoopbackServer s;
  s.server().Post(
      "/echo", [&](const httplib::Request& req, httplib::Response& res) { res.set_content(req.body, "text/plain"); });
  Client client;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string body = std::to_string(t) + ":" + std::to_string(i);
        auto resp = client.Perform({"POST", s.url("/echo"), {}, body});
        if (resp.ok() && resp->body == body) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 100);
}

TEST(SystemCaPaths, EnvironmentWinsThenTheFirstBundleThatExists) {
  ::setenv("SSL_CERT_FILE", "/tmp/some-ca.pem", 1);
  EXPECT_EQ(SystemCaPaths().file, "/tmp/some-ca.pem");
  ::unsetenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_DIR", "/tmp/certs:/other", 1);
  auto dirOnly = SystemCaPaths();
  EXPECT_EQ(dirOnly.dir, "/tmp/certs");
  EXPECT_EQ(dirOnly.file, "");
  ::unsetenv("SSL_CERT_DIR");
  // On this Debian machine the hashed directory comes before any bundle.
  auto system = SystemCaPaths();
  EXPECT_EQ(system.dir, "/etc/ssl/certs");
  EXPECT_EQ(system.file, "");
}

}  // namespace
}  // namespace zx::http

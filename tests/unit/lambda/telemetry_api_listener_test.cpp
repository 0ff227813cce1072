// The listener over real sockets. Most tests take any free port; the ones
// about the platform's port bind 4323 itself (ctest RESOURCE_LOCK port4323).
#include "lambda/telemetry_api_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <ostream>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/sanitizers.h"
#include "lambda/http_request_parser.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace zx::lambda::telemetryapi {
namespace {

using namespace std::chrono_literals;

using testing::kPatience;
using testing::WaitFor;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The port of the listener under test: most tests take any free one, so that
// they do not depend on 4323 being free on the machine.
int gPort = 0;

int PortOf(const std::string& uri) { return std::atoi(uri.c_str() + uri.rfind(':') + 1); }

bool CanConnect() {
  Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a = Loopback(gPort);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

struct Reply {
  int status = 0;
  std::string headers;
  std::string body;
};

// One client connection to the listener.
class Client {
 public:
  Client() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval tv{static_cast<time_t>(kPatience.count()), 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a = Loopback(gPort);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_.get(); }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one answer: its head and a body of its Content-Length.
  std::optional<Reply> Read() {
    for (;;) {
      auto end = in_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = in_.substr(0, end);
        size_t length = 0;
        auto cl = head.find("Content-Length: ");
        if (cl != std::string::npos) length = std::strtoul(head.c_str() + cl + 16, nullptr, 10);
        if (in_.size() >= end + 4 + length) {
          Reply r{in_.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(in_.c_str() + 9) : 0, head, in_.substr(end + 4, length)};
          in_.erase(0, end + 4 + length);
          return r;
        }
      }
      if (!Fill()) return std::nullopt;
    }
  }

  // Whether the listener closes the connection (with nothing more to read)
  // within kPatience.
  bool ClosedByPeer() {
    char c = 0;
    ssize_t n = ::recv(fd_.get(), &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  // Whether the connection is still open and silent right now.
  bool OpenAndSilent() {
    char c = 0;
    ssize_t n = ::recv(fd_.get(), &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  void HalfClose() { ::shutdown(fd_.get(), SHUT_WR); }

 private:
  bool Fill() {
    char buf[65536];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  Fd fd_;
  bool connected_ = false;
  std::string in_;
};

// Sends raw request bytes on a connection of its own and reads one answer.
// `halfClose` ends our side after sending, as a sender that gives up mid-body does.
std::optional<Reply> Exchange(const std::string& request, bool halfClose = false) {
  Client c;
  if (!c.connected() || !c.Send(request)) return std::nullopt;
  if (halfClose) c.HalfClose();
  return c.Read();
}

std::string Request(const std::string& method, const std::string& target, const std::string& body,
                    bool withLength = true) {
  std::string r = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", method, target, gPort);
  if (withLength) r += fmt::format("Content-Length: {}\r\n", body.size());
  return r + "\r\n" + body;
}

std::string Describe(const TelemetryApiEvent& e) {
  return fmt::format("{}|{}|{}|{}", e.Type, e.Time, e.Record.RequestId, e.Record.Metrics.DurationMs);
}
std::string Describe(const NextEventResponse& e) { return fmt::format("{}|{}", e.EventType, e.RequestID); }

// A listener on every interface with consumers that record what they got.
class Listener4323 : public ::testing::Test {
 protected:
  void TearDown() override {
    // A test that stopped early still lets its held request go.
    if (heldPost_.joinable()) {
      release_ = true;
      heldPost_.join();
    }
    listener_.reset();
    // The next test needs the port: nothing may still hold it.
    EXPECT_FALSE(CanConnect());
  }

  void Start() {
    listener_ = NewTelemetryApiListener(
        [this](const TelemetryApiEvent& e) {
          if (onTelemetry_) onTelemetry_(e);
          std::lock_guard lock(mu_);
          telemetry_.push_back(Describe(e));
        },
        [this](const NextEventResponse& e) {
          std::lock_guard lock(mu_);
          extension_.push_back(Describe(e));
        },
        options_);
    uri_ = listener_->Start();
    gPort = PortOf(uri_);
    ASSERT_TRUE(WaitFor(CanConnect)) << "the listener never opened its port";
  }

  std::vector<std::string> Telemetry() {
    std::lock_guard lock(mu_);
    return telemetry_;
  }
  std::vector<std::string> Extension() {
    std::lock_guard lock(mu_);
    return extension_;
  }
  int Count(std::initializer_list<std::string_view> fragments) const { return capture_.Count(fragments); }

  // Starts the listener with a consumer that holds each event until
  // release_ is set (finished_ then says it let go), and posts `body` on a
  // connection of its own (joined by JoinHeldPost); returns once the
  // consumer holds the request.
  void StartHoldingAPost(const std::string& body) {
    onTelemetry_ = [this](const TelemetryApiEvent&) {
      entered_ = true;
      WaitFor([this] { return release_.load(); });
      finished_ = true;
    };
    Start();
    heldPost_ = std::thread([this, body] { heldReply_ = Exchange(Request("POST", "/", body)); });
    ASSERT_TRUE(WaitFor([this] { return entered_.load(); }));
  }
  // Lets the held request go, waits for its answer and expects a 200.
  void JoinHeldPost() {
    release_ = true;
    heldPost_.join();
    ASSERT_TRUE(heldReply_);
    EXPECT_EQ(heldReply_->status, 200);
  }

  ListenerOptions options_{.listenAllInterfaces = true, .port = 0};  // set before Start
  testing::LogCapture capture_;
  std::function<void(const TelemetryApiEvent&)> onTelemetry_;  // set before Start
  std::unique_ptr<TelemetryApiListener> listener_;
  std::string uri_;
  std::mutex mu_;
  std::vector<std::string> telemetry_;
  std::vector<std::string> extension_;
  std::atomic<bool> entered_{false};
  std::atomic<bool> release_{false};
  std::atomic<bool> finished_{false};
  std::thread heldPost_;
  std::optional<Reply> heldReply_;
};

// ---------------------------------------------------------------------------
// Address

TEST(ListenerAddress, EveryInterfaceOnlyWhenAskedFor) {
  EXPECT_EQ(listenOnAddress(true), ":4323");
  EXPECT_EQ(listenOnAddress(false), "sandbox.localdomain:4323");
  EXPECT_EQ(ListenerOptions{}.listenAllInterfaces, false);
}

// ---------------------------------------------------------------------------
// Routes: any method, the one exact path for extension events, all else telemetry.

enum class Route { Telemetry, Extension };

struct RouteCase {
  const char* name;
  const char* method;
  const char* target;
  Route route;
};
// Names the case in test output (ctest names stay readable and stable).
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class Listener4323Routes : public Listener4323, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(Listener4323Routes, AnswersEveryRequest200WithAnEmptyBody) {
  const auto& c = GetParam();
  Start();
  // Both shapes at once, so that either decoder accepts the body.
  const std::string body = R"([{"type":"platform.report","eventType":"SHUTDOWN","requestId":"r-1"}])";
  auto reply = Exchange(Request(c.method, c.target, body));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->headers;
  EXPECT_EQ(reply->body, "");
  switch (c.route) {
    case Route::Telemetry:
      EXPECT_EQ(Telemetry(), std::vector<std::string>{"platform.report|||0"});
      EXPECT_TRUE(Extension().empty());
      break;
    case Route::Extension:
      EXPECT_EQ(Extension(), std::vector<std::string>{"SHUTDOWN|r-1"});
      EXPECT_TRUE(Telemetry().empty());
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Listener4323Routes,
    ::testing::Values(
        RouteCase{"post_root", "POST", "/", Route::Telemetry},
        RouteCase{"post_extension_events", "POST", "/extension-api-events", Route::Extension},
        RouteCase{"post_extension_events_with_query", "POST", "/extension-api-events?a=1", Route::Extension},
        RouteCase{"post_trailing_slash_is_telemetry", "POST", "/extension-api-events/", Route::Telemetry},
        RouteCase{"post_deeper_is_telemetry", "POST", "/extension-api-events/x", Route::Telemetry},
        RouteCase{"post_prefix_is_telemetry", "POST", "/extension-api-event", Route::Telemetry},
        RouteCase{"post_other_path", "POST", "/some/other/path", Route::Telemetry},
        RouteCase{"put_extension_events", "PUT", "/extension-api-events", Route::Extension},
        RouteCase{"put_root", "PUT", "/", Route::Telemetry}, RouteCase{"patch_root", "PATCH", "/", Route::Telemetry},
        RouteCase{"delete_extension_events", "DELETE", "/extension-api-events", Route::Extension},
        // Every method is served alike, its body read and handled, also methods
        // that usually carry none and ones no HTTP library lists.
        RouteCase{"get_root", "GET", "/", Route::Telemetry}, RouteCase{"head_root", "HEAD", "/", Route::Telemetry},
        RouteCase{"options_extension_events", "OPTIONS", "/extension-api-events", Route::Extension},
        RouteCase{"get_extension_events", "GET", "/extension-api-events", Route::Extension},
        RouteCase{"report_root", "REPORT", "/", Route::Telemetry},
        RouteCase{"report_extension_events", "REPORT", "/extension-api-events", Route::Extension},
        RouteCase{"propfind_root", "PROPFIND", "/", Route::Telemetry},
        RouteCase{"made_up_method", "X-TELEMETRY_2", "/x", Route::Telemetry},
        RouteCase{"absolute_form_target", "POST", "http://127.0.0.1:4323/extension-api-events", Route::Extension},
        RouteCase{"asterisk_target", "OPTIONS", "*", Route::Telemetry}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Listener4323, AVeryLongPathIsServed) {
  Start();
  // Appended, not inserted at the front: g++ 12 at -O3 takes that for an
  // overlapping copy (a false -Wrestrict).
  auto reply = Exchange(Request("POST", std::string("/").append(8000, 'a'), "[]"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(Count({R"(msg="Telemetry API Listener: received 0 telemetry events\n")"}), 1);
}

// ---------------------------------------------------------------------------
// Batches and their log lines.

struct BatchCase {
  const char* name;
  const char* path;
  std::string body;
  std::vector<std::string> wantEvents;  // on the route's consumer
  const char* wantLine;                 // a log line fragment that must appear once
};
// Names the case in test output (ctest names stay readable and stable).
void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

class Listener4323Batches : public Listener4323, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(Listener4323Batches, DecodeWholeThenHandOnInOrder) {
  const auto& c = GetParam();
  Start();
  auto reply = Exchange(Request("POST", c.path, c.body));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "");
  bool telemetry = std::string_view(c.path) != "/extension-api-events";
  EXPECT_EQ(telemetry ? Telemetry() : Extension(), c.wantEvents);
  EXPECT_TRUE((telemetry ? Extension() : Telemetry()).empty());
  EXPECT_EQ(Count({c.wantLine}), 1) << capture_.All();
  // The telemetry route logs the body it got; the extension route does not.
  EXPECT_EQ(Count({"Telemetry API Listener Events: "}), telemetry ? 1 : 0);
}

const char* kReceived0 = R"(level=info msg="Telemetry API Listener: received 0 telemetry events\n")";
const char* kBadTelemetry = R"(level=warning msg="Telemetry API Listener: error unmarshalling Telemetry Events: )";
const char* kBadExtension = R"(level=warning msg="Telemetry API Listener: error unmarshalling Extension API Event: )";

INSTANTIATE_TEST_SUITE_P(
    Table, Listener4323Batches,
    ::testing::Values(
        BatchCase{"empty_array", "/", "[]", {}, kReceived0}, BatchCase{"null", "/", "null", {}, kReceived0},
        BatchCase{"empty_body", "/", "", {}, kBadTelemetry},
        BatchCase{"object", "/", R"({"type":"platform.report"})", {}, kBadTelemetry},
        // One bad event costs that event alone, with a warning naming its field.
        BatchCase{"second_of_three_has_text_record",
                  "/",
                  R"([{"type":"a","record":{}},{"type":"b","record":"x"},{"type":"c"}])",
                  {"a|||0", "c|||0"},
                  R"(level=warning msg="Telemetry API Listener: dropped telemetry event 1 of the batch: )"
                  R"(json: cannot unmarshal string into field record of type TelemetryApiEventRecord")"},
        BatchCase{"duration_as_text_among_good_events",
                  "/",
                  R"([{"type":"platform.report","record":{"requestId":"r-1","metrics":{"durationMs":5}}},)"
                  R"({"type":"platform.report","record":{"requestId":"r-2","metrics":{"durationMs":"12"}}},)"
                  R"({"type":"platform.report","record":{"requestId":"r-3","metrics":{"durationMs":7}}}])",
                  {"platform.report||r-1|5", "platform.report||r-3|7"},
                  R"(dropped telemetry event 1 of the batch: json: cannot unmarshal string into field )"
                  R"(record.metrics.durationMs of type float64")"},
        BatchCase{
            "null_element", "/", "[null]", {"|||0"}, R"(msg="Telemetry API Listener: received 1 telemetry events\n")"},
        BatchCase{"several_types_in_order",
                  "/",
                  R"([{"time":"2022-10-12T00:00:15.064Z","type":"platform.start","record":{"requestId":"r"}},)"
                  R"({"type":"platform.runtimeDone","record":{"requestId":"r","metrics":{"durationMs":80.5}}},)"
                  R"({"type":"platform.report","record":{"requestId":"r","metrics":{"durationMs":100,"x":1},"y":2}},)"
                  R"({"type":"platform.logsDropped"}])",
                  {"platform.start|2022-10-12T00:00:15.064Z|r|0", "platform.runtimeDone||r|80.5",
                   "platform.report||r|100", "platform.logsDropped|||0"},
                  R"(msg="Telemetry API Listener: received 4 telemetry events\n")"},
        BatchCase{"extension_events",
                  "/extension-api-events",
                  R"([{"eventType":"INVOKE","requestId":"r-1"},{"eventType":"SHUTDOWN"}])",
                  {"INVOKE|r-1", "SHUTDOWN|"},
                  R"(msg="Telemetry API Listener: received 2 extension api events\n")"},
        BatchCase{"extension_empty_body", "/extension-api-events", "", {}, kBadExtension},
        BatchCase{"extension_bad_second",
                  "/extension-api-events",
                  R"([{"eventType":"INVOKE"},{"deadlineMs":"x"}])",
                  {"INVOKE|"},
                  R"(level=warning msg="Telemetry API Listener: dropped extension api event 1 of the batch: )"
                  R"(json: cannot unmarshal string into field deadlineMs of type int64")"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Listener4323, ChunkedAndLargeBodiesAreReadWhole) {
  Start();
  // Past 2 x 1 MiB, the most the Telemetry API puts in one POST.
  std::string big = "[";
  constexpr int kEvents = 30000;
  for (int i = 0; i < kEvents; ++i) {
    big +=
        fmt::format(R"({}{{"type":"platform.report","record":{{"requestId":"r-{:08}","metrics":{{"durationMs":1}}}}}})",
                    i == 0 ? "" : ",", i);
  }
  big += "]";
  ASSERT_GT(big.size(), 2u * 1024 * 1024);
  auto reply = Exchange(Request("POST", "/", big));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  auto got = Telemetry();
  ASSERT_EQ(got.size(), static_cast<size_t>(kEvents));
  EXPECT_EQ(got.back(), fmt::format("platform.report||r-{:08}|1", kEvents - 1));

  std::string chunked =
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\n[{\"ty\r\nf\r\npe\":\"chunked\"}]\r\n0\r\n\r\n";
  reply = Exchange(chunked);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(Telemetry().back(), "chunked|||0");
}

TEST_F(Listener4323, ABodyThatBreaksOffIsLoggedAndDropped) {
  Start();
  auto reply = Exchange("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n[{\"type\":\"a\"}", true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(Count({"level=error", R"(msg="Telemetry API Listener: error reading body:)"}), 1) << capture_.All();
  EXPECT_EQ(Count({"error unmarshalling"}), 0);
  EXPECT_TRUE(Telemetry().empty());
}

TEST_F(Listener4323, APostWithoutLengthHasAnEmptyBody) {
  Start();
  auto reply = Exchange(Request("POST", "/", "", false));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(Count({kBadTelemetry}), 1) << capture_.All();
}

TEST_F(Listener4323, AConsumerThatThrowsDoesNotChangeTheAnswer) {
  onTelemetry_ = [](const TelemetryApiEvent& e) {
    if (e.Type == "boom") throw std::runtime_error("consumer failed");
  };
  Start();
  auto reply = Exchange(Request("POST", "/", R"([{"type":"boom"}])"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(Count({"level=error", "consumer failed"}), 1);
  reply = Exchange(Request("POST", "/", R"([{"type":"fine"}])"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(Telemetry(), std::vector<std::string>{"fine|||0"});
}

// Requests on different connections are served at the same time: the first
// consumer call waits for one made by a second request.
TEST_F(Listener4323, RequestsOnTwoConnectionsRunAtOnce) {
  std::mutex m;
  std::condition_variable cv;
  bool secondSeen = false;
  bool firstSawSecond = false;
  onTelemetry_ = [&](const TelemetryApiEvent& e) {
    std::unique_lock lock(m);
    if (e.Type == "first") {
      firstSawSecond = cv.wait_for(lock, kPatience, [&] { return secondSeen; });
    } else {
      secondSeen = true;
      cv.notify_all();
    }
  };
  Start();
  std::thread first([&] { Exchange(Request("POST", "/", R"([{"type":"first"}])")); });
  ASSERT_TRUE(WaitFor([&] { return Count({"received 1 telemetry events"}) == 1; }));
  auto reply = Exchange(Request("POST", "/", R"([{"type":"second"}])"));
  first.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(firstSawSecond);
}

TEST_F(Listener4323, AGetWithoutBodyGivesTheWarningLine) {
  Start();
  auto reply = Exchange(Request("GET", "/", "", false));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(Count({kBadTelemetry}), 1) << capture_.All();
  EXPECT_TRUE(Telemetry().empty());
}

// ---------------------------------------------------------------------------
// Connections: one thread each up to a cap, keep-alive, deadlines.

TEST_F(Listener4323, KeepAliveServesRequestsInTurnAlsoPipelined) {
  Start();
  Client c;
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send(Request("POST", "/", R"([{"type":"one"}])")));
  auto first = c.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->headers.find("Connection: close"), std::string::npos) << first->headers;
  // Two requests in one write, the second one chunked, then one that closes.
  ASSERT_TRUE(
      c.Send(Request("POST", "/extension-api-events", R"([{"eventType":"INVOKE"}])") +
             "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nf\r\n[{\"type\":\"two\"}\r\n1\r\n]\r\n0\r\n\r\n" +
             "POST / HTTP/1.1\r\nConnection: close\r\nContent-Length: 18\r\n\r\n[{\"type\":\"three\"}]"));
  for (int i = 0; i < 3; ++i) {
    auto reply = c.Read();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->status, 200) << i;
  }
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_EQ(Telemetry(), (std::vector<std::string>{"one|||0", "two|||0", "three|||0"}));
  EXPECT_EQ(Extension(), std::vector<std::string>{"INVOKE|"});
}

// The platform's POST must not wait behind connections that send nothing more.
TEST_F(Listener4323, SlowConnectionsDoNotHoldUpAPost) {
  options_.requestDeadline = 60s;
  Start();
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<Client>());
    ASSERT_TRUE(slow.back()->Send(i % 2 == 0 ? "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n[{"
                                             : "POST / HTTP/1.1\r\nHost: x"));
  }
  auto reply = Exchange(Request("POST", "/", R"([{"type":"platform.report"}])"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(Telemetry(), std::vector<std::string>{"platform.report|||0"});
  // Answered while every stalled sender still holds its connection.
  for (auto& c : slow) EXPECT_TRUE(c->OpenAndSilent());
}

// A thousand connections at once: all answered, none reset, although only
// maxConnections are served at a time and the rest wait in the backlog.
TEST_F(Listener4323, AThousandConnectionsAtOnceAreAllAnswered) {
  constexpr size_t kConnections = 1000;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 3 * kConnections) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 3 * kConnections);
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 3 * kConnections) GTEST_SKIP() << "too few file descriptors";
  }
#if defined(ZX_UNDER_ASAN)
  // Every client sends its whole request right after connecting; under the
  // sanitizer (several times slower) that takes longer than the platform's
  // whole-request window, and a late one would be taken for a hostile sender.
  options_.yieldSlotAfter = 2s;
#endif
  Start();
  const std::string request = Request("POST", "/", R"([{"type":"platform.report"}])");
  std::vector<std::unique_ptr<Fd>> fds;
  for (size_t i = 0; i < kConnections; ++i) {
    fds.push_back(std::make_unique<Fd>(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)));
    sockaddr_in a = Loopback(gPort);
    int rc = ::connect(fds.back()->get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << i << ": " << std::strerror(errno);
  }
  // Each connection sends once it is connected, then waits for its answer.
  enum class State { Connecting, Sent, Answered, Failed };
  std::vector<State> state(kConnections, State::Connecting);
  std::vector<std::string> in(kConnections);
  std::vector<std::string> failures;
  auto until = std::chrono::steady_clock::now() + 6 * kPatience;
  size_t open = kConnections;
  while (open > 0 && std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> polls;
    std::vector<size_t> which;
    for (size_t i = 0; i < kConnections; ++i) {
      if (state[i] != State::Connecting && state[i] != State::Sent) continue;
      polls.push_back({fds[i]->get(), static_cast<short>(state[i] == State::Connecting ? POLLOUT : POLLIN), 0});
      which.push_back(i);
    }
    ASSERT_GE(::poll(polls.data(), polls.size(), 1000), 0);
    for (size_t k = 0; k < polls.size(); ++k) {
      if (polls[k].revents == 0) continue;
      size_t i = which[k];
      int fd = fds[i]->get();
      auto fail = [&](const std::string& why) {
        failures.push_back(fmt::format("{}: {}", i, why));
        state[i] = State::Failed;
        --open;
      };
      if (state[i] == State::Connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          fail(std::strerror(err));
        } else if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
          fail(std::strerror(errno));
        } else {
          state[i] = State::Sent;
        }
        continue;
      }
      char buf[512];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        fail(n == 0 ? "closed without an answer" : std::strerror(errno));
        continue;
      }
      in[i].append(buf, static_cast<size_t>(n));
      if (in[i].find("\r\n\r\n") == std::string::npos) continue;
      if (in[i].rfind("HTTP/1.1 200 ", 0) != 0) {
        fail(in[i]);
        continue;
      }
      state[i] = State::Answered;
      fds[i].reset();  // frees the listener's thread for the next one
      --open;
    }
  }
  EXPECT_EQ(open, 0u) << "connections still waiting for an answer";
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << (failures.empty() ? "" : failures.front());
  EXPECT_EQ(Telemetry().size(), kConnections);
}

// At the cap, a further connection waits (it is neither refused nor reset)
// and is served as soon as a thread is free.
TEST_F(Listener4323, BeyondTheCapAConnectionWaitsItsTurn) {
  options_.maxConnections = 2;
  // Both threads busy: their consumers wait until released.
  std::mutex gate;
  std::condition_variable released;
  bool open = false;
  std::atomic<int> inside{0};
  onTelemetry_ = [&](const TelemetryApiEvent& e) {
    if (e.Type != "hold") return;
    ++inside;
    std::unique_lock lock(gate);
    released.wait(lock, [&] { return open; });
  };
  Start();
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<Client>());
    ASSERT_TRUE(held.back()->Send(Request("POST", "/", R"([{"type":"hold"}])")));
  }
  ASSERT_TRUE(WaitFor([&] { return inside.load() == 2; }));
  Client third;
  ASSERT_TRUE(third.connected());
  ASSERT_TRUE(third.Send(Request("POST", "/", R"([{"type":"third"}])")));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(third.OpenAndSilent()) << "served beyond the cap";
  EXPECT_TRUE(Telemetry().empty());
  {
    std::lock_guard lock(gate);
    open = true;
  }
  released.notify_all();
  auto reply = third.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  const auto got = Telemetry();
  EXPECT_EQ(std::count(got.begin(), got.end(), "third|||0"), 1);
  for (auto& c : held) EXPECT_TRUE(c->Read());
}

// Connections that send nothing hold no slot against a sender: at the cap, the
// one idle longest is closed to make room once overdue, whether it never sent
// a byte or is a kept-alive connection between requests.
TEST_F(Listener4323, AtTheCapTheLongestIdleConnectionMakesRoom) {
  options_.maxConnections = 3;
  Start();
  Client keptAlive;  // idle since its answer: the longest
  ASSERT_TRUE(keptAlive.Send(Request("POST", "/", "[]")));
  ASSERT_TRUE(keptAlive.Read());
  std::this_thread::sleep_for(50ms);
  Client silent1;  // never sends a byte
  std::this_thread::sleep_for(50ms);
  Client silent2;
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(keptAlive.connected() && silent1.connected() && silent2.connected());

  auto reply = Exchange(Request("POST", "/", R"([{"type":"platform.report"}])"));
  ASSERT_TRUE(reply) << "the POST waited behind idle connections";
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(Telemetry(), std::vector<std::string>{"platform.report|||0"});
  EXPECT_TRUE(keptAlive.ClosedByPeer());
  EXPECT_TRUE(silent1.OpenAndSilent() || silent1.ClosedByPeer());
  EXPECT_TRUE(silent2.OpenAndSilent());
  EXPECT_EQ(Count({"level=warning",
                   "all 3 connections in use; closed one whose request had not come whole within 250 "
                   "ms (1 so far)"}),
            1)
      << capture_.All();
}

// A client that has connected but not yet sent is not taken for an idle one:
// at the cap, a waiting POST does not close it before it had time to send.
TEST_F(Listener4323, AConnectionThatHasNotSentYetIsNotClosedToMakeRoom) {
  options_.maxConnections = 2;
  options_.yieldSlotAfter = 3s;
  Start();
  Client late;  // sends after the POST below has started waiting
  Client silent;
  ASSERT_TRUE(late.connected() && silent.connected());
  std::optional<Reply> waiting;
  std::thread post([&] { waiting = Exchange(Request("POST", "/", R"([{"type":"platform.report"}])")); });
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(late.Send(Request("POST", "/", "[]")));
  auto reply = late.Read();
  post.join();
  ASSERT_TRUE(reply) << "closed before it could send";
  EXPECT_EQ(reply->status, 200);
  // Served once a connection had been silent long enough to give up its thread.
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->status, 200);
  EXPECT_EQ(Count({"level=warning",
                   "all 2 connections in use; closed one whose request had not come whole within 3000 "
                   "ms (1 so far)"}),
            1)
      << capture_.All();
}

// At the cap, a connection whose request has not come whole soon after it
// connected gives its slot up, whatever it sends meanwhile: the platform sends
// a whole request at once. A connection whose request is being handled keeps
// its slot.
struct HostileCase {
  const char* name;
  std::string first;    // sent at once
  std::string trickle;  // then one byte every 50 ms
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class Listener4323Hostile : public Listener4323, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(Listener4323Hostile, GivesItsSlotUpToThePlatformsPost) {
  const auto& c = GetParam();
  options_.maxConnections = 2;
  options_.requestDeadline = 60s;  // only the slot rule may cut the hostile connection off
  std::mutex gate;
  std::condition_variable released;
  bool open = false;
  std::atomic<int> inside{0};
  onTelemetry_ = [&](const TelemetryApiEvent& e) {
    if (e.Type != "hold") return;
    ++inside;
    std::unique_lock lock(gate);
    released.wait(lock, [&] { return open; });
  };
  Start();
  auto release = [&] {
    {
      std::lock_guard lock(gate);
      open = true;
    }
    released.notify_all();
  };
  Client busy;  // its request is in the consumer: not to be closed
  ASSERT_TRUE(busy.Send(Request("POST", "/", R"([{"type":"hold"}])")));
  ASSERT_TRUE(WaitFor([&] { return inside.load() == 1; }));
  Client hostile;
  ASSERT_TRUE(hostile.connected());
  if (!c.first.empty()) {
    ASSERT_TRUE(hostile.Send(c.first));
  }
  std::atomic<bool> done{false};
  std::thread trickler([&] {
    for (char ch : c.trickle) {
      if (done || !hostile.Send(std::string(1, ch))) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_for(100ms);  // the POST comes later than the hostile connection
  auto reply = Exchange(Request("POST", "/", R"([{"type":"platform.report"}])"));
  const bool busyWaiting = busy.OpenAndSilent();
  const bool hostileClosed = hostile.ClosedByPeer();
  done = true;
  trickler.join();
  release();
  ASSERT_TRUE(reply) << "the POST waited behind the hostile connection";
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(hostileClosed);
  EXPECT_TRUE(busyWaiting) << "the connection being served was closed";
  auto busyReply = busy.Read();
  ASSERT_TRUE(busyReply);
  EXPECT_EQ(busyReply->status, 200);
  EXPECT_EQ(Telemetry(), (std::vector<std::string>{"platform.report|||0", "hold|||0"}));
  EXPECT_EQ(Count({"level=warning", "all 2 connections in use; closed one whose request had not come whole"}), 1)
      << capture_.All();
  EXPECT_EQ(Count({"level=error"}), 0) << capture_.All();
}

INSTANTIATE_TEST_SUITE_P(
    Table, Listener4323Hostile,
    ::testing::Values(HostileCase{"silent", "", ""}, HostileCase{"one_byte", "P", ""},
                      HostileCase{"trickling_head", "POST / HTTP/1.1\r\n", std::string(400, 'X')},
                      HostileCase{"stalled_in_body", "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n[", ""},
                      HostileCase{"trickling_body", "POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n[",
                                  std::string(400, ' ')}),
    [](const auto& p) { return std::string(p.param.name); });

// The shape of the attack at full size: 300 sockets that never send, then the
// platform's POST. Prints how long the POST took.
TEST_F(Listener4323, ThreeHundredIdleConnectionsDoNotStarveAPost) {
  constexpr size_t kIdle = 300;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 3 * kIdle) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 3 * kIdle);
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 3 * kIdle) GTEST_SKIP() << "too few file descriptors";
  }
  Start();
  std::vector<std::unique_ptr<Client>> idle;
  for (size_t i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<Client>());
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  const auto start = std::chrono::steady_clock::now();
  auto reply = Exchange(Request("POST", "/", R"([{"type":"platform.report"}])"));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("POST behind %zu idle connections answered after %lld ms\n", kIdle, static_cast<long long>(took.count()));
  ASSERT_TRUE(reply) << "the POST waited behind idle connections";
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(Telemetry(), std::vector<std::string>{"platform.report|||0"});
}

TEST_F(Listener4323, AnIdleKeepAliveConnectionIsClosed) {
  options_.idleTimeout = 200ms;
  Start();
  Client c;
  ASSERT_TRUE(c.Send(Request("POST", "/", "[]")));
  ASSERT_TRUE(c.Read());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

// A request must arrive whole within its deadline, however its sender paces it.
struct SlowSenderCase {
  const char* name;
  std::string head;     // sent at once
  std::string trickle;  // then one byte every 50 ms, never finishing
  bool answered;        // a body that breaks off is answered; a head is not
};
// Names the case in test output (ctest names stay readable and stable).
void PrintTo(const SlowSenderCase& c, std::ostream* os) { *os << c.name; }

class Listener4323SlowSenders : public Listener4323, public ::testing::WithParamInterface<SlowSenderCase> {};

TEST_P(Listener4323SlowSenders, AreCutOffAtTheDeadline) {
  const auto& c = GetParam();
  options_.requestDeadline = 400ms;
  Start();
  Client client;
  ASSERT_TRUE(client.Send(c.head));
  std::atomic<bool> done{false};
  std::thread trickler([&] {
    for (char ch : c.trickle) {
      if (done || !client.Send(std::string(1, ch))) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  auto start = std::chrono::steady_clock::now();
  auto reply = client.Read();
  auto took = std::chrono::steady_clock::now() - start;
  done = true;
  trickler.join();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, kPatience / 2) << "the sender was not cut off";
  if (c.answered) {
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_NE(reply->headers.find("Connection: close"), std::string::npos);
    EXPECT_EQ(Count({"level=error", R"(Telemetry API Listener: error reading body:request not complete within 400ms)"}),
              1)
        << capture_.All();
  } else {
    EXPECT_FALSE(reply);
  }
  EXPECT_TRUE(Telemetry().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Listener4323SlowSenders,
    ::testing::Values(SlowSenderCase{"stalls_in_head", "POST / HTTP/1.1\r\nHost: x\r\n", "", false},
                      SlowSenderCase{"trickles_the_head", "POST / HTTP/1.1\r\n", std::string(200, 'X'), false},
                      SlowSenderCase{"stalls_in_body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n[", "", true},
                      SlowSenderCase{"trickles_the_body", "POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n[",
                                     std::string(200, ' '), true},
                      SlowSenderCase{"trickles_chunks", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                                     std::string(50, '1'), true}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Body size: a cap that fits what the platform sends, and a short log line.

std::string ReportBatch(size_t minBytes) {
  std::string body = "[";
  for (int i = 0; body.size() < minBytes; ++i) {
    body +=
        fmt::format(R"({}{{"type":"platform.report","record":{{"requestId":"r-{:08}","metrics":{{"durationMs":1}}}}}})",
                    i == 0 ? "" : ",", i);
  }
  return body + "]";
}

std::string Chunked(std::string_view body, size_t chunk) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += chunk) {
    auto part = body.substr(at, chunk);
    out += fmt::format("{:x}\r\n", part.size()) + std::string(part) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST_F(Listener4323, ABodyOverTheCapIsDroppedWithOneWarningAndStill200) {
  Start();
  const size_t cap = ListenerOptions{}.maxBodyBytes;
  ASSERT_GE(cap, 2u * 1024 * 1024) << "the Telemetry API sends up to twice 1 MiB";
  std::string atCap = ReportBatch(cap - 200);
  atCap.insert(atCap.size() - 1, std::string(cap - atCap.size(), ' '));
  ASSERT_EQ(atCap.size(), cap);
  std::string over = atCap.substr(0, 1);  // appended: see AVeryLongPathIsServed
  over += ' ';
  over += std::string_view(atCap).substr(1);
  const std::string warning = fmt::format("larger than the {}-byte limit; batch dropped", cap);

  struct Case {
    const char* name;
    std::string request;
    bool decoded;
  };
  const Case cases[] = {
      {"at_the_cap", Request("POST", "/", atCap), true},
      {"one_byte_over", Request("POST", "/", over), false},
      {"chunked_at_the_cap", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(atCap, 100000), true},
      {"chunked_one_byte_over", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(over, 100000), false},
  };
  Client c;  // all on one connection: a dropped body leaves the stream in step
  for (const Case& k : cases) {
    capture_.Clear();
    size_t before = Telemetry().size();
    ASSERT_TRUE(c.Send(k.request)) << k.name;
    auto reply = c.Read();
    ASSERT_TRUE(reply) << k.name;
    EXPECT_EQ(reply->status, 200) << k.name;
    EXPECT_EQ(Count({"level=warning", warning, std::to_string(cap + 1) + " bytes"}), k.decoded ? 0 : 1)
        << k.name << capture_.All().substr(0, 2000);
    EXPECT_EQ(Count({"Telemetry API Listener Events: "}), k.decoded ? 1 : 0) << k.name;
    EXPECT_EQ(Telemetry().size() > before, k.decoded) << k.name;
  }
}

// Sizes near 2^64 from a hostile sender: checked before anything is added or
// allocated, so they are refused; nothing wraps, and the listener serves on.
struct HugeSizeCase {
  const char* name;
  std::string request;
  int status;
  const char* line;  // a log line fragment that must appear once, or nullptr for none
};
void PrintTo(const HugeSizeCase& c, std::ostream* os) { *os << c.name; }

class Listener4323HugeSizes : public Listener4323, public ::testing::WithParamInterface<HugeSizeCase> {};

TEST_P(Listener4323HugeSizes, AreRefusedWithoutWrapping) {
  const auto& c = GetParam();
  Start();
  Client client;
  ASSERT_TRUE(client.Send(c.request));
  auto reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, c.status) << reply->headers;
  EXPECT_NE(reply->headers.find("Connection: close"), std::string::npos) << reply->headers;
  EXPECT_TRUE(Telemetry().empty());
  if (c.line != nullptr) {
    EXPECT_EQ(Count({c.line}), 1) << capture_.All();
  } else {
    EXPECT_EQ(Count({"Telemetry API Listener"}), 0) << capture_.All();
  }
  auto next = Exchange(Request("POST", "/", R"([{"type":"after"}])"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(Telemetry(), std::vector<std::string>{"after|||0"});
}

const std::string kChunkedHead = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
// A 16-byte chunk, then a size that wraps the running total to 0.
std::string WrappingChunks(size_t trailing) {
  return kChunkedHead + "10\r\n" + std::string(16, 'a') + "\r\nfffffffffffffff0\r\n" + std::string(trailing, 'b');
}
const char* kRefusedLarge = R"(level=warning msg="Telemetry API Listener: request refused: )";

INSTANTIATE_TEST_SUITE_P(
    Table, Listener4323HugeSizes,
    ::testing::Values(
        HugeSizeCase{"chunk_wrapping_the_sum_351_bytes", WrappingChunks(255), 413, kRefusedLarge},
        HugeSizeCase{"chunk_wrapping_the_sum_200000_bytes", WrappingChunks(200000), 413, kRefusedLarge},
        HugeSizeCase{"first_chunk_2_64_minus_1", kChunkedHead + "ffffffffffffffff\r\n" + std::string(4096, 'b'), 413,
                     kRefusedLarge},
        HugeSizeCase{"chunk_beyond_64_bits", kChunkedHead + "1\r\na\r\n10000000000000000\r\nbbbb", 200,
                     R"(msg="Telemetry API Listener: error reading body:chunk size beyond 64 bits")"},
        HugeSizeCase{"length_2_64_minus_1", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n[]", 413,
                     kRefusedLarge},
        HugeSizeCase{"length_2_64", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n[]", 400, nullptr},
        HugeSizeCase{"length_over_the_drain_limit",
                     fmt::format("POST / HTTP/1.1\r\nContent-Length: {}\r\n\r\n[]", ParserLimits{}.maxBodyBytes + 1),
                     413, kRefusedLarge}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Listener4323, TheBodyLineShowsTheStartOfALargeBodyAndItsSize) {
  Start();
  const std::string body = ReportBatch(100000);
  ASSERT_TRUE(Exchange(Request("POST", "/", body)));
  auto lines = capture_.Lines();
  auto line = std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.find("Telemetry API Listener Events: ") != l.npos; });
  ASSERT_NE(line, lines.end());
  EXPECT_NE(line->find(fmt::format("... ({} bytes in all)", body.size())), std::string::npos) << line->substr(0, 300);
  EXPECT_NE(line->find(R"(\"requestId\":\"r-00000000\")"), std::string::npos) << line->substr(0, 300);
  EXPECT_LT(line->size(), 2 * ListenerOptions{}.loggedBodyBytes) << "escaping doubles at most the quotes";
  EXPECT_GT(Telemetry().size(), 1000u);
  // A body within the limit is logged whole.
  capture_.Clear();
  ASSERT_TRUE(Exchange(Request("POST", "/", R"([{"type":"x"}])")));
  EXPECT_EQ(Count({R"(msg="Telemetry API Listener Events: [{\"type\":\"x\"}]")"}), 1) << capture_.All();
}

// A big body leaves no memory behind: it is counted and dropped, not held.
TEST_F(Listener4323, A60MegabyteBodyLeavesPeakMemoryFlat) {
  Start();
  auto peakKiB = [] {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1L;
  };
  // Earlier tests may have set the peak higher than this one would: start afresh.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = peakKiB();
  constexpr size_t kBytes = 60'000'000;
  Client c;
  ASSERT_TRUE(c.Send(fmt::format("POST / HTTP/1.1\r\nContent-Length: {}\r\n\r\n", kBytes)));
  const std::string block(1 << 20, ' ');
  for (size_t sent = 0; sent < kBytes; sent += block.size()) {
    ASSERT_TRUE(c.Send(std::string_view(block).substr(0, std::min(block.size(), kBytes - sent))));
  }
  auto reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  const long grew = peakKiB() - before;
  std::printf("peak RSS grew by %ld KiB for a %zu-byte body\n", grew, kBytes);
  EXPECT_LT(grew, 32 * 1024);
}

// Bodies in flight on many connections at once are bounded together: each of
// 40 senders declares 4 MiB and stops one byte short. Those that find no room
// wait, then are answered 503 (Retry-After) or closed once overdue to make
// room (the last ones to hold room are cut at the request deadline), and peak
// memory stays near the bound, not at 160 MiB; the platform's small batch,
// sent meanwhile, is let in.
TEST_F(Listener4323, BodiesInFlightOnManyConnectionsAreBoundedTogether) {
  constexpr size_t kSenders = 40;
  constexpr size_t kBody = size_t{4} * 1024 * 1024;
  options_.requestDeadline = 1500ms;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 4 * kSenders) GTEST_SKIP() << "too few file descriptors";
  Start();
  const std::string head = fmt::format("POST / HTTP/1.1\r\nContent-Length: {}\r\n\r\n", kBody);
  const std::string body(kBody - 1, ' ');
  auto peakKiB = [] {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1L;
  };
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = peakKiB();
  std::vector<std::unique_ptr<Client>> senders;
  for (size_t i = 0; i < kSenders; ++i) {
    senders.push_back(std::make_unique<Client>());
    ASSERT_TRUE(senders.back()->connected());
    timeval tv{static_cast<time_t>(kPatience.count()), 0};
    ::setsockopt(senders.back()->fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  std::vector<std::string> outcome(kSenders);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kSenders; ++i) {
    threads.emplace_back([&, i] {
      Client& c = *senders[i];
      if (!c.Send(head) || !c.Send(body)) {
        outcome[i] = "closed";  // refused or closed while still sending
        return;
      }
      auto r = c.Read();
      if (!r) {
        outcome[i] = "closed";
      } else if (r->status == 503 && r->headers.find("Retry-After: 1\r\n") != std::string::npos) {
        outcome[i] = "503";
      } else if (r->status == 200 && r->headers.find("Connection: close") != std::string::npos) {
        outcome[i] = "deadline";
      } else {
        outcome[i] = r->headers;
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  auto reply = Exchange(Request("POST", "/", R"([{"type":"platform.report"}])"));
  for (auto& t : threads) t.join();
  const long grew = peakKiB() - before;
  std::printf("peak RSS grew by %ld KiB for %zu bodies of %zu bytes in flight\n", grew, kSenders, kBody);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(Telemetry(), std::vector<std::string>{"platform.report|||0"});
  for (const std::string& o : outcome) EXPECT_TRUE(o == "503" || o == "closed" || o == "deadline") << o;
  EXPECT_GE(std::count(outcome.begin(), outcome.end(), "503"), 1) << "none found the bodies' room full";
  EXPECT_LE(std::count(outcome.begin(), outcome.end(), "deadline"), 2) << "two bodies fill the room";
  // The bound (8 MiB) and the senders' read-ahead; without one, 160 MiB.
  // The sanitizer's quarantine keeps freed bodies resident a while longer.
#if defined(ZX_UNDER_ASAN)
  EXPECT_LT(grew, 96 * 1024);
#elif defined(ZX_UNDER_TSAN)
  // ThreadSanitizer's allocator keeps whatever it freed resident: no bound
  // to read here; the races are what this build checks.
#else
  EXPECT_LT(grew, 24 * 1024);
#endif
}

TEST_F(Listener4323, AnExpectedContinueIsGivenBeforeTheBody) {
  Start();
  Client c;
  const std::string body = R"([{"type":"after-continue"}])";
  ASSERT_TRUE(
      c.Send(fmt::format("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: {}\r\n\r\n", body.size())));
  auto interim = c.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send(body));
  auto reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(Telemetry(), std::vector<std::string>{"after-continue|||0"});
}

// What cannot be read as an HTTP/1.x request is refused and the connection
// closed; no route runs.
struct RefusedCase {
  const char* name;
  std::string request;
  int status;
};
// Names the case in test output (ctest names stay readable and stable).
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class Listener4323Refused : public Listener4323, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(Listener4323Refused, WithoutRunningARoute) {
  const auto& c = GetParam();
  Start();
  Client client;
  ASSERT_TRUE(client.Send(c.request));
  auto reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, c.status) << reply->headers;
  EXPECT_TRUE(client.ClosedByPeer());
  EXPECT_TRUE(Telemetry().empty());
  EXPECT_TRUE(Extension().empty());
  EXPECT_EQ(Count({"Telemetry API Listener"}), 0) << capture_.All();
}

INSTANTIATE_TEST_SUITE_P(
    Table, Listener4323Refused,
    ::testing::Values(
        RefusedCase{"not_http", "hello there\r\n\r\n", 400}, RefusedCase{"no_version", "POST /\r\n\r\n", 400},
        RefusedCase{"http2_preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505},
        RefusedCase{"space_before_colon", "POST / HTTP/1.1\r\nContent-Length : 2\r\n\r\n[]", 400},
        RefusedCase{"folded_header", "POST / HTTP/1.1\r\nX-A: 1\r\n  2\r\nContent-Length: 2\r\n\r\n[]", 400},
        RefusedCase{"two_different_lengths", "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n[]]",
                    400},
        RefusedCase{"negative_length", "POST / HTTP/1.1\r\nContent-Length: -2\r\n\r\n[]", 400},
        RefusedCase{"unknown_transfer_coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n[]", 501},
        RefusedCase{"head_too_large", "POST / HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Shutdown

const char* kStopping = R"(level=info msg="Stopping Telemetry API Listener")";
const char* kClosed = R"(level=info msg="[listener:servtask] Http Server closed:)";
const char* kNotGraceful = R"(level=error msg="Telemetry API Listener: failed to shutdown http server gracefully:)";

TEST_F(Listener4323, ShutdownStopsTheServerAndASecondCallOnlyLogs) {
  options_.port = kListenerPort;
  Start();
  // Every interface is bound, but the platform accepts only its own name.
  EXPECT_EQ(uri_, "http://sandbox.localdomain:4323/");
  EXPECT_EQ(Count({R"(level=info msg="[listener:Start] Starting on address:4323")"}), 1);
  listener_->Shutdown();
  EXPECT_EQ(Count({kStopping}), 1);
  EXPECT_EQ(Count({kClosed}), 1);
  EXPECT_EQ(Count({"level=error"}), 0) << capture_.All();
  EXPECT_FALSE(CanConnect());
  size_t lines = capture_.Lines().size();
  listener_->Shutdown();
  EXPECT_EQ(Count({kStopping}), 2);
  EXPECT_EQ(capture_.Lines().size(), lines + 1);
}

TEST_F(Listener4323, ShutdownWaitsForTheRequestInProgress) {
  ASSERT_NO_FATAL_FAILURE(StartHoldingAPost("[{}]"));
  // Let the consumer go only once Shutdown is under way.
  std::thread releaser([&] {
    WaitFor([&] { return Count({kStopping}) == 1; });
    release_ = true;
  });
  listener_->Shutdown();
  EXPECT_TRUE(finished_.load());
  EXPECT_EQ(Count({kClosed}), 1);
  EXPECT_EQ(Count({kNotGraceful}), 0);
  releaser.join();
  JoinHeldPost();
}

// At SHUTDOWN the platform may push the last reports just after it hands
// the event out: the owner waits for the listener to go quiet first.
TEST_F(Listener4323, AwaitQuietTakesAPushThatComesJustAfterTheAsk) {
  Start();
  const std::string body = R"([{"type":"platform.report","record":{"requestId":"r-late"}}])";
  std::optional<Reply> reply;
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    reply = Exchange(Request("POST", "/", body));
  });
  // A quiet period far longer than the sender's pause.
  EXPECT_TRUE(listener_->AwaitQuiet(std::chrono::seconds(2), std::chrono::steady_clock::now() + kPatience));
  EXPECT_EQ(Telemetry(), std::vector<std::string>{"platform.report||r-late|0"});
  sender.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_F(Listener4323, AwaitQuietWaitsForTheRequestInProgressUntilItGivesUp) {
  ASSERT_NO_FATAL_FAILURE(StartHoldingAPost(R"([{"type":"platform.report"}])"));
  const auto quiet = std::chrono::milliseconds(10);
  // Held by the consumer: not quiet by the limit.
  EXPECT_FALSE(listener_->AwaitQuiet(quiet, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release_ = true;
  });
  EXPECT_TRUE(listener_->AwaitQuiet(quiet, std::chrono::steady_clock::now() + kPatience));
  EXPECT_EQ(Telemetry().size(), 1u);
  releaser.join();
  JoinHeldPost();
}

TEST_F(Listener4323, ShutdownGivesUpAfterItsDeadlineAndCanBeRepeated) {
  ASSERT_NO_FATAL_FAILURE(StartHoldingAPost("[{}]"));
  listener_->Shutdown();  // the consumer holds the request past the 1 s deadline
  EXPECT_EQ(Count({kNotGraceful}), 1) << capture_.All();
  EXPECT_EQ(Count({kClosed}), 0);
  EXPECT_FALSE(CanConnect()) << "a stopping listener accepts no new connection";

  JoinHeldPost();
  listener_->Shutdown();  // the server was kept: this call waits again, and succeeds
  EXPECT_EQ(Count({kStopping}), 2);
  EXPECT_EQ(Count({kNotGraceful}), 1);
  EXPECT_EQ(Count({kClosed}), 1);
}

TEST_F(Listener4323, TwoShutdownsAtOnceAreSafe) {
  Start();
  std::atomic<int> ready{0};
  auto stop = [&] {
    ++ready;
    while (ready.load() < 2) {
    }
    listener_->Shutdown();
  };
  std::thread a(stop);
  std::thread b(stop);
  a.join();
  b.join();
  EXPECT_EQ(Count({kStopping}), 2);
  EXPECT_EQ(Count({kClosed}), 1);
  EXPECT_EQ(Count({"level=error"}), 0) << capture_.All();
}

TEST_F(Listener4323, ShutdownRightAfterStartNeverHangsOrLeaksThePort) {
  for (int i = 0; i < 20; ++i) {
    auto listener = NewTelemetryApiListener([](const TelemetryApiEvent&) {}, [](const NextEventResponse&) {}, options_);
    gPort = PortOf(listener->Start());
    listener->Shutdown();
    EXPECT_EQ(Count({kNotGraceful}), 0) << "round " << i;
    listener.reset();
    EXPECT_FALSE(CanConnect()) << "round " << i;
  }
  EXPECT_EQ(Count({kClosed}), 20);
  EXPECT_EQ(Count({"level=error"}), 0) << capture_.All();
}

// ---------------------------------------------------------------------------
// A socket that cannot be opened: logged, then the listener shuts itself down.

const char* kUnexpected = R"(level=error msg="[listener:servtask] Unexpected stop on Http Server:)";

const char* kInstead = R"(level=warning msg="[listener:Start] Listening on )";

// A port taken by another process (another extension on 4323): the listener
// takes another port, the URI names it, and batches arrive there.
TEST_F(Listener4323, ATakenPortMovesToAnotherThatTheUriNames) {
  Fd blocker(::socket(AF_INET, SOCK_STREAM, 0));
  // As permissive as a socket can be: sharing the port must still be refused.
  int yes = 1;
  ::setsockopt(blocker.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(blocker.get(), SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in any = Loopback(0);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(blocker.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(blocker.get(), 4), 0);
  socklen_t len = sizeof any;
  ASSERT_EQ(::getsockname(blocker.get(), reinterpret_cast<sockaddr*>(&any), &len), 0);
  const int taken = ntohs(any.sin_port);
  options_.port = taken;

  Start();
  EXPECT_NE(gPort, taken);
  EXPECT_EQ(uri_, fmt::format("http://sandbox.localdomain:{}/", gPort));
  EXPECT_EQ(listener_->StartFailure(), "");
  EXPECT_EQ(Count({kInstead, fmt::format(":{} instead: ", gPort), "Address already in use"}), 1) << capture_.All();
  EXPECT_EQ(Count({"level=error"}), 0) << capture_.All();
  auto reply = Exchange(Request("POST", "/", R"([{"type":"platform.report"}])"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(Telemetry(), std::vector<std::string>{"platform.report|||0"});
}

// A sandbox name that does not resolve (a container without the host entry):
// the loopback address instead, where local emulators deliver.
TEST_F(Listener4323, AHostThatDoesNotResolveListensOnLoopback) {
  addrinfo* found = nullptr;
  if (getaddrinfo(std::string(kSandboxHost).c_str(), nullptr, nullptr, &found) == 0) {
    freeaddrinfo(found);
    GTEST_SKIP() << kSandboxHost << " resolves here";
  }
  options_ = ListenerOptions{.listenAllInterfaces = false, .port = 0};
  Start();
  EXPECT_EQ(uri_, fmt::format("http://sandbox.localdomain:{}/", gPort));
  EXPECT_EQ(listener_->StartFailure(), "");
  EXPECT_EQ(Count({kInstead, "127.0.0.1:", "lookup sandbox.localdomain"}), 1) << capture_.All();
  EXPECT_EQ(Count({"level=error"}), 0) << capture_.All();
  auto reply = Exchange(Request("POST", "/", R"([{"type":"platform.report"}])"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// Nothing can be bound (no descriptor left): one error line, the listener
// stops, and its owner learns why.
TEST_F(Listener4323, NothingToBindIsToldToTheOwner) {
#if defined(ZX_UNDER_ASAN)
  // The sanitizer's own checks open descriptors (a vptr check reads memory
  // through a pipe): with none left they report errors of their own.
  GTEST_SKIP() << "needs every file descriptor used up, which the sanitizer's checks cannot bear";
#endif
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<std::unique_ptr<Fd>> filler;
  listener_ = NewTelemetryApiListener([](const TelemetryApiEvent&) {}, [](const NextEventResponse&) {}, options_);
  rlimit few = saved;
  few.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    filler.push_back(std::make_unique<Fd>(fd));
  }
  const std::string uri = listener_->Start();
  filler.clear();
  ::setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_EQ(uri.rfind("http://sandbox.localdomain:", 0), 0u) << uri;
  EXPECT_NE(listener_->StartFailure().find("Too many open files"), std::string::npos) << listener_->StartFailure();
  EXPECT_EQ(Count({kUnexpected, "Too many open files"}), 1) << capture_.All();
  EXPECT_EQ(Count({kInstead}), 0) << capture_.All();
  listener_->Shutdown();
  listener_.reset();
}

}  // namespace
}  // namespace zx::lambda::telemetryapi

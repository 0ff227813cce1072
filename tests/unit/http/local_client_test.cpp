#include "http/local_client.h"

#include "support/scripted_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace zx::http::local {
namespace {

using testing::ScriptedPeer;

struct AnswerCase {
  const char* name = "";
  std::string answer{};
  bool keepPartial = false;
  std::string error{};  // a part of the transport error; empty: a response is expected
  long status = 0;
  std::string statusText{};
  std::string body{};
  bool bodyBroken = false;
};
// Test names and failure messages show the case, not its bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class LocalClientAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(LocalClientAnswer, IsReadAsFramed) {
  const auto& c = GetParam();
  ScriptedPeer peer({{c.answer}, {}});
  Client client;
  Request req;
  req.url = peer.url("/x");
  req.keepPartialResponse = c.keepPartial;
  auto got = client.Send(req);
  if (!c.error.empty()) {
    ASSERT_FALSE(got.ok()) << got->statusText;
    EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    EXPECT_EQ(got.error().message().rfind("Get \"" + req.url + "\": ", 0), 0u) << got.error().message();
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->status, c.status);
  EXPECT_EQ(got->statusText, c.statusText);
  EXPECT_EQ(got->body, c.body);
  EXPECT_EQ(!got->bodyError.empty(), c.bodyBroken) << got->bodyError;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LocalClientAnswer,
    ::testing::Values(
        AnswerCase{.name = "content_length",
                   .answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
                   .status = 200,
                   .statusText = "200 OK",
                   .body = "hello"},
        AnswerCase{.name = "chunked_with_extension_and_trailer",
                   .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=1\r\n world\r\n"
                             "0\r\nTrailer: t\r\n\r\n",
                   .status = 200,
                   .statusText = "200 OK",
                   .body = "hello world"},
        AnswerCase{.name = "body_until_close",
                   .answer = "HTTP/1.0 200 OK\r\n\r\nall of it",
                   .status = 200,
                   .statusText = "200 OK",
                   .body = "all of it"},
        AnswerCase{.name = "interim_answer_skipped",
                   .answer = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
                   .status = 201,
                   .statusText = "201 Created"},
        AnswerCase{.name = "no_content_has_no_body",
                   .answer = "HTTP/1.1 204 No Content\r\n\r\n",
                   .status = 204,
                   .statusText = "204 No Content"},
        AnswerCase{.name = "reason_as_sent",
                   .answer = "HTTP/1.1 418 I'm a teapot\r\nContent-Length: 0\r\n\r\n",
                   .status = 418,
                   .statusText = "418 I'm a teapot"},
        AnswerCase{.name = "broken_body_kept",
                   .answer = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 10\r\n\r\nabc",
                   .keepPartial = true,
                   .status = 500,
                   .statusText = "500 Internal Server Error",
                   .body = "abc",
                   .bodyBroken = true},
        AnswerCase{.name = "broken_chunk_kept",
                   .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n9\r\nwor",
                   .keepPartial = true,
                   .status = 200,
                   .statusText = "200 OK",
                   .body = "hellowor",
                   .bodyBroken = true},
        AnswerCase{.name = "broken_body_is_an_error", .answer = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
                   .error = "unexpected EOF"},
        AnswerCase{.name = "broken_head_is_an_error_even_when_kept",
                   .answer = "HTTP/1.1 200 OK\r\nContent-Len",
                   .keepPartial = true,
                   .error = "unexpected EOF"},
        AnswerCase{.name = "no_answer", .answer = "", .error = "without answering"},
        AnswerCase{.name = "not_http", .answer = "hello\r\n\r\n", .error = "malformed status line"},
        AnswerCase{.name = "bad_length", .answer = "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
                   .error = "bad Content-Length"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(LocalClientRequest, IsWrittenAsGivenWithEmptyValuesKept) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  ScriptedPeer peer({{ok, ok, ok}});
  Client client;
  Request post{"POST", peer.url("/p?q=1"), {{"A", ""}, {"B", "x y"}}, "abc"};
  ASSERT_TRUE(client.Send(post).ok());
  Request get{"GET", peer.url(""), {{"Lambda-Extension-Identifier", ""}}, ""};
  ASSERT_TRUE(client.Send(get).ok());
  Request query{"GET", peer.url("?q=2"), {}, ""};  // a query without a path gets one
  ASSERT_TRUE(client.Send(query).ok());
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u) << "the requests share one connection";
  ASSERT_EQ(seen[0].size(), 3u);
  EXPECT_EQ(seen[0][0], "POST /p?q=1 HTTP/1.1\r\nHost: " + peer.authority() +
                            "\r\nA: \r\nB: x y\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(seen[0][1], "GET / HTTP/1.1\r\nHost: " + peer.authority() + "\r\nLambda-Extension-Identifier: \r\n\r\n");
  EXPECT_EQ(seen[0][2], "GET /?q=2 HTTP/1.1\r\nHost: " + peer.authority() + "\r\n\r\n");
}

TEST(LocalClientRequest, RefusesUrlsAndHeadersItCannotSendSafely) {
  Client client;
  for (const Request& r : {Request{"GET", "https://127.0.0.1:1/", {}, ""}, Request{"GET", "http:///x", {}, ""},
                           Request{"GET", "http://127.0.0.1:0/", {}, ""}, Request{"GET", "http://[::1/", {}, ""},
                           Request{"GET", "http://127.0.0.1:1/", {{"A", "b\r\nC: d"}}, ""},
                           Request{"GET", "http://127.0.0.1:1/", {{"A:B", "v"}}, ""},
                           Request{"GET", "http://127.0.0.1:1/", {{"", "v"}}, ""}}) {
    auto got = client.Send(r);
    ASSERT_FALSE(got.ok()) << r.url;
    EXPECT_EQ(got.error().message().rfind("Get \"" + r.url + "\": ", 0), 0u) << got.error().message();
  }
}

TEST(LocalClientConnection, AKeptConnectionTheServerClosedIsReplacedOnce) {
  // The first connection answers once and closes without saying so, as a
  // server that drops idle connections does (or a sandbox thawed after long).
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  ScriptedPeer peer({{ok}, {ok}});
  Client client;
  Request req{"GET", peer.url("/"), {}, ""};
  ASSERT_TRUE(client.Send(req).ok());
  auto second = client.Send(req);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->body, "ok");
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].size(), 1u);
}

TEST(LocalClientConnection, ConnectionCloseIsHonoured) {
  const std::string closing = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  // The peer would keep the first connection for a second request; the client
  // must not use it after "Connection: close".
  ScriptedPeer peer({{closing, closing}, {closing}});
  Client client;
  Request req{"GET", peer.url("/"), {}, ""};
  ASSERT_TRUE(client.Send(req).ok());
  ASSERT_TRUE(client.Send(req).ok());
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].size(), 1u);
}

TEST(LocalClientCancel, AnEarlierCancellationDoesNotEndTheNextRequest) {
  // The first connection never answers; the second does.
  ScriptedPeer peer({{}, {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}});
  Client client;
  Request req{"GET", peer.url("/"), {}, ""};
  {
    Context first;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      first.Cancel();
    });
    auto got = client.Send(req, &first);
    canceller.join();
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().message().find("context canceled"), std::string::npos) << got.error().message();
  }
  Context second;
  auto got = client.Send(req, &second);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->status, 200);
}

}  // namespace
}  // namespace zx::http::local

#include "lambda/extension_api_client.h"

#include <gtest/gtest.h>

#include <ostream>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/scripted_peer.h"

namespace zx::lambda::extensionapi {
namespace {

// A loopback stand-in for the Extensions API whose answers each test scripts.
class FakeRuntimeApi {
 public:
  ~FakeRuntimeApi() { release_.store(true); }
  httplib::Server& server() { return server_; }
  std::string baseUrl() const { return serving_.url("/2020-01-01/extension"); }
  std::atomic<bool>& release() { return release_; }

 private:
  std::atomic<bool> release_{false};  // lets a held request end before the server stops
  httplib::Server server_;
  testing::LoopbackServer serving_{server_};
};

TEST(ExtensionApiClientRegister, SendsTheExactBodyAndNameAndKeepsTheId) {
  FakeRuntimeApi api;
  std::mutex mu;
  httplib::Request seen;
  api.server().Post("/2020-01-01/extension/register", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen = req;
    res.set_header("Lambda-Extension-Identifier", "ext-id-1");
    res.set_content(R"({"functionName":"f","functionVersion":"$LATEST","handler":"h","extra":1})", "application/json");
  });
  Context ctx;
  ExtensionApiClient client(api.baseUrl());
  auto id = client.Register(ctx, "my-ext");
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(*id, "ext-id-1");
  EXPECT_EQ(client.ExtensionID(), "ext-id-1");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.body, R"({"events":["INVOKE","SHUTDOWN"]})");
  EXPECT_EQ(seen.body.size(), 32u);
  EXPECT_EQ(seen.get_header_value("Lambda-Extension-Name"), "my-ext");
  EXPECT_FALSE(seen.has_header("Content-Type"));
}

// Managed Instances: SHUTDOWN alone, and the account id asked for and kept.
// Without the feature header the answer holds no account id, and none is made up.
TEST(ExtensionApiClientRegister, ShutdownOnlyAsksForTheAccountIdAndKeepsTheAnswer) {
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accountId asked" : "accountId not asked");
    FakeRuntimeApi api;
    std::mutex mu;
    httplib::Request seen;
    api.server().Post("/2020-01-01/extension/register", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      seen = req;
      res.set_header("Lambda-Extension-Identifier", "ext-id-2");
      std::string body = R"({"functionName":"fn","functionVersion":"7","handler":"h")";
      if (req.get_header_value("Lambda-Extension-Accept-Feature") == "accountId") body += R"(,"accountId":"210987654321")";
      res.set_content(body + "}", "application/json");
    });
    Context ctx;
    ExtensionApiClient client(api.baseUrl());
    auto id = client.Register(ctx, "my-ext", {.shutdownOnly = true, .acceptAccountId = accept});
    ASSERT_TRUE(id.ok()) << id.error().message();
    EXPECT_EQ(client.Registration().FunctionName, "fn");
    EXPECT_EQ(client.Registration().FunctionVersion, "7");
    EXPECT_EQ(client.Registration().AccountId, accept ? "210987654321" : "");
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.body, R"({"events":["SHUTDOWN"]})");
    EXPECT_EQ(seen.has_header("Lambda-Extension-Accept-Feature"), accept);
  }
}

TEST(UnqualifiedFunctionArn, FollowsTheRegionsPartitionAndNeedsEveryPart) {
  struct Case {
    const char* region;
    const char* account;
    const char* name;
    const char* arn;
  };
  for (const Case& c : {Case{"eu-west-1", "123456789012", "fn", "arn:aws:lambda:eu-west-1:123456789012:function:fn"},
                        Case{"cn-north-1", "123456789012", "fn", "arn:aws-cn:lambda:cn-north-1:123456789012:function:fn"},
                        Case{"us-gov-west-1", "1", "f", "arn:aws-us-gov:lambda:us-gov-west-1:1:function:f"},
                        Case{"", "123456789012", "fn", ""}, Case{"eu-west-1", "", "fn", ""},
                        Case{"eu-west-1", "123456789012", "", ""}}) {
    RegisterResponse r;
    r.AccountId = c.account;
    r.FunctionName = c.name;
    EXPECT_EQ(UnqualifiedFunctionArn(c.region, r), c.arn) << c.region << "/" << c.account << "/" << c.name;
  }
}

struct RegisterCase {
  const char* name;
  int status;
  const char* body;
  bool withId;
  bool ok;
  const char* errorText;  // exact, or empty to skip
};

class ExtensionApiClientRegisterOutcome : public ::testing::TestWithParam<RegisterCase> {};

TEST_P(ExtensionApiClientRegisterOutcome, Status) {
  const auto& c = GetParam();
  FakeRuntimeApi api;
  api.server().Post("/2020-01-01/extension/register", [&](const httplib::Request&, httplib::Response& res) {
    res.status = c.status;
    if (c.withId) res.set_header("Lambda-Extension-Identifier", "id-9");
    res.set_content(c.body, "application/json");
  });
  testing::LogCapture capture;
  Context ctx;
  ExtensionApiClient client(api.baseUrl());
  auto id = client.Register(ctx, "x");
  ASSERT_EQ(id.ok(), c.ok);
  if (!c.ok && *c.errorText != 0) {
    EXPECT_EQ(id.error().message(), c.errorText);
  }
  if (c.status == 403) {
    EXPECT_EQ(capture.Count({"level=error", "msg=\"[client:Register] Registration failed with statusCode 403\""}), 1);
  }
  if (c.ok && !c.withId) {
    EXPECT_EQ(*id, "");
    EXPECT_EQ(capture.Count({"msg=\"[client:Register] Registration success with extensionId \""}), 1);
  }
}

// Test names and failure messages show the case, not its bytes.
void PrintTo(const RegisterCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtensionApiClientRegisterOutcome,
    ::testing::Values(RegisterCase{"forbidden", 403, "{}", true, false, "registration failed with status 403 Forbidden"},
                      RegisterCase{"no_id_header_is_success", 200, "{}", false, true, ""},
                      RegisterCase{"empty_body", 200, "", true, false, ""},
                      RegisterCase{"not_json", 200, "hello", true, false, ""},
                      RegisterCase{"wrong_type", 200, R"({"functionName":5})", true, false, ""}),
    [](const auto& p) { return std::string(p.param.name); });

// The platform learns why a registered extension ends: the phase's path, the
// id, the error type in its header and in an ErrorRequest body, the message
// escaped; a refusal comes back as an error.
TEST(ExtensionApiClientReportError, PostsThePhasesPathWithTheTypeAndMessage) {
  FakeRuntimeApi api;
  std::mutex mu;
  std::vector<httplib::Request> seen;
  api.server().Post("/2020-01-01/extension/register", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Lambda-Extension-Identifier", "ext-id-9");
    res.set_content(R"({"functionName":"f"})", "application/json");
  });
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen.push_back(req);
    res.status = seen.size() < 3 ? 202 : 403;
    res.set_content(R"({"status":"OK"})", "application/json");
  };
  api.server().Post("/2020-01-01/extension/init/error", record);
  api.server().Post("/2020-01-01/extension/exit/error", record);
  Context ctx;
  ExtensionApiClient client(api.baseUrl());
  ASSERT_TRUE(client.Register(ctx, "my-ext").ok());
  using Phase = ExtensionApiClient::Phase;
  EXPECT_TRUE(client.ReportError(ctx, Phase::Init, "Extension.ListenerFailed", "no \"port\"\n").ok());
  EXPECT_TRUE(client.ReportError(ctx, Phase::Exit, "Extension.NextEventFailed", "gone").ok());
  auto refused = client.ReportError(ctx, Phase::Exit, "Extension.NextEventFailed", "again");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("403"), std::string::npos) << refused.error().message();

  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/2020-01-01/extension/init/error");
  EXPECT_EQ(seen[1].path, "/2020-01-01/extension/exit/error");
  for (const auto& req : seen) {
    EXPECT_EQ(req.get_header_value("Lambda-Extension-Identifier"), "ext-id-9");
  }
  EXPECT_EQ(seen[0].get_header_value("Lambda-Extension-Function-Error-Type"), "Extension.ListenerFailed");
  EXPECT_EQ(seen[0].body,
            R"({"errorMessage":"no \"port\"\n","errorType":"Extension.ListenerFailed","stackTrace":[]})");
  EXPECT_EQ(seen[1].get_header_value("Lambda-Extension-Function-Error-Type"), "Extension.NextEventFailed");
}

TEST(ExtensionApiClientNextEvent, DecodesAnEventAndSendsTheId) {
  FakeRuntimeApi api;
  std::string seenId;
  api.server().Get("/2020-01-01/extension/event/next", [&](const httplib::Request& req, httplib::Response& res) {
    seenId = req.get_header_value("Lambda-Extension-Identifier");
    res.set_content(R"({"eventType":"INVOKE","deadlineMs":1665532815064,"requestId":"r-1",)"
                    R"("invokedFunctionArn":"arn:aws:lambda:eu-west-1:123456789012:function:f",)"
                    R"("tracing":{"type":"X-Amzn-Trace-Id","value":"Root=1"},"unknown":[1,2]})",
                    "application/json");
  });
  api.server().Post("/2020-01-01/extension/register", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Lambda-Extension-Identifier", "id-7");
    res.set_content("{}", "application/json");
  });
  Context ctx;
  ExtensionApiClient client(api.baseUrl());
  ASSERT_TRUE(client.Register(ctx, "x").ok());
  auto ev = client.NextEvent(ctx);
  ASSERT_TRUE(ev.ok()) << ev.error().message();
  EXPECT_EQ(seenId, "id-7");
  EXPECT_EQ(ev->EventType, "INVOKE");
  EXPECT_EQ(ev->DeadlineMs, 1665532815064);
  EXPECT_EQ(ev->RequestID, "r-1");
  EXPECT_EQ(ev->InvokedFunctionArn, "arn:aws:lambda:eu-west-1:123456789012:function:f");
  EXPECT_EQ(ev->Tracing.Value, "Root=1");
}

TEST(ExtensionApiClientNextEvent, AnEmptyIdIsSentAsAnEmptyHeader) {
  // A registration answered without an id still succeeds; the polls that
  // follow carry the header, empty, rather than leave it out. (Seen as bytes:
  // an HTTP server library may drop an empty header before a handler sees it.)
  const std::string event = "HTTP/1.1 200 OK\r\nContent-Length: 22\r\n\r\n{\"eventType\":\"INVOKE\"}";
  testing::ScriptedPeer peer({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", event, event}});
  Context ctx;
  ExtensionApiClient client(peer.url("/2020-01-01/extension"));
  ASSERT_TRUE(client.Register(ctx, "x").ok());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client.NextEvent(ctx).ok());
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(seen[0][i].rfind("GET /2020-01-01/extension/event/next HTTP/1.1\r\n", 0), 0u) << seen[0][i];
    EXPECT_NE(seen[0][i].find("\r\nLambda-Extension-Identifier: \r\n"), std::string::npos) << seen[0][i];
  }
}

TEST(ExtensionApiClientNextEvent, OtherStatusIsAnErrorAndLogsNothing) {
  FakeRuntimeApi api;
  api.server().Get("/2020-01-01/extension/event/next",
                   [&](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  testing::LogCapture capture;
  Context ctx;
  ExtensionApiClient client(api.baseUrl());
  auto ev = client.NextEvent(ctx);
  ASSERT_FALSE(ev.ok());
  EXPECT_EQ(ev.error().message(), "request failed with status 500 Internal Server Error");
  EXPECT_TRUE(capture.Lines().empty());
}

TEST(ExtensionApiClientNextEvent, CancellationEndsAWaitingPollPromptly) {
  FakeRuntimeApi api;
  api.server().Get("/2020-01-01/extension/event/next", [&](const httplib::Request&, httplib::Response& res) {
    while (!api.release().load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    res.set_content("{}", "application/json");
  });
  Context ctx;
  ExtensionApiClient client(api.baseUrl());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto ev = client.NextEvent(ctx);
  auto waited = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(ev.ok());
  EXPECT_NE(ev.error().message().find("context canceled"), std::string::npos) << ev.error().message();
  // Generous bound: the poll must not wait for the server (which never answers).
  EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST(ExtensionApiClientNextEvent, NoHostMeansATransportError) {
  Context ctx;
  ExtensionApiClient client("http:///2020-01-01/extension");
  testing::LogCapture capture;
  EXPECT_FALSE(client.NextEvent(ctx).ok());
  auto reg = client.Register(ctx, "x");
  ASSERT_FALSE(reg.ok());
  EXPECT_EQ(capture.Count({"level=error", "Registration failed"}), 1);
}

}  // namespace
}  // namespace zx::lambda::extensionapi

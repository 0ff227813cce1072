// End-to-end: the extension's start-up, registration, event loop, signals and
// environment dump, played by lambda-sim against the real binary.

#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "e2e/sim_harness.h"

namespace zx::e2e {
namespace {

using LifecycleTest = SimTest;

TEST_F(LifecycleTest, RegistersWithExactBodyAndNameFromFirstArgument) {
  SimReport r = RunScenario(R"({"steps": [{"op": "waitForNext"}, {"op": "shutdown"}]})");
  auto regs = r.Requests("POST", kRegister);
  ASSERT_EQ(regs.size(), 1u) << r.AllStderr();
  EXPECT_EQ(regs[0]->body, R"({"events":["INVOKE","SHUTDOWN"]})");
  EXPECT_EQ(regs[0]->bodyBytes, 32);
  EXPECT_EQ(regs[0]->Header("Lambda-Extension-Name"), "my-ext");
  // The client sets no header of its own beyond the name, not even a content type.
  EXPECT_EQ(regs[0]->Header("Content-Type"), std::nullopt);
}

TEST_F(LifecycleTest, TakesInvokeEventsInALoopUntilShutdown) {
  SimReport r = RunScenario(R"({"steps": [
      {"op": "waitForNext"}, {"op": "invoke", "count": 3}, {"op": "shutdown"}]})");
  EXPECT_EQ(r.events, (std::vector<std::string>{"INVOKE", "INVOKE", "INVOKE", "SHUTDOWN"}));
  auto nexts = r.Requests("GET", kNext);
  ASSERT_EQ(nexts.size(), 4u) << r.AllStderr();
  for (const SimRequest* n : nexts) {
    EXPECT_EQ(n->Header("Lambda-Extension-Identifier"), r.extensionId);
    EXPECT_EQ(n->status, 200);
  }
  EXPECT_GE(r.FindMsg("Extension Shutdown"), 0) << r.AllStderr();
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(r.killedBySim) << "the process outlived the SHUTDOWN deadline";
}

struct SignalCase {
  const char* name;
  std::vector<const char*> signals;  // sent back to back while the extension waits
  const char* description;           // of the first one
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class SignalTest : public SimTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SignalTest, EndsTheLoopWithExitStatusZero) {
  const SignalCase& c = GetParam();
  std::string steps = R"({"op": "waitForNext"})";
  for (const char* s : c.signals) steps += fmt::format(R"(, {{"op": "signal", "signal": "{}"}})", s);
  steps += R"(, {"op": "waitExit", "timeoutMs": 10000})";
  SimReport r = RunScenario(fmt::format(R"({{"endWaitMs": 0, "steps": [{}]}})", steps));

  ASSERT_FALSE(r.signals.empty());
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitSignal, std::nullopt) << "a signal ended the process by itself";
  EXPECT_EQ(r.exitCode, 0) << r.AllStderr();
  EXPECT_FALSE(r.killedBySim);

  int received = r.FindMsg(std::string("Received SIG: ") + c.description);
  ASSERT_GE(received, 0) << r.AllStderr();
  EXPECT_EQ(ParseLogLine(r.stderrLines[static_cast<std::size_t>(received)])["level"], "info");
  int exiting = r.FindMsg("Exiting. Error:", received);
  ASSERT_GE(exiting, 0) << r.AllStderr();
  EXPECT_EQ(ParseLogLine(r.stderrLines[static_cast<std::size_t>(exiting)])["level"], "error");
  EXPECT_EQ(r.FindMsg("Received SIG:", received + 1), -1) << "a later signal was acted on";

  double ms = r.exitAtMs - r.signals[0].second;
  std::printf("[ measured ] %s: exit %.1f ms after the first signal\n", c.name, ms);
  EXPECT_LT(ms, 2000.0);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest,
                         ::testing::Values(SignalCase{"Term", {"SIGTERM"}, "terminated"},
                                           SignalCase{"Int", {"SIGINT"}, "interrupt"},
                                           SignalCase{"TermTwice", {"SIGTERM", "SIGTERM"}, "terminated"},
                                           SignalCase{"IntThenTerm", {"SIGINT", "SIGTERM"}, "interrupt"}),
                         [](const auto& p) { return std::string(p.param.name); });

struct RegisterFailure {
  const char* name;
  const char* registerAnswer;  // the scenario's "register" object
  const char* logged;          // a message the client logs first ("" for none)
};

void PrintTo(const RegisterFailure& c, std::ostream* os) { *os << c.name; }

class RegisterFailureTest : public SimTest, public ::testing::WithParamInterface<RegisterFailure> {};

TEST_P(RegisterFailureTest, EndsWithStatusTwoAndNoEventLoop) {
  const RegisterFailure& c = GetParam();
  SimReport r = RunScenario(fmt::format(R"({{"register": {}, "endWaitMs": 10000, "steps": []}})", c.registerAnswer));
  ASSERT_EQ(r.Requests("POST", kRegister).size(), 1u);
  EXPECT_TRUE(r.Requests("GET", kNext).empty());
  EXPECT_TRUE(r.Requests("PUT", kTelemetry).empty());
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 2) << r.AllStderr();
  EXPECT_FALSE(r.killedBySim);
  if (*c.logged != '\0') {
    EXPECT_GE(r.FindMsg(c.logged), 0) << r.AllStderr();
  }
  EXPECT_EQ(r.FindMsg("Waiting for next event"), -1);
  // The cause on one line, and no trace of raw addresses after it.
  int fatal = 0;
  for (const auto& line : r.stderrLines) {
    if (line.rfind("fatal: ", 0) == 0) ++fatal;
    EXPECT_EQ(line.find("stack trace"), std::string::npos) << r.AllStderr();
    EXPECT_EQ(line.find("[0x"), std::string::npos) << r.AllStderr();
  }
  EXPECT_EQ(fatal, 1) << r.AllStderr();
}

INSTANTIATE_TEST_SUITE_P(
    Registration, RegisterFailureTest,
    ::testing::Values(RegisterFailure{"Forbidden",
                                      R"({"status": 403, "body": {"errorMessage": "no", "errorType": "Forbidden"}})",
                                      "[client:Register] Registration failed with statusCode 403"},
                      RegisterFailure{"ServerError", R"({"status": 500})",
                                      "[client:Register] Registration failed with statusCode 500"},
                      RegisterFailure{"BodyNotJson", R"({"status": 200, "body": "not json"})",
                                      "Received Extension API event: not json"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(LifecycleTest, EveryLineAfterRegistrationCarriesTheExtensionId) {
  SimReport r = RunScenario(R"({"steps": [
      {"op": "waitForNext"}, {"op": "invoke", "count": 2}, {"op": "shutdown"}]})");
  ASSERT_FALSE(r.extensionId.empty());
  int success = r.FindMsg("Registration success with extensionId=");
  ASSERT_GE(success, 0) << r.AllStderr();
  auto successFields = ParseLogLine(r.stderrLines[static_cast<std::size_t>(success)]);
  EXPECT_EQ(successFields["msg"], "Registration success with extensionId=" + r.extensionId);
  EXPECT_EQ(successFields.count("extensionId"), 0u);
  for (int i = 0; i < success; ++i) {
    EXPECT_EQ(ParseLogLine(r.stderrLines[static_cast<std::size_t>(i)]).count("extensionId"), 0u)
        << r.stderrLines[static_cast<std::size_t>(i)];
  }
  ASSERT_GT(r.stderrLines.size(), static_cast<std::size_t>(success) + 3);
  for (std::size_t i = static_cast<std::size_t>(success) + 1; i < r.stderrLines.size(); ++i) {
    EXPECT_EQ(ParseLogLine(r.stderrLines[i])["extensionId"], r.extensionId) << r.stderrLines[i];
  }
}

struct EnvCase {
  const char* name;
  const char* value;
  const char* shown;  // nullptr: masked
};

TEST_F(LifecycleTest, EnvironmentDumpShowsOnlyHarmlessValues) {
  const std::vector<EnvCase> cases = {
      {"ZELKOR_API_TOKEN", "tok-value-0001", nullptr},
      {"AWS_ACCESS_KEY_ID", "AKIAVALUE0002", nullptr},
      {"AWS_SECRET_ACCESS_KEY", "secret-value-0003-a-much-longer-one", nullptr},
      {"AWS_SESSION_TOKEN", "session-value-0004", nullptr},
      {"DB_PASS", "password-value-0005", nullptr},
      {"AUTHORIZATION", "Bearer auth-value-0006", nullptr},
      {"JWT", "eyJhbGciOi.jwt-value-0007", nullptr},
      {"DATABASE_URL", "postgres://app:s3cr3t-0008@db.internal/app", nullptr},
      {"HTTPS_PROXY", "http://user:proxy-pw-0009@proxy:3128", nullptr},
      {"PLAIN_SETTING", "a=b=plain-0010", nullptr},
      {"ZX_EMPTY_VALUE", "", nullptr},
      {"ZELKOR_SITE", "metrics.example.com:443", "metrics.example.com:443"},
      {"ZELKOR_API_TOKEN_ENCRYPTED", "false", "false"},
      {"ZELKOR_LOG_LEVEL", "info", "info"},
      {"AWS_REGION", "eu-west-1", "eu-west-1"},
      {"ZELKOR_REMOTE_WRITE_URL", "https://rw:rw-pw-0011@127.0.0.1:1/api/v1/write",
       "https://********@127.0.0.1:1/api/v1/write"},
  };
  std::string env;
  for (const auto& c : cases) env += fmt::format(R"({}"{}": "{}")", env.empty() ? "" : ", ", c.name, c.value);
  SimReport r =
      RunScenario(fmt::format(R"({{"env": {{{}}}, "steps": [{{"op": "waitForNext"}}, {{"op": "shutdown"}}]}})", env));

  int header = r.FindMsg("Environment Variables:");
  ASSERT_GE(header, 0) << r.AllStderr();
  std::set<std::string> masks;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int line = r.FindMsg(std::string(c.name) + "=", header);
    ASSERT_GE(line, 0) << r.AllStderr();
    std::string msg = ParseLogLine(r.stderrLines[static_cast<std::size_t>(line)])["msg"];
    std::string shown = msg.substr(std::string(c.name).size() + 1);
    if (c.shown == nullptr) {
      masks.insert(shown);
      if (*c.value != '\0') {
        EXPECT_EQ(r.AllStderr().find(c.value), std::string::npos) << "the value leaked";
      }
    } else {
      EXPECT_EQ(shown, c.shown);
    }
  }
  // One mask whatever the value, so it does not tell the length either.
  EXPECT_EQ(masks.size(), 1u);
  for (const char* secret : {"s3cr3t-0008", "proxy-pw-0009", "rw-pw-0011"}) {
    EXPECT_EQ(r.AllStderr().find(secret), std::string::npos) << secret;
  }
  // The platform's own variables stay readable: lambda-sim points the
  // runtime API at itself on loopback.
  int api = r.FindMsg("AWS_LAMBDA_RUNTIME_API=127.0.0.1:", header);
  EXPECT_GE(api, 0) << r.AllStderr();
}

}  // namespace
}  // namespace zx::e2e

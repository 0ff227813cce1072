// End-to-end: a Lambda Managed Instances environment played by lambda-sim
// (INVOKE refused at registration, schema 2025-01-29 only, overlapping
// invocations with platform.start and platform.report alone, no freeze),
// against the real binary and the HTTPS receiver.

#include <set>

#include <fmt/format.h>

#include "e2e/sim_harness.h"

namespace zx::e2e {
namespace {

struct ManagedCase {
  const char* name;
  std::int64_t timeOffsetMs;  // of the first invocation's events from now
  const char* end;            // the last step: how the run ends
  bool shutdown;              // the run ends with SHUTDOWN (else SIGKILL: only the timer exported)
};

void PrintTo(const ManagedCase& c, std::ostream* os) { *os << c.name; }

class ManagedInstancesTest : public SimTest, public ::testing::WithParamInterface<ManagedCase> {};

// 48 invocations, a new one every 100 ms, each running 250 to 1700 ms: up to
// 17 at once, their starts and reports interleaved and pushed over 4
// connections at once. Every one is counted once, with its duration.
TEST_P(ManagedInstancesTest, CountsOverlappingInvocationsExactly) {
  const ManagedCase& c = GetParam();
  constexpr int kCount = 48;
  SimReport r = RunScenario(fmt::format(
      R"({{"initializationType": "lambda-managed-instances", "receiver": {{}}, "endWaitMs": 5000,
           "function": {{"name": "mi-fn", "region": "eu-central-1", "accountId": "210987654321"}},
           "steps": [{{"op": "waitForNext"}},
                     {{"op": "invoke", "count": {}, "durationMs": [250, 1700, 640.5, 900.25], "offsetStepMs": 100,
                       "timeOffsetMs": {}, "concurrency": 4}},
                     {}]}})",
      kCount, c.timeOffsetMs, c.end));

  auto regs = r.Requests("POST", kRegister);
  ASSERT_EQ(regs.size(), 1u) << r.AllStderr();
  EXPECT_EQ(regs[0]->body, R"({"events":["SHUTDOWN"]})");
  EXPECT_EQ(regs[0]->Header("Lambda-Extension-Accept-Feature"), "accountId");
  EXPECT_EQ(regs[0]->status, 200);
  auto subs = r.Requests("PUT", kTelemetry);
  ASSERT_EQ(subs.size(), 1u) << r.AllStderr();
  EXPECT_NE(subs[0]->body.find(R"("schemaVersion":"2025-01-29")"), std::string::npos) << subs[0]->body;
  EXPECT_EQ(subs[0]->status, 200);
  for (const auto& e : r.events) EXPECT_EQ(e, "SHUTDOWN") << "only SHUTDOWN can be handed out here";

  ASSERT_EQ(r.invocations.size(), static_cast<std::size_t>(kCount));
  double sentDuration = 0;
  for (const auto& inv : r.invocations) {
    EXPECT_TRUE(inv.reportPushed) << inv.requestId;
    sentDuration += inv.durationMs;
  }
  EXPECT_EQ(r.sentTotal, kCount) << r.simStdout;
  EXPECT_DOUBLE_EQ(r.receivedTotal, static_cast<double>(kCount)) << r.simStdout << r.AllStderr();
  double receivedDuration = 0;
  for (const auto& row : r.rows) receivedDuration += row.received * row.receivedMeanDurationMs.value_or(0);
  EXPECT_NEAR(receivedDuration, sentDuration, 1e-6 * sentDuration);

  // The ARN came from the registration: its account labels every series.
  ASSERT_FALSE(r.samples.empty());
  for (const auto& s : r.samples) {
    EXPECT_EQ(s.labels.at("cloud_provider_account_id"), "210987654321") << s.name;
    EXPECT_EQ(s.labels.at("function_name"), "mi-fn") << s.name;
  }
  EXPECT_EQ(r.FindMsg("not found functionArn for export"), -1) << r.AllStderr();
  for (auto status : r.writeStatuses) EXPECT_EQ(status, 200);

  if (c.shutdown) {
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.AllStderr();
    EXPECT_FALSE(r.killedBySim);
    EXPECT_EQ(r.events, std::vector<std::string>{"SHUTDOWN"});
  } else {
    EXPECT_TRUE(r.events.empty()) << "no SHUTDOWN came: what arrived was exported by the timer";
    EXPECT_EQ(r.exitSignal, "SIGKILL");
  }
}

INSTANTIATE_TEST_SUITE_P(ManagedInstances, ManagedInstancesTest,
                         ::testing::Values(
                             // Events a minute and a half old are ripe at once; 12 s covers two
                             // timer periods after the last push. SIGKILL leaves no SHUTDOWN pass.
                             ManagedCase{"TimerExportsWithoutShutdown", -90000,
                                         R"({"op": "sleep", "ms": 12000}, {"op": "signal", "signal": "SIGKILL"})",
                                         false},
                             // Fresh events are not ripe before SHUTDOWN: its forced pass sends them.
                             ManagedCase{"ShutdownSendsWhatIsNotRipe", 0, R"({"op": "shutdown"})", true}),
                         [](const auto& p) { return std::string(p.param.name); });

// A 400 is read for what it refuses: another schema is tried only when the
// schema version was refused. Either way the function is not failed: the
// extension goes on, says why no metrics will come, and ends with status 0.
TEST_F(SimTest, ARefusedSubscriptionIsReadAndNeverEndsTheExtension) {
  struct Case {
    const char* refusal;  // the errorMessage of the scripted 400
    std::size_t puts;     // subscriptions sent
    const char* cause;
  };
  for (const Case& c :
       {Case{"Invalid destination: destination.URI host must be sandbox.localdomain", 1,
             "the Telemetry API refused the destination http://sandbox.localdomain:"},
        // The older schema that follows is refused too: Managed Instances take 2025-01-29 only.
        Case{"schema validation error: jsonschema: '/schemaVersion' does not validate", 2,
             "the Telemetry API refused the schema version"}}) {
    SCOPED_TRACE(c.refusal);
    SimReport r = RunScenario(fmt::format(
        R"({{"initializationType": "lambda-managed-instances", "endWaitMs": 5000,
             "subscribe": {{"status": 400, "body": {{"errorType": "ValidationError", "errorMessage": "{}"}}}},
             "steps": [{{"op": "waitForNext"}}, {{"op": "shutdown"}}]}})",
        c.refusal));
    EXPECT_EQ(r.Requests("PUT", kTelemetry).size(), c.puts) << r.AllStderr();
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.AllStderr();
    EXPECT_EQ(r.events, std::vector<std::string>{"SHUTDOWN"});
    int line = r.FindMsg("[main] Telemetry subscription failed: " + std::string(c.cause));
    ASSERT_GE(line, 0) << r.AllStderr();
    EXPECT_NE(r.stderrLines[static_cast<std::size_t>(line)].find("the platform answered 400"), std::string::npos)
        << r.stderrLines[static_cast<std::size_t>(line)];
    EXPECT_GE(r.FindMsg("[main] No metrics will be exported from this execution environment: " + std::string(c.cause)),
              0)
        << r.AllStderr();
  }
}

// Outside Managed Instances registration and subscription stay byte for byte
// as they were: INVOKE and SHUTDOWN, no feature header, schema 2022-07-01.
TEST_F(SimTest, OnDemandKeepsItsRegistrationAndSchema) {
  SimReport r =
      RunScenario(R"({"initializationType": "on-demand", "steps": [{"op": "waitForNext"}, {"op": "shutdown"}]})");
  auto subs = r.Requests("PUT", kTelemetry);
  ASSERT_EQ(subs.size(), 1u) << r.AllStderr();
  EXPECT_NE(subs[0]->body.find(R"("schemaVersion":"2022-07-01")"), std::string::npos) << subs[0]->body;
  auto regs = r.Requests("POST", kRegister);
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0]->body, R"({"events":["INVOKE","SHUTDOWN"]})");
  EXPECT_FALSE(regs[0]->Header("Lambda-Extension-Accept-Feature").has_value());
}

}  // namespace
}  // namespace zx::e2e

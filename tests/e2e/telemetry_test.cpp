// End-to-end: telemetry subscription, pushed batches, forwarded events, and what
// reaches the remote-write receiver, played by lambda-sim against the real binary.

#include <cmath>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "e2e/sim_harness.h"

namespace zx::e2e {
namespace {

struct SubscribeCase {
  const char* name;
  int status;
  const char* body;         // the answer's body ("" for the sim's own)
  const char* loggedError;  // an error line the client writes ("" for none)
  const char* noFigures;    // why no figures will be exported ("" when they will)
};

void PrintTo(const SubscribeCase& c, std::ostream* os) { *os << c.name; }

class SubscribeTest : public SimTest, public ::testing::WithParamInterface<SubscribeCase> {};

TEST_P(SubscribeTest, SendsTheExactSubscriptionAndActsOnTheAnswer) {
  const SubscribeCase& c = GetParam();
  SimReport r = RunScenario(fmt::format(
      R"({{"subscribe": {{"status": {}{}}}, "endWaitMs": 10000,
           "steps": [{{"op": "waitForNext"}}, {{"op": "invoke", "count": 2}}, {{"op": "shutdown"}}]}})",
      c.status, *c.body != '\0' ? fmt::format(R"(, "body": {})", c.body) : ""));
  auto subs = r.Requests("PUT", kTelemetry);
  ASSERT_EQ(subs.size(), 1u) << r.AllStderr();
  const SimRequest& s = *subs[0];
  EXPECT_EQ(
      s.body,
      R"({"schemaVersion":"2022-07-01","types":["platform"],)"
      R"("buffering":{"maxItems":1000,"maxBytes":262144,"timeoutMs":100},)"
      R"("destination":{"protocol":"HTTP","URI":"http://sandbox.localdomain:4323/","method":"POST","encoding":"JSON"}})");
  EXPECT_EQ(s.Header("Content-Type"), "application/json");
  EXPECT_EQ(s.Header("Lambda-Extension-Identifier"), r.extensionId);
  if (*c.loggedError != '\0') {
    int line = r.FindMsg(c.loggedError);
    ASSERT_GE(line, 0) << r.AllStderr();
    EXPECT_EQ(ParseLogLine(r.stderrLines[static_cast<std::size_t>(line)])["level"], "error");
  }

  // Whatever the answer, the function is never failed for its metrics: the
  // extension serves every event and ends with status 0.
  auto nexts = r.Requests("GET", kNext);
  ASSERT_TRUE(r.exited);
  ASSERT_FALSE(nexts.empty()) << r.AllStderr();
  EXPECT_LT(s.atMs, nexts[0]->atMs) << "the event loop started before the subscription";
  EXPECT_EQ(r.events, (std::vector<std::string>{"INVOKE", "INVOKE", "SHUTDOWN"}));
  EXPECT_EQ(r.exitCode, 0) << r.AllStderr();
  EXPECT_TRUE(r.Requests("POST", "/2020-01-01/extension/exit/error").empty());
  int noFigures = 0;
  for (std::size_t i = 0; i < r.stderrLines.size(); ++i) {
    auto f = ParseLogLine(r.stderrLines[i]);
    if (f["msg"].find("No metrics will be exported") == std::string::npos) continue;
    ++noFigures;
    EXPECT_NE(f["msg"].find(c.noFigures), std::string::npos) << f["msg"];
  }
  EXPECT_EQ(noFigures, *c.noFigures != '\0' ? 1 : 0) << r.AllStderr();
  if (c.status >= 300) {
    // One line names the cause and carries the platform's answer.
    int line = r.FindMsg("[main] Telemetry subscription failed: " + std::string(c.noFigures));
    ASSERT_GE(line, 0) << r.AllStderr();
    auto f = ParseLogLine(r.stderrLines[static_cast<std::size_t>(line)]);
    EXPECT_EQ(f["level"], "error");
    EXPECT_NE(f["msg"].find(fmt::format("the platform answered {} ", c.status)), std::string::npos) << f["msg"];
    EXPECT_EQ(r.FindMsg("Subscription success"), -1) << r.AllStderr();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Subscription, SubscribeTest,
    ::testing::Values(SubscribeCase{"Ok", 200, "", "", ""},
                      SubscribeCase{"LocalSandbox", 202, R"("{\"errorType\":\"Telemetry.NotSupported\"}")",
                                    "[client:Subscribe] Subscription failed. Logs API is not supported!",
                                    "the Telemetry API is not supported here (the platform answered 202 "
                                    "{\"errorType\":\"Telemetry.NotSupported\"})"},
                      SubscribeCase{"Refused", 400, "", "[client:Subscribe] Subscription failed",
                                    "the Telemetry API refused the subscription"},
                      SubscribeCase{"ServerError", 500, "", "[client:Subscribe] Subscription failed",
                                    "the Telemetry API refused the subscription"}),
    [](const auto& p) { return std::string(p.param.name); });

// Checks that every invocation the listener took arrived exactly once, with the
// labels of this function, and the figures that were sent. Simple mode: per
// request id. Aggregate mode: a report whose bucket had already been exported
// joins a later bucket, so figures may move to a later bucket but never to an
// earlier one, and the sums over all buckets match.
void ExpectEveryInvocationOnce(const SimReport& r, bool simple, const std::string& function, const std::string& region,
                               const std::string& account) {
  ASSERT_GT(r.sentTotal, 0);
  EXPECT_EQ(r.comparisonMode, simple ? "simple" : "aggregate");
  EXPECT_DOUBLE_EQ(r.receivedTotal, static_cast<double>(r.sentTotal)) << r.simStdout;
  double sentDuration = 0, receivedDuration = 0, sentPost = 0, receivedPost = 0;
  double cumulativeSent = 0, cumulativeReceived = 0;
  for (const auto& row : r.rows) {  // aggregate rows come in bucket order
    SCOPED_TRACE(simple ? row.requestId : std::to_string(row.bucketStart));
    if (simple) {
      EXPECT_DOUBLE_EQ(row.received, static_cast<double>(row.sent));
      ASSERT_TRUE(row.sentMeanDurationMs && row.receivedMeanDurationMs);
      EXPECT_NEAR(*row.receivedMeanDurationMs, *row.sentMeanDurationMs, 1e-6);
      ASSERT_TRUE(row.sentMeanPostRuntimeMs && row.receivedMeanPostRuntimeMs);
      EXPECT_NEAR(*row.receivedMeanPostRuntimeMs, *row.sentMeanPostRuntimeMs, 1e-6);
      continue;
    }
    cumulativeSent += static_cast<double>(row.sent);
    cumulativeReceived += row.received;
    EXPECT_LE(cumulativeReceived, cumulativeSent) << "figures arrived in a bucket before their own";
    if (row.sent > 0) {
      sentDuration += static_cast<double>(row.sent) * row.sentMeanDurationMs.value_or(0);
      sentPost += static_cast<double>(row.sent) * row.sentMeanPostRuntimeMs.value_or(0);
    }
    if (row.received > 0) {
      receivedDuration += row.received * row.receivedMeanDurationMs.value_or(0);
      receivedPost += row.received * row.receivedMeanPostRuntimeMs.value_or(0);
    }
  }
  if (!simple) {
    EXPECT_NEAR(receivedDuration, sentDuration, 1e-6 * sentDuration);
    EXPECT_NEAR(receivedPost, sentPost, 1e-6 * sentPost + 1e-9);
  }
  for (auto status : r.writeStatuses) EXPECT_EQ(status, 200);

  std::set<std::string> sentIds;
  for (const auto& inv : r.invocations) {
    if (inv.reportPushed) sentIds.insert(inv.requestId);
  }
  const std::set<std::string> names = {"aws_lambda_invocations", "aws_lambda_duration",
                                       "aws_lambda_postruntime_extensions_duration"};
  ASSERT_FALSE(r.samples.empty());
  for (const auto& s : r.samples) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(names.count(s.name), 1u);
    std::map<std::string, std::string> want = {
        {"__name__", s.name},
        {"cloud_provider_name", "aws"},
        {"ingest_source", "lambda-exporter"},
        {"cloud_provider_account_id", account},
        {"cloud_provider_region_name", region},
        {"function_name", function},
        {"extension_id", r.extensionId},
    };
    if (simple) {
      auto id = s.labels.find("request_id");
      ASSERT_NE(id, s.labels.end());
      EXPECT_EQ(sentIds.count(id->second), 1u) << id->second;
      want["request_id"] = id->second;
      EXPECT_EQ(s.timestampMs % 1000, 0);
    } else {
      EXPECT_EQ(s.timestampMs % 10000, 0) << "not a bucket start";
    }
    EXPECT_EQ(s.labels, want);
  }
}

struct ExportCase {
  const char* name;
  bool simple;
  bool encrypted;
  int count;
  int offsetMs;         // first invocation's time offset
  int stepMs;           // added per invocation
  unsigned minBuckets;  // the times span at least this many 10-second buckets
};

void PrintTo(const ExportCase& c, std::ostream* os) { *os << c.name; }

class ExportTest : public SimTest, public ::testing::WithParamInterface<ExportCase> {};

TEST_P(ExportTest, EveryInvocationArrivesOnceWithItsLabels) {
  const ExportCase& c = GetParam();
  SimReport r = RunScenario(fmt::format(
      R"({{"function": {{"name": "export-fn", "region": "eu-west-3", "accountId": "210987654321"}},
           "env": {{"ZELKOR_EXT_MODE": "{}"}},
           "receiver": {{"token": "e2e-token-1", "encrypted": {}}},
           "steps": [
             {{"op": "waitForNext"}},
             {{"op": "invoke", "count": {}, "timeOffsetMs": {}, "offsetStepMs": {},
               "durationMs": [100, 151.5, 230, 80], "runtimeDurationMs": [90, 120, 229.25, 41],
               "extraEvents": ["platform.start"]}},
             {{"op": "shutdown"}}]}})",
      c.simple ? "AppModeSimple" : "AppModeAggregate", c.encrypted ? "true" : "false", c.count, c.offsetMs, c.stepMs));
  ASSERT_EQ(r.exitCode, 0) << r.AllStderr();
  EXPECT_EQ(r.sentTotal, c.count) << r.simStdout;
  ExpectEveryInvocationOnce(r, c.simple, "export-fn", "eu-west-3", "210987654321");
  EXPECT_EQ(r.AllStderr().find("e2e-token-1"), std::string::npos) << "the token reached the log";
  if (!c.simple) {
    EXPECT_GE(r.rows.size(), c.minBuckets) << r.simStdout;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ExportTest,
                         ::testing::Values(
                             // 240 invocations over 48 s in the past: buckets ripen and leave at INVOKEs.
                             ExportCase{"AggregateSpread", false, false, 240, -75000, 200, 5},
                             ExportCase{"SimpleSpread", true, false, 60, -50000, 700, 0},
                             ExportCase{"AggregateKmsToken", false, true, 12, -45000, 2000, 3},
                             ExportCase{"SimpleKmsToken", true, true, 6, 0, 0, 0}),
                         [](const auto& p) { return std::string(p.param.name); });

struct LateCase {
  const char* name;
  bool simple;
  const char* report;    // "afterNextInvoke" or "atShutdown"
  const char* batching;  // "separate" or "together"
  // Held reports pushed this long after SHUTDOWN is handed out (-1: before).
  int reportsAfterMs = -1;
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

class LateReportTest : public SimTest, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateReportTest, LateReportsLand) {
  const LateCase& c = GetParam();
  SimReport r = RunScenario(fmt::format(
      R"({{"function": {{"name": "late-fn", "region": "us-east-2", "accountId": "333344445555"}},
           "env": {{"ZELKOR_EXT_MODE": "{}"}},
           "receiver": {{"token": "late-token"}},
           "steps": [
             {{"op": "waitForNext"}},
             {{"op": "invoke", "count": 3, "report": "{}", "batching": "{}",
               "durationMs": [50, 70, 90], "runtimeDurationMs": [40, 45, 89]}},
             {{"op": "invoke", "count": 1, "durationMs": 20, "runtimeDurationMs": 10}},
             {{"op": "shutdown", "reportsAfterMs": {}}}]}})",
      c.simple ? "AppModeSimple" : "AppModeAggregate", c.report, c.batching, c.reportsAfterMs));
  ASSERT_EQ(r.exitCode, 0) << r.AllStderr();
  ASSERT_EQ(r.invocations.size(), 4u);
  for (const auto& inv : r.invocations) EXPECT_TRUE(inv.reportPushed) << inv.requestId;
  EXPECT_EQ(r.sentTotal, 4);
  ExpectEveryInvocationOnce(r, c.simple, "late-fn", "us-east-2", "333344445555");
}

INSTANTIATE_TEST_SUITE_P(Timing, LateReportTest,
                         ::testing::Values(LateCase{"AggregateAfterNextInvoke", false, "afterNextInvoke", "separate"},
                                           LateCase{"AggregateAtShutdown", false, "atShutdown", "together"},
                                           LateCase{"SimpleAfterNextInvoke", true, "afterNextInvoke", "together"},
                                           LateCase{"SimpleAtShutdown", true, "atShutdown", "separate"},
                                           // The platform may push them just after it hands SHUTDOWN out.
                                           LateCase{"AggregateJustAfterShutdown", false, "atShutdown", "together", 0},
                                           LateCase{"SimpleJustAfterShutdown", true, "afterNextInvoke", "separate", 20}),
                         [](const auto& p) { return std::string(p.param.name); });

struct FailedNextCase {
  const char* name;
  bool simple;
  int status;        // the platform's answer to the event request after the invocations
  const char* body;  // the answer's body ("" for the sim's own)
};

void PrintTo(const FailedNextCase& c, std::ostream* os) { *os << c.name; }

class FailedNextTest : public SimTest, public ::testing::WithParamInterface<FailedNextCase> {};

// The platform refuses an event request: the extension reports its exit once,
// and the invocations it saw before still reach the backend, once each, before
// it ends with status 0.
TEST_P(FailedNextTest, ReportsTheExitAndDeliversWhatItHeld) {
  const FailedNextCase& c = GetParam();
  SimReport r = RunScenario(fmt::format(
      R"({{"function": {{"name": "next-fn", "region": "ap-south-1", "accountId": "444455556666"}},
           "env": {{"ZELKOR_EXT_MODE": "{}"}}, "receiver": {{"token": "next-token"}},
           "listenerPort": 0, "endWaitMs": 0, "report": "immediate",
           "steps": [
             {{"op": "waitForNext"}},
             {{"op": "invoke", "count": 3, "durationMs": [40, 65.5, 120], "runtimeDurationMs": [30, 60, 101]}},
             {{"op": "failNext", "status": {}{}}},
             {{"op": "waitExit", "timeoutMs": 10000}}]}})",
      c.simple ? "AppModeSimple" : "AppModeAggregate", c.status,
      *c.body != '\0' ? fmt::format(R"(, "body": {})", c.body) : ""));
  ASSERT_TRUE(r.exited) << r.simStdout;
  EXPECT_EQ(r.exitCode, 0) << r.AllStderr();
  EXPECT_FALSE(r.killedBySim);
  EXPECT_EQ(r.events, (std::vector<std::string>{"INVOKE", "INVOKE", "INVOKE"}));

  auto nexts = r.Requests("GET", kNext);
  ASSERT_EQ(nexts.size(), 4u) << r.AllStderr();
  EXPECT_EQ(nexts.back()->status, c.status);
  int exiting = r.FindMsg("Exiting. Error:");
  ASSERT_GE(exiting, 0) << r.AllStderr();
  auto exitLine = ParseLogLine(r.stderrLines[static_cast<std::size_t>(exiting)]);
  EXPECT_EQ(exitLine["level"], "error");
  EXPECT_NE(exitLine["msg"].find(std::to_string(c.status)), std::string::npos) << exitLine["msg"];

  auto reports = r.Requests("POST", "/2020-01-01/extension/exit/error");
  ASSERT_EQ(reports.size(), 1u) << r.AllStderr();
  EXPECT_EQ(reports[0]->Header("Lambda-Extension-Function-Error-Type"), "Extension.NextEventFailed");
  EXPECT_EQ(reports[0]->Header("Lambda-Extension-Identifier"), r.extensionId);
  EXPECT_NE(reports[0]->body.find(R"("errorType":"Extension.NextEventFailed")"), std::string::npos) << reports[0]->body;
  EXPECT_GT(reports[0]->atMs, nexts.back()->atMs);
  EXPECT_EQ(reports[0]->status, 202);
  EXPECT_TRUE(r.Requests("POST", "/2020-01-01/extension/init/error").empty());
  for (const auto& line : r.stderrLines) EXPECT_NE(line.rfind("fatal:", 0), 0u) << line;

  ASSERT_EQ(r.invocations.size(), 3u);
  for (const auto& inv : r.invocations) EXPECT_TRUE(inv.reportPushed) << inv.requestId;
  EXPECT_EQ(r.sentTotal, 3) << r.simStdout;
  ExpectEveryInvocationOnce(r, c.simple, "next-fn", "ap-south-1", "444455556666");
  ExpectOnceAndInOrder(r);
}

INSTANTIATE_TEST_SUITE_P(Answers, FailedNextTest,
                         ::testing::Values(FailedNextCase{"AggregateServerError", false, 500, ""},
                                           FailedNextCase{"SimpleServerError", true, 500, ""},
                                           FailedNextCase{"AggregateForbidden", false, 403,
                                                          R"({"errorMessage": "Invalid extension identifier",)"
                                                          R"( "errorType": "Extension.InvalidExtensionIdentifier"})"}),
                         [](const auto& p) { return std::string(p.param.name); });

using ListenerTest = SimTest;

// Two extensions in one environment cannot both listen on 4323: with a port of
// its own (ZELKOR_LISTENER_PORT) the subscription names that port, on the one
// host the platform accepts, and every figure still lands.
TEST_F(ListenerTest, APortOfItsOwnIsListenedOnAndSubscribed) {
  SimReport r = RunScenario(R"({"function": {"name": "port-fn", "region": "eu-west-1", "accountId": "123412341234"},
      "env": {"ZELKOR_EXT_MODE": "AppModeSimple"}, "receiver": {"token": "port-token"}, "listenerPort": 0,
      "steps": [{"op": "waitForNext"}, {"op": "invoke", "count": 3}, {"op": "shutdown"}]})");
  ASSERT_EQ(r.exitCode, 0) << r.AllStderr();
  ASSERT_TRUE(r.subscriptionUri) << r.AllStderr();
  EXPECT_EQ(r.subscriptionUri->rfind("http://sandbox.localdomain:", 0), 0u) << *r.subscriptionUri;
  EXPECT_EQ(r.subscriptionUri->find(":4323/"), std::string::npos) << *r.subscriptionUri;
  EXPECT_EQ(r.sentTotal, 3);
  ExpectEveryInvocationOnce(r, true, "port-fn", "eu-west-1", "123412341234");
}

TEST_F(ListenerTest, OtherPlatformTypesAndBadBatchesAreIgnored) {
  SimReport r = RunScenario(R"({"receiver": {"token": "t"},
      "steps": [
        {"op": "waitForNext"},
        {"op": "telemetry", "events": [
          {"time": "2022-10-12T00:00:00.000Z", "type": "platform.initStart", "record": {"phase": "init"}},
          {"time": "2022-10-12T00:00:00.100Z", "type": "platform.initReport", "record": {"metrics": {"durationMs": 9}}}]},
        {"op": "invoke", "count": 2, "extraEvents": ["platform.start", "platform.logsDropped", "platform.extension"]},
        {"op": "telemetry", "events": "not json"},
        {"op": "telemetry", "events": [{"time": "2022-10-12T00:00:00.000Z", "type": "platform.report", "record": "text"}]},
        {"op": "shutdown"}]})");
  ASSERT_EQ(r.exitCode, 0) << r.AllStderr();
  for (const auto& p : r.pushes) EXPECT_EQ(p.status, 200) << "the listener answers 200 to every batch";
  EXPECT_GE(r.FindMsg("Telemetry API Listener: error unmarshalling Telemetry Events:"), 0) << r.AllStderr();
  EXPECT_EQ(r.sentTotal, 2);
  EXPECT_DOUBLE_EQ(r.receivedTotal, 2.0);
}

TEST_F(ListenerTest, ForwardedShutdownExportsWhatIsDueWithoutEndingTheLoop) {
  // The run ends with SIGTERM, which exports nothing: what reaches the receiver
  // was exported by the pass of the forwarded SHUTDOWN. The first two
  // invocations lie a minute back, so their bucket is due.
  // Reports come at once: the SIGTERM ends the run, not a SHUTDOWN that would bring them.
  SimReport r =
      RunScenario(R"({"receiver": {"token": "fwd-token", "expect": "any"}, "endWaitMs": 0, "report": "immediate",
      "steps": [
        {"op": "waitForNext"},
        {"op": "invoke", "count": 2, "timeOffsetMs": -60000},
        {"op": "forward", "events": [
          {"eventType": "INVOKE", "requestId": "forwarded-1",
           "invokedFunctionArn": "arn:aws:lambda:us-east-1:123456789012:function:sim-function"},
          {"eventType": "SHUTDOWN", "shutdownReason": "spindown"}]},
        {"op": "invoke", "count": 1},
        {"op": "signal", "signal": "SIGTERM"},
        {"op": "waitExit", "timeoutMs": 10000}]})");
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0) << r.AllStderr();
  EXPECT_EQ(r.events, (std::vector<std::string>{"INVOKE", "INVOKE", "INVOKE"}));

  std::vector<const SimPush*> forwards;
  for (const auto& p : r.pushes) {
    if (p.kind == "forward") forwards.push_back(&p);
  }
  ASSERT_EQ(forwards.size(), 1u);
  EXPECT_EQ(forwards[0]->status, 200);
  EXPECT_GE(r.FindMsg("Telemetry API Listener: received 2 extension api events"), 0) << r.AllStderr();
  EXPECT_EQ(r.FindMsg("Extension Shutdown"), -1) << "a forwarded SHUTDOWN ended the loop";

  // The due bucket left with the two invocations; the third was taken (the
  // store was not stopped) and the signal then ended the process before it left.
  EXPECT_DOUBLE_EQ(r.receivedTotal, 2.0) << r.simStdout;
  EXPECT_GE(r.FindMsg("Forwarded SHUTDOWN event: exporting what is due"), 0) << r.AllStderr();
  EXPECT_EQ(r.FindMsg("Storage is stopped"), -1) << "a forwarded SHUTDOWN stopped the store";
  EXPECT_EQ(r.FindMsg("Stopping storage"), -1) << r.AllStderr();
}

// Anyone in the execution environment may post to /extension-api-events: a
// forwarded INVOKE with another account's ARN before the real one, and
// forwarded SHUTDOWNs between invocations, neither relabel nor stop anything.
class ForwardedEventsTest : public SimTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ForwardedEventsTest, CannotStopOrRelabelTheExtension) {
  const bool simple = GetParam();
  const std::string forwardShutdown = R"({"op": "forward", "events": [{"eventType": "SHUTDOWN"}]})";
  SimReport r = RunScenario(fmt::format(
      R"({{"function": {{"name": "fwd-fn", "region": "eu-west-3", "accountId": "210987654321"}},
           "env": {{"ZELKOR_EXT_MODE": "{}"}},
           "receiver": {{"token": "fwd-token"}},
           "steps": [
             {{"op": "waitForNext"}},
             {{"op": "forward", "events": [{{"eventType": "INVOKE", "requestId": "not-real",
               "invokedFunctionArn": "arn:aws:lambda:eu-west-3:999999999999:function:other"}}]}},
             {}, {},
             {{"op": "invoke", "count": 3, "durationMs": [50, 70, 90], "runtimeDurationMs": [40, 45, 89]}},
             {},
             {{"op": "invoke", "count": 2, "durationMs": [20, 30], "runtimeDurationMs": [10, 15]}},
             {{"op": "shutdown"}}]}})",
      simple ? "AppModeSimple" : "AppModeAggregate", forwardShutdown, forwardShutdown, forwardShutdown));
  ASSERT_EQ(r.exitCode, 0) << r.AllStderr();
  EXPECT_EQ(r.sentTotal, 5);
  ExpectEveryInvocationOnce(r, simple, "fwd-fn", "eu-west-3", "210987654321");
  EXPECT_EQ(r.FindMsg("Storage is stopped"), -1) << r.AllStderr();
  EXPECT_EQ(r.AllStderr().find("999999999999"), std::string::npos) << "the forwarded ARN was stored";
}

INSTANTIATE_TEST_SUITE_P(Modes, ForwardedEventsTest, ::testing::Bool(),
                         [](const auto& p) { return std::string(p.param ? "Simple" : "Aggregate"); });

}  // namespace
}  // namespace zx::e2e

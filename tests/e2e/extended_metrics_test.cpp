// End-to-end: the extended figures (ZELKOR_METRICS=extended), played by
// lambda-sim against the real binary, with exact values at the receiver.

#include <chrono>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "e2e/sim_harness.h"

namespace zx::e2e {
namespace {

constexpr double kMiB = 1048576;
constexpr std::array<double, 19> kBoundsMs = {1,     2.5,   5,     10,    25,     50,     100,
                                              250,   500,   1000,  2500,  5000,   10000,  30000,
                                              60000, 120000, 300000, 600000, 900000};

std::string Le(double ms) { return fmt::format("{}", ms / 1000.0); }

// Sums of one metric's samples by the value of `label` ("" for none).
std::map<std::string, double> SumBy(const SimReport& r, const std::string& name, const std::string& label = "") {
  std::map<std::string, double> out;
  for (const auto& s : r.samples) {
    if (s.name != name) continue;
    auto it = s.labels.find(label);
    out[it == s.labels.end() ? "" : it->second] += s.value;
  }
  return out;
}

// The last value of each of one counter's series (one environment) by the
// value of `label`, checking on the way that the series starts at zero and
// never goes down.
std::map<std::string, double> TotalBy(const SimReport& r, const std::string& name, const std::string& label = "") {
  std::map<std::string, std::map<std::int64_t, double>> series;
  for (const auto& s : r.samples) {
    if (s.name != name) continue;
    auto it = s.labels.find(label);
    EXPECT_TRUE(series[it == s.labels.end() ? "" : it->second].emplace(s.timestampMs, s.value).second)
        << name << ": two samples at " << s.timestampMs;
  }
  std::map<std::string, double> out;
  for (const auto& [key, samples] : series) {
    EXPECT_EQ(samples.begin()->second, 0) << name << "{" << key << "} does not start at zero";
    double last = 0;
    for (const auto& [ts, v] : samples) {
      EXPECT_GE(v, last) << name << "{" << key << "} goes down at " << ts;
      last = v;
    }
    out[key] = last;
  }
  return out;
}

// Every invocation's figures arrive exactly: outcomes from status and error
// type, memory in bytes, billed duration, the histogram's buckets, sum and
// count summed over the buckets they fell in, the cold start of the init
// report. Two raw reports, in a bucket of their own two minutes back, carry
// integers written as floats and a report with durationMs alone: both count.
TEST_F(SimTest, ExtendedFiguresArriveExactly) {
  SimReport r = RunScenario(fmt::format(
      R"({{"env": {{"ZELKOR_METRICS": "extended"}}, "receiver": {{"expect": "any"}}, "endWaitMs": 10000,
          "function": {{"memorySizeMB": 128}},
          "steps": [{{"op": "waitForNext"}},
            {{"op": "invoke", "durationMs": 30, "runtimeDurationMs": 20,
              "extraEvents": ["platform.initStart", "platform.initRuntimeDone", "platform.initReport"]}},
            {{"op": "invoke", "count": 3, "durationMs": [4, 100, 2400], "runtimeDurationMs": 2}},
            {{"op": "invoke", "count": 2, "durationMs": 3000, "runtimeDurationMs": 2999, "status": "timeout"}},
            {{"op": "invoke", "durationMs": 50, "runtimeDurationMs": 40, "status": "error",
              "errorType": "Runtime.ExitError"}},
            {{"op": "invoke", "durationMs": 700.5, "runtimeDurationMs": 700, "status": "error",
              "errorType": "Runtime.OutOfMemory"}},
            {{"op": "telemetry", "events": [
              {{"time": "{0}", "type": "platform.report", "record": {{"requestId": "raw-1", "status": "success",
                "metrics": {{"durationMs": 12.5, "billedDurationMs": 13.0, "maxMemoryUsedMB": 100.0,
                            "memorySizeMB": 128.0}}}}}},
              {{"time": "{0}", "type": "platform.report", "record": {{"requestId": "raw-2", "status": "success",
                "metrics": {{"durationMs": 1.0}}}}}}]}},
            {{"op": "shutdown"}}]}})",
      "${now-120000}"));
  ASSERT_EQ(r.exitCode, 0) << r.AllStderr();
  for (auto status : r.writeStatuses) EXPECT_EQ(status, 200);

  const std::vector<double> durations = {30, 4, 100, 2400, 3000, 3000, 50, 700.5, 12.5, 1.0};
  EXPECT_EQ(SumBy(r, "aws_lambda_invocations")[""], 10);
  EXPECT_EQ(TotalBy(r, "aws_lambda_invocation_outcomes_total", "outcome"),
            (std::map<std::string, double>{{"success", 6}, {"error", 1}, {"timeout", 2}, {"out_of_memory", 1}}));
  EXPECT_EQ(TotalBy(r, "aws_lambda_cold_starts_total", "initialization_type"),
            (std::map<std::string, double>{{"on-demand", 1}}));
  EXPECT_NEAR(TotalBy(r, "aws_lambda_init_duration_seconds_sum", "initialization_type")["on-demand"], 0.1234, 1e-12);
  EXPECT_EQ(TotalBy(r, "aws_lambda_init_duration_seconds_count", "initialization_type")["on-demand"], 1);

  std::map<std::string, double> wantBuckets;
  for (double b : kBoundsMs) {
    for (double d : durations) wantBuckets[Le(b)] += d <= b ? 1 : 0;
  }
  wantBuckets["+Inf"] = static_cast<double>(durations.size());
  EXPECT_EQ(TotalBy(r, "aws_lambda_duration_seconds_bucket", "le"), wantBuckets);
  double sumMs = 0;
  for (double d : durations) sumMs += d;
  EXPECT_NEAR(TotalBy(r, "aws_lambda_duration_seconds_sum")[""], sumMs / 1000, 1e-9);
  EXPECT_EQ(TotalBy(r, "aws_lambda_duration_seconds_count")[""], 10);
  // Billed: the sim's reports bill the duration rounded up; of the raw ones
  // only the first carries it.
  EXPECT_NEAR(TotalBy(r, "aws_lambda_billed_duration_seconds_total")[""],
              (30 + 4 + 100 + 2400 + 3000 + 3000 + 50 + 701 + 13) / 1000.0, 1e-9);

  // The memory gauges are per bucket: the raw bucket holds the floats; the
  // others the sim's reports (memory used = half of 128 MB).
  std::map<std::int64_t, std::map<std::string, double>> byBucket;
  for (const auto& s : r.samples) {
    if (s.labels.count("le") || s.labels.count("outcome") || s.labels.count("initialization_type")) continue;
    byBucket[s.timestampMs][s.name] = s.value;
  }
  std::int64_t rawBucketMs = 0;
  for (const auto& [stamp, series] : byBucket) {
    auto peak = series.find("aws_lambda_max_memory_used_bytes");
    if (peak != series.end() && peak->second == 100 * kMiB) {
      EXPECT_EQ(rawBucketMs, 0) << "two buckets hold the raw reports";
      rawBucketMs = stamp;
    }
  }
  ASSERT_NE(rawBucketMs, 0) << "the raw reports' bucket did not arrive";
  const auto& raw = byBucket[rawBucketMs];
  EXPECT_EQ(raw.at("aws_lambda_invocations"), 2);
  EXPECT_EQ(raw.at("aws_lambda_memory_size_bytes"), 128 * kMiB);
  for (const auto& [stamp, series] : byBucket) {
    if (stamp == rawBucketMs || !series.count("aws_lambda_invocations")) continue;
    EXPECT_EQ(series.at("aws_lambda_max_memory_used_bytes"), 64 * kMiB);
    EXPECT_EQ(series.at("aws_lambda_memory_size_bytes"), 128 * kMiB);
  }
}

}  // namespace
}  // namespace zx::e2e

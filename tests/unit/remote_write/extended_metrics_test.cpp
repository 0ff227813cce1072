#include "remote_write/extended_metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace zx::remote_write {
namespace {

metrics::FunctionMetadata Meta() {
  metrics::FunctionMetadata m;
  m.FunctionArn = "arn:aws:lambda:eu-west-1:123456789012:function:fn";
  m.AwsRegion = "eu-west-1";
  m.FunctionName = "fn";
  m.ExtensionId = "ext";
  return m;
}

// "name{label=value,...}" of the labels beyond the common ones, and the value.
std::map<std::string, double> Series(const std::vector<LambdaMetric>& records) {
  std::map<std::string, double> out;
  for (const auto& r : records) {
    std::string key = r.metricName;
    std::string own;
    for (const auto& l : r.getMetricLabelSet()) {
      if (l.name() == "initialization_type" || l.name() == "outcome" || l.name() == "le") {
        own += (own.empty() ? "" : ",") + l.name() + "=" + l.value();
      }
    }
    if (!own.empty()) key += "{" + own + "}";
    EXPECT_EQ(out.count(key), 0u) << "twice: " << key;
    out[key] = r.metricValue;
    EXPECT_EQ(r.timestampMs, 1714521600000) << key;
  }
  return out;
}

TEST(LeLabel, IsSecondsInShortestForm) {
  EXPECT_EQ(LeLabel(5), "0.005");
  EXPECT_EQ(LeLabel(100), "0.1");
  EXPECT_EQ(LeLabel(1000), "1");
  EXPECT_EQ(LeLabel(2500), "2.5");
  EXPECT_EQ(LeLabel(900000), "900");
}

TEST(ExtendedMetrics, OneBucketInSecondsAndBytesWithACumulativeHistogram) {
  metrics::ExportBucketData b;
  b.Invocations = 4;
  b.TimestampSec = 1714521600;
  b.DurationAvgMs = 1;
  metrics::ExtendedFigures x;
  x.AddColdStart("on-demand", 250);
  x.AddColdStart("on-demand", std::nullopt);
  x.AddRestore(500);
  for (auto [ms, status, error] : {std::tuple{3.0, "success", ""}, std::tuple{100.0, "error", "Runtime.ExitError"},
                                   std::tuple{1500.0, "timeout", ""}, std::tuple{950000.0, "error", "Runtime.OutOfMemory"}}) {
    lambda::TelemetryApiEventRecord r;
    r.Status = status;
    r.ErrorType = error;
    r.Metrics.DurationMs = ms;
    r.Metrics.BilledDurationMs = ms + 1;
    r.Metrics.MaxMemoryUsedMB = 64;
    r.Metrics.MemorySizeMB = 128;
    x.AddReport(r);
  }
  b.Extended = x;
  std::vector<LambdaMetric> out;
  appendExtendedMetrics(out, b, "123456789012", Meta());
  auto s = Series(out);

  EXPECT_EQ(s.at("aws_lambda_cold_starts_total{initialization_type=on-demand}"), 2);
  EXPECT_EQ(s.at("aws_lambda_cold_starts_total{initialization_type=snap-start}"), 1);
  // Two cold starts, one with a duration: the pair counts that one alone.
  EXPECT_DOUBLE_EQ(s.at("aws_lambda_init_duration_seconds_sum{initialization_type=on-demand}"), 0.25);
  EXPECT_EQ(s.at("aws_lambda_init_duration_seconds_count{initialization_type=on-demand}"), 1);
  EXPECT_EQ(s.count("aws_lambda_init_duration_seconds_sum{initialization_type=snap-start}"), 0u);
  EXPECT_DOUBLE_EQ(s.at("aws_lambda_restore_duration_seconds_sum"), 0.5);
  EXPECT_EQ(s.at("aws_lambda_restore_duration_seconds_count"), 1);
  EXPECT_EQ(s.at("aws_lambda_invocation_outcomes_total{outcome=success}"), 1);
  EXPECT_EQ(s.at("aws_lambda_invocation_outcomes_total{outcome=error}"), 1);
  EXPECT_EQ(s.at("aws_lambda_invocation_outcomes_total{outcome=timeout}"), 1);
  EXPECT_EQ(s.at("aws_lambda_invocation_outcomes_total{outcome=out_of_memory}"), 1);
  EXPECT_EQ(s.count("aws_lambda_invocation_outcomes_total{outcome=unknown}"), 0u);
  EXPECT_EQ(s.at("aws_lambda_max_memory_used_bytes"), 64.0 * 1048576);
  EXPECT_EQ(s.at("aws_lambda_memory_size_bytes"), 128.0 * 1048576);
  EXPECT_DOUBLE_EQ(s.at("aws_lambda_billed_duration_seconds_total"), (4 + 101 + 1501 + 950001) / 1000.0);
  EXPECT_EQ(s.at("aws_lambda_duration_seconds_bucket{le=0.001}"), 0);
  EXPECT_EQ(s.at("aws_lambda_duration_seconds_bucket{le=0.005}"), 1);
  EXPECT_EQ(s.at("aws_lambda_duration_seconds_bucket{le=0.05}"), 1);
  EXPECT_EQ(s.at("aws_lambda_duration_seconds_bucket{le=0.1}"), 2);
  EXPECT_EQ(s.at("aws_lambda_duration_seconds_bucket{le=1}"), 2);
  EXPECT_EQ(s.at("aws_lambda_duration_seconds_bucket{le=2.5}"), 3);
  EXPECT_EQ(s.at("aws_lambda_duration_seconds_bucket{le=600}"), 3);
  EXPECT_EQ(s.at("aws_lambda_duration_seconds_bucket{le=900}"), 3);
  EXPECT_EQ(s.at("aws_lambda_duration_seconds_bucket{le=+Inf}"), 4);
  EXPECT_DOUBLE_EQ(s.at("aws_lambda_duration_seconds_sum"), (3 + 100 + 1500 + 950000) / 1000.0);
  EXPECT_EQ(s.at("aws_lambda_duration_seconds_count"), 4);
  // The common labels stay: the account comes from the ARN as for the base gauges.
  for (const auto& r : out) EXPECT_EQ(r.accountId, "123456789012");
}

// What Prometheus reads from the metadata and what the exporter needs to
// start counters at zero: each series' family, type and unit.
TEST(ExtendedMetrics, EverySeriesNamesItsFamilyTypeAndUnit) {
  metrics::ExportBucketData b;
  b.Invocations = 1;
  b.TimestampSec = 1714521600;
  metrics::ExtendedFigures x;
  x.AddColdStart("on-demand", 250);
  x.AddRestore(40);
  lambda::TelemetryApiEventRecord r;
  r.Status = "bogus";
  r.Metrics.DurationMs = 3;
  r.Metrics.BilledDurationMs = 3;
  r.Metrics.MaxMemoryUsedMB = 64;
  r.Metrics.MemorySizeMB = 128;
  x.AddReport(r);
  b.Extended = x;
  std::vector<LambdaMetric> out;
  appendExtendedMetrics(out, b, "1", Meta());

  using T = pb::MetricMetadata_MetricType;
  struct Want {
    std::string_view family;
    T type;
    std::string_view unit;
  };
  const std::map<std::string_view, Want> want = {
      {"aws_lambda_invocation_outcomes_total", {"aws_lambda_invocation_outcomes_total", T::MetricMetadata_MetricType_COUNTER, ""}},
      {"aws_lambda_cold_starts_total", {"aws_lambda_cold_starts_total", T::MetricMetadata_MetricType_COUNTER, ""}},
      {"aws_lambda_billed_duration_seconds_total",
       {"aws_lambda_billed_duration_seconds_total", T::MetricMetadata_MetricType_COUNTER, "seconds"}},
      {"aws_lambda_duration_seconds_bucket", {"aws_lambda_duration_seconds", T::MetricMetadata_MetricType_HISTOGRAM, "seconds"}},
      {"aws_lambda_duration_seconds_sum", {"aws_lambda_duration_seconds", T::MetricMetadata_MetricType_HISTOGRAM, "seconds"}},
      {"aws_lambda_duration_seconds_count", {"aws_lambda_duration_seconds", T::MetricMetadata_MetricType_HISTOGRAM, "seconds"}},
      {"aws_lambda_init_duration_seconds_sum", {"aws_lambda_init_duration_seconds", T::MetricMetadata_MetricType_SUMMARY, "seconds"}},
      {"aws_lambda_init_duration_seconds_count", {"aws_lambda_init_duration_seconds", T::MetricMetadata_MetricType_SUMMARY, "seconds"}},
      {"aws_lambda_restore_duration_seconds_sum", {"aws_lambda_restore_duration_seconds", T::MetricMetadata_MetricType_SUMMARY, "seconds"}},
      {"aws_lambda_restore_duration_seconds_count", {"aws_lambda_restore_duration_seconds", T::MetricMetadata_MetricType_SUMMARY, "seconds"}},
      {"aws_lambda_max_memory_used_bytes", {"aws_lambda_max_memory_used_bytes", T::MetricMetadata_MetricType_GAUGE, "bytes"}},
      {"aws_lambda_memory_size_bytes", {"aws_lambda_memory_size_bytes", T::MetricMetadata_MetricType_GAUGE, "bytes"}},
  };
  std::set<std::string_view> seen;
  for (const LambdaMetric& m : out) {
    auto it = want.find(m.metricName);
    ASSERT_NE(it, want.end()) << m.metricName;
    seen.insert(it->first);
    EXPECT_EQ(m.family, it->second.family) << m.metricName;
    EXPECT_EQ(m.metricValueType, it->second.type) << m.metricName;
    EXPECT_EQ(m.unit, it->second.unit) << m.metricName;
    EXPECT_FALSE(m.help.empty()) << m.metricName;
    // Counters and the series of histograms and summaries start at zero; gauges do not.
    EXPECT_EQ(m.startsAtZero, it->second.type != T::MetricMetadata_MetricType_GAUGE) << m.metricName;
  }
  EXPECT_EQ(seen.size(), want.size());
}

// Each duration bucket's slowest invocation of the period rides on the
// smallest le bucket that counts it, in seconds, at its report's time.
TEST(ExtendedMetrics, TheSlowestInvocationOfEachDurationBucketIsItsExemplar) {
  metrics::ExportBucketData b;
  b.Invocations = 4;
  b.TimestampSec = 1714521600;
  metrics::ExtendedFigures x;
  int n = 0;
  for (double ms : {30.0, 40.0, 35.0, 2000.0}) {
    lambda::TelemetryApiEventRecord r;
    r.RequestId = "req-" + std::to_string(n);
    r.Status = "success";
    r.Metrics.DurationMs = ms;
    x.AddReport(r, 1714521603000 + n++);
  }
  b.Extended = x;
  std::vector<LambdaMetric> out;
  appendExtendedMetrics(out, b, "1", Meta());
  std::map<std::string, ExemplarRecord> exemplars;
  for (const LambdaMetric& m : out) {
    if (!m.exemplar) continue;
    ASSERT_EQ(m.metricName, "aws_lambda_duration_seconds_bucket");
    exemplars[m.extraLabels.at(0).second] = *m.exemplar;
  }
  ASSERT_EQ(exemplars.size(), 2u);
  EXPECT_EQ(exemplars.at("0.05").requestId, "req-1");
  EXPECT_DOUBLE_EQ(exemplars.at("0.05").value, 0.04);
  EXPECT_EQ(exemplars.at("0.05").timestampMs, 1714521603001);
  EXPECT_EQ(exemplars.at("2.5").requestId, "req-3");
  EXPECT_DOUBLE_EQ(exemplars.at("2.5").value, 2.0);
}

// Managed Instances: reports carry durationMs alone. No memory, no billed
// duration is sent as a zero that would read as a real figure.
TEST(ExtendedMetrics, FiguresNoReportCarriedAreLeftOut) {
  metrics::ExportBucketData b;
  b.Invocations = 1;
  b.TimestampSec = 1714521600;
  metrics::ExtendedFigures x;
  lambda::TelemetryApiEventRecord r;
  r.Status = "success";
  r.Metrics.DurationMs = 20;
  x.AddReport(r);
  b.Extended = x;
  std::vector<LambdaMetric> out;
  appendExtendedMetrics(out, b, "1", Meta());
  auto s = Series(out);
  for (const char* absent : {"aws_lambda_max_memory_used_bytes", "aws_lambda_memory_size_bytes",
                             "aws_lambda_billed_duration_seconds_total",
                             "aws_lambda_restore_duration_seconds_sum"}) {
    EXPECT_EQ(s.count(absent), 0u) << absent;
  }
  EXPECT_EQ(s.at("aws_lambda_duration_seconds_count"), 1);
}

// A bucket holding a cold start alone: no invocation gauges at all (their
// zero duration would pull every mean down), only the cold start.
TEST(ExtendedMetrics, ABucketOfAColdStartAloneSendsNoInvocationGauges) {
  metrics::ExportBucketData b;
  b.TimestampSec = 1714521600;
  metrics::ExtendedFigures x;
  x.AddColdStart("on-demand", 100);
  b.Extended = x;
  auto records = buildAggregatedMetrics({std::cref(b)}, Meta());
  auto s = Series(records);
  EXPECT_EQ(s, (std::map<std::string, double>{{"aws_lambda_cold_starts_total{initialization_type=on-demand}", 1},
                                              {"aws_lambda_init_duration_seconds_sum{initialization_type=on-demand}", 0.1},
                                              {"aws_lambda_init_duration_seconds_count{initialization_type=on-demand}", 1}}));
}

}  // namespace
}  // namespace zx::remote_write

#include "remote_write/series_encoding.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remote_write/lambda_metric.h"
#include "remote_write/prometheus_exporter.h"

namespace zx::remote_write {
namespace {

using Refs = std::vector<std::reference_wrapper<const LambdaMetric>>;

LambdaMetric Base(std::string name, double value, std::int64_t ts, std::string requestId = {}) {
  LambdaMetric m;
  m.metricName = std::move(name);
  m.metricValue = value;
  m.accountId = "123456789012";
  m.region = "eu-west-1";
  m.functionName = "orders";
  m.extensionId = "ext-1";
  m.requestId = std::move(requestId);
  m.timestampMs = ts;
  return m;
}

LambdaMetric Counter(std::string name, std::string_view family, double value, std::int64_t ts) {
  LambdaMetric m = Base(std::move(name), value, ts);
  m.metricValueType = pb::MetricMetadata_MetricType_COUNTER;
  m.family = family;
  m.help = "Invocations by outcome.";
  m.unit = "invocations";
  m.extraLabels = {{"outcome", "success"}, {"initialization_type", "on-demand"}};
  return m;
}

struct EncodingCase {
  const char* name;
  std::vector<LambdaMetric> records;
  std::vector<config::NameValue> userLabels;
  bool withMetadata = true;
};

void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

std::vector<EncodingCase> Cases() {
  std::vector<EncodingCase> cases;
  cases.push_back({"Nothing", {}, {}});
  // Simple mode: three gauges of one invocation, a bare metadata record each.
  cases.push_back({"SimpleModeGauges",
                   {Base("aws_lambda_invocations", 1, 1'700'000'000'000, "8f6c1a5e-1d2b-4c3d-9e8f-0a1b2c3d4e5f"),
                    Base("aws_lambda_duration", 6.25, 1'700'000'000'000, "8f6c1a5e-1d2b-4c3d-9e8f-0a1b2c3d4e5f"),
                    Base("aws_lambda_postruntime_extensions_duration", 0.5, 1'700'000'000'000,
                         "8f6c1a5e-1d2b-4c3d-9e8f-0a1b2c3d4e5f")},
                   {}});
  // The user's labels: sorted in among the record's own, never over one of
  // them, the first of a repeated name winning.
  cases.push_back({"UserLabels",
                   {Base("aws_lambda_duration", 12.5, 1'700'000'010'000)},
                   {{"team", "checkout"}, {"function_name", "not-this"}, {"team", "second"}, {"aaa", "first"}}});
  // Extended counters: a zero or previous value before the sample, an
  // exemplar, one metadata record per family.
  {
    LambdaMetric first = Counter("aws_lambda_invocations_total", "aws_lambda_invocations_total", 3, 1'700'000'020'000);
    first.zeroAtMs = 1'700'000'010'000;
    LambdaMetric again = Counter("aws_lambda_invocations_total", "aws_lambda_invocations_total", 9, 1'700'000'620'000);
    again.zeroAtMs = 1'700'000'610'000;
    again.precedingValue = 3;
    again.extraLabels = {{"outcome", "error"}};
    LambdaMetric bucket = Counter("aws_lambda_duration_seconds_bucket", "aws_lambda_duration_seconds", 2, 1'700'000'020'000);
    bucket.metricValueType = pb::MetricMetadata_MetricType_HISTOGRAM;
    bucket.extraLabels = {{"le", "0.025"}};
    bucket.exemplar = ExemplarRecord{"8f6c1a5e-1d2b-4c3d-9e8f-0a1b2c3d4e5f", 0.0181, 1'700'000'019'999};
    LambdaMetric sum = Counter("aws_lambda_duration_seconds_sum", "aws_lambda_duration_seconds", 0.04, 1'700'000'020'000);
    sum.metricValueType = pb::MetricMetadata_MetricType_HISTOGRAM;
    sum.zeroAtMs = 1'700'000'010'000;
    sum.precedingValue = -0.0;
    cases.push_back({"ExtendedFamilies", {first, again, bucket, sum}, {{"env", "prod"}}});
  }
  // Values and times at the edges of the wire format.
  {
    std::vector<LambdaMetric> edges = {
        Base("zero", 0.0, 0), Base("negative_zero", -0.0, 1), Base("negative", -2.5, -1),
        Base("stale", StaleMarker(), 1'700'000'000'001), Base("infinite", std::numeric_limits<double>::infinity(),
                                                               std::numeric_limits<std::int64_t>::max()),
        Base("tiny", std::numeric_limits<double>::denorm_min(), std::numeric_limits<std::int64_t>::min())};
    LambdaMetric exemplarAtZero = Base("exemplar_zero", 1, 5);
    exemplarAtZero.exemplar = ExemplarRecord{"", -0.0, 0};
    edges.push_back(exemplarAtZero);
    LambdaMetric unknownType = Base("unknown_type", 1, 5);
    unknownType.metricValueType = pb::MetricMetadata_MetricType_UNKNOWN;
    edges.push_back(unknownType);
    LambdaMetric delta = Base("delta", 1, 5);
    delta.metricValueType = pb::MetricMetadata_MetricType_DELTA_COUNTER;
    edges.push_back(delta);
    cases.push_back({"EdgeValues", edges, {}});
  }
  // Lengths whose varints take two and three bytes (label, series, request).
  {
    LambdaMetric longLabel = Base("aws_lambda_duration", 1, 1'700'000'000'000);
    longLabel.extraLabels = {{"note", std::string(200, 'x')}, {"blob", std::string(20'000, 'y')}};
    cases.push_back({"LongTexts", {longLabel}, {{"team", std::string(130, 'z')}}});
  }
  // Stale markers: series without metadata.
  cases.push_back({"WithoutMetadata",
                   {Base("aws_lambda_invocations", StaleMarker(), 1'700'000'000'500, "r-1"),
                    Counter("aws_lambda_invocations_total", "aws_lambda_invocations_total", StaleMarker(), 7)},
                   {},
                   false});
  return cases;
}

// What the generated code writes for the messages convertToTimeSeries builds.
std::string Generated(const EncodingCase& c) {
  config::Settings settings;
  settings.labels = c.userLabels;
  PrometheusExporter exporter(PrometheusExporterOptions{.settings = settings});
  const Refs refs(c.records.begin(), c.records.end());
  auto [series, metadata] = exporter.convertToTimeSeries(refs);
  pb::WriteRequest request;
  for (auto& s : series) *request.add_timeseries() = std::move(s);
  if (c.withMetadata) {
    for (auto& m : metadata) *request.add_metadata() = std::move(m);
  }
  return request.SerializeAsString();
}

class SeriesEncodingTest : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(SeriesEncodingTest, IsByteForByteWhatTheGeneratedCodeWrites) {
  const EncodingCase& c = GetParam();
  const Refs refs(c.records.begin(), c.records.end());
  std::string direct;
  AppendWriteRequest(direct, refs, c.userLabels, c.withMetadata);
  const std::string expected = Generated(c);
  EXPECT_EQ(direct, expected);
  // And it reads back as the same message.
  pb::WriteRequest back;
  ASSERT_TRUE(back.ParseFromString(direct));
  EXPECT_EQ(back.SerializeAsString(), expected);
}

INSTANTIATE_TEST_SUITE_P(Records, SeriesEncodingTest, ::testing::ValuesIn(Cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// Appended pieces make one WriteRequest of all their series and metadata, as
// the exporter's piecewise writes rely on.
TEST(SeriesEncoding, PiecesConcatenateIntoOneRequest) {
  const std::vector<LambdaMetric> a = {Base("aws_lambda_duration", 1, 10, "r-1"), Base("aws_lambda_invocations", 1, 10)};
  const std::vector<LambdaMetric> b = {Base("aws_lambda_duration", 2, 20, "r-2")};
  std::string joined;
  AppendWriteRequest(joined, Refs(a.begin(), a.end()), {}, true);
  AppendWriteRequest(joined, Refs(b.begin(), b.end()), {}, true);
  pb::WriteRequest request;
  ASSERT_TRUE(request.ParseFromString(joined));
  ASSERT_EQ(request.timeseries_size(), 3);
  EXPECT_EQ(request.metadata_size(), 3);
  EXPECT_EQ(request.timeseries(2).samples(0).value(), 2);
  EXPECT_EQ(request.timeseries(2).samples(0).timestamp(), 20);
}

}  // namespace
}  // namespace zx::remote_write

// Metric records, their labels, and their conversion into series and metadata.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "remote_write/lambda_metric.h"
#include "remote_write/prometheus_exporter.h"

namespace zx::remote_write {
namespace {

// "name=value name=value | value@timestamp"
std::string Render(const pb::TimeSeries& ts) {
  std::string out;
  for (const auto& l : ts.labels()) out += fmt::format("{}={} ", l.name(), l.value());
  out += "|";
  for (const auto& s : ts.samples()) out += fmt::format(" {}@{}", s.value(), s.timestamp());
  return out;
}

std::string RenderLabels(const std::vector<pb::Label>& labels) {
  std::string out;
  for (const auto& l : labels) out += fmt::format("{}={} ", l.name(), l.value());
  return out;
}

struct AccountCase {
  std::string arn;
  std::string account;
};

class AccountIdTest : public ::testing::TestWithParam<AccountCase> {};

TEST_P(AccountIdTest, IsTheFifthField) { EXPECT_EQ(getAccountId(GetParam().arn), GetParam().account); }

// Test names and failure messages show the case, not its bytes.
void PrintTo(const AccountCase& c, std::ostream* os) { *os << (c.arn.empty() ? std::string("empty") : c.arn); }

INSTANTIATE_TEST_SUITE_P(
    Arns, AccountIdTest,
    ::testing::Values(AccountCase{"", ""},
                      AccountCase{"arn:aws:lambda:us-east-1:123456789012:function:f", "123456789012"},
                      AccountCase{"arn:aws:lambda:us-east-1:123456789012:function:f:prod", "123456789012"},
                      AccountCase{"arn:aws:lambda:us-east-1:123456789012", "123456789012"},
                      AccountCase{"arn:aws:lambda:us-east-1", ""},
                      AccountCase{"arn:aws:lambda:us-east-1::function:f", ""}, AccountCase{"::::", ""},
                      AccountCase{"::::x", "x"}, AccountCase{"no-colons-at-all", ""}));

struct LabelCase {
  std::string name;
  LambdaMetric metric;
  std::string labels;
};

class LabelSetTest : public ::testing::TestWithParam<LabelCase> {};

TEST_P(LabelSetTest, SortedByNameWithEmptyValuesLeftOut) {
  EXPECT_EQ(RenderLabels(GetParam().metric.getMetricLabelSet()), GetParam().labels);
}

LambdaMetric Full() {
  LambdaMetric m;
  m.metricName = "aws_lambda_duration";
  m.accountId = "123456789012";
  m.region = "eu-west-1";
  m.functionName = "fn";
  m.extensionId = "ext-1";
  return m;
}

void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Labels, LabelSetTest,
    ::testing::Values(LabelCase{"AllSetAggregate", Full(),
                                "__name__=aws_lambda_duration cloud_provider_account_id=123456789012 "
                                "cloud_provider_name=aws cloud_provider_region_name=eu-west-1 extension_id=ext-1 "
                                "function_name=fn ingest_source=lambda-exporter "},
                      LabelCase{"WithRequestId",
                                [] {
                                  auto m = Full();
                                  m.requestId = "req 1";
                                  return m;
                                }(),
                                "__name__=aws_lambda_duration cloud_provider_account_id=123456789012 "
                                "cloud_provider_name=aws cloud_provider_region_name=eu-west-1 extension_id=ext-1 "
                                "function_name=fn ingest_source=lambda-exporter request_id=req 1 "},
                      LabelCase{"OwnFieldsWinOverFigureLabelsAndTheLastFigureLabelWins",
                                [] {
                                  auto m = Full();
                                  m.extraLabels = {{"function_name", "spoofed"},
                                                   {"outcome", "error"},
                                                   {"outcome", "success"},
                                                   {"request_id", "kept: no own value"}};
                                  return m;
                                }(),
                                "__name__=aws_lambda_duration cloud_provider_account_id=123456789012 "
                                "cloud_provider_name=aws cloud_provider_region_name=eu-west-1 extension_id=ext-1 "
                                "function_name=fn ingest_source=lambda-exporter outcome=success "
                                "request_id=kept: no own value "},
                      LabelCase{"EmptyFieldsLeaveOnlyTheConstants", LambdaMetric{},
                                "cloud_provider_name=aws ingest_source=lambda-exporter "},
                      LabelCase{"EmptyRegionFunctionExtension",
                                [] {
                                  auto m = Full();
                                  m.region.clear();
                                  m.functionName.clear();
                                  m.extensionId.clear();
                                  return m;
                                }(),
                                "__name__=aws_lambda_duration cloud_provider_account_id=123456789012 "
                                "cloud_provider_name=aws ingest_source=lambda-exporter "},
                      LabelCase{"ValuesAreKeptVerbatim",
                                [] {
                                  LambdaMetric m;
                                  m.functionName = " f\"n ";
                                  return m;
                                }(),
                                "cloud_provider_name=aws function_name= f\"n  ingest_source=lambda-exporter "}),
    [](const auto& tp) { return tp.param.name; });

const metrics::FunctionMetadata kMeta{"arn:aws:lambda:eu-west-1:123456789012:function:fn", "ext-1", "eu-west-1", "fn"};
constexpr std::string_view kCommon =
    "cloud_provider_account_id=123456789012 cloud_provider_name=aws cloud_provider_region_name=eu-west-1 "
    "extension_id=ext-1 function_name=fn ingest_source=lambda-exporter ";

std::vector<std::string> ConvertAndRender(const std::vector<LambdaMetric>& records,
                                          std::vector<std::string>* metadata) {
  PrometheusExporter exporter;
  std::vector<std::reference_wrapper<const LambdaMetric>> refs(records.begin(), records.end());
  auto [series, meta] = exporter.convertToTimeSeries(refs);
  EXPECT_EQ(series.size(), records.size());
  EXPECT_EQ(meta.size(), records.size());
  std::vector<std::string> out;
  for (const auto& ts : series) out.push_back(Render(ts));
  for (const auto& m : meta) {
    EXPECT_TRUE(m.help().empty());
    EXPECT_TRUE(m.unit().empty());
    metadata->push_back(fmt::format("{} {}", pb::MetricMetadata_MetricType_Name(m.type()), m.metric_family_name()));
  }
  return out;
}

// A counter's preceding sample (its zero, or its previous value after a
// pause) comes first in its series, at its own time.
TEST(ConvertToTimeSeries, APrecedingSampleComesFirstWithItsValue) {
  struct Case {
    std::optional<std::int64_t> at;
    double value;
    const char* samples;
  };
  const Case cases[] = {
      {std::nullopt, 0, "| 5@1700000020000"},
      {1700000010000, 0, "| 0@1700000010000 5@1700000020000"},
      {1700000010000, 3, "| 3@1700000010000 5@1700000020000"},
  };
  for (const Case& c : cases) {
    LambdaMetric m;
    m.metricValue = 5;
    m.timestampMs = 1700000020000;
    m.zeroAtMs = c.at;
    m.precedingValue = c.value;
    EXPECT_EQ(Render(createTimeSeries(m, {})), c.samples);
  }
}

TEST(ConvertToTimeSeries, AggregateBucketsGiveThreeGaugesEachInItemOrder) {
  const metrics::ExportBucketData first{3, 1700000000, 12.5, 1.25};
  const metrics::ExportBucketData second{0, 1700000010, 0, 0};
  auto records = buildAggregatedMetrics({first, second}, kMeta);
  std::vector<std::string> metadata;
  auto series = ConvertAndRender(records, &metadata);

  auto row = [](std::string_view name, std::string_view sample) {
    return fmt::format("__name__={} {}| {}", name, kCommon, sample);
  };
  EXPECT_EQ(series, (std::vector<std::string>{
                        row("aws_lambda_invocations", "3@1700000000000"),
                        row("aws_lambda_duration", "12.5@1700000000000"),
                        row("aws_lambda_postruntime_extensions_duration", "1.25@1700000000000"),
                        row("aws_lambda_invocations", "0@1700000010000"),
                        row("aws_lambda_duration", "0@1700000010000"),
                        row("aws_lambda_postruntime_extensions_duration", "0@1700000010000"),
                    }));
  EXPECT_EQ(metadata, (std::vector<std::string>{"GAUGE aws_lambda_invocations", "GAUGE aws_lambda_duration",
                                                "GAUGE aws_lambda_postruntime_extensions_duration",
                                                "GAUGE aws_lambda_invocations", "GAUGE aws_lambda_duration",
                                                "GAUGE aws_lambda_postruntime_extensions_duration"}));
}

TEST(ConvertToTimeSeries, InvocationsCountOneAndCarryTheirRequestId) {
  const metrics::ExportInvocation a{"req-a", 1700000001, 250.5, 3};
  const metrics::ExportInvocation b{"", 1700000002, 10, 0.5};
  auto records = buildInvocationMetrics({a, b}, kMeta);
  std::vector<std::string> metadata;
  auto series = ConvertAndRender(records, &metadata);

  auto row = [](std::string_view name, std::string_view extra, std::string_view sample) {
    return fmt::format("__name__={} {}{}| {}", name, kCommon, extra, sample);
  };
  EXPECT_EQ(series, (std::vector<std::string>{
                        row("aws_lambda_invocations", "request_id=req-a ", "1@1700000001000"),
                        row("aws_lambda_duration", "request_id=req-a ", "250.5@1700000001000"),
                        row("aws_lambda_postruntime_extensions_duration", "request_id=req-a ", "3@1700000001000"),
                        row("aws_lambda_invocations", "", "1@1700000002000"),
                        row("aws_lambda_duration", "", "10@1700000002000"),
                        row("aws_lambda_postruntime_extensions_duration", "", "0.5@1700000002000"),
                    }));
  EXPECT_EQ(metadata.size(), 6u);
}

TEST(ConvertToTimeSeries, MetadataWithoutArnOrNamesStillGivesTheConstantLabels) {
  const metrics::ExportBucketData bucket{1, 5, 2, 1};
  auto records = buildAggregatedMetrics({bucket}, metrics::FunctionMetadata{"arn:aws:lambda", "", "", ""});
  std::vector<std::string> metadata;
  auto series = ConvertAndRender(records, &metadata);
  ASSERT_EQ(series.size(), 3u);
  EXPECT_EQ(series[0],
            "__name__=aws_lambda_invocations cloud_provider_name=aws ingest_source=lambda-exporter | 1@5000");
}

TEST(ConvertToTimeSeries, EmptyInputGivesEmptyLists) {
  std::vector<std::string> metadata;
  EXPECT_TRUE(ConvertAndRender({}, &metadata).empty());
  EXPECT_TRUE(metadata.empty());
}

// The user's labels join the record's own in name order and never replace one
// of them, whatever reaches the record.
TEST(ExtraLabels, JoinInNameOrderAndNeverReplaceTheRecordsOwn) {
  LambdaMetric m;
  m.metricName = "aws_lambda_duration";
  m.functionName = "fn";
  m.requestId = "r-1";
  const std::vector<config::NameValue> extra = {
      {"aaa", "1"}, {"env", "prod"}, {"function_name", "spoofed"}, {"team", "payments"}, {"zzz", ""}};
  std::vector<std::string> names;
  std::string functionName;
  for (const auto& l : m.getMetricLabelSet(extra)) {
    names.push_back(l.name());
    if (l.name() == "function_name") functionName = l.value();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"__name__", "aaa", "cloud_provider_name", "env", "function_name",
                                             "ingest_source", "request_id", "team"}));
  EXPECT_EQ(functionName, "fn");
}

// The settings refuse user labels that the extension sets itself: their list
// must name every label a record can carry.
TEST(ExtraLabels, TheSettingsKnowEveryLabelTheExtensionSets) {
  LambdaMetric m{"n", 1,   pb::MetricMetadata_MetricType_GAUGE,
                 "a", "r", "f",
                 "e", "q", {{"initialization_type", "i"}, {"outcome", "o"}, {"le", "+Inf"}},
                 1000};
  const auto labels = m.getMetricLabelSet();
  ASSERT_EQ(labels.size(), std::size(config::kOwnLabels));
  for (const auto& l : labels) {
    EXPECT_NE(std::find(std::begin(config::kOwnLabels), std::end(config::kOwnLabels), l.name()),
              std::end(config::kOwnLabels))
        << l.name();
  }
}

}  // namespace
}  // namespace zx::remote_write

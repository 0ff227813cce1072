#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/settings.h"
#include "metrics/exporter.h"
#include "prometheusRemoteWrite.pb.h"

namespace zx::remote_write {

namespace pb = ::com::zelkor::lumeth::prometheus::protobuf;

inline constexpr std::string_view kInvocationsMetric = "aws_lambda_invocations";
inline constexpr std::string_view kDurationMetric = "aws_lambda_duration";
inline constexpr std::string_view kPostRuntimeDurationMetric = "aws_lambda_postruntime_extensions_duration";

// An exemplar of a series' sample: one invocation, by request id.
struct ExemplarRecord {
  std::string requestId;
  double value = 0;
  std::int64_t timestampMs = 0;
};

// One label of a series, as views into the record and the user's labels it
// was taken from.
struct LabelView {
  std::string_view name;
  std::string_view value;
  // Of two candidates of one name the higher wins: the record's own labels
  // count up (a later one replaces an earlier one), the user's count down
  // from below them (the first of a name wins, and never over one of the
  // record's own).
  int precedence = 0;
};

// One metric value with everything needed to label it. A plain record: built
// by the exporter's entry points, never changed afterwards, dropped with the
// export. Text fields hold the values as received (nothing trimmed or escaped);
// an empty one leaves its label out.
struct LambdaMetric {
  std::string metricName{};
  double metricValue = 0;
  pb::MetricMetadata_MetricType metricValueType = pb::MetricMetadata_MetricType_GAUGE;
  std::string accountId{};
  std::string region{};
  std::string functionName{};
  std::string extensionId{};
  std::string requestId{};  // simple mode only
  // Labels of the extended figures (initialization_type, outcome, le); the
  // labels above win over one of the same name.
  std::vector<std::pair<std::string, std::string>> extraLabels{};
  std::int64_t timestampMs = 0;

  // The extended figures only. With a family, the write carries one metadata
  // record per family, with its HELP text and unit (the base gauges keep one
  // bare record per series). Static texts.
  std::string_view family{};
  std::string_view help{};
  std::string_view unit{};
  // A counter (or a histogram's or summary's series): written the first
  // time, it is preceded by a zero at zeroAtMs; written after a pause longer
  // than a bucket, by its previous value (precedingValue) at zeroAtMs, one
  // bucket before its own time. Set by the exporter (WrittenSeries::Note).
  bool startsAtZero = false;
  std::optional<std::int64_t> zeroAtMs{};
  double precedingValue = 0;
  std::optional<ExemplarRecord> exemplar{};

  const std::string& getMetricName() const { return metricName; }
  double getMetricValue() const { return metricValue; }
  std::int64_t getTimestampMs() const { return timestampMs; }
  pb::MetricMetadata_MetricType getValueType() const { return metricValueType; }

  // The series' labels, sorted by name, each name once, none with an empty
  // value; `extra` (the user's labels) never replaces one of the record's own.
  std::vector<pb::Label> getMetricLabelSet(const std::vector<config::NameValue>& extra = {}) const;
  // The same labels in `out` (replacing what it held: a caller may reuse one
  // vector for many series), as views valid while the record and `extra` are.
  void getMetricLabelViews(const std::vector<config::NameValue>& extra, std::vector<LabelView>& out) const;
};

// The account field (the fifth ":"-separated field) of a function ARN, or empty
// text when the ARN has fewer fields.
std::string getAccountId(std::string_view functionArn);

// A series with the given labels and exactly one sample.
pb::TimeSeries createTimeSeries(double value, std::int64_t timestampMs, std::vector<pb::Label> labels);
// The series of a record: its sample, preceded by a zero when the record says
// so, and its exemplar.
pb::TimeSeries createTimeSeries(const LambdaMetric& m, std::vector<pb::Label> labels);

// The value of a stale marker: the NaN whose bits Prometheus reads as "this
// series ends here" (0x7ff0000000000002), unlike any NaN arithmetic makes.
double StaleMarker();
bool IsStaleMarker(double value);

// One series as a debug line shows it, in the protobuf text form:
// `labels { name: "a" value: "b" } samples { value: 1 timestamp: 1000 }`.
// Fields at their zero value are left out; strings are quoted, with C escapes
// for quote, backslash and control bytes (UTF-8 is kept as it is).
std::string DebugText(const pb::TimeSeries& series);

// A gauge record of the function in `metadata`, stamped at timestampSec.
LambdaMetric MakeMetric(std::string_view name, double value, std::int64_t timestampSec, const std::string& accountId,
                        const metrics::FunctionMetadata& metadata);

// The records of one export: three per item (invocations, duration, post-runtime
// duration), in item order, all stamped with the item's start.
std::vector<LambdaMetric> buildAggregatedMetrics(
    const std::vector<std::reference_wrapper<const metrics::ExportBucketData>>& invocations,
    const metrics::FunctionMetadata& metadata);
std::vector<LambdaMetric> buildInvocationMetrics(
    const std::vector<std::reference_wrapper<const metrics::ExportInvocation>>& invocations,
    const metrics::FunctionMetadata& metadata);

}  // namespace zx::remote_write

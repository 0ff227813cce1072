#include "remote_write/lambda_metric.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "remote_write/extended_metrics.h"

namespace zx::remote_write {

LambdaMetric MakeMetric(std::string_view name, double value, std::int64_t timestampSec, const std::string& accountId,
                        const metrics::FunctionMetadata& metadata) {
  LambdaMetric m;
  m.metricName = std::string(name);
  m.metricValue = value;
  m.metricValueType = pb::MetricMetadata_MetricType_GAUGE;
  m.accountId = accountId;
  m.region = metadata.AwsRegion;
  m.functionName = metadata.FunctionName;
  m.extensionId = metadata.ExtensionId;
  m.timestampMs = timestampSec * 1000;
  return m;
}

void LambdaMetric::getMetricLabelViews(const std::vector<config::NameValue>& extra, std::vector<LabelView>& out) const {
  // Every series carries its labels sorted by name, as remote-write receivers
  // expect. Built once per series per write: a dozen views sorted in place.
  constexpr std::size_t kFixed = 8;
  out.clear();
  out.reserve(extraLabels.size() + kFixed + extra.size());
  int own = 0;
  auto put = [&](std::string_view name, std::string_view value) {
    if (!value.empty()) out.push_back({name, value, ++own});
  };
  for (const auto& [name, value] : extraLabels) put(name, value);
  put("cloud_provider_name", "aws");
  put("ingest_source", "lambda-exporter");
  put("__name__", metricName);
  put("cloud_provider_account_id", accountId);
  put("cloud_provider_region_name", region);
  put("function_name", functionName);
  put("extension_id", extensionId);
  put("request_id", requestId);
  int user = 0;
  for (const config::NameValue& label : extra) {
    if (!label.value.empty()) out.push_back({label.name, label.value, -(++user)});
  }
  std::sort(out.begin(), out.end(), [](const LabelView& a, const LabelView& b) {
    return a.name != b.name ? a.name < b.name : a.precedence > b.precedence;
  });
  // The winner of each name comes first: the rest of that name goes.
  out.erase(
      std::unique(out.begin(), out.end(), [](const LabelView& a, const LabelView& b) { return a.name == b.name; }),
      out.end());
}

std::vector<pb::Label> LambdaMetric::getMetricLabelSet(const std::vector<config::NameValue>& extra) const {
  std::vector<LabelView> views;
  getMetricLabelViews(extra, views);
  std::vector<pb::Label> out;
  out.reserve(views.size());
  for (const LabelView& view : views) {
    pb::Label& label = out.emplace_back();
    label.set_name(std::string(view.name));
    label.set_value(std::string(view.value));
  }
  return out;
}

std::string getAccountId(std::string_view functionArn) {
  std::size_t start = 0;
  for (int field = 0; field < 4; ++field) {
    std::size_t colon = functionArn.find(':', start);
    if (colon == std::string_view::npos) return {};
    start = colon + 1;
  }
  return std::string(functionArn.substr(start, functionArn.find(':', start) - start));
}

pb::TimeSeries createTimeSeries(double value, std::int64_t timestampMs, std::vector<pb::Label> labels) {
  pb::TimeSeries series;
  series.mutable_labels()->Reserve(static_cast<int>(labels.size()));
  for (auto& label : labels) *series.add_labels() = std::move(label);
  pb::Sample* sample = series.add_samples();
  // The generated encoder compares the bits of a double with zero, so it would
  // write a negative zero; a zero value, of either sign, is left off the wire.
  sample->set_value(value == 0 ? 0.0 : value);
  sample->set_timestamp(timestampMs);
  return series;
}

pb::TimeSeries createTimeSeries(const LambdaMetric& m, std::vector<pb::Label> labels) {
  if (!m.zeroAtMs && !m.exemplar) return createTimeSeries(m.metricValue, m.timestampMs, std::move(labels));
  pb::TimeSeries series;
  series.mutable_labels()->Reserve(static_cast<int>(labels.size()));
  for (auto& label : labels) *series.add_labels() = std::move(label);
  if (m.zeroAtMs) {
    pb::Sample* preceding = series.add_samples();
    preceding->set_value(m.precedingValue == 0 ? 0.0 : m.precedingValue);
    preceding->set_timestamp(*m.zeroAtMs);
  }
  pb::Sample* sample = series.add_samples();
  sample->set_value(m.metricValue == 0 ? 0.0 : m.metricValue);
  sample->set_timestamp(m.timestampMs);
  if (m.exemplar) {
    pb::Exemplar* e = series.add_exemplars();
    pb::Label* l = e->add_labels();
    l->set_name("request_id");
    l->set_value(m.exemplar->requestId);
    e->set_value(m.exemplar->value);
    e->set_timestamp(m.exemplar->timestampMs);
  }
  return series;
}

double StaleMarker() { return std::bit_cast<double>(std::uint64_t{0x7ff0000000000002}); }

bool IsStaleMarker(double value) { return std::bit_cast<std::uint64_t>(value) == 0x7ff0000000000002; }

namespace {

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\{:03o}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  out.append(" ").append(name).append(": ");
  AppendQuoted(out, value);
}

}  // namespace

std::string DebugText(const pb::TimeSeries& series) {
  std::string out;
  for (const auto& l : series.labels()) {
    if (!out.empty()) out += ' ';
    out += "labels {";
    AppendField(out, "name", l.name());
    AppendField(out, "value", l.value());
    out += out.back() == '{' ? "}" : " }";
  }
  for (const auto& sample : series.samples()) {
    if (!out.empty()) out += ' ';
    out += "samples {";
    // Shown when the wire carries it: every value but a positive zero.
    if (sample.value() != 0 || std::signbit(sample.value())) {
      fmt::format_to(std::back_inserter(out), " value: {}", sample.value());
    }
    if (sample.timestamp() != 0) fmt::format_to(std::back_inserter(out), " timestamp: {}", sample.timestamp());
    out += out.back() == '{' ? "}" : " }";
  }
  return out;
}

std::vector<LambdaMetric> buildAggregatedMetrics(
    const std::vector<std::reference_wrapper<const metrics::ExportBucketData>>& invocations,
    const metrics::FunctionMetadata& metadata) {
  const std::string accountId = getAccountId(metadata.FunctionArn);
  std::vector<LambdaMetric> out;
  out.reserve(invocations.size() * 3);
  for (const metrics::ExportBucketData& b : invocations) {
    // A bucket that holds only a cold start (extended figures) has no invocation to report.
    if (b.Invocations > 0 || !b.Extended) {
      out.push_back(
          MakeMetric(kInvocationsMetric, static_cast<double>(b.Invocations), b.TimestampSec, accountId, metadata));
      out.push_back(MakeMetric(kDurationMetric, b.DurationAvgMs, b.TimestampSec, accountId, metadata));
      out.push_back(MakeMetric(kPostRuntimeDurationMetric, b.PostRuntimeExtensionsDurationAvgMs, b.TimestampSec,
                               accountId, metadata));
    }
    appendExtendedMetrics(out, b, accountId, metadata);
  }
  return out;
}

std::vector<LambdaMetric> buildInvocationMetrics(
    const std::vector<std::reference_wrapper<const metrics::ExportInvocation>>& invocations,
    const metrics::FunctionMetadata& metadata) {
  const std::string accountId = getAccountId(metadata.FunctionArn);
  std::vector<LambdaMetric> out;
  out.reserve(invocations.size() * 3);
  for (const metrics::ExportInvocation& inv : invocations) {
    const std::size_t first = out.size();
    out.push_back(MakeMetric(kInvocationsMetric, 1.0, inv.TimestampSec, accountId, metadata));
    out.push_back(MakeMetric(kDurationMetric, inv.DurationMs, inv.TimestampSec, accountId, metadata));
    out.push_back(MakeMetric(kPostRuntimeDurationMetric, inv.PostRuntimeExtensionsDurationMs, inv.TimestampSec,
                             accountId, metadata));
    for (std::size_t i = first; i < out.size(); ++i) out[i].requestId = inv.RequestId;
  }
  return out;
}

}  // namespace zx::remote_write

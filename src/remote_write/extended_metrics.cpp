#include "remote_write/extended_metrics.h"

#include <fmt/format.h>

namespace zx::remote_write {
namespace {

constexpr double kBytesPerMB = 1024.0 * 1024.0;  // Lambda's MB are mebibytes
// Longer request ids go without an exemplar: Prometheus refuses exemplar
// labels of more than 128 characters in all.
constexpr std::size_t kMaxExemplarRequestId = 100;

using Labels = std::vector<std::pair<std::string, std::string>>;

struct Family {
  std::string_view name;
  pb::MetricMetadata_MetricType type;
  std::string_view unit;
  std::string_view help;
};

constexpr Family kOutcomes{kOutcomesMetric, pb::MetricMetadata_MetricType_COUNTER, "",
                           "Invocations of the execution environment by how they ended."};
constexpr Family kColdStarts{kColdStartsMetric, pb::MetricMetadata_MetricType_COUNTER, "",
                             "Starts of the execution environment, by initialization type."};
constexpr Family kBilled{kBilledDurationMetric, pb::MetricMetadata_MetricType_COUNTER, "seconds",
                         "Billed duration of the execution environment's invocations."};
constexpr Family kInit{kInitDurationMetric, pb::MetricMetadata_MetricType_SUMMARY, "seconds",
                       "Init duration of the execution environment's cold start."};
constexpr Family kRestore{kRestoreDurationMetric, pb::MetricMetadata_MetricType_SUMMARY, "seconds",
                          "SnapStart restore duration of the execution environment."};
constexpr Family kDuration{kDurationHistogram, pb::MetricMetadata_MetricType_HISTOGRAM, "seconds",
                           "Duration of the execution environment's invocations (the reports' durationMs)."};
constexpr Family kMaxMemory{kMaxMemoryUsedMetric, pb::MetricMetadata_MetricType_GAUGE, "bytes",
                            "Highest memory used by an invocation in the 10-second bucket."};
constexpr Family kMemorySize{kMemorySizeMetric, pb::MetricMetadata_MetricType_GAUGE, "bytes",
                             "Memory configured for the function, as the bucket's reports give it."};

class Builder {
 public:
  Builder(std::vector<LambdaMetric>& out, std::int64_t timestampSec, const std::string& accountId,
          const metrics::FunctionMetadata& metadata)
      : out_(out), timestampSec_(timestampSec), accountId_(accountId), metadata_(metadata) {}

  // A series of `family`: named `name` (the family's own name when empty).
  LambdaMetric& Add(const Family& family, double value, Labels labels = {}, std::string_view name = {}) {
    LambdaMetric& m =
        out_.emplace_back(MakeMetric(name.empty() ? family.name : name, value, timestampSec_, accountId_, metadata_));
    m.metricValueType = family.type;
    m.extraLabels = std::move(labels);
    m.family = family.name;
    m.help = family.help;
    m.unit = family.unit;
    m.startsAtZero = family.type != pb::MetricMetadata_MetricType_GAUGE;
    return m;
  }

  // A summary without quantiles: "<name>_sum" in seconds and "<name>_count".
  void AddSumAndCount(const Family& family, double sumMs, std::int64_t count, const Labels& labels = {}) {
    Add(family, sumMs / 1000.0, labels, fmt::format("{}_sum", family.name));
    Add(family, static_cast<double>(count), labels, fmt::format("{}_count", family.name));
  }

 private:
  std::vector<LambdaMetric>& out_;
  std::int64_t timestampSec_;
  const std::string& accountId_;
  const metrics::FunctionMetadata& metadata_;
};

}  // namespace

std::string LeLabel(double boundMs) { return fmt::format("{}", boundMs / 1000.0); }

void appendExtendedMetrics(std::vector<LambdaMetric>& out, const metrics::ExportBucketData& bucket,
                           const std::string& accountId, const metrics::FunctionMetadata& metadata) {
  if (!bucket.Extended) return;
  const metrics::ExtendedFigures& x = *bucket.Extended;
  Builder b(out, bucket.TimestampSec, accountId, metadata);

  for (const auto& [type, count] : x.ColdStarts) {
    b.Add(kColdStarts, static_cast<double>(count), {{"initialization_type", type}});
  }
  for (const auto& [type, count] : x.InitDurationCount) {
    b.AddSumAndCount(kInit, x.InitDurationSumMs.at(type), count, {{"initialization_type", type}});
  }
  if (x.RestoreDurationCount > 0) b.AddSumAndCount(kRestore, x.RestoreDurationSumMs, x.RestoreDurationCount);
  // The memory gauges are the bucket's own; the rest are the environment's totals.
  if (x.MaxMemoryUsedMB) b.Add(kMaxMemory, *x.MaxMemoryUsedMB * kBytesPerMB);
  if (x.MemorySizeMB) b.Add(kMemorySize, *x.MemorySizeMB * kBytesPerMB);
  if (x.DurationCount == 0) return;  // no invocation yet: a cold start alone

  // Every outcome but "unknown" is written from the first invocation on, zero
  // or not, so that ratios have both sides.
  for (std::size_t i = 0; i < metrics::kOutcomeCount; ++i) {
    if (i == static_cast<std::size_t>(metrics::Outcome::Unknown) && x.Outcomes[i] == 0) continue;
    b.Add(kOutcomes, static_cast<double>(x.Outcomes[i]), {{"outcome", std::string(metrics::kOutcomeNames[i])}});
  }
  if (x.BilledDurationCount > 0) b.Add(kBilled, x.BilledDurationSumMs / 1000.0);

  const std::string bucketName = fmt::format("{}_bucket", kDurationHistogram);
  std::int64_t cumulative = 0;
  for (std::size_t i = 0; i < metrics::kDurationBucketCount; ++i) {
    cumulative += x.DurationBuckets[i];
    const bool last = i == metrics::kDurationBoundsMs.size();
    LambdaMetric& m = b.Add(kDuration, static_cast<double>(cumulative),
                            {{"le", last ? "+Inf" : LeLabel(metrics::kDurationBoundsMs[i])}}, bucketName);
    // An invocation's exemplar sits on the smallest bucket that counts it.
    if (const auto& e = x.Slowest[i]; e && !e->RequestId.empty() && e->RequestId.size() <= kMaxExemplarRequestId) {
      m.exemplar = ExemplarRecord{e->RequestId, e->DurationMs / 1000.0, e->TimestampMs};
    }
  }
  b.Add(kDuration, x.DurationSumMs / 1000.0, {}, fmt::format("{}_sum", kDurationHistogram));
  b.Add(kDuration, static_cast<double>(x.DurationCount), {}, fmt::format("{}_count", kDurationHistogram));
}

}  // namespace zx::remote_write

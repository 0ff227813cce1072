#include "remote_write/extended_metrics.h"

#include <fmt/format.h>

namespace zx::remote_write {
namespace {

constexpr double kBytesPerMB = 1024.0 * 1024.0;  // Lambda's MB are mebibytes

class Builder {
 public:
  Builder(std::vector<LambdaMetric>& out, std::int64_t timestampSec, const std::string& accountId,
          const metrics::FunctionMetadata& metadata)
      : out_(out), timestampSec_(timestampSec), accountId_(accountId), metadata_(metadata) {}

  void Add(std::string_view name, double value, std::vector<std::pair<std::string, std::string>> labels = {}) {
    LambdaMetric m = MakeMetric(name, value, timestampSec_, accountId_, metadata_);
    m.extraLabels = std::move(labels);
    out_.push_back(std::move(m));
  }

  // "<name>_sum" in seconds and "<name>_count".
  void AddSumAndCount(std::string_view name, double sumMs, std::int64_t count,
                      const std::vector<std::pair<std::string, std::string>>& labels = {}) {
    Add(fmt::format("{}_sum", name), sumMs / 1000.0, labels);
    Add(fmt::format("{}_count", name), static_cast<double>(count), labels);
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
    b.Add(kColdStartsMetric, static_cast<double>(count), {{"initialization_type", type}});
  }
  for (const auto& [type, count] : x.InitDurationCount) {
    b.AddSumAndCount(kInitDurationMetric, x.InitDurationSumMs.at(type), count, {{"initialization_type", type}});
  }
  if (x.RestoreDurationCount > 0)
    b.AddSumAndCount(kRestoreDurationMetric, x.RestoreDurationSumMs, x.RestoreDurationCount);
  if (x.DurationCount == 0) return;  // a bucket of cold starts alone

  // Every outcome but "unknown" is sent, zero or not, so that ratios have
  // both sides in every bucket.
  for (std::size_t i = 0; i < metrics::kOutcomeCount; ++i) {
    if (i == static_cast<std::size_t>(metrics::Outcome::Unknown) && x.Outcomes[i] == 0) continue;
    b.Add(kOutcomesMetric, static_cast<double>(x.Outcomes[i]), {{"outcome", std::string(metrics::kOutcomeNames[i])}});
  }
  if (x.MaxMemoryUsedMB) b.Add(kMaxMemoryUsedMetric, *x.MaxMemoryUsedMB * kBytesPerMB);
  if (x.MemorySizeMB) b.Add(kMemorySizeMetric, *x.MemorySizeMB * kBytesPerMB);
  if (x.BilledDurationCount > 0) b.AddSumAndCount(kBilledDurationMetric, x.BilledDurationSumMs, x.BilledDurationCount);

  const std::string bucketName = fmt::format("{}_bucket", kDurationHistogram);
  std::int64_t cumulative = 0;
  for (std::size_t i = 0; i < metrics::kDurationBoundsMs.size(); ++i) {
    cumulative += x.DurationBuckets[i];
    b.Add(bucketName, static_cast<double>(cumulative), {{"le", LeLabel(metrics::kDurationBoundsMs[i])}});
  }
  cumulative += x.DurationBuckets.back();
  b.Add(bucketName, static_cast<double>(cumulative), {{"le", "+Inf"}});
  b.Add(fmt::format("{}_sum", kDurationHistogram), x.DurationSumMs / 1000.0);
  b.Add(fmt::format("{}_count", kDurationHistogram), static_cast<double>(x.DurationCount));
}

}  // namespace zx::remote_write

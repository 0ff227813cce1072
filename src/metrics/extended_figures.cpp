#include "metrics/extended_figures.h"

#include <algorithm>
#include <cmath>

#include "metrics/storage.h"

namespace zx::metrics {

Outcome ClassifyOutcome(std::string_view status, std::string_view errorType) {
  if (status == "success") return Outcome::Success;
  if (status == "timeout") return Outcome::Timeout;
  if (status == "error" || status == "failure") {
    return errorType.find("OutOfMemory") != std::string_view::npos ? Outcome::OutOfMemory : Outcome::Error;
  }
  return Outcome::Unknown;
}

bool PlausibleMs(std::optional<double> ms) { return ms && std::isfinite(*ms) && *ms >= 0 && *ms <= MaxDurationMs; }

namespace {

bool PlausibleMB(std::optional<double> mb) { return mb && std::isfinite(*mb) && *mb >= 0 && *mb <= 1e9; }

void KeepMax(std::optional<double>& into, std::optional<double> v) {
  if (!PlausibleMB(v)) return;
  into = into ? std::max(*into, *v) : *v;
}

}  // namespace

void ExtendedFigures::AddReport(const lambda::TelemetryApiEventRecord& record, std::int64_t timestampMs) {
  Outcomes[static_cast<std::size_t>(ClassifyOutcome(record.Status, record.ErrorType))] += 1;
  KeepMax(MaxMemoryUsedMB, record.Metrics.MaxMemoryUsedMB);
  KeepMax(MemorySizeMB, record.Metrics.MemorySizeMB);
  if (PlausibleMs(record.Metrics.BilledDurationMs)) {
    BilledDurationCount += 1;
    BilledDurationSumMs += *record.Metrics.BilledDurationMs;
  }
  const double d = record.Metrics.DurationMs;
  auto bound = std::lower_bound(kDurationBoundsMs.begin(), kDurationBoundsMs.end(), d);
  const auto i = static_cast<std::size_t>(bound - kDurationBoundsMs.begin());
  DurationBuckets[i] += 1;
  DurationCount += 1;
  DurationSumMs += d;
  // The request id is copied only when the invocation is the slowest so far.
  if (!Slowest[i] || d > Slowest[i]->DurationMs) Slowest[i] = DurationExemplar{record.RequestId, d, timestampMs};
}

ExtendedFigures ExtendedTotals::Add(const ExtendedFigures& bucket) {
  ExtendedFigures& t = totals_;
  for (const auto& [type, n] : bucket.ColdStarts) t.ColdStarts[type] += n;
  for (const auto& [type, n] : bucket.InitDurationCount) t.InitDurationCount[type] += n;
  for (const auto& [type, ms] : bucket.InitDurationSumMs) t.InitDurationSumMs[type] += ms;
  t.RestoreDurationCount += bucket.RestoreDurationCount;
  t.RestoreDurationSumMs += bucket.RestoreDurationSumMs;
  for (std::size_t i = 0; i < kOutcomeCount; ++i) t.Outcomes[i] += bucket.Outcomes[i];
  t.BilledDurationCount += bucket.BilledDurationCount;
  t.BilledDurationSumMs += bucket.BilledDurationSumMs;
  for (std::size_t i = 0; i < kDurationBucketCount; ++i) t.DurationBuckets[i] += bucket.DurationBuckets[i];
  t.DurationCount += bucket.DurationCount;
  t.DurationSumMs += bucket.DurationSumMs;

  ExtendedFigures out = t;
  out.MaxMemoryUsedMB = bucket.MaxMemoryUsedMB;
  out.MemorySizeMB = bucket.MemorySizeMB;
  out.Slowest = bucket.Slowest;
  return out;
}

void ExtendedFigures::AddColdStart(const std::string& initializationType, std::optional<double> initDurationMs) {
  ColdStarts[initializationType] += 1;
  if (PlausibleMs(initDurationMs)) {
    InitDurationCount[initializationType] += 1;
    InitDurationSumMs[initializationType] += *initDurationMs;
  }
}

void ExtendedFigures::AddRestore(std::optional<double> restoreDurationMs) {
  ColdStarts["snap-start"] += 1;
  if (PlausibleMs(restoreDurationMs)) {
    RestoreDurationCount += 1;
    RestoreDurationSumMs += *restoreDurationMs;
  }
}

}  // namespace zx::metrics

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lambda/events.h"

namespace zx::metrics {

// How an invocation ended, from its report's status and error type.
enum class Outcome : std::size_t { Success, Error, Timeout, OutOfMemory, Unknown };
inline constexpr std::size_t kOutcomeCount = 5;
// Label values, in the order of Outcome.
inline constexpr std::array<std::string_view, kOutcomeCount> kOutcomeNames = {"success", "error", "timeout",
                                                                              "out_of_memory", "unknown"};

// "success" and "timeout" as they are; "error" and "failure" are errors, out of
// memory when the error type says so (the pages name no such type; the one
// seen from the platform is "Runtime.OutOfMemory", so any type holding
// "OutOfMemory" counts); anything else, a missing status included, is unknown.
// https://docs.aws.amazon.com/lambda/latest/dg/telemetry-schema-reference.html (Status)
Outcome ClassifyOutcome(std::string_view status, std::string_view errorType);

// Upper bounds of the duration histogram, in milliseconds (exported in
// seconds): 1 ms (Lambda bills by the millisecond) to 15 minutes, Lambda's
// longest timeout. A last bucket holds what lies above the highest bound
// (le="+Inf").
inline constexpr std::array<double, 19> kDurationBoundsMs = {
    1, 2.5, 5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 30000, 60000, 120000, 300000, 600000, 900000};
inline constexpr std::size_t kDurationBucketCount = kDurationBoundsMs.size() + 1;

// One invocation picked out of a histogram bucket (exported as an exemplar).
struct DurationExemplar {
  std::string RequestId;
  double DurationMs = 0;
  std::int64_t TimestampMs = 0;  // of its report
};

// The extended figures of one 10-second bucket (ZELKOR_METRICS=extended), or
// an environment's running totals of them (ExtendedTotals). A plain value,
// guarded by whoever holds the bucket.
struct ExtendedFigures {
  std::map<std::string, std::int64_t> ColdStarts;  // by initialization type
  // Cold starts that carried an init duration, and the sum of those durations.
  std::map<std::string, std::int64_t> InitDurationCount;
  std::map<std::string, double> InitDurationSumMs;
  std::int64_t RestoreDurationCount = 0;
  double RestoreDurationSumMs = 0;
  std::array<std::int64_t, kOutcomeCount> Outcomes{};
  std::optional<double> MaxMemoryUsedMB;  // the highest of the bucket's reports
  std::optional<double> MemorySizeMB;     // the highest of the bucket's reports
  std::int64_t BilledDurationCount = 0;
  double BilledDurationSumMs = 0;
  // Not cumulative over the bounds: [i] counts durations in (bound[i-1], bound[i]].
  std::array<std::int64_t, kDurationBucketCount> DurationBuckets{};
  std::int64_t DurationCount = 0;
  double DurationSumMs = 0;
  // The slowest invocation of each histogram bucket; of one 10-second bucket
  // only, never added up.
  std::array<std::optional<DurationExemplar>, kDurationBucketCount> Slowest{};

  // One platform.report whose duration has been checked: its outcome, memory,
  // billed duration and duration, and the report's time (milliseconds since
  // the epoch; for the exemplars). Figures that are missing, negative or not
  // finite are left out.
  void AddReport(const lambda::TelemetryApiEventRecord& record, std::int64_t timestampMs = 0);
  // One cold start of `initializationType`, with its init duration when known.
  void AddColdStart(const std::string& initializationType, std::optional<double> initDurationMs);
  // One SnapStart restore (also a cold start, of type snap-start).
  void AddRestore(std::optional<double> restoreDurationMs);
};

// The running totals of one execution environment's extended figures, so
// that they leave as counters that only go up: a bucket's export carries the
// environment's totals up to and including it. Buckets must be added in the
// order they leave (metrics::Dispatcher's ordering rule).
//
// A plain value: its owner (the dispatcher, under its pass lock) guards it.
class ExtendedTotals {
 public:
  // Adds one bucket's figures and returns what that bucket exports: the
  // totals so far, with the bucket's own memory gauges and exemplars.
  ExtendedFigures Add(const ExtendedFigures& bucket);

 private:
  ExtendedFigures totals_;
};

// A figure that can join a sum: finite, not negative, not absurdly large.
bool PlausibleMs(std::optional<double> ms);

}  // namespace zx::metrics

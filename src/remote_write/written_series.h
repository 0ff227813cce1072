#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "remote_write/lambda_metric.h"

namespace zx::remote_write {

// How many series of one sample (simple mode's, one per request id and
// figure) are remembered for their stale markers: the latest 1000
// invocations. Older ones are left to the backend's lookback (5 minutes in
// Prometheus), as are those beyond it.
inline constexpr std::size_t kMaxRememberedOneOffSeries = 3000;
// A series whose last sample is older than this is no longer returned by
// Prometheus's instant queries: it needs no stale marker.
inline constexpr std::int64_t kLookbackMs = 5 * 60 * 1000;

// The series one execution environment has written, so that the exporter can
// start a counter at zero the first time it is written and end every series
// with a stale marker when the environment ends. A series is known by its
// labels (name, the record's label fields and its extra labels).
//
// Series without a request id (aggregate mode: a few dozen at most) are kept
// all; series with one (simple mode: one per invocation, written once) only
// the latest kMaxRememberedOneOffSeries, so memory stays bounded.
//
// Owns copies of the records. Thread-safe: every member is atomic under the
// object's own mutex.
class WrittenSeries {
 public:
  // Notes the records about to be written, in order; a record that
  // startsAtZero and whose series is new gets its zeroAtMs, one bucket period
  // before its sample.
  void Note(std::vector<LambdaMetric>& records);
  // A stale-marker record for every series noted (each stamped after that
  // series' last sample, and not before `nowMs`), oldest series first; forgets
  // them, so a second call returns nothing unless new series were noted.
  std::vector<LambdaMetric> TakeEnds(std::int64_t nowMs);

  std::size_t size() const;

 private:
  static std::string Key(const LambdaMetric& m);

  mutable std::mutex mutex_;
  std::map<std::string, LambdaMetric> series_;  // aggregate mode's, by Key; the last record written
  std::deque<LambdaMetric> oneOffs_;            // simple mode's, oldest first
};

}  // namespace zx::remote_write

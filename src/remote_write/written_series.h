#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "remote_write/lambda_metric.h"

namespace zx::remote_write {

// How many request ids (simple mode: one invocation, a series of one sample
// per figure) are remembered for their stale markers: the latest 300
// invocations, all of the last 5 minutes at up to one invocation a second.
// Older ones are left to the backend's lookback (5 minutes in Prometheus), as
// are those beyond it: ending more would cost the shutdown's write (about
// 0.3 kB per series) and the peak memory more than the lingering costs.
inline constexpr std::size_t kMaxRememberedRequestIds = 300;
// A series whose last sample is older than this is no longer returned by
// Prometheus's instant queries: it needs no stale marker.
inline constexpr std::int64_t kLookbackMs = std::int64_t{5} * 60 * 1000;

// The series one execution environment has written, so that the exporter can
// start a counter at zero the first time it is written and end every series
// with a stale marker when the environment ends. A series is known by its
// labels (name, the record's label fields and its extra labels).
//
// Series without a request id (aggregate mode: a few dozen at most) are kept
// all; of series with one (simple mode: one per invocation and figure,
// written once) only the request ids and times of the latest
// kMaxRememberedRequestIds invocations, with one record per figure as the
// pattern of their labels, so memory stays small and bounded.
//
// Owns copies of the records. Thread-safe: every member is atomic under the
// object's own mutex.
class WrittenSeries {
 public:
  // Notes the records about to be written, in order; a record that
  // startsAtZero and whose series is new gets its zeroAtMs, one bucket period
  // before its sample.
  void Note(std::vector<LambdaMetric>& records);
  // Stale-marker records for up to `max` of the series noted (each stamped
  // after that series' last sample, and not before `nowMs`), and forgets them:
  // called until it returns nothing, it ends every series once, in pieces
  // small enough that the records and their encoding never pile up.
  std::vector<LambdaMetric> TakeEnds(std::int64_t nowMs, std::size_t max = SIZE_MAX);

  std::size_t size() const;

 private:
  static std::string Key(const LambdaMetric& m);

  struct OneOff {
    std::string requestId;
    std::int64_t timestampMs = 0;
  };

  mutable std::mutex mutex_;
  std::map<std::string, LambdaMetric> series_;  // aggregate mode's, by Key; the last record written
  std::deque<OneOff> oneOffs_;                  // simple mode's invocations, oldest first
  // The latest record of each figure with a request id, by metric name.
  std::map<std::string, LambdaMetric, std::less<>> oneOffPatterns_;
};

}  // namespace zx::remote_write

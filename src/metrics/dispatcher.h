#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "metrics/exporter.h"
#include "metrics/storage.h"

namespace zx::metrics {

// A bucket is ripe once its start lies more than this far back.
inline constexpr std::chrono::seconds DataWorkingWindow = 3 * DataBucketPeriod;
// Most invocation records handed to the exporter in one call (simple mode).
inline constexpr std::size_t InvocationsBatchSize = 1000;

// Decides, after each extension event, what leaves the store and hands it to
// the exporter. It has no thread and no timer of its own: each pass runs on the
// caller's thread and returns once its exports have returned.
//
// Owns nothing but its call counter; the store and the exporter are shared and
// must outlive it. Thread-safe: simple passes may overlap (the store hands each
// record to exactly one of them; the exporter must accept concurrent calls).
// Aggregate passes run one at a time, each holding the dispatcher's pass lock
// through its export, so buckets leave in the order they were taken; the
// store's lock is never held while the exporter runs.
class Dispatcher {
 public:
  Dispatcher(Storage& storage, Exporter& exporter);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // One pass after an extension event: aggregate mode exports the ripe buckets
  // (all of them when `force`), simple mode drains the queue.
  void Process(bool force);
  // The aggregate pass at `now`: exactly one ExportAggregatedInvocations call,
  // with the summaries ordered oldest first (possibly none).
  void ProcessDataWithTime(std::chrono::system_clock::time_point now, bool force);
  // The simple pass: batches of at most InvocationsBatchSize records until the
  // queue is empty; no exporter call for an empty queue.
  void FlushQueue();
  // The summary of one taken bucket; nothing (with a warning) while the
  // function's ARN is unknown.
  std::optional<ExportBucketData> ProcessDataBucket(const InvocationsBucket& bucket);

  // Number of Process calls so far.
  std::int32_t Invocations() const;

 private:
  Storage& storage_;
  // Held from taking buckets until their export returns, so that passes on
  // different threads deliver buckets in the order they were taken.
  std::mutex aggregatePassMutex_;
  std::atomic<std::int32_t> invocations_{0};
  Exporter& exporter_;
};

std::unique_ptr<Dispatcher> NewDispatcher(Storage& storage, Exporter& exporter);

}  // namespace zx::metrics

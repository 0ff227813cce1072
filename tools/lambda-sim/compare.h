#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend.h"
#include "recorder.h"

namespace zx::sim {

// Sent vs received for one 10-second bucket (aggregate mode) or one request id
// (simple mode). Means are over the invocations of the row; a received mean
// of several exports of one bucket is weighted by their counts.
struct ComparisonRow {
  std::int64_t bucketStart = 0;  // Unix seconds, multiple of 10 (aggregate rows)
  std::string requestId;         // simple rows
  std::int64_t sent = 0;
  double received = 0;  // the invocations figure as it arrived (a sum of gauges)
  std::optional<double> sentMeanDurationMs;
  std::optional<double> receivedMeanDurationMs;
  std::optional<double> sentMeanPostRuntimeMs;
  std::optional<double> receivedMeanPostRuntimeMs;
  std::int64_t receivedSamples = 0;  // invocations samples that made up `received`
};

struct Comparison {
  bool simpleMode = false;
  std::vector<ComparisonRow> rows;  // ordered by bucket start or by first sending
  std::int64_t sentTotal = 0;
  double receivedTotal = 0;
};

// Reports pushed with a 200 answer count as sent; their bucket comes from the
// report's event time. The post-runtime figure is sent only when runtimeDone
// reached the listener before the report.
Comparison Compare(bool simpleMode, const std::vector<InvocationRecord>& invocations,
                   const std::vector<ReceivedSample>& samples);

}  // namespace zx::sim

#include "compare.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <tuple>

namespace zx::sim {
namespace {

constexpr const char* kInvocations = "aws_lambda_invocations";
constexpr const char* kDuration = "aws_lambda_duration";
constexpr const char* kPostRuntime = "aws_lambda_postruntime_extensions_duration";

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

struct SentSums {
  std::int64_t count = 0;
  double durationSum = 0;
  std::int64_t postCount = 0;
  double postSum = 0;
  std::size_t order = 0;
};

struct ReceivedSums {
  double count = 0;
  std::int64_t samples = 0;
  double durationWeighted = 0;
  double durationWeight = 0;
  double postWeighted = 0;
  double postWeight = 0;
};

// The three samples of one exported item share request, timestamp and labels
// other than the name.
struct Triple {
  std::optional<double> invocations;
  std::optional<double> duration;
  std::optional<double> post;
};

using TripleKey = std::tuple<std::size_t, std::int64_t, std::map<std::string, std::string>>;

}  // namespace

Comparison Compare(bool simpleMode, const std::vector<InvocationRecord>& invocations,
                   const std::vector<ReceivedSample>& samples) {
  Comparison out;
  out.simpleMode = simpleMode;

  // Rows are keyed by bucket start (aggregate) or request id (simple).
  std::map<std::string, SentSums> sentById;
  std::map<std::int64_t, SentSums> sentByBucket;
  std::size_t order = 0;
  for (const auto& inv : invocations) {
    if (!inv.reportPushed) continue;
    SentSums& s = simpleMode ? sentById[inv.requestId] : sentByBucket[FloorDiv(inv.reportUnixMs, 10000) * 10];
    if (s.count == 0) s.order = order++;
    s.count++;
    s.durationSum += inv.durationMs;
    if (inv.runtimeDoneBeforeReport) {
      s.postCount++;
      s.postSum += inv.durationMs - inv.runtimeDurationMs;
    }
    out.sentTotal++;
  }

  std::map<TripleKey, Triple> triples;
  for (const auto& s : samples) {
    auto it = s.labels.find("__name__");
    if (it == s.labels.end()) continue;
    auto labels = s.labels;
    labels.erase("__name__");
    Triple& t = triples[TripleKey{s.request, s.timestampMs, std::move(labels)}];
    if (it->second == kInvocations) t.invocations = s.value;
    if (it->second == kDuration) t.duration = s.value;
    if (it->second == kPostRuntime) t.post = s.value;
  }
  std::map<std::string, ReceivedSums> recvById;
  std::map<std::int64_t, ReceivedSums> recvByBucket;
  for (const auto& [key, t] : triples) {
    if (!t.invocations) continue;
    const auto& labels = std::get<2>(key);
    ReceivedSums* r = nullptr;
    if (simpleMode) {
      auto id = labels.find("request_id");
      r = &recvById[id == labels.end() ? std::string() : id->second];
    } else {
      r = &recvByBucket[FloorDiv(std::get<1>(key), 10000) * 10];
    }
    double n = *t.invocations;
    r->count += n;
    r->samples++;
    if (t.duration) {
      r->durationWeighted += n * *t.duration;
      r->durationWeight += n;
    }
    if (t.post) {
      r->postWeighted += n * *t.post;
      r->postWeight += n;
    }
    out.receivedTotal += n;
  }

  auto fill = [](ComparisonRow& row, const SentSums* s, const ReceivedSums* r) {
    if (s != nullptr) {
      row.sent = s->count;
      if (s->count > 0) row.sentMeanDurationMs = s->durationSum / static_cast<double>(s->count);
      if (s->postCount > 0) row.sentMeanPostRuntimeMs = s->postSum / static_cast<double>(s->postCount);
    }
    if (r != nullptr) {
      row.received = r->count;
      row.receivedSamples = r->samples;
      if (r->durationWeight > 0) row.receivedMeanDurationMs = r->durationWeighted / r->durationWeight;
      if (r->postWeight > 0) row.receivedMeanPostRuntimeMs = r->postWeighted / r->postWeight;
    }
  };

  if (simpleMode) {
    std::vector<std::pair<std::size_t, std::string>> ids;
    ids.reserve(sentById.size() + recvById.size());
    for (const auto& [id, s] : sentById) ids.emplace_back(s.order, id);
    std::sort(ids.begin(), ids.end());
    for (const auto& [id, r] : recvById) {
      if (sentById.count(id) == 0) ids.emplace_back(SIZE_MAX, id);
    }
    for (const auto& [ord, id] : ids) {
      ComparisonRow row;
      row.requestId = id;
      auto s = sentById.find(id);
      auto r = recvById.find(id);
      fill(row, s == sentById.end() ? nullptr : &s->second, r == recvById.end() ? nullptr : &r->second);
      out.rows.push_back(std::move(row));
    }
  } else {
    std::map<std::int64_t, bool> buckets;
    for (const auto& [b, s] : sentByBucket) buckets[b] = true;
    for (const auto& [b, r] : recvByBucket) buckets[b] = true;
    for (const auto& [b, unused] : buckets) {
      ComparisonRow row;
      row.bucketStart = b;
      auto s = sentByBucket.find(b);
      auto r = recvByBucket.find(b);
      fill(row, s == sentByBucket.end() ? nullptr : &s->second, r == recvByBucket.end() ? nullptr : &r->second);
      out.rows.push_back(std::move(row));
    }
  }
  return out;
}

}  // namespace zx::sim

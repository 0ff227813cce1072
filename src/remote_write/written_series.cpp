#include "remote_write/written_series.h"

#include <algorithm>

namespace zx::remote_write {
namespace {

// A counter's zero lies one bucket period before its first value: samples of
// the series then sit 10 s apart, as the buckets do.
constexpr std::int64_t kZeroBeforeMs = 10'000;

LambdaMetric EndOf(const LambdaMetric& last, std::int64_t nowMs) {
  LambdaMetric m = last;
  m.metricValue = StaleMarker();
  m.timestampMs = std::max(nowMs, last.timestampMs + 1);
  m.zeroAtMs.reset();
  m.exemplar.reset();
  return m;
}

}  // namespace

std::string WrittenSeries::Key(const LambdaMetric& m) {
  // The unit separator cannot occur in a label name and seldom in a value;
  // the lengths make the key unambiguous anyway.
  std::string key;
  auto add = [&key](std::string_view part) {
    key += std::to_string(part.size());
    key += '\x1f';
    key += part;
  };
  add(m.metricName);
  add(m.accountId);
  add(m.region);
  add(m.functionName);
  add(m.extensionId);
  for (const auto& [name, value] : m.extraLabels) {
    add(name);
    add(value);
  }
  return key;
}

void WrittenSeries::Note(std::vector<LambdaMetric>& records) {
  std::lock_guard lock(mutex_);
  for (LambdaMetric& m : records) {
    if (!m.requestId.empty()) {
      oneOffs_.push_back(m);
      if (oneOffs_.size() > kMaxRememberedOneOffSeries) oneOffs_.pop_front();
      continue;
    }
    auto [it, created] = series_.try_emplace(Key(m), m);
    if (created) {
      if (m.startsAtZero) m.zeroAtMs = m.timestampMs - kZeroBeforeMs;
    } else {
      it->second = m;
    }
  }
}

std::vector<LambdaMetric> WrittenSeries::TakeEnds(std::int64_t nowMs) {
  std::lock_guard lock(mutex_);
  std::vector<LambdaMetric> out;
  out.reserve(series_.size() + oneOffs_.size());
  for (const auto& [key, last] : series_) out.push_back(EndOf(last, nowMs));
  for (const LambdaMetric& last : oneOffs_) {
    if (last.timestampMs >= nowMs - kLookbackMs) out.push_back(EndOf(last, nowMs));
  }
  series_.clear();
  oneOffs_.clear();
  return out;
}

std::size_t WrittenSeries::size() const {
  std::lock_guard lock(mutex_);
  return series_.size() + oneOffs_.size();
}

}  // namespace zx::remote_write

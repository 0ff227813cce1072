#include "remote_write/backoff.h"

#include <algorithm>
#include <memory>
#include <random>

namespace zx::remote_write {

Backoff::Backoff(BackoffOptions options) : options_(std::move(options)) {
  if (!options_.random) {
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    options_.random = [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
  }
  options_.first = std::max(options_.first, std::chrono::milliseconds(1));
  options_.max = std::max(options_.max, options_.first);
}

std::chrono::milliseconds Backoff::between(std::chrono::milliseconds lo, std::chrono::milliseconds hi) {
  if (hi <= lo) return lo;
  const double r = std::clamp(options_.random(), 0.0, 1.0);
  const auto span = static_cast<double>((hi - lo).count());
  return lo + std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(r * span));
}

std::chrono::milliseconds Backoff::Failed(std::optional<std::chrono::milliseconds> retryAfter) {
  ++failures_;
  const auto previous = last_.count() == 0 ? options_.first : last_;
  // previous <= max (or a capped Retry-After), so tripling it cannot overflow.
  auto pause = std::min(options_.max, between(options_.first, previous * 3));
  if (retryAfter) {
    const auto floor = std::clamp(*retryAfter, std::chrono::milliseconds(0), options_.retryAfterMax);
    pause = std::max(pause, between(floor, floor + std::max(options_.first, floor / 10)));
  }
  last_ = pause;
  return pause;
}

void Backoff::Answered() {
  failures_ = 0;
  last_ = std::chrono::milliseconds(0);
}

}  // namespace zx::remote_write

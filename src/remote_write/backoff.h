#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace zx::remote_write {

struct BackoffOptions {
  // The shortest pause, and the longest the exporter chooses by itself.
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds max{16000};
  // A Retry-After answer is honoured up to this long.
  std::chrono::milliseconds retryAfterMax{60000};
  // Uniform in [0, 1). Empty: a generator seeded from the system's entropy,
  // so that environments started together still draw different pauses.
  std::function<double()> random{};
};

// The pause before the next attempt after a run of failed attempts, whatever
// batch they were made with: the backend is what failed, not the batch.
//
// Pauses follow "decorrelated jitter": each is drawn uniformly between the
// first pause and three times the previous one, capped at `max`. A fleet of
// environments that met the same outage therefore spreads its retries instead
// of returning in step, and the pauses still grow while failures go on. A
// Retry-After is a floor (up to `retryAfterMax`) with up to a tenth of it (at
// least `first`) added at random, for the same reason.
//
// Owns its state. Not thread-safe: the exporter's sender thread alone uses it.
class Backoff {
 public:
  explicit Backoff(BackoffOptions options = {});

  // One more failure: the pause before the next attempt.
  std::chrono::milliseconds Failed(std::optional<std::chrono::milliseconds> retryAfter = std::nullopt);
  // The backend answered: the next failure starts from the first pause.
  void Answered();
  // Failures since the backend last answered.
  int Failures() const { return failures_; }

 private:
  // Uniform in [lo, hi].
  std::chrono::milliseconds between(std::chrono::milliseconds lo, std::chrono::milliseconds hi);

  BackoffOptions options_;
  std::chrono::milliseconds last_{0};
  int failures_ = 0;
};

}  // namespace zx::remote_write

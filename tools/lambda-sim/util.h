#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace zx::sim {

// A random version-4 UUID in its usual text form.
std::string NewUuid();

// "2022-10-12T00:00:15.064Z": RFC 3339 in UTC with milliseconds, as the
// Telemetry API writes its event times.
std::string FormatRfc3339Millis(std::chrono::system_clock::time_point t);

std::int64_t UnixMillis(std::chrono::system_clock::time_point t);

// Where a subscribed listener URI points, as the sim reaches it.
struct ListenerAddress {
  std::string host;
  int port = 80;
  std::string path = "/";
};

// Parses "http://host:port/path". An empty host (as in "http://:4323/") or the
// sandbox's own host name means the listener on this machine: `localHost`.
Result<ListenerAddress> ParseListenerUri(std::string_view uri, std::string_view localHost);

}  // namespace zx::sim

namespace zx::sim {

// An exclusive lock, across processes, on the extension's fixed listener port:
// two runs at once (from different build trees, say) would otherwise push
// telemetry to each other's extension. flock(2) on a file in the temporary
// directory; the kernel drops it if the process dies. Move-only.
// The extension's listener port unless it is told another.
inline constexpr int kPlatformListenerPort = 4323;

// A TCP port free on every interface right now (the kernel's choice). Another
// process could take it before the extension binds it; the kernel hands its
// free ports out in turn, so that takes a very busy machine.
Result<int> FreeTcpPort();

class PortLock {
 public:
  // True when something accepts connections on 127.0.0.1:port.
  static bool InUse(int port);

  // Blocks until the lock is held or `abandon` returns true (polled every
  // 100 ms); `onWait` runs once if another run holds it.
  static Result<PortLock> Acquire(int port, const std::function<bool()>& abandon,
                                  const std::function<void()>& onWait);
  PortLock(PortLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PortLock& operator=(PortLock&&) = delete;
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;
  ~PortLock();

 private:
  explicit PortLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace zx::sim

#include "util.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <mutex>
#include <random>

#include <fmt/format.h>

namespace zx::sim {

std::string NewUuid() {
  static std::mutex mutex;
  static std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  {
    std::lock_guard lock(mutex);
    hi = rng();
    lo = rng();
  }
  hi = (hi & ~std::uint64_t{0xF000}) | 0x4000;                        // version 4
  lo = (lo & ~(std::uint64_t{0xC} << 60)) | (std::uint64_t{0x8} << 60);  // variant 10
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF, hi & 0xFFFF, lo >> 48,
                     lo & 0xFFFFFFFFFFFFULL);
}

std::int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string FormatRfc3339Millis(std::chrono::system_clock::time_point t) {
  std::int64_t ms = UnixMillis(t);
  std::int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  auto frac = static_cast<int>(ms - secs * 1000);
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

Result<ListenerAddress> ParseListenerUri(std::string_view uri, std::string_view localHost) {
  constexpr std::string_view kScheme = "http://";
  if (uri.substr(0, kScheme.size()) != kScheme) return Error(fmt::format("listener URI \"{}\" is not http://", uri));
  std::string_view rest = uri.substr(kScheme.size());
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  ListenerAddress out;
  out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));

  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error(fmt::format("listener URI \"{}\": bad host", uri));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error(fmt::format("listener URI \"{}\": bad port", uri));
      port = after.substr(1);
    }
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!port.empty()) {
    int p = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || p > 65535) return Error(fmt::format("listener URI \"{}\": bad port", uri));
      p = p * 10 + (c - '0');
    }
    if (p < 1 || p > 65535) return Error(fmt::format("listener URI \"{}\": bad port", uri));
    out.port = p;
  }
  // The sandbox host alias names the execution environment's own interface.
  if (host.empty() || host == "sandbox.localdomain" || host == "sandbox") {
    out.host = std::string(localHost);
  } else {
    out.host = std::string(host);
  }
  return out;
}

Result<PortLock> PortLock::Acquire(int port, const std::function<bool()>& abandon,
                                  const std::function<void()>& onWait) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = fmt::format("{}/lambda-sim-port-{}.lock", tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", port);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Error(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  bool waited = false;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      int err = errno;
      close(fd);
      return Error(fmt::format("cannot lock {}: {}", path, std::strerror(err)));
    }
    if (!waited && onWait) onWait();
    waited = true;
    if (abandon && abandon()) {
      close(fd);
      return Error("gave up waiting for the port lock");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return PortLock(fd);
}

Result<int> FreeTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(fmt::format("cannot find a free port: socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);  // the extension binds every interface
  socklen_t len = sizeof addr;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  int err = errno;
  close(fd);
  if (!ok) return Error(fmt::format("cannot find a free port: {}", std::strerror(err)));
  return static_cast<int>(ntohs(addr.sin_port));
}

bool PortLock::InUse(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return connected;
}

PortLock::~PortLock() {
  if (fd_ >= 0) close(fd_);  // closing the last descriptor drops the lock
}

}  // namespace zx::sim

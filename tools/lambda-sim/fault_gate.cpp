#include "fault_gate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zx::sim {
namespace {

// Waits for `fd` to be readable for up to `ms`; true when it is.
bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

bool WriteAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

FaultState::FaultState(FaultConfig config) : config_(std::move(config)) {}

bool FaultState::ActiveByTime() const {
  if (config_.mode.empty()) return false;
  if (!config_.forMs) return true;
  const std::chrono::steady_clock::time_point start{std::chrono::steady_clock::duration(start_.load())};
  return std::chrono::steady_clock::now() - start < std::chrono::milliseconds(*config_.forMs);
}

void FaultState::FirstInvoke() {
  if (config_.forMsFrom == "firstInvoke") start_.store(std::chrono::steady_clock::now().time_since_epoch().count());
}

bool FaultState::Take() {
  if (!ActiveByTime()) return false;
  if (config_.forRequests) {
    // Counted only while the count lasts: the first N take the fault.
    std::int64_t n = faulted_.load();
    while (n < *config_.forRequests) {
      if (faulted_.compare_exchange_weak(n, n + 1)) return true;
    }
    return false;
  }
  faulted_.fetch_add(1);
  return true;
}

Result<std::unique_ptr<FaultGate>> FaultGate::Start(std::shared_ptr<FaultState> state, int upstreamPort) {
  std::unique_ptr<FaultGate> gate(new FaultGate(std::move(state), upstreamPort));
  gate->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (gate->listenFd_ < 0) return Error(fmt::format("fault gate: socket: {}", std::strerror(errno)));
  int one = 1;
  ::setsockopt(gate->listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(gate->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Error(fmt::format("fault gate: bind: {}", std::strerror(errno)));
  }
  socklen_t len = sizeof addr;
  ::getsockname(gate->listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  gate->port_ = ntohs(addr.sin_port);
  // A bound socket that does not listen yet makes the kernel refuse
  // connections: "refuse" holds until the gate starts listening.
  if (gate->state_->config().mode != "refuse") {
    if (::listen(gate->listenFd_, 128) != 0) return Error(fmt::format("fault gate: listen: {}", std::strerror(errno)));
    gate->listening_ = true;
  }
  gate->acceptor_ = std::thread([g = gate.get()] { g->AcceptLoop(); });
  return gate;
}

FaultGate::~FaultGate() { Stop(); }

void FaultGate::AcceptLoop() {
  while (!stop_.load()) {
    if (!listening_) {
      if (state_->ActiveByTime()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      ::listen(listenFd_, 128);
      listening_ = true;
    }
    if (!Readable(listenFd_, 100)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    std::lock_guard lock(mutex_);
    if (stop_.load()) {
      ::close(fd);
      break;
    }
    conns_.push_back(conn);
    workers_.emplace_back([this, conn] { Serve(conn); });
  }
}

void FaultGate::Serve(const std::shared_ptr<Conn>& conn) {
  const std::string& mode = state_->config().mode;
  const bool faulted = state_->config().ConnectionLevel() && mode != "refuse" && state_->Take();
  if (!faulted) {
    Pump(conn);
    return;
  }
  char buf[16384];
  if (mode == "hang") {
    // Read whatever comes and never answer, until the client gives up.
    while (!stop_.load()) {
      if (!Readable(conn->fd, 100)) continue;
      if (::recv(conn->fd, buf, sizeof buf, 0) <= 0) break;
    }
  } else if (mode == "reset") {
    if (Readable(conn->fd, 2000)) (void)::recv(conn->fd, buf, sizeof buf, 0);
    linger l{1, 0};  // close with RST
    ::setsockopt(conn->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else if (mode == "tls") {
    if (Readable(conn->fd, 2000)) (void)::recv(conn->fd, buf, sizeof buf, 0);
    static constexpr std::string_view kPlain = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    (void)WriteAll(conn->fd, kPlain.data(), kPlain.size());
  }
  ::shutdown(conn->fd, SHUT_RDWR);
}

void FaultGate::Pump(const std::shared_ptr<Conn>& conn) {
  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(upstream_));
  if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (up >= 0) ::close(up);
    ::shutdown(conn->fd, SHUT_RDWR);
    return;
  }
  char buf[16384];
  while (!stop_.load()) {
    pollfd p[2] = {{conn->fd, POLLIN, 0}, {up, POLLIN, 0}};
    if (::poll(p, 2, 100) <= 0) continue;
    if (conn->dropped.load()) {
      // Forgotten by the "network": whatever the client sends is lost and
      // nothing ever comes back, not even a close.
      if ((p[0].revents & (POLLIN | POLLHUP)) != 0 && ::recv(conn->fd, buf, sizeof buf, 0) <= 0) break;
      continue;
    }
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t n = ::recv(conn->fd, buf, sizeof buf, 0);
      if (n <= 0 || !WriteAll(up, buf, static_cast<std::size_t>(n))) break;
    }
    if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t n = ::recv(up, buf, sizeof buf, 0);
      if (n <= 0 || !WriteAll(conn->fd, buf, static_cast<std::size_t>(n))) break;
    }
  }
  ::close(up);
  ::shutdown(conn->fd, SHUT_RDWR);
}

void FaultGate::Freeze() {
  if (!state_->config().dropConnectionsOnFreeze) return;
  std::lock_guard lock(mutex_);
  for (auto& c : conns_) c->dropped.store(true);
}

void FaultGate::Stop() {
  if (stop_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  std::lock_guard lock(mutex_);
  for (auto& c : conns_) ::close(c->fd);
  conns_.clear();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

}  // namespace zx::sim

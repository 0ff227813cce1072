#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "scenario.h"

namespace zx::sim {

// Whether the fault still holds. Thread-safe.
class FaultState {
 public:
  explicit FaultState(FaultConfig config);
  const FaultConfig& config() const { return config_; }
  // True (and counted) when the fault applies to this connection or request.
  bool Take();
  bool ActiveByTime() const;
  // The first INVOKE went out: a forMs counted from it starts now.
  void FirstInvoke();
  std::int64_t Faulted() const { return faulted_.load(); }

 private:
  const FaultConfig config_;
  // When forMs starts counting (steady_clock ticks); moved once by FirstInvoke.
  std::atomic<std::chrono::steady_clock::rep> start_{std::chrono::steady_clock::now().time_since_epoch().count()};
  std::atomic<std::int64_t> faulted_{0};
};

// A TCP gate in front of the receiver on 127.0.0.1:<port()>: passes bytes
// through when healthy, plays the connection-level faults otherwise, and on
// Freeze() stops forwarding on the connections open then (when configured).
//
// Owns its listening socket, its connections and their threads; Stop() (also
// run by the destructor) closes all of them and joins. Freeze() and Stop()
// may be called from any thread.
class FaultGate {
 public:
  static Result<std::unique_ptr<FaultGate>> Start(std::shared_ptr<FaultState> state, int upstreamPort);
  ~FaultGate();
  FaultGate(const FaultGate&) = delete;
  FaultGate& operator=(const FaultGate&) = delete;

  int port() const { return port_; }
  void Freeze();
  void Stop();

 private:
  struct Conn {
    int fd = -1;
    std::atomic<bool> dropped{false};
  };
  FaultGate(std::shared_ptr<FaultState> state, int upstreamPort) : state_(std::move(state)), upstream_(upstreamPort) {}
  void AcceptLoop();
  void Serve(const std::shared_ptr<Conn>& conn);
  void Pump(const std::shared_ptr<Conn>& conn);

  std::shared_ptr<FaultState> state_;
  const int upstream_;
  int listenFd_ = -1;
  int port_ = 0;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;

  std::mutex mutex_;  // guards the members below
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> workers_;
};

}  // namespace zx::sim

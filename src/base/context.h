#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace zx {

// A cancellation flag that can be tested without waiting, waited on, and that
// runs wake-up callbacks when it is cancelled (so a blocked network wait can be
// woken at once). Cancelled at most once; never reset.
//
// Thread-safe: every member may be called from any thread. Callbacks run on the
// thread that calls Cancel(), outside the internal lock.
class Context {
 public:
  using CallbackId = std::uint64_t;

  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels the context; returns false when it was already cancelled.
  bool Cancel();
  bool IsCancelled() const;

  // Blocks until cancelled.
  void Wait() const;
  // Blocks until cancelled or the timeout passes; true when cancelled.
  bool WaitFor(std::chrono::milliseconds timeout) const;

  // Registers a callback run once on cancellation. If the context is already
  // cancelled, the callback runs at once on this thread and 0 is returned.
  CallbackId OnCancel(std::function<void()> callback);
  // Removes a callback; after it returns the callback is not running and won't run.
  void RemoveCallback(CallbackId id);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  bool running_callbacks_ = false;
  std::condition_variable callbacks_done_;
  CallbackId next_id_ = 1;
  std::map<CallbackId, std::function<void()>> callbacks_;
};

// Keeps a cancellation callback registered for the lifetime of a scope.
class ScopedCancelCallback {
 public:
  ScopedCancelCallback(Context* ctx, std::function<void()> callback)
      : ctx_(ctx), id_(ctx != nullptr ? ctx->OnCancel(std::move(callback)) : 0) {}
  ~ScopedCancelCallback() {
    if (ctx_ != nullptr && id_ != 0) ctx_->RemoveCallback(id_);
  }
  ScopedCancelCallback(const ScopedCancelCallback&) = delete;
  ScopedCancelCallback& operator=(const ScopedCancelCallback&) = delete;

 private:
  Context* ctx_;
  Context::CallbackId id_;
};

}  // namespace zx

#include "base/context.h"

#include <vector>

namespace zx {

bool Context::Cancel() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return false;
    cancelled_ = true;
    running_callbacks_ = true;
    for (auto& [id, cb] : callbacks_) callbacks.push_back(std::move(cb));
    callbacks_.clear();
  }
  cv_.notify_all();
  for (auto& cb : callbacks) cb();
  {
    std::lock_guard lock(mutex_);
    running_callbacks_ = false;
  }
  callbacks_done_.notify_all();
  return true;
}

bool Context::IsCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void Context::Wait() const {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return cancelled_; });
}

bool Context::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return cancelled_; });
}

Context::CallbackId Context::OnCancel(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      CallbackId id = next_id_++;
      callbacks_.emplace(id, std::move(callback));
      return id;
    }
  }
  callback();
  return 0;
}

void Context::RemoveCallback(CallbackId id) {
  std::unique_lock lock(mutex_);
  callbacks_.erase(id);
  // A callback taken by Cancel() may still be running on another thread: wait
  // for it, so the caller may destroy what the callback touches.
  callbacks_done_.wait(lock, [this] { return !running_callbacks_; });
}

}  // namespace zx

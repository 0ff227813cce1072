#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "base/result.h"

namespace zx::sim {

// Runs a cpp-httplib server on its own thread: binds host:port (port 0 picks a
// free one), serves until Stop(), and joins the thread on Stop() or
// destruction. Start() returns once the accept loop runs, because stop() is
// ignored before that.
class ServingThread {
 public:
  ServingThread() = default;
  ~ServingThread() { Stop(); }
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;

  // Gives the bound port; `what` names the server in the error text.
  Result<int> Start(httplib::Server& server, const std::string& host, int port, const std::string& what);
  void Stop();

 private:
  httplib::Server* server_ = nullptr;
  std::thread thread_;
  std::atomic<bool> ended_{false};
};

}  // namespace zx::sim

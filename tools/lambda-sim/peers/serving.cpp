#include "lambda-sim/peers/serving.h"

#include <chrono>

#include <fmt/format.h>

namespace zx::sim {

Result<int> ServingThread::Start(httplib::Server& server, const std::string& host, int port,
                                 const std::string& what) {
  int bound = port == 0 ? server.bind_to_any_port(host) : port;
  if (port != 0 && !server.bind_to_port(host, port)) bound = -1;
  if (bound <= 0) return Error(fmt::format("{}: cannot listen on {}:{}", what, host, port));
  server_ = &server;
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    ended_.store(true);
  });
  while (!server.is_running() && !ended_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return bound;
}

void ServingThread::Stop() {
  if (server_ != nullptr) server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace zx::sim

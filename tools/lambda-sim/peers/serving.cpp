#include "lambda-sim/peers/serving.h"

#include <chrono>

#include <fmt/format.h>

namespace zx::sim {

Result<std::unique_ptr<httplib::Server>> MakeTlsServer(const std::string& certFile, const std::string& keyFile,
                                                       const std::string& what) {
  auto ssl = std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str());
  if (!ssl->is_valid()) {
    return Error(fmt::format("{}: cannot load the TLS certificate {} or key {}", what, certFile, keyFile));
  }
  return std::unique_ptr<httplib::Server>(std::move(ssl));
}

Result<std::unique_ptr<httplib::Server>> MakeServer(const std::string& certFile, const std::string& keyFile,
                                                    const std::string& what) {
  if (!certFile.empty() || !keyFile.empty()) return MakeTlsServer(certFile, keyFile, what);
  return std::make_unique<httplib::Server>();
}

Status PeerServer::Start(std::unique_ptr<httplib::Server> server, const std::string& host, int port,
                         const std::string& what) {
  int bound = port == 0 ? server->bind_to_any_port(host) : port;
  if (port != 0 && !server->bind_to_port(host, port)) bound = -1;
  if (bound <= 0) return Error(fmt::format("{}: cannot listen on {}:{}", what, host, port));
  server_ = std::move(server);
  port_ = bound;
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    ended_.store(true);
  });
  while (!server_->is_running() && !ended_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

Status PeerServer::StartPosts(const std::string& certFile, const std::string& keyFile, const std::string& host,
                              int port, const std::string& what, httplib::Server::Handler handler) {
  auto server = MakeServer(certFile, keyFile, what);
  if (!server) return server.error();
  (*server)->Post(".*", std::move(handler));
  return Start(std::move(*server), host, port, what);
}

void PeerServer::Stop() {
  if (server_ != nullptr) server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace zx::sim

#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "base/result.h"

namespace zx::sim {

// The server a peer serves: HTTPS with this PEM certificate chain and key,
// plain HTTP when both are empty. `what` names the peer in the error text.
Result<std::unique_ptr<httplib::Server>> MakeServer(const std::string& certFile, const std::string& keyFile,
                                                    const std::string& what);
// The same, HTTPS only: empty files are an error.
Result<std::unique_ptr<httplib::Server>> MakeTlsServer(const std::string& certFile, const std::string& keyFile,
                                                       const std::string& what);

// Owns a cpp-httplib server and runs it on its own thread: binds host:port
// (port 0 picks a free one), serves until Stop(), and joins the thread on
// Stop() or destruction. Start() returns once the accept loop runs, because
// stop() is ignored before that. Start() and Stop() are called by the owner;
// port() may be read from any thread once Start() has returned.
class PeerServer {
 public:
  PeerServer() = default;
  ~PeerServer() { Stop(); }
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  // Serves `server`, whose handlers are already registered; `what` names it
  // in the error text.
  Status Start(std::unique_ptr<httplib::Server> server, const std::string& host, int port, const std::string& what);
  // Serves every POST, whatever its path, with `handler`: over HTTPS with
  // this certificate and key, over plain HTTP when both are empty.
  Status StartPosts(const std::string& certFile, const std::string& keyFile, const std::string& host, int port,
                    const std::string& what, httplib::Server::Handler handler);
  // The bound port; 0 before Start().
  int port() const { return port_; }
  // Stops serving and joins the thread; idempotent.
  void Stop();

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> ended_{false};
  int port_ = 0;
};

}  // namespace zx::sim

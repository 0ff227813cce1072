#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zx::testing {

// A listening TCP socket on 127.0.0.1:<any free port>; `port` is set to the
// port taken. The caller owns the descriptor.
inline int ListenOnLoopback(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  port = ntohs(a.sin_port);
  EXPECT_EQ(::listen(fd, backlog), 0);
  return fd;
}

// A peer on 127.0.0.1:<any port> that serves connections one after another,
// each with a script of raw answers: one answer per request read, then the
// connection is closed. It records every request as bytes, by connection.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::vector<std::vector<std::string>> connections) : script_(std::move(connections)) {
    fd_ = ListenOnLoopback(4, port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::vector<std::string>> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    for (const auto& answers : script_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      {
        std::lock_guard lock(mu_);
        requests_.emplace_back();
      }
      std::string in;
      if (answers.empty()) {  // hold the request unanswered until the client leaves
        char b[256];
        while (::recv(c, b, sizeof b, 0) > 0) {
        }
      }
      for (const auto& answer : answers) {
        std::string req;
        if (!ReadRequest(c, in, req)) break;
        {
          std::lock_guard lock(mu_);
          requests_.back().push_back(req);
        }
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }
  // One request: its head and the body its Content-Length announces.
  static bool ReadRequest(int c, std::string& in, std::string& out) {
    char buf[4096];
    while (true) {
      auto end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto cl = in.find("Content-Length: ");
        size_t want = cl == std::string::npos || cl > end ? 0 : std::stoul(in.substr(cl + 16));
        if (in.size() >= end + 4 + want) {
          out = in.substr(0, end + 4 + want);
          in.erase(0, end + 4 + want);
          return true;
        }
      }
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
    }
  }

  std::vector<std::vector<std::string>> script_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> requests_;
};

}  // namespace zx::testing

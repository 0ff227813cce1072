#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zx::sim {

// PEM files of a throw-away certificate authority and one server certificate it
// signed. Clients trust caCertFile (for example through SSL_CERT_FILE); servers
// load serverCertFile and serverKeyFile.
struct TestCaFiles {
  std::string caCertFile;
  std::string serverCertFile;
  std::string serverKeyFile;  // unencrypted
};

struct TestCaOptions {
  std::string caName = "zx throw-away test CA";
  std::string serverName = "localhost";
  // Subject alternative names of the server certificate.
  std::vector<std::string> dnsNames = {"localhost"};
  std::vector<std::string> ipAddresses = {"127.0.0.1", "::1"};
  std::chrono::hours validity{48};
};

// Generates fresh P-256 keys, a self-signed CA and a server certificate, and
// writes them as ca.pem, server.pem and server-key.pem into directory (which
// must exist). Every call makes new keys.
Result<TestCaFiles> WriteTestCa(const std::string& directory, const TestCaOptions& options = {});

// A new, empty directory under the system's temporary directory, removed with
// everything in it when the object is destroyed. Move-only.
class TempDir {
 public:
  static Result<TempDir> Create(std::string_view prefix = "zx-test-");
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  void Remove();
  std::string path_;
};

}  // namespace zx::sim

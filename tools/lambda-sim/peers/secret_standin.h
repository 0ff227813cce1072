#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/client.h"
#include "lambda-sim/peers/serving.h"
#include "lambda-sim/peers/sigv4_verifier.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace zx::sim {

// The service a SecretStandin plays.
enum class SecretService {
  SecretsManager,  // secretsmanager.GetSecretValue {"SecretId"} -> {"SecretString"}
  Ssm,             // AmazonSSM.GetParameter {"Name","WithDecryption":true} -> {"Parameter":{"Value"}}
};

struct SecretStandinOptions {
  SecretService service = SecretService::SecretsManager;
  std::string host = "127.0.0.1";
  int port = 0;                                 // 0: any free port
  std::string region = "us-east-1";             // the scope's region; empty accepts any
  std::map<std::string, SigV4Key> credentials;  // access key id -> key
  std::map<std::string, std::string> values;    // secret id or parameter name -> value
  // Both set: serve HTTPS with this PEM certificate chain and key.
  std::string tlsCertFile;
  std::string tlsKeyFile;
};

// One request as it arrived, with the stand-in's verdict on it.
struct SecretRequestRecord {
  std::string target;  // X-Amz-Target
  std::vector<http::Header> headers;
  std::string body;
  std::string verdict;  // empty: well formed and correctly signed; else the error type it earned
  int status = 0;       // the status answered
};

// A stand-in for AWS Secrets Manager (GetSecretValue) or SSM Parameter Store
// (GetParameter) on loopback, for tests and the simulator: checks the
// operation, Content-Type and SigV4 signature (service "secretsmanager" or
// "ssm"), serves the configured values, and records every request.
//
// Owns the server and its serving thread; the destructor stops both.
// Thread-safe: every public member may be called from any thread.
class SecretStandin {
 public:
  static Result<std::unique_ptr<SecretStandin>> Start(SecretStandinOptions options);
  ~SecretStandin();
  SecretStandin(const SecretStandin&) = delete;
  SecretStandin& operator=(const SecretStandin&) = delete;

  // "http(s)://127.0.0.1:<port>/": a value for AWS_ENDPOINT_URL_SECRETS_MANAGER or AWS_ENDPOINT_URL_SSM.
  std::string Endpoint() const;
  // The next requests are answered with these statuses (500: InternalServiceError,
  // 400: AccessDeniedException), one each and before any check.
  void ScriptFailures(std::vector<int> statuses);
  std::vector<SecretRequestRecord> Requests() const;
  void Stop();

 private:
  explicit SecretStandin(SecretStandinOptions options);
  void Handle(const httplib::Request& req, httplib::Response& res);

  const SecretStandinOptions options_;
  const SigV4Requirements sigv4_;  // from options_
  PeerServer server_;

  mutable std::mutex mutex_;  // guards the members below
  std::deque<int> failures_;
  std::vector<SecretRequestRecord> requests_;
};

}  // namespace zx::sim

#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "aws/kms.h"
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

// A key pair the stand-in accepts (see SigV4Key).
using KmsKey = SigV4Key;

struct KmsStandinOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port, see KmsStandin::port()
  // The region the signature's scope must name; empty accepts any.
  std::string region = "us-east-1";
  std::map<std::string, KmsKey> credentials;  // access key id -> key
  // Every Decrypt must carry exactly these pairs (in any order).
  aws::EncryptionContext expectedContext;
  // Raw ciphertext blob -> plaintext. Encrypt() adds to it as well.
  std::map<std::string, std::string> ciphertexts;
  // Both set: serve HTTPS with this PEM certificate chain and key.
  std::string tlsCertFile;
  std::string tlsKeyFile;
  // Signed requests whose X-Amz-Date is further than this from the clock are refused.
  std::chrono::seconds maxClockSkew{300};
};

// An error answer: a status other than 200 and a JSON body {"__type": type, "message": message}.
struct KmsAnswer {
  int status = 400;
  std::string type;
  std::string message;
};

// One request as it arrived, with the stand-in's verdict on it.
struct KmsRequestRecord {
  std::string method;
  std::string target;  // path and query, as sent
  std::vector<http::Header> headers;
  std::string body;
  // Empty when the request was well formed and correctly signed; else the
  // error type it earned (also recorded when a scripted answer was sent instead).
  std::string verdict;
  int status = 0;            // the status answered
  std::string answeredType;  // "__type" of the answer, empty for 200

  std::string Header(std::string_view name) const;  // first value, case-insensitive; "" when absent
};

// Serves AWS KMS Decrypt (JSON 1.1 protocol) on loopback for tests and the
// simulator. It checks X-Amz-Target and Content-Type, verifies the SigV4
// signature (service "kms", see VerifySigV4) and the session token, checks the
// encryption context and the ciphertext, and records every request.
//
// Owns the HTTP(S) server and its serving thread; the destructor stops the server
// and joins the thread. Thread-safe: every public member may be called from any
// thread while requests are being served.
class KmsStandin {
 public:
  static Result<std::unique_ptr<KmsStandin>> Start(KmsStandinOptions options);
  ~KmsStandin();
  KmsStandin(const KmsStandin&) = delete;
  KmsStandin& operator=(const KmsStandin&) = delete;

  int port() const { return server_.port(); }
  // "http://127.0.0.1:<port>/" (https when serving TLS): a value for AWS_ENDPOINT_URL_KMS.
  std::string Endpoint() const;

  // Registers plaintext under a new ciphertext blob and returns the blob (raw bytes).
  std::string Encrypt(std::string_view plaintext);
  // Queues answers sent, one per request and in order, before any other check.
  void ScriptAnswers(std::vector<KmsAnswer> answers);
  std::vector<KmsRequestRecord> Requests() const;

  // Stops serving; idempotent.
  void Stop();

 private:
  explicit KmsStandin(KmsStandinOptions options);
  void Handle(const httplib::Request& req, httplib::Response& res);
  // The verdict on a request: status 0 when accepted (plaintext is then set),
  // else the error answer it earns.
  KmsAnswer Verify(const httplib::Request& req, std::string& plaintext) const;

  const KmsStandinOptions options_;
  const SigV4Requirements sigv4_;  // from options_
  PeerServer server_;

  mutable std::mutex mutex_;  // guards the members below
  std::map<std::string, std::string> ciphertexts_;
  std::deque<KmsAnswer> scripted_;
  std::vector<KmsRequestRecord> requests_;
  std::uint64_t encrypted_ = 0;
};

}  // namespace zx::sim

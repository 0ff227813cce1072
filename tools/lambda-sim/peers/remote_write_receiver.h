#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "http/client.h"
#include "lambda-sim/peers/serving.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace zx::sim {

inline constexpr std::string_view kRemoteWritePath = "/prometheus/remote/write";

// One scripted answer to a well-formed write.
struct ReceiverAnswer {
  int status = 204;
  std::string body{};  // sent as text/plain
  // Announce a body 64 bytes longer than the one sent, then drop the
  // connection: the client cannot read the answer's body.
  bool truncateBody = false;
  std::vector<std::pair<std::string, std::string>> headers{};  // extra answer headers (Retry-After ...)
  std::int64_t delayMs = 0;  // the answer goes out this long after the request arrived
};

struct ReceivedExemplar {
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
  std::int64_t timestampMs = 0;
};

struct ReceivedSeries {
  std::vector<std::pair<std::string, std::string>> labels;  // wire order
  std::vector<std::pair<double, std::int64_t>> samples;     // value, timestamp in ms
  std::vector<ReceivedExemplar> exemplars{};
};

struct ReceivedMetadata {
  int type = 0;
  std::string metricFamilyName;
  std::string help;
  std::string unit;
};

// One request as it arrived, with the receiver's verdict and answer.
struct RemoteWriteRecord {
  std::string method;
  std::string path;
  std::string httpVersion;            // "HTTP/1.1"
  std::vector<http::Header> headers;  // sorted by name, case-insensitively
  std::string remoteAddr;
  int remotePort = 0;  // the client's end: equal ports mean a reused connection
  std::string body;    // raw bytes as received (compressed)
  // Empty when the request passed every check; else why it was refused (the
  // answer's body says the same).
  std::string problem;
  std::vector<ReceivedSeries> series;
  std::vector<ReceivedMetadata> metadata;
  int status = 0;  // the status answered

  std::string Header(std::string_view name) const;  // first value, case-insensitive; "" when absent
  std::size_t HeaderCount(std::string_view name) const;
};

struct RemoteWriteRecord;
// Decides whether a request may write: {0, ""} to accept, else the status and
// reason to refuse it. See receiver_auth.h.
using ReceiverAuthorizer =
    std::function<std::pair<int, std::string>(const httplib::Request&, const RemoteWriteRecord&)>;

struct RemoteWriteReceiverOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port, see RemoteWriteReceiver::port()
  // PEM server certificate (chain) and key; required: the exporter speaks HTTPS only.
  std::string certFile{};
  std::string keyFile{};
  // The bearer token every request must carry; empty: any "Bearer ..." value.
  std::string token{};
  // Replaces the bearer token check when set.
  ReceiverAuthorizer authorize{};
  std::string path{kRemoteWritePath};  // the one path that takes writes
  // Answers to well-formed writes, in order; once used up the last one repeats.
  // Empty: 204 for every write.
  std::vector<ReceiverAnswer> answers{};
  // Asked first for every well-formed write: an answer here replaces the
  // scripted one (and does not use it up). Called under the receiver's lock.
  std::function<std::optional<ReceiverAnswer>()> intercept{};
  // Every answer other than 2xx carries the request's head (request line and
  // every header, credentials included) after its text, as some backends'
  // error pages do.
  bool echoHead = false;
};

// A Prometheus remote-write receiver over HTTPS on loopback, for tests and the
// simulator. Each request is checked: method POST, path
// "/prometheus/remote/write", the protocol headers (Content-Encoding snappy,
// Content-Type application/x-protobuf, X-Prometheus-Remote-Write-Version 0.1.0,
// a User-Agent), the bearer token, a Snappy block-format body holding a
// WriteRequest, and labels a Prometheus server would accept (names sorted and
// unique, no empty value, "__name__" present). A request that fails a check is
// answered 4xx with the reason and does not use up a scripted answer; a good
// one gets the next scripted answer. Every request is recorded. (The HTTP layer
// itself decodes, or refuses unrecorded, gzip, deflate and br bodies.)
//
// Owns the server and its serving thread; the destructor stops both.
// Thread-safe: every public member may be called from any thread while
// requests are being served.
class RemoteWriteReceiver {
 public:
  static Result<std::unique_ptr<RemoteWriteReceiver>> Start(RemoteWriteReceiverOptions options);
  ~RemoteWriteReceiver();
  RemoteWriteReceiver(const RemoteWriteReceiver&) = delete;
  RemoteWriteReceiver& operator=(const RemoteWriteReceiver&) = delete;

  int port() const { return server_.port(); }
  // "127.0.0.1:<port>": a value for ZELKOR_SITE.
  std::string Site() const;

  // Replaces the answers still to come; the last one repeats.
  void ScriptAnswers(std::vector<ReceiverAnswer> answers);
  std::vector<RemoteWriteRecord> Requests() const;
  std::size_t RequestCount() const;

  // Stops serving; idempotent.
  void Stop();

 private:
  explicit RemoteWriteReceiver(RemoteWriteReceiverOptions options);
  void Handle(const httplib::Request& req, httplib::Response& res);
  // Empty when the request is acceptable; else the status and reason to refuse it.
  std::pair<int, std::string> Check(const httplib::Request& req, RemoteWriteRecord& record) const;
  ReceiverAnswer NextAnswer();

  const RemoteWriteReceiverOptions options_;
  PeerServer server_;

  mutable std::mutex mutex_;  // guards the members below
  std::vector<ReceiverAnswer> answers_;
  std::size_t nextAnswer_ = 0;
  std::vector<RemoteWriteRecord> requests_;
};

}  // namespace zx::sim

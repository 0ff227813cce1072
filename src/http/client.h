#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace zx::http {

// Initialises libcurl once per process; later calls do nothing. Every Client
// calls it when it is built, so libcurl (with OpenSSL and its resolver) is set
// up at the first HTTPS client, not at start-up, while other threads run.
void GlobalInit();

struct Header {
  std::string name;
  std::string value;
  // true: no such header is sent, not even one that libcurl would add by
  // itself (for example "Content-Type" or "Expect"); the value is ignored.
  bool remove = false;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order. An empty value is sent as an empty header; see
  // Header::remove for leaving one out.
  std::vector<http::Header> headers;
  std::string body;  // sent with its exact length when the method is not GET
  // true: when the body breaks off after the whole header section arrived,
  // the response is still returned, with what arrived in `body` and the
  // failure in `Response::bodyError` (otherwise that is a transport error).
  bool keepPartialResponse = false;
  // 0: the whole body is read (up to the client's maxResponseBytes, an error
  // beyond). Else at most this many bytes of it are kept and nothing more is
  // read: the connection is closed there, and the response is returned with
  // `bodyCut` set, so a peer's endless or huge body costs nothing.
  std::size_t keepBodyBytes = 0;
  // Limits for this request alone; 0: the client's.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connectTimeout{0};
};

struct Response {
  long status = 0;
  // Code and reason phrase as the server sent them ("403 Forbidden"); for
  // HTTP/2, which has no reason phrase, the standard phrase of the code.
  std::string statusText;
  std::vector<http::Header> headers;
  std::string body;
  // Empty unless Request::keepPartialResponse kept a response whose body
  // broke off: why it is incomplete.
  std::string bodyError;
  // Request::keepBodyBytes cut the body short: more was coming.
  bool bodyCut = false;

  // The first value of a header, matched without regard to case.
  std::optional<std::string> FindHeader(std::string_view name) const;
};

// TLS trust anchors.
struct CaPaths {
  std::string file;
  std::string dir;
};

// The system's root certificates: SSL_CERT_FILE and SSL_CERT_DIR when set,
// else a hashed directory (read root by root as handshakes need them) where
// one exists, else the first bundle that exists among the usual locations of
// Debian, Amazon Linux, SUSE, Fedora and Alpine.
CaPaths SystemCaPaths();

struct ClientOptions {
  // false: never use a proxy, whatever the environment says.
  bool proxyFromEnvironment = true;
  std::chrono::milliseconds connectTimeout{0};  // 0: libcurl's default
  std::chrono::milliseconds requestTimeout{0};  // 0: no overall limit
  bool http2 = false;                           // HTTP/2 over ALPN, HTTP/1.1 otherwise
  std::chrono::seconds tcpKeepAlive{0};         // 0: off
  long maxIdleConnections = 0;                  // 0: libcurl's default
  std::chrono::seconds idleTimeout{0};          // 0: libcurl's default
  std::chrono::milliseconds expect100Timeout{0};
  std::string userAgent;           // empty: none sent
  std::optional<CaPaths> caPaths;  // absent: libcurl's built-in trust store
  std::size_t maxResponseBytes = std::size_t{64} * 1024 * 1024;
  // The header section of an answer may be this large; beyond, the transfer
  // fails with "response header too large". (libcurl refuses a single header
  // line over 100 KiB by itself.)
  std::size_t maxHeaderBytes = std::size_t{64} * 1024;
};

// An HTTP client that keeps connections open for later requests.
//
// Thread-safe: Perform may be called from several threads at once. Each call
// takes a transfer of its own from an idle pool (an easy handle driven by its
// own multi handle, which holds that transfer's connection cache), so no
// libcurl handle or connection cache is ever used by two threads at once; only
// the DNS cache and TLS session IDs are shared, under locks, as libcurl
// supports. A client used by one thread at a time (the exporter's sender)
// therefore reuses its one warm connection. A request bound to a Context is
// aborted within milliseconds of the context's cancellation (the waiting
// transfer is woken, not polled).
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request and reads the whole response. Transport failures,
  // time-outs and cancellation are errors; any HTTP status is a response.
  Result<Response> Perform(const Request& request, Context* ctx = nullptr) const;

  // Closes every idle connection, so the next request opens a fresh one (after
  // a freeze a kept connection may be dead without the peer having said so).
  void CloseIdleConnections();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The standard reason phrase of a status code ("Not Found"), or empty.
std::string_view ReasonPhrase(long status);

}  // namespace zx::http

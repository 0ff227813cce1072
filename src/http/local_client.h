#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

// A small HTTP/1.1 client for the Lambda runtime API: plain TCP to the
// host:port the platform names (always the sandbox's own loopback), no TLS, no
// proxy, no redirects, no time limit. It exists so that start-up needs neither
// libcurl nor its resolver and TLS library: those wait for the first export.
namespace zx::http::local {

struct Header {
  std::string name;
  std::string value;  // may be empty: sent as an empty field, never dropped
};

struct Request {
  std::string method = "GET";
  std::string url;  // http://host[:port]/path; host a name, an IPv4 or a [IPv6] address
  // Sent in this order, as given. Host and Content-Length are the client's own;
  // nothing else is added.
  std::vector<Header> headers;
  std::string body;  // sent with its length unless the method is GET and it is empty
  // true: a body that breaks off after the whole header section arrived still
  // gives the response, with what arrived in `body` and the failure in
  // Response::bodyError (otherwise that is a transport error).
  bool keepPartialResponse = false;
};

struct Response {
  long status = 0;
  std::string statusText;  // code and reason phrase as the server sent them ("403 Forbidden")
  std::vector<Header> headers;
  std::string body;
  std::string bodyError;  // see Request::keepPartialResponse

  // The first value of a header, matched without regard to case.
  std::optional<std::string> FindHeader(std::string_view name) const;
};

// Keeps one connection open between requests and opens a new one when the
// server has closed it (a request that finds its kept connection dead before
// any answer byte is sent once more, on a fresh connection).
//
// Not thread-safe: one request at a time, from one thread. A request bound to
// a Context ends within milliseconds of the context's cancellation, from any
// thread: the cancellation writes to an eventfd the request polls beside its
// socket.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;

  // Sends one request and reads the whole response. Transport failures and
  // cancellation are errors, with texts of the form `Get "<url>": <cause>`;
  // any HTTP status is a response.
  Result<Response> Send(const Request& request, Context* ctx = nullptr);

  static constexpr std::size_t kMaxResponseBytes = std::size_t{64} * 1024 * 1024;

 private:
  void CloseConnection();
  // Send's work, with the cancellation callback that writes wakeFd_ registered.
  Result<Response> SendWoken(const Request& request, Context* ctx);

  int wakeFd_ = -1;        // eventfd, owned
  int fd_ = -1;            // the kept connection, owned; -1 when none
  std::string authority_;  // host:port of fd_
};

}  // namespace zx::http::local

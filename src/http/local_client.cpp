#include "http/local_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zx::http::local {
namespace {

// Bounds the response head and also a single chunk-size or trailer line. The size is compared
// before each read, so the buffer can overshoot by one kReadChunk: at exactly 65536 bytes one more
// read is allowed, up to 81920, and a head that ends within it is accepted.
constexpr std::size_t kMaxHeadBytes = std::size_t{64} * 1024;
constexpr std::size_t kReadChunk = std::size_t{16} * 1024;

// Folds ASCII letters only and ignores the locale, unlike tolower.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // The sizes must match first: std::equal with three iterators reads as many characters of b as a
  // has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

// Finds the needle anywhere in the text, so "close" matches in a list such as "Keep-Alive, Close"
// without splitting it at the commas.
bool ContainsIgnoreCase(std::string_view haystack, std::string_view needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                     [](char x, char y) { return Lower(x) == Lower(y); }) != haystack.end();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Error texts name the method as "Get", "Post", "Put".
std::string MethodWord(std::string_view method) {
  std::string m(method);
  // Starts at 1, so the first letter stays as given ("POST" becomes "Post") and an empty method
  // skips the loop.
  for (size_t i = 1; i < m.size(); ++i) m[i] = Lower(m[i]);
  return m;
}

// CR and LF would end the line early and let a value smuggle in headers or a
// request of its own; NUL ends it in C.
bool IsSafeHeaderText(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos; }

struct Url {
  std::string host;  // without brackets
  std::string port;
  std::string authority;  // as written, for the Host header
  std::string target;     // path and query, "/" at least
};

Result<Url> ParseUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || !EqualsIgnoreCase(url.substr(0, kScheme.size()), kScheme)) {
    return Error("unsupported protocol scheme");
  }
  url.remove_prefix(kScheme.size());
  Url u;
  auto end = url.find_first_of("/?");
  u.authority = std::string(url.substr(0, end));
  // Built by appending: g++ 12 at -O3 takes an insert at the front for an
  // overlapping copy (a false -Wrestrict).
  if (end == std::string_view::npos || url[end] == '?') u.target = '/';
  if (end != std::string_view::npos) u.target.append(url.substr(end));
  std::string_view a = u.authority;
  if (a.empty()) return Error("no Host in request URL");
  std::string_view portText;
  // An IPv6 address has colons of its own, so with brackets the port is looked for only after the
  // closing one.
  if (a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    u.host = std::string(a.substr(1, close - 1));
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Error(fmt::format("invalid port {:?} after host", rest));
      portText = rest.substr(1);
    }
  } else {
    auto colon = a.rfind(':');
    u.host = std::string(a.substr(0, colon));
    if (colon != std::string_view::npos) portText = a.substr(colon + 1);
  }
  if (u.host.empty()) return Error("no Host in request URL");
  // A missing port and a bare trailing colon ("localhost:") both end up here.
  if (portText.empty()) {
    u.port = "80";
  } else {
    unsigned port = 0;
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // from_chars stops at the first non-digit, so the pointer test is what refuses "80x"; a number
    // too large for unsigned shows up in ec.
    if (ec != std::errc() || p != portText.data() + portText.size() || port == 0 || port > 65535) {
      return Error(fmt::format("invalid port {:?} after host", portText));
    }
    u.port = std::string(portText);
  }
  return u;
}

// Closes its descriptor on every way out of a scope, so a failed candidate in Dial leaks nothing.
// release() passes ownership to the caller and leaves -1, which the destructor skips. Copying is
// off because two owners would close the same number twice.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() { return std::exchange(fd, -1); }
};

enum class Wait { kReady, kCancelled, kFailed };

// Blocks until fd is ready for `events` or the wake-up fd fires; no time limit.
Wait WaitFor(int fd, short events, int wakeFd) {
  pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
  while (true) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::kFailed;
    }
    // Looked at before the socket, so cancellation wins when both are ready. The eventfd is only
    // polled here, not read: it stays readable and ends later waits of the same request too, until
    // Client::Send drains it.
    if (fds[1].revents != 0) return Wait::kCancelled;
    // revents may also hold POLLERR or POLLHUP, which poll reports unasked. They count as ready,
    // and the caller's next socket call then yields the actual error.
    if (fds[0].revents != 0) return Wait::kReady;
  }
}

// A failure of one exchange; `cancelled` wins over the text.
struct Failure {
  std::string text;
  bool cancelled = false;
  bool beforeAnswer = false;  // nothing of an answer arrived: safe to send again
};

std::string Errno(int err) { return std::strerror(err); }

// Opens a connection to u, numeric addresses without any lookup.
Result<int> Dial(const Url& u, int wakeFd) {
  std::vector<std::pair<sockaddr_storage, socklen_t>> candidates;
  // ParseUrl lets only 1 to 65535 through, so neither stoul nor the narrowing can fail.
  auto port = static_cast<std::uint16_t>(std::stoul(u.port));
  sockaddr_storage addr{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, u.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    candidates.emplace_back(addr, static_cast<socklen_t>(sizeof(sockaddr_in)));
  } else if (::inet_pton(AF_INET6, u.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    candidates.emplace_back(addr, static_cast<socklen_t>(sizeof(sockaddr_in6)));
  } else {
    addrinfo hints{};
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(u.host.c_str(), u.port.c_str(), &hints, &found);
    if (rc != 0) return Error(fmt::format("lookup {}: {}", u.host, ::gai_strerror(rc)));
    // Frees the list at the end of this branch, which is why the addresses are copied into
    // candidates: they are used after it is gone.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
      sockaddr_storage s{};
      std::memcpy(&s, ai->ai_addr, ai->ai_addrlen);
      candidates.emplace_back(s, ai->ai_addrlen);
    }
  }
  // Candidates are tried in order until one connects; if none does, only the last one's error is
  // reported.
  std::string last = "no address";
  for (auto& [sa, len] : candidates) {
    Fd fd(::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) {
      last = Errno(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
      if (errno != EINPROGRESS) {
        last = Errno(errno);
        continue;
      }
      // connect on a non-blocking socket usually returns at once with EINPROGRESS. The socket
      // turns writable when the attempt has ended, well or badly, and SO_ERROR then tells which: 0
      // means connected.
      Wait w = WaitFor(fd.fd, POLLOUT, wakeFd);
      if (w == Wait::kCancelled) return Error("context canceled");
      int err = 0;
      socklen_t errLen = sizeof err;
      // If the poll failed, getsockopt is not called and err takes the errno that poll left.
      if (w == Wait::kFailed || ::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) err = errno;
      if (err != 0) {
        last = Errno(err);
        continue;
      }
    }
    return fd.release();
  }
  return Error(fmt::format("dial tcp {}: connect: {}", u.authority, last));
}

// One request and its response over one connection.
class Exchange {
 public:
  Exchange(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}

  // The pointer returned here and by the other methods refers to failure_ inside this object, with
  // nullptr for success. Read it before the Exchange is destroyed or another failure overwrites
  // it.
  Failure* Write(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
      // SIGPIPE, which would by default end the process. send may take only part of the bytes; the
      // loop goes on with the rest.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (Failure* f = Await(POLLOUT)) return f;
        continue;
      }
      // Nothing has been read at this point, so the failure is marked as coming before any answer,
      // which lets SendWoken repeat the request if the connection was a reused one.
      return Fail(fmt::format("write: {}", Errno(errno)), true);
    }
    return nullptr;
  }

  // Reads until the head of a final (non-1xx) response is complete.
  Failure* ReadHead(Response& r, bool& closeAfter) {
    // The answer cannot be there the moment the request has left: wait first
    // instead of a read that finds nothing.
    if (buf_.empty() && !gotAny_) {
      if (Failure* f = Await(POLLIN)) return f;
    }
    while (true) {
      size_t end;
      while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
        if (buf_.size() > kMaxHeadBytes) return Fail("response header section too large");
        bool eof = false;
        // After an interim response buf_ can be empty again, but gotAny_ stays true, so a
        // connection lost then does not count as unanswered and the request is not repeated.
        if (Failure* f = ReadMore(eof, buf_.empty() && !gotAny_)) return f;
        if (eof) {
          return Fail(buf_.empty() && !gotAny_ ? "server closed the connection without answering"
                                               : "unexpected EOF in the response header section",
                      buf_.empty() && !gotAny_);
        }
      }
      std::string_view head(buf_.data(), end);
      auto lineEnd = head.find("\r\n");
      std::string_view statusLine = head.substr(0, lineEnd);
      if (statusLine.substr(0, 5) != "HTTP/") return Fail(fmt::format("malformed status line {:?}", statusLine));
      auto sp = statusLine.find(' ');
      std::string_view text = sp == std::string_view::npos ? std::string_view() : Trim(statusLine.substr(sp + 1));
      long code = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + std::min<size_t>(3, text.size()), code);
      // For "HTTP/1.1 403 Forbidden" text is "403 Forbidden" and code is 403. All three characters
      // must have been digits of the number, so "40" is refused, and "099" fails the lower bound.
      // A status line without a space leaves text empty and is refused as well.
      if (ec != std::errc() || p != text.data() + 3 || code < 100) {
        return Fail(fmt::format("malformed status line {:?}", statusLine));
      }
      // 101 counts as final, because no further HTTP/1.1 response head follows a protocol switch.
      // For the others just this head is dropped; a final head that arrived in the same read is
      // then parsed from buf_ without waiting.
      if (code >= 100 && code < 200 && code != 101) {  // interim: the final answer follows
        buf_.erase(0, end + 4);
        continue;
      }
      r.status = code;
      r.statusText = std::string(text);
      // HTTP/1.0 connections are not persistent by default, so such a connection is not kept.
      closeAfter = statusLine.substr(0, 8) == "HTTP/1.0";
      std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
      while (!rest.empty()) {
        auto nl = rest.find("\r\n");
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // Copies are needed: line points into buf_, whose front is erased below. Lines without a
        // colon were skipped above rather than failing the response.
        r.headers.push_back({std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1)))});
      }
      buf_.erase(0, end + 4);
      return nullptr;
    }
  }

  // Reads the body as the head frames it: by length, in chunks, or to EOF.
  Failure* ReadBody(const Request& req, Response& r, bool& closeAfter) {
    // These responses have no body, whatever their headers say. A HEAD answer may state the
    // Content-Length that a GET would have, and waiting for those bytes would block.
    if (req.method == "HEAD" || r.status == 204 || r.status == 304) return nullptr;
    if (auto conn = r.FindHeader("Connection"); conn && ContainsIgnoreCase(*conn, "close")) closeAfter = true;
    // Tested before Content-Length because chunked framing takes precedence when a response
    // carries both.
    if (auto te = r.FindHeader("Transfer-Encoding"); te && ContainsIgnoreCase(*te, "chunked")) {
      return ReadChunked(r.body);
    }
    if (auto cl = r.FindHeader("Content-Length")) {
      std::size_t want = 0;
      auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), want);
      // The whole value must be one number that fits: an empty value, "12, 12" and an overflow all
      // fail.
      if (ec != std::errc() || p != cl->data() + cl->size()) return Fail(fmt::format("bad Content-Length {:?}", *cl));
      // Refused on the announced length alone, before more of the body is buffered.
      if (want > Client::kMaxResponseBytes) return Fail("response body too large");
      while (buf_.size() < want) {
        bool eof = false;
        if (Failure* f = ReadMore(eof, false)) return Partial(r.body, want, f);
        if (eof) return Partial(r.body, want, Fail("unexpected EOF"));
      }
      r.body = buf_.substr(0, want);
      // Bytes beyond the announced length stay in buf_, where Leftover() finds them.
      buf_.erase(0, want);
      return nullptr;
    }
    closeAfter = true;  // the body ends with the connection
    while (true) {
      // Runs before every read, including the one that finds the end of the stream, so a body over
      // the limit is never returned as complete.
      if (buf_.size() > Client::kMaxResponseBytes) return Fail("response body too large");
      bool eof = false;
      if (Failure* f = ReadMore(eof, false)) {
        r.body = std::move(buf_);
        return f;
      }
      if (eof) break;
    }
    r.body = std::move(buf_);
    return nullptr;
  }

  bool Leftover() const { return !buf_.empty(); }

 private:
  Failure* Fail(std::string text, bool beforeAnswer = false) {
    failure_.text = std::move(text);
    failure_.beforeAnswer = beforeAnswer;
    return &failure_;
  }

  Failure* Await(short events) {
    switch (WaitFor(fd_, events, wakeFd_)) {
      case Wait::kReady: return nullptr;
      // Fail() sets the text and beforeAnswer but leaves `cancelled` alone, so the flag set first
      // survives.
      case Wait::kCancelled: failure_.cancelled = true; return Fail("context canceled");
      case Wait::kFailed: return Fail(fmt::format("poll: {}", Errno(errno)));
    }
    return nullptr;
  }

  // Appends what the socket holds, waiting for it; eof when the peer closed.
  Failure* ReadMore(bool& eof, bool beforeAnswer) {
    while (true) {
      // Into a buffer of the stack, then appended: growing buf_ first would
      // zero a whole chunk on every read, and a long poll reads twice.
      std::array<char, kReadChunk> chunk;
      ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
      if (n > 0) {
        buf_.append(chunk.data(), static_cast<size_t>(n));
        gotAny_ = true;
        return nullptr;
      }
      if (n == 0) {
        eof = true;
        return nullptr;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (Failure* f = Await(POLLIN)) return f;
        continue;
      }
      // A peer that has closed an idle connection may answer new data with a reset. Only that
      // error, with nothing received, is marked as coming before an answer.
      return Fail(fmt::format("read: {}", Errno(errno)), beforeAnswer && errno == ECONNRESET);
    }
  }

  // A body that broke off: what came is kept for the caller to judge.
  Failure* Partial(std::string& body, std::size_t want, Failure* f) {
    body = buf_.substr(0, std::min(want, buf_.size()));
    buf_.clear();
    return f;
  }

  // Reads one CRLF-terminated line into `line` (without the CRLF).
  Failure* ReadLine(std::string& line) {
    size_t nl;
    while ((nl = buf_.find("\r\n")) == std::string::npos) {
      if (buf_.size() > kMaxHeadBytes) return Fail("chunk header too large");
      bool eof = false;
      if (Failure* f = ReadMore(eof, false)) return f;
      if (eof) return Fail("unexpected EOF");
    }
    line = buf_.substr(0, nl);
    buf_.erase(0, nl + 2);
    return nullptr;
  }

  Failure* ReadChunked(std::string& body) {
    std::string line;
    while (true) {
      if (Failure* f = ReadLine(line)) return f;
      // The size is hexadecimal and may carry an extension: for "1A;x=1" sizeText is "1A" and size
      // is 26.
      std::string_view sizeText = Trim(std::string_view(line).substr(0, line.find(';')));
      std::size_t size = 0;
      auto [p, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
      if (ec != std::errc() || p != sizeText.data() + sizeText.size()) return Fail("malformed chunk size");
      if (size == 0) {
        // The body runs at least once, because even without trailers a blank line follows the last
        // chunk: "0\r\n\r\n" gives the line "0", then an empty one.
        do {  // trailer fields up to the blank line
          if (Failure* f = ReadLine(line)) return f;
        } while (!line.empty());
        return nullptr;
      }
      if (body.size() + size > Client::kMaxResponseBytes) return Fail("response body too large");
      // The 2 is the CRLF after the chunk's data. For "5\r\nhello\r\n" the loop waits for 7 bytes,
      // 5 are appended to the body and 7 are erased.
      while (buf_.size() < size + 2) {
        bool eof = false;
        if (Failure* f = ReadMore(eof, false)) return f;
        if (eof) {
          // min() keeps a lone CR out of the body: with a size of 5 and "hello\r" received, 5 of
          // the 6 bytes are kept.
          body.append(buf_, 0, std::min(size, buf_.size()));
          buf_.clear();
          return Fail("unexpected EOF");
        }
      }
      body.append(buf_, 0, size);
      buf_.erase(0, size + 2);
    }
  }

  // Both descriptors are borrowed from the Client, which closes them; an Exchange never does.
  int fd_;
  int wakeFd_;
  // Bytes received but not yet consumed. Each parsing step erases what it used from the front, so
  // the next one starts at its own data.
  std::string buf_;
  // Stays true once a byte has arrived, even when buf_ has been emptied since.
  bool gotAny_ = false;
  Failure failure_;
};

std::string RequestBytes(const Request& req, const Url& u) {
  std::string out;
  out.reserve(128 + req.body.size());
  out.append(req.method).append(" ").append(u.target).append(" HTTP/1.1\r\nHost: ").append(u.authority).append("\r\n");
  for (const auto& h : req.headers) out.append(h.name).append(": ").append(h.value).append("\r\n");
  // A POST with an empty body still sends "Content-Length: 0", so the server need not guess
  // whether a body follows; a GET without a body sends no such line.
  if (req.method != "GET" || !req.body.empty()) out.append(fmt::format("Content-Length: {}\r\n", req.body.size()));
  out.append("\r\n").append(req.body);
  return out;
}

}  // namespace

std::optional<std::string> Response::FindHeader(std::string_view name) const {
  for (const auto& h : headers) {
    // The first match in order of arrival wins; later fields of the same name are not joined to
    // it.
    if (EqualsIgnoreCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// If eventfd fails, wakeFd_ is -1; the constructor reports nothing and SendWoken returns the error
// at the first request.
Client::Client() : wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Client::~Client() {
  CloseConnection();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// The source is left with -1 in both descriptors, so its destructor closes nothing; a request sent
// through it fails for want of an eventfd.
Client::Client(Client&& other) noexcept
    : wakeFd_(std::exchange(other.wakeFd_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      authority_(std::move(other.authority_)) {}

Client& Client::operator=(Client&& other) noexcept {
  // Without this test a self-assignment would close the object's own connection and eventfd.
  if (this != &other) {
    CloseConnection();
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = std::exchange(other.wakeFd_, -1);
    fd_ = std::exchange(other.fd_, -1);
    authority_ = std::move(other.authority_);
  }
  return *this;
}

void Client::CloseConnection() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting fd_ makes repeated calls harmless and tells SendWoken to dial again.
  fd_ = -1;
  authority_.clear();
}

Result<Response> Client::Send(const Request& request, Context* ctx) {
  auto r = SendWoken(request, ctx);
  // The cancellation callback is gone: if it ran, its wake-up must not end the
  // next request (a context is never reset, so only a cancelled one can have
  // left one).
  if (ctx != nullptr && ctx->IsCancelled()) {
    std::uint64_t drained = 0;
    // The first read takes the counter and resets it to 0, the next fails with EAGAIN and ends the
    // loop. This relies on EFD_NONBLOCK; a blocking eventfd would hang here.
    while (::read(wakeFd_, &drained, sizeof drained) > 0) {
    }
  }
  return r;
}

Result<Response> Client::SendWoken(const Request& request, Context* ctx) {
  const std::string prefix = fmt::format("{} \"{}\"", MethodWord(request.method), request.url);
  if (ctx != nullptr && ctx->IsCancelled()) return Error(prefix + ": context canceled");
  if (wakeFd_ < 0) return Error(prefix + ": cannot create an eventfd");
  auto url = ParseUrl(request.url);
  if (!url) return url.error().wrap(prefix);
  // Headers are checked before the connection is touched, so a refused request leaves a kept one
  // open.
  for (const auto& h : request.headers) {
    if (h.name.empty() || !IsSafeHeaderText(h.name) || h.name.find(':') != std::string::npos) {
      return Error(fmt::format("{}: invalid header field name {:?}", prefix, h.name));
    }
    if (!IsSafeHeaderText(h.value))
      return Error(fmt::format("{}: invalid header field value for {:?}", prefix, h.name));
  }

  const int wake = wakeFd_;
  // Writing to the eventfd makes a poll that is already blocked return, which setting a flag could
  // not do.
  ScopedCancelCallback onCancel(ctx, [wake] {
    std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });

  const std::string bytes = RequestBytes(request, *url);
  // The authorities are compared as text, so "localhost" and "localhost:80" count as different and
  // the connection is opened anew.
  if (fd_ >= 0 && authority_ != url->authority) CloseConnection();
  // Runs at most twice: a repeat needs a reused connection on the first attempt, and since that
  // one has been closed, the second attempt dials.
  for (int attempt = 0;; ++attempt) {
    const bool reused = fd_ >= 0;
    if (!reused) {
      auto fd = Dial(*url, wakeFd_);
      if (!fd) return fd.error().wrap(prefix);
      fd_ = *fd;
      authority_ = url->authority;
    }
    Exchange x(fd_, wakeFd_);
    Response r;
    bool closeAfter = false;
    Failure* f = x.Write(bytes);
    if (f == nullptr) f = x.ReadHead(r, closeAfter);
    if (f != nullptr) {
      CloseConnection();
      // A kept connection the server closed while idle: once more, afresh.
      if (reused && attempt == 0 && f->beforeAnswer && !f->cancelled) continue;
      return Error(fmt::format("{}: {}", prefix, f->text));
    }
    f = x.ReadBody(request, r, closeAfter);
    if (f != nullptr) {
      CloseConnection();
      // Cancellation is an error even when a partial response was asked for. Otherwise the status
      // and headers are complete by now, so the response can be returned with the reason in
      // bodyError.
      if (f->cancelled || !request.keepPartialResponse) return Error(fmt::format("{}: {}", prefix, f->text));
      r.bodyError = fmt::format("{}: {}", prefix, f->text);
      return r;
    }
    // Bytes beyond the answer mean the stream is out of step: don't reuse it.
    if (closeAfter || x.Leftover()) CloseConnection();
    return r;
  }
}

}  // namespace zx::http::local

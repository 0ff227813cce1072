// The listener is a small HTTP/1.1 server of its own on POSIX sockets rather
// than a general embedded server: what it must do (serve any method, even ones
// a library does not know, read every method's body, put one deadline on a
// whole request, accept a thread per connection up to a cap with the rest
// waiting in a full-size listen backlog, read bodies in large chunks) is in a
// general server's internals or fixed at compile time, where an upgrade could
// change it silently. It needs one answer (200, empty) and two routes, so the
// protocol part is short: RequestParser (http_request_parser.h) reads request
// lines, headers, Content-Length and chunked bodies with no socket; this file
// adds the sockets, 100-continue, keep-alive and the threads.
#include "lambda/telemetry_api_listener.h"

#include "base/sanitizers.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "lambda/http_request_parser.h"

namespace zx::lambda::telemetryapi {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kShutdownDeadline{1};
constexpr std::string_view kExtensionApiEventsPath = "/extension-api-events";
constexpr std::size_t kReadBufferBytes = std::size_t{64} * 1024;
constexpr std::chrono::milliseconds kDrainTime{200};
constexpr std::size_t kDrainBytes = std::size_t{1} * 1024 * 1024;
// How often a connection that waits for a place (a thread, or body room)
// looks again for overdue connections to close.
constexpr std::chrono::milliseconds kEvictPoll{20};
// A chunked body holds room in steps of this size.
constexpr std::size_t kChunkedHoldStep = std::size_t{64} * 1024;

std::string errnoText(int e) { return e == 0 ? "unknown error" : std::error_code(e, std::system_category()).message(); }

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// A growable byte buffer whose bytes start uninitialised. Large buffers get a
// mapping of their own: malloc keeps a freed multi-megabyte block in the
// thread's arena (and raises its own mmap threshold after each), so a few
// large bodies on a few connection threads would stay resident for good.
class Buffer {
 public:
  Buffer() = default;
  ~Buffer() { release(); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  char* data() { return mapped_ != nullptr ? mapped_ : small_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::string_view view() const { return {mapped_ != nullptr ? mapped_ : small_.get(), size_}; }

  // Capacity for n bytes, keeping the content. False when memory runs out.
  // `exact` takes n (page-rounded) instead of doubling: the read-ahead buffer
  // stays within its bound.
  bool reserve(std::size_t n, bool exact = false) {
    if (n <= capacity_) return true;
    std::size_t want = exact ? n : std::max(n, capacity_ * 2);
    if (want < kMapThreshold) {
      auto bigger = std::make_unique_for_overwrite<char[]>(want);
      if (size_ > 0) std::memcpy(bigger.get(), small_.get(), size_);
      small_ = std::move(bigger);
    } else {
      want = (want + kPage - 1) / kPage * kPage;
      void* p = mapped_ != nullptr ? ::mremap(mapped_, capacity_, want, MREMAP_MAYMOVE)
                                   : ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return false;
      if (mapped_ == nullptr && size_ > 0) std::memcpy(p, small_.get(), size_);
      small_.reset();
      mapped_ = static_cast<char*>(p);
    }
    capacity_ = want;
    return true;
  }
  bool resize(std::size_t n) {
    if (!reserve(n)) return false;
    size_ = n;
    return true;
  }
  // Empties the buffer; a large one gives its memory back.
  void clear() {
    size_ = 0;
    if (mapped_ != nullptr) release();
  }

 private:
#if defined(ZX_UNDER_TSAN)
  // ThreadSanitizer does not follow mremap: a mapping moved by one thread and
  // reused by another looks like a race. Under it the heap serves every size.
  static constexpr std::size_t kMapThreshold = SIZE_MAX;
#else
  static constexpr std::size_t kMapThreshold = std::size_t{128} * 1024;
#endif
  static constexpr std::size_t kPage = 4096;

  void release() {
    if (mapped_ != nullptr) ::munmap(mapped_, capacity_);
    mapped_ = nullptr;
    small_.reset();
    size_ = capacity_ = 0;
  }

  std::unique_ptr<char[]> small_;  // below kMapThreshold
  char* mapped_ = nullptr;         // from kMapThreshold on; owned, unmapped by release()
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Time a connection may spend waiting for its peer. Only waiting counts, in
// slices of at most a second: Lambda freezes the whole execution environment
// between invocations, and minutes spent frozen in the middle of a wait must
// not use up a connection's time.
class Budget {
 public:
  enum class Wait { Ready, Expired, Stopped };

  explicit Budget(std::chrono::nanoseconds total) : left_(total) {}

  // Waits until fd has `events`, the budget is spent, or stopFd (if given)
  // becomes readable.
  Wait wait(int fd, short events, int stopFd = -1) {
    for (;;) {
      if (left_ <= std::chrono::nanoseconds::zero()) return Wait::Expired;
      auto slice = std::min<std::chrono::nanoseconds>(left_, 1s);
      pollfd p[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
      auto start = Clock::now();
      int n =
          ::poll(p, stopFd >= 0 ? 2 : 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
      left_ -= std::min<std::chrono::nanoseconds>(Clock::now() - start, slice);
      if (n < 0 && errno != EINTR) return Wait::Ready;  // the next read or write reports the fault
      if (stopFd >= 0 && p[1].revents != 0) return Wait::Stopped;
      if (n > 0 && p[0].revents != 0) return Wait::Ready;
    }
  }

 private:
  std::chrono::nanoseconds left_;
};

std::string Answer(int status, bool close) {
  std::string_view reason = status == 200   ? "OK"
                            : status == 400 ? "Bad Request"
                            : status == 413 ? "Content Too Large"
                            : status == 431 ? "Request Header Fields Too Large"
                            : status == 501 ? "Not Implemented"
                            : status == 503 ? "Service Unavailable"
                                            : "HTTP Version Not Supported";
  char date[40];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // 503 only ever means "no room for the body now": worth a retry soon.
  return fmt::format("HTTP/1.1 {} {}\r\nDate: {}\r\nContent-Length: 0\r\n{}{}\r\n", status, reason, date,
                     status == 503 ? "Retry-After: 1\r\n" : "", close ? "Connection: close\r\n" : "");
}

// How reading a request ended.
struct ReadOutcome {
  enum Kind {
    Read,      // whole, its body in the caller's buffer
    TooLarge,  // whole, its body over the listener's cap: counted, not kept
    Gone,      // the peer left (or went silent) before a whole head came
    Refused,   // the parser refused it; `status` and `why` say why
    Failed,    // the body broke off (peer gone, deadline, out of memory)
    NoRoom,    // its body found no room among the bodies in flight
  } kind = Read;
  RequestHead head;
  bool headSeen = false;
  std::uint64_t size = 0;  // bytes of body seen
  int status = 0;
  std::string why;  // for Refused and Failed
};

// One accepted connection: its socket, the bytes read ahead of the parser and
// the parser. Used by one thread only.
class Connection {
 public:
  Connection(int fd, int stopFd, const ListenerOptions& options) : fd_(fd), stopFd_(stopFd), options_(options) {}

  // Whether bytes of a next request have already come (pipelined).
  bool hasPending() const { return pending() > 0; }

  // Waits (idle) for the first bytes of a request. False when the peer
  // closed, the idle time ran out or the listener stops.
  bool waitForRequest() {
    if (pending() > 0) return true;
    Budget idle(options_.idleTimeout);
    // Senders wait for each answer before the next request: a read straight
    // after one would find nothing, so wait for data first.
    if (idle.wait(fd_, POLLIN, stopFd_) != Budget::Wait::Ready) return false;
    return recvMore(&idle, stopFd_) == Io::Data;
  }

  // Reads one whole request; its body goes into `body` while within the cap,
  // with room for it held through `hold` (the bytes kept; false: no room).
  ReadOutcome readRequest(Buffer& body, const std::function<bool(std::size_t)>& hold) {
    ReadOutcome out;
    body.clear();
    bool keep = true;
    std::size_t held = 0;
    Budget budget(options_.requestDeadline);
    for (;;) {
      auto step = parser_.Feed(std::string_view(in_.data() + head_, pending()));
      head_ += step.consumed;
      switch (step.event) {
        case RequestParser::Event::Head:
          out.head = parser_.head();
          out.headSeen = true;
          // A body of known size holds its room before a byte of it is read
          // (and before a 100 Continue asks for it).
          if (!out.head.chunked && out.head.contentLength > 0 && out.head.contentLength <= options_.maxBodyBytes) {
            held = static_cast<std::size_t>(out.head.contentLength);
            if (!hold(held)) {
              out.kind = ReadOutcome::NoRoom;
              return out;
            }
          }
          if (out.head.expectContinue && (out.head.chunked || out.head.contentLength > 0) && pending() == 0) {
            send("HTTP/1.1 100 Continue\r\n\r\n");
          }
          continue;
        case RequestParser::Event::Body: {
          const std::string_view data = parser_.body();
          if (keep && data.size() > options_.maxBodyBytes - body.size()) {
            keep = false;
            body.clear();  // gives a large buffer's memory back
            held = 0;
            (void)hold(0);
          }
          if (keep) {
            const std::size_t at = body.size();
            if (at + data.size() > held) {  // chunked: room in steps, within maxBodyBytes
              held = std::min(options_.maxBodyBytes,
                              (at + data.size() + kChunkedHoldStep - 1) / kChunkedHoldStep * kChunkedHoldStep);
              if (!hold(held)) {
                out.kind = ReadOutcome::NoRoom;
                return out;
              }
            }
            if (!body.resize(at + data.size())) return Failed(out, Io::Failed);
            std::memcpy(body.data() + at, data.data(), data.size());
          }
          continue;
        }
        case RequestParser::Event::Done:
          out.size = parser_.bodyBytes();
          out.kind = keep ? ReadOutcome::Read : ReadOutcome::TooLarge;
          return out;
        case RequestParser::Event::Refused:
          out.size = parser_.bodyBytes();
          out.kind = ReadOutcome::Refused;
          out.status = parser_.status();
          out.why = parser_.reason();
          return out;
        case RequestParser::Event::NeedMore:
          if (Io io = recvMore(&budget); io != Io::Data) {
            out.size = parser_.bodyBytes();
            if (!out.headSeen) {
              out.kind = ReadOutcome::Gone;
              return out;
            }
            return Failed(out, io);
          }
          continue;
      }
    }
  }

  // After the answer to a refusal, before the socket closes: ends our side and
  // drops what the peer still sends, for a moment and up to a bound. Closing
  // with unread bytes would make the kernel reset the connection, and the
  // reset can overtake the answer on its way to the peer.
  void drainBeforeClose() {
    ::shutdown(fd_, SHUT_WR);
    Budget budget(kDrainTime);
    std::size_t dropped = 0;
    char scratch[16384];
    while (dropped < kDrainBytes) {
      std::size_t got = 0;
      if (recvInto(scratch, sizeof scratch, got, &budget, stopFd_) != Io::Data) return;
      dropped += got;
    }
  }

  bool send(std::string_view data) {
    Budget budget(options_.requestDeadline);
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (budget.wait(fd_, POLLOUT) != Budget::Wait::Ready) return false;
      } else {
        return false;
      }
    }
    return true;
  }

 private:
  enum class Io { Data, Eof, TimedOut, Stopped, Failed };

  std::size_t pending() const { return in_.size() - head_; }

  // Reads whatever the socket has into dst, waiting within the budget.
  Io recvInto(char* dst, std::size_t n, std::size_t& got, Budget* budget, int stopFd = -1) {
    for (;;) {
      ssize_t r = ::recv(fd_, dst, n, 0);
      if (r > 0) {
        got = static_cast<std::size_t>(r);
        return Io::Data;
      }
      if (r == 0) return Io::Eof;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::Failed;
      switch (budget->wait(fd_, POLLIN, stopFd)) {
        case Budget::Wait::Ready: break;
        case Budget::Wait::Expired: return Io::TimedOut;
        case Budget::Wait::Stopped: return Io::Stopped;
      }
    }
  }

  // Appends what the socket has to the read-ahead buffer.
  Io recvMore(Budget* budget, int stopFd = -1) {
    if (head_ == in_.size()) {
      head_ = 0;
      in_.resize(0);
    } else if (head_ > 0 && in_.capacity() - in_.size() < 4096) {
      std::memmove(in_.data(), in_.data() + head_, pending());
      in_.resize(pending());
      head_ = 0;
    }
    if (in_.capacity() - in_.size() < 4096 && !in_.reserve(std::max(in_.size() + 4096, kReadBufferBytes), true)) {
      return Io::Failed;
    }
    std::size_t got = 0;
    std::size_t used = in_.size();
    Io io = recvInto(in_.data() + used, in_.capacity() - used, got, budget, stopFd);
    if (io == Io::Data) in_.resize(used + got);
    return io;
  }

  ReadOutcome& Failed(ReadOutcome& out, Io io) {
    out.kind = ReadOutcome::Failed;
    out.why = io == Io::Eof        ? "unexpected EOF"
              : io == Io::TimedOut ? fmt::format("request not complete within {}", FormatSpan(options_.requestDeadline))
                                   : "connection failed";
    return out;
  }
  static std::string FormatSpan(std::chrono::milliseconds d) {
    return d.count() % 1000 == 0 ? fmt::format("{}s", d.count() / 1000) : fmt::format("{}ms", d.count());
  }

  const int fd_;
  const int stopFd_;
  const ListenerOptions& options_;
  RequestParser parser_;
  Buffer in_;  // bytes read ahead; in_[head_, size) not yet parsed
  std::size_t head_ = 0;
};
}  // namespace

struct TelemetryApiListener::Server {
  UniqueFd listenFd;  // closed by the serving thread when it stops accepting
  UniqueFd stopFd;    // an eventfd, readable once Shutdown has been called
  std::string address;
};

namespace {

// The errno-like cause of an OpenServer failure when the host did not resolve.
constexpr int kLookupFailed = -1;

// Opens the listening socket for "host:port" (an empty host: every interface).
// On failure `cause` is the errno of the last step tried, or kLookupFailed.
Result<std::shared_ptr<TelemetryApiListener::Server>> OpenServer(const std::string& address, int& cause) {
  auto colon = address.rfind(':');
  const std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  // IPv4 for every interface: the platform reaches the listener over IPv4,
  // and an IPv6 socket would fail where IPv6 is off.
  const std::string bindHost = host.empty() ? "0.0.0.0" : host;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(bindHost.c_str(), port.c_str(), &hints, &found);
  std::unique_ptr<addrinfo, AddrInfoDeleter> keep(found);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? errnoText(errno) : gai_strerror(rc);
    cause = kLookupFailed;
    return Error(fmt::format("listen tcp {}: lookup {}: {}", address, bindHost, why));
  }
  int lastErrno = 0;
  const char* lastStep = "socket";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (fd.get() < 0) {
      lastErrno = errno;
      lastStep = "socket";
      continue;
    }
    // Only SO_REUSEADDR (a restart while old connections sit in TIME_WAIT),
    // never SO_REUSEPORT: a second process must not share the port silently.
    int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      lastErrno = errno;
      lastStep = "bind";
      continue;
    }
    // A full-size backlog: connections beyond the cap wait there, not reset.
    if (::listen(fd.get(), SOMAXCONN) != 0) {
      lastErrno = errno;
      lastStep = "listen";
      continue;
    }
    UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stop.get() < 0) {
      cause = errno;
      return Error(fmt::format("listen tcp {}: eventfd: {}", address, errnoText(errno)));
    }
    auto server = std::make_shared<TelemetryApiListener::Server>();
    server->listenFd = std::move(fd);
    server->stopFd = std::move(stop);
    server->address = address;
    return server;
  }
  cause = lastErrno;
  return Error(fmt::format("listen tcp {}: {}: {}", address, lastStep, errnoText(lastErrno)));
}

// The addresses to try, in order, after `address` ("host:port") failed with
// `cause`: the same host on another port when the port is taken, then the
// loopback address on the port and on another port. The Telemetry API of
// local emulators delivers to 127.0.0.1:<port of the URI>, and a sandbox
// whose name does not resolve (a container without the host entry) is such a
// place. On Lambda itself the name resolves and only a taken port needs
// another.
std::vector<std::string> FallbackAddresses(const std::string& address, int cause) {
  const std::string host = address.substr(0, address.rfind(':'));
  const std::string port = address.substr(address.rfind(':') + 1);
  std::vector<std::string> out;
  if (cause == EADDRINUSE && port != "0") out.push_back(host + ":0");
  if (host != "127.0.0.1") {
    if (port != "0") out.push_back("127.0.0.1:" + port);
    out.push_back("127.0.0.1:0");
  }
  return out;
}

// The room for bodies in flight holds at least one body of the largest size
// kept, else such a body could never be read.
ListenerOptions WithRoomForOneBody(ListenerOptions o) {
  o.maxBodyBytesInFlight = std::max(o.maxBodyBytesInFlight, o.maxBodyBytes);
  return o;
}

// Connections waiting in a listening socket's accept queue; at least 1 (the
// caller saw it readable), also when the kernel cannot say.
std::size_t AcceptQueueLength(int listenFd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(listenFd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 1;
  return std::max<std::size_t>(info.tcpi_unacked, 1);  // for a listener: the accept queue
}

// Calls its function when it leaves scope, however it leaves.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

// Whether n is 1, 10, 100, ...: warnings at those counts only, so that a
// neighbour opening sockets cannot fill the log.
bool PowerOfTen(std::uint64_t n) {
  std::uint64_t mark = 1;
  while (mark * 10 <= n) mark *= 10;
  return n == mark;
}

// The port a listening socket was bound to; 0 when it cannot be read.
int BoundPort(int fd) {
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return 0;
  return ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                                           : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
}

}  // namespace

TelemetryApiListener::TelemetryApiListener(EventsConsumer eventsConsumer,
                                           ExtensionApiEventsConsumer extensionApiEventsConsumer,
                                           ListenerOptions options)
    : EventsConsumer_(std::move(eventsConsumer)),
      ExtensionApiEventsConsumer_(std::move(extensionApiEventsConsumer)),
      options_(WithRoomForOneBody(options)) {}

std::unique_ptr<TelemetryApiListener> NewTelemetryApiListener(EventsConsumer eventsConsumer,
                                                              ExtensionApiEventsConsumer extensionApiEventsConsumer,
                                                              ListenerOptions options) {
  return std::make_unique<TelemetryApiListener>(std::move(eventsConsumer), std::move(extensionApiEventsConsumer),
                                                options);
}

std::string listenOnAddress(bool listenAllInterfaces, int port) {
  if (listenAllInterfaces) return fmt::format(":{}", port);
  return fmt::format("{}:{}", kSandboxHost, port);
}

TelemetryApiListener::~TelemetryApiListener() {
  bool running = false;
  {
    std::lock_guard lock(mutex_);
    running = httpServer_ != nullptr;
  }
  if (running) Shutdown();
  {
    // A Shutdown that gave up has still asked everything to stop.
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return !serving_ && connections_ == 0; });
  }
  if (servingThread_.joinable()) servingThread_.join();
}

std::string TelemetryApiListener::Start() {
  const std::string address = listenOnAddress(options_.listenAllInterfaces, options_.port);
  AppLog().Info("[listener:Start] Starting on address" + address);
  std::string uri = fmt::format("http://{}:{}/", kSandboxHost, options_.port);
  {
    std::lock_guard lock(mutex_);
    if (started_) return uri;
    started_ = true;
  }
  // The socket is open before Start returns, so the subscription that follows
  // can never race the first batch.
  int cause = 0;
  auto server = OpenServer(address, cause);
  if (!server) {
    // Whatever can be bound beats no listener: the subscription names it.
    const std::string firstFailure = server.error().message();
    std::string failures = firstFailure;
    for (const std::string& other : FallbackAddresses(address, cause)) {
      int otherCause = 0;
      server = OpenServer(other, otherCause);
      if (server) {
        AppLog().Warn(fmt::format("[listener:Start] Listening on {}:{} instead: {}", other.substr(0, other.rfind(':')),
                                  BoundPort((*server)->listenFd.get()), firstFailure));
        break;
      }
      failures += "; " + server.error().message();
    }
    if (!server) server = Error(failures);
  }
  std::string failure;
  if (server) {
    if (const int port = BoundPort((*server)->listenFd.get()); port != 0) {
      uri = fmt::format("http://{}:{}/", kSandboxHost, port);
    }
    std::lock_guard lock(mutex_);
    try {
      serving_ = true;
      servingThread_ = std::thread([this, s = *server] { serve(s); });
      httpServer_ = *server;
    } catch (const std::system_error& e) {
      serving_ = false;
      failure = fmt::format("listen tcp {}: {}", address, e.what());
    }
  } else {
    failure = server.error().message();
  }
  if (!failure.empty()) {
    {
      std::lock_guard lock(mutex_);
      startFailure_ = failure;
    }
    AppLog().Error("[listener:servtask] Unexpected stop on Http Server:" + failure);
    Shutdown();
  }
  return uri;
}

std::string TelemetryApiListener::StartFailure() const {
  std::lock_guard lock(mutex_);
  return startFailure_;
}

void TelemetryApiListener::serve(const std::shared_ptr<Server>& server) {
  std::string failure = acceptLoop(server);
  server->listenFd.reset();  // new connections are refused from here on
  if (failure.empty()) {
    // Closed on request: the line comes once the last connection has ended,
    // so that a Shutdown that succeeds has it logged.
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return connections_ == 0; });
    }
    AppLog().Info("[listener:servtask] Http Server closed:server closed");
  } else {
    AppLog().Error("[listener:servtask] Unexpected stop on Http Server:" + failure);
  }
  {
    std::lock_guard lock(mutex_);
    serving_ = false;
  }
  cv_.notify_all();
  if (!failure.empty()) Shutdown();
}

std::string TelemetryApiListener::acceptLoop(const std::shared_ptr<Server>& keep) {
  Server& server = *keep;
  for (;;) {
    pollfd p[2] = {{server.listenFd.get(), POLLIN, 0}, {server.stopFd.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fmt::format("accept tcp {}: poll: {}", server.address, errnoText(errno));
    }
    if (p[1].revents != 0) return {};
    {
      // A connection is waiting. At the cap it waits in the backlog until a
      // thread is free; connections whose request is overdue make room,
      // oldest first and as many as wait, so that sockets that send nothing,
      // one byte or a trickle cannot keep the platform's POST out.
      std::unique_lock lock(mutex_);
      while (!stopping_ && connections_ >= options_.maxConnections) {
        evictOverdue(AcceptQueueLength(server.listenFd.get()), 0, false);
        cv_.wait_for(lock, kEvictPoll);
      }
      if (stopping_) return {};
    }
    UniqueFd fd(::accept4(server.listenFd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd.get() < 0) {
      switch (errno) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: {
          // Out of descriptors or memory for now: the connection stays queued;
          // try again shortly rather than spin.
          pollfd stop{server.stopFd.get(), POLLIN, 0};
          ::poll(&stop, 1, 100);
          continue;
        }
        case EAGAIN:
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH: continue;
        default: return fmt::format("accept tcp {}: {}", server.address, errnoText(errno));
      }
    }
    int yes = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    SlotRef slot;
    {
      std::lock_guard lock(mutex_);
      ++connections_;
      slot = slots_.insert(slots_.end(), Slot{.fd = fd.get(), .since = Clock::now()});
    }
    try {
      std::thread([this, keep, slot] { serveConnection(keep, slot); }).detach();
      (void)fd.release();
    } catch (const std::system_error& e) {
      leaveSlots(slot);
      connectionEnded();
      AppLog().Error(std::string("Telemetry API Listener: cannot serve a connection:") + e.what());
    }
  }
}

void TelemetryApiListener::connectionEnded() {
  // Notified under the lock: connection threads are detached, and once the
  // count reaches zero the destructor may run and take the condition
  // variable with it as soon as it gets the lock.
  std::lock_guard lock(mutex_);
  --connections_;
  cv_.notify_all();
}

void TelemetryApiListener::leaveSlots(SlotRef slot) {
  std::lock_guard lock(mutex_);
  bodyBytesInFlight_ -= slot->bodyBytes;
  slots_.erase(slot);
  cv_.notify_all();
}

void TelemetryApiListener::serveConnection(const std::shared_ptr<Server>& server, SlotRef slot) {
  UniqueFd fd(slot->fd);
  try {
    Connection conn(fd.get(), server->stopFd.get(), options_);
    Buffer body;
    auto hold = [this, slot](std::size_t bytes) { return holdBody(slot, bytes); };
    for (;;) {
      // Waiting for the request's first byte (or the rest of it): at the cap
      // the accept loop may close this connection meanwhile (evictOverdue).
      if (!conn.hasPending() && !conn.waitForRequest()) break;
      // From a request's first byte until its answer has gone (or the
      // connection is given up) the listener is not quiet (AwaitQuiet): the
      // platform's last push may be on its way in. A forwarded event is not
      // telemetry, and stops counting once it is known for one.
      bool counted = true;
      {
        std::lock_guard lock(mutex_);
        ++handling_;
      }
      auto uncount = [this, &counted] {
        if (!counted) return;
        counted = false;
        std::lock_guard lock(mutex_);
        --handling_;
        lastHandled_ = Clock::now();
        cv_.notify_all();
      };
      const ScopeExit handled(uncount);
      ReadOutcome outcome = conn.readRequest(body, hold);
      bool evicted = false;
      {
        std::lock_guard lock(mutex_);
        slot->waitingOnPeer = false;
        evicted = slot->evicted;
      }
      // Closed to make room: the line was written by the one that closed it.
      if (evicted || outcome.kind == ReadOutcome::Gone) break;
      if (outcome.kind == ReadOutcome::NoRoom) {
        std::uint64_t refusals = 0;
        {
          std::lock_guard lock(mutex_);
          refusals = ++refusals_;
        }
        if (PowerOfTen(refusals)) {
          AppLog().Warnf(
              "Telemetry API Listener: no room for a body of {} bytes beside the {} bytes in flight; answered 503 ({} "
              "so far)",
              outcome.head.contentLength, options_.maxBodyBytesInFlight, refusals);
        }
        body.clear();
        (void)holdBody(slot, 0);
        if (conn.send(Answer(503, true))) conn.drainBeforeClose();
        break;
      }
      if (outcome.kind == ReadOutcome::Refused) {
        // The stream cannot be trusted for another request: answer and close.
        // A head that cannot be read gets its status and no line (anyone may
        // connect); a body over the limit gets a warning; a body whose framing
        // broke is answered 200, with its error line, as every read body is.
        int status = outcome.headSeen && outcome.status != 413 ? 200 : outcome.status;
        if (outcome.status == 413) {
          AppLog().Warnf("Telemetry API Listener: request refused: {}", outcome.why);
        } else if (outcome.headSeen) {
          AppLog().Error("Telemetry API Listener: error reading body:" + outcome.why);
        }
        body.clear();
        (void)holdBody(slot, 0);
        if (conn.send(Answer(status, true))) conn.drainBeforeClose();
        break;
      }
      switch (outcome.kind) {
        case ReadOutcome::Read:
          if (outcome.head.path == kExtensionApiEventsPath) uncount();
          handleRequest(outcome.head.path, body.view());
          break;
        case ReadOutcome::TooLarge:
          AppLog().Warnf(
              "Telemetry API Listener: request body of {} bytes is larger than the {}-byte limit; batch dropped",
              outcome.size, options_.maxBodyBytes);
          break;
        default: AppLog().Error("Telemetry API Listener: error reading body:" + outcome.why); break;
      }
      body.clear();
      (void)holdBody(slot, 0);
      const bool close = outcome.head.close || outcome.kind == ReadOutcome::Failed || stopping_.load();
      if (!conn.send(Answer(200, close)) || close) break;
      {
        std::lock_guard lock(mutex_);
        slot->since = Clock::now();
        slot->waitingOnPeer = true;
      }
    }
  } catch (const std::exception& e) {
    AppLog().Error(std::string("Telemetry API Listener: error serving a connection:") + e.what());
  }
  // Out of slots_ before the descriptor closes: an eviction shuts down
  // descriptors found there, and a closed number may be reused at once.
  leaveSlots(slot);
  fd.reset();
  connectionEnded();
}

void TelemetryApiListener::evictOverdue(std::size_t count, std::size_t bytes, bool forBytes) {
  // What the closings in progress will give back counts first.
  for (const Slot& s : slots_) {
    if (!s.evicted) continue;
    count -= std::min<std::size_t>(count, 1);
    bytes -= std::min(bytes, s.bodyBytes);
  }
  if (forBytes ? bytes == 0 : count == 0) return;
  const auto overdue = Clock::now() - options_.yieldSlotAfter;
  std::vector<Slot*> candidates;
  for (Slot& s : slots_) {
    if (!s.evicted && s.waitingOnPeer && s.since <= overdue && (!forBytes || s.bodyBytes > 0)) {
      candidates.push_back(&s);
    }
  }
  std::sort(candidates.begin(), candidates.end(), [](const Slot* a, const Slot* b) { return a->since < b->since; });
  for (Slot* s : candidates) {
    if (forBytes ? bytes == 0 : count == 0) break;
    s->evicted = true;
    // Wakes its thread (the socket reads as ended); the thread still owns and
    // closes it, and cannot close it before leaving slots_ under mutex_.
    ::shutdown(s->fd, SHUT_RDWR);
    count -= std::min<std::size_t>(count, 1);
    bytes -= std::min(bytes, s->bodyBytes);
    if (!PowerOfTen(++evictions_)) continue;
    if (forBytes) {
      AppLog().Warnf(
          "Telemetry API Listener: {} bytes of bodies in flight; closed a connection whose request had not come whole "
          "within {} ms ({} so far)",
          options_.maxBodyBytesInFlight, options_.yieldSlotAfter.count(), evictions_);
    } else {
      AppLog().Warnf(
          "Telemetry API Listener: all {} connections in use; closed one whose request had not come whole within {} ms "
          "({} so far)",
          options_.maxConnections, options_.yieldSlotAfter.count(), evictions_);
    }
  }
}

bool TelemetryApiListener::holdBody(SlotRef slot, std::size_t bytes) {
  std::unique_lock lock(mutex_);
  if (bytes <= slot->bodyBytes) {
    bodyBytesInFlight_ -= slot->bodyBytes - bytes;
    slot->bodyBytes = bytes;
    cv_.notify_all();
    return true;
  }
  const std::size_t more = bytes - slot->bodyBytes;
  const std::size_t cap = options_.maxBodyBytesInFlight;
  auto fits = [&] { return more <= cap - bodyBytesInFlight_; };  // the sum never exceeds cap
  if (more > cap) return false;
  if (!fits()) {
    // Smallest first: a platform batch goes ahead of large bodies, and
    // overdue holders are closed to make room meanwhile.
    const auto mine = roomWaiters_.emplace(more, ++tickets_);
    const auto start = Clock::now();
    const auto deadline = start + options_.bodyRoomWait;
    slot->waitingOnPeer = false;
    bool got = false;
    for (;;) {
      if (fits() && roomWaiters_.begin() == mine) {
        got = true;
        break;
      }
      if (stopping_ || slot->evicted || Clock::now() >= deadline) break;
      if (!fits()) evictOverdue(0, more - (cap - bodyBytesInFlight_), true);
      cv_.wait_until(lock, std::min(deadline, Clock::now() + kEvictPoll));
    }
    roomWaiters_.erase(mine);
    cv_.notify_all();  // the next smallest may fit now
    // Time spent waiting for room is ours, not the peer's.
    slot->waitingOnPeer = true;
    slot->since += Clock::now() - start;
    if (!got) return false;
  }
  bodyBytesInFlight_ += more;
  slot->bodyBytes = bytes;
  return true;
}

void TelemetryApiListener::Shutdown() {
  AppLog().Info("Stopping Telemetry API Listener");
  std::lock_guard serial(shutdownMutex_);
  std::unique_lock lock(mutex_);
  if (!httpServer_) return;
  if (!stopping_) {
    stopping_ = true;
    // Wakes the accept loop and every idle connection; stays readable.
    std::uint64_t one = 1;
    (void)!::write(httpServer_->stopFd.get(), &one, sizeof one);
    cv_.notify_all();
  }
  if (!cv_.wait_for(lock, kShutdownDeadline, [this] { return !serving_ && connections_ == 0; })) {
    lock.unlock();
    AppLog().Error(fmt::format(
        "Telemetry API Listener: failed to shutdown http server gracefully:requests still in progress after {}s",
        kShutdownDeadline.count()));
    return;
  }
  httpServer_.reset();
}

bool TelemetryApiListener::AwaitQuiet(std::chrono::milliseconds quiet, Clock::time_point giveUpAt) {
  std::unique_lock lock(mutex_);
  if (!httpServer_ || stopping_) return true;
  const auto asked = Clock::now();
  for (;;) {
    const auto quietAt = std::max(asked, lastHandled_) + quiet;
    const auto now = Clock::now();
    if (handling_ == 0 && now >= quietAt) return true;
    // Out of time: quiet as far as can be told unless something came meanwhile.
    if (now >= giveUpAt) return handling_ == 0 && lastHandled_ <= asked;
    cv_.wait_until(lock, handling_ == 0 ? std::min(quietAt, giveUpAt) : giveUpAt);
  }
}

void TelemetryApiListener::handleRequest(std::string_view path, std::string_view body) {
  // A consumer that throws must not take the process down, nor change the answer.
  try {
    if (path == kExtensionApiEventsPath) {
      handleExtensionApiRequest(body);
    } else {
      handleTelemetryApiRequest(body);
    }
  } catch (const std::exception& e) {
    AppLog().Error(std::string("Telemetry API Listener: error handling request:") + e.what());
  } catch (...) {
    AppLog().Error("Telemetry API Listener: error handling request:unknown exception");
  }
}

void TelemetryApiListener::handleTelemetryApiRequest(std::string_view body) {
  // The body line is written together with the line that follows it (the
  // count or the decoding error): one write for both.
  std::string bodyLine;
  if (log::Entry::Enabled(log::Level::Info)) {
    std::string hidden;
    std::string_view shown = body;
    if (options_.hideFunctionRecords) {
      hidden = WithoutFunctionRecords(body, options_.loggedBodyBytes + 1);
      shown = hidden;
    }
    if (shown.size() <= options_.loggedBodyBytes) {
      bodyLine = AppLog().Format(log::Level::Info, fmt::format("Telemetry API Listener Events: {}", shown));
    } else {
      // Cut at a character boundary, with the full size, so that a large batch
      // costs neither megabytes of log nor the time to write them.
      std::size_t cut = options_.loggedBodyBytes;
      while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
      bodyLine = AppLog().Format(log::Level::Info, fmt::format("Telemetry API Listener Events: {}... ({} bytes in all)",
                                                               shown.substr(0, cut), body.size()));
    }
  }
  Status s = DecodeTelemetryBatch(
      body,
      [&bodyLine](size_t n) {
        log::WriteLines(
            {bodyLine, AppLog().Format(log::Level::Info,
                                       fmt::format("Telemetry API Listener: received {} telemetry events\n", n))});
        bodyLine.clear();
      },
      [this](const TelemetryApiEvent& e) { EventsConsumer_(e); },
      [](size_t index, const std::string& why) {
        AppLog().Warnf("Telemetry API Listener: dropped telemetry event {} of the batch: {}", index, why);
      });
  if (!s) {
    log::WriteLines(
        {bodyLine, AppLog().Format(log::Level::Warning,
                                   fmt::format("Telemetry API Listener: error unmarshalling Telemetry Events: {}\n",
                                               s.error().message()))});
  }
}

void TelemetryApiListener::handleExtensionApiRequest(std::string_view body) {
  Status s = DecodeNextEventBatch(
      body, [](size_t n) { AppLog().Infof("Telemetry API Listener: received {} extension api events\n", n); },
      [this](const NextEventResponse& e) { ExtensionApiEventsConsumer_(e); },
      [](size_t index, const std::string& why) {
        AppLog().Warnf("Telemetry API Listener: dropped extension api event {} of the batch: {}", index, why);
      });
  if (!s) AppLog().Warnf("Telemetry API Listener: error unmarshalling Extension API Event: {}\n", s.error().message());
}

}  // namespace zx::lambda::telemetryapi

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "lambda/events.h"

namespace zx::lambda::telemetryapi {

// Receives each decoded event. The reference is valid only during the call.
using EventsConsumer = std::function<void(const TelemetryApiEvent&)>;
using ExtensionApiEventsConsumer = std::function<void(const NextEventResponse&)>;

inline constexpr int kListenerPort = 4323;
// The name under which the Lambda platform reaches the extension's own network
// interface inside the execution environment.
inline constexpr std::string_view kSandboxHost = "sandbox.localdomain";

struct ListenerOptions {
  // Every interface (":4323") instead of the sandbox's own name; local test
  // environments ask for it.
  bool listenAllInterfaces = false;
  // 4323 unless ZELKOR_LISTENER_PORT names another; 0 takes any free port
  // (tests). The URI that Start returns names the port actually bound.
  int port = kListenerPort;
  // Connections served at once, each on a thread of its own. The platform
  // uses one or two; further connections wait in the listen backlog.
  std::size_t maxConnections = 256;
  // A request's head and body must have arrived this long after its first
  // byte, so that a slow sender cannot hold a thread.
  std::chrono::milliseconds requestDeadline{10'000};
  // An idle keep-alive connection is closed after this.
  std::chrono::milliseconds idleTimeout{60'000};
  // The platform sends a whole request at once. At the cap (of connections,
  // or of body bytes in flight), a connection whose request has not arrived
  // whole this long after it began waiting for it (at accept, or after its
  // last answer) gives its place up: it is closed, oldest first, as many as
  // wait for a place. Silent, one-byte and trickling senders alike.
  std::chrono::milliseconds yieldSlotAfter{250};
  // The Telemetry API posts at most twice the subscription's maxBytes (at
  // most 1 MiB) at once; a larger body is read and dropped with a warning
  // (beyond ParserLimits::maxBodyBytes it is refused unread).
  std::size_t maxBodyBytes = std::size_t{4} * 1024 * 1024;
  // Body bytes kept by all connections together (at least maxBodyBytes). A
  // request whose body would go beyond waits (the smallest body first), while
  // overdue connections that hold body bytes are closed to make room; after
  // bodyRoomWait it is answered 503 with Retry-After: 1 and the connection
  // closes (the Telemetry API retries a failed push with backoff). A platform
  // batch (at most twice the subscription's 256 KiB) is small beside a
  // hostile sender's 4 MiB, so it goes first.
  std::size_t maxBodyBytesInFlight = std::size_t{8} * 1024 * 1024;
  std::chrono::milliseconds bodyRoomWait{1'000};
  // The telemetry body's info line shows at most this much of the body.
  std::size_t loggedBodyBytes = 4096;
  // The subscription asks for the function's log lines: they are the
  // customer's data, and the body line shows each "function" record as a
  // placeholder.
  bool hideFunctionRecords = false;
};

// The extension's own HTTP endpoint. The Telemetry API POSTs batches of
// platform events to it ("/" and every path but one); any local sender may
// post batches of Extensions API events to "/extension-api-events". Every
// method is served alike. A batch that is JSON is decoded event by event (an
// event that breaks a field rule is dropped with a warning), and its events go
// one at a time, in order, to the matching consumer on the connection's own
// thread. Every request that can be read as HTTP/1.x is answered 200 with an
// empty body, whatever happened; problems are only logged. A body over the
// parser's limit is refused (413), unread.
//
// Owns the listening socket, the serving thread (which accepts) and one
// thread per connection, at most maxConnections at once; at the cap,
// connections whose request is overdue (see yieldSlotAfter) are closed to
// make room for those that wait. Memory is bounded: each connection reads
// ahead at most ParserLimits::maxHeadBytes plus 8 KiB, and the bodies kept
// add up to at most maxBodyBytesInFlight. Thread-safety: Start
// is called once, by the owner. Shutdown may be called from any thread, also
// from two at once (the serving thread after an unexpected stop, the owner's
// shutdown thread); the calls are serialised. The consumers run on several
// connection threads at once, beside the owner's threads, and must be safe
// for that: the listener adds no lock around them.
class TelemetryApiListener {
 public:
  TelemetryApiListener(EventsConsumer eventsConsumer, ExtensionApiEventsConsumer extensionApiEventsConsumer,
                       ListenerOptions options = {});
  // Stops the server if it still runs and waits for every thread of the
  // listener (and so for consumer calls in progress) to end. The extension
  // never destroys its listener.
  ~TelemetryApiListener();
  TelemetryApiListener(const TelemetryApiListener&) = delete;
  TelemetryApiListener& operator=(const TelemetryApiListener&) = delete;

  // Opens the socket, starts the serving thread and returns the URI the
  // platform delivers to: "http://sandbox.localdomain:<port bound>/" whatever
  // interface was bound, since the Telemetry API accepts no other host (and
  // delivers to the sandbox's own interface, where every-interface binds
  // listen too). When the address cannot be bound it binds what it can: the
  // same host on another port when the port is taken, else 127.0.0.1 on the
  // port, then on another port; one warning line says what and why. Cannot
  // fail: when nothing can be bound, the serving task's error line says why,
  // Shutdown follows and StartFailure() tells the owner. A second call
  // starts nothing.
  std::string Start();

  // Empty when Start bound an address and began serving; else why nothing
  // was bound (the owner then subscribes nothing).
  std::string StartFailure() const;

  // Stops accepting connections, closes idle ones and waits at most 1 s for
  // the requests in progress (and their consumer calls) to finish. On time-out
  // logs an error and keeps the server, so that a later call can wait again.
  void Shutdown();

  // Waits until no request is in progress (from its first byte to its
  // answer; forwarded Extensions API events aside) and none has ended for
  // `quiet` (counted from this call at the earliest), or until `giveUpAt`.
  // False when it gave up while a request was in progress or after one had
  // come during the wait. The owner calls it at SHUTDOWN: the platform may deliver
  // the last reports just after it hands the event out. Returns at once when
  // nothing is served.
  bool AwaitQuiet(std::chrono::milliseconds quiet, std::chrono::steady_clock::time_point giveUpAt);

  struct Server;  // the listening socket and the stop signal; defined in the .cpp

 private:
  struct Slot {
    int fd = -1;  // owned by its connection thread, which closes it only after leaving slots_
    // When the connection began waiting for its current request, moved on by
    // the time it then spent waiting for body room.
    std::chrono::steady_clock::time_point since;
    bool waitingOnPeer = true;  // false while its request is handled or waits for room
    bool evicted = false;
    std::size_t bodyBytes = 0;  // of bodyBytesInFlight_
  };
  using SlotRef = std::list<Slot>::iterator;

  void serve(const std::shared_ptr<Server>& server);
  // Empty after a stop that Shutdown asked for, else why accepting failed.
  std::string acceptLoop(const std::shared_ptr<Server>& server);
  void serveConnection(const std::shared_ptr<Server>& server, SlotRef slot);
  // Leaves slots_ (giving the body bytes back); the fd is closed after it.
  void leaveSlots(SlotRef slot);
  void connectionEnded();
  // Under mutex_: closes overdue connections, oldest first, that are waiting
  // for their peer: `count` of them (the accept loop), or (forBytes) as many
  // holding body bytes as free `bytes`. Closings in progress count.
  void evictOverdue(std::size_t count, std::size_t bytes, bool forBytes);
  // Sets the body bytes that a connection keeps to `bytes`; waits for room
  // (see maxBodyBytesInFlight). False when none came within bodyRoomWait.
  bool holdBody(SlotRef slot, std::size_t bytes);
  void handleRequest(std::string_view path, std::string_view body);
  void handleTelemetryApiRequest(std::string_view body);
  void handleExtensionApiRequest(std::string_view body);

  const EventsConsumer EventsConsumer_;
  const ExtensionApiEventsConsumer ExtensionApiEventsConsumer_;
  const ListenerOptions options_;

  std::mutex shutdownMutex_;  // one Shutdown at a time
  mutable std::mutex mutex_;  // guards the members below
  std::condition_variable cv_;
  std::shared_ptr<Server> httpServer_;  // set by Start, cleared by a Shutdown that succeeds
  bool started_ = false;
  std::string startFailure_;     // set by a Start that bound nothing
  bool serving_ = false;         // the serving thread has not finished
  std::size_t connections_ = 0;  // connection threads running
  std::list<Slot> slots_;        // one per connection thread, in the order accepted
  std::size_t bodyBytesInFlight_ = 0;
  std::size_t handling_ = 0;                           // requests begun and not yet answered (see AwaitQuiet)
  std::chrono::steady_clock::time_point lastHandled_;  // when the last of them was answered
  std::multiset<std::pair<std::size_t, std::uint64_t>> roomWaiters_;  // (bytes wanted, ticket), smallest first
  std::uint64_t tickets_ = 0;
  std::uint64_t evictions_ = 0;
  std::uint64_t refusals_ = 0;
  std::atomic<bool> stopping_{false};  // Shutdown has been called (written under mutex_)
  std::thread servingThread_;
};

std::unique_ptr<TelemetryApiListener> NewTelemetryApiListener(EventsConsumer eventsConsumer,
                                                              ExtensionApiEventsConsumer extensionApiEventsConsumer,
                                                              ListenerOptions options = {});

// ":4323" (every interface) or "sandbox.localdomain:4323".
std::string listenOnAddress(bool listenAllInterfaces, int port = kListenerPort);

}  // namespace zx::lambda::telemetryapi

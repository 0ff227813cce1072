#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "lambda/events.h"

namespace httplib {
class Server;
}

namespace zx::lambda::telemetryapi {

// Receives each decoded event. The reference is valid only during the call.
using EventsConsumer = std::function<void(const TelemetryApiEvent&)>;
using ExtensionApiEventsConsumer = std::function<void(const NextEventResponse&)>;

inline constexpr int kListenerPort = 4323;
// The name under which the Lambda platform reaches the extension's own network
// interface inside the execution environment.
inline constexpr std::string_view kSandboxHost = "sandbox.localdomain";
// The largest request body the listener reads. The Telemetry API sends at most
// twice its 256 KiB-1 MiB batch size per POST; this only guards memory.
inline constexpr std::size_t kMaxRequestBodyBytes = std::size_t{64} * 1024 * 1024;

// The extension's own HTTP endpoint. The Telemetry API POSTs batches of
// platform events to it ("/" and every path but one); any local sender may
// POST batches of Extensions API events to "/extension-api-events". Each batch
// is decoded whole, then its events go one at a time, in order, to the
// matching consumer on the request's own thread. Every request, whatever
// happened, is answered 200 with an empty body; problems are only logged.
//
// Owns the HTTP server and the serving thread; the server owns the request
// threads. Thread-safety: Start is called once, by the owner. Shutdown may be
// called from any thread, also from two at once (the serving thread after an
// unexpected stop, the owner's shutdown thread); the calls are serialised.
// The consumers run on several request threads at once, beside the owner's
// threads, and must be safe for that: the listener adds no lock around them.
class TelemetryApiListener {
 public:
  TelemetryApiListener(EventsConsumer eventsConsumer, ExtensionApiEventsConsumer extensionApiEventsConsumer);
  // Stops the server if it still runs and joins the serving thread (waiting
  // for requests in progress). The extension never destroys its listener.
  ~TelemetryApiListener();
  TelemetryApiListener(const TelemetryApiListener&) = delete;
  TelemetryApiListener& operator=(const TelemetryApiListener&) = delete;

  // Starts the serving thread, which opens the socket, and returns at once
  // with the URI ("http://<listenOnAddress()>/"). Cannot fail: a socket that
  // cannot be opened shows as an error line of the serving thread, which then
  // calls Shutdown. A second call starts nothing.
  std::string Start();

  // Stops accepting connections and waits at most 1 s for the requests in
  // progress (and their consumer calls) to finish. On time-out logs an error
  // and keeps the server, so that a later call can wait again.
  void Shutdown();

 private:
  void serve(const std::shared_ptr<httplib::Server>& server, const std::string& address);
  // Empty after a stop that Shutdown asked for, else why the server stopped.
  std::string listen(httplib::Server& server, const std::string& address);
  void onListening(httplib::Server& server);
  void handleRequest(std::string_view path, std::string_view body);
  void handleTelemetryApiRequest(std::string_view body);
  void handleExtensionApiRequest(std::string_view body);

  const EventsConsumer EventsConsumer_;
  const ExtensionApiEventsConsumer ExtensionApiEventsConsumer_;

  std::mutex shutdownMutex_;  // one Shutdown at a time
  std::mutex mutex_;          // guards the members below
  std::condition_variable servedCv_;
  std::shared_ptr<httplib::Server> httpServer_;  // set by Start, cleared by a Shutdown that succeeds
  bool started_ = false;
  bool listening_ = false;      // the server accepts; its stop() now takes effect
  bool stopRequested_ = false;  // Shutdown has been called
  bool stopSent_ = false;       // the server's stop() has been called
  bool served_ = false;         // the serving thread no longer serves
  std::thread servingThread_;
};

std::unique_ptr<TelemetryApiListener> NewTelemetryApiListener(EventsConsumer eventsConsumer,
                                                              ExtensionApiEventsConsumer extensionApiEventsConsumer);

// ":4323" (every interface) when AWS_SAM_LOCAL is exactly "true", else
// "sandbox.localdomain:4323".
std::string listenOnAddress();

}  // namespace zx::lambda::telemetryapi

#include "lambda/telemetry_api_listener.h"

#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"

namespace zx::lambda::telemetryapi {
namespace {

constexpr std::chrono::seconds kShutdownDeadline{1};
constexpr std::string_view kExtensionApiEventsPath = "/extension-api-events";

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// httplib's own default adds SO_REUSEPORT, which would let a second process
// bind the same port and silently share the traffic; a taken port must fail.
// SO_REUSEADDR still allows a restart while old connections sit in TIME_WAIT.
void reuseAddressOnly(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

std::string errnoText(int e) { return e == 0 ? "unknown error" : std::error_code(e, std::system_category()).message(); }

}  // namespace

TelemetryApiListener::TelemetryApiListener(EventsConsumer eventsConsumer,
                                           ExtensionApiEventsConsumer extensionApiEventsConsumer)
    : EventsConsumer_(std::move(eventsConsumer)), ExtensionApiEventsConsumer_(std::move(extensionApiEventsConsumer)) {}

std::unique_ptr<TelemetryApiListener> NewTelemetryApiListener(EventsConsumer eventsConsumer,
                                                              ExtensionApiEventsConsumer extensionApiEventsConsumer) {
  return std::make_unique<TelemetryApiListener>(std::move(eventsConsumer), std::move(extensionApiEventsConsumer));
}

std::string listenOnAddress() {
  const char* samLocal = std::getenv("AWS_SAM_LOCAL");
  if (samLocal != nullptr && std::string_view(samLocal) == "true") return fmt::format(":{}", kListenerPort);
  return fmt::format("{}:{}", kSandboxHost, kListenerPort);
}

TelemetryApiListener::~TelemetryApiListener() {
  bool running = false;
  {
    std::lock_guard lock(mutex_);
    running = httpServer_ != nullptr && !served_;
  }
  if (running) Shutdown();
  if (servingThread_.joinable()) servingThread_.join();
}

std::string TelemetryApiListener::Start() {
  const std::string address = listenOnAddress();
  AppLog().Info("[listener:Start] Starting on address" + address);
  std::string uri = fmt::format("http://{}/", address);

  std::string failure;
  {
    std::lock_guard lock(mutex_);
    if (started_) return uri;
    started_ = true;
    try {
      auto server = std::make_shared<httplib::Server>();
      server->set_socket_options(reuseAddressOnly);
      server->set_payload_max_length(kMaxRequestBodyBytes);
      // One request per connection: an idle keep-alive connection would hold
      // a pool thread, and Shutdown's drain, until its idle time-out.
      server->set_keep_alive_max_count(1);

      httplib::Server::Handler plain = [this](const httplib::Request& req, httplib::Response& res) {
        handleRequest(req.path, req.body);
        res.status = 200;
      };
      // With a content reader the handler reads the body itself, so that a
      // body that cannot be read is logged and still answered 200.
      httplib::Server::HandlerWithContentReader reading = [this](const httplib::Request& req, httplib::Response& res,
                                                                 const httplib::ContentReader& reader) {
        std::string body;
        bool complete = false;
        // A request without either header has no body; httplib would read
        // until the sender closes, which a sender waiting for the answer never does.
        if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
          handleRequest(req.path, body);
          res.status = 200;
          return;
        }
        try {
          complete = reader([&](const char* data, size_t len) {
            body.append(data, len);
            return true;
          });
        } catch (const std::exception& e) {
          AppLog().Error(std::string("Telemetry API Listener: error reading body:") + e.what());
          res.status = 200;
          return;
        }
        if (!complete) {
          std::string why = res.status == 413 ? fmt::format("request body larger than {} bytes", kMaxRequestBodyBytes)
                                              : std::string("unexpected EOF");
          AppLog().Error("Telemetry API Listener: error reading body:" + why);
        } else {
          handleRequest(req.path, body);
        }
        res.status = 200;
      };
      // Every method, every path; the path picks the route inside.
      const std::string any = ".*";
      server->Get(any, plain);  // also HEAD
      server->Options(any, plain);
      server->Post(any, plain);
      server->Post(any, reading);
      server->Put(any, plain);
      server->Put(any, reading);
      server->Patch(any, plain);
      server->Patch(any, reading);
      server->Delete(any, plain);  // a DELETE without a body skips the reader
      server->Delete(any, reading);

      // httplib marks itself running just before it makes its task queue, so
      // this is the first moment at which its stop() takes effect.
      auto makeQueue = server->new_task_queue;
      httplib::Server* raw = server.get();
      server->new_task_queue = [this, raw, makeQueue] {
        onListening(*raw);
        return makeQueue();
      };

      httpServer_ = server;
      servingThread_ = std::thread([this, server, address] { serve(server, address); });
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (!failure.empty()) {
    AppLog().Error("[listener:servtask] Unexpected stop on Http Server:" + failure);
    {
      std::lock_guard lock(mutex_);
      served_ = true;
    }
    Shutdown();
  }
  return uri;
}

void TelemetryApiListener::serve(const std::shared_ptr<httplib::Server>& server, const std::string& address) {
  std::string failure;
  try {
    failure = listen(*server, address);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // The line comes before served_ so that a Shutdown that returns has it logged.
  if (failure.empty()) {
    AppLog().Info("[listener:servtask] Http Server closed:server closed");
  } else {
    AppLog().Error("[listener:servtask] Unexpected stop on Http Server:" + failure);
  }
  {
    std::lock_guard lock(mutex_);
    served_ = true;
  }
  servedCv_.notify_all();
  if (!failure.empty()) Shutdown();
}

std::string TelemetryApiListener::listen(httplib::Server& server, const std::string& address) {
  auto colon = address.rfind(':');
  const std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  // An empty host means every interface. IPv4 only: the platform reaches the
  // listener over IPv4, and an IPv6 socket would fail where IPv6 is off.
  const std::string bindHost = host.empty() ? "0.0.0.0" : host;

  // httplib reports only that binding failed; resolve first for a useful text.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(bindHost.c_str(), port.c_str(), &hints, &found);
  std::unique_ptr<addrinfo, AddrInfoDeleter> keep(found);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? errnoText(errno) : gai_strerror(rc);
    return fmt::format("listen tcp {}: lookup {}: {}", address, bindHost, why);
  }
  keep.reset();

  errno = 0;
  if (!server.bind_to_port(bindHost, std::atoi(port.c_str()))) {
    return fmt::format("listen tcp {}: bind: {}", address, errnoText(errno));
  }
  // Even when Shutdown came first, listen: onListening then stops the server
  // at once, and that is what closes the bound socket.
  bool closed = server.listen_after_bind();
  std::lock_guard lock(mutex_);
  if (closed && stopSent_) return {};
  return fmt::format("listen tcp {}: accept failed", address);
}

void TelemetryApiListener::onListening(httplib::Server& server) {
  std::lock_guard lock(mutex_);
  listening_ = true;
  if (stopRequested_ && !stopSent_) {
    stopSent_ = true;
    server.stop();
  }
}

void TelemetryApiListener::Shutdown() {
  AppLog().Info("Stopping Telemetry API Listener");
  std::lock_guard serial(shutdownMutex_);
  std::unique_lock lock(mutex_);
  if (!httpServer_) return;
  stopRequested_ = true;
  if (listening_ && !stopSent_) {
    stopSent_ = true;
    httpServer_->stop();
  }
  // The serving thread ends once httplib has joined its request threads, that
  // is once every request in progress has been answered.
  if (!servedCv_.wait_for(lock, kShutdownDeadline, [this] { return served_; })) {
    lock.unlock();
    AppLog().Error(fmt::format(
        "Telemetry API Listener: failed to shutdown http server gracefully:requests still in progress after {}s",
        kShutdownDeadline.count()));
    return;
  }
  httpServer_.reset();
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
  AppLog().Infof("Telemetry API Listener Events: {}", body);
  Status s = DecodeTelemetryBatch(
      body, [](size_t n) { AppLog().Infof("Telemetry API Listener: received {} telemetry events\n", n); },
      [this](const TelemetryApiEvent& e) { EventsConsumer_(e); });
  if (!s) AppLog().Warnf("Telemetry API Listener: error unmarshalling Telemetry Events: {}\n", s.error().message());
}

void TelemetryApiListener::handleExtensionApiRequest(std::string_view body) {
  Status s = DecodeNextEventBatch(
      body, [](size_t n) { AppLog().Infof("Telemetry API Listener: received {} extension api events\n", n); },
      [this](const NextEventResponse& e) { ExtensionApiEventsConsumer_(e); });
  if (!s) AppLog().Warnf("Telemetry API Listener: error unmarshalling Extension API Event: {}\n", s.error().message());
}

}  // namespace zx::lambda::telemetryapi

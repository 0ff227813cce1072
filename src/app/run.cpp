#include "app/run.h"

#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "app/environment.h"
#include "app/export_timer.h"
#include "base/app_mode.h"
#include "base/log.h"
#include "base/secrets.h"
#include "config/settings.h"
#include "lambda/extension_api_client.h"
#include "lambda/telemetry_api_listener.h"
#include "lambda/telemetry_client.h"
#include "metrics/dispatcher.h"
#include "metrics/storage.h"
#include "remote_write/prometheus_exporter.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace zx::app {
namespace {

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string_view SignalDescription(int sig) {
  switch (sig) {
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    default: return "signal";
  }
}

}  // namespace

std::string ExtensionName(std::string_view arg) {
  if (arg.empty()) return ".";
  while (!arg.empty() && arg.back() == '/') arg.remove_suffix(1);
  if (arg.empty()) return "/";
  auto slash = arg.rfind('/');
  return std::string(slash == std::string_view::npos ? arg : arg.substr(slash + 1));
}

void BlockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StartSignalThread(Context& ctx) {
  std::thread([&ctx] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    AppLog().Info(fmt::format("Received SIG: {}", SignalDescription(sig)));
    ctx.Cancel();
    // Both signals stay blocked in every thread: later ones are held or dropped.
  }).detach();
}

void FailStartup(std::string_view error) {
  // Written past the log: its masking is applied here.
  std::string report = fmt::format("fatal: {}\n\nstack trace:\n", log::MaskSecrets(error));
  WriteStderr(report);
  std::array<void*, 64> frames{};
  int n = backtrace(frames.data(), static_cast<int>(frames.size()));
  backtrace_symbols_fd(frames.data(), n, STDERR_FILENO);
  std::_Exit(2);
}

namespace {

// Registers with the Extensions API; on failure start-up ends with status 2.
std::pair<lambda::extensionapi::ExtensionApiClient, std::string> registerExtension(const config::Settings& settings,
                                                                                   Context& ctx,
                                                                                   const std::string& name,
                                                                                   metrics::Storage& storage) {
  AppLog().Info("Registering extension");
  auto client = lambda::extensionapi::NewClient(settings.runtimeApi);
  // Lambda Managed Instances refuse INVOKE, so the ARN the first INVOKE would
  // bring is built from the answer's account id and function name instead.
  // https://docs.aws.amazon.com/lambda/latest/dg/runtimes-extensions-api.html
  auto id = client.Register(ctx, name,
                            {.shutdownOnly = settings.managedInstances, .acceptAccountId = settings.managedInstances});
  if (!id) FailStartup(id.error().message());
  AppLog().Info("Registration success with extensionId=" + *id);
  storage.setExtensionId(*id);
  if (settings.managedInstances) {
    std::string arn = lambda::extensionapi::UnqualifiedFunctionArn(settings.region, client.Registration());
    if (arn.empty()) {
      AppLog().Warn("[main] the registration gave no account id or function name: no function ARN for export");
    } else {
      storage.setFunctionArn(arn);
    }
  }
  log::ReplaceAppLog(AppLog().WithField("extensionId", *id));
  return {std::move(client), *id};
}

// Starts the listener, and its shutdown on cancellation.
std::pair<std::unique_ptr<lambda::telemetryapi::TelemetryApiListener>, std::string> StartTelemetryApiListener(
    const config::Settings& settings, metrics::Storage& storage, metrics::Dispatcher& dispatcher, Context& ctx) {
  AppLog().Info("Starting Telemetry Listener");
  auto extensionApiConsumer = [&storage, &dispatcher](const lambda::NextEventResponse& event) {
    // The sender of a forwarded event gets its answer once the export it
    // caused is delivered, or the same budget as an INVOKE has run out.
    const auto waitUntil = std::chrono::steady_clock::now() + kInvokeExportBudget;
    storage.acceptExtensionApiEvent(event);
    dispatcher.Process(event.EventType == lambda::kShutdown, waitUntil);
  };
  auto listener = lambda::telemetryapi::NewTelemetryApiListener(
      [&storage](const lambda::TelemetryApiEvent& event) { storage.acceptTelemetryApiEvent(event); },
      extensionApiConsumer, {.listenAllInterfaces = settings.samLocal});
  std::string uri = listener->Start();
  // The thread that stops the listener starts with the cancellation, not
  // before: start-up creates only the threads it needs. (Shutdown may wait, so
  // it does not run on the cancelling thread, ahead of the other callbacks.)
  ctx.OnCancel([l = listener.get()] { std::thread([l] { l->Shutdown(); }).detach(); });
  return {std::move(listener), uri};
}

// The process context, cancelled by the first SIGTERM or SIGINT. It lives
// until exit: other threads hold it.
Context& createContext() {
  static Context ctx;
  StartSignalThread(ctx);
  return ctx;
}

void subscribeTelemetryApi(const config::Settings& settings, Context& ctx, const std::string& extensionId,
                           const std::string& listenerUri) {
  AppLog().Info("Subscribing to Telemetry API");
  auto client = lambda::telemetryapi::NewClient(settings.runtimeApi);
  // Managed Instances take schema 2025-01-29 only: older ones get their
  // events rejected. https://docs.aws.amazon.com/lambda/latest/dg/telemetry-api.html
  // A 400 to it still falls back, so the function's init does not fail for it.
  lambda::telemetryapi::SubscribeOptions options;
  if (settings.managedInstances) {
    options.schemaVersion = lambda::telemetryapi::kSchema20250129;
    options.fallbackSchemaVersion = lambda::telemetryapi::kSchema20220701;
  }
  auto resp = client.Subscribe(ctx, extensionId, listenerUri, options);
  if (!resp) FailStartup(resp.error().message());
  AppLog().Info("Subscription success");
}

}  // namespace

std::chrono::steady_clock::time_point ShutdownExportDeadline(std::int64_t deadlineMs,
                                                             std::chrono::system_clock::time_point now) {
  const auto steadyNow = std::chrono::steady_clock::now();
  if (deadlineMs <= 0) return steadyNow + kShutdownExportFallback;
  const auto deadline = std::chrono::system_clock::time_point(std::chrono::milliseconds(deadlineMs));
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) - kShutdownMargin;
  // A deadline further out than the platform's own shutdown phase is not trusted.
  return steadyNow + std::clamp(left, std::chrono::milliseconds(0), kShutdownExportFallback * 4);
}

void Run(int argc, char** argv) {
  // Before any thread exists: the signal mask that every later thread
  // inherits. libcurl is initialised by the first HTTPS client, at the first
  // export: start-up talks to the runtime API without it.
  BlockTerminationSignals();

  // Every setting, read once; the log level applies from the first line on.
  const config::Loaded loaded = config::LoadFromEnvironment();
  const config::Settings& settings = loaded.settings;
  log::SetThreshold(settings.logLevel);
  // Before the first line that could show one.
  RegisterEnvironmentSecrets(config::EnvironmentLookup());

  printEnvironmentVariables(environ);

  SetAppMode(settings.mode);
  AppLog().Info(fmt::format("[main] Starting Telemetry API extension mode={}", GetAppMode()));
  AppLog().Info(fmt::format("[main] {} version {}", remote_write::kProgramName, remote_write::kProgramVersion));
  // A wrong setting never stops the extension: Lambda would fail the
  // function's init for it. Each one is said once, here.
  for (const std::string& problem : loaded.problems) AppLog().Warn("[main] " + problem);

  // Everything below lives until the process exits: other threads hold it.
  auto storage = metrics::NewStorage(settings);
  std::string name = ExtensionName(argc > 0 && argv[0] != nullptr ? argv[0] : "");

  Context& ctx = createContext();

  auto exporter = std::make_unique<remote_write::PrometheusExporter>(remote_write::ExporterOptions(settings, &ctx));
  auto dispatcher = metrics::NewDispatcher(*storage, *exporter);
  storage->setRestoreCallback([&e = *exporter] { e.DropConnections(); });

  auto [client, extensionId] = registerExtension(settings, ctx, name, *storage);
  auto [listener, listenerUri] = StartTelemetryApiListener(settings, *storage, *dispatcher, ctx);
  subscribeTelemetryApi(settings, ctx, extensionId, listenerUri);
  // Managed Instances never freeze and send no INVOKE: a timer exports.
  std::unique_ptr<ExportTimer> exportTimer;
  if (settings.managedInstances) {
    exportTimer =
        std::make_unique<ExportTimer>(ctx, kManagedInstancesExportPeriod, [&d = *dispatcher] { d.Process(false); });
  }

  std::optional<std::chrono::steady_clock::time_point> flushUntil;
  while (!ctx.IsCancelled()) {
    AppLog().Info("Waiting for next event...");
    auto event = client.NextEvent(ctx);
    if (!event) {
      AppLog().Error("Exiting. Error:" + event.error().message());
      break;
    }
    if (event->EventType == lambda::kInvoke) {
      // The budget counts from the INVOKE: the wait overlaps the function's run.
      const auto waitUntil = std::chrono::steady_clock::now() + kInvokeExportBudget;
      storage->acceptExtensionApiEvent(*event);
      dispatcher->Process(false, waitUntil);
    } else if (event->EventType == lambda::kShutdown) {
      AppLog().Info("Extension Shutdown");
      if (exportTimer) exportTimer->Stop();
      const auto deadline = ShutdownExportDeadline(event->DeadlineMs, std::chrono::system_clock::now());
      flushUntil = deadline;
      storage->acceptExtensionApiEvent(*event);
      dispatcher->Process(true, deadline);
      // Simple mode hands records over only as deliveries keep up.
      if (const std::size_t left = storage->queuedCount(); left > 0) {
        AppLog().Errorf("[main] {} invocation record(s) were not exported before the shutdown deadline", left);
      }
      break;
    }
  }
  // The last chance to send what is queued, until the SHUTDOWN deadline (after
  // a signal or a failed event request: nothing more is tried); one line says
  // what could not be sent.
  (void)exporter->Flush(flushUntil.value_or(std::chrono::steady_clock::now()));
  // Exit at once: nothing waits for the listener, the signal thread or a
  // request in flight; the objects above are never destroyed.
  std::_Exit(0);
}

}  // namespace zx::app

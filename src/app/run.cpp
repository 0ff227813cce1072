#include "app/run.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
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
#include "base/gotime.h"
#include "base/log.h"
#include "base/secrets.h"
#include "config/settings.h"
#include "custom/figures.h"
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
  // The cause alone: a trace of raw addresses tells a user nothing, and the
  // platform's log keeps every line of it. Written past the log: its masking
  // is applied here.
  WriteStderr(fmt::format("fatal: {}\n", log::MaskSecrets(error)));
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

struct StartedListener {
  std::unique_ptr<lambda::telemetryapi::TelemetryApiListener> listener;
  std::string uri;
  std::string failure;  // why nothing could be bound; empty when it serves
};

// Starts the listener, and its shutdown on cancellation.
StartedListener StartTelemetryApiListener(const config::Settings& settings, metrics::Storage& storage,
                                          metrics::Dispatcher& dispatcher, custom::Figures* figures, Context& ctx) {
  AppLog().Info("Starting Telemetry Listener");
  // Any process in the execution environment may post to this route, so a
  // forwarded event is a notice, never a command: it lets what is due leave
  // (Dispatcher::ProcessForwarded) and nothing more. It never reaches the
  // store: the function's ARN comes only from the Extensions API's own INVOKE
  // (or registration), and only its own SHUTDOWN stops the store, takes the
  // open buckets and ends the series. Otherwise an unauthenticated local post
  // could end the metrics, relabel them, or write ends and early buckets that
  // make the backend refuse the samples after them.
  auto extensionApiConsumer = [&storage, &dispatcher](const lambda::NextEventResponse& event) {
    // Before the ARN is known a pass would drop what it takes (it cannot be
    // labelled): a forwarded event then moves nothing.
    if (storage.functionArn().empty()) return;
    // The sender of a forwarded event gets its answer once the export it
    // caused is delivered, or the same budget as an INVOKE has run out.
    const auto waitUntil = std::chrono::steady_clock::now() + kInvokeExportBudget;
    if (event.EventType == lambda::kShutdown) {
      AppLog().Info("Forwarded SHUTDOWN event: exporting what is due; the store keeps taking telemetry");
    }
    dispatcher.ProcessForwarded(waitUntil);
  };
  static custom::DroppedRecords dropped;  // lives until exit: listener threads use it
  auto telemetryConsumer = [&storage, figures](const lambda::TelemetryApiEvent& event) {
    if (event.Type == lambda::kFunctionEventType) {
      if (figures != nullptr) figures->Accept(event.RecordJson);
      return;
    }
    if (event.Type == "platform.logsDropped") {
      dropped.Note(event.Record.DroppedRecords.value_or(0), event.Record.DroppedBytes.value_or(0), event.Record.Reason);
      return;
    }
    storage.acceptTelemetryApiEvent(event);
  };
  auto listener = lambda::telemetryapi::NewTelemetryApiListener(telemetryConsumer, extensionApiConsumer,
                                                                {.listenAllInterfaces = settings.samLocal,
                                                                 .port = settings.listenerPort,
                                                                 .hideFunctionRecords = settings.customMetricsEmf});
  std::string uri = listener->Start();
  // The thread that stops the listener starts with the cancellation, not
  // before: start-up creates only the threads it needs. (Shutdown may wait, so
  // it does not run on the cancelling thread, ahead of the other callbacks.)
  ctx.OnCancel([l = listener.get()] { std::thread([l] { l->Shutdown(); }).detach(); });
  std::string failure = listener->StartFailure();
  return {std::move(listener), std::move(uri), std::move(failure)};
}

// The process context, cancelled by the first SIGTERM or SIGINT. It lives
// until exit: other threads hold it.
Context& createContext() {
  static Context ctx;
  StartSignalThread(ctx);
  return ctx;
}

// The platform's answer, fit for the log: status and body, cut and masked; or
// why no answer came.
std::string AnswerForLog(const lambda::telemetryapi::SubscribeAnswer& answer, std::string_view transportError,
                         const config::Settings& settings) {
  if (answer.status == 0) return fmt::format("no answer ({})", transportError);
  std::vector<std::string> secrets;
  if (!settings.apiToken.empty()) secrets.push_back(settings.apiToken);
  return fmt::format("{} {}", answer.status, remote_write::BodyForLog(answer.body, secrets));
}

// Subscribes the listener to the platform events. Never ends the process: a
// metrics add-on must not fail the function it watches. Returns why no
// figures will be delivered (empty when the subscription was made).
std::string subscribeTelemetryApi(const config::Settings& settings, Context& ctx, const std::string& extensionId,
                                  const std::string& listenerUri) {
  namespace tapi = lambda::telemetryapi;
  AppLog().Info("Subscribing to Telemetry API");
  auto client = tapi::NewClient(settings.runtimeApi);
  // Managed Instances take schema 2025-01-29 only: older ones get their
  // events rejected. https://docs.aws.amazon.com/lambda/latest/dg/telemetry-api.html
  // A 400 that refuses the schema version still falls back.
  tapi::SubscribeOptions options;
  options.functionLogs = settings.customMetricsEmf;
  if (settings.managedInstances) {
    options.schemaVersion = tapi::kSchema20250129;
    options.fallbackSchemaVersion = tapi::kSchema20220701;
  }
  auto resp = client.Subscribe(ctx, extensionId, listenerUri, options);
  const tapi::SubscribeAnswer& answer = client.LastAnswer();
  if (!resp) {
    std::string cause = "the Telemetry API could not be reached";
    if (answer.status == 400) {
      switch (tapi::ReadRefusal(answer.body)) {
        case tapi::Refusal::Destination: cause = "the Telemetry API refused the destination " + listenerUri; break;
        case tapi::Refusal::SchemaVersion: cause = "the Telemetry API refused the schema version"; break;
        case tapi::Refusal::Other: cause = "the Telemetry API refused the subscription"; break;
      }
    } else if (answer.status != 0) {
      cause = "the Telemetry API refused the subscription";
    }
    AppLog().Error(fmt::format("[main] Telemetry subscription failed: {}; the platform answered {}", cause,
                               AnswerForLog(answer, resp.error().message(), settings)));
    return cause;
  }
  if (!resp->delivers) {
    return fmt::format("the Telemetry API is not supported here (the platform answered {})",
                       AnswerForLog(answer, "", settings));
  }
  AppLog().Info("Subscription success");
  return {};
}

// Lets the last pushes of the platform land before the store stops taking
// telemetry (see kShutdownTelemetryQuiet).
void AwaitLastTelemetry(lambda::telemetryapi::TelemetryApiListener& listener,
                        std::chrono::steady_clock::time_point exportDeadline) {
  const auto now = std::chrono::steady_clock::now();
  const auto giveUpAt = now + std::min<std::chrono::steady_clock::duration>(kShutdownTelemetryWaitMax,
                                                                            std::max(exportDeadline - now, {}) / 2);
  if (!listener.AwaitQuiet(kShutdownTelemetryQuiet, giveUpAt)) {
    AppLog().Warnf(
        "[main] Telemetry still arriving {} ms after SHUTDOWN: the store stops taking it now",
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - now).count());
  }
}

}  // namespace

std::chrono::steady_clock::time_point ShutdownExportDeadline(std::int64_t deadlineMs,
                                                             std::chrono::system_clock::time_point now) {
  const auto steadyNow = std::chrono::steady_clock::now();
  if (deadlineMs <= 0) return steadyNow + kShutdownExportFallback;
  const auto left = MillisBetween(now, InstantFromUnixMillis(deadlineMs)) - kShutdownMargin;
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
  // The function's own figures leave with every pass, once the function's ARN
  // can label them.
  std::unique_ptr<custom::Figures> figures;
  if (settings.customMetricsEmf) {
    figures = std::make_unique<custom::Figures>(custom::FiguresOptions{.maxSeries = settings.customMetricsMaxSeries});
    dispatcher->setExtraFigures([&f = *figures, &s = *storage, &e = *exporter](bool force) {
      if (s.functionArn().empty()) return false;
      std::vector<custom::Update> updates = f.Take(force);
      if (updates.empty()) return false;
      e.ExportCustomFigures(updates, s.Metadata());
      return true;
    });
  }

  auto [client, extensionId] = registerExtension(settings, ctx, name, *storage);
  // From here on no failure ends the process: the extension keeps answering
  // the Extensions API whatever happens to its telemetry.
  auto started = StartTelemetryApiListener(settings, *storage, *dispatcher, figures.get(), ctx);
  std::string noFigures;
  if (!started.failure.empty()) {
    // Nothing listens: a subscription would only have the platform retry
    // deliveries that cannot arrive.
    noFigures = "the telemetry listener could not bind any address (" + started.failure + ")";
  } else {
    noFigures = subscribeTelemetryApi(settings, ctx, extensionId, started.uri);
  }
  if (!noFigures.empty()) {
    AppLog().Warn("[main] No metrics will be exported from this execution environment: " + noFigures);
  }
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
      // Not after a signal: that is an ordinary end, not the platform's fault.
      if (!ctx.IsCancelled()) {
        // No SHUTDOWN will come to export what the store holds: it leaves now,
        // within the time a SHUTDOWN without a deadline gets, and before the
        // report, after which the platform expects the process gone.
        if (exportTimer) exportTimer->Stop();
        flushUntil = std::chrono::steady_clock::now() + kShutdownExportFallback;
        dispatcher->Process(true, *flushUntil);
        auto reported = client.ReportError(ctx, lambda::extensionapi::ExtensionApiClient::Phase::Exit,
                                           "Extension.NextEventFailed", event.error().message());
        if (!reported) AppLog().Warn("[main] Could not report the exit to the platform: " + reported.error().message());
      }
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
      if (noFigures.empty()) AwaitLastTelemetry(*started.listener, deadline);
      storage->acceptExtensionApiEvent(*event);
      dispatcher->Process(true, deadline);
      break;
    }
  }
  // The last chance to send what is queued, until the export deadline of the
  // SHUTDOWN or the failed event request (after a signal nothing more is
  // tried); one line says what could not be sent, wherever it was held:
  // simple mode hands records over only as deliveries keep up, and after a
  // signal no pass hands anything over.
  (void)exporter->Flush(flushUntil.value_or(std::chrono::steady_clock::now()),
                        {storage->queuedCount(), storage->bucketCount()});
  // Exit at once: nothing waits for the listener, the signal thread or a
  // request in flight; the objects above are never destroyed.
  std::_Exit(0);
}

}  // namespace zx::app

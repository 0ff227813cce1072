#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace zx::sim {

// A scenario is data: what the simulated Lambda service answers and the steps
// it plays against one extension process. See README.md for the file format.

struct FunctionConfig {
  std::string name = "sim-function";
  std::string version = "$LATEST";
  std::string handler = "index.handler";
  std::string region = "us-east-1";
  std::string accountId = "123456789012";
  std::int64_t memorySizeMB = 128;
  std::int64_t timeoutMs = 3000;

  std::string Arn() const { return "arn:aws:lambda:" + region + ":" + accountId + ":function:" + name; }
};

// How the runtime API answers one of its calls. `body` absent: the default body.
struct ScriptedAnswer {
  int status = 200;
  std::optional<std::string> body;
};

struct RegisterConfig {
  ScriptedAnswer answer;
  bool omitIdentifier = false;  // a 200 without Lambda-Extension-Identifier
};

// A sick metrics backend, for a while or for good. See README.md ("fault").
struct FaultConfig {
  // "" (healthy), "hang" (accept, never answer), "refuse" (connections
  // refused), "reset" (accept, read, reset), "tls" (answer the TLS handshake
  // with plain text), "slow" (answer after delayMs), "status" (answer
  // `status`, with Retry-After when given).
  std::string mode;
  int status = 503;
  std::string retryAfter;
  std::int64_t delayMs = 0;
  // The fault ends once this long has passed since the backend started (or,
  // with forMsFrom "firstInvoke", since the first INVOKE went out: a slow
  // start of the extension then cannot use the fault up)...
  std::optional<std::int64_t> forMs;
  std::string forMsFrom = "start";
  // ...or once this many connections ("hang", "reset", "tls") or requests
  // ("slow", "status") met it. Neither: it never ends.
  std::optional<std::int64_t> forRequests;
  // A freeze makes the backend forget the connections open at that moment
  // without a word (no FIN, no RST), as a NAT or a load balancer may.
  bool dropConnectionsOnFreeze = false;

  bool ConnectionLevel() const { return mode == "hang" || mode == "refuse" || mode == "reset" || mode == "tls"; }
};

struct ReceiverConfig {
  bool enabled = false;
  std::string token = "sim-api-token";
  bool encrypted = false;          // hand the token KMS-encrypted, with the KMS stand-in
  std::vector<int> statuses;       // answers in order; after the last, the last repeats (empty: 200)
  FaultConfig fault;
  // How the extension reaches the receiver and proves who it is; see README.md.
  std::string auth = "bearer";       // bearer | basic | sigv4 | none
  std::string username = "sim-user";  // basic
  std::string path;                   // empty: /prometheus/remote/write through ZELKOR_SITE
  std::vector<std::pair<std::string, std::string>> headers;  // required, and sent through ZELKOR_HEADERS
  std::vector<std::pair<std::string, std::string>> labels;   // ZELKOR_LABELS
  std::string tokenSource = "env";   // env | kms | secretsmanager | ssm
  bool sessionCredentials = true;    // AWS_SESSION_TOKEN with the generated keys
  int tokenFailures = 0;             // the token's store fails this many fetches first
  bool echoHead = false;             // answers other than 2xx echo the request head
  // What must land for lambda-sim to exit 0: "all" that was sent, "none", or "any".
  std::string expect = "all";
  // The extension's trust anchors: "ca", the test CA alone; "system", this
  // machine's bundle of public roots with the test CA after them, the size of
  // Lambda's own (Amazon Linux's bundle holds about 150 roots).
  std::string trust = "ca";
};

// One line the simulated function prints during an invocation. `viaLogger`:
// written through the runtime's logger (Node's console.log), which puts
// "<time>\t<request id>\t<level>\t" before it in the text log format and
// wraps it as {"timestamp","level","requestId","message"} in the JSON log
// format; otherwise written straight to stdout, which the JSON log format
// passes as the object itself when the line is a JSON object.
struct FunctionLogLine {
  std::string text;  // "${requestId}" becomes the invocation's request id
  bool viaLogger = false;
  std::string level = "INFO";
};

// What the simulated function prints per invocation; see README.md.
struct FunctionLogs {
  std::vector<FunctionLogLine> lines;
  std::string logFormat = "text";  // text | json (LoggingConfig.LogFormat)
  // A program run once per invocation, its standard output taken line by line
  // as printed to stdout (a real library's output); ZX_REQUEST_ID and
  // ZX_INVOCATION in its environment.
  std::vector<std::string> command;
  // Filler: this many bytes per invocation of lines that are not EMF (about
  // 200 bytes each), after the lines above.
  std::int64_t fillerBytes = 0;
  // The platform drops the last `dropped` records of each invocation (a slow
  // subscriber) and sends platform.logsDropped with their count and bytes.
  std::int64_t dropped = 0;

  bool Any() const { return !lines.empty() || !command.empty() || fillerBytes > 0; }
};

enum class ReportTiming { Immediate, AfterNextInvoke, AtShutdown, Never };
enum class Batching { Together, Separate };

std::string_view Name(ReportTiming t);
std::string_view Name(Batching b);

// `count` invocations, one after the other. Lists of figures are cycled over
// the invocations. Invocation i's event times are shifted by
// timeOffsetMs + i * offsetStepMs from the moment its INVOKE is handed out.
struct InvokeStep {
  int count = 1;
  std::vector<double> durationMs{100};
  std::vector<double> runtimeDurationMs{90};
  std::int64_t timeOffsetMs = 0;
  std::int64_t offsetStepMs = 0;
  std::int64_t runMs = 0;  // real time the "function" runs before runtimeDone goes out
  // The function is a runtime process of the caller's (polling
  // /2018-06-01/runtime/invocation/next): each invocation is handed to it as
  // well, and runtimeDone goes out when it posts its response (runMs unused).
  bool runtime = false;
  ReportTiming report = ReportTiming::Immediate;
  Batching batching = Batching::Separate;
  std::vector<std::string> extraEvents;  // other platform.* types mixed into the batches
  std::vector<std::string> requestIds;   // cycled; empty: generated
  std::string status = "success";
  std::string errorType;  // written into runtimeDone and the report when not empty
  std::int64_t returnTimeoutMs = 120000;  // wait for the extension to come back to /event/next
  // After each invocation (its report pushed), the environment is frozen this
  // long: SIGSTOP, then SIGCONT just before the next event is handed out.
  std::int64_t freezeMs = 0;
  // After each invocation (its report pushed), this long passes with the
  // extension idle in /event/next but not frozen.
  std::int64_t idleMs = 0;
  // Managed Instances: how many pushes are in flight at once (each on its own
  // connection), so batches of overlapping invocations reach the listener together.
  int concurrency = 1;
  // The function's own log lines, delivered as `function` events with the
  // invocation's telemetry when the subscription asked for them.
  FunctionLogs functionLogs;
};

struct WaitForNextStep {
  std::int64_t timeoutMs = 10000;
};

struct ShutdownStep {
  std::string reason = "spindown";
  std::int64_t deadlineMs = 2000;  // deadlineMs in the event: now + this
  std::int64_t killAfterMs = 2000;  // SIGKILL when the process still runs this long after delivery
  // Held reports are pushed this long after SHUTDOWN is handed out, as AWS's
  // emulator may push them; -1: before it.
  std::int64_t reportsAfterMs = -1;
};

struct SignalStep {
  int signal = 15;
};

struct SleepStep {
  std::int64_t ms = 0;
};

// POSTs a JSON array of Extensions API events to the listener.
struct ForwardStep {
  std::string body;  // the JSON array text
  std::string path = "/extension-api-events";
};

// POSTs a raw JSON array of telemetry events to the listener's URI.
struct TelemetryStep {
  std::string body;
  std::optional<std::string> path;  // default: the path of the subscribed URI
};

// SIGSTOP for `ms`, then SIGCONT, as Lambda freezes an idle environment.
struct FreezeStep {
  std::int64_t ms = 0;
};

// A SnapStart restore as an extension lives it: frozen (SIGSTOP) for frozenMs,
// long enough for the receiver to close its idle connections (5 s), resumed
// (SIGCONT), then platform.restoreStart, platform.restoreRuntimeDone and
// platform.restoreReport pushed in one batch. No init events follow.
struct RestoreStep {
  std::int64_t frozenMs = 6000;
  double restoreDurationMs = 412.5;
};

struct WaitExitStep {
  std::int64_t timeoutMs = 5000;
};

// Answers the extension's next /event/next with an error instead of an event,
// as the platform does when the environment is in a state it cannot recover
// from. `answer.body` absent: {"errorMessage": .., "errorType": ..}.
struct FailNextStep {
  ScriptedAnswer answer{500, std::nullopt};
  std::int64_t timeoutMs = 10000;  // wait this long for the extension to ask
};

using Step = std::variant<WaitForNextStep, InvokeStep, ShutdownStep, SignalStep, SleepStep, ForwardStep, TelemetryStep,
                          WaitExitStep, FreezeStep, RestoreStep, FailNextStep>;

std::string_view OpName(const Step& step);

// The value of AWS_LAMBDA_INITIALIZATION_TYPE the sim plays.
// https://docs.aws.amazon.com/lambda/latest/dg/configuration-envvars.html
inline constexpr std::string_view kOnDemand = "on-demand";
inline constexpr std::string_view kManagedInstances = "lambda-managed-instances";

struct Scenario {
  std::string description;
  // "lambda-managed-instances" plays such an environment: INVOKE refused at
  // registration, only schema 2025-01-29 subscribed, invocations overlapping
  // with no INVOKE handed out, no runtimeDone, reports with durationMs only.
  std::string initializationType{kOnDemand};
  std::int64_t maxConcurrency = 4;  // AWS_LAMBDA_MAX_CONCURRENCY (Managed Instances only)
  bool ManagedInstances() const { return initializationType == kManagedInstances; }
  FunctionConfig function;
  bool platformEnv = true;  // AWS_REGION, AWS_LAMBDA_FUNCTION_NAME, ... as Lambda sets them
  std::vector<std::pair<std::string, std::string>> env;  // in file order
  std::vector<std::string> unsetEnv;
  RegisterConfig registration;
  ScriptedAnswer subscribe{200, std::string("OK")};
  ReceiverConfig receiver;
  std::string listenerHost = "127.0.0.1";  // where pushes go when the URI names no usable host
  // The extension's listener port: 4323 (the platform's own, shared by every
  // run on this machine: runs take turns through a lock), another port (passed
  // as ZELKOR_LISTENER_PORT), or 0: a free port of this run's own, passed the
  // same way, so that runs need not take turns.
  std::int64_t listenerPort = 4323;
  std::int64_t endWaitMs = 3000;  // at the end of the steps, wait this long for the exit, then SIGKILL
  std::vector<Step> steps;
};

// Parses scenario JSON text. Unknown keys and ops are errors, so a typo does not
// silently change what a scenario tests.
Result<Scenario> ParseScenario(std::string_view json);
Result<Scenario> LoadScenario(const std::string& path);

// SIGTERM, TERM, 15 -> 15. Unknown names are an error.
Result<int> ParseSignal(std::string_view text);
std::string SignalName(int signal);

}  // namespace zx::sim

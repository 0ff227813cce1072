/*
 * Plays one scenario against one extension process and turns what was seen into a report and an
 * exit status. Run brings up the metrics backend, the runtime API and the listener port in that
 * order, because the child's environment is built from all three, then starts the child and plays
 * the steps one by one. Events reach the extension by two ways: through api_ when it asks for its
 * next event, and as telemetry pushed to its listener. Reports that are not due yet wait in two
 * lists that later invocations or the shutdown empty. Steps, callbacks and pushes write to
 * recorder_, and abort_ cuts the waits short.
 */
#include "simulation.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "expectation.h"
#include "function_logs.h"
#include "json_writer.h"
#include "report.h"
#include "util.h"

namespace zx::sim {
namespace {

using std::chrono::milliseconds;

// Subscriptions ask for batches of at most 1000 events; the sim keeps to that.
constexpr std::size_t kMaxBatchEvents = 1000;

// The text becomes a step's outcome, and Run treats anything but "ok" as worth printing even in
// quiet mode. The Timeout words speak of /event/next, so callers that wait for the function's
// runtime replace them with their own.
std::string WaitText(RuntimeApi::Wait w) {
  switch (w) {
    case RuntimeApi::Wait::Ready: return "ok";
    case RuntimeApi::Wait::Exited: return "the process had exited";
    case RuntimeApi::Wait::Timeout: return "timed out waiting for /event/next";
    case RuntimeApi::Wait::Closed: return "interrupted";
  }
  // Reached only when w holds none of the enumerators.
  return "?";
}

// Collects hex digits from fresh UUIDs, skipping the dashes. One UUID has 32 digits, so n = 24
// takes one round and leaves the last 8 unused; n = 0 gives an empty string.
std::string Hex(std::size_t n) {
  std::string out;
  while (out.size() < n) {
    for (char c : NewUuid()) {
      if (c != '-' && out.size() < n) out += c;
    }
  }
  return out;
}

void WriteStderr(const std::string& text) {
  // One write per line, so the tee never splits a line of the extension.
  std::size_t off = 0;
  while (off < text.size()) {
    // write may take fewer bytes than offered, so the loop goes on from where it stopped. On an
    // error the rest of the text is dropped.
    ssize_t n = write(2, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// What the report keeps of one invocation (without its runtime-done, which
// Managed Instances do not send).
InvocationRecord RecordOf(const InvocationFacts& f, const InvokeStep& s, double invokeAtMs) {
  // The report's times are filled in as planned, even for a report that is never sent. Whether it
  // arrived is told by reportPushed, which is set later, after the listener answered 200.
  InvocationRecord rec;
  rec.requestId = f.requestId;
  rec.invokeAtMs = invokeAtMs;
  rec.durationMs = f.durationMs;
  rec.startTime = FormatRfc3339Millis(f.start);
  rec.reportTime = FormatRfc3339Millis(f.ReportTime());
  rec.reportUnixMs = UnixMillis(f.ReportTime());
  rec.report = s.report;
  rec.batching = s.batching;
  return rec;
}

}  // namespace

// Members are initialised in the order the class declares them, not in the order written here.
// Keep scenario_, recorder_ and abort_ declared ahead of api_ and pusher_, which are handed them.
Simulation::Simulation(Scenario scenario, SimOptions options)
    : scenario_(std::move(scenario)),
      options_(std::move(options)),
      api_(scenario_, recorder_),
      pusher_(recorder_, abort_) {}

Simulation::~Simulation() = default;

// Cancels first, so that when the child's death wakes a wait in Run, abort_ already says that the
// run was interrupted.
void Simulation::Interrupt() {
  abort_.Cancel();
  KillChild("lambda-sim was interrupted");
}

// Stores the reason before the kill, since the exit may be seen as soon as the signal lands. The
// first reason stays: a child killed for missing its shutdown deadline keeps that reason if a
// later call gives another. When Kill fails, the reason is withdrawn, so a process that ended by
// itself is not reported as killed. exitMutex_ is not held during Kill.
void Simulation::KillChild(const std::string& reason) {
  {
    std::lock_guard lock(exitMutex_);
    if (killReason_.empty()) killReason_ = reason;
  }
  if (!child_.Kill()) {
    std::lock_guard lock(exitMutex_);
    if (killReason_ == reason) killReason_.clear();
  }
}

// Fills env with the child's whole environment and returns just the part the sim sets, which goes
// into the report. Later sources win: the sim's own values, then the backend's, then the
// scenario's env. Call it once api_ has its port and listenerPort_ is final, as both are written
// into the values.
std::vector<std::pair<std::string, std::string>> Simulation::ChildEnvironment(std::vector<std::string>& env) const {
  std::vector<std::pair<std::string, std::string>> set;
  // Replaces a value in place, so a name occurs once in the set and keeps its first position.
  auto put = [&set](const std::string& name, const std::string& value) {
    for (auto& [n, v] : set) {
      if (n == name) {
        v = value;
        return;
      }
    }
    set.emplace_back(name, value);
  };
  put("AWS_LAMBDA_RUNTIME_API", fmt::format("127.0.0.1:{}", api_.port()));
  put("AWS_SAM_LOCAL", "true");
  // The platform's port is left unsaid, as on Lambda itself; any other port must be told to the
  // extension.
  if (listenerPort_ != kPlatformListenerPort) put("ZELKOR_LISTENER_PORT", std::to_string(listenerPort_));
  if (scenario_.platformEnv) {
    const FunctionConfig& f = scenario_.function;
    put("AWS_REGION", f.region);
    put("AWS_DEFAULT_REGION", f.region);
    put("AWS_LAMBDA_FUNCTION_NAME", f.name);
    put("AWS_LAMBDA_FUNCTION_VERSION", f.version);
    put("AWS_LAMBDA_FUNCTION_MEMORY_SIZE", std::to_string(f.memorySizeMB));
    put("AWS_LAMBDA_INITIALIZATION_TYPE", scenario_.initializationType);
    if (scenario_.ManagedInstances()) put("AWS_LAMBDA_MAX_CONCURRENCY", std::to_string(scenario_.maxConcurrency));
  }
  if (backend_) {
    for (const auto& [n, v] : backend_->Env()) put(n, v);
  }
  std::set<std::string> unset(scenario_.unsetEnv.begin(), scenario_.unsetEnv.end());
  // unsetEnv removes the sim's own values as well as inherited ones, but the scenario's env is
  // applied after it and wins. With AWS_REGION in both, the child gets the value from env.
  std::erase_if(set, [&](const auto& kv) { return unset.count(kv.first) > 0; });
  for (const auto& [n, v] : scenario_.env) {
    put(n, v);
    unset.erase(n);
  }

  std::set<std::string> names;
  for (const auto& kv : set) names.insert(kv.first);
  env.clear();
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    // Inherited entries that are set below are skipped, because with two entries of one name the
    // child could read the wrong one.
    if (names.count(name) > 0 || unset.count(name) > 0) continue;
    env.push_back(std::move(entry));
  }
  for (const auto& [n, v] : set) {
    std::string entry = n;
    entry += '=';
    entry += v;
    env.push_back(std::move(entry));
  }
  return set;
}

// Returns 0 when all went as expected, 1 when the setup failed or the JSON report could not be
// written, 3 when the deliveries do not match what the scenario expects, and 130 when interrupted.
// A step that fails does not change the status by itself; it shows in the report.
int Simulation::Run() {
  // Passes a cancel on to the runtime API, so that a step waiting there ends as "interrupted"
  // instead of running to its timeout. The callback lasts as long as this call.
  ScopedCancelCallback closeOnAbort(&abort_, [this] { api_.Close(); });

  // Started ahead of the child because ChildEnvironment takes the variables from backend_->Env().
  if (scenario_.receiver.enabled) {
    auto backend = StartMetricsBackend(scenario_.receiver, scenario_.function);
    if (!backend) {
      std::fprintf(stderr, "lambda-sim: %s\n", backend.error().message().c_str());
      return 1;
    }
    backend_ = std::move(*backend);
  }
  if (auto s = api_.Start(); !s) {
    std::fprintf(stderr, "lambda-sim: %s\n", s.error().message().c_str());
    return 1;
  }

  // A port given in the options wins over the scenario's. 0 from either means that a free one is
  // looked up here.
  listenerPort_ = options_.listenerPort.value_or(static_cast<int>(scenario_.listenerPort));
  if (listenerPort_ == 0) {
    auto port = FreeTcpPort();
    if (!port) {
      std::fprintf(stderr, "lambda-sim: %s\n", port.error().message().c_str());
      return 1;
    }
    listenerPort_ = *port;
  }
  // Runs on the platform's port take turns; a port of the run's own (or a
  // network of its own) needs no lock.
  std::optional<PortLock> portLock;
  if (listenerPort_ == kPlatformListenerPort && !options_.privateNetwork) {
    auto lock = PortLock::Acquire(
        kPlatformListenerPort, [this] { return abort_.IsCancelled(); },
        [] { std::fputs("lambda-sim: another run holds port 4323; waiting for it to end\n", stderr); });
    // Acquire gives up on a cancel as well as on a real error; abort_ tells the two apart for the
    // exit status.
    if (!lock) {
      std::fprintf(stderr, "lambda-sim: %s\n", lock.error().message().c_str());
      return abort_.IsCancelled() ? 130 : 1;
    }
    portLock.emplace(std::move(*lock));
  }
  // A run that does not take the lock (an older lambda-sim, a stray extension)
  // may still hold the port: give it a while to end.
  for (int i = 0; PortLock::InUse(listenerPort_) && i < 600 && !abort_.IsCancelled(); ++i) {
    // Said once, in the first of up to 600 rounds of 100 ms, which is about a minute of waiting.
    if (i == 0) std::fprintf(stderr, "lambda-sim: port %d is in use; waiting for it to be free\n", listenerPort_);
    abort_.WaitFor(milliseconds(100));
  }
  // The run goes ahead even if the port is still taken; the note in the report then helps to
  // explain a listener that could not start.
  if (PortLock::InUse(listenerPort_)) {
    recorder_.AddNote(fmt::format("port {} was in use when the extension started", listenerPort_));
  }

  std::vector<std::string> env;
  envSet_ = ChildEnvironment(env);
  // Looks through the merged environment, so the mode counts whether it was inherited or set by
  // the scenario. Compare needs it at the end.
  for (const auto& e : env) {
    if (e == "ZELKOR_EXT_MODE=AppModeSimple") simpleMode_ = true;
  }

  ChildOptions co;
  co.argv = options_.command;
  co.env = std::move(env);
  // Lines are recorded in quiet mode too. The move into the record comes last, because the print
  // above it still reads the line.
  co.onStderrLine = [this](std::string line) {
    if (!options_.quiet) WriteStderr("[ext] " + line + "\n");
    recorder_.AddStderr(StderrLine{recorder_.SinceExecMs(), std::move(line)});
  };
  // Lets waits in the runtime API end as Exited once the process is gone, rather than hold the
  // step until its timeout.
  co.onExit = [this](const ChildExit&) { api_.ChildExited(); };
  // Sets the zero point of the times in the report. It precedes Start, since the stderr callback
  // may ask for the time as soon as the child runs.
  recorder_.MarkExec();
  if (auto s = child_.Start(std::move(co)); !s) {
    std::fprintf(stderr, "lambda-sim: %s\n", s.error().message().c_str());
    return 1;
  }

  // A step that does not end "ok" does not stop the scenario: the next ones still run and each
  // gets its own outcome. Only a cancel ends the loop early.
  for (const Step& step : scenario_.steps) {
    if (abort_.IsCancelled()) break;
    StepRecord rec;
    rec.op = std::string(OpName(step));
    rec.startMs = recorder_.SinceExecMs();
    rec.outcome = RunStep(step);
    rec.endMs = recorder_.SinceExecMs();
    if (!options_.quiet || rec.outcome != "ok") {
      std::fprintf(stderr, "lambda-sim: step %s: %s\n", rec.op.c_str(), rec.outcome.c_str());
    }
    recorder_.AddStep(std::move(rec));
  }

  // A child that outlives the steps gets endWaitMs to leave on its own before it is killed; an
  // interrupted run skips that wait.
  if (!child_.Exited()) {
    if (!abort_.IsCancelled()) child_.WaitFor(milliseconds(scenario_.endWaitMs));
    if (!child_.Exited()) {
      KillChild(abort_.IsCancelled() ? "lambda-sim was interrupted" : "still running at the end of the scenario");
    }
  }
  NoteFunctionLogs();
  // SIGKILL cannot be refused; the bound only guards against a wedged kernel.
  if (!child_.WaitFor(milliseconds(30000))) recorder_.AddNote("the process did not end after SIGKILL");
  // Collects what the process wrote just before it ended, so its last lines are in the recorder
  // when the report is built.
  child_.DrainStderr();

  ExitRecord exit;
  if (auto e = child_.Exit(); e) {
    exit.exited = true;
    exit.code = e->code;
    exit.signal = e->signal;
    exit.atMs = recorder_.MsSinceExec(e->at);
    // killReason_ is also written by Interrupt, which may come from another thread.
    std::lock_guard lock(exitMutex_);
    exit.killedBy = killReason_;
  }
  recorder_.SetExit(exit);
  api_.Stop();

  RunOutcome out;
  out.scenarioPath = options_.scenarioPath;
  out.description = scenario_.description;
  out.command = options_.command;
  out.pid = child_.pid();
  out.runtimeApi = fmt::format("127.0.0.1:{}", api_.port());
  out.envSet = envSet_;
  out.envUnset = scenario_.unsetEnv;
  out.extensionId = api_.ExtensionId();
  out.subscription = api_.GetSubscription();
  out.interrupted = abort_.IsCancelled();
  if (backend_) {
    // Stopped before its results are read, so that the figures compared below are the final ones.
    backend_->Stop();
    out.receiverEnabled = true;
    out.writes = backend_->Writes();
    out.samples = backend_->Samples();
    out.kmsRequests = backend_->KmsRequests();
  }
  // Must follow the block above, which fills in the samples. Without a backend the list is empty,
  // and the comparison is not used to judge the run.
  out.comparison = Compare(simpleMode_, recorder_.Invocations(), out.samples);

  int status = out.interrupted ? 130 : 0;
  // An interrupted run is not judged by its deliveries, as it may have been cut off before they
  // were due.
  if (backend_ && !out.interrupted) {
    if (std::string why = DeliveryMismatch(scenario_.receiver.expect, out.comparison); !why.empty()) {
      std::fprintf(stderr, "lambda-sim: %s\n", why.c_str());
      status = 3;
    }
  }
  if (!options_.jsonOut.empty()) {
    std::ofstream f(options_.jsonOut, std::ios::binary | std::ios::trunc);
    f << ReportJson(recorder_, out);
    // Closed before the check, because buffered data may fail to reach the disk only at this
    // point. A failure here replaces a status of 3 or 130 with 1.
    f.close();
    if (!f) {
      std::fprintf(stderr, "lambda-sim: cannot write %s\n", options_.jsonOut.c_str());
      status = 1;
    }
  }
  std::string summary = HumanSummary(recorder_, out);
  std::fwrite(summary.data(), 1, summary.size(), stdout);
  std::fflush(stdout);
  return status;
}

// Replaces "${now}", "${now+N}" and "${now-N}" by a time, N in milliseconds. In "${now+1500}" the
// brace closes at index 10, so the shift is the 5 characters after "${now", "+1500", and the
// result is now plus 1.5 s. The placeholders of one body share the same now, so their distances
// are exact.
std::string ExpandTimes(const std::string& body, std::chrono::system_clock::time_point now) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    std::size_t open = body.find("${now", at);
    std::size_t close = open == std::string::npos ? open : body.find('}', open);
    // Also ends the loop at an opening without a closing brace; the append after the loop then
    // copies the rest unchanged.
    if (close == std::string::npos) break;
    std::string_view shift(body.data() + open + 5, close - open - 5);
    std::int64_t ms = 0;
    if (!shift.empty()) {
      // from_chars takes a minus sign but not a plus, so the plus is stepped over.
      const char* first = shift.data() + (shift[0] == '+' ? 1 : 0);
      auto [end, ec] = std::from_chars(first, shift.data() + shift.size(), ms);
      // The whole shift must be a number that fits: "${nowhere}", "${now+5s}" and a value too
      // large for 64 bits stay in the text as they are.
      if (ec != std::errc() || end != shift.data() + shift.size()) {
        out.append(body, at, close + 1 - at);  // not a placeholder: kept as it is
        at = close + 1;
        continue;
      }
    }
    out.append(body, at, open - at);
    out += FormatRfc3339Millis(std::chrono::floor<milliseconds>(now) + milliseconds(ms));
    at = close + 1;
  }
  out.append(body, at, std::string::npos);
  return out;
}

// Returns "ok" or the reason why the step fell short. A new type in the Step variant needs a
// branch here: the compiler does not ask for one, and the step would end as "unknown step".
std::string Simulation::RunStep(const Step& step) {
  if (const auto* s = std::get_if<WaitForNextStep>(&step)) {
    return WaitText(api_.WaitForNext(milliseconds(s->timeoutMs)));
  }
  if (const auto* s = std::get_if<InvokeStep>(&step)) return RunInvoke(*s);
  if (const auto* s = std::get_if<ShutdownStep>(&step)) return RunShutdown(*s);
  if (const auto* s = std::get_if<SignalStep>(&step)) {
    bool sent = child_.Signal(s->signal);
    recorder_.AddSignal(SignalRecord{recorder_.SinceExecMs(), s->signal, sent});
    return sent ? "ok" : "the process had exited";
  }
  if (const auto* s = std::get_if<SleepStep>(&step)) {
    // WaitFor returns true when the run was cancelled and false when the full time passed.
    return abort_.WaitFor(milliseconds(s->ms)) ? "interrupted" : "ok";
  }
  if (const auto* s = std::get_if<ForwardStep>(&step)) {
    return PushToListener(s->path, "forward", s->body);
  }
  if (const auto* s = std::get_if<TelemetryStep>(&step)) {
    return PushToListener(s->path, "telemetry", ExpandTimes(s->body, std::chrono::system_clock::now()));
  }
  if (const auto* s = std::get_if<FreezeStep>(&step)) return Freeze(s->ms);
  if (const auto* s = std::get_if<RestoreStep>(&step)) return RunRestore(*s);
  if (const auto* s = std::get_if<FailNextStep>(&step)) {
    // The platform's error shape; the words are the sim's.
    JsonWriter w;
    w.BeginObject().Key("errorMessage").String("the execution environment cannot recover");
    w.Key("errorType").String("Extension.ContainerError").EndObject();
    // A body from the scenario goes out as it is, even when empty; the default stands in only when
    // none was given.
    return WaitText(api_.FailNext(s->answer.status, s->answer.body.value_or(w.Take()), milliseconds(s->timeoutMs)));
  }
  if (const auto* s = std::get_if<WaitExitStep>(&step)) {
    return child_.WaitFor(milliseconds(s->timeoutMs)) ? "ok" : "the process was still running";
  }
  return "unknown step";
}

// The address in the subscription wins over the configured one. The result can be used in both
// cases, so callers that must not push without a subscription have to look at *subscribed, which
// may be null for those that do not care.
ListenerAddress Simulation::Listener(bool* subscribed) const {
  auto sub = api_.GetSubscription();
  if (subscribed != nullptr) *subscribed = sub.has_value();
  if (sub) return sub->address;
  // Without a subscription, the port the extension was told to listen on.
  ListenerAddress a;
  a.host = scenario_.listenerHost;
  a.port = listenerPort_;
  return a;
}

// Gives the outcome as text and, if asked, the HTTP code through status. The code is not written
// when the process has already exited, so callers set it to 0 beforehand. A code of 0 means that
// no answer came.
std::string Simulation::PushToListener(const std::optional<std::string>& path, std::string_view kind,
                                       const std::string& body, int* status) {
  if (child_.Exited()) return "the process had exited";
  ListenerAddress a = Listener(nullptr);
  int code = pusher_.Push(a, path.value_or(a.path), kind, body);
  if (status != nullptr) *status = code;
  if (code == 0) return "no answer from the listener";
  return code == 200 ? "ok" : fmt::format("the listener answered {}", code);
}

// deadlineMs counts from the moment the body is built: with a timeoutMs of 3000 it lies 3 s after
// that.
std::string Simulation::InvokeBody(const InvocationFacts& f) const {
  auto now = std::chrono::system_clock::now();
  JsonWriter w;
  w.BeginObject()
      .Key("eventType")
      .String("INVOKE")
      .Key("deadlineMs")
      .Int(UnixMillis(now) + scenario_.function.timeoutMs)
      .Key("requestId")
      .String(f.requestId)
      .Key("invokedFunctionArn")
      .String(scenario_.function.Arn())
      .Key("tracing")
      .BeginObject()
      .Key("type")
      .String("X-Amzn-Trace-Id")
      .Key("value")
      .String(f.traceValue)
      .EndObject()
      .EndObject();
  return w.Take();
}

// Plays the invocations strictly one after the other, each ending when the extension is back at
// /event/next. A wait that fails ends the step and leaves out the remaining invocations, while a
// telemetry push that is not answered 200 only leaves its mark unset in the record. Function logs
// are stricter: a failed push of those ends the step.
std::string Simulation::RunInvoke(const InvokeStep& s) {
  // Starts the clock of a fault that counts from the first INVOKE. No invocation is recorded
  // before that, so later steps do not start it again.
  if (backend_ && recorder_.InvocationCount() == 0) backend_->FirstInvoke();
  if (scenario_.ManagedInstances()) return RunInvokeManaged(s);
  for (int i = 0; i < s.count; ++i) {
    if (abort_.IsCancelled()) return "interrupted";
    auto at = static_cast<std::size_t>(i);
    InvocationFacts f;
    f.requestId = s.requestIds.empty() ? NewUuid() : s.requestIds[at % s.requestIds.size()];
    // With durationMs {100, 250}, invocations 0, 1 and 2 take 100, 250 and 100 ms. Both lists of
    // durations must have an entry, because the index is taken modulo their size; only requestIds
    // may be empty.
    f.durationMs = s.durationMs[at % s.durationMs.size()];
    f.runtimeDurationMs = s.runtimeDurationMs[at % s.runtimeDurationMs.size()];
    f.status = s.status;
    f.errorType = s.errorType;
    f.memorySizeMB = scenario_.function.memorySizeMB;
    f.version = scenario_.function.version;
    // The X-Ray header form: the root holds the time in seconds as 8 hex digits and 24 random
    // ones, the parent has 16.
    f.traceValue = fmt::format("Root=1-{:08x}-{};Parent={};Sampled=1",
                               UnixMillis(std::chrono::system_clock::now()) / 1000, Hex(24), Hex(16));

    if (s.runtime) {
      auto h = api_.HandToRuntime(f.requestId, milliseconds(s.returnTimeoutMs));
      if (h != RuntimeApi::Wait::Ready) {
        std::string why =
            h == RuntimeApi::Wait::Timeout ? "the function's runtime did not ask for an invocation" : WaitText(h);
        return fmt::format("{} (invocation {} of {})", why, i + 1, s.count);
      }
    }
    auto w = api_.Deliver("INVOKE", f.requestId, InvokeBody(f), milliseconds(s.returnTimeoutMs));
    // Returns before the record is added, so an INVOKE that was not delivered does not appear in
    // the report.
    if (w != RuntimeApi::Wait::Ready) return fmt::format("{} (invocation {} of {})", WaitText(w), i + 1, s.count);
    // Whole milliseconds, so the times written and the buckets computed here agree.
    f.start = std::chrono::floor<milliseconds>(std::chrono::system_clock::now()) +
              milliseconds(s.timeOffsetMs + s.offsetStepMs * i);

    InvocationRecord rec = RecordOf(f, s, recorder_.SinceExecMs());
    rec.runtimeDurationMs = f.runtimeDurationMs;
    rec.runtimeDoneTime = FormatRfc3339Millis(f.RuntimeDoneTime());
    // Read before the record is added, so it is the new record's index. The updates below and the
    // held report find the record by it.
    std::size_t index = recorder_.InvocationCount();
    recorder_.AddInvocation(rec);

    // Reports held for "after the next INVOKE" go out now that one was delivered.
    PushHeld(afterNextInvoke_);

    double runtimeEnd = 0;
    if (s.runtime) {
      auto r = api_.WaitForResponse(f.requestId, milliseconds(s.returnTimeoutMs), &runtimeEnd);
      if (r != RuntimeApi::Wait::Ready) {
        std::string why = r == RuntimeApi::Wait::Timeout ? "the function's runtime did not respond" : WaitText(r);
        return fmt::format("{} (invocation {} of {})", why, i + 1, s.count);
      }
    } else {
      if (s.runMs > 0 && abort_.WaitFor(milliseconds(s.runMs))) return "interrupted";
      runtimeEnd = recorder_.SinceExecMs();
    }
    // The runtime is done: from here on the time to the next /event/next is
    // the extensions' (PostRuntimeExtensionsDuration).
    recorder_.UpdateInvocation(index, [runtimeEnd](InvocationRecord& r) { r.runtimeEndAtMs = runtimeEnd; });

    // What the function printed reaches the listener with the invocation's
    // telemetry, before its runtimeDone.
    if (s.functionLogs.Any()) {
      auto logs = FunctionLogEventsOf(s, f, i);
      if (!logs) return logs.error().message();
      if (std::string pushed = PushFunctionLogs(*logs); pushed != "ok") return pushed;
    }

    std::vector<std::string> extras;
    for (const auto& type : s.extraEvents) extras.push_back(OtherEvent(type, f));
    // Together keeps the runtimeDone back and sends it in one batch with the report. If the report
    // never goes out there would be nothing to carry it, so it is then pushed alone like a
    // separate one.
    bool together = s.batching == Batching::Together && s.report != ReportTiming::Never;
    if (!together) {
      extras.push_back(RuntimeDoneEvent(f));
      bool subscribed = false;
      Listener(&subscribed);
      if (subscribed) {
        int status = 0;
        PushToListener(std::nullopt, "telemetry", BatchBody(extras), &status);
        if (status == 200) recorder_.UpdateInvocation(index, [](InvocationRecord& r) { r.runtimeDonePushed = true; });
      } else if (!warnedNoSubscription_) {
        warnedNoSubscription_ = true;
        recorder_.AddNote("no telemetry subscription: telemetry was not pushed");
      }
      // These events have had their turn; left in place, they would go out a second time with the
      // report.
      extras.clear();
    }

    // The invocation ends when the extension comes back to /event/next.
    double back = 0;
    auto r = api_.WaitForNext(milliseconds(s.returnTimeoutMs), &back);
    if (r != RuntimeApi::Wait::Ready) {
      std::string why = r == RuntimeApi::Wait::Timeout ? "the extension did not come back to /event/next" : WaitText(r);
      return fmt::format("{} (after invocation {} of {})", why, i + 1, s.count);
    }
    recorder_.UpdateInvocation(index, [back](InvocationRecord& x) { x.returnedAtMs = back; });

    HeldReport held{index, f, together, std::move(extras)};
    switch (s.report) {
      case ReportTiming::Immediate: {
        // An immediate report takes the same path as the held ones, as a list of one, so batching
        // and record keeping are done in one place.
        std::vector<HeldReport> now;
        now.push_back(std::move(held));
        PushHeld(now);
        break;
      }
      // Goes out right after the next INVOKE is delivered, also when that belongs to a later step.
      // If none follows, RunShutdown picks it up.
      case ReportTiming::AfterNextInvoke: afterNextInvoke_.push_back(std::move(held)); break;
      case ReportTiming::AtShutdown: atShutdown_.push_back(std::move(held)); break;
      case ReportTiming::Never: break;
    }
    if (s.freezeMs > 0) {
      if (std::string frozen = Freeze(s.freezeMs); frozen != "ok") return frozen;
    }
    if (s.idleMs > 0 && abort_.WaitFor(milliseconds(s.idleMs))) return "interrupted";
  }
  return "ok";
}

// Collects the printed lines before looking at the subscription, so the function's command runs
// whether or not anyone listens, and the lines withheld can be counted. The totals add up over the
// whole run for NoteFunctionLogs. i is the invocation's place within its step.
Result<std::vector<std::string>> Simulation::FunctionLogEventsOf(const InvokeStep& s, const InvocationFacts& f,
                                                                 int i) {
  auto printed = PrintedLines(s.functionLogs, f.requestId, i);
  if (!printed) return printed.error().wrap("the function's command");
  auto sub = api_.GetSubscription();
  if (!sub || !sub->Wants("function")) {
    // The platform sends function logs only to a subscriber that asked.
    functionWithheld_ += static_cast<std::int64_t>(printed->size());
    return std::vector<std::string>();
  }
  FunctionLogEvents events = MakeFunctionLogEvents(s.functionLogs, *printed, f, *sub);
  functionLines_ += events.lines;
  functionBytes_ += events.bytes;
  functionDropped_ += events.droppedLines;
  return std::move(events.events);
}

std::string Simulation::PushFunctionLogs(const std::vector<std::string>& events) {
  if (events.empty()) return "ok";
  auto sub = api_.GetSubscription();
  if (!sub) return "ok";
  // Splits by the limits the extension itself subscribed with. The first batch that is not
  // accepted ends the loop, and the later ones are not sent.
  for (const auto& body : SplitIntoBatches(events, sub->maxItems, sub->maxBytes)) {
    int status = 0;
    std::string pushed = PushToListener(std::nullopt, "telemetry", body, &status);
    if (pushed != "ok") return "function logs: " + pushed;
  }
  return "ok";
}

void Simulation::NoteFunctionLogs() {
  if (functionLines_ + functionDropped_ + functionWithheld_ == 0) return;
  recorder_.AddNote(fmt::format(
      "function logs: {} records ({} bytes) delivered, {} dropped (told in platform.logsDropped), {} withheld (the "
      "subscription did not ask for function events)",
      functionLines_, functionBytes_, functionDropped_, functionWithheld_));
}

// The stop comes before the backend is told, so connections are dropped while the extension cannot
// notice. SIGCONT is sent after an interrupted wait too, so the process is not left stopped.
std::string Simulation::Freeze(std::int64_t ms) {
  if (!child_.Signal(SIGSTOP)) return "the process had exited";
  if (backend_) backend_->Freeze();
  const bool interrupted = abort_.WaitFor(milliseconds(ms));
  child_.Signal(SIGCONT);
  return interrupted ? "interrupted" : "ok";
}

// Managed Instances: no INVOKE is handed out (the extension cannot register
// for it), invocation i starts at timeOffsetMs + i*offsetStepMs from now and
// runs durationMs, so with a step shorter than the durations they overlap.
// Each sends platform.start and platform.report (no runtimeDone there); the
// events go out in time order, starts and reports of different requests
// interleaved, in batches pushed by `concurrency` connections at once.
// https://docs.aws.amazon.com/lambda/latest/dg/telemetry-schema-reference.html
// https://docs.aws.amazon.com/lambda/latest/dg/telemetry-api.html (event ordering with concurrent invocations)
std::string Simulation::RunInvokeManaged(const InvokeStep& s) {
  // The address is read once here and shared by the workers below.
  bool subscribed = false;
  ListenerAddress address = Listener(&subscribed);
  if (!subscribed) {
    recorder_.AddNote("no telemetry subscription: telemetry was not pushed");
    return "no telemetry subscription";
  }
  // One base for the whole step keeps the offsets exact. With offsetStepMs 40 and durations of
  // 100, invocations start at 0, 40 and 80 ms, the third before the first is over.
  const auto base = std::chrono::floor<milliseconds>(std::chrono::system_clock::now());
  struct Timed {
    std::chrono::system_clock::time_point at;
    std::string json;
    std::optional<std::size_t> reportOf;  // the invocation record whose report this is
  };
  std::vector<Timed> events;
  for (int i = 0; i < s.count; ++i) {
    auto at = static_cast<std::size_t>(i);
    InvocationFacts f;
    f.requestId = s.requestIds.empty() ? NewUuid() : s.requestIds[at % s.requestIds.size()];
    f.durationMs = s.durationMs[at % s.durationMs.size()];
    f.runtimeDurationMs = 0;
    f.status = s.status;
    f.errorType = s.errorType;
    f.version = scenario_.function.version;
    f.start = base + milliseconds(s.timeOffsetMs + s.offsetStepMs * i);

    InvocationRecord rec = RecordOf(f, s, recorder_.SinceExecMs());
    std::size_t index = recorder_.InvocationCount();
    recorder_.AddInvocation(rec);

    events.push_back({f.start, OtherEvent("platform.start", f), std::nullopt});
    for (const auto& type : s.extraEvents) events.push_back({f.start, OtherEvent(type, f), std::nullopt});
    if (s.functionLogs.Any()) {
      // Printed during the run: stamped between its start and its report.
      InvocationFacts run = f;
      // f has a runtime duration of 0, as no runtimeDone is sent here. The log events need a span
      // to be stamped in, so this copy uses the whole duration.
      run.runtimeDurationMs = f.durationMs;
      auto logs = FunctionLogEventsOf(s, run, i);
      if (!logs) return logs.error().message();
      const auto mid = f.start + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                     std::chrono::duration<double, std::milli>(f.durationMs / 2));
      // The lines of one invocation share the middle of its run as sort key, 50.5 ms after the
      // start for a duration of 101, which places them between its start and its report.
      for (auto& e : *logs) events.push_back({mid, std::move(e), std::nullopt});
    }
    // Every timing except Never is handled alike here: the report takes its place by time and is
    // not held for a later INVOKE or the shutdown.
    if (s.report != ReportTiming::Never) events.push_back({f.ReportTime(), ManagedInstancesReportEvent(f), index});
  }
  // The sort must be stable: a start and its extra events have equal times, as do the log lines of
  // one invocation, and they have to keep the order they were added in.
  std::stable_sort(events.begin(), events.end(), [](const Timed& a, const Timed& b) { return a.at < b.at; });

  // Separate: one event a push; together: as many as a batch may hold.
  const std::size_t perBatch = s.batching == Batching::Together ? kMaxBatchEvents : 1;
  std::vector<std::pair<std::size_t, std::size_t>> batches;  // [begin, end) into events
  // The last range is cut to what is left: 2500 events together give [0, 1000), [1000, 2000) and
  // [2000, 2500).
  for (std::size_t b = 0; b < events.size(); b += perBatch)
    batches.emplace_back(b, std::min(events.size(), b + perBatch));

  // Workers claim the next batch by counting this up, so each batch goes to one worker. Batches
  // are claimed in time order, but with several workers they may arrive in another.
  std::atomic<std::size_t> next{0};
  std::atomic<int> failed{0};
  auto worker = [&] {
    Pusher pusher(recorder_, abort_);
    for (std::size_t k = next.fetch_add(1); k < batches.size(); k = next.fetch_add(1)) {
      if (abort_.IsCancelled() || child_.Exited()) return;
      std::vector<std::string> body;
      for (std::size_t e = batches[k].first; e < batches[k].second; ++e) body.push_back(events[e].json);
      int status = pusher.Push(address, address.path, "telemetry", BatchBody(body));
      // A batch that fails is counted and not tried again; the reports in it keep reportPushed
      // unset.
      if (status != 200) {
        failed.fetch_add(1);
        continue;
      }
      for (std::size_t e = batches[k].first; e < batches[k].second; ++e) {
        if (events[e].reportOf)
          recorder_.UpdateInvocation(*events[e].reportOf, [](InvocationRecord& r) { r.reportPushed = true; });
      }
    }
  };
  std::vector<std::thread> threads;
  // Counts from 1 because the calling thread works too: a concurrency of 3 starts two threads, and
  // 1 starts none. They use locals of this function by reference, so they must be joined before it
  // returns.
  for (int t = 1; t < s.concurrency; ++t) threads.emplace_back(worker);
  worker();
  for (auto& t : threads) t.join();
  // Checked before the failures, since a cancel or an exit makes workers stop early and leave
  // batches that were not counted.
  if (abort_.IsCancelled()) return "interrupted";
  if (child_.Exited()) return "the process had exited";
  return failed.load() == 0 ? "ok" : fmt::format("{} push(es) not answered 200", failed.load());
}

// Pushes a list of reports in as few batches as their order allows. The list is emptied at once,
// so a report gets one attempt: what is not accepted, or finds no subscription or process, is not
// kept for later.
void Simulation::PushHeld(std::vector<HeldReport>& held) {
  if (held.empty()) return;
  std::vector<HeldReport> todo;
  todo.swap(held);
  bool subscribed = false;
  Listener(&subscribed);
  if (!subscribed) {
    if (!warnedNoSubscription_) recorder_.AddNote("no telemetry subscription: telemetry was not pushed");
    warnedNoSubscription_ = true;
    return;
  }
  if (child_.Exited()) {
    recorder_.AddNote(fmt::format("{} report(s) not pushed: the process had exited", todo.size()));
    return;
  }
  std::size_t next = 0;
  while (next < todo.size()) {
    std::vector<std::string> events;
    std::vector<std::size_t> members;
    while (next < todo.size()) {
      const HeldReport& h = todo[next];
      std::size_t need = 1 + h.leading.size() + (h.withRuntimeDone ? 1 : 0);
      // The events of one invocation stay in one batch: with 998 events collected and 3 needed, a
      // new batch begins. An empty batch takes its first entry whatever its size, so the loop
      // moves on at each round.
      if (!events.empty() && events.size() + need > kMaxBatchEvents) break;
      for (const auto& e : h.leading) events.push_back(e);
      if (h.withRuntimeDone) events.push_back(RuntimeDoneEvent(h.facts));
      events.push_back(ReportEvent(h.facts));
      members.push_back(next);
      ++next;
    }
    int status = 0;
    PushToListener(std::nullopt, "telemetry", BatchBody(events), &status);
    // next has already passed these reports, so this goes on to the following batch and leaves
    // their records unmarked.
    if (status != 200) continue;
    for (std::size_t m : members) {
      bool withRuntimeDone = todo[m].withRuntimeDone;
      recorder_.UpdateInvocation(todo[m].invocation, [withRuntimeDone](InvocationRecord& r) {
        if (withRuntimeDone) r.runtimeDonePushed = true;
        r.reportPushed = true;
        // True when the runtimeDone was in this batch, where it stands ahead of the report, or had
        // been accepted earlier on its own. If that earlier push failed, it stays false.
        r.runtimeDoneBeforeReport = r.runtimeDonePushed;
      });
    }
  }
}

// What an extension sees of a SnapStart restore: it was frozen inside
// event/next when the snapshot was taken, wakes with every connection it held
// possibly gone, and learns of the restore from the restore telemetry alone.
// https://docs.aws.amazon.com/lambda/latest/dg/snapstart-monitoring.html
// https://docs.aws.amazon.com/lambda/latest/dg/telemetry-schema-reference.html
std::string Simulation::RunRestore(const RestoreStep& s) {
  if (!child_.Signal(SIGSTOP)) return "the process had exited";
  recorder_.AddSignal(SignalRecord{recorder_.SinceExecMs(), SIGSTOP, true});
  const bool interrupted = abort_.WaitFor(milliseconds(s.frozenMs));
  // Sent before the interruption is looked at, so that the process is running again whichever way
  // the step ends.
  const bool resumed = child_.Signal(SIGCONT);
  recorder_.AddSignal(SignalRecord{recorder_.SinceExecMs(), SIGCONT, resumed});
  if (interrupted) return "interrupted";
  if (!resumed) return "the process had exited";

  InvocationFacts f;
  // The three events carry this same time, taken after the process was resumed.
  f.start = std::chrono::floor<milliseconds>(std::chrono::system_clock::now());
  f.version = scenario_.function.version;
  const auto event = [&](std::string_view type, const std::string& record) {
    JsonWriter w;
    // record is put in as raw text, so it must already be complete JSON.
    w.BeginObject().Key("time").String(FormatRfc3339Millis(f.start)).Key("type").String(type).Key("record").Raw(record);
    w.EndObject();
    return w.Take();
  };
  JsonWriter start;
  start.BeginObject().Key("functionName").String(scenario_.function.name).Key("functionVersion").String(f.version);
  // Typed String in the schema, a number in its example: the sim sends the number.
  start.Key("instanceMaxMemory").Int(scenario_.function.memorySizeMB).Key("runtimeVersion").String("sim:1");
  start.EndObject();
  JsonWriter done;
  done.BeginObject().Key("status").String("success").EndObject();
  JsonWriter report;
  report.BeginObject().Key("status").String("success");
  report.Key("metrics").BeginObject().Key("durationMs").Double(s.restoreDurationMs).EndObject().EndObject();
  std::vector<std::string> events = {event("platform.restoreStart", start.Take()),
                                     event("platform.restoreRuntimeDone", done.Take()),
                                     event("platform.restoreReport", report.Take())};
  return PushToListener(std::nullopt, "telemetry", BatchBody(events));
}

std::string Simulation::RunShutdown(const ShutdownStep& s) {
  // Reports still held go out as a late batch, before SHUTDOWN is handed out
  // or (reportsAfterMs) after it.
  std::vector<HeldReport> late;
  // Gathers both lists, those that waited for another INVOKE first, so that no report is left
  // behind for a later step.
  late.swap(afterNextInvoke_);
  for (auto& h : atShutdown_) late.push_back(std::move(h));
  atShutdown_.clear();
  if (s.reportsAfterMs < 0) PushHeld(late);

  JsonWriter w;
  w.BeginObject()
      .Key("eventType")
      .String("SHUTDOWN")
      .Key("deadlineMs")
      .Int(UnixMillis(std::chrono::system_clock::now()) + s.deadlineMs)
      .Key("shutdownReason")
      .String(s.reason)
      .EndObject();
  auto r = api_.Deliver("SHUTDOWN", "", w.Take(), milliseconds(10000));
  if (r != RuntimeApi::Wait::Ready) return WaitText(r);
  // The time to live counts from here, after the delivery, on a clock that changes of the system
  // time do not move.
  const auto handedOut = std::chrono::steady_clock::now();
  if (s.reportsAfterMs >= 0) {
    std::this_thread::sleep_for(milliseconds(s.reportsAfterMs));
    PushHeld(late);
  }
  // The time spent on late reports is taken off: with killAfterMs 2000 and 400 ms used for the
  // delay and the push, 1600 ms remain.
  if (child_.WaitFor(milliseconds(s.killAfterMs) -
                     std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - handedOut))) {
    return "ok";
  }
  // The reason is kept for the report's exit record, while the step's own outcome is the text
  // returned below.
  KillChild(fmt::format("no exit within {} ms of SHUTDOWN", s.killAfterMs));
  return "killed: no exit before the shutdown deadline";
}

}  // namespace zx::sim

#include "scenario.h"

#include <algorithm>
#include <array>

#include <csignal>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <simdjson.h>

namespace zx::sim {
namespace {

using simdjson::dom::element;
using simdjson::dom::object;

// Reads the members of one JSON object by name and rejects members that no
// reader asked for (Finish), so misspelt keys are reported.
class Fields {
 public:
  Fields(object obj, std::string where) : obj_(obj), where_(std::move(where)) {}

  std::optional<element> Get(std::string_view key) {
    known_.insert(std::string(key));
    element e;
    if (obj_[key].get(e) != simdjson::SUCCESS) return std::nullopt;
    return e;
  }

  Status String(std::string_view key, std::string& out) {
    auto e = Get(key);
    if (!e) return {};
    std::string_view v;
    if (e->get(v) != simdjson::SUCCESS) return Wrong(key, "a string");
    out.assign(v);
    return {};
  }

  Status Int(std::string_view key, std::int64_t& out) {
    auto e = Get(key);
    if (!e) return {};
    std::int64_t v = 0;
    if (e->get(v) != simdjson::SUCCESS) return Wrong(key, "an integer");
    out = v;
    return {};
  }

  Status Int(std::string_view key, int& out) {
    std::int64_t v = out;
    if (auto s = Int(key, v); !s) return s;
    if (v < INT32_MIN || v > INT32_MAX) return Wrong(key, "a 32-bit integer");
    out = static_cast<int>(v);
    return {};
  }

  Status Bool(std::string_view key, bool& out) {
    auto e = Get(key);
    if (!e) return {};
    bool v = false;
    if (e->get(v) != simdjson::SUCCESS) return Wrong(key, "true or false");
    out = v;
    return {};
  }

  // A number or an array of numbers.
  Status Doubles(std::string_view key, std::vector<double>& out) {
    auto e = Get(key);
    if (!e) return {};
    double one = 0;
    if (e->get(one) == simdjson::SUCCESS) {
      out = {one};
      return {};
    }
    simdjson::dom::array arr;
    if (e->get(arr) != simdjson::SUCCESS) return Wrong(key, "a number or an array of numbers");
    std::vector<double> values;
    for (element x : arr) {
      if (x.get(one) != simdjson::SUCCESS) return Wrong(key, "a number or an array of numbers");
      values.push_back(one);
    }
    if (values.empty()) return Wrong(key, "a non-empty array");
    out = std::move(values);
    return {};
  }

  // A string or an array of strings.
  Status Strings(std::string_view key, std::vector<std::string>& out) {
    auto e = Get(key);
    if (!e) return {};
    std::string_view one;
    if (e->get(one) == simdjson::SUCCESS) {
      out = {std::string(one)};
      return {};
    }
    simdjson::dom::array arr;
    if (e->get(arr) != simdjson::SUCCESS) return Wrong(key, "a string or an array of strings");
    out.clear();
    for (element x : arr) {
      if (x.get(one) != simdjson::SUCCESS) return Wrong(key, "a string or an array of strings");
      out.emplace_back(one);
    }
    return {};
  }

  Result<std::optional<Fields>> Object(std::string_view key) {
    auto e = Get(key);
    if (!e) return std::optional<Fields>();
    object o;
    if (e->get(o) != simdjson::SUCCESS) return Wrong(key, "an object");
    return std::optional<Fields>(Fields(o, where_ + "." + std::string(key)));
  }

  Status Finish() const {
    for (auto [key, value] : obj_) {
      (void)value;
      if (known_.count(std::string(key)) == 0) {
        return Error(fmt::format("{}: unknown key \"{}\"", where_, key));
      }
    }
    return {};
  }

  Error Wrong(std::string_view key, std::string_view want) const {
    return Error(fmt::format("{}.{}: must be {}", where_, key, want));
  }

  const std::string& where() const { return where_; }

 private:
  object obj_;
  std::string where_;
  std::set<std::string> known_;
};

#define ZX_TRY(expr)                                       \
  do {                                                     \
    if (auto zx_s_ = (expr); !zx_s_) return zx_s_.error(); \
  } while (0)

Status OneOf(Fields& g, std::string_view key, std::string& out, std::initializer_list<std::string_view> allowed) {
  ZX_TRY(g.String(key, out));
  for (std::string_view a : allowed) {
    if (out == a) return {};
  }
  return g.Wrong(key, fmt::format("one of {}", fmt::join(allowed, ", ")));
}

Status StringMap(Fields& g, std::string_view key, std::vector<std::pair<std::string, std::string>>& out) {
  auto e = g.Get(key);
  if (!e) return {};
  object o;
  if (e->get(o) != simdjson::SUCCESS) return g.Wrong(key, "an object of strings");
  for (auto [name, value] : o) {
    std::string_view v;
    if (value.get(v) != simdjson::SUCCESS) return g.Wrong(key, "an object of strings");
    out.emplace_back(std::string(name), std::string(v));
  }
  return {};
}

// The receiver's auth, path, headers, labels, token source and expectation.
Status ParseReceiverModes(Fields& g, ReceiverConfig& r) {
  ZX_TRY(OneOf(g, "auth", r.auth, {"bearer", "basic", "sigv4", "none"}));
  ZX_TRY(g.String("username", r.username));
  ZX_TRY(g.String("path", r.path));
  if (!r.path.empty() && r.path.front() != '/') return g.Wrong("path", "a path starting with /");
  ZX_TRY(StringMap(g, "headers", r.headers));
  ZX_TRY(StringMap(g, "labels", r.labels));
  ZX_TRY(OneOf(g, "tokenSource", r.tokenSource, {"env", "kms", "secretsmanager", "ssm"}));
  ZX_TRY(g.Bool("sessionCredentials", r.sessionCredentials));
  ZX_TRY(g.Int("tokenFailures", r.tokenFailures));
  ZX_TRY(g.Bool("echoHead", r.echoHead));
  ZX_TRY(OneOf(g, "expect", r.expect, {"all", "none", "any"}));
  ZX_TRY(OneOf(g, "trust", r.trust, {"ca", "system"}));
  if (r.encrypted) r.tokenSource = "kms";
  return {};
}

Status ParseAnswer(Fields& f, ScriptedAnswer& out) {
  ZX_TRY(f.Int("status", out.status));
  if (out.status < 100 || out.status > 599) return f.Wrong("status", "an HTTP status code");
  auto body = f.Get("body");
  if (body) {
    std::string_view text;
    if (body->get(text) == simdjson::SUCCESS) {
      out.body = std::string(text);
    } else {
      // A JSON value written inline is sent as its compact text.
      out.body = simdjson::minify(*body);
    }
  }
  return {};
}

// "functionLogs": [line, ...] where a line is a string (printed to stdout), a
// JSON object (printed to stdout as its compact text) or {"line": string or
// object, "via": "stdout"|"logger", "level": "INFO"}; "logFormat",
// "functionCommand", "fillerLogBytes", "droppedLogs".
Status ParseFunctionLogs(Fields& f, FunctionLogs& out) {
  if (auto lines = f.Get("functionLogs"); lines) {
    simdjson::dom::array arr;
    if (lines->get(arr) != simdjson::SUCCESS) return f.Wrong("functionLogs", "an array of lines");
    for (element e : arr) {
      FunctionLogLine line;
      std::string_view text;
      object o;
      if (e.get(text) == simdjson::SUCCESS) {
        line.text.assign(text);
      } else if (e.get(o) == simdjson::SUCCESS && o["line"].error() == simdjson::SUCCESS) {
        Fields g(o, f.where() + ".functionLogs[]");
        auto l = g.Get("line");
        line.text = l->get(text) == simdjson::SUCCESS ? std::string(text) : simdjson::minify(*l);
        std::string via = "stdout";
        ZX_TRY(OneOf(g, "via", via, {"stdout", "logger"}));
        line.viaLogger = via == "logger";
        ZX_TRY(g.String("level", line.level));
        ZX_TRY(g.Finish());
      } else if (e.get(o) == simdjson::SUCCESS) {
        line.text = simdjson::minify(e);
      } else {
        return f.Wrong("functionLogs", "an array of strings or objects");
      }
      out.lines.push_back(std::move(line));
    }
  }
  ZX_TRY(OneOf(f, "logFormat", out.logFormat, {"text", "json"}));
  ZX_TRY(f.Strings("functionCommand", out.command));
  ZX_TRY(f.Int("fillerLogBytes", out.fillerBytes));
  if (out.fillerBytes < 0) return f.Wrong("fillerLogBytes", "0 or more");
  ZX_TRY(f.Int("droppedLogs", out.dropped));
  if (out.dropped < 0) return f.Wrong("droppedLogs", "0 or more");
  return {};
}

Result<ReportTiming> ParseReportTiming(std::string_view s, const Fields& f) {
  if (s == "immediate") return ReportTiming::Immediate;
  if (s == "afterNextInvoke") return ReportTiming::AfterNextInvoke;
  if (s == "atShutdown") return ReportTiming::AtShutdown;
  if (s == "never") return ReportTiming::Never;
  return f.Wrong("report", "one of immediate, afterNextInvoke, atShutdown, never");
}

Result<Step> ParseStep(element e, std::size_t index, std::string_view defaultReport) {
  object o;
  std::string where = fmt::format("steps[{}]", index);
  if (e.get(o) != simdjson::SUCCESS) return Error(where + ": must be an object");
  Fields f(o, where);
  std::string op;
  ZX_TRY(f.String("op", op));
  if (op.empty()) return Error(where + ": missing \"op\"");
  f = Fields(o, where + " (" + op + ")");
  f.Get("op");
  f.Get("comment");  // free text for the reader

  Step step;
  if (op == "waitForNext") {
    WaitForNextStep s;
    ZX_TRY(f.Int("timeoutMs", s.timeoutMs));
    step = s;
  } else if (op == "invoke") {
    InvokeStep s;
    ZX_TRY(f.Int("count", s.count));
    if (s.count < 0) return f.Wrong("count", "0 or more");
    ZX_TRY(f.Doubles("durationMs", s.durationMs));
    ZX_TRY(f.Doubles("runtimeDurationMs", s.runtimeDurationMs));
    ZX_TRY(f.Int("timeOffsetMs", s.timeOffsetMs));
    ZX_TRY(f.Int("offsetStepMs", s.offsetStepMs));
    ZX_TRY(f.Int("runMs", s.runMs));
    ZX_TRY(f.Bool("runtime", s.runtime));
    ZX_TRY(f.Int("returnTimeoutMs", s.returnTimeoutMs));
    ZX_TRY(f.Int("freezeMs", s.freezeMs));
    ZX_TRY(f.Int("idleMs", s.idleMs));
    std::string report(defaultReport);
    ZX_TRY(f.String("report", report));
    auto timing = ParseReportTiming(report, f);
    if (!timing) return timing.error();
    s.report = *timing;
    std::string batching = "separate";
    ZX_TRY(f.String("batching", batching));
    if (batching == "together") {
      s.batching = Batching::Together;
    } else if (batching == "separate") {
      s.batching = Batching::Separate;
    } else {
      return f.Wrong("batching", "together or separate");
    }
    ZX_TRY(f.Strings("extraEvents", s.extraEvents));
    ZX_TRY(f.Strings("requestIds", s.requestIds));
    std::string one;
    ZX_TRY(f.String("requestId", one));
    if (!one.empty()) s.requestIds = {one};
    ZX_TRY(f.String("status", s.status));
    ZX_TRY(f.String("errorType", s.errorType));
    std::int64_t concurrency = s.concurrency;
    ZX_TRY(f.Int("concurrency", concurrency));
    if (concurrency < 1 || concurrency > 64) return f.Wrong("concurrency", "1 to 64");
    s.concurrency = static_cast<int>(concurrency);
    ZX_TRY(ParseFunctionLogs(f, s.functionLogs));
    step = s;
  } else if (op == "shutdown") {
    ShutdownStep s;
    ZX_TRY(f.String("reason", s.reason));
    ZX_TRY(f.Int("deadlineMs", s.deadlineMs));
    ZX_TRY(f.Int("killAfterMs", s.killAfterMs));
    ZX_TRY(f.Int("reportsAfterMs", s.reportsAfterMs));
    if (s.reportsAfterMs < -1 || s.reportsAfterMs > 10000) return f.Wrong("reportsAfterMs", "-1 (before SHUTDOWN) or 0 to 10000");
    step = s;
  } else if (op == "signal") {
    SignalStep s;
    std::string name = "SIGTERM";
    ZX_TRY(f.String("signal", name));
    auto sig = ParseSignal(name);
    if (!sig) return sig.error().wrap(f.where());
    s.signal = *sig;
    step = s;
  } else if (op == "sleep") {
    SleepStep s;
    ZX_TRY(f.Int("ms", s.ms));
    step = s;
  } else if (op == "forward" || op == "telemetry") {
    auto events = f.Get("events");
    std::string body;
    std::string_view raw;
    if (events && events->get(raw) == simdjson::SUCCESS) {
      body.assign(raw);  // raw body text, sent as it is (may be invalid on purpose)
    } else if (events) {
      body = simdjson::minify(*events);
    } else {
      return Error(f.where() + ": missing \"events\"");
    }
    std::string path;
    ZX_TRY(f.String("path", path));
    if (op == "forward") {
      ForwardStep s;
      s.body = std::move(body);
      if (!path.empty()) s.path = path;
      step = s;
    } else {
      TelemetryStep s;
      s.body = std::move(body);
      if (!path.empty()) s.path = path;
      step = s;
    }
  } else if (op == "freeze") {
    FreezeStep s;
    ZX_TRY(f.Int("ms", s.ms));
    step = s;
  } else if (op == "restore") {
    RestoreStep s;
    ZX_TRY(f.Int("frozenMs", s.frozenMs));
    std::vector<double> d{s.restoreDurationMs};
    ZX_TRY(f.Doubles("restoreDurationMs", d));
    if (d.size() != 1) return f.Wrong("restoreDurationMs", "one number");
    s.restoreDurationMs = d[0];
    step = s;
  } else if (op == "waitExit") {
    WaitExitStep s;
    ZX_TRY(f.Int("timeoutMs", s.timeoutMs));
    step = s;
  } else if (op == "failNext") {
    FailNextStep s;
    ZX_TRY(ParseAnswer(f, s.answer));
    // A 2xx would be an event: what it carries is the invoke and shutdown steps' business.
    if (s.answer.status < 400) return f.Wrong("status", "an error status (400 to 599)");
    ZX_TRY(f.Int("timeoutMs", s.timeoutMs));
    step = s;
  } else {
    return Error(fmt::format("{}: unknown op \"{}\"", where, op));
  }
  ZX_TRY(f.Finish());
  return step;
}

}  // namespace

std::string_view Name(ReportTiming t) {
  switch (t) {
    case ReportTiming::Immediate: return "immediate";
    case ReportTiming::AfterNextInvoke: return "afterNextInvoke";
    case ReportTiming::AtShutdown: return "atShutdown";
    case ReportTiming::Never: return "never";
  }
  return "?";
}

std::string_view Name(Batching b) { return b == Batching::Together ? "together" : "separate"; }

std::string_view OpName(const Step& step) {
  struct Visitor {
    std::string_view operator()(const WaitForNextStep&) const { return "waitForNext"; }
    std::string_view operator()(const InvokeStep&) const { return "invoke"; }
    std::string_view operator()(const ShutdownStep&) const { return "shutdown"; }
    std::string_view operator()(const SignalStep&) const { return "signal"; }
    std::string_view operator()(const SleepStep&) const { return "sleep"; }
    std::string_view operator()(const ForwardStep&) const { return "forward"; }
    std::string_view operator()(const TelemetryStep&) const { return "telemetry"; }
    std::string_view operator()(const WaitExitStep&) const { return "waitExit"; }
    std::string_view operator()(const FreezeStep&) const { return "freeze"; }
    std::string_view operator()(const RestoreStep&) const { return "restore"; }
    std::string_view operator()(const FailNextStep&) const { return "failNext"; }
  };
  return std::visit(Visitor{}, step);
}

Result<Scenario> ParseScenario(std::string_view json) {
  simdjson::dom::parser parser;
  element root;
  if (auto err = parser.parse(json.data(), json.size()).get(root); err != simdjson::SUCCESS) {
    return Error(fmt::format("scenario is not valid JSON: {}", simdjson::error_message(err)));
  }
  object top;
  if (root.get(top) != simdjson::SUCCESS) return Error("scenario: must be a JSON object");
  Fields f(top, "scenario");
  Scenario sc;
  ZX_TRY(f.String("description", sc.description));
  f.Get("comment");

  auto fn = f.Object("function");
  if (!fn) return fn.error();
  if (fn->has_value()) {
    Fields& g = **fn;
    ZX_TRY(g.String("name", sc.function.name));
    ZX_TRY(g.String("version", sc.function.version));
    ZX_TRY(g.String("handler", sc.function.handler));
    ZX_TRY(g.String("region", sc.function.region));
    ZX_TRY(g.String("accountId", sc.function.accountId));
    ZX_TRY(g.Int("memorySizeMB", sc.function.memorySizeMB));
    ZX_TRY(g.Int("timeoutMs", sc.function.timeoutMs));
    ZX_TRY(g.Finish());
  }

  ZX_TRY(f.Bool("platformEnv", sc.platformEnv));
  ZX_TRY(f.String("initializationType", sc.initializationType));
  ZX_TRY(f.Int("maxConcurrency", sc.maxConcurrency));
  if (auto env = f.Get("env"); env) {
    object eo;
    if (env->get(eo) != simdjson::SUCCESS) return f.Wrong("env", "an object of strings");
    for (auto [key, value] : eo) {
      std::string_view v;
      if (value.get(v) != simdjson::SUCCESS) return f.Wrong("env", "an object of strings");
      if (key.empty() || key.find('=') != std::string_view::npos) {
        return Error(fmt::format("scenario.env: bad variable name \"{}\"", key));
      }
      sc.env.emplace_back(std::string(key), std::string(v));
    }
  }
  ZX_TRY(f.Strings("unsetEnv", sc.unsetEnv));

  auto reg = f.Object("register");
  if (!reg) return reg.error();
  if (reg->has_value()) {
    Fields& g = **reg;
    ZX_TRY(ParseAnswer(g, sc.registration.answer));
    ZX_TRY(g.Bool("omitIdentifier", sc.registration.omitIdentifier));
    ZX_TRY(g.Finish());
  }

  auto sub = f.Object("subscribe");
  if (!sub) return sub.error();
  if (sub->has_value()) {
    Fields& g = **sub;
    ZX_TRY(ParseAnswer(g, sc.subscribe));
    ZX_TRY(g.Finish());
  }

  auto rcv = f.Object("receiver");
  if (!rcv) return rcv.error();
  if (rcv->has_value()) {
    Fields& g = **rcv;
    sc.receiver.enabled = true;
    ZX_TRY(g.Bool("enabled", sc.receiver.enabled));
    ZX_TRY(g.String("token", sc.receiver.token));
    ZX_TRY(g.Bool("encrypted", sc.receiver.encrypted));
    if (auto st = g.Get("statuses"); st) {
      simdjson::dom::array arr;
      if (st->get(arr) != simdjson::SUCCESS) return g.Wrong("statuses", "an array of HTTP status codes");
      for (element x : arr) {
        std::int64_t code = 0;
        if (x.get(code) != simdjson::SUCCESS || code < 100 || code > 599) {
          return g.Wrong("statuses", "an array of HTTP status codes");
        }
        sc.receiver.statuses.push_back(static_cast<int>(code));
      }
    }
    auto fault = g.Object("fault");
    if (!fault) return fault.error();
    if (fault->has_value()) {
      Fields& h = **fault;
      FaultConfig& fc = sc.receiver.fault;
      ZX_TRY(h.String("mode", fc.mode));
      static constexpr std::array kModes = {"", "hang", "refuse", "reset", "tls", "slow", "status"};
      if (std::find(kModes.begin(), kModes.end(), fc.mode) == kModes.end()) {
        return h.Wrong("mode", "one of hang, refuse, reset, tls, slow, status");
      }
      ZX_TRY(h.Int("status", fc.status));
      ZX_TRY(h.String("retryAfter", fc.retryAfter));
      ZX_TRY(h.Int("delayMs", fc.delayMs));
      std::int64_t n = -1;
      ZX_TRY(h.Int("forMs", n));
      if (n >= 0) fc.forMs = n;
      ZX_TRY(OneOf(h, "forMsFrom", fc.forMsFrom, {"start", "firstInvoke"}));
      n = -1;
      ZX_TRY(h.Int("forRequests", n));
      if (n >= 0) fc.forRequests = n;
      ZX_TRY(h.Bool("dropConnectionsOnFreeze", fc.dropConnectionsOnFreeze));
      if (fc.mode == "refuse" && fc.forRequests) return h.Wrong("forRequests", "absent for \"refuse\" (use forMs)");
      ZX_TRY(h.Finish());
    }
    ZX_TRY(ParseReceiverModes(g, sc.receiver));
    ZX_TRY(g.Finish());
  }

  ZX_TRY(f.String("listenerHost", sc.listenerHost));
  ZX_TRY(f.Int("listenerPort", sc.listenerPort));
  if (sc.listenerPort < 0 || sc.listenerPort > 65535) return f.Wrong("listenerPort", "a port, or 0 for a free one");
  ZX_TRY(f.Int("endWaitMs", sc.endWaitMs));
  // The platform's own timing unless said otherwise: a frozen environment
  // sends nothing, so an invocation's report comes with the next event.
  std::string defaultReport = "afterNextInvoke";
  ZX_TRY(f.String("report", defaultReport));
  if (auto timing = ParseReportTiming(defaultReport, f); !timing) return timing.error();

  auto steps = f.Get("steps");
  if (steps) {
    simdjson::dom::array arr;
    if (steps->get(arr) != simdjson::SUCCESS) return f.Wrong("steps", "an array");
    std::size_t i = 0;
    for (element e : arr) {
      auto step = ParseStep(e, i++, defaultReport);
      if (!step) return step.error();
      sc.steps.push_back(std::move(*step));
    }
  }
  ZX_TRY(f.Finish());
  return sc;
}

Result<Scenario> LoadScenario(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(fmt::format("cannot open scenario {}", path));
  std::stringstream ss;
  ss << in.rdbuf();
  auto sc = ParseScenario(ss.str());
  if (!sc) return sc.error().wrap(path);
  return sc;
}

Result<int> ParseSignal(std::string_view text) {
  static const std::pair<std::string_view, int> kSignals[] = {
      {"TERM", SIGTERM}, {"INT", SIGINT},   {"KILL", SIGKILL}, {"HUP", SIGHUP},   {"QUIT", SIGQUIT},
      {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"STOP", SIGSTOP}, {"CONT", SIGCONT},
  };
  std::string_view name = text;
  if (name.substr(0, 3) == "SIG") name.remove_prefix(3);
  for (auto [n, s] : kSignals) {
    if (n == name) return s;
  }
  int number = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || number > 64) return Error(fmt::format("unknown signal \"{}\"", text));
    number = number * 10 + (c - '0');
  }
  if (text.empty() || number < 1 || number > 64) return Error(fmt::format("unknown signal \"{}\"", text));
  return number;
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGKILL: return "SIGKILL";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    case SIGUSR1: return "SIGUSR1";
    case SIGUSR2: return "SIGUSR2";
    case SIGSTOP: return "SIGSTOP";
    case SIGCONT: return "SIGCONT";
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGPIPE: return "SIGPIPE";
    default: return fmt::format("signal {}", signal);
  }
}

}  // namespace zx::sim

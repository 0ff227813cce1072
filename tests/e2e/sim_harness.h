#pragma once

// Runs lambda-sim on the real extension binary and reads its JSON report.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

namespace zx::e2e {

// The runtime API paths the extension calls, as the simulator records them.
inline constexpr const char* kRegister = "/2020-01-01/extension/register";
inline constexpr const char* kNext = "/2020-01-01/extension/event/next";
inline constexpr const char* kTelemetry = "/2022-07-01/telemetry";

// key=value pairs of one log line; quoted values unescaped.
inline std::map<std::string, std::string> ParseLogLine(std::string_view line) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t eq = line.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key(line.substr(i, eq - i));
    i = eq + 1;
    std::string value;
    if (i < line.size() && line[i] == '"') {
      ++i;
      while (i < line.size() && line[i] != '"') {
        if (line[i] == '\\' && i + 1 < line.size()) {
          ++i;
          switch (line[i]) {
            case 'n': value += '\n'; break;
            case 't': value += '\t'; break;
            case 'r': value += '\r'; break;
            default: value += line[i];
          }
        } else {
          value += line[i];
        }
        ++i;
      }
      ++i;  // closing quote
    } else {
      std::size_t end = line.find(' ', i);
      if (end == std::string_view::npos) end = line.size();
      value.assign(line.substr(i, end - i));
      i = end;
    }
    out[key] = value;
  }
  return out;
}

struct SimRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::int64_t bodyBytes = 0;
  std::int64_t status = 0;
  double atMs = 0;

  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return std::nullopt;
  }
};

struct SimPush {
  std::string kind;
  std::int64_t status = 0;
  std::vector<std::string> types;
  double atMs = 0;
  double doneAtMs = 0;
};

struct SimInvocation {
  std::string requestId;
  bool reportPushed = false;
  bool runtimeDonePushed = false;
  double durationMs = 0;
  double runtimeDurationMs = 0;
  std::int64_t reportUnixMs = 0;
};

struct SimSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
  std::int64_t timestampMs = 0;
  std::int64_t write = 0;
};

struct SimRow {
  std::int64_t bucketStart = 0;
  std::string requestId;
  std::int64_t sent = 0;
  double received = 0;
  std::optional<double> sentMeanDurationMs, receivedMeanDurationMs, sentMeanPostRuntimeMs, receivedMeanPostRuntimeMs;
};

// The parts of lambda-sim's report that the tests read.
struct SimReport {
  int simStatus = -1;
  std::string simStdout;
  std::string json;
  std::vector<SimRequest> requests;
  std::vector<std::string> events;  // event types handed out, in order
  std::vector<double> eventTimes;
  std::vector<SimPush> pushes;
  std::vector<SimInvocation> invocations;
  std::vector<std::string> stderrLines;
  std::vector<std::pair<std::string, double>> signals;
  bool exited = false;
  std::optional<std::int64_t> exitCode;
  std::optional<std::string> exitSignal;
  bool killedBySim = false;
  double exitAtMs = 0;
  std::string extensionId;
  std::optional<std::string> subscriptionUri;
  std::vector<SimSample> samples;
  std::vector<std::int64_t> writeStatuses;
  std::string comparisonMode;
  std::int64_t sentTotal = 0;
  double receivedTotal = 0;
  std::vector<SimRow> rows;
  std::vector<std::string> notes;
  // Held time per INVOKE: the simulated runtime's end to the next /event/next.
  std::int64_t heldCount = 0;
  double heldP50Ms = 0, heldP99Ms = 0, heldMaxMs = 0;

  std::vector<const SimRequest*> Requests(std::string_view method, std::string_view path) const {
    std::vector<const SimRequest*> out;
    for (const auto& r : requests) {
      if (r.method == method && r.path == path) out.push_back(&r);
    }
    return out;
  }
  // Index of the first stderr line whose msg starts with `prefix`, or -1.
  int FindMsg(std::string_view prefix, int from = 0) const {
    for (int i = from; i < static_cast<int>(stderrLines.size()); ++i) {
      auto f = ParseLogLine(stderrLines[static_cast<std::size_t>(i)]);
      if (f["msg"].rfind(prefix, 0) == 0) return i;
    }
    return -1;
  }
  std::string AllStderr() const {
    std::string out;
    for (const auto& l : stderrLines) out += l + "\n";
    return out;
  }
};

namespace detail {

using simdjson::dom::element;

inline std::string Str(element e, std::string_view key) {
  std::string_view v;
  return e[key].get(v) == simdjson::SUCCESS ? std::string(v) : std::string();
}
inline std::int64_t Int(element e, std::string_view key) {
  std::int64_t v = 0;
  return e[key].get(v) == simdjson::SUCCESS ? v : 0;
}
inline double Dbl(element e, std::string_view key) {
  double v = 0;
  return e[key].get(v) == simdjson::SUCCESS ? v : 0;
}
inline bool Bool(element e, std::string_view key) {
  bool v = false;
  return e[key].get(v) == simdjson::SUCCESS && v;
}
inline std::optional<double> OptDbl(element e, std::string_view key) {
  double v = 0;
  if (e[key].get(v) == simdjson::SUCCESS) return v;
  return std::nullopt;
}
inline std::vector<element> Arr(element e, std::string_view key) {
  std::vector<element> out;
  simdjson::dom::array a;
  if (e[key].get(a) != simdjson::SUCCESS) return out;
  for (element x : a) out.push_back(x);
  return out;
}
// The strings of an array; other elements are skipped.
inline std::vector<std::string> Strings(element e, std::string_view key) {
  std::vector<std::string> out;
  for (element x : Arr(e, key)) {
    std::string_view v;
    if (x.get(v) == simdjson::SUCCESS) out.emplace_back(v);
  }
  return out;
}

inline bool Parse(const std::string& json, SimReport& r) {
  simdjson::dom::parser parser;
  element doc;
  if (parser.parse(json).get(doc) != simdjson::SUCCESS) return false;
  for (element q : Arr(doc, "requests")) {
    SimRequest req;
    req.method = Str(q, "method");
    req.path = Str(q, "path");
    req.body = Str(q, "body");
    req.bodyBytes = Int(q, "bodyBytes");
    req.status = Int(q, "status");
    req.atMs = Dbl(q, "atMs");
    for (element h : Arr(q, "headers")) {
      std::string_view n, v;
      if (h.at(0).get(n) == simdjson::SUCCESS && h.at(1).get(v) == simdjson::SUCCESS) req.headers.emplace_back(n, v);
    }
    r.requests.push_back(std::move(req));
  }
  for (element e : Arr(doc, "events")) {
    r.events.push_back(Str(e, "eventType"));
    r.eventTimes.push_back(Dbl(e, "atMs"));
  }
  for (element p : Arr(doc, "pushes")) {
    SimPush push;
    push.kind = Str(p, "kind");
    push.status = Int(p, "status");
    push.atMs = Dbl(p, "atMs");
    push.doneAtMs = Dbl(p, "doneAtMs");
    push.types = Strings(p, "types");
    r.pushes.push_back(std::move(push));
  }
  for (element i : Arr(doc, "invocations")) {
    SimInvocation inv;
    inv.requestId = Str(i, "requestId");
    inv.reportPushed = Bool(i, "reportPushed");
    inv.runtimeDonePushed = Bool(i, "runtimeDonePushed");
    inv.durationMs = Dbl(i, "durationMs");
    inv.runtimeDurationMs = Dbl(i, "runtimeDurationMs");
    inv.reportUnixMs = Int(i, "reportUnixMs");
    r.invocations.push_back(std::move(inv));
  }
  r.stderrLines = Strings(doc, "stderr");
  for (element s : Arr(doc, "signals")) r.signals.emplace_back(Str(s, "signal"), Dbl(s, "atMs"));
  element exit;
  if (doc["exit"].get(exit) == simdjson::SUCCESS) {
    r.exited = Bool(exit, "exited");
    std::int64_t code = 0;
    if (exit["code"].get(code) == simdjson::SUCCESS) r.exitCode = code;
    std::string_view sig;
    if (exit["signal"].get(sig) == simdjson::SUCCESS) r.exitSignal = std::string(sig);
    r.killedBySim = Bool(exit, "killedBySim");
    r.exitAtMs = Dbl(exit, "atMs");
  }
  r.extensionId = Str(doc, "extensionId");
  element sub;
  if (doc["subscription"].get(sub) == simdjson::SUCCESS && sub.is_object()) r.subscriptionUri = Str(sub, "uri");
  element receiver;
  if (doc["receiver"].get(receiver) == simdjson::SUCCESS) {
    for (element w : Arr(receiver, "writes")) r.writeStatuses.push_back(Int(w, "status"));
    for (element s : Arr(receiver, "samples")) {
      SimSample sample;
      sample.name = Str(s, "name");
      sample.value = Dbl(s, "value");
      sample.timestampMs = Int(s, "timestampMs");
      sample.write = Int(s, "write");
      simdjson::dom::object labels;
      if (s["labels"].get(labels) == simdjson::SUCCESS) {
        for (auto [k, v] : labels) {
          std::string_view text;
          if (v.get(text) == simdjson::SUCCESS) sample.labels[std::string(k)] = std::string(text);
        }
      }
      r.samples.push_back(std::move(sample));
    }
  }
  element cmp;
  if (doc["comparison"].get(cmp) == simdjson::SUCCESS) {
    r.comparisonMode = Str(cmp, "mode");
    r.sentTotal = Int(cmp, "sentTotal");
    r.receivedTotal = Dbl(cmp, "receivedTotal");
    for (element row : Arr(cmp, "rows")) {
      SimRow x;
      x.bucketStart = Int(row, "bucketStart");
      x.requestId = Str(row, "requestId");
      x.sent = Int(row, "sent");
      x.received = Dbl(row, "received");
      x.sentMeanDurationMs = OptDbl(row, "sentMeanDurationMs");
      x.receivedMeanDurationMs = OptDbl(row, "receivedMeanDurationMs");
      x.sentMeanPostRuntimeMs = OptDbl(row, "sentMeanPostRuntimeMs");
      x.receivedMeanPostRuntimeMs = OptDbl(row, "receivedMeanPostRuntimeMs");
      r.rows.push_back(std::move(x));
    }
  }
  element held;
  if (doc["held"].get(held) == simdjson::SUCCESS) {
    r.heldCount = Int(held, "count");
    r.heldP50Ms = Dbl(held, "p50Ms");
    r.heldP99Ms = Dbl(held, "p99Ms");
    r.heldMaxMs = Dbl(held, "maxMs");
  }
  r.notes = Strings(doc, "notes");
  return true;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace detail

// A fixture with a scratch directory holding extensions/my-ext, a link to the
// extension binary, so the extension registers as "my-ext".
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zx-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "extensions");
    extension_ = (dir_ / "extensions" / "my-ext").string();
    std::filesystem::create_symlink(ZX_EXTENSION_BIN, extension_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Writes the scenario, runs lambda-sim on it and parses its report.
  SimReport RunScenario(const std::string& scenarioJson, int expectedSimStatus = 0) {
    SimReport report;
    std::string scenario = (dir_ / "scenario.json").string();
    std::string jsonOut = (dir_ / "report.json").string();
    std::string out = (dir_ / "stdout.txt").string();
    std::ofstream(scenario, std::ios::binary | std::ios::trunc) << scenarioJson;
    std::filesystem::remove(jsonOut);

    std::vector<std::string> args;
    if (ZX_E2E_PRIVATE_NETWORK) {
      // Port 4323 is then this run's own: runs go side by side, each on its
      // own loopback (tests/e2e/CMakeLists.txt decides whether they may).
      args = {"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$@\"", "sh", ZX_LAMBDA_SIM_BIN,
              "--private-network"};
    } else {
      // Runs in the one network take turns on port 4323 (lambda-sim's lock).
      args = {ZX_LAMBDA_SIM_BIN};
    }
    for (const std::string& a : {std::string("--scenario"), scenario, std::string("--json-out"), jsonOut,
                                 std::string("--quiet"), std::string("--"), extension_}) {
      args.push_back(a);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << "cannot start lambda-sim";
    if (rc != 0) return report;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    report.simStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    report.simStdout = detail::ReadFile(out);
    report.json = detail::ReadFile(jsonOut);
    EXPECT_EQ(report.simStatus, expectedSimStatus) << report.simStdout;
    EXPECT_TRUE(detail::Parse(report.json, report)) << "lambda-sim wrote no readable report";
    // Another extension on the fixed listener port (a run outside this ctest)
    // would take this run's telemetry: say so plainly.
    for (const auto& line : report.stderrLines) {
      if (line.find("bind: Address already in use") != std::string::npos) {
        ADD_FAILURE() << "port 4323 was taken by another process during this run: " << line;
      }
    }
    return report;
  }

  std::filesystem::path dir_;
  std::string extension_;
};

// Held time per INVOKE (the runtime's end to the next /event/next) that no
// backend fault may exceed; a backend that did not answer cost 8-58 s before.
inline constexpr double kHeldBoundMs = 1500;

// Every sample of a series once per timestamp, and each series' samples in
// time order across the writes that carried them.
inline void ExpectOnceAndInOrder(const SimReport& r) {
  std::map<std::string, std::vector<std::pair<std::int64_t, std::int64_t>>> bySeries;  // write, timestamp
  for (const SimSample& s : r.samples) {
    std::string key = s.name;
    for (const auto& [k, v] : s.labels) key += "," + k + "=" + v;
    bySeries[key].emplace_back(s.write, s.timestampMs);
  }
  for (auto& [series, samples] : bySeries) {
    std::sort(samples.begin(), samples.end());
    for (std::size_t i = 1; i < samples.size(); ++i) {
      EXPECT_LT(samples[i - 1].second, samples[i].second) << "out of order or twice: " << series;
    }
  }
}

}  // namespace zx::e2e

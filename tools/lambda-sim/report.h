#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend.h"
#include "compare.h"
#include "recorder.h"
#include "runtime_api.h"

namespace zx::sim {

// What a run produced besides the recorder's own records.
struct RunOutcome {
  std::string scenarioPath;
  std::string description;
  std::vector<std::string> command;
  int pid = 0;
  std::string runtimeApi;  // "127.0.0.1:<port>"
  std::vector<std::pair<std::string, std::string>> envSet;  // variables the sim set for the child
  std::vector<std::string> envUnset;
  std::optional<std::string> extensionId;
  std::optional<Subscription> subscription;
  bool interrupted = false;
  bool receiverEnabled = false;
  std::vector<ReceivedWrite> writes;
  std::vector<ReceivedSample> samples;
  std::vector<std::pair<std::string, std::string>> kmsRequests;
  Comparison comparison;
};

// The whole run as one JSON document (shape in README.md).
std::string ReportJson(const Recorder& recorder, const RunOutcome& outcome);

// A short text a person reads: registration, subscription, events delivered,
// telemetry pushed, how the process ended, sent vs received.
std::string HumanSummary(const Recorder& recorder, const RunOutcome& outcome);

// The first header of that name (case-insensitive), or "".
std::string FindHeader(const Headers& headers, std::string_view name);

}  // namespace zx::sim

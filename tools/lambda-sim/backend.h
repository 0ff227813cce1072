#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "recorder.h"
#include "scenario.h"

namespace zx::sim {

// One sample as it arrived at the metrics backend, with its series' labels.
struct ReceivedSample {
  std::size_t request = 0;  // index into ReceivedWrite list
  std::map<std::string, std::string> labels;  // "__name__" included
  double value = 0;
  std::int64_t timestampMs = 0;
};

// One remote-write request as the backend saw it.
struct ReceivedWrite {
  std::string method;
  std::string target;
  Headers headers;
  std::size_t bodyBytes = 0;
  int status = 0;         // what the backend answered
  std::string error;      // why it could not be decoded, if so
  std::size_t series = 0;
};

// The metrics backend the extension exports to, with what the extension must
// be told to reach it (ZELKOR_SITE, SSL_CERT_FILE, the token and, for an
// encrypted token, the KMS endpoint and credentials).
//
// Implementations own their servers; Stop() is idempotent. Samples() and
// Writes() may be called at any time from any thread.
class MetricsBackend {
 public:
  virtual ~MetricsBackend() = default;
  virtual void Stop() = 0;
  virtual std::vector<std::pair<std::string, std::string>> Env() const = 0;
  virtual std::vector<ReceivedWrite> Writes() const = 0;
  virtual std::vector<ReceivedSample> Samples() const = 0;
  // The environment was frozen: a backend that forgets open connections then
  // (FaultConfig::dropConnectionsOnFreeze) does so now.
  virtual void Freeze() {}
  // The first INVOKE goes out now (a fault's forMs may count from here).
  virtual void FirstInvoke() {}
  // How many connections or requests met the configured fault.
  virtual std::int64_t Faulted() const { return 0; }
  // KMS, Secrets Manager and SSM requests (target and verdict), for the record.
  virtual std::vector<std::pair<std::string, std::string>> KmsRequests() const { return {}; }
};

// Starts the HTTPS receiver (and the KMS stand-in for an encrypted token).
// Fails when this build of the sim has no receiver.
Result<std::unique_ptr<MetricsBackend>> StartMetricsBackend(const ReceiverConfig& config,
                                                            const FunctionConfig& function);

}  // namespace zx::sim

#include "backend.h"

#include <array>
#include <bit>
#include <cstdint>
#include <fstream>

#include <fmt/format.h>

#ifdef ZX_SIM_HAVE_PEERS
#include "base/base64.h"
#include "fault_gate.h"
#include "lambda-sim/peers/kms_standin.h"
#include "lambda-sim/peers/remote_write_receiver.h"
#include "lambda-sim/peers/test_ca.h"
#include "receiver_modes.h"
#include "util.h"
#endif

namespace zx::sim {

#ifdef ZX_SIM_HAVE_PEERS
namespace {

// The NaN that marks the end of a series (Prometheus's StaleNaN).
constexpr std::uint64_t kStaleMarkerBits = 0x7ff0000000000002;

// This machine's bundle of public roots with the test CA after them, written
// as trust.pem into `dir`.
Result<std::string> SystemBundleWith(const std::string& caFile, const std::string& dir) {
  static constexpr std::array kBundles = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"};
  for (const char* system : kBundles) {
    std::ifstream roots(system, std::ios::binary);
    if (!roots) continue;
    std::ifstream ca(caFile, std::ios::binary);
    const std::string path = dir + "/trust.pem";
    std::ofstream out(path, std::ios::binary);
    out << roots.rdbuf() << '\n' << ca.rdbuf();
    if (!out) return Error("trust \"system\": cannot write " + path);
    return path;
  }
  return Error("trust \"system\": no bundle of public roots on this machine (install ca-certificates)");
}

// The HTTPS remote-write receiver with a fresh test CA, and for an encrypted
// token the KMS stand-in (over HTTPS with the same CA) holding it.
class PeersBackend : public MetricsBackend {
 public:
  explicit PeersBackend(TempDir dir) : dir_(std::move(dir)) {}

  Status Init(const ReceiverConfig& config, const FunctionConfig& function) {
    auto ca = WriteTestCa(dir_.path());
    if (!ca) return ca.error().wrap("test CA");

    RemoteWriteReceiverOptions ro;
    ro.certFile = ca->serverCertFile;
    ro.keyFile = ca->serverKeyFile;
    ro.token = config.token;
    ro.echoHead = config.echoHead;
    // The exporter counts only 200 as delivered.
    std::vector<int> statuses = config.statuses.empty() ? std::vector<int>{200} : config.statuses;
    for (int s : statuses) {
      ro.answers.push_back(ReceiverAnswer{s, s >= 300 ? "scripted failure from lambda-sim" : "", false});
    }
    const FaultConfig& fc = config.fault;
    fault_ = std::make_shared<FaultState>(fc);
    if (fc.mode == "slow" || fc.mode == "status") {
      ro.intercept = [fault = fault_]() -> std::optional<ReceiverAnswer> {
        if (!fault->Take()) return std::nullopt;
        const FaultConfig& f = fault->config();
        ReceiverAnswer a;
        if (f.mode == "slow") {
          a.status = 204;
          a.delayMs = f.delayMs;
        } else {
          a.status = f.status;
          a.body = fmt::format("fault from lambda-sim: status {}", f.status);
          if (!f.retryAfter.empty()) a.headers.emplace_back("Retry-After", f.retryAfter);
        }
        return a;
      };
    }
    auto mode = PrepareReceiverMode(config, function, *ca);
    if (!mode) return mode.error();
    ro.authorize = mode->authorize;
    ro.path = mode->path;
    auto receiver = RemoteWriteReceiver::Start(std::move(ro));
    if (!receiver) return receiver.error().wrap("remote-write receiver");
    receiver_ = std::move(*receiver);

    std::string site = receiver_->Site();
    if (!fc.mode.empty() || fc.dropConnectionsOnFreeze) {
      auto gate = FaultGate::Start(fault_, receiver_->port());
      if (!gate) return gate.error();
      gate_ = std::move(*gate);
      site = fmt::format("127.0.0.1:{}", gate_->port());
    }
    if (mode->fullUrl) {
      env_.emplace_back("ZELKOR_REMOTE_WRITE_URL", "https://" + site + mode->path);
    } else {
      env_.emplace_back("ZELKOR_SITE", site);
    }
    std::string trust = ca->caCertFile;
    if (config.trust == "system") {
      auto bundle = SystemBundleWith(ca->caCertFile, dir_.path());
      if (!bundle) return bundle.error();
      trust = *bundle;
    }
    env_.emplace_back("SSL_CERT_FILE", trust);
    env_.insert(env_.end(), mode->env.begin(), mode->env.end());
    secrets_ = std::move(mode->secrets);
    if (mode->tokenHandled) return {};
    if (config.tokenSource != "kms") {
      env_.emplace_back("ZELKOR_API_TOKEN", config.token);
      env_.emplace_back("ZELKOR_API_TOKEN_ENCRYPTED", "false");
      return {};
    }

    const std::string accessKey = "AKIASIMULATOR" + NewUuid().substr(0, 7);
    const std::string secretKey = NewUuid() + NewUuid();
    const std::string sessionToken = "sim-session-" + NewUuid();
    KmsStandinOptions ko;
    ko.region = function.region;
    ko.credentials[accessKey] = KmsKey{secretKey, sessionToken};
    ko.expectedContext = {{"LambdaFunctionName", function.name}};
    ko.tlsCertFile = ca->serverCertFile;
    ko.tlsKeyFile = ca->serverKeyFile;
    auto kms = KmsStandin::Start(std::move(ko));
    if (!kms) return kms.error().wrap("KMS stand-in");
    kms_ = std::move(*kms);
    env_.emplace_back("ZELKOR_API_TOKEN", Base64Encode(kms_->Encrypt(config.token)));
    env_.emplace_back("ZELKOR_API_TOKEN_ENCRYPTED", "true");
    env_.emplace_back("AWS_ENDPOINT_URL_KMS", kms_->Endpoint());
    env_.emplace_back("AWS_ACCESS_KEY_ID", accessKey);
    env_.emplace_back("AWS_SECRET_ACCESS_KEY", secretKey);
    env_.emplace_back("AWS_SESSION_TOKEN", sessionToken);
    return {};
  }

  void Stop() override {
    if (gate_) gate_->Stop();
    if (receiver_) receiver_->Stop();
    if (kms_) kms_->Stop();
    if (secrets_) secrets_->Stop();
  }

  std::vector<std::pair<std::string, std::string>> Env() const override { return env_; }

  void Freeze() override {
    if (gate_) gate_->Freeze();
  }
  void FirstInvoke() override {
    if (fault_) fault_->FirstInvoke();
  }
  std::int64_t Faulted() const override { return fault_ ? fault_->Faulted() : 0; }

  std::vector<ReceivedWrite> Writes() const override {
    std::vector<ReceivedWrite> out;
    for (const auto& r : receiver_->Requests()) {
      ReceivedWrite w;
      w.method = r.method;
      w.target = r.path;
      for (const auto& h : r.headers) w.headers.emplace_back(h.name, h.value);
      w.bodyBytes = r.body.size();
      w.status = r.status;
      w.error = r.problem;
      w.series = r.series.size();
      out.push_back(std::move(w));
    }
    return out;
  }

  // Samples of the writes the receiver accepted (2xx): what a backend stores
  // and returns (stale markers left out).
  std::vector<ReceivedSample> Samples() const override {
    std::vector<ReceivedSample> out;
    auto requests = receiver_->Requests();
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const auto& r = requests[i];
      if (r.status < 200 || r.status >= 300 || !r.problem.empty()) continue;
      for (const auto& series : r.series) {
        std::map<std::string, std::string> labels(series.labels.begin(), series.labels.end());
        for (const auto& [value, ts] : series.samples) {
          // A stale marker ends a series: a backend stores it but no query returns it.
          if (std::bit_cast<std::uint64_t>(value) == kStaleMarkerBits) continue;
          out.push_back(ReceivedSample{i, labels, value, ts});
        }
      }
    }
    return out;
  }

  std::vector<std::pair<std::string, std::string>> KmsRequests() const override {
    std::vector<std::pair<std::string, std::string>> out;
    if (secrets_) {
      for (const auto& r : secrets_->Requests()) {
        out.emplace_back(r.target, r.verdict.empty() ? std::to_string(r.status) : r.verdict);
      }
    }
    if (!kms_) return out;
    for (const auto& r : kms_->Requests()) {
      out.emplace_back(r.Header("X-Amz-Target"), r.verdict.empty() ? std::to_string(r.status) : r.verdict);
    }
    return out;
  }

 private:
  TempDir dir_;  // destroyed last: the servers read the key files it holds
  std::shared_ptr<FaultState> fault_;
  std::unique_ptr<RemoteWriteReceiver> receiver_;
  std::unique_ptr<FaultGate> gate_;
  std::unique_ptr<KmsStandin> kms_;
  std::unique_ptr<SecretStandin> secrets_;
  std::vector<std::pair<std::string, std::string>> env_;
};

}  // namespace

Result<std::unique_ptr<MetricsBackend>> StartMetricsBackend(const ReceiverConfig& config,
                                                            const FunctionConfig& function) {
  auto dir = TempDir::Create("lambda-sim-");
  if (!dir) return dir.error();
  auto backend = std::make_unique<PeersBackend>(std::move(*dir));
  if (auto s = backend->Init(config, function); !s) return s.error();
  return std::unique_ptr<MetricsBackend>(std::move(backend));
}

#else

Result<std::unique_ptr<MetricsBackend>> StartMetricsBackend(const ReceiverConfig&, const FunctionConfig&) {
  return Error("this build of lambda-sim has no remote-write receiver (tools/lambda-sim/peers is incomplete)");
}

#endif

}  // namespace zx::sim

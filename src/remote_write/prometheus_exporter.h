#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "config/settings.h"
#include "custom/figures.h"
#include "http/client.h"
#include "metrics/exporter.h"
#include "remote_write/backoff.h"
#include "remote_write/lambda_metric.h"
#include "remote_write/outbox.h"
#include "remote_write/request_builder.h"
#include "remote_write/written_series.h"

namespace zx::remote_write {

inline constexpr std::string_view kProgramName = "zelkor-lambda-extension";
// The project version from the build (CMake's project VERSION).
inline constexpr std::string_view kProgramVersion = ZX_VERSION;

// "zelkor-lambda-extension/0.1.0"
std::string UserAgent();

// The settings of the one HTTP client that talks to the metrics backend.
http::ClientOptions BackendClientOptions();

struct PrometheusExporterOptions {
  // The start-up settings: where the writes go, how they authenticate, the
  // token's source, extra headers and labels (see RequestBuilder). An empty
  // site and URL make every export fail at once.
  config::Settings settings{};

  // The process context: its cancellation ends an attempt in flight and every
  // wait at once. May be null (tests).
  Context* ctx = nullptr;

  OutboxLimits limits{};
  // Pauses after failed attempts (see Backoff): drawn between the first and
  // three times the previous one, up to the last. A Retry-After answer is
  // honoured up to its cap.
  std::chrono::milliseconds retryPause{1000};
  std::chrono::milliseconds retryPauseMax{16000};
  std::chrono::milliseconds retryAfterMax{60000};
  // Uniform in [0, 1), for the jitter of the pauses; empty: seeded at random.
  std::function<double()> random{};
  // A connection idle for longer is not reused: after a freeze the peer (or a
  // NAT on the way) may have dropped it without a word.
  std::chrono::milliseconds idleReuseLimit{15000};
  // How long one attempt may take (connecting, TLS, sending, the answer).
  std::chrono::milliseconds attemptTimeout{10000};
  // A waiting pass gives up at once when the attempt ahead of its batch has
  // already run this long: a healthy backend answers far sooner.
  std::chrono::milliseconds slowAttempt{1000};

  // Reads the wall clock for the elapsed seconds of the summary lines.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  // The request builder's seams (the clock that signs SigV4 requests).
  RequestBuilderOptions builder{};
  // Test seam: runs inside buildClient, under the exporter's lock.
  std::function<void()> onBuildClient{};
};

// What the store still holds when the process ends: never handed to the
// exporter, so lost with it (see PrometheusExporter::Flush).
struct StoreLeft {
  std::size_t records = 0;  // simple mode's invocation records
  std::size_t buckets = 0;  // aggregate mode's buckets
};

// The exporter's settings taken from the start-up settings.
PrometheusExporterOptions ExporterOptions(const config::Settings& settings, Context* ctx);

// Delivers the figures of each export to the metrics backend as Prometheus
// remote-write requests, without ever making the caller wait for the backend
// beyond the caller's own deadline.
//
// Design: an entry point builds the records, encodes and compresses them once
// and appends the batch to the outbox (outbox.h), then returns. One sender
// thread, owned by the exporter, delivers the outbox oldest first, one request
// at a time, so newer samples of a series never overtake older ones. A batch
// leaves on a 2xx answer or on an answer that retrying cannot mend (a 4xx
// other than 429, a missing site or token); connection failures, time-outs,
// 5xx and 429 keep it first in line and are tried again after a pause that
// grows with each failure (Retry-After honoured within limits). The pause is
// the backend's, not a batch's: it holds for every batch (new ones, and the
// ones behind a batch the outbox drops) until it ends. So a pass
// waits (AwaitDelivered) only as long as its caller allows: a healthy export
// on a warm connection is done within it, and a sick backend costs the caller
// its budget at most while the sender keeps trying, over later invocations.
// The outbox's limits bound what is carried over; each drop is logged.
// Queued batches go out one request each, not merged: a backlog drains at the
// backend's pace (a few milliseconds a request when healthy), and a write the
// backend refuses for good (400: out of order, too old) takes no other batch
// with it. The last flush before the process ends is the exception: its time
// is short, so it sends the queue in as few requests as a size limit allows
// (falling back to one a batch if such a request is refused for good), and
// makes one last attempt even in a pause, but no more while the backend asks
// to wait.
//
// Owns the sender thread, the outbox, the HTTP client (used by the sender
// thread only, built at its first attempt) and the cached API token (a
// secret: it never reaches a log line or an error text; copies of it in an
// answer's body are masked).
//
// Thread-safe: the entry points, AwaitDelivered, Export and Flush may be
// called from any thread at once. The client and the token are filled under
// one lock. The destructor stops the sender (an attempt in flight is
// cancelled) and joins it.
class PrometheusExporter final : public metrics::Exporter {
 public:
  PrometheusExporter();
  explicit PrometheusExporter(PrometheusExporterOptions options);
  ~PrometheusExporter() override;
  PrometheusExporter(const PrometheusExporter&) = delete;
  PrometheusExporter& operator=(const PrometheusExporter&) = delete;

  void ExportAggregatedInvocations(
      const std::vector<std::reference_wrapper<const metrics::ExportBucketData>>& invocations,
      metrics::FunctionMetadata metadata) override;
  void ExportInvocations(const std::vector<std::reference_wrapper<const metrics::ExportInvocation>>& invocations,
                         metrics::FunctionMetadata metadata) override;
  // The function's own figures (custom/): queued as one write of their own,
  // behind everything handed over before. Nothing for no updates.
  void ExportCustomFigures(const std::vector<custom::Update>& updates, const metrics::FunctionMetadata& metadata);
  // Waits until everything handed over so far has left the outbox, the
  // deadline passes, or nothing can leave before it (the sender pauses past
  // it, or the attempt ahead has been hanging). True when all has left.
  bool AwaitDelivered(std::chrono::steady_clock::time_point deadline) override;
  bool Undelivered() const override;
  // Queues one write of a stale marker for every series this environment
  // wrote (simple mode: of the latest ones, see WrittenSeries), each stamped
  // after the series' last sample and not before now, behind everything
  // queued. True when there was anything to end.
  bool EndSeries() override;

  // Notes the records of an export before they are converted: the first
  // sample of a counter series is preceded by a zero, and every series is
  // remembered for its end.
  void NoteWritten(std::vector<LambdaMetric>& records);

  // Converts, encodes, compresses and queues the records, then waits until
  // they have left the outbox: their outcome.
  Status Export(const std::vector<std::reference_wrapper<const LambdaMetric>>& metrics);

  // The last chance before the process ends: the sender tries what is queued
  // (see the class comment) until the outbox is empty, the deadline passes or
  // the backend asks for a pause beyond it. Logs one line for everything that
  // could not be sent: the outbox's batches and what `store` says is still in
  // the store (never handed over), and returns the former.
  OutboxContents Flush(std::chrono::steady_clock::time_point deadline, StoreLeft store = {});
  // Begins the last flush before Flush waits for it (see Outbox::BeginFlush):
  // at SHUTDOWN, the last pass's exports do not wait out a retry pause.
  void BeginFlush() override { outbox_.BeginFlush(); }
  OutboxContents Pending() const;

  // One series per input record, in input order; one metadata record per
  // record, except that records of a family (the extended figures) share one
  // record per family with its HELP text and unit.
  std::pair<std::vector<pb::TimeSeries>, std::vector<pb::MetricMetadata>> convertToTimeSeries(
      const std::vector<std::reference_wrapper<const LambdaMetric>>& metrics) const;

  // The same series and metadata records encoded as one WriteRequest, appended
  // to `out` (see AppendWriteRequest): what the exports send.
  void appendEncoded(std::string& out, const std::vector<std::reference_wrapper<const LambdaMetric>>& metrics,
                     bool withMetadata) const;

  // One WriteRequest holding every series, then every metadata record, encoded
  // and compressed with Snappy's block format.
  Result<std::string> buildMessage(std::vector<pb::TimeSeries> series, std::vector<pb::MetricMetadata> metadata);
  // The POST to the write URL with every header (see RequestBuilder).
  Result<http::Request> buildRequest(std::string message);
  Status addHeaders(http::Request& request);
  Status addBearerTokenAuth(http::Request& request);
  // One attempt, judged: delivered (any 2xx), worth retrying, or not.
  struct Attempt {
    enum class Kind { Delivered, Retry, GiveUp, Stopped };
    Kind kind = Kind::Delivered;
    std::string error;  // empty when delivered; masked and cut
    std::optional<std::chrono::milliseconds> retryAfter;
    // The backend asked for a pause (429, or a Retry-After): even the last
    // flush before the process ends waits for it rather than try again.
    bool pauseAsked = false;
    // The backend took the write or refused it for good: it is up, and the
    // next failure starts the pauses over.
    bool answered = false;
    // A SigV4 answer saying the signature's time is off, with the backend's
    // clock minus ours from its Date header: worth signing again at once.
    std::optional<std::chrono::milliseconds> clockSkew;
    long status = 0;  // the backend's answer, 0 without one
  };
  Attempt sendRequest(const http::Request& request);
  // After a SnapStart restore: the sender closes its connections before its
  // next attempt, so no export goes out on a connection opened before the
  // snapshot (such connections are not guaranteed to survive a restore).
  // https://docs.aws.amazon.com/lambda/latest/dg/snapstart.html
  void DropConnections();
  void buildClient();

 private:
  http::Client& client();
  void buildClientLocked();
  void queue(std::string message, std::size_t samples);
  void senderLoop();
  // The secrets to mask in text that came from outside.
  std::vector<std::string> secrets();

  PrometheusExporterOptions options_;
  RequestBuilder builder_;  // owns the token and its cache
  std::mutex mutex_;        // guards the filling of httpClient_
  std::unique_ptr<http::Client> httpClient_;

  Outbox outbox_;
  WrittenSeries written_;
  Context stop_;  // cancelled by the destructor or the process context
  ScopedCancelCallback stopOnProcessEnd_;
  // The sender's own: when its connection was last used.
  std::chrono::steady_clock::time_point lastUse_{};
  std::chrono::system_clock::time_point lastUseWall_{};
  Backoff backoff_;  // the sender's own
  // The sender's own: a merged request of the last flush was refused for
  // what it carried, so the batches go one request each from then on (each
  // judged alone).
  bool mergeRefused_ = false;
  std::thread sender_;                        // last: starts once everything above exists
  std::atomic<bool> dropConnections_{false};  // set by DropConnections, taken by the sender
};

// What retrying can mend: 429 and every 5xx. Other statuses are final.
bool RetryableStatus(long status);
// A refusal of what a write carries (a malformed or out-of-order sample, a
// body too large), which another write of the same batches may not meet; any
// other final answer refuses the request itself, whatever it carries.
bool RefusesTheContent(long status);
// A Retry-After value (delay-seconds or an HTTP date) as a delay from `now`.
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now);
// What the user should check for a final status, naming the settings in use
// (the auth kind, the token's source, the site or URL); empty when there is no
// hint.
std::string StatusHint(long status, const config::Settings& settings);
// Whether a 401/403 answer's body says that a SigV4 signature's time is off
// (expired, not yet valid, too skewed): the AWS services' and receivers' words.
bool SaysClockSkew(std::string_view body);
// An answer's body fit for the log: every copy of a secret masked, any
// "Bearer <credential>" masked, cut to about 1 KiB, on one line.
std::string BodyForLog(std::string_view body, const std::vector<std::string>& secrets);

// The plaintext of a Base64-encoded KMS ciphertext, decrypted with the function
// name as encryption context (see DecryptApiToken).
Result<std::string> decodeVar(std::string_view encrypted, const config::Settings& settings);

}  // namespace zx::remote_write

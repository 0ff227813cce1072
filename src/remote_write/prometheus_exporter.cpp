#include "remote_write/prometheus_exporter.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <snappy.h>

#include "base/gotime.h"
#include "base/log.h"
#include "base/secrets.h"
#include "remote_write/custom_series.h"
#include "remote_write/series_encoding.h"

namespace zx::remote_write {

namespace {

std::string RenderSeries(const std::vector<pb::TimeSeries>& series) {
  std::string out = "[";
  for (std::size_t i = 0; i < series.size(); ++i) {
    if (i > 0) out += ' ';
    out += '{';
    out += DebugText(series[i]);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace

std::string UserAgent() { return fmt::format("{}/{}", kProgramName, kProgramVersion); }

http::ClientOptions BackendClientOptions() {
  http::ClientOptions o;
  o.proxyFromEnvironment = true;
  o.connectTimeout = std::chrono::seconds(30);
  o.tcpKeepAlive = std::chrono::seconds(30);
  o.http2 = true;
  o.maxIdleConnections = 100;
  o.idleTimeout = std::chrono::seconds(90);
  o.expect100Timeout = std::chrono::seconds(1);
  // Covers connecting, the TLS handshake (10 s in the table, so no separate
  // limit is needed), sending and reading the whole answer.
  o.requestTimeout = std::chrono::seconds(10);
  o.userAgent = UserAgent();
  o.caPaths = http::SystemCaPaths();
  return o;
}

PrometheusExporterOptions ExporterOptions(const config::Settings& settings, Context* ctx) {
  PrometheusExporterOptions o;
  o.settings = settings;
  o.ctx = ctx;
  return o;
}

PrometheusExporter::PrometheusExporter() : PrometheusExporter(PrometheusExporterOptions{}) {}

PrometheusExporter::PrometheusExporter(PrometheusExporterOptions options)
    : options_(std::move(options)),
      builder_(options_.settings, options_.builder),
      outbox_(options_.limits, options_.now, options_.slowAttempt),
      stopOnProcessEnd_(options_.ctx, [this] { stop_.Cancel(); }),
      backoff_(BackoffOptions{options_.retryPause, options_.retryPauseMax, options_.retryAfterMax, options_.random}),
      sender_([this] { senderLoop(); }) {}

PrometheusExporter::~PrometheusExporter() {
  stop_.Cancel();
  if (sender_.joinable()) sender_.join();
}

namespace {

// Between failed attempts while the outbox is flushed before the process ends
// (unless the backend asked for a pause: that one holds).
constexpr std::chrono::milliseconds kFlushRetryPause{100};
// The last flush merges queued batches into requests of at most this many
// encoded (uncompressed) bytes: far below what receivers accept, and a bounded
// buffer while the process ends.
constexpr std::size_t kFlushRequestEncodedMax = std::size_t{1} << 20;
constexpr std::size_t kFlushRequestBatchesMax = 512;
// What of an answer's body is read: enough for the line that shows it (see
// BodyForLog, which shows its first 1 KiB) and for the words of a refusal for
// the signature's time (SaysClockSkew). The rest is not read: the
// connection is closed instead, so a peer cannot make us hold its megabytes.
constexpr std::size_t kAnswerBodyKept = 4096;
// A clock further off than this from the backend's is corrected.
constexpr std::chrono::seconds kSkewWorthCorrecting{60};

// Where a redirect points, fit for the log: user-info and query values masked
// (they may hold credentials), every known secret masked, cut to one line.
std::string LocationForLog(std::string_view location, const std::vector<std::string>& secrets) {
  return BodyForLog(log::MaskUrlSecrets(location.substr(0, 2048)), secrets);
}

// The compressed message of an export and its number of samples; nothing for
// an empty list (no line either) or a message that cannot be encoded (logged).
template <typename Item>
std::optional<std::pair<std::string, std::size_t>> Encode(
    PrometheusExporter& exporter, const std::vector<std::reference_wrapper<const Item>>& invocations,
    const metrics::FunctionMetadata& metadata,
    std::vector<LambdaMetric> (*build)(const std::vector<std::reference_wrapper<const Item>>&,
                                       const metrics::FunctionMetadata&)) {
  if (invocations.empty()) return std::nullopt;
  std::vector<LambdaMetric> records = build(invocations, metadata);
  exporter.NoteWritten(records);
  const std::vector<std::reference_wrapper<const LambdaMetric>> refs(records.begin(), records.end());
  if (log::Entry::Enabled(log::Level::Debug)) {
    AppLog().Debugf("exporting {}", RenderSeries(exporter.convertToTimeSeries(refs).first));
  }
  std::string encoded;
  exporter.appendEncoded(encoded, refs, true);
  std::string compressed;
  snappy::Compress(encoded.data(), encoded.size(), &compressed);
  return std::make_pair(std::move(compressed), records.size());
}

// The front batch's message merged with the batches queued behind it (added
// to `along`) up to the request limits: the concatenation of encoded
// WriteRequests is the WriteRequest of all their series. Empty (and `along`
// empty) when nothing is worth merging or a message cannot be read back.
std::string MergeBehind(const Outbox& outbox, const std::shared_ptr<const Batch>& front,
                        std::vector<std::shared_ptr<const Batch>>& along) {
  along.clear();
  const std::vector<std::shared_ptr<const Batch>> behind = outbox.Behind(front, kFlushRequestBatchesMax);
  if (behind.empty()) return {};
  std::string encoded;
  if (!snappy::Uncompress(front->message.data(), front->message.size(), &encoded)) return {};
  for (const auto& b : behind) {
    std::size_t length = 0;
    if (!snappy::GetUncompressedLength(b->message.data(), b->message.size(), &length)) break;
    if (length > kFlushRequestEncodedMax || encoded.size() + length > kFlushRequestEncodedMax) break;
    std::string piece;
    if (!snappy::Uncompress(b->message.data(), b->message.size(), &piece)) break;
    encoded += piece;
    along.push_back(b);
  }
  if (along.empty()) return {};
  std::string compressed;
  snappy::Compress(encoded.data(), encoded.size(), &compressed);
  return compressed;
}

}  // namespace

void PrometheusExporter::ExportAggregatedInvocations(
    const std::vector<std::reference_wrapper<const metrics::ExportBucketData>>& invocations,
    metrics::FunctionMetadata metadata) {
  if (auto m = Encode(*this, invocations, metadata, &buildAggregatedMetrics)) {
    (void)outbox_.Append(std::move(m->first), m->second);
  }
}

void PrometheusExporter::ExportInvocations(
    const std::vector<std::reference_wrapper<const metrics::ExportInvocation>>& invocations,
    metrics::FunctionMetadata metadata) {
  if (auto m = Encode(*this, invocations, metadata, &buildInvocationMetrics)) {
    (void)outbox_.Append(std::move(m->first), m->second);
  }
}

void PrometheusExporter::ExportCustomFigures(const std::vector<custom::Update>& updates,
                                             const metrics::FunctionMetadata& metadata) {
  if (updates.empty()) return;
  // Up to a few thousand label sets of some twenty series each: they are
  // converted a hundred label sets at a time and their encodings concatenated
  // (as EndSeries does), so the records never pile up beside the encoding.
  constexpr std::size_t kUpdatesPerPiece = 100;
  const std::string accountId = getAccountId(metadata.FunctionArn);
  std::string encoded;
  std::size_t samples = 0;
  for (std::size_t from = 0; from < updates.size(); from += kUpdatesPerPiece) {
    const auto first = updates.begin() + static_cast<std::ptrdiff_t>(from);
    const auto last = updates.begin() + static_cast<std::ptrdiff_t>(std::min(updates.size(), from + kUpdatesPerPiece));
    std::vector<LambdaMetric> records;
    appendCustomMetrics(records, std::vector<custom::Update>(first, last), accountId, metadata);
    NoteWritten(records);
    samples += records.size();
    const std::vector<std::reference_wrapper<const LambdaMetric>> refs(records.begin(), records.end());
    appendEncoded(encoded, refs, true);
  }
  // Their label values come from the function's logs, which no line shows.
  AppLog().Debugf("exporting {} series of the function's own figures", samples);
  std::string compressed;
  snappy::Compress(encoded.data(), encoded.size(), &compressed);
  (void)outbox_.Append(std::move(compressed), samples);
}

void PrometheusExporter::NoteWritten(std::vector<LambdaMetric>& records) { written_.Note(records); }

bool PrometheusExporter::EndSeries() {
  // Simple mode may end thousands of series: they are converted a few hundred
  // at a time and their encodings concatenated (the concatenation of encoded
  // WriteRequests is the WriteRequest of all their series), so only the
  // encoded bytes of the whole write are ever held at once.
  constexpr std::size_t kSeriesPerPiece = 300;
  const std::int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(options_.now().time_since_epoch()).count();
  std::string encoded;
  std::size_t ended = 0;
  for (;;) {
    const std::vector<LambdaMetric> ends = written_.TakeEnds(nowMs, kSeriesPerPiece);
    if (ends.empty()) break;
    ended += ends.size();
    const std::vector<std::reference_wrapper<const LambdaMetric>> refs(ends.begin(), ends.end());
    appendEncoded(encoded, refs, false);
  }
  if (ended == 0) return false;
  AppLog().Debugf("PrometheusExporter: ending {} series with stale markers", ended);
  std::string compressed;
  snappy::Compress(encoded.data(), encoded.size(), &compressed);
  // The ends never push figures out of a full outbox: undelivered samples
  // matter more than telling the backend sooner that their series ended.
  const OutboxContents held = outbox_.Contents();
  if (held.bytes > options_.limits.maxBytes || compressed.size() > options_.limits.maxBytes - held.bytes) {
    AppLog().Warnf(
        "PrometheusExporter: the stale markers of {} series are not sent: the outbox holds {} bytes of undelivered "
        "data; those series end when the backend's lookback passes",
        ended, held.bytes);
    return false;
  }
  (void)outbox_.Append(std::move(compressed), ended);
  return true;
}

bool PrometheusExporter::AwaitDelivered(std::chrono::steady_clock::time_point deadline) {
  return outbox_.WaitFinished(outbox_.Last(), deadline, &stop_);
}

bool PrometheusExporter::Undelivered() const { return outbox_.Contents().batches > 0; }

Status PrometheusExporter::Export(const std::vector<std::reference_wrapper<const LambdaMetric>>& metrics) {
  if (log::Entry::Enabled(log::Level::Debug)) {
    AppLog().Debugf("exporting {}", RenderSeries(convertToTimeSeries(metrics).first));
  }
  std::string encoded;
  appendEncoded(encoded, metrics, true);
  std::string message;
  snappy::Compress(encoded.data(), encoded.size(), &message);
  auto batch = outbox_.Append(std::move(message), metrics.size());
  if (!outbox_.WaitFinished(batch, std::chrono::steady_clock::time_point::max(), &stop_)) {
    return Error("the exporter stopped before the export left");
  }
  return batch->outcome;
}

OutboxContents PrometheusExporter::Flush(std::chrono::steady_clock::time_point deadline, StoreLeft store) {
  OutboxContents left = outbox_.Flush(deadline, &stop_);
  std::string held;
  if (store.records > 0) held = fmt::format("{} invocation record(s)", store.records);
  if (store.buckets > 0) held += fmt::format("{}{} bucket(s) of figures", held.empty() ? "" : " and ", store.buckets);
  if (!held.empty()) held += " held in the store";
  if (left.batches == 0 && !held.empty()) {
    AppLog().Errorf("PrometheusExporter: {} could not be sent before the process ended", held);
  } else if (left.batches > 0) {
    std::string last = left.lastError.empty() ? "none" : left.lastError;
    if (left.attemptRunning) {
      last += fmt::format(" (an attempt in progress for {})", FormatDuration(*left.attemptRunning));
    } else if (left.lastError.empty()) {
      last += " (not tried yet)";
    }
    AppLog().Errorf(
        "PrometheusExporter: {} batch(es) with {} samples could not be sent before the process ended{}, last error:{}",
        left.batches, left.samples, held.empty() ? "" : ", nor " + held, last);
  }
  return left;
}

OutboxContents PrometheusExporter::Pending() const { return outbox_.Contents(); }

void PrometheusExporter::senderLoop() {
  using Clock = std::chrono::steady_clock;
  while (auto batch = outbox_.Next(stop_)) {
    // After a long pause (a freeze included: the wall clock jumps over it even
    // where the monotonic one may not) the kept connection may be dead.
    const auto steadyNow = Clock::now();
    const auto wallNow = std::chrono::system_clock::now();
    const bool used = lastUse_ != Clock::time_point{};  // no client before the first attempt
    const bool restored = dropConnections_.exchange(false);
    if (used && (restored || steadyNow - lastUse_ > options_.idleReuseLimit ||
                 wallNow - lastUseWall_ > options_.idleReuseLimit || wallNow < lastUseWall_)) {
      client().CloseIdleConnections();
    }

    // The last flush sends the batches behind the front one along with it.
    std::vector<std::shared_ptr<const Batch>> along;
    std::string merged;
    if (outbox_.Flushing() && !mergeRefused_) merged = MergeBehind(outbox_, batch, along);
    const std::string& message = along.empty() ? batch->message : merged;

    Attempt attempt;
    // A signature refused for its time is signed again once, with the
    // backend's time (as the AWS SDKs correct clock skew).
    for (int signing = 0; signing < 2; ++signing) {
      Result<http::Request> request = buildRequest(message);
      if (!request) {
        const std::string& e = request.error().message();
        // Nothing can mend a missing setting; a failed decryption may pass.
        const bool final = e == errNoZelkorSiteToken.message() || e == errNoApiToken.message() ||
                           e == errNoUsername.message() || e.rfind("parse ", 0) == 0;
        attempt = {};
        attempt.kind = final ? Attempt::Kind::GiveUp : Attempt::Kind::Retry;
        attempt.error = BodyForLog(e, secrets());
        break;
      }
      attempt = sendRequest(*request);
      lastUse_ = Clock::now();
      lastUseWall_ = std::chrono::system_clock::now();
      if (!attempt.clockSkew) break;
      if (signing > 0) {
        AppLog().Errorf(
            "PrometheusExporter: the backend refused the SigV4 signature for its time again ({}), not retried: {}",
            attempt.error, StatusHint(403, options_.settings));
        break;
      }
      builder_.SetClockOffset(builder_.ClockOffset() + *attempt.clockSkew);
      AppLog().Warnf(
          "PrometheusExporter: the backend refused the SigV4 signature for its time ({}): this clock is {} {} the "
          "backend's; signing again with the backend's time",
          attempt.error, FormatDuration(std::chrono::abs(*attempt.clockSkew)),
          attempt.clockSkew->count() < 0 ? "ahead of" : "behind");
    }
    if (attempt.answered) backoff_.Answered();

    const std::int64_t elapsed = UnixSeconds(options_.now()) - UnixSeconds(batch->appended);
    switch (attempt.kind) {
      case Attempt::Kind::Delivered:
        // The line comes first: whoever waits for the batch finds it written.
        AppLog().Infof("PrometheusExporter: exporting to BE was successful after {}s.", elapsed);
        outbox_.Finish(batch, {});
        for (const auto& b : along) outbox_.Finish(b, {});
        break;
      case Attempt::Kind::GiveUp:
        if (!along.empty() && RefusesTheContent(attempt.status)) {
          // Refused for good, but which batch of the merge was at fault is
          // unknown: each is tried alone.
          AppLog().Warnf(
              "PrometheusExporter: the backend refused {} batches sent as one write ({}); sending them "
              "one by one",
              along.size() + 1, attempt.error);
          mergeRefused_ = true;
          outbox_.Retry(batch, attempt.error, Clock::now());
          break;
        }
        // A refusal of the request itself (the token, the path, a redirect)
        // holds for every batch of a merge alike: none is sent again.
        along.insert(along.begin(), batch);
        for (const auto& b : along) {
          AppLog().Errorf("PrometheusExporter: exporting to BE failed after {}s., error:{}",
                          UnixSeconds(options_.now()) - UnixSeconds(b->appended), attempt.error);
          outbox_.Finish(b, Error(attempt.error));
        }
        break;
      case Attempt::Kind::Stopped: outbox_.Retry(batch, attempt.error, Clock::now()); return;
      case Attempt::Kind::Retry: {
        // A failed transfer leaves no connection worth keeping.
        client().CloseIdleConnections();
        const int failures = batch->attempts + 1;
        auto pause = backoff_.Failed(attempt.retryAfter);
        // The process is about to end: no time for long pauses, but no busy
        // loop (and no flood of lines) either. A pause the backend asked for
        // holds: the flush's one last attempt was made, and the backend would
        // only answer the same again.
        if (outbox_.Flushing() && !attempt.pauseAsked) pause = std::min(pause, kFlushRetryPause);
        AppLog().Warnf("PrometheusExporter: retrying {} times after error:{} (next attempt in {})", failures,
                       attempt.error, FormatDuration(pause));
        outbox_.Retry(batch, attempt.error, Clock::now() + pause);
        break;
      }
    }
  }
}

std::pair<std::vector<pb::TimeSeries>, std::vector<pb::MetricMetadata>> PrometheusExporter::convertToTimeSeries(
    const std::vector<std::reference_wrapper<const LambdaMetric>>& metrics) const {
  std::vector<pb::TimeSeries> series;
  std::vector<pb::MetricMetadata> metadata;
  series.reserve(metrics.size());
  metadata.reserve(metrics.size());
  // Families whose record is written: a handful per write.
  std::vector<std::string_view> families;
  for (const LambdaMetric& m : metrics) {
    series.push_back(createTimeSeries(m, m.getMetricLabelSet(builder_.ExtraLabels())));
    if (!m.family.empty()) {
      if (std::find(families.begin(), families.end(), m.family) != families.end()) continue;
      families.push_back(m.family);
    }
    pb::MetricMetadata& md = metadata.emplace_back();
    md.set_type(m.getValueType());
    if (m.family.empty()) {
      md.set_metric_family_name(m.getMetricName());
    } else {
      md.set_metric_family_name(std::string(m.family));
      md.set_help(std::string(m.help));
      md.set_unit(std::string(m.unit));
    }
  }
  return {std::move(series), std::move(metadata)};
}

void PrometheusExporter::appendEncoded(std::string& out,
                                       const std::vector<std::reference_wrapper<const LambdaMetric>>& metrics,
                                       bool withMetadata) const {
  AppendWriteRequest(out, metrics, builder_.ExtraLabels(), withMetadata);
}

Result<std::string> PrometheusExporter::buildMessage(std::vector<pb::TimeSeries> series,
                                                     std::vector<pb::MetricMetadata> metadata) {
  pb::WriteRequest request;
  request.mutable_timeseries()->Reserve(static_cast<int>(series.size()));
  for (auto& s : series) *request.add_timeseries() = std::move(s);
  request.mutable_metadata()->Reserve(static_cast<int>(metadata.size()));
  for (auto& m : metadata) *request.add_metadata() = std::move(m);

  std::string encoded;
  if (!request.SerializeToString(&encoded)) {
    return Error(fmt::format("cannot encode WriteRequest of {} bytes", request.ByteSizeLong()));
  }
  std::string compressed;
  snappy::Compress(encoded.data(), encoded.size(), &compressed);
  return compressed;
}

Result<http::Request> PrometheusExporter::buildRequest(std::string message) {
  Result<http::Request> request = builder_.NewRequest(std::move(message));
  if (!request) return request;
  if (Status st = addHeaders(*request); !st) return st.error();
  return request;
}

Status PrometheusExporter::addHeaders(http::Request& request) {
  builder_.AddProtocolHeaders(request);
  return addBearerTokenAuth(request);
}

Status PrometheusExporter::addBearerTokenAuth(http::Request& request) { return builder_.AddAuth(request); }

void PrometheusExporter::buildClient() {
  std::lock_guard lock(mutex_);
  buildClientLocked();
}

void PrometheusExporter::buildClientLocked() {
  if (httpClient_) return;
  if (options_.onBuildClient) options_.onBuildClient();
  httpClient_ = std::make_unique<http::Client>(BackendClientOptions());
}

void PrometheusExporter::DropConnections() {
  AppLog().Info("PrometheusExporter: restored from a snapshot, the next export opens new connections");
  dropConnections_.store(true);
}

http::Client& PrometheusExporter::client() {
  std::lock_guard lock(mutex_);
  if (!httpClient_) buildClientLocked();
  return *httpClient_;
}

std::vector<std::string> PrometheusExporter::secrets() { return builder_.Secrets(); }

PrometheusExporter::Attempt PrometheusExporter::sendRequest(const http::Request& request) {
  http::Client& c = client();
  AppLog().Debugf("PRW request: {}", request.url);
  http::Request limited = request;
  limited.timeout = options_.attemptTimeout;
  limited.keepBodyBytes = kAnswerBodyKept;
  Result<http::Response> response = c.Perform(limited, &stop_);
  Attempt out;
  if (!response) {
    out.error = BodyForLog(response.error().message(), secrets());
    // No answer (refused, reset, time-out, TLS, a body cut off): the write
    // may or may not have arrived; it is tried again.
    out.kind = stop_.IsCancelled() ? Attempt::Kind::Stopped : Attempt::Kind::Retry;
    return out;
  }
  AppLog().Debugf("PRW responce: {}", response->statusText);
  const long status = response->status;
  out.status = status;
  // Took the write, or refused it for good: either way the backend is up.
  out.answered = !RetryableStatus(status);
  if (status >= 200 && status < 300) return out;

  std::string body = BodyForLog(response->body, secrets());
  if (response->bodyCut) {
    // Only the kept part was read: its size is not the body's.
    body.resize(std::min(body.size(), body.rfind("... (")));
    body += fmt::format("... (more than {} bytes)", response->body.size());
  }
  if (RetryableStatus(status)) {
    out.kind = Attempt::Kind::Retry;
    out.error = body.empty() ? response->statusText : fmt::format("{}: {}", response->statusText, body);
    const auto ra = response->FindHeader("Retry-After");
    if (ra) out.retryAfter = ParseRetryAfter(*ra, options_.now());
    out.pauseAsked = status == 429 || out.retryAfter.has_value();
    return out;
  }
  out.kind = Attempt::Kind::GiveUp;
  out.error = response->statusText;
  if (options_.settings.auth == config::AuthKind::SigV4 && (status == 401 || status == 403) &&
      SaysClockSkew(response->body)) {
    const auto date = response->FindHeader("Date");
    const time_t serverTime = date ? curl_getdate(date->c_str(), nullptr) : -1;
    if (serverTime >= 0) {
      const auto skew =
          MillisBetween(options_.builder.now() + builder_.ClockOffset(), InstantFromUnix(std::int64_t{serverTime}));
      if (std::chrono::abs(skew) >= kSkewWorthCorrecting) {
        out.clockSkew = skew;
        out.error = body.empty() ? response->statusText : fmt::format("{}: {}", response->statusText, body);
        return out;
      }
    }
  }
  std::string hint = StatusHint(status, options_.settings);
  if (status >= 300 && status < 400) {
    const auto location = response->FindHeader("Location");
    hint = fmt::format("redirects are not followed, the batch is dropped; it points to {}",
                       location ? LocationForLog(*location, secrets()) : "(no Location)");
  }
  AppLog().Errorf("PrometheusExporter: {} {} answered {}, not retried{}{}; body: {}", request.method, request.url,
                  response->statusText, hint.empty() ? "" : ": ", hint, body.empty() ? "(empty)" : body);
  return out;
}

bool RetryableStatus(long status) { return status == 429 || (status >= 500 && status <= 599); }

bool RefusesTheContent(long status) { return status == 400 || status == 413 || status == 422; }

std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
    // Anything beyond a day is capped by the caller anyway.
    if (value.size() > 6) return std::chrono::milliseconds(std::chrono::hours(24));
    return std::chrono::seconds(std::stol(std::string(value)));
  }
  const std::string text(value);
  const time_t at = curl_getdate(text.c_str(), nullptr);
  if (at < 0) return std::nullopt;
  return std::max(MillisBetween(now, InstantFromUnix(std::int64_t{at})), std::chrono::milliseconds(0));
}

namespace {

// Where the token of bearer and basic auth comes from, as the user set it.
std::string TokenSource(const config::Settings& settings) {
  switch (settings.tokenSource) {
    case config::TokenSource::SecretsManager:
      return fmt::format("the Secrets Manager secret in ZELKOR_API_TOKEN_SECRET_ARN ({})", settings.apiTokenSecretArn);
    case config::TokenSource::Ssm:
      return fmt::format("the SSM parameter in ZELKOR_API_TOKEN_SSM_PARAMETER ({})", settings.apiTokenSsmParameter);
    case config::TokenSource::Environment:
      return settings.apiTokenEncrypted ? "ZELKOR_API_TOKEN, KMS-encrypted" : "ZELKOR_API_TOKEN";
    case config::TokenSource::None: break;
  }
  return "ZELKOR_API_TOKEN";
}

}  // namespace

std::string StatusHint(long status, const config::Settings& settings) {
  switch (status) {
    case 401:
    case 403:
      switch (settings.auth) {
        case config::AuthKind::Bearer: return fmt::format("check the API token ({})", TokenSource(settings));
        case config::AuthKind::Basic:
          return fmt::format("check the user name (ZELKOR_USERNAME) and the API token ({})", TokenSource(settings));
        case config::AuthKind::SigV4:
          return fmt::format(
              "check the function role's permission to write there, the signing region and service "
              "(ZELKOR_SIGV4_REGION={}, ZELKOR_SIGV4_SERVICE={}) and the clock",
              settings.sigv4Region, settings.sigv4Service);
        case config::AuthKind::None:
          return "the backend wants credentials and ZELKOR_AUTH=none sends none: check ZELKOR_AUTH";
      }
      return "";
    case 404:
      return settings.remoteWriteUrl.empty() ? "check the site (ZELKOR_SITE)"
                                             : "check the URL (ZELKOR_REMOTE_WRITE_URL)";
    case 400: return "the backend refused the data";
    case 413: return "the write is larger than the backend accepts";
    default: return "";
  }
}

bool SaysClockSkew(std::string_view body) {
  std::string lower(body.substr(0, 4096));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view words : {"signature expired", "signature not yet current", "not yet valid",
                                 "requesttimetooskewed", "requestexpired", "requestinthefuture"}) {
    if (lower.find(words) != std::string::npos) return true;
  }
  return false;
}

std::string BodyForLog(std::string_view body, const std::vector<std::string>& secrets) {
  constexpr std::size_t kMax = 1024;
  constexpr std::string_view kMask = "********";
  // Cut, then masked (with the piece of a secret the cut leaves): masking
  // first would shorten the text and bring a secret cut further on into view.
  std::string text = log::CutAndMask(body, kMax, secrets);
  // Whatever credential follows "Bearer " (an echoed request head, another token).
  for (std::size_t at = 0; (at = text.find("Bearer ", at)) != std::string::npos;) {
    const std::size_t from = at + 7;
    std::size_t to = from;
    while (to < text.size() && std::string_view(" \"',;\r\n\t").find(text[to]) == std::string_view::npos) ++to;
    text.replace(from, to - from, kMask);
    at = from + kMask.size();
  }
  const bool cut = body.size() > kMax;
  while (!text.empty() && std::string_view(" \r\n\t").find(text.back()) != std::string_view::npos) text.pop_back();
  if (cut) text += fmt::format("... ({} bytes in all)", body.size());
  return text;
}

Result<std::string> decodeVar(std::string_view encrypted, const config::Settings& settings) {
  return DecryptApiToken(encrypted, settings);
}

}  // namespace zx::remote_write

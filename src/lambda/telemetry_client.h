#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "http/local_client.h"

namespace zx::lambda::telemetryapi {

// The text of a successful subscription's response body.
struct SubscribeResponse {
  std::string body;
  std::string schemaVersion;  // the schema the subscription was accepted with
  // False on a 202: the Telemetry API is not available here (local test
  // environments answer {"errorType":"Telemetry.NotSupported"}) and nothing
  // will be delivered, although the subscription counts as made.
  bool delivers = true;
};

// The platform's last answer to a subscription: status 0 when none came.
struct SubscribeAnswer {
  int status = 0;
  std::string body;
};

// What a 400 to a subscription refused, read from its body.
enum class Refusal {
  SchemaVersion,  // the schema version: an older one may be taken
  Destination,    // the destination URI: another schema changes nothing
  Other,          // anything else (buffering, an unreadable body)
};
Refusal ReadRefusal(std::string_view body);

// The Telemetry API's schema versions this extension uses. The API path stays
// /2022-07-01/telemetry whatever the schema.
// https://docs.aws.amazon.com/lambda/latest/dg/telemetry-api-reference.html
inline constexpr std::string_view kSchema20220701 = "2022-07-01";
// The only one Lambda Managed Instances accept; it is backward compatible.
// https://docs.aws.amazon.com/lambda/latest/dg/telemetry-api.html
inline constexpr std::string_view kSchema20250129 = "2025-01-29";

// How long the platform holds events before it pushes a batch (the
// subscription's buffering timeoutMs).
inline constexpr std::chrono::milliseconds kBufferingTimeout{100};

struct SubscribeOptions {
  std::string schemaVersion{kSchema20220701};
  // Asked for once more with this schema when the first answer is a 400
  // that refuses the schema version (empty: no second try). Some runtimes
  // have answered 400 to the newest schema; a 400 for the destination or
  // the buffering is not retried, since another schema cannot mend it.
  std::string fallbackSchemaVersion{};
  // Also the function's own log lines ("function" events: its stdout and
  // stderr), for the figures it prints. Off: the types are ["platform"] alone.
  bool functionLogs = false;
};

// The client of the Lambda Telemetry API: subscribes the extension, once, to
// the platform events, delivered to the extension's own listener.
//
// Used by one thread (start-up on the main thread). Subscribe may be called
// again after a failure; it keeps no state between calls.
class TelemetryClient {
 public:
  explicit TelemetryClient(std::string baseUrl);

  // Asks the Telemetry API to POST every "platform" event (and "function"
  // event, with options.functionLogs), in batches, to
  // listenerUri. Cancelling ctx aborts the request. 200 and 202 are success.
  Result<SubscribeResponse> Subscribe(Context& ctx, const std::string& extensionId, const std::string& listenerUri,
                                      const SubscribeOptions& options = {});

  const std::string& baseUrl() const { return baseUrl_; }
  // The answer to the last request Subscribe sent.
  const SubscribeAnswer& LastAnswer() const { return lastAnswer_; }

 private:
  Result<SubscribeResponse> SubscribeOnce(Context& ctx, const std::string& extensionId, const std::string& listenerUri,
                                          std::string_view schemaVersion, bool functionLogs, int& status);

  // Plain HTTP, never through a proxy: the runtime API is always local. No
  // time limit: the request ends with its answer or with the context.
  http::local::Client httpClient_;
  std::string baseUrl_;
  SubscribeAnswer lastAnswer_;
};

// A client for "http://<runtimeApi>/2022-07-01/telemetry"; runtimeApi is the
// host and port the platform gives in AWS_LAMBDA_RUNTIME_API, taken as it
// comes (empty gives a URL without a host, and the request fails).
TelemetryClient NewClient(std::string_view runtimeApi);

// Sends one PUT of `data` to url, bound to ctx, with "Content-Type:
// application/json" and then each of `headers` (may be null) under its
// canonical name, replacing an earlier value of the same header. The status is
// not examined. A header name or value holding CR, LF or NUL is refused.
Result<http::local::Response> httpPutWithHeaders(Context& ctx, http::local::Client& client, const std::string& url,
                                                 const std::string& data,
                                                 const std::vector<http::local::Header>* headers);

}  // namespace zx::lambda::telemetryapi

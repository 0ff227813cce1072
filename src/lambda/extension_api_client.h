#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "http/local_client.h"
#include "lambda/events.h"

namespace zx::lambda::extensionapi {

// What the extension asks for at registration.
struct RegisterOptions {
  // Register for SHUTDOWN alone. Lambda Managed Instances refuse a registration
  // for INVOKE: invocations overlap there and an extension cannot take part in
  // each one ("Extensions for Lambda Managed Instances functions can only
  // register for the SHUTDOWN event").
  // https://docs.aws.amazon.com/lambda/latest/dg/runtimes-extensions-api.html
  bool shutdownOnly = false;
  // Send "Lambda-Extension-Accept-Feature: accountId", so the answer carries
  // the function's account id (same page, the register request's headers).
  bool acceptAccountId = false;
};

// The client of the Lambda Extensions API: registers once, then fetches one
// event per call with a long poll.
//
// Used by one thread only (the main loop); holds no lock.
class ExtensionApiClient {
 public:
  explicit ExtensionApiClient(std::string baseUrl);

  // Registers for INVOKE and SHUTDOWN (SHUTDOWN alone when the options say so)
  // under extensionName; gives the extension id. The decoded answer is kept.
  Result<std::string> Register(Context& ctx, const std::string& extensionName, const RegisterOptions& options = {});
  // Blocks until the next event; there is no time limit. Cancelling ctx ends
  // the wait with an error within milliseconds.
  Result<NextEventResponse> NextEvent(Context& ctx);

  // Tells the platform why the registered extension is about to end with an
  // error: POST /init/error (during init) or /exit/error, with errorType
  // ("Extension.<Reason>", the form the platform takes; others it replaces
  // with a generic type) in the Lambda-Extension-Function-Error-Type header
  // and an ErrorRequest body. After it the platform answers no further call.
  // https://docs.aws.amazon.com/lambda/latest/dg/runtimes-extensions-api.html
  enum class Phase { Init, Exit };
  Status ReportError(Context& ctx, Phase phase, std::string_view errorType, std::string_view message);

  const std::string& baseUrl() const { return baseUrl_; }
  const std::string& ExtensionID() const { return ExtensionID_; }
  // The answer of the last successful registration (empty before).
  const RegisterResponse& Registration() const { return registration_; }

 private:
  // One kept connection to the runtime API, plain HTTP, never through a
  // proxy: the endpoint is always local. No time limit: the long poll stays
  // open while the function is idle, and Lambda freezes the environment in
  // between.
  http::local::Client httpClient_;
  std::string baseUrl_;
  std::string ExtensionID_;
  RegisterResponse registration_;
};

// A client for "http://<runtimeApi>/2020-01-01/extension"; runtimeApi is the
// host and port the platform gives in AWS_LAMBDA_RUNTIME_API, taken as it
// comes (empty gives a URL without a host, and every request fails).
ExtensionApiClient NewClient(std::string_view runtimeApi);

// "arn:<partition>:lambda:<region>:<accountId>:function:<functionName>" from
// the registration's answer (asked with the accountId feature), or empty text
// when the region, the account id or the name is missing. The partition
// follows the region: aws-cn for cn-*, aws-us-gov for us-gov-*, else aws.
std::string UnqualifiedFunctionArn(std::string_view region, const RegisterResponse& registration);

// Logs the body and decodes it as one event.
Result<NextEventResponse> unmarshal(std::string_view body);

}  // namespace zx::lambda::extensionapi

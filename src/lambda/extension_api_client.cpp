#include "lambda/extension_api_client.h"

#include <fmt/format.h>

#include "base/json_string.h"
#include "base/log.h"

namespace zx::lambda::extensionapi {
namespace {

constexpr std::string_view kRegisterBody = R"({"events":["INVOKE","SHUTDOWN"]})";
constexpr std::string_view kRegisterShutdownOnlyBody = R"({"events":["SHUTDOWN"]})";

}  // namespace

ExtensionApiClient::ExtensionApiClient(std::string baseUrl) : baseUrl_(std::move(baseUrl)) {}

ExtensionApiClient NewClient(std::string_view runtimeApi) {
  return ExtensionApiClient(fmt::format("http://{}/2020-01-01/extension", runtimeApi));
}

Result<std::string> ExtensionApiClient::Register(Context& ctx, const std::string& extensionName,
                                                 const RegisterOptions& options) {
  std::string url = baseUrl_ + "/register";
  AppLog().Info("[client:Register] Registering using baseURL" + baseUrl_);

  http::local::Request req;
  req.method = "POST";
  req.url = url;
  req.body = std::string(options.shutdownOnly ? kRegisterShutdownOnlyBody : kRegisterBody);
  req.headers = {{"Lambda-Extension-Name", extensionName}};
  if (options.acceptAccountId) req.headers.push_back({"Lambda-Extension-Accept-Feature", "accountId"});
  auto resp = httpClient_.Send(req, &ctx);
  if (!resp) {
    AppLog().Error("[client:Register] Registration failed" + resp.error().message());
    return resp.error();
  }
  if (resp->status != 200) {
    AppLog().Error(fmt::format("[client:Register] Registration failed with statusCode {}", resp->status));
    return Error(fmt::format("registration failed with status {}", resp->statusText));
  }
  AppLog().Info("Received Extension API event: " + resp->body);
  auto decoded = DecodeRegisterResponse(resp->body);
  if (!decoded) return decoded.error();
  registration_ = std::move(*decoded);
  ExtensionID_ = resp->FindHeader("Lambda-Extension-Identifier").value_or("");
  AppLog().Info("[client:Register] Registration success with extensionId " + ExtensionID_);
  return ExtensionID_;
}

Result<NextEventResponse> ExtensionApiClient::NextEvent(Context& ctx) {
  http::local::Request req;
  req.method = "GET";
  req.url = baseUrl_ + "/event/next";
  req.headers = {{"Lambda-Extension-Identifier", ExtensionID_}};
  auto resp = httpClient_.Send(req, &ctx);
  if (!resp) return resp.error();
  if (resp->status != 200) return Error(fmt::format("request failed with status {}", resp->statusText));
  return unmarshal(resp->body);
}

Status ExtensionApiClient::ReportError(Context& ctx, Phase phase, std::string_view errorType,
                                       std::string_view message) {
  http::local::Request req;
  req.method = "POST";
  req.url = baseUrl_ + (phase == Phase::Init ? "/init/error" : "/exit/error");
  req.headers = {{"Lambda-Extension-Identifier", ExtensionID_},
                 {"Lambda-Extension-Function-Error-Type", std::string(errorType)},
                 {"Content-Type", "application/json"}};
  req.body = R"({"errorMessage":)";
  AppendJsonString(req.body, message);
  req.body += R"(,"errorType":)";
  AppendJsonString(req.body, errorType);
  req.body += R"(,"stackTrace":[]})";
  auto resp = httpClient_.Send(req, &ctx);
  if (!resp) return resp.error();
  if (resp->status != 202 && resp->status != 200) {
    return Error(fmt::format("{} answered {}", req.url, resp->statusText));
  }
  return {};
}

std::string UnqualifiedFunctionArn(std::string_view region, const RegisterResponse& registration) {
  if (region.empty() || registration.AccountId.empty() || registration.FunctionName.empty()) return {};
  std::string_view partition = "aws";
  if (region.starts_with("cn-")) partition = "aws-cn";
  if (region.starts_with("us-gov-")) partition = "aws-us-gov";
  return fmt::format("arn:{}:lambda:{}:{}:function:{}", partition, region, registration.AccountId,
                     registration.FunctionName);
}

Result<NextEventResponse> unmarshal(std::string_view body) {
  AppLog().Info(fmt::format("Received Extension API event {{}}{}", body));
  return DecodeNextEventResponse(body);
}

}  // namespace zx::lambda::extensionapi

#include "aws/kms.h"

#include <simdjson.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/json_string.h"
#include "aws/sigv4.h"
#include "base/base64.h"
#include "http/client.h"

namespace zx::aws {
namespace {

constexpr std::size_t kMaxAnswerBytes = std::size_t{1024} * 1024;
constexpr std::size_t kMaxMessageChars = 512;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// "com.amazonaws.kms#NotFoundException" and the header form
// "NotFoundException:http://internal..." both name NotFoundException.
std::string_view ShortErrorType(std::string_view type) {
  if (auto hash = type.rfind('#'); hash != std::string_view::npos) type.remove_prefix(hash + 1);
  return type.substr(0, type.find(':'));
}

Error ErrorAnswer(const http::Response& resp) {
  std::string type;
  std::string message;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(simdjson::padded_string(resp.body)).get(doc) == simdjson::SUCCESS) {
    std::string_view v;
    if (doc["__type"].get(v) == simdjson::SUCCESS) type = ShortErrorType(v);
    if (doc["message"].get(v) == simdjson::SUCCESS || doc["Message"].get(v) == simdjson::SUCCESS) {
      message = v.substr(0, kMaxMessageChars);
    }
  }
  if (type.empty()) {
    if (auto h = resp.FindHeader("X-Amzn-ErrorType")) type = ShortErrorType(*h);
  }
  std::string text = fmt::format("KMS Decrypt: {}", resp.statusText);
  if (!type.empty()) text += ": " + type;
  if (!message.empty()) text += ": " + message;
  return Error(std::move(text));
}

}  // namespace

std::string ResolveKmsEndpoint(std::string_view region) {
  std::string endpoint = Env("AWS_ENDPOINT_URL_KMS");
  if (endpoint.empty()) endpoint = Env("AWS_ENDPOINT_URL");
  if (!endpoint.empty()) return endpoint;
  std::string_view domain = region.substr(0, 3) == "cn-" ? "amazonaws.com.cn" : "amazonaws.com";
  return fmt::format("https://kms.{}.{}/", region, domain);
}

Result<KmsConfig> DefaultKmsConfig(Context* ctx) {
  KmsConfig config;
  auto region = ResolveRegion();
  if (!region) return region.error();
  config.region = std::move(*region);
  auto creds = ResolveCredentials(ctx);
  if (!creds) return creds.error();
  config.credentials = std::move(*creds);
  config.endpoint = ResolveKmsEndpoint(config.region);
  return config;
}

std::string DecryptRequestBody(std::string_view ciphertextBlob, const EncryptionContext& encryptionContext) {
  std::string body = "{\"CiphertextBlob\":";
  AppendJsonString(body, Base64Encode(ciphertextBlob));
  if (!encryptionContext.empty()) {
    body += ",\"EncryptionContext\":{";
    bool first = true;
    for (const auto& [key, value] : encryptionContext) {
      if (!first) body += ',';
      first = false;
      AppendJsonString(body, key);
      body += ':';
      AppendJsonString(body, value);
    }
    body += '}';
  }
  body += '}';
  return body;
}

Result<std::string> KmsDecryptWithConfig(const KmsConfig& config, std::string_view ciphertextBlob,
                                         const EncryptionContext& encryptionContext, Context* ctx) {
  SignableRequest req;
  req.method = "POST";
  req.url = config.endpoint;
  req.headers = {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", "TrentService.Decrypt"}};
  req.body = DecryptRequestBody(ciphertextBlob, encryptionContext);
  Status signedOk = SignV4(req, config.credentials, config.region, "kms", std::chrono::system_clock::now());
  if (!signedOk) return signedOk.error().wrap("KMS Decrypt");

  http::ClientOptions options;
  options.requestTimeout = config.requestTimeout;
  options.caPaths = http::SystemCaPaths();
  options.maxResponseBytes = kMaxAnswerBytes;
  http::Client client(std::move(options));

  http::Request httpReq;
  httpReq.method = std::move(req.method);
  httpReq.url = std::move(req.url);
  httpReq.headers = std::move(req.headers);
  httpReq.body = std::move(req.body);
  auto resp = client.Perform(httpReq, ctx);
  if (!resp) return resp.error().wrap("KMS Decrypt");
  if (resp->status != 200) return ErrorAnswer(*resp);

  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(simdjson::padded_string(resp->body)).get(doc) != simdjson::SUCCESS) {
    return Error("KMS Decrypt: the answer is not JSON");
  }
  std::string_view plaintext;
  if (doc["Plaintext"].get(plaintext) != simdjson::SUCCESS) {
    return Error("KMS Decrypt: the answer has no Plaintext");
  }
  auto decoded = Base64Decode(plaintext);
  if (!decoded) return decoded.error().wrap("KMS Decrypt: Plaintext");
  return std::move(*decoded);
}

Result<std::string> KmsDecrypt(std::string_view ciphertextBlob, const EncryptionContext& encryptionContext,
                               Context* ctx) {
  auto config = DefaultKmsConfig(ctx);
  if (!config) return config.error().wrap("KMS Decrypt");
  return KmsDecryptWithConfig(*config, ciphertextBlob, encryptionContext, ctx);
}

}  // namespace zx::aws

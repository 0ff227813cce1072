#include "lambda-sim/peers/secret_standin.h"

#include <httplib.h>
#include <simdjson.h>

#include <fmt/format.h>

#include "base/json_string.h"

namespace zx::sim {
namespace {

constexpr std::string_view kContentType = "application/x-amz-json-1.1";

std::string ErrorBody(std::string_view type, std::string_view message) {
  std::string body = "{\"__type\":";
  AppendJsonString(body, type);
  body += ",\"message\":";
  AppendJsonString(body, message);
  body += '}';
  return body;
}

struct Answer {
  int status = 200;
  std::string type;  // error type; empty on 200
  std::string body;
};

Answer Fail(int status, std::string type, std::string_view message) {
  std::string body = ErrorBody(type, message);
  return Answer{status, std::move(type), std::move(body)};
}

}  // namespace

SecretStandin::SecretStandin(SecretStandinOptions options)
    : options_(std::move(options)),
      sigv4_{options_.service == SecretService::SecretsManager ? "secretsmanager" : "ssm", options_.region,
             options_.credentials, false, std::chrono::seconds(300)} {}

Result<std::unique_ptr<SecretStandin>> SecretStandin::Start(SecretStandinOptions options) {
  std::unique_ptr<SecretStandin> self(new SecretStandin(std::move(options)));
  const SecretStandinOptions& o = self->options_;
  SecretStandin* raw = self.get();
  auto started =
      self->server_.StartPosts(o.tlsCertFile, o.tlsKeyFile, o.host, o.port, "secret stand-in",
                               [raw](const httplib::Request& req, httplib::Response& res) { raw->Handle(req, res); });
  if (!started) return started.error();
  return self;
}

SecretStandin::~SecretStandin() { Stop(); }

void SecretStandin::Stop() { server_.Stop(); }

std::string SecretStandin::Endpoint() const {
  return fmt::format("{}://{}:{}/", options_.tlsCertFile.empty() ? "http" : "https", options_.host, server_.port());
}

void SecretStandin::ScriptFailures(std::vector<int> statuses) {
  std::lock_guard lock(mutex_);
  failures_.insert(failures_.end(), statuses.begin(), statuses.end());
}

std::vector<SecretRequestRecord> SecretStandin::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void SecretStandin::Handle(const httplib::Request& req, httplib::Response& res) {
  const bool sm = options_.service == SecretService::SecretsManager;
  SecretRequestRecord record;
  record.target = req.get_header_value("X-Amz-Target");
  for (const auto& [name, value] : req.headers) record.headers.push_back({name, value});
  record.body = req.body;

  Answer answer;
  const std::string_view target = sm ? "secretsmanager.GetSecretValue" : "AmazonSSM.GetParameter";
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  std::string_view id;
  if (record.target != target) {
    answer = Fail(400, "UnknownOperationException", fmt::format("X-Amz-Target must be {}", target));
  } else if (req.get_header_value("Content-Type") != kContentType) {
    answer = Fail(400, "SerializationException", "Content-Type must be application/x-amz-json-1.1");
  } else if (SigV4Verdict v = VerifySigV4(req, sigv4_); !v.ok()) {
    answer = Fail(400, v.type, v.message);
  } else if (parser.parse(simdjson::padded_string(req.body)).get(doc) != simdjson::SUCCESS) {
    answer = Fail(400, "SerializationException", "The body is not JSON.");
  } else if (doc[sm ? "SecretId" : "Name"].get(id) != simdjson::SUCCESS) {
    answer = Fail(400, "ValidationException", sm ? "SecretId is required." : "Name is required.");
  } else if (bool decrypt = false; !sm && (doc["WithDecryption"].get(decrypt) != simdjson::SUCCESS || !decrypt)) {
    answer = Fail(400, "ValidationException", "WithDecryption must be true for a SecureString token.");
  } else if (auto found = options_.values.find(std::string(id)); found == options_.values.end()) {
    answer = sm ? Fail(400, "ResourceNotFoundException", "Secrets Manager can't find the specified secret.")
                : Fail(400, "ParameterNotFound", "");
  } else {
    std::string body;
    if (sm) {
      body = "{\"ARN\":";
      AppendJsonString(body, found->first);
      body += ",\"Name\":\"token\",\"SecretString\":";
      AppendJsonString(body, found->second);
      body += ",\"VersionId\":\"zx-sim-1\",\"VersionStages\":[\"AWSCURRENT\"]}";
    } else {
      body = "{\"Parameter\":{\"Name\":";
      AppendJsonString(body, found->first);
      body += ",\"Type\":\"SecureString\",\"Value\":";
      AppendJsonString(body, found->second);
      body += ",\"Version\":1}}";
    }
    answer = Answer{200, {}, std::move(body)};
  }
  record.verdict = answer.type;

  std::lock_guard lock(mutex_);
  if (!failures_.empty()) {
    const int status = failures_.front();
    failures_.pop_front();
    answer = status >= 500 ? Fail(status, "InternalServiceError", "scripted failure")
                           : Fail(status, "AccessDeniedException", "scripted failure");
  }
  record.status = answer.status;
  requests_.push_back(std::move(record));
  res.status = answer.status;
  if (!answer.type.empty()) res.set_header("X-Amzn-ErrorType", answer.type);
  res.set_content(answer.body, std::string(kContentType));
}

}  // namespace zx::sim

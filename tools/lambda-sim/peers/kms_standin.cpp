#include "lambda-sim/peers/kms_standin.h"

#include <httplib.h>
#include <simdjson.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json_string.h"

namespace zx::sim {
namespace {

constexpr std::string_view kTarget = "TrentService.Decrypt";
constexpr std::string_view kContentType = "application/x-amz-json-1.1";

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

KmsAnswer Refuse(std::string type, std::string message) { return KmsAnswer{400, std::move(type), std::move(message)}; }

std::string ErrorBody(const KmsAnswer& a) {
  std::string body = "{\"__type\":";
  AppendJsonString(body, a.type);
  body += ",\"message\":";
  AppendJsonString(body, a.message);
  body += '}';
  return body;
}

// The stand-in's ciphertext blobs: a marker, a serial number and the plaintext
// with every byte flipped, so a blob never shows its plaintext in the clear.
std::string MakeBlob(std::uint64_t serial, std::string_view plaintext) {
  std::string blob = fmt::format("zx-sim-kms/{}/", serial);
  for (char c : plaintext) blob += static_cast<char>(~static_cast<unsigned char>(c));
  return blob;
}

}  // namespace

std::string KmsRequestRecord::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualsIgnoreCase(h.name, name)) return h.value;
  }
  return {};
}

KmsStandin::KmsStandin(KmsStandinOptions options)
    : options_(std::move(options)),
      sigv4_{"kms", options_.region, options_.credentials, false, options_.maxClockSkew},
      ciphertexts_(options_.ciphertexts) {}

Result<std::unique_ptr<KmsStandin>> KmsStandin::Start(KmsStandinOptions options) {
  std::unique_ptr<KmsStandin> self(new KmsStandin(std::move(options)));
  const KmsStandinOptions& o = self->options_;
  KmsStandin* raw = self.get();
  auto started =
      self->server_.StartPosts(o.tlsCertFile, o.tlsKeyFile, o.host, o.port, "KMS stand-in",
                               [raw](const httplib::Request& req, httplib::Response& res) { raw->Handle(req, res); });
  if (!started) return started.error();
  return self;
}

KmsStandin::~KmsStandin() { Stop(); }

void KmsStandin::Stop() { server_.Stop(); }

std::string KmsStandin::Endpoint() const {
  bool tls = !options_.tlsCertFile.empty();
  return fmt::format("{}://{}:{}/", tls ? "https" : "http", options_.host, server_.port());
}

std::string KmsStandin::Encrypt(std::string_view plaintext) {
  std::lock_guard lock(mutex_);
  std::string blob = MakeBlob(++encrypted_, plaintext);
  ciphertexts_[blob] = std::string(plaintext);
  return blob;
}

void KmsStandin::ScriptAnswers(std::vector<KmsAnswer> answers) {
  std::lock_guard lock(mutex_);
  for (auto& a : answers) scripted_.push_back(std::move(a));
}

std::vector<KmsRequestRecord> KmsStandin::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

KmsAnswer KmsStandin::Verify(const httplib::Request& req, std::string& plaintext) const {
  if (req.get_header_value("X-Amz-Target") != kTarget) {
    return Refuse("UnknownOperationException", "X-Amz-Target must be TrentService.Decrypt");
  }
  if (req.get_header_value("Content-Type") != kContentType) {
    return Refuse("SerializationException", "Content-Type must be application/x-amz-json-1.1");
  }
  if (SigV4Verdict v = VerifySigV4(req, sigv4_); !v.ok()) return Refuse(std::move(v.type), std::move(v.message));

  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(simdjson::padded_string(req.body)).get(doc) != simdjson::SUCCESS) {
    return Refuse("SerializationException", "The body is not JSON.");
  }
  std::string_view blobText;
  if (doc["CiphertextBlob"].get(blobText) != simdjson::SUCCESS) {
    return Refuse("ValidationException", "CiphertextBlob is required.");
  }
  auto blob = Base64Decode(blobText);
  if (!blob) return Refuse("SerializationException", "CiphertextBlob is not Base64.");
  aws::EncryptionContext context;
  simdjson::dom::object contextObj;
  auto contextField = doc["EncryptionContext"];
  if (contextField.error() == simdjson::SUCCESS) {
    if (contextField.get(contextObj) != simdjson::SUCCESS) {
      return Refuse("SerializationException", "EncryptionContext must be an object.");
    }
    for (auto [k, v] : contextObj) {
      std::string_view value;
      if (v.get(value) != simdjson::SUCCESS) {
        return Refuse("SerializationException", "EncryptionContext values must be strings.");
      }
      context.emplace_back(std::string(k), std::string(value));
    }
  }
  aws::EncryptionContext expected = options_.expectedContext;
  std::sort(context.begin(), context.end());
  std::sort(expected.begin(), expected.end());

  std::lock_guard lock(mutex_);
  auto found = ciphertexts_.find(*blob);
  if (found == ciphertexts_.end() || context != expected) {
    // Like KMS itself: an unknown blob and a wrong context look the same.
    return Refuse("InvalidCiphertextException", "The ciphertext or its encryption context is invalid.");
  }
  plaintext = found->second;
  return KmsAnswer{0, {}, {}};
}

void KmsStandin::Handle(const httplib::Request& req, httplib::Response& res) {
  KmsRequestRecord record;
  record.method = req.method;
  record.target = req.target;
  for (const auto& [name, value] : req.headers) record.headers.push_back({name, value});
  record.body = req.body;

  std::string plaintext;
  KmsAnswer verdict = Verify(req, plaintext);
  record.verdict = verdict.type;

  std::lock_guard lock(mutex_);
  KmsAnswer answer = verdict;
  if (!scripted_.empty()) {
    answer = std::move(scripted_.front());
    scripted_.pop_front();
  }
  if (answer.status == 0) {
    std::string body = "{\"KeyId\":";
    AppendJsonString(body, fmt::format("arn:aws:kms:{}:111122223333:key/zx-sim-kms-key",
                                       options_.region.empty() ? "us-east-1" : options_.region));
    body += ",\"Plaintext\":";
    AppendJsonString(body, Base64Encode(plaintext));
    body += ",\"EncryptionAlgorithm\":\"SYMMETRIC_DEFAULT\"}";
    res.status = 200;
    res.set_content(body, std::string(kContentType));
  } else {
    res.status = answer.status;
    res.set_header("X-Amzn-ErrorType", answer.type);
    res.set_content(ErrorBody(answer), std::string(kContentType));
  }
  record.status = res.status;
  record.answeredType = res.status == 200 ? std::string() : answer.type;
  requests_.push_back(std::move(record));
}

}  // namespace zx::sim

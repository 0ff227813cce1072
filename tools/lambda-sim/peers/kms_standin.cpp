#include "lambda-sim/peers/kms_standin.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/json_string.h"
#include "aws/sigv4.h"
#include "base/base64.h"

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

std::optional<std::chrono::system_clock::time_point> ParseAmzDate(std::string_view d) {
  if (d.size() != 16 || d[8] != 'T' || d[15] != 'Z') return std::nullopt;
  auto num = [&](size_t pos, size_t len) -> std::optional<int> {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (d[i] < '0' || d[i] > '9') return std::nullopt;
      v = v * 10 + (d[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(4, 2), da = num(6, 2), h = num(9, 2), mi = num(11, 2), s = num(13, 2);
  if (!y || !mo || !da || !h || !mi || !s) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*da)}};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  return sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{*s};
}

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

KmsStandin::KmsStandin(KmsStandinOptions options) : options_(std::move(options)), ciphertexts_(options_.ciphertexts) {}

Result<std::unique_ptr<KmsStandin>> KmsStandin::Start(KmsStandinOptions options) {
  std::unique_ptr<KmsStandin> self(new KmsStandin(std::move(options)));
  const KmsStandinOptions& o = self->options_;
  if (!o.tlsCertFile.empty() || !o.tlsKeyFile.empty()) {
    auto ssl = std::make_unique<httplib::SSLServer>(o.tlsCertFile.c_str(), o.tlsKeyFile.c_str());
    if (!ssl->is_valid()) return Error("KMS stand-in: cannot load the TLS certificate or key");
    self->server_ = std::move(ssl);
  } else {
    self->server_ = std::make_unique<httplib::Server>();
  }
  KmsStandin* raw = self.get();
  self->server_->Post(".*", [raw](const httplib::Request& req, httplib::Response& res) { raw->Handle(req, res); });

  auto port = self->serving_.Start(*self->server_, o.host, o.port, "KMS stand-in");
  if (!port) return port.error();
  self->port_ = *port;
  return self;
}

KmsStandin::~KmsStandin() { Stop(); }

void KmsStandin::Stop() {
  serving_.Stop();
}

std::string KmsStandin::Endpoint() const {
  bool tls = !options_.tlsCertFile.empty();
  return fmt::format("{}://{}:{}/", tls ? "https" : "http", options_.host, port_);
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
  if (!req.has_header("Authorization"))
    return Refuse("MissingAuthenticationTokenException", "Missing Authentication Token");
  auto auth = aws::ParseAuthorizationV4(req.get_header_value("Authorization"));
  if (!auth) return Refuse("IncompleteSignatureException", auth.error().message());
  auto key = options_.credentials.find(auth->accessKeyId);
  if (key == options_.credentials.end()) {
    return Refuse("UnrecognizedClientException", "The security token included in the request is invalid.");
  }
  if (auth->service != "kms" || (!options_.region.empty() && auth->region != options_.region)) {
    return Refuse("InvalidSignatureException", "Credential should be scoped to the kms service of this region.");
  }
  const std::string amzDate = req.get_header_value("X-Amz-Date");
  auto signedAt = ParseAmzDate(amzDate);
  if (!signedAt || amzDate.substr(0, 8) != auth->date) {
    return Refuse("IncompleteSignatureException", "X-Amz-Date is missing or does not match the credential scope.");
  }
  auto skew = std::chrono::abs(std::chrono::system_clock::now() - *signedAt);
  if (skew > options_.maxClockSkew) return Refuse("InvalidSignatureException", "Signature expired.");
  const auto& signedNames = auth->signedHeaders;
  auto isSigned = [&](std::string_view n) {
    return std::find(signedNames.begin(), signedNames.end(), n) != signedNames.end();
  };
  if (!isSigned("host") || !isSigned("x-amz-date")) {
    return Refuse("InvalidSignatureException", "Host and X-Amz-Date must be signed.");
  }
  const bool hasToken = req.has_header("X-Amz-Security-Token");
  if (!key->second.sessionToken.empty()) {
    if (!hasToken || !isSigned("x-amz-security-token") ||
        req.get_header_value("X-Amz-Security-Token") != key->second.sessionToken) {
      return Refuse("UnrecognizedClientException", "The security token included in the request is invalid.");
    }
  } else if (hasToken) {
    return Refuse("UnrecognizedClientException", "The security token included in the request is invalid.");
  }

  aws::SignableRequest recomputed;
  recomputed.method = req.method;
  recomputed.url = "http://" + req.get_header_value("Host") + req.target;
  recomputed.body = req.body;
  for (const auto& name : signedNames) {
    size_t n = req.get_header_value_count(name);
    if (n == 0) return Refuse("InvalidSignatureException", fmt::format("Signed header {} is missing.", name));
    for (size_t i = 0; i < n; ++i) recomputed.headers.push_back({name, req.get_header_value(name, i)});
  }
  aws::Credentials creds{auth->accessKeyId, key->second.secretAccessKey, {}};
  auto sig = aws::ComputeSignatureV4(recomputed, creds, auth->region, auth->service, amzDate);
  if (!sig || sig->signature.size() != auth->signature.size() ||
      CRYPTO_memcmp(sig->signature.data(), auth->signature.data(), auth->signature.size()) != 0) {
    return Refuse("InvalidSignatureException",
                  "The request signature we calculated does not match the signature you provided.");
  }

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

#include "aws/sigv4.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include <fmt/format.h>

namespace zx::aws {
namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacDeleter {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), LowerAscii);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' not followed by two hex digits is kept as a literal '%'.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool ValidAmzDate(std::string_view d) {
  if (d.size() != 16 || d[8] != 'T' || d[15] != 'Z') return false;
  for (size_t i = 0; i < 15; ++i) {
    if (i != 8 && (d[i] < '0' || d[i] > '9')) return false;
  }
  return true;
}

// Replaces the first header of that name (dropping later ones) or appends it.
void SetHeader(std::vector<http::Header>& headers, std::string_view name, std::string value) {
  auto first = std::find_if(headers.begin(), headers.end(),
                            [&](const http::Header& h) { return EqualsIgnoreCase(h.name, name); });
  if (first == headers.end()) {
    headers.push_back({std::string(name), std::move(value)});
    return;
  }
  first->value = std::move(value);
  for (auto it = std::next(first); it != headers.end();) {
    it = EqualsIgnoreCase(it->name, name) ? headers.erase(it) : std::next(it);
  }
}

void RemoveHeader(std::vector<http::Header>& headers, std::string_view name) {
  std::erase_if(headers, [&](const http::Header& h) { return EqualsIgnoreCase(h.name, name); });
}

bool HasHeader(const std::vector<http::Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const http::Header& h) { return EqualsIgnoreCase(h.name, name); });
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), md.data(), &len) != 1) {
    return {};
  }
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md.data()), len));
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  // Fetching the algorithm is costly; the fetched object is immutable and
  // safe to share between threads.
  static const std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) return {};
  std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return {};
  char digest[] = "SHA256";
  std::array<OSSL_PARAM, 2> params = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                      OSSL_PARAM_construct_end()};
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  size_t len = 0;
  if (EVP_MAC_init(ctx.get(), Bytes(key), key.size(), params.data()) != 1 ||
      EVP_MAC_update(ctx.get(), Bytes(data), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss hms{secs - day};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

Result<UrlParts> SplitUrl(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return Error(fmt::format("invalid URL \"{}\": no scheme", url));
  UrlParts parts;
  parts.scheme = Lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find('#'));
  auto authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return Error(fmt::format("invalid URL \"{}\": no host", url));
  parts.authority = std::string(authority);
  if (authorityEnd == std::string_view::npos) return parts;
  rest.remove_prefix(authorityEnd);
  auto q = rest.find('?');
  parts.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) parts.query = std::string(rest.substr(q + 1));
  return parts;
}

std::string CanonicalUri(std::string_view path) {
  // Dot segments go as in RFC 3986 section 5.2.4; empty segments go too.
  std::vector<std::string_view> segments;
  bool trailingSlash = false;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view seg = path.substr(pos, next - pos);
    bool last = next == path.size();
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    if (last) trailingSlash = seg.empty() || seg == "." || seg == "..";
    pos = next + 1;
  }
  std::string out = "/";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    AppendEscaped(out, segments[i]);
  }
  if (trailingSlash && !segments.empty()) out += '/';
  return out;
}

std::string CanonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t next = query.find('&', pos);
    if (next == std::string_view::npos) next = query.size();
    std::string_view piece = query.substr(pos, next - pos);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      std::string name, value;
      AppendEscaped(name, PercentDecode(piece.substr(0, eq)));
      if (eq != std::string_view::npos) AppendEscaped(value, PercentDecode(piece.substr(eq + 1)));
      params.emplace_back(std::move(name), std::move(value));
    }
    pos = next + 1;
  }
  // By name, then by value: "Param" sorts before "Param-3" although '-' < '='.
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

std::string CanonicalHeaderValue(std::string_view value) {
  value = TrimSpace(value);
  std::string out;
  out.reserve(value.size());
  bool inSpace = false;
  for (char c : value) {
    if (IsSpace(c)) {
      inSpace = true;
      continue;
    }
    if (inSpace) out += ' ';
    inSpace = false;
    out += c;
  }
  return out;
}

Result<CanonicalForm> CanonicalRequest(const SignableRequest& req) {
  auto url = SplitUrl(req.url);
  if (!url) return url.error();

  std::vector<std::pair<std::string, std::string>> headers;  // lower-cased name, canonical value
  for (const auto& h : req.headers) {
    std::string name = Lower(TrimSpace(h.name));
    if (name.empty() || h.value.empty() || name == "authorization") continue;
    headers.emplace_back(std::move(name), CanonicalHeaderValue(h.value));
  }
  // Stable: repeated headers keep their order when their values are joined.
  std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string canonicalHeaders;
  std::string signedHeaders;
  for (size_t i = 0; i < headers.size(); ++i) {
    if (i > 0 && headers[i].first == headers[i - 1].first) {
      canonicalHeaders.back() = ',';  // replaces the '\n' of the previous value
    } else {
      if (!signedHeaders.empty()) signedHeaders += ';';
      signedHeaders += headers[i].first;
      canonicalHeaders += headers[i].first;
      canonicalHeaders += ':';
    }
    canonicalHeaders += headers[i].second;
    canonicalHeaders += '\n';
  }

  std::string bodyHash = req.body.empty() ? std::string(kEmptySha256) : Sha256Hex(req.body);
  if (bodyHash.empty()) return Error("SHA-256 of the request body failed");

  CanonicalForm form;
  form.request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", req.method, CanonicalUri(url->path), CanonicalQuery(url->query),
                             canonicalHeaders, signedHeaders, bodyHash);
  form.signedHeaders = std::move(signedHeaders);
  return form;
}

std::string CredentialScope(std::string_view amzDate, std::string_view region, std::string_view service) {
  return fmt::format("{}/{}/{}/aws4_request", amzDate.substr(0, 8), region, service);
}

std::string StringToSign(std::string_view amzDate, std::string_view scope, std::string_view canonicalRequest) {
  return fmt::format("{}\n{}\n{}\n{}", kAlgorithm, amzDate, scope, Sha256Hex(canonicalRequest));
}

std::string SignatureHex(std::string_view secretAccessKey, std::string_view amzDate, std::string_view region,
                         std::string_view service, std::string_view stringToSign) {
  std::string key = "AWS4";
  key += secretAccessKey;
  std::string kDate = HmacSha256(key, amzDate.substr(0, 8));
  std::string kRegion = HmacSha256(kDate, region);
  std::string kService = HmacSha256(kRegion, service);
  std::string kSigning = HmacSha256(kService, "aws4_request");
  if (kDate.empty() || kRegion.empty() || kService.empty() || kSigning.empty()) return {};
  return HexEncode(HmacSha256(kSigning, stringToSign));
}

Result<SignatureV4> ComputeSignatureV4(const SignableRequest& req, const Credentials& creds, std::string_view region,
                                       std::string_view service, std::string_view amzDate) {
  if (creds.accessKeyId.empty() || creds.secretAccessKey.empty()) {
    return Error("cannot sign the request: empty AWS credentials");
  }
  if (!ValidAmzDate(amzDate)) return Error(fmt::format("cannot sign the request: bad X-Amz-Date \"{}\"", amzDate));
  auto canonical = CanonicalRequest(req);
  if (!canonical) return canonical.error().wrap("cannot sign the request");

  SignatureV4 sig;
  std::string scope = CredentialScope(amzDate, region, service);
  sig.canonicalRequest = std::move(canonical->request);
  sig.signedHeaders = std::move(canonical->signedHeaders);
  sig.stringToSign = StringToSign(amzDate, scope, sig.canonicalRequest);
  sig.signature = SignatureHex(creds.secretAccessKey, amzDate, region, service, sig.stringToSign);
  if (sig.signature.empty()) return Error("cannot sign the request: HMAC-SHA256 failed");
  sig.authorization = fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm, creds.accessKeyId,
                                  scope, sig.signedHeaders, sig.signature);
  return sig;
}

Status SignV4(SignableRequest& req, const Credentials& creds, std::string_view region, std::string_view service,
              std::chrono::system_clock::time_point now) {
  auto url = SplitUrl(req.url);
  if (!url) return url.error().wrap("cannot sign the request");
  if (creds.accessKeyId.empty() || creds.secretAccessKey.empty()) {
    return Error("cannot sign the request: empty AWS credentials");
  }
  std::string amzDate = AmzDate(now);
  SetHeader(req.headers, "X-Amz-Date", amzDate);
  if (!creds.sessionToken.empty()) SetHeader(req.headers, "X-Amz-Security-Token", creds.sessionToken);
  if (!HasHeader(req.headers, "Host")) req.headers.push_back({"Host", url->authority});
  RemoveHeader(req.headers, "Authorization");

  auto sig = ComputeSignatureV4(req, creds, region, service, amzDate);
  if (!sig) return sig.error();
  req.headers.push_back({"Authorization", std::move(sig->authorization)});
  return {};
}

Result<AuthorizationV4> ParseAuthorizationV4(std::string_view value) {
  value = TrimSpace(value);
  if (value.substr(0, kAlgorithm.size()) != kAlgorithm || value.size() == kAlgorithm.size() ||
      value[kAlgorithm.size()] != ' ') {
    return Error("Authorization is not AWS4-HMAC-SHA256");
  }
  value.remove_prefix(kAlgorithm.size() + 1);

  AuthorizationV4 auth;
  bool haveCredential = false, haveSignedHeaders = false, haveSignature = false;
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t next = value.find(',', pos);
    if (next == std::string_view::npos) next = value.size();
    std::string_view part = TrimSpace(value.substr(pos, next - pos));
    pos = next + 1;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) return Error("malformed Authorization component");
    std::string_view key = part.substr(0, eq);
    std::string_view val = part.substr(eq + 1);
    if (key == "Credential") {
      std::vector<std::string_view> fields;
      size_t p = 0;
      while (p <= val.size()) {
        size_t n = val.find('/', p);
        if (n == std::string_view::npos) n = val.size();
        fields.push_back(val.substr(p, n - p));
        p = n + 1;
      }
      if (fields.size() != 5 || fields[4] != "aws4_request" || fields[0].empty() || fields[1].size() != 8) {
        return Error("malformed Authorization credential scope");
      }
      auth.accessKeyId = std::string(fields[0]);
      auth.date = std::string(fields[1]);
      auth.region = std::string(fields[2]);
      auth.service = std::string(fields[3]);
      haveCredential = true;
    } else if (key == "SignedHeaders") {
      size_t p = 0;
      while (p <= val.size()) {
        size_t n = val.find(';', p);
        if (n == std::string_view::npos) n = val.size();
        if (n > p) auth.signedHeaders.emplace_back(val.substr(p, n - p));
        p = n + 1;
      }
      haveSignedHeaders = !auth.signedHeaders.empty();
    } else if (key == "Signature") {
      auth.signature = std::string(val);
      haveSignature = !val.empty();
    }
  }
  if (!haveCredential || !haveSignedHeaders || !haveSignature) {
    return Error("Authorization lacks Credential, SignedHeaders or Signature");
  }
  return auth;
}

}  // namespace zx::aws

#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "aws/credentials.h"
#include "base/result.h"
#include "http/client.h"

// AWS Signature Version 4 (header form, AWS4-HMAC-SHA256) on OpenSSL. All
// functions are pure and thread-safe.
namespace zx::aws {

// A request to sign: the URL as it goes on the wire, the headers that will be
// sent, and the body. Headers with an empty value are not signed: the HTTP
// client treats them as "do not send" (see http::Request).
struct SignableRequest {
  std::string method;
  std::string url;
  std::vector<http::Header> headers;
  std::string body;
};

// Signs req in place for the given region and service at the instant now:
// sets X-Amz-Date (and X-Amz-Security-Token when creds carry a session token),
// replacing earlier values; adds Host from the URL when missing; then signs
// every header present (names lower-cased and sorted) and appends
// Authorization, replacing an earlier one. Fails on a URL without scheme and
// host, or on empty credentials.
Status SignV4(SignableRequest& req, const Credentials& creds, std::string_view region, std::string_view service,
              std::chrono::system_clock::time_point now);

// ---- The pieces, exposed for the signer's tests and for servers that verify
// ---- a signature by recomputing it.

std::string HexEncode(std::string_view bytes);  // lower-case
std::string Sha256Hex(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);  // raw 32 bytes

// "20150830T123600Z" (UTC).
std::string AmzDate(std::chrono::system_clock::time_point t);

struct UrlParts {
  std::string scheme;
  std::string authority;  // host[:port], user info removed
  std::string path;       // as written, "" when absent
  std::string query;      // without '?', fragment removed
};
// Splits "scheme://authority/path?query#fragment" without validating the
// characters in it (a path with spaces or raw UTF-8 is taken as written).
Result<UrlParts> SplitUrl(std::string_view url);

// The path after removing "." and ".." segments and empty segments (so "//"
// runs collapse), each byte other than an unreserved character or '/' then
// percent-encoded. The path is escaped as written in the URL: an escape
// already in it is escaped again, as AWS services other than S3 expect.
std::string CanonicalUri(std::string_view path);

// The query's parameters, each name and value percent-decoded and encoded
// again with only unreserved characters left bare, sorted by name then value.
std::string CanonicalQuery(std::string_view query);

// Collapses runs of white space to one blank and trims both ends.
std::string CanonicalHeaderValue(std::string_view value);

struct CanonicalForm {
  std::string request;        // the canonical request text
  std::string signedHeaders;  // "host;x-amz-date"
};
// The canonical request of req as it stands (nothing is added): every header
// except Authorization and empty-valued ones; repeated headers are joined by
// ',' in their order.
Result<CanonicalForm> CanonicalRequest(const SignableRequest& req);

// "20150830/us-east-1/service/aws4_request"; amzDate is the full X-Amz-Date.
std::string CredentialScope(std::string_view amzDate, std::string_view region, std::string_view service);

std::string StringToSign(std::string_view amzDate, std::string_view scope, std::string_view canonicalRequest);

// Hex of HMAC(signing key, string to sign), the key derived from the secret,
// the date of amzDate, the region and the service.
std::string SignatureHex(std::string_view secretAccessKey, std::string_view amzDate, std::string_view region,
                         std::string_view service, std::string_view stringToSign);

struct SignatureV4 {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signedHeaders;
  std::string signature;      // hex
  std::string authorization;  // the whole Authorization header value
};
// Signs req as it stands: X-Amz-Date (amzDate) and any session token header
// must already be among its headers; creds.sessionToken is not used.
Result<SignatureV4> ComputeSignatureV4(const SignableRequest& req, const Credentials& creds, std::string_view region,
                                       std::string_view service, std::string_view amzDate);

// The parts of an "AWS4-HMAC-SHA256 Credential=..., SignedHeaders=...,
// Signature=..." header value.
struct AuthorizationV4 {
  std::string accessKeyId;
  std::string date;  // yyyymmdd of the scope
  std::string region;
  std::string service;
  std::vector<std::string> signedHeaders;
  std::string signature;
};
Result<AuthorizationV4> ParseAuthorizationV4(std::string_view value);

}  // namespace zx::aws

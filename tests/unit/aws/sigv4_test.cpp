#include "aws/sigv4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zx::aws {
namespace {

namespace fs = std::filesystem;
using std::chrono::sys_days;
using namespace std::chrono_literals;

// The public SigV4 test vectors (tests/data); ZX_SIGV4_TESTSUITE overrides.
fs::path SuiteDir() {
  if (const char* dir = std::getenv("ZX_SIGV4_TESTSUITE"); dir != nullptr && *dir != '\0') return dir;
  return fs::path(__FILE__).parent_path().parent_path().parent_path() / "data" / "aws-sigv4-testsuite";
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A request in the suite's text form: request line, headers (a line starting
// with white space continues the previous header), a blank line, the body.
struct ParsedRequest {
  std::string method;
  std::string target;
  std::vector<http::Header> headers;
  std::string body;

  std::string Header(std::string_view name) const {
    for (const auto& h : headers) {
      if (h.name.size() == name.size() && std::equal(h.name.begin(), h.name.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return h.value;
      }
    }
    return {};
  }
};

ParsedRequest ParseRequestFile(const std::string& text) {
  ParsedRequest r;
  std::string_view rest(text);
  auto nextLine = [&]() {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    return line;
  };
  std::string_view first = nextLine();
  // The target may hold blanks ("/example space/"): it runs to the last blank.
  auto sp = first.find(' ');
  auto lastSp = first.rfind(' ');
  r.method = std::string(first.substr(0, sp));
  r.target = std::string(first.substr(sp + 1, lastSp - sp - 1));
  while (!rest.empty()) {
    std::string_view line = nextLine();
    if (line.empty()) break;
    if ((line.front() == ' ' || line.front() == '\t') && !r.headers.empty()) {
      r.headers.back().value += ' ';
      r.headers.back().value += line;
      continue;
    }
    auto colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  r.body = std::string(rest);
  return r;
}

std::vector<std::string> SuiteCases() {
  std::vector<std::string> cases;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(SuiteDir(), ec), end; !ec && it != end; it.increment(ec)) {
    // Each case is a folder named like its files: <case>/<case>.req.
    if (it->path().extension() == ".req") cases.push_back(fs::relative(it->path().parent_path(), SuiteDir()));
  }
  std::sort(cases.begin(), cases.end());
  return cases;
}

const Credentials kSuiteCreds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
const auto kSuiteTime = sys_days{std::chrono::year{2015} / 8 / 30} + 12h + 36min;

TEST(SigV4Suite, HasCases) {
  // Guards the table below: an empty directory would run no case at all.
  EXPECT_GE(SuiteCases().size(), 30u) << "test vectors not found in " << SuiteDir();
}

class SigV4SuiteTest : public ::testing::TestWithParam<std::string> {};

// Every case of the suite is run; none needs skipping. Notes on the ones
// signers often get wrong or skip:
//  - get-space, get-utf8, get-special-character: the .req path is raw, so
//    escaping it once as written gives the expected canonical path.
//  - get-vanilla-query-order-*: parameters sort by name, then value.
//  - get-vanilla-with-session-token: the token is only in .sreq (and .creq);
//    its .sreq signature is wrong (known trap), so that .sreq is not compared.
//  - post-sts-header-after: the token is added after signing, unsigned; this
//    signer never sends an unsigned token, so the case is signed without one
//    and only its .creq/.sts/.authz are compared.
TEST_P(SigV4SuiteTest, MatchesCanonicalRequestStringToSignAndAuthorization) {
  const fs::path dir = SuiteDir() / GetParam();
  const std::string name = dir.filename().string();
  const fs::path base = dir / name;
  ParsedRequest in = ParseRequestFile(ReadFile(base.string() + ".req"));
  ParsedRequest expectedSigned = ParseRequestFile(ReadFile(base.string() + ".sreq"));
  const std::string creq = ReadFile(base.string() + ".creq");
  const std::string sts = ReadFile(base.string() + ".sts");
  const std::string authz = ReadFile(base.string() + ".authz");
  ASSERT_FALSE(creq.empty());

  Credentials creds = kSuiteCreds;
  creds.sessionToken = in.Header("X-Amz-Security-Token");
  bool tokenSigned = creq.find("\nx-amz-security-token:") != std::string::npos;
  if (creds.sessionToken.empty() && tokenSigned) creds.sessionToken = expectedSigned.Header("X-Amz-Security-Token");

  SignableRequest req{in.method, "https://example.amazonaws.com" + in.target, in.headers, in.body};
  ASSERT_TRUE(SignV4(req, creds, "us-east-1", "service", kSuiteTime).ok());

  auto sig = ComputeSignatureV4(req, creds, "us-east-1", "service", "20150830T123600Z");
  ASSERT_TRUE(sig.ok()) << sig.error().message();
  EXPECT_EQ(sig->canonicalRequest, creq);
  EXPECT_EQ(sig->stringToSign, sts);
  EXPECT_EQ(sig->authorization, authz);
  ASSERT_FALSE(req.headers.empty());
  EXPECT_EQ(req.headers.back().name, "Authorization");
  EXPECT_EQ(req.headers.back().value, authz);

  if (name != "get-vanilla-with-session-token" && name != "post-sts-header-after") {
    ASSERT_EQ(req.headers.size(), expectedSigned.headers.size());
    for (size_t i = 0; i < req.headers.size(); ++i) {
      EXPECT_EQ(req.headers[i].name, expectedSigned.headers[i].name) << i;
      EXPECT_EQ(req.headers[i].value, expectedSigned.headers[i].value) << i;
    }
    EXPECT_EQ(req.body, expectedSigned.body);
  }

  auto parsed = ParseAuthorizationV4(authz);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->accessKeyId, "AKIDEXAMPLE");
  EXPECT_EQ(parsed->date, "20150830");
  EXPECT_EQ(parsed->region, "us-east-1");
  EXPECT_EQ(parsed->service, "service");
  EXPECT_EQ(parsed->signature, sig->signature);
}

INSTANTIATE_TEST_SUITE_P(Cases, SigV4SuiteTest, ::testing::ValuesIn(SuiteCases()),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                           std::string n = p.param;
                           std::replace_if(
                               n.begin(), n.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
                               '_');
                           return n;
                         });

TEST(SigV4, SignAddsHostDateTokenAndReplacesEarlierValues) {
  SignableRequest req{"POST",
                      "http://127.0.0.1:8443/a?x=1",
                      {{"Content-Type", "application/x-amz-json-1.1"},
                       {"authorization", "Bearer stale"},
                       {"x-amz-date", "19990101T000000Z"},
                       {"X-Amz-Date", "19990101T000000Z"},
                       {"Expect", ""}},
                      "{}"};
  Credentials creds{"AKID", "SECRET", "TOKEN"};
  ASSERT_TRUE(SignV4(req, creds, "eu-west-1", "kms", kSuiteTime).ok());

  std::vector<std::string> names;
  for (const auto& h : req.headers) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "x-amz-date", "Expect", "X-Amz-Security-Token", "Host",
                                             "Authorization"}));
  EXPECT_EQ(req.headers[1].value, "20150830T123600Z");
  EXPECT_EQ(req.headers[3].value, "TOKEN");
  EXPECT_EQ(req.headers[4].value, "127.0.0.1:8443");
  // The empty "Expect" is never sent, so it must not be signed either.
  EXPECT_NE(req.headers[5].value.find("/20150830/eu-west-1/kms/aws4_request, "
                                      "SignedHeaders=content-type;host;x-amz-date;x-amz-security-token, Signature="),
            std::string::npos)
      << req.headers[5].value;

  // Signing again gives the same single Authorization header.
  std::string first = req.headers.back().value;
  ASSERT_TRUE(SignV4(req, creds, "eu-west-1", "kms", kSuiteTime).ok());
  EXPECT_EQ(
      std::count_if(req.headers.begin(), req.headers.end(), [](const auto& h) { return h.name == "Authorization"; }),
      1);
  EXPECT_EQ(req.headers.back().value, first);
}

TEST(SigV4, EveryInputChangesTheSignature) {
  const SignableRequest base{
      "POST", "https://kms.us-east-1.amazonaws.com/", {{"X-Amz-Target", "TrentService.Decrypt"}}, "{}"};
  auto sign = [](SignableRequest r, Credentials c, std::string_view region, std::string_view service,
                 std::chrono::system_clock::time_point t) {
    EXPECT_TRUE(SignV4(r, c, region, service, t).ok());
    return r.headers.back().value;
  };
  const Credentials creds{"AKID", "SECRET", ""};
  const std::string ref = sign(base, creds, "us-east-1", "kms", kSuiteTime);
  SignableRequest body = base;
  body.body = "{ }";
  SignableRequest header = base;
  header.headers[0].value = "TrentService.Encrypt";
  SignableRequest path = base;
  path.url = "https://kms.us-east-1.amazonaws.com/x";
  EXPECT_NE(sign(body, creds, "us-east-1", "kms", kSuiteTime), ref);
  EXPECT_NE(sign(header, creds, "us-east-1", "kms", kSuiteTime), ref);
  EXPECT_NE(sign(path, creds, "us-east-1", "kms", kSuiteTime), ref);
  EXPECT_NE(sign(base, {"AKID", "SECRET2", ""}, "us-east-1", "kms", kSuiteTime), ref);
  EXPECT_NE(sign(base, creds, "us-east-2", "kms", kSuiteTime), ref);
  EXPECT_NE(sign(base, creds, "us-east-1", "sts", kSuiteTime), ref);
  EXPECT_NE(sign(base, creds, "us-east-1", "kms", kSuiteTime + 1s), ref);
}

TEST(SigV4, RefusesWhatCannotBeSigned) {
  SignableRequest noScheme{"GET", "example.com/", {}, ""};
  SignableRequest noHost{"GET", "https:///path", {}, ""};
  SignableRequest fine{"GET", "https://example.com/", {}, ""};
  EXPECT_FALSE(SignV4(noScheme, {"A", "S", ""}, "r", "s", kSuiteTime).ok());
  EXPECT_FALSE(SignV4(noHost, {"A", "S", ""}, "r", "s", kSuiteTime).ok());
  EXPECT_FALSE(SignV4(fine, {"", "S", ""}, "r", "s", kSuiteTime).ok());
  EXPECT_FALSE(SignV4(fine, {"A", "", ""}, "r", "s", kSuiteTime).ok());
  EXPECT_TRUE(fine.headers.empty() || fine.headers.back().name != "Authorization");
}

TEST(SigV4, AmzDateIsUtc) {
  EXPECT_EQ(AmzDate(kSuiteTime), "20150830T123600Z");
  EXPECT_EQ(AmzDate(sys_days{std::chrono::year{2024} / 2 / 29} + 23h + 59min + 59s + 999ms), "20240229T235959Z");
}

struct CanonicalCase {
  std::string_view in;
  std::string_view want;
};

TEST(SigV4, CanonicalUri) {
  const CanonicalCase cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/a/b/../c/./d", "/a/c/d"},
      {"/a/b/..", "/a/"},
      {"/../../a", "/a"},
      {"/a//b///", "/a/b/"},
      // An escape already in the URL is escaped again (AWS services other than S3).
      {"/a%20b", "/a%2520b"},
      {"/a+b=c:d", "/a%2Bb%3Dc%3Ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalUri(c.in), c.want) << c.in;
}

TEST(SigV4, CanonicalQuery) {
  const CanonicalCase cases[] = {
      {"", ""},
      {"b=2&a=1&a", "a=&a=1&b=2"},
      {"a=1&&b=2&", "a=1&b=2"},
      {"k=a%20b&k2=x+y", "k=a%20b&k2=x%2By"},
      {"bad=%zz&bad2=%4", "bad=%25zz&bad2=%254"},
      {"%41=%7e", "A=~"},
      {"x=a=b", "x=a%3Db"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalQuery(c.in), c.want) << c.in;
}

TEST(SigV4, ParseAuthorizationRefusesMalformedValues) {
  const std::string_view bad[] = {
      "",
      "Bearer abc",
      "AWS4-HMAC-SHA256",
      "AWS4-HMAC-SHA256 SignedHeaders=host, Signature=ab",
      "AWS4-HMAC-SHA256 Credential=AKID/20150830/us-east-1/kms/aws4_request, Signature=ab",
      "AWS4-HMAC-SHA256 Credential=AKID/20150830/us-east-1/kms/aws4_request, SignedHeaders=host",
      "AWS4-HMAC-SHA256 Credential=AKID/20150830/us-east-1/aws4_request, SignedHeaders=host, Signature=ab",
      "AWS4-HMAC-SHA256 Credential=AKID/2015083/us-east-1/kms/aws4_request, SignedHeaders=host, Signature=ab",
      "AWS4-HMAC-SHA256 Credential=AKID/20150830/us-east-1/kms/aws5_request, SignedHeaders=host, Signature=ab",
      "AWS4-HMAC-SHA256 Credential, SignedHeaders=host, Signature=ab",
  };
  for (auto v : bad) EXPECT_FALSE(ParseAuthorizationV4(v).ok()) << v;
}

}  // namespace
}  // namespace zx::aws

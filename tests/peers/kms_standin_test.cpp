// KmsDecrypt end to end against the KMS stand-in on loopback, the stand-in's
// own checks, and the container credentials provider.
#include "lambda-sim/peers/kms_standin.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "aws/kms.h"
#include "aws/sigv4.h"
#include "http/client.h"
#include "lambda-sim/peers/test_ca.h"

#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/scoped_env.h"

namespace zx::sim {
namespace {

namespace fs = std::filesystem;
using aws::EncryptionContext;

const EncryptionContext kContext{{"LambdaFunctionName", "my-function"}};
// Binary, with a trailing blank and line break: the plaintext must come back verbatim.
const std::string kPlaintext("api-token \x00\xff\n", 14);

using testing::LoopbackServer;

class KmsStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KmsStandinOptions options;
    options.credentials = {{"AKIDLONGTERM", {"long-term-secret", ""}},
                           {"ASIATEMPORARY", {"temp-secret", "session-token-1"}}};
    options.expectedContext = kContext;
    StartStandin(std::move(options));
  }
  void TearDown() override { standin_.reset(); }

  void StartStandin(KmsStandinOptions options) {
    standin_.reset();
    auto started = KmsStandin::Start(std::move(options));
    ASSERT_TRUE(started.ok()) << started.error().message();
    standin_ = std::move(*started);
    blob_ = standin_->Encrypt(kPlaintext);
    Set("AWS_REGION", "us-east-1");
    Set("AWS_ENDPOINT_URL_KMS", standin_->Endpoint().c_str());
  }

  static void Set(const char* name, const char* value) { ::setenv(name, value, 1); }
  static void Unset(const char* name) { ::unsetenv(name); }

  const TempDir& Dir() {
    if (!tempDir_) {
      auto made = TempDir::Create("zx-kms-test-");
      EXPECT_TRUE(made.ok()) << made.error().message();
      tempDir_.emplace(std::move(*made));
    }
    return *tempDir_;
  }

  std::unique_ptr<KmsStandin> standin_;
  std::string blob_;

 private:
  // Cleared for every test (and put back after it): the AWS variables, the
  // trusted certificates and the proxies.
  testing::ClearedEnv aws_ = testing::ClearedAwsEnv();
  testing::ClearedEnv network_{"SSL_CERT_FILE", "SSL_CERT_DIR", "http_proxy", "https_proxy",
                               "HTTP_PROXY",    "HTTPS_PROXY",  "ALL_PROXY",  "all_proxy"};
  std::optional<TempDir> tempDir_;
};

struct DecryptCase {
  std::string name;
  std::string accessKey;
  std::string secret;
  std::string token;
  std::string region;
  std::string functionName;
  std::string wantError;  // empty: success; else a fragment of the error text
};

TEST_F(KmsStandinTest, DecryptOutcomes) {
  const DecryptCase cases[] = {
      {"long-term key", "AKIDLONGTERM", "long-term-secret", "", "us-east-1", "my-function", ""},
      {"temporary key with its token", "ASIATEMPORARY", "temp-secret", "session-token-1", "us-east-1", "my-function",
       ""},
      {"wrong encryption context", "AKIDLONGTERM", "long-term-secret", "", "us-east-1", "other-function",
       "400 Bad Request: InvalidCiphertextException: The ciphertext or its encryption context is invalid."},
      {"wrong secret", "AKIDLONGTERM", "not-the-secret", "", "us-east-1", "my-function",
       "InvalidSignatureException: The request signature we calculated does not match"},
      {"unknown key", "AKIDUNKNOWN", "long-term-secret", "", "us-east-1", "my-function", "UnrecognizedClientException"},
      {"temporary key without its token", "ASIATEMPORARY", "temp-secret", "", "us-east-1", "my-function",
       "UnrecognizedClientException"},
      {"temporary key with a wrong token", "ASIATEMPORARY", "temp-secret", "session-token-2", "us-east-1",
       "my-function", "UnrecognizedClientException"},
      {"scope names another region", "AKIDLONGTERM", "long-term-secret", "", "eu-west-1", "my-function",
       "InvalidSignatureException"},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Set("AWS_ACCESS_KEY_ID", c.accessKey.c_str());
    Set("AWS_SECRET_ACCESS_KEY", c.secret.c_str());
    if (c.token.empty()) {
      Unset("AWS_SESSION_TOKEN");
    } else {
      Set("AWS_SESSION_TOKEN", c.token.c_str());
    }
    Set("AWS_REGION", c.region.c_str());
    auto plain = aws::KmsDecrypt(blob_, {{"LambdaFunctionName", c.functionName}});

    auto requests = standin_->Requests();
    ASSERT_EQ(requests.size(), ++seen);
    const KmsRequestRecord& rec = requests.back();
    if (c.wantError.empty()) {
      ASSERT_TRUE(plain.ok()) << plain.error().message();
      EXPECT_EQ(*plain, kPlaintext);
      EXPECT_EQ(rec.verdict, "");
    } else {
      ASSERT_FALSE(plain.ok());
      EXPECT_NE(plain.error().message().find(c.wantError), std::string::npos) << plain.error().message();
      EXPECT_EQ(plain.error().message().rfind("KMS Decrypt: ", 0), 0u) << plain.error().message();
      EXPECT_EQ(plain.error().message().find(c.secret), std::string::npos);
      EXPECT_EQ(rec.verdict, rec.answeredType);
    }
    EXPECT_EQ(rec.method, "POST");
    EXPECT_EQ(rec.target, "/");
    EXPECT_EQ(rec.Header("X-Amz-Target"), "TrentService.Decrypt");
    EXPECT_EQ(rec.Header("Content-Type"), "application/x-amz-json-1.1");
    EXPECT_EQ(rec.body, aws::DecryptRequestBody(blob_, {{"LambdaFunctionName", c.functionName}}));
    EXPECT_EQ(rec.Header("X-Amz-Security-Token"), c.token);
    auto auth = aws::ParseAuthorizationV4(rec.Header("Authorization"));
    ASSERT_TRUE(auth.ok());
    bool tokenSigned = std::count(auth->signedHeaders.begin(), auth->signedHeaders.end(), "x-amz-security-token") == 1;
    EXPECT_EQ(tokenSigned, !c.token.empty());
  }
}

TEST_F(KmsStandinTest, ErrorAnswersNameTheirTypeAndMessage) {
  Set("AWS_ACCESS_KEY_ID", "AKIDLONGTERM");
  Set("AWS_SECRET_ACCESS_KEY", "long-term-secret");
  standin_->ScriptAnswers({
      {400, "AccessDeniedException", "User is not authorized to perform: kms:Decrypt"},
      {400, "com.amazonaws.kms#KMSInvalidStateException", "key is pending deletion"},
      {500, "KMSInternalException", ""},
  });
  const std::string want[] = {
      "KMS Decrypt: 400 Bad Request: AccessDeniedException: User is not authorized to perform: kms:Decrypt",
      "KMS Decrypt: 400 Bad Request: KMSInvalidStateException: key is pending deletion",
      "KMS Decrypt: 500 Internal Server Error: KMSInternalException",
  };
  for (const auto& w : want) {
    auto plain = aws::KmsDecrypt(blob_, kContext);
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error().message(), w);
  }
  // The script is used up: the next call is answered on its merits. Every
  // scripted call was well signed all the same.
  auto plain = aws::KmsDecrypt(blob_, kContext);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(*plain, kPlaintext);
  for (const auto& rec : standin_->Requests()) EXPECT_EQ(rec.verdict, "");
}

TEST_F(KmsStandinTest, UnreachableEndpointIsAnError) {
  Set("AWS_ACCESS_KEY_ID", "AKIDLONGTERM");
  Set("AWS_SECRET_ACCESS_KEY", "long-term-secret");
  std::string endpoint = standin_->Endpoint();
  standin_->Stop();
  auto plain = aws::KmsDecrypt(blob_, kContext);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message().rfind("KMS Decrypt: ", 0), 0u) << plain.error().message();
}

// Requests that KmsDecrypt never sends, made by hand: each must be refused with
// the right error type, so the tests above cannot pass on a lax stand-in.
TEST_F(KmsStandinTest, RefusesMalformedOrBadlySignedRequests) {
  const aws::Credentials creds{"AKIDLONGTERM", "long-term-secret", ""};
  const std::string body = aws::DecryptRequestBody(blob_, kContext);
  auto base = [&] {
    return aws::SignableRequest{
        "POST",
        standin_->Endpoint(),
        {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", "TrentService.Decrypt"}},
        body};
  };
  auto signNow = [&](aws::SignableRequest r, std::chrono::system_clock::duration offset = {}) {
    EXPECT_TRUE(aws::SignV4(r, creds, "us-east-1", "kms", std::chrono::system_clock::now() + offset).ok());
    return r;
  };
  struct Case {
    std::string name;
    aws::SignableRequest req;
    std::string wantType;
  };
  std::vector<Case> cases;
  cases.push_back({"well formed", signNow(base()), ""});
  {
    auto r = base();
    r.headers[1].value = "TrentService.Encrypt";
    cases.push_back({"other operation", signNow(r), "UnknownOperationException"});
  }
  {
    auto r = base();
    r.headers[0].value = "application/json";
    cases.push_back({"wrong content type", signNow(r), "SerializationException"});
  }
  {
    auto r = signNow(base());
    r.headers.pop_back();
    cases.push_back({"no Authorization", r, "MissingAuthenticationTokenException"});
  }
  {
    auto r = signNow(base());
    r.body = aws::DecryptRequestBody(blob_, {{"LambdaFunctionName", "my-function2"}});
    cases.push_back({"body changed after signing", r, "InvalidSignatureException"});
  }
  {
    auto r = signNow(base());
    r.url += "?x=1";
    cases.push_back({"query added after signing", r, "InvalidSignatureException"});
  }
  {
    // The stand-in joins repeated values as the signer does: a repeat changes the signature.
    auto r = signNow(base());
    r.headers.push_back({"X-Amz-Target", "TrentService.Decrypt"});
    cases.push_back({"signed header repeated after signing", r, "InvalidSignatureException"});
  }
  {
    auto r = signNow(base());
    r.headers.push_back({"X-Amz-Security-Token", "unsigned-token"});
    cases.push_back({"unexpected token", r, "UnrecognizedClientException"});
  }
  cases.push_back({"signed ten minutes ago", signNow(base(), -std::chrono::minutes(10)), "InvalidSignatureException"});
  {
    auto r = signNow(base());
    r.headers.back().value = "Bearer abc";
    cases.push_back({"not SigV4", r, "IncompleteSignatureException"});
  }
  {
    auto r = base();
    r.body = R"({"EncryptionContext":{"LambdaFunctionName":"my-function"}})";
    cases.push_back({"no ciphertext", signNow(r), "ValidationException"});
  }
  {
    auto r = base();
    r.body = R"({"CiphertextBlob":"bm90LWEtYmxvYg==","EncryptionContext":{"LambdaFunctionName":"my-function"}})";
    cases.push_back({"unknown ciphertext", signNow(r), "InvalidCiphertextException"});
  }
  {
    auto r = base();
    r.body = aws::DecryptRequestBody(blob_, {{"LambdaFunctionName", "my-function"}, {"Extra", "1"}});
    cases.push_back({"extra context pair", signNow(r), "InvalidCiphertextException"});
  }

  http::ClientOptions noProxy;
  noProxy.proxyFromEnvironment = false;
  http::Client client(noProxy);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = client.Perform(http::Request{c.req.method, c.req.url, c.req.headers, c.req.body});
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, c.wantType.empty() ? 200 : 400) << resp->body;
    EXPECT_EQ(standin_->Requests().back().verdict, c.wantType);
  }
}

TEST_F(KmsStandinTest, ConcurrentDecryptsAreAllServedAndRecorded) {
  Set("AWS_ACCESS_KEY_ID", "AKIDLONGTERM");
  Set("AWS_SECRET_ACCESS_KEY", "long-term-secret");
  constexpr int kThreads = 6;
  std::vector<std::string> blobs;
  for (int i = 0; i < kThreads; ++i) blobs.push_back(standin_->Encrypt("token-" + std::to_string(i)));
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto plain = aws::KmsDecrypt(blobs[static_cast<size_t>(i)], kContext);
      got[static_cast<size_t>(i)] = plain.ok() ? *plain : "error: " + plain.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], "token-" + std::to_string(i));
  EXPECT_EQ(standin_->Requests().size(), static_cast<size_t>(kThreads));
}

// ---- Container credentials provider -------------------------------------

struct ContainerCase {
  std::string name;
  std::string envToken;   // AWS_CONTAINER_AUTHORIZATION_TOKEN, "" unset
  std::string fileToken;  // contents of AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE, "" unset
  bool wantOk;
};

TEST_F(KmsStandinTest, ContainerCredentialsProvider) {
  const std::string kExpected = "Bearer container-token";
  std::mutex mutex;
  std::vector<std::string> seenAuthorization;
  httplib::Server creds;
  creds.Get("/v1/credentials", [&](const httplib::Request& req, httplib::Response& res) {
    std::string auth = req.get_header_value("Authorization");
    {
      std::lock_guard lock(mutex);
      seenAuthorization.push_back(auth);
    }
    if (auth != kExpected) {
      res.status = 401;
      res.set_content(R"({"message":"bad token"})", "application/json");
      return;
    }
    res.set_content(R"({"AccessKeyId":"ASIATEMPORARY","SecretAccessKey":"temp-secret","Token":"session-token-1",)"
                    R"("Expiration":"2099-01-01T00:00:00Z"})",
                    "application/json");
  });
  LoopbackServer server(creds);
  const std::string uri = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/credentials";

  const ContainerCase cases[] = {
      {"token from the variable", kExpected, "", true},
      {"token from the file", "", kExpected + "\n", true},
      {"the file wins over the variable", "Bearer stale", kExpected, true},
      {"wrong token", "Bearer wrong", "", false},
  };
  const fs::path tokenFile = fs::path(Dir().path()) / "token";
  size_t calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", uri.c_str());
    c.envToken.empty() ? Unset("AWS_CONTAINER_AUTHORIZATION_TOKEN")
                       : Set("AWS_CONTAINER_AUTHORIZATION_TOKEN", c.envToken.c_str());
    if (c.fileToken.empty()) {
      Unset("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
    } else {
      std::ofstream(tokenFile, std::ios::trunc) << c.fileToken;
      Set("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", tokenFile.c_str());
    }

    // Through KmsDecrypt: the temporary key and its token must reach KMS signed.
    auto plain = aws::KmsDecrypt(blob_, kContext);
    ++calls;
    {
      std::lock_guard lock(mutex);
      ASSERT_EQ(seenAuthorization.size(), calls);
    }
    if (c.wantOk) {
      ASSERT_TRUE(plain.ok()) << plain.error().message();
      EXPECT_EQ(*plain, kPlaintext);
      auto rec = standin_->Requests().back();
      EXPECT_EQ(rec.Header("X-Amz-Security-Token"), "session-token-1");
      EXPECT_EQ(aws::ParseAuthorizationV4(rec.Header("Authorization"))->accessKeyId, "ASIATEMPORARY");
    } else {
      ASSERT_FALSE(plain.ok());
      EXPECT_NE(plain.error().message().find("401"), std::string::npos) << plain.error().message();
      EXPECT_EQ(plain.error().message().find("Bearer wrong"), std::string::npos);
    }
  }
  EXPECT_EQ(standin_->Requests().size(), 3u);  // the refused provider call never reached KMS

  // What the provider handed over, and the token read from the file, never
  // show in a line, whoever echoes them.
  testing::LogCapture capture;
  AppLog().Errorf("echoed: Authorization: {} x-amz-security-token: session-token-1 key temp-secret", kExpected);
  const std::string all = capture.All();
  for (const char* secret : {"container-token", "session-token-1", "temp-secret"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in " << all;
  }
}

TEST_F(KmsStandinTest, ContainerAnswerWithoutKeysIsAnError) {
  httplib::Server creds;
  creds.Get("/creds", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"Token":"t","Expiration":"2099-01-01T00:00:00Z"})", "application/json");
  });
  LoopbackServer server(creds);
  Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", ("http://127.0.0.1:" + std::to_string(server.port()) + "/creds").c_str());
  auto got = aws::ResolveCredentials();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("AccessKeyId"), std::string::npos) << got.error().message();
}

// ---- HTTPS -------------------------------------------------------------

TEST_F(KmsStandinTest, DecryptOverHttps) {
  auto ca = WriteTestCa(Dir().path());
  ASSERT_TRUE(ca.ok()) << ca.error().message();
  KmsStandinOptions options;
  options.credentials = {{"AKIDLONGTERM", {"long-term-secret", ""}}};
  options.expectedContext = kContext;
  options.tlsCertFile = ca->serverCertFile;
  options.tlsKeyFile = ca->serverKeyFile;
  StartStandin(std::move(options));
  ASSERT_EQ(standin_->Endpoint().rfind("https://127.0.0.1:", 0), 0u);
  Set("AWS_ACCESS_KEY_ID", "AKIDLONGTERM");
  Set("AWS_SECRET_ACCESS_KEY", "long-term-secret");

  // Not trusted yet: the system roots do not know this certificate.
  Set("SSL_CERT_FILE", "/dev/null");
  auto untrusted = aws::KmsDecrypt(blob_, kContext);
  EXPECT_FALSE(untrusted.ok());

  Set("SSL_CERT_FILE", ca->caCertFile.c_str());
  auto plain = aws::KmsDecrypt(blob_, kContext);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(*plain, kPlaintext);
  ASSERT_EQ(standin_->Requests().size(), 1u);
  EXPECT_EQ(standin_->Requests()[0].verdict, "");
}

}  // namespace
}  // namespace zx::sim

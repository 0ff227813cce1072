// KMS pieces that need no network: the request body, the JSON writer, and the
// resolution of region, endpoint and credentials from the environment.
#include "aws/kms.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "base/json_string.h"
#include "support/scoped_env.h"

namespace zx::aws {
namespace {

// Clears the AWS variables for one test and puts the old values back after it.
class AwsEnvTest : public ::testing::Test {
 protected:
  static void Set(const char* name, const char* value) { ::setenv(name, value, 1); }

 private:
  testing::ClearedEnv aws_ = testing::ClearedAwsEnv();
};

TEST(JsonWriter, EscapesSoThatAParserReadsTheSameText) {
  struct Case {
    std::string in;
    std::string_view wantLiteral;  // empty: only the round trip is checked
  };
  const Case cases[] = {
      {"my-function_1", R"("my-function_1")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80\""},
  };
  simdjson::dom::parser parser;
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    if (!c.wantLiteral.empty()) {
      EXPECT_EQ(out, c.wantLiteral);
    }
    std::string_view back;
    ASSERT_EQ(parser.parse(simdjson::padded_string(out)).get(back), simdjson::SUCCESS) << out;
    EXPECT_EQ(back, c.in);
  }
}

TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacter) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                                // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
  };
  simdjson::dom::parser parser;
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendJsonString(out, in);
    EXPECT_EQ(out, want);
    simdjson::dom::element doc;
    EXPECT_EQ(parser.parse(simdjson::padded_string(out)).get(doc), simdjson::SUCCESS) << out;
  }
}

TEST(KmsBody, CarriesBase64BlobAndContextInOrder) {
  const std::string blob("\x00\xff\x10 raw", 7);
  std::string body = DecryptRequestBody(blob, {{"LambdaFunctionName", "fn\"x\\y"}, {"Other", "2"}});
  EXPECT_EQ(body,
            R"({"CiphertextBlob":"AP8QIHJhdw==","EncryptionContext":{"LambdaFunctionName":"fn\"x\\y","Other":"2"}})");
  EXPECT_EQ(DecryptRequestBody("x", {}), R"({"CiphertextBlob":"eA=="})");
}

TEST_F(AwsEnvTest, RegionAndEndpoint) {
  EXPECT_FALSE(ResolveRegion().ok());
  Set("AWS_DEFAULT_REGION", "eu-west-1");
  EXPECT_EQ(ResolveRegion().value(), "eu-west-1");
  Set("AWS_REGION", "us-east-2");
  EXPECT_EQ(ResolveRegion().value(), "us-east-2");
  Set("AWS_REGION", "");
  EXPECT_EQ(ResolveRegion().value(), "eu-west-1");

  EXPECT_EQ(ResolveKmsEndpoint("us-east-2"), "https://kms.us-east-2.amazonaws.com/");
  EXPECT_EQ(ResolveKmsEndpoint("cn-north-1"), "https://kms.cn-north-1.amazonaws.com.cn/");
  Set("AWS_ENDPOINT_URL", "http://127.0.0.1:1/");
  EXPECT_EQ(ResolveKmsEndpoint("us-east-2"), "http://127.0.0.1:1/");
  Set("AWS_ENDPOINT_URL_KMS", "http://127.0.0.1:2/");
  EXPECT_EQ(ResolveKmsEndpoint("us-east-2"), "http://127.0.0.1:2/");
}

TEST_F(AwsEnvTest, CredentialsFromEnvironment) {
  auto none = ResolveCredentials();
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().message().find("no AWS credentials"), std::string::npos);

  // Half a key pair is no key pair.
  Set("AWS_ACCESS_KEY_ID", "AKID");
  EXPECT_FALSE(ResolveCredentials().ok());

  Set("AWS_SECRET_ACCESS_KEY", "SECRET");
  auto creds = ResolveCredentials();
  ASSERT_TRUE(creds.ok());
  EXPECT_EQ(creds->accessKeyId, "AKID");
  EXPECT_EQ(creds->secretAccessKey, "SECRET");
  EXPECT_EQ(creds->sessionToken, "");

  Set("AWS_SESSION_TOKEN", "TOKEN");
  // The environment wins over the container provider.
  Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:1/creds");
  creds = ResolveCredentials();
  ASSERT_TRUE(creds.ok());
  EXPECT_EQ(creds->sessionToken, "TOKEN");
}

TEST_F(AwsEnvTest, ContainerProviderRefusesPlainHttpToOtherHosts) {
  const char* refused[] = {"http://169.254.169.254/creds", "http://example.com/creds", "http://10.0.0.1:80/x",
                           "ftp://127.0.0.1/x", "127.0.0.1/no-scheme"};
  for (const char* uri : refused) {
    Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", uri);
    auto creds = ResolveCredentials();
    ASSERT_FALSE(creds.ok()) << uri;
    EXPECT_NE(creds.error().message().find("container"), std::string::npos) << creds.error().message();
  }
}

TEST_F(AwsEnvTest, ContainerTokenFileMustBeReadable) {
  Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:1/creds");
  Set("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "/nonexistent/zx-token");
  auto creds = ResolveCredentials();
  ASSERT_FALSE(creds.ok());
  EXPECT_NE(creds.error().message().find("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"), std::string::npos);
}

TEST_F(AwsEnvTest, DecryptNamesTheMissingSetting) {
  auto noRegion = KmsDecrypt("blob", {{"LambdaFunctionName", "f"}});
  ASSERT_FALSE(noRegion.ok());
  EXPECT_NE(noRegion.error().message().find("no AWS region"), std::string::npos);
  Set("AWS_REGION", "us-east-1");
  auto noCreds = KmsDecrypt("blob", {{"LambdaFunctionName", "f"}});
  ASSERT_FALSE(noCreds.ok());
  EXPECT_NE(noCreds.error().message().find("no AWS credentials"), std::string::npos);
}

}  // namespace
}  // namespace zx::aws

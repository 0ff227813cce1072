#include "app/run.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace zx::app {
namespace {

TEST(ExtensionName, TakesTheLastPathElement) {
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/extensions/metrics", "metrics"},
      {"metrics/", "metrics"},
      {"metrics", "metrics"},
      {"/opt/extensions/metrics//", "metrics"},
      {"", "."},
      {"/", "/"},
      {"///", "/"},
      {"a/b/c.d", "c.d"},
  };
  for (auto [arg, want] : cases) EXPECT_EQ(ExtensionName(arg), want) << arg;
}

TEST(EnvironmentDump, MasksSecretsAndKeepsTheRestWhole) {
  std::string entries[] = {"PATH=/usr/bin",
                           "ZELKOR_API_TOKEN=tok-value-1",
                           "AWS_ACCESS_KEY_ID=AKIDVALUE",
                           "AWS_SECRET_ACCESS_KEY=secretvalue",
                           "AWS_SESSION_TOKEN=sessionvalue",
                           "db_password=pw-value",
                           "MY_Private_Thing=private-value",
                           "GITHUB_TOKEN=gh-value",
                           "SOME_CREDENTIALS=cred-value",
                           "api_key=key-value",
                           "A=b=c",
                           "",
                           "NOEQUALS"};
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  testing::LogCapture capture;
  printEnvironmentVariables(envp.data());
  std::string all = capture.All();
  for (const char* secret : {"tok-value-1", "AKIDVALUE", "secretvalue", "sessionvalue", "pw-value", "private-value",
                             "gh-value", "cred-value", "key-value"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(capture.Count({"msg=\"ZELKOR_API_TOKEN=********\""}), 1);
  EXPECT_EQ(capture.Count({"msg=\"db_password=********\""}), 1);
  EXPECT_EQ(capture.Count({"msg=\"PATH=/usr/bin\""}), 1);
  EXPECT_EQ(capture.Count({"msg=\"A=b=c\""}), 1);
  EXPECT_EQ(capture.Count({"msg=\"NOEQUALS=\""}), 1);
  // The header line plus one line per non-empty entry.
  EXPECT_EQ(capture.Lines().size(), 13u);
  EXPECT_EQ(capture.Count({"msg=\"Environment Variables:\""}), 1);
}

TEST(EnvironmentDump, SecretNamesMatchInAnyLetterCase) {
  for (const char* name : {"x_token", "Secret", "PASSWD", "my_password", "credential_file", "private", "KEYS"}) {
    EXPECT_TRUE(IsSecretVariable(name)) << name;
  }
  for (const char* name : {"PATH", "AWS_REGION", "ZELKOR_SITE", "AWS_LAMBDA_FUNCTION_NAME", "HOME"}) {
    EXPECT_FALSE(IsSecretVariable(name)) << name;
  }
}

}  // namespace
}  // namespace zx::app

#include "base/secrets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "support/log_capture.h"

// The registry is process-wide and only grows: every case registers values of
// its own, which no other case's text contains.
namespace zx::log {
namespace {

struct MaskCase {
  const char* name;
  std::vector<std::string> secrets;  // registered before the text is masked
  std::string text;
  std::string want;
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class MaskSecretsTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskSecretsTest, MasksEveryCopyAndNothingElse) {
  const MaskCase& c = GetParam();
  for (const std::string& s : c.secrets) RegisterSecret(s);
  EXPECT_EQ(MaskSecrets(c.text), c.want);
  std::string out = "untouched";
  EXPECT_EQ(MaskSecretsInto(c.text, out), c.want != c.text);
  if (c.want == c.text) {
    EXPECT_EQ(out, "untouched");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MaskSecretsTest,
    ::testing::Values(
        MaskCase{"Whole", {"whole-S3cret"}, "whole-S3cret", "********"},
        MaskCase{
            "StartMiddleEnd", {"sme-Tok3n"}, "sme-Tok3n a sme-Tok3n b sme-Tok3n", "******** a ******** b ********"},
        MaskCase{"AdjacentCopiesAreOneMask", {"adj-K3y"}, "x adj-K3yadj-K3y y", "x ******** y"},
        // A longer secret that holds a shorter one: no part of it is left.
        MaskCase{"ShorterInsideLonger", {"in-WXYZ", "outer-abc-in-WXYZ-def"}, "[outer-abc-in-WXYZ-def]", "[********]"},
        MaskCase{
            "PartialOverlapIsOneMask", {"ovl-AAAA-BBBB", "BBBB-CCCC-ovl"}, "<ovl-AAAA-BBBB-CCCC-ovl>", "<********>"},
        MaskCase{"PrefixAloneIsNotASecret",
                 {"pfx-Secret-Value"},
                 "pfx-Secret-Valu pfx-Secret-",
                 "pfx-Secret-Valu pfx-Secret-"},
        MaskCase{"TooShortIsNotRegistered", {"q7z"}, "q7z is short", "q7z is short"},
        MaskCase{"ShortestRegistered", {"q8z!"}, "q8z! is not", "******** is not"},
        // A peer that echoes a request inside JSON escapes quotes and backslashes.
        MaskCase{"JsonEscapedCopy", {R"(js"on\val)"}, R"({"x-api-key":"js\"on\\val"})", R"({"x-api-key":"********"})"},
        MaskCase{
            "BinaryBytes", {std::string("bin\0\xff\x01zz", 8)}, std::string("a bin\0\xff\x01zz b", 12), "a ******** b"},
        MaskCase{"NothingRegisteredMatches", {"nrm-Value-1"}, "nothing to see here", "nothing to see here"},
        MaskCase{"EmptyText", {"empty-Text-1"}, "", ""}),
    [](const auto& p) { return std::string(p.param.name); });

// A copy may start anywhere and the search looks at sampled positions: every
// offset and every length near the shortest must be found.
TEST(MaskSecrets, FindsACopyAtEveryOffsetForEveryLength) {
  for (std::size_t length = kMinSecretLength; length <= kMinSecretLength + 5; ++length) {
    std::string secret = fmt::format("~{}", length);
    while (secret.size() < length) secret += static_cast<char>('G' + secret.size());
    RegisterSecret(secret);
    for (std::size_t offset = 0; offset < 8; ++offset) {
      for (std::size_t after = 0; after < 4; ++after) {
        const std::string text = std::string(offset, '.') + secret + std::string(after, ',');
        EXPECT_EQ(MaskSecrets(text), std::string(offset, '.') + "********" + std::string(after, ','))
            << "length " << length << " offset " << offset << " after " << after;
      }
    }
  }
}

TEST(MaskSecrets, EveryLineMasksMessageAndFields) {
  RegisterSecret("line-Secret-42");
  testing::LogCapture capture;
  Entry().WithField("echo", "Authorization: line-Secret-42").Error("401: key line-Secret-42 refused");
  const std::string all = capture.All();
  EXPECT_EQ(all.find("line-Secret-42"), std::string::npos) << all;
  EXPECT_EQ(capture.Count({"msg=\"401: key ******** refused\"", "echo=\"Authorization: ********\""}), 1) << all;
  // Formatted for a later write: the same.
  EXPECT_EQ(Entry().Format(Level::Info, "x line-Secret-42").find("line-Secret-42"), std::string::npos);
}

// Lines are formatted on many threads while values are registered: no race
// (the ThreadSanitizer build runs this), and once registered a value is
// masked in every later line.
TEST(MaskSecrets, RegisteringWhileOtherThreadsLog) {
  testing::LogCapture capture;
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 3; ++t) {
    loggers.emplace_back([&stop, t] {
      for (int i = 0; !stop.load(); ++i) AppLog().Infof("thread {} line {} conc-Value-{:03}", t, i, i % 200);
    });
  }
  for (int i = 0; i < 200; ++i) RegisterSecret(fmt::format("conc-Value-{:03}", i));
  stop = true;
  for (auto& t : loggers) t.join();
  capture.Clear();
  for (int i = 0; i < 200; ++i) AppLog().Infof("after conc-Value-{:03}", i);
  EXPECT_EQ(capture.All().find("conc-Value-"), std::string::npos);
  EXPECT_EQ(capture.Count({"after ********"}), 200);
}

// A body kept only in part may end inside a copy: that start is masked too,
// when it is long enough to be told from ordinary text.
TEST(MaskSecrets, TheStartOfASecretThatEndsACutText) {
  RegisterSecret("cut-Secret-Value-77");
  EXPECT_EQ(MaskSecretsInCutText("x-api-key: cut-Secret-Va"), "x-api-key: ********");
  EXPECT_EQ(MaskSecretsInCutText("cut-Secret-Value-77 and cut-Sec"), "******** and ********");
  EXPECT_EQ(MaskSecretsInCutText("ends in cut"), "ends in cut");  // shorter than any secret may be
  EXPECT_EQ(MaskSecretsInCutText("cut-Secret-Va then more"), "cut-Secret-Va then more");
  // Text that was not cut keeps a trailing fragment: it is not the secret.
  EXPECT_EQ(MaskSecrets("x-api-key: cut-Secret-Va"), "x-api-key: cut-Secret-Va");
}

struct UrlSecretsCase {
  const char* name;
  std::string text;
  std::vector<std::string> want;
};

void PrintTo(const UrlSecretsCase& c, std::ostream* os) { *os << c.name; }

class UrlSecretsTest : public ::testing::TestWithParam<UrlSecretsCase> {};

TEST_P(UrlSecretsTest, FindsCredentialsAsWrittenAndDecoded) { EXPECT_EQ(UrlSecrets(GetParam().text), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(Cases, UrlSecretsTest,
                         ::testing::Values(UrlSecretsCase{"UserInfoAndPassword",
                                                          "http://user:pa%40ss@proxy:3128",
                                                          {"user:pa%40ss", "user:pa@ss", "pa%40ss", "pa@ss"}},
                                           UrlSecretsCase{"UserOnly", "http://token-only@proxy", {"token-only"}},
                                           UrlSecretsCase{"QueryValues",
                                                          "https://h/w?api_key=k%2Fv&tenant=t1&flag#frag=x",
                                                          {"k%2Fv", "k/v", "t1", "flag"}},
                                           UrlSecretsCase{"NoUrl", "metrics.example.com:443", {}},
                                           UrlSecretsCase{
                                               "NoCredentials", "https://metrics.example.com/api/v1/write", {}}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace zx::log

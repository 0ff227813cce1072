#include "base/log.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/log_capture.h"

namespace zx::log {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct LineCase {
  const char* name;
  Level level;
  std::string msg;
  Fields fields;
  std::string want;  // the line after "time=<t> "
};

class LogLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LogLineTest, FormatsKeysInOrderAndQuotesWhatNeedsIt) {
  const auto& c = GetParam();
  auto now = std::chrono::system_clock::now();
  std::string line = FormatLine(now, c.level, c.msg, c.fields);
  std::string prefix = "time=" + FormatValue(FormatTime(now)) + " ";
  ASSERT_EQ(line.substr(0, prefix.size()), prefix);
  EXPECT_EQ(line.substr(prefix.size()), c.want + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LogLineTest,
    ::testing::Values(
        LineCase{"bare", Level::Info, "Registering", {}, "level=info msg=Registering"},
        LineCase{"bare_chars", Level::Info, "a-b.c/d@e^f_g+h9", {}, "level=info msg=a-b.c/d@e^f_g+h9"},
        LineCase{"blank_quotes", Level::Info, "Registering extension", {}, "level=info msg=\"Registering extension\""},
        LineCase{"equals_quotes", Level::Info, "PATH=/usr/bin", {}, "level=info msg=\"PATH=/usr/bin\""},
        LineCase{"colon_quotes", Level::Warning, "a:b", {}, "level=warning msg=\"a:b\""},
        LineCase{"escapes", Level::Error, "say \"hi\"\\ \n\t\x01", {},
                 "level=error msg=\"say \\\"hi\\\"\\\\ \\n\\t\\x01\""},
        LineCase{"utf8_kept", Level::Info, "caf\xc3\xa9", {}, "level=info msg=\"caf\xc3\xa9\""},
        LineCase{"empty_msg_left_out", Level::Info, "", {{"k", "v"}}, "level=info k=v"},
        LineCase{"fields_after_msg", Level::Info, "m", {{"extensionId", "abc-123"}, {"z", "has space"}},
                 "level=info msg=m extensionId=abc-123 z=\"has space\""},
        LineCase{"empty_field_value_bare", Level::Info, "m", {{"k", ""}}, "level=info msg=m k="},
        LineCase{"fatal_word", Level::Fatal, "x", {}, "level=fatal msg=x"},
        LineCase{"panic_word", Level::Panic, "x", {}, "level=panic msg=x"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(LogTime, IsRfc3339WithWholeSecondsAndZone) {
  // 2022-10-12T00:00:15.5Z; the zone part depends on the machine's zone.
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1665532815500));
  std::string s = FormatTime(t);
  ASSERT_GE(s.size(), 20u);
  EXPECT_EQ(s[10], 'T');
  EXPECT_EQ(s.find('.'), std::string::npos);
  EXPECT_TRUE(s.back() == 'Z' || s[s.size() - 6] == '+' || s[s.size() - 6] == '-') << s;
}

TEST(LogEntry, FieldsAreSortedAndDebugIsBelowThreshold) {
  testing::LogCapture capture;
  Entry e = Entry().WithField("zeta", "1").WithField("alpha", "2");
  e.Info("hello");
  e.Debug("hidden");
  e.Debugf("hidden {}", 1);
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=info msg=hello alpha=2 zeta=1\n"), std::string::npos) << lines[0];
}

TEST(LogEntry, ReplacedAppLogCarriesTheFieldAndOldReferencesStayValid) {
  testing::LogCapture capture;
  const Entry& before = AppLog();
  ReplaceAppLog(AppLog().WithField("extensionId", "id-1"));
  before.Info("old");
  AppLog().Info("new");
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].find("extensionId"), std::string::npos);
  EXPECT_NE(lines[1].find("msg=new extensionId=id-1"), std::string::npos);
  ReplaceAppLog(Entry());
}

TEST(LogEntry, ConcurrentLinesNeverInterleave) {
  testing::LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) AppLog().Info(fmt::format("thread {} line {}", t, i));
    });
  }
  for (auto& th : threads) th.join();
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.find('\n'), l.size() - 1);
    EXPECT_NE(l.find("msg=\"thread "), std::string::npos);
  }
}

}  // namespace
}  // namespace zx::log

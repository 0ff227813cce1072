#include "base/log.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// Test names and failure messages show the case, not its bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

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
        // Non-ASCII is never bare; printable UTF-8 stays readable, everything
        // else is escaped so the line stays one valid UTF-8 line.
        LineCase{"utf8_field_quoted", Level::Info, "m", {{"k", "\xc3\xa9"}}, "level=info msg=m k=\"\xc3\xa9\""},
        LineCase{"utf8_three_and_four_bytes_kept", Level::Info, "\xe6\x97\xa5 \xf0\x9f\x98\x80", {},
                 "level=info msg=\"\xe6\x97\xa5 \xf0\x9f\x98\x80\""},
        LineCase{"invalid_byte_escaped", Level::Info, "a\xff" "b\x80", {}, "level=info msg=\"a\\xffb\\x80\""},
        LineCase{"truncated_sequence_escaped", Level::Info, "x\xe2\x82", {}, "level=info msg=\"x\\xe2\\x82\""},
        LineCase{"overlong_escaped", Level::Info, "\xc0\xaf", {}, "level=info msg=\"\\xc0\\xaf\""},
        LineCase{"encoded_surrogate_escaped", Level::Info, "\xed\xa0\x80", {},
                 "level=info msg=\"\\xed\\xa0\\x80\""},
        LineCase{"beyond_unicode_escaped", Level::Info, "\xf4\x90\x80\x80", {},
                 "level=info msg=\"\\xf4\\x90\\x80\\x80\""},
        LineCase{"next_line_escaped", Level::Info, "a\xc2\x85" "b", {}, "level=info msg=\"a\\u0085b\""},
        LineCase{"line_separator_escaped", Level::Info, "a\xe2\x80\xa8" "b", {}, "level=info msg=\"a\\u2028b\""},
        LineCase{"paragraph_separator_escaped", Level::Info, "a\xe2\x80\xa9" "b", {},
                 "level=info msg=\"a\\u2029b\""},
        LineCase{"invisible_format_escaped", Level::Info, "\xe2\x80\x8b\xef\xbb\xbf\xe2\x80\xae", {},
                 "level=info msg=\"\\u200b\\ufeff\\u202e\""},
        LineCase{"valid_after_invalid_kept", Level::Info, "\xc3\xc3\xa9", {}, "level=info msg=\"\\xc3\xc3\xa9\""},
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

// Lambda gives an extension a pipe for standard error, and a pipe keeps only
// writes of up to PIPE_BUF (4 KiB) whole. A child process sends long lines from
// several threads through a real pipe on fd 2; every line must arrive whole.
// Odd threads write their lines in pairs through WriteLines: a pair must also
// arrive together, in order.
TEST(LogEntry, LongLinesFromManyThreadsStayWholeOnAPipe) {
  constexpr int kThreads = 6;
  constexpr int kLinesPerThread = 40;
  // Lengths around and far beyond PIPE_BUF and the pipe's own capacity.
  const std::size_t kPayloads[] = {3000, 4097, 20000, 70000, 200000};

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child: only async-signal-safe calls before the threads start.
    close(fds[0]);
    if (dup2(fds[1], STDERR_FILENO) < 0) _exit(3);
    close(fds[1]);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &kPayloads] {
        auto message = [&](int i) {
          std::string payload(kPayloads[static_cast<std::size_t>(i) % std::size(kPayloads)], static_cast<char>('a' + t));
          return fmt::format("t{} i{} {}", t, i, payload);
        };
        for (int i = 0; i < kLinesPerThread; ++i) {
          if (t % 2 == 1) {
            WriteLines({AppLog().Format(Level::Info, message(i)), AppLog().Format(Level::Info, message(i + 1))});
            ++i;
          } else {
            AppLog().Info(message(i));
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::vector<int> seen(kThreads * kLinesPerThread, 0);
  std::vector<std::size_t> position(seen.size(), 0);
  std::size_t start = 0, lineNo = 0;
  int broken = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the output ends inside a line";
    std::string_view line(out.data() + start, end - start);
    start = end + 1;
    int t = -1, i = -1;
    std::size_t msg = line.find("msg=\"t");
    if (msg != std::string_view::npos && std::sscanf(line.data() + msg + 5, "t%d i%d", &t, &i) == 2 && t >= 0 &&
        t < kThreads && i >= 0 && i < kLinesPerThread) {
      std::string payload(kPayloads[static_cast<std::size_t>(i) % std::size(kPayloads)], static_cast<char>('a' + t));
      if (line.substr(msg) == fmt::format("msg=\"t{} i{} {}\"", t, i, payload)) {
        ++seen[static_cast<std::size_t>(t * kLinesPerThread + i)];
        position[static_cast<std::size_t>(t * kLinesPerThread + i)] = lineNo++;
        continue;
      }
    }
    ++broken;
  }
  EXPECT_EQ(broken, 0) << "lines came out cut or mixed with other lines";
  for (std::size_t k = 0; k < seen.size(); ++k) EXPECT_EQ(seen[k], 1) << "line " << k;
  for (int t = 1; t < kThreads; t += 2) {
    for (int i = 0; i < kLinesPerThread; i += 2) {
      auto k = static_cast<std::size_t>(t * kLinesPerThread + i);
      EXPECT_EQ(position[k + 1], position[k] + 1) << "pair t" << t << " i" << i << " came apart";
    }
  }
}

}  // namespace
}  // namespace zx::log

#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zx::log {

enum class Level { Panic, Fatal, Error, Warning, Info, Debug, Trace };

std::string_view LevelWord(Level level);

// One line: "time=... level=... msg=... k=v ..." with the fields sorted by key.
// Values are bare when made only of ASCII letters, digits and - . / @ ^ _ +,
// else double-quoted with backslash escapes: \n \t and the like for ASCII
// controls, \xNN for each byte that is not well-formed UTF-8, \uNNNN for code
// points a reader would not see or that break lines (U+0085, U+2028, ...).
// Printable UTF-8 stays as it is. An empty msg is left out. Every copy of a
// registered secret (base/secrets.h) in msg or a field value is masked, so
// every line of the process is, whatever made its text.
std::string FormatLine(std::chrono::system_clock::time_point time, Level level, std::string_view msg,
                       const std::vector<std::pair<std::string, std::string>>& fields);

// Quotes a value if it needs quoting (see FormatLine).
std::string FormatValue(std::string_view value);

// RFC 3339 with whole seconds in the local zone ("2026-12-15T04:00:44Z",
// "2026-12-15T05:00:44+01:00").
std::string FormatTime(std::chrono::system_clock::time_point time);

// A log entry: a set of fields that every line written through it carries.
// Immutable after construction; safe to use from any number of threads. Each
// line is written whole to standard error under a process-wide lock (shared by
// lines short enough for one atomic write, exclusive for longer ones), so
// lines of concurrent threads never interleave, even on a pipe and beyond
// PIPE_BUF.
class Entry {
 public:
  Entry() = default;

  // A copy of this entry that also carries key=value.
  Entry WithField(std::string key, std::string value) const;

  void Log(Level level, std::string_view msg) const;
  void Info(std::string_view msg) const { Log(Level::Info, msg); }
  void Warn(std::string_view msg) const { Log(Level::Warning, msg); }
  void Error(std::string_view msg) const { Log(Level::Error, msg); }
  void Debug(std::string_view msg) const { Log(Level::Debug, msg); }
  // Writes the line and ends the process with exit status 1.
  [[noreturn]] void Fatal(std::string_view msg) const;

  template <typename... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) const {
    if (Enabled(Level::Info)) Log(Level::Info, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... args) const {
    if (Enabled(Level::Warning)) Log(Level::Warning, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const {
    if (Enabled(Level::Error)) Log(Level::Error, fmt::format(f, std::forward<Args>(args)...));
  }
  // Below the threshold the arguments are not even formatted.
  template <typename... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) const {
    if (Enabled(Level::Debug)) Log(Level::Debug, fmt::format(f, std::forward<Args>(args)...));
  }

  static bool Enabled(Level level);

  // The line Log would write now, for WriteLines; empty below the threshold.
  std::string Format(Level level, std::string_view msg) const;

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;  // sorted by key
};

// Writes lines made by Entry::Format in order, with one system call: for lines
// produced back to back, one write (and one wake-up of the log's reader)
// instead of several. Empty ones are skipped. Lines of other threads may come
// before or after the group, never inside a line.
void WriteLines(std::span<const std::string> lines);
void WriteLines(std::initializer_list<std::string_view> lines);

// The process-wide entry. Replaced once (after registration) by a copy that
// carries extensionId; the old entry stays valid, so a reference held by another
// thread never dangles.
const Entry& AppLog();
void ReplaceAppLog(Entry entry);

// The most verbose level written (info by default). Set once at start-up from
// the settings; lines below it are dropped without being formatted.
void SetThreshold(Level level);
Level Threshold();

// Where lines go. The default writes to standard error. Tests install a sink to
// capture lines; the sink must be thread-safe.
using Sink = std::function<void(std::string_view line)>;
void SetSinkForTesting(Sink sink);

}  // namespace zx::log

namespace zx {
using log::AppLog;
}

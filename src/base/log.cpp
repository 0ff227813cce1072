#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/secrets.h"

namespace zx::log {
namespace {

// Written once at start-up, before other threads log; atomic so that a test
// may change it between cases without a race.
std::atomic<Level> gThreshold{Level::Info};

// What a byte of a value needs in a line: kBare bytes leave a value
// unquoted; kPlain ones go into a quoted value as they are; the rest are
// escaped (kEscape) or start a UTF-8 sequence to check (kHigh). One table
// lookup per byte: a telemetry body of a few KiB is quoted on every batch.
enum ByteKind : unsigned char { kBare, kPlain, kEscape, kHigh };

constexpr std::array<ByteKind, 256> kByteKinds = [] {
  std::array<ByteKind, 256> kinds{};
  for (std::size_t c = 0; c < kinds.size(); ++c) {
    const bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
    if (bare) {
      kinds[c] = kBare;
    } else if (c >= 0x80) {
      kinds[c] = kHigh;
    } else if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      kinds[c] = kEscape;
    } else {
      kinds[c] = kPlain;
    }
  }
  return kinds;
}();

ByteKind KindOf(char c) { return kByteKinds[static_cast<unsigned char>(c)]; }

// Length of the well-formed UTF-8 sequence at the start of `s` (2 to 4 bytes;
// no overlong forms, no surrogates, nothing above U+10FFFF) and its code
// point; 0 when the bytes there are not one.
std::size_t DecodeUtf8(std::string_view s, char32_t& cp) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  const unsigned char b0 = byte(0);
  std::size_t len = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1Fu, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0Fu, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (!cont(i)) return 0;
    cp = (cp << 6) | (byte(i) & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Code points above U+007F that a reader could not see or that split lines in
// some viewers: C1 controls (U+0085 among them), the line and paragraph
// separators, and formatting, private-use and unassigned-forever ones.
bool IsHiddenCodePoint(char32_t cp) {
  return cp <= 0x9F ||                      // C1 controls
         cp == 0xAD ||                      // soft hyphen
         (cp >= 0x200B && cp <= 0x200F) ||  // zero-width, direction marks
         (cp >= 0x2028 && cp <= 0x202E) ||  // separators, embeddings
         (cp >= 0x2060 && cp <= 0x206F) ||  // invisible operators, isolates
         cp == 0xFEFF ||                    // byte order mark
         (cp >= 0xFFF9 && cp <= 0xFFFB) ||  // interlinear annotations
         (cp >= 0xE000 && cp <= 0xF8FF) ||  // private use
         (cp >= 0xF0000) ||                 // private use planes
         (cp & 0xFFFE) == 0xFFFE ||         // noncharacters U+xxFFFE/F
         (cp >= 0xFDD0 && cp <= 0xFDEF);    // noncharacters
}

void AppendHexByte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

void AppendCodePointEscape(std::string& out, char32_t cp) {
  out += cp > 0xFFFF ? fmt::format("\\U{:08x}", static_cast<std::uint32_t>(cp))
                     : fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
}

void AppendQuoted(std::string& out, std::string_view value) {
  // Room for the quotes and an escape every eighth byte (a JSON body escapes
  // one byte in ten or so): most values are written without growing again.
  out.reserve(out.size() + value.size() + value.size() / 8 + 2);
  out += '"';
  for (std::size_t i = 0; i < value.size();) {
    // A run of printable ASCII needing no escape goes in one append: most of
    // a line (a telemetry body is hundreds of such bytes) takes this path.
    std::size_t plain = i;
    while (plain < value.size() && KindOf(value[plain]) <= kPlain) ++plain;
    if (plain > i) {
      out.append(value.substr(i, plain - i));
      i = plain;
      continue;
    }
    auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {
      // Valid printable UTF-8 stays readable; a stray byte becomes \xNN, a
      // hidden code point \uNNNN, so the line is valid UTF-8 and one line.
      char32_t cp = 0;
      std::size_t len = DecodeUtf8(value.substr(i), cp);
      if (len == 0) {
        AppendHexByte(out, c);
        i += 1;
      } else {
        if (IsHiddenCodePoint(cp)) {
          AppendCodePointEscape(out, cp);
        } else {
          out.append(value.substr(i, len));
        }
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          AppendHexByte(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void AppendValue(std::string& out, std::string_view value) {
  if (std::all_of(value.begin(), value.end(), [](char c) { return KindOf(c) == kBare; })) {
    out += value;
  } else {
    AppendQuoted(out, value);
  }
}

// A value of a line, with every registered secret masked (secrets.h). The
// raw value is searched, before quoting: a secret's escaped form could differ.
void AppendMaskedValue(std::string& out, std::string_view value) {
  std::string masked;  // allocated only when a secret is found
  if (MaskSecretsInto(value, masked)) {
    AppendValue(out, masked);
  } else {
    AppendValue(out, value);
  }
}

// Keeps whole lines whole. A pipe (Lambda hands extensions one for standard
// error) keeps a single write of up to PIPE_BUF (4 KiB) atomic, and so does a
// regular file for each write; a longer line is written in pieces, and
// another thread's line must not land between them. So a long line holds
// this lock exclusively for its whole write loop, partial writes included,
// while short lines share it: they never wait for each other (no futex, no
// sleep on the common path), only for a long line in progress.
std::shared_mutex& WriteMutex() {
  static std::shared_mutex m;
  return m;
}

void WriteLoop(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to say it
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void WriteAll(std::string_view line) {
  if (line.size() <= PIPE_BUF) {
    std::shared_lock lock(WriteMutex());
    WriteLoop(line);
  } else {
    std::unique_lock lock(WriteMutex());
    WriteLoop(line);
  }
}

std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<Sink>& SinkSlot() {
  static std::shared_ptr<Sink> sink;
  return sink;
}
std::atomic<bool> g_has_sink{false};

void Emit(std::string_view line) {
  if (g_has_sink.load(std::memory_order_acquire)) {
    std::shared_ptr<Sink> sink;
    {
      std::lock_guard lock(SinkMutex());
      sink = SinkSlot();
    }
    if (sink) {
      (*sink)(line);
      return;
    }
  }
  WriteAll(line);
}

const Entry& InitialEntry() {
  static const Entry entry;
  return entry;
}
std::atomic<const Entry*> g_app_log{nullptr};

}  // namespace

std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

std::string FormatValue(std::string_view value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

std::string FormatTime(std::chrono::system_clock::time_point time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  // Lines come many to a second, and localtime_r consults the zone settings
  // on every call: each thread keeps the text of the last second it wrote.
  // (The zone is fixed for the life of the process.)
  thread_local std::time_t cachedSecond = 0;
  thread_local std::string cachedText;
  if (!cachedText.empty() && t == cachedSecond) return cachedText;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  }
  cachedSecond = t;
  cachedText = out;
  return out;
}

std::string FormatLine(std::chrono::system_clock::time_point time, Level level, std::string_view msg,
                       const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  out.reserve(64 + msg.size());
  out += "time=";
  AppendValue(out, FormatTime(time));
  out += " level=";
  out += LevelWord(level);
  if (!msg.empty()) {
    out += " msg=";
    AppendMaskedValue(out, msg);
  }
  for (const auto& [key, value] : fields) {
    out += ' ';
    out += key;
    out += '=';
    AppendMaskedValue(out, value);
  }
  out += '\n';
  return out;
}

bool Entry::Enabled(Level level) { return level <= gThreshold.load(std::memory_order_relaxed); }

void SetThreshold(Level level) { gThreshold.store(level, std::memory_order_relaxed); }

Level Threshold() { return gThreshold.load(std::memory_order_relaxed); }

Entry Entry::WithField(std::string key, std::string value) const {
  Entry copy = *this;
  auto it = std::find_if(copy.fields_.begin(), copy.fields_.end(), [&](const auto& f) { return f.first == key; });
  if (it != copy.fields_.end()) {
    it->second = std::move(value);
  } else {
    copy.fields_.emplace_back(std::move(key), std::move(value));
    std::sort(copy.fields_.begin(), copy.fields_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  return copy;
}

void Entry::Log(Level level, std::string_view msg) const {
  if (!Enabled(level)) return;
  Emit(Format(level, msg));
}

std::string Entry::Format(Level level, std::string_view msg) const {
  if (!Enabled(level)) return {};
  return FormatLine(std::chrono::system_clock::now(), level, msg, fields_);
}

namespace {

template <typename Lines>
void WriteLinesTogether(const Lines& lines) {
  std::size_t size = 0;
  for (std::string_view line : lines) size += line.size();
  if (size == 0) return;
  // A test's sink sees each line by itself, as Log hands them over.
  if (g_has_sink.load(std::memory_order_acquire) || std::size(lines) == 1) {
    for (std::string_view line : lines) {
      if (!line.empty()) Emit(line);
    }
    return;
  }
  std::string all;
  all.reserve(size);
  for (std::string_view line : lines) all += line;
  WriteAll(all);
}

}  // namespace

void WriteLines(std::span<const std::string> lines) { WriteLinesTogether(lines); }
void WriteLines(std::initializer_list<std::string_view> lines) { WriteLinesTogether(lines); }

void Entry::Fatal(std::string_view msg) const {
  Log(Level::Fatal, msg);
  std::_Exit(1);
}

const Entry& AppLog() {
  const Entry* e = g_app_log.load(std::memory_order_acquire);
  return e != nullptr ? *e : InitialEntry();
}

void ReplaceAppLog(Entry entry) {
  // Entries are kept until exit: another thread may still hold a reference to
  // the one being replaced. A deque never moves its elements.
  static std::mutex mutex;
  static std::deque<Entry> entries;
  std::lock_guard lock(mutex);
  entries.push_back(std::move(entry));
  g_app_log.store(&entries.back(), std::memory_order_release);
}

void SetSinkForTesting(Sink sink) {
  std::lock_guard lock(SinkMutex());
  SinkSlot() = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
  g_has_sink.store(static_cast<bool>(SinkSlot()), std::memory_order_release);
}

}  // namespace zx::log

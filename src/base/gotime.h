#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zx {

// A wall-clock instant as parsed from RFC 3339 text, with the zone offset it
// was written in (used when the instant is printed back).
struct ZonedTime {
  std::chrono::system_clock::time_point time;
  int offsetSeconds = 0;
  bool utc = false;  // written with "Z"
};

// Parses RFC 3339 date-time text: "YYYY-MM-DDTHH:MM:SS[.frac](Z|+hh:mm|-hh:mm)".
// The "T" and "Z" must be upper case; a zone is required.
std::optional<ZonedTime> ParseRfc3339(std::string_view text);

// Whole Unix seconds of an instant, the fraction dropped towards negative infinity.
std::int64_t UnixSeconds(std::chrono::system_clock::time_point t);

// A span in hours-minutes-seconds form: 300 s -> "5m0s", 1.5 s -> "1.5s", 0 -> "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// An instant in the default date-time form: date, time with fraction, zone
// offset and zone name ("2022-10-12 00:00:15.064 +0000 UTC").
std::string FormatTimeDefault(const ZonedTime& t);
// The same for a local wall-clock reading (offset and name of the local zone).
std::string FormatTimeDefault(std::chrono::system_clock::time_point t);

}  // namespace zx

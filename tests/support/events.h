#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "base/gotime.h"
#include "lambda/events.h"

namespace zx::testing {

// The instant of RFC 3339 text (a test failure when it does not parse).
inline std::chrono::system_clock::time_point At(std::string_view rfc3339) {
  auto t = ParseRfc3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? t->time : std::chrono::system_clock::time_point{};
}

inline lambda::TelemetryApiEvent Event(std::string type, std::string time, std::string requestId,
                                       double durationMs) {
  lambda::TelemetryApiEvent e;
  e.Type = std::move(type);
  e.Time = std::move(time);
  e.Record.RequestId = std::move(requestId);
  e.Record.Metrics.DurationMs = durationMs;
  return e;
}

inline lambda::NextEventResponse ExtensionEvent(std::string type, std::string arn = "") {
  lambda::NextEventResponse e;
  e.EventType = std::move(type);
  e.InvokedFunctionArn = std::move(arn);
  return e;
}

}  // namespace zx::testing

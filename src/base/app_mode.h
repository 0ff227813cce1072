#pragma once

#include <atomic>
#include <string>
#include <string_view>

namespace zx {

// The operating mode: "AppModeAggregate" (figures summed into 10-second buckets)
// or "AppModeSimple" (one record per invocation).
using AppModeType = std::string_view;
inline constexpr AppModeType AppModeAggregate = "AppModeAggregate";
inline constexpr AppModeType AppModeSimple = "AppModeSimple";

// The process-wide mode. Written once at start-up, before any other thread
// exists (and by tests, between cases); read-only afterwards.
AppModeType GetAppMode();
void SetAppMode(AppModeType mode);

// Exactly "AppModeAggregate" is aggregate mode; any other value is simple mode.
inline bool isAggregateMode() { return GetAppMode() == AppModeAggregate; }

}  // namespace zx

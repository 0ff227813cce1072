#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "lambda/telemetry_client.h"

namespace zx::app {

// The process: start-up, then the event loop until SHUTDOWN, a failed event
// request or a termination signal. Never returns: the process exits with status
// 0 at the end, without waiting for the other threads.
[[noreturn]] void Run(int argc, char** argv);

// The name under which the extension registers: the last "/"-separated element
// of the first command-line argument ("." for an empty one, "/" for one made only
// of slashes).
std::string ExtensionName(std::string_view arg);

// Blocks SIGTERM and SIGINT in the calling thread (and every thread it starts
// later). Must run before the first thread starts.
void BlockTerminationSignals();

// Starts the signal thread: it waits for the first SIGTERM or SIGINT, logs it
// and cancels ctx. Later signals stay blocked and have no effect.
void StartSignalThread(Context& ctx);

// Ends start-up abnormally: the error and a stack trace to standard error,
// outside the log, then exit status 2.
[[noreturn]] void FailStartup(std::string_view error);

// How long an INVOKE's export may hold the event loop, counted from the INVOKE
// (so it overlaps the function's run); the rest of a slow delivery goes on in
// the background and over later invocations.
inline constexpr std::chrono::milliseconds kInvokeExportBudget{700};
// Kept free before a SHUTDOWN event's deadline, for the last lines and the exit.
inline constexpr std::chrono::milliseconds kShutdownMargin{300};
// The export time at SHUTDOWN when the event carries no deadline, and after a
// failed event request: Lambda's shutdown phase for external extensions (2 s)
// less the margin.
inline constexpr std::chrono::milliseconds kShutdownExportFallback{1700};

// The platform may push an invocation's last events just after it hands
// SHUTDOWN out, not before (AWS's emulator does). So the store keeps taking
// telemetry until the listener has been quiet this long (a batch is held at
// most the subscription's buffering time), and no longer than
// kShutdownTelemetryWaitMax nor half the time left for the last export.
inline constexpr std::chrono::milliseconds kShutdownTelemetryQuiet =
    lambda::telemetryapi::kBufferingTimeout + std::chrono::milliseconds(50);
inline constexpr std::chrono::milliseconds kShutdownTelemetryWaitMax{600};

// When the SHUTDOWN export must end: the event's deadlineMs (Unix ms) less the
// margin, read against `now`, as a monotonic instant; never in the past, and
// never further out than a few shutdown phases.
std::chrono::steady_clock::time_point ShutdownExportDeadline(std::int64_t deadlineMs,
                                                             std::chrono::system_clock::time_point now);

}  // namespace zx::app

// The cost of one log line: formatted whole (fields, quoting, the secrets'
// masking) and handed to a sink that drops it, so the write(2) is left out.
// Lines like the extension's own: a short info line with the extensionId
// field, and an exporter error line carrying a backend's 1 KiB answer.
//
//   ninja -C <build> log_bench && <build>/bench/log_bench
//
// The argument is the number of secrets registered before the run (0: none,
// as in a process that knows none).
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/log.h"
#if __has_include("base/secrets.h")
#include "base/secrets.h"
#define ZX_BENCH_HAVE_SECRETS 1
#endif

namespace {

const zx::log::Entry& WithExtensionId() {
  static const zx::log::Entry entry =
      zx::log::Entry().WithField("extensionId", "4d3b6e8a-61f3-4c1e-9a36-2f0c6f0e2b11");
  return entry;
}

// A 401 answer that echoes a request head, as some backends do (no secret in
// it here: the figure is the search, not the replacing).
std::string EchoedBody() {
  std::string body = "401 Unauthorized: POST /api/v1/push HTTP/1.1\r\nHost: metrics.example.com\r\n";
  while (body.size() < 1024) body += "X-Forwarded-For: 10.0.0.1, 10.0.0.2\r\nAccept: */*\r\n";
  return body;
}

void RegisterSecrets(benchmark::State& state) {
#ifdef ZX_BENCH_HAVE_SECRETS
  // Registered once per process: the registry only grows, so each count is
  // reached by adding what the previous run lacked.
  static int registered = 0;
  for (; registered < state.range(0); ++registered) {
    zx::log::RegisterSecret(fmt::format("bench-secret-{:04}-{}", registered, std::string(24, 'q')));
  }
#else
  if (state.range(0) > 0) state.SkipWithError("this tree has no secrets registry");
#endif
}

void BM_InfoLine(benchmark::State& state) {
  RegisterSecrets(state);
  for (auto _ : state) {
    WithExtensionId().Info("PrometheusExporter: exporting to BE was successful after 0s.");
  }
}
BENCHMARK(BM_InfoLine)->Arg(0)->Arg(8)->Arg(32);

void BM_ErrorLineWithBody(benchmark::State& state) {
  RegisterSecrets(state);
  const std::string body = EchoedBody();
  for (auto _ : state) {
    WithExtensionId().Errorf(
        "PrometheusExporter: POST https://metrics.example.com/api/v1/push answered 401 Unauthorized, not retried; "
        "body: {}",
        body);
  }
}
BENCHMARK(BM_ErrorLineWithBody)->Arg(0)->Arg(8)->Arg(32);

}  // namespace

int main(int argc, char** argv) {
  zx::log::SetSinkForTesting([](std::string_view line) { benchmark::DoNotOptimize(line.data()); });
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

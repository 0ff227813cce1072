// The cost of one log line: formatted whole (fields, quoting, the secrets'
// masking) and handed to a sink that drops it, so the write(2) is left out.
// Lines like the extension's own: a short info line with the extensionId
// field, and an exporter error line carrying a backend's 1 KiB answer.
//
//   ninja -C <build> log_bench && <build>/bench/log_bench
//
// The argument is the number of secrets registered before the run (0: none,
// as in a process that knows none).
//
// On a machine whose clock others share, count instructions instead: with
// `--info-lines=N` or `--error-lines=N` (and `--secrets=K`) it writes N lines
// of that kind with K secrets registered and exits, for
//   valgrind --tool=callgrind --callgrind-out-file=/dev/null <build>/bench/log_bench --info-lines=N --secrets=K
// whose total for N=20000 less that for N=10000, over 10000, is the cost of
// one line.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
  static const zx::log::Entry entry = zx::log::Entry().WithField("extensionId", "4d3b6e8a-61f3-4c1e-9a36-2f0c6f0e2b11");
  return entry;
}

// A 401 answer that echoes a request head, as some backends do (no secret in
// it here: the figure is the search, not the replacing).
std::string EchoedBody() {
  std::string body = "401 Unauthorized: POST /api/v1/push HTTP/1.1\r\nHost: metrics.example.com\r\n";
  while (body.size() < 1024) body += "X-Forwarded-For: 10.0.0.1, 10.0.0.2\r\nAccept: */*\r\n";
  return body;
}

void RegisterSecrets(std::int64_t count) {
#ifdef ZX_BENCH_HAVE_SECRETS
  // Registered once per process: the registry only grows, so each count is
  // reached by adding what the previous run lacked.
  // Random-looking values over the alphabet of real tokens, so their first
  // bytes spread over it as real ones do.
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static int registered = 0;
  static std::uint64_t seed = 0x9e3779b97f4a7c15u;
  for (; registered < count; ++registered) {
    std::string value;
    for (int i = 0; i < 32; ++i) {
      seed = seed * 6364136223846793005u + 1442695040888963407u;
      value += kAlphabet[(seed >> 58) & 63u];
    }
    zx::log::RegisterSecret(value);
  }
#else
  if (count > 0) std::fprintf(stderr, "this tree has no secrets registry\n"), std::exit(2);
#endif
}

const std::string kInfoText = "PrometheusExporter: exporting to BE was successful after 0s.";
const std::string kErrorFormat =
    "PrometheusExporter: POST https://metrics.example.com/api/v1/push answered 401 Unauthorized, not retried; body: ";

void BM_InfoLine(benchmark::State& state) {
  RegisterSecrets(state.range(0));
  for (auto _ : state) WithExtensionId().Info(kInfoText);
}
BENCHMARK(BM_InfoLine)->Arg(0)->Arg(8)->Arg(32);

void BM_ErrorLineWithBody(benchmark::State& state) {
  RegisterSecrets(state.range(0));
  const std::string line = kErrorFormat + EchoedBody();
  for (auto _ : state) WithExtensionId().Error(line);
}
BENCHMARK(BM_ErrorLineWithBody)->Arg(0)->Arg(8)->Arg(32);

// Takes "--name=<number>" out of the arguments; -1 when absent.
std::int64_t TakeFlag(int& argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.substr(0, name.size()) == name && arg.size() > name.size() && arg[name.size()] == '=') {
      const std::int64_t value = std::atoll(argv[i] + name.size() + 1);
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      return value;
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  zx::log::SetSinkForTesting([](std::string_view line) { benchmark::DoNotOptimize(line.data()); });
  const std::int64_t infoLines = TakeFlag(argc, argv, "--info-lines");
  const std::int64_t errorLines = TakeFlag(argc, argv, "--error-lines");
  const std::int64_t secrets = TakeFlag(argc, argv, "--secrets");
  if (infoLines >= 0 || errorLines >= 0) {
    RegisterSecrets(std::max<std::int64_t>(secrets, 0));
    const std::string error = kErrorFormat + EchoedBody();
    for (std::int64_t i = 0; i < infoLines; ++i) WithExtensionId().Info(kInfoText);
    for (std::int64_t i = 0; i < errorLines; ++i) WithExtensionId().Error(error);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Telemetry intake: one 1000-event batch (500 runtimeDone + report pairs, as
// the Telemetry API pushes them) decoded and accepted by the store.
//
//   ninja -C <build> storage_bench && <build>/bench/storage_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/app_mode.h"
#include "base/gotime.h"
#include "lambda/events.h"
#include "metrics/storage.h"

namespace {

using zx::metrics::Storage;
using Clock = std::chrono::system_clock;

constexpr int kPairs = 500;

std::string RequestId(int i) {
  auto u = static_cast<unsigned>(i);
  return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", 0x6d68ca91u + u * 7919u, u & 0xffffu, (u * 31u) & 0xfffu,
                     (u * 17u) & 0xfffu, 0x7ca3e6dc66aaull + u);
}

// Millisecond offset `ms` after 2022-10-12T00:00:00Z as RFC 3339 text.
std::string TimeAt(int ms) {
  return fmt::format("2022-10-12T00:{:02}:{:02}.{:03}Z", ms / 60000, (ms / 1000) % 60, ms % 1000);
}

std::string Tracing(int i) {
  auto u = static_cast<unsigned>(i);
  return fmt::format(
      R"("tracing":{{"spanId":"{:016x}","type":"X-Amzn-Trace-Id","value":"Root=1-6345ff27-{:08x}{:016x};Parent={:016x};Sampled=1"}})",
      0x3a0b8c2d1e4f5a60ull + u, 0x2c5f0e1du, 0x4b3a69788c7d6e5full + u, 0x1f2e3d4c5b6a7980ull + u);
}

std::string Batch() {
  std::string json = "[";
  for (int i = 0; i < kPairs; ++i) {
    const int end = 1000 + i * 90;  // one invocation finishing every 90 ms
    const std::string id = RequestId(i);
    const double runtimeMs = 100 + (i % 37) * 1.25;
    if (i > 0) json += ',';
    json += fmt::format(
        R"({{"time":"{}","type":"platform.runtimeDone","record":{{"requestId":"{}","status":"success","metrics":{{"durationMs":{},"producedBytes":53}},"spans":[{{"name":"responseLatency","start":"{}","durationMs":23.02}},{{"name":"responseDuration","start":"{}","durationMs":0.08}}],{}}}}})",
        TimeAt(end), id, runtimeMs, TimeAt(end - 24), TimeAt(end - 1), Tracing(i));
    json += fmt::format(
        R"(,{{"time":"{}","type":"platform.report","record":{{"requestId":"{}","status":"success","metrics":{{"durationMs":{},"billedDurationMs":{},"memorySizeMB":128,"maxMemoryUsedMB":68}},{}}}}})",
        TimeAt(end + 3), id, runtimeMs + 2.5, static_cast<int>(runtimeMs + 3.5), Tracing(i));
  }
  json += "]";
  return json;
}

const std::string& TheBatch() {
  static const std::string batch = Batch();
  return batch;
}

// `now` a little after the batch's last event, inside the accept window.
Clock::time_point Now() { return zx::ParseRfc3339("2022-10-12T00:01:00Z")->time; }

void DecodeAndAccept(benchmark::State& state, zx::AppModeType mode) {
  zx::SetAppMode(mode);
  const std::string& json = TheBatch();
  const auto now = Now();
  std::size_t kept = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<Storage>("eu-west-1", "fn");
    state.ResumeTiming();
    auto status = zx::lambda::DecodeTelemetryBatch(
        json, [&](const zx::lambda::TelemetryApiEvent& e) { store->acceptTelemetryApiEventWithTime(e, now); });
    if (!status.ok()) {
      state.SkipWithError(status.error().message().c_str());
      break;
    }
    state.PauseTiming();
    kept = store->bucketCount() + store->queuedCount();
    store.reset();
    state.ResumeTiming();
  }
  zx::SetAppMode(zx::AppModeAggregate);
  state.SetItemsProcessed(state.iterations() * 2 * kPairs);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(json.size()));
  state.counters["kept"] = static_cast<double>(kept);
}

void BM_DecodeAndAcceptAggregate(benchmark::State& state) { DecodeAndAccept(state, zx::AppModeAggregate); }
void BM_DecodeAndAcceptSimple(benchmark::State& state) { DecodeAndAccept(state, zx::AppModeSimple); }

// The two halves apart: decoding alone, and the store's accept calls alone.
void BM_DecodeOnly(benchmark::State& state) {
  const std::string& json = TheBatch();
  for (auto _ : state) {
    int n = 0;
    auto status = zx::lambda::DecodeTelemetryBatch(json, [&](const zx::lambda::TelemetryApiEvent&) { ++n; });
    benchmark::DoNotOptimize(n);
    if (!status.ok()) state.SkipWithError(status.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * 2 * kPairs);
}

void AcceptOnlyAggregate(benchmark::State& state, bool extended) {
  std::vector<zx::lambda::TelemetryApiEvent> events;
  auto status = zx::lambda::DecodeTelemetryBatch(TheBatch(),
                                                 [&](const zx::lambda::TelemetryApiEvent& e) { events.push_back(e); });
  if (!status.ok()) state.SkipWithError(status.error().message().c_str());
  const auto now = Now();
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<Storage>("eu-west-1", "fn");
    if (extended) store->enableExtendedFigures("on-demand");
    state.ResumeTiming();
    for (const auto& e : events) store->acceptTelemetryApiEventWithTime(e, now);
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
}

void BM_AcceptOnlyAggregate(benchmark::State& state) { AcceptOnlyAggregate(state, false); }
// The same with ZELKOR_METRICS=extended: what the extended figures add per invocation.
void BM_AcceptOnlyAggregateExtended(benchmark::State& state) { AcceptOnlyAggregate(state, true); }

}  // namespace

BENCHMARK(BM_DecodeAndAcceptAggregate);
BENCHMARK(BM_DecodeAndAcceptSimple);
BENCHMARK(BM_DecodeOnly);
BENCHMARK(BM_AcceptOnlyAggregate);
BENCHMARK(BM_AcceptOnlyAggregateExtended);
BENCHMARK_MAIN();

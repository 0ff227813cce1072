// The remote-write export.
//
// BM_ExportCpu: the CPU cost of one export without the network: build the
// records of N buckets (or of N invocations in simple mode), convert them into
// series and metadata, encode the WriteRequest and compress it.
//
// BM_ExportWarm / BM_ExportCold: the wall time of one delivered export of one
// bucket to the HTTPS receiver on loopback, over a pooled connection (one
// exporter for every iteration) and over a new one (a new exporter, so a new
// client, TCP connection and TLS handshake, per iteration).
//
//   ninja -C <build> remote_write_bench && <build>/bench/remote_write_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <snappy.h>

#include "base/log.h"
#include "lambda-sim/peers/remote_write_receiver.h"
#include "lambda-sim/peers/test_ca.h"
#include "remote_write/prometheus_exporter.h"
#include "support/settings.h"

namespace {

using namespace zx::remote_write;  // NOLINT(google-build-using-namespace)
using zx::metrics::ExportBucketData;
using zx::metrics::ExportInvocation;
using zx::metrics::FunctionMetadata;

const FunctionMetadata kMeta{"arn:aws:lambda:eu-west-1:123456789012:function:my-function", "6a7b8c9d-ext-id",
                             "eu-west-1", "my-function"};

// Per iteration: the records `build` makes, encoded as the exports encode
// them and compressed; reports the compressed size.
template <typename Build>
void MeasureEncoding(benchmark::State& state, Build build) {
  PrometheusExporter exporter;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::vector<LambdaMetric> records = build();
    std::vector<std::reference_wrapper<const LambdaMetric>> metrics(records.begin(), records.end());
    std::string encoded;
    exporter.appendEncoded(encoded, metrics, true);
    std::string message;
    snappy::Compress(encoded.data(), encoded.size(), &message);
    bytes = message.size();
    benchmark::DoNotOptimize(message);
  }
  state.counters["compressed_bytes"] = static_cast<double>(bytes);
}

void BM_ExportCpu(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<ExportBucketData> buckets;
  for (std::size_t i = 0; i < n; ++i) {
    buckets.push_back({static_cast<std::int64_t>(i + 3), 1700000000 + static_cast<std::int64_t>(i) * 10,
                       123.456 + static_cast<double>(i), 1.5});
  }
  const std::vector<std::reference_wrapper<const ExportBucketData>> refs(buckets.begin(), buckets.end());
  MeasureEncoding(state, [&] { return buildAggregatedMetrics(refs, kMeta); });
}
BENCHMARK(BM_ExportCpu)->Arg(1)->Arg(10)->Arg(100);

// One bucket's export with the extended figures (ZELKOR_METRICS=extended), the
// bucket holding a cold start and 100 invocations of assorted durations.
void BM_ExportCpuExtended(benchmark::State& state) {
  ExportBucketData bucket{100, 1700000000, 123.456, 1.5};
  zx::metrics::ExtendedFigures& x = bucket.Extended.emplace();
  x.AddColdStart("on-demand", 250.0);
  for (int i = 0; i < 100; ++i) {
    zx::lambda::TelemetryApiEventRecord r;
    r.RequestId = fmt::format("6d68ca91-{:04x}-4c3e-8f1a-7ca3e6dc66aa", i);
    r.Status = i % 10 == 0 ? "error" : "success";
    r.Metrics.DurationMs = 0.7 * (i * i + 1);
    r.Metrics.BilledDurationMs = r.Metrics.DurationMs + 1;
    r.Metrics.MaxMemoryUsedMB = 64;
    r.Metrics.MemorySizeMB = 128;
    x.AddReport(r);
  }
  const std::vector<std::reference_wrapper<const ExportBucketData>> refs{bucket};
  MeasureEncoding(state, [&] { return buildAggregatedMetrics(refs, kMeta); });
}
BENCHMARK(BM_ExportCpuExtended);

void BM_ExportCpuSimple(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<ExportInvocation> invocations;
  for (std::size_t i = 0; i < n; ++i) {
    invocations.push_back({fmt::format("6d68ca91-{:04x}-4c3e-8f1a-7ca3e6dc66aa", i), 1700000000, 87.25, 0.75});
  }
  const std::vector<std::reference_wrapper<const ExportInvocation>> refs(invocations.begin(), invocations.end());
  MeasureEncoding(state, [&] { return buildInvocationMetrics(refs, kMeta); });
}
// 1000: the dispatcher's largest batch.
BENCHMARK(BM_ExportCpuSimple)->Arg(1)->Arg(1000);

// The receiver and the environment that points the exporter at it.
struct Backend {
  zx::sim::TempDir dir;
  std::unique_ptr<zx::sim::RemoteWriteReceiver> receiver;
};

Backend* StartBackend() {
  static std::optional<Backend> backend;
  if (backend) return &*backend;
  auto dir = zx::sim::TempDir::Create("zx-rw-bench-");
  if (!dir) return nullptr;
  auto ca = zx::sim::WriteTestCa(dir->path());
  if (!ca) return nullptr;
  auto receiver =
      zx::sim::RemoteWriteReceiver::Start({.certFile = ca->serverCertFile, .keyFile = ca->serverKeyFile});
  if (!receiver) return nullptr;
  ::setenv("SSL_CERT_FILE", ca->caCertFile.c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  backend.emplace(Backend{std::move(dir).value(), std::move(receiver).value()});
  return &*backend;
}

// The exporter's settings for the bench receiver.
zx::remote_write::PrometheusExporterOptions BackendOptions(const Backend& backend) {
  zx::remote_write::PrometheusExporterOptions o;
  o.settings = zx::testing::BearerSettings(backend.receiver->Site(), "bench-token");
  return o;
}

std::vector<LambdaMetric> OneBucket() {
  static const ExportBucketData bucket{3, 1700000000, 123.456, 1.5};
  return buildAggregatedMetrics({bucket}, kMeta);
}

void Deliver(benchmark::State& state, PrometheusExporter& exporter,
             const std::vector<std::reference_wrapper<const LambdaMetric>>& metrics) {
  zx::Status st = exporter.Export(metrics);
  if (!st) state.SkipWithError(st.error().message().c_str());
}

void BM_ExportWarm(benchmark::State& state) {
  const Backend* backend = StartBackend();
  if (backend == nullptr) {
    state.SkipWithError("cannot start the receiver");
    return;
  }
  const auto records = OneBucket();
  const std::vector<std::reference_wrapper<const LambdaMetric>> metrics(records.begin(), records.end());
  PrometheusExporter exporter(BackendOptions(*backend));
  Deliver(state, exporter, metrics);  // opens the connection
  for (auto _ : state) Deliver(state, exporter, metrics);
}
BENCHMARK(BM_ExportWarm)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ExportCold(benchmark::State& state) {
  const Backend* backend = StartBackend();
  if (backend == nullptr) {
    state.SkipWithError("cannot start the receiver");
    return;
  }
  const auto records = OneBucket();
  const std::vector<std::reference_wrapper<const LambdaMetric>> metrics(records.begin(), records.end());
  for (auto _ : state) {
    PrometheusExporter exporter(BackendOptions(*backend));
    Deliver(state, exporter, metrics);
  }
}
BENCHMARK(BM_ExportCold)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The exporter's lines would drown the report.
  zx::log::SetSinkForTesting([](std::string_view) {});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

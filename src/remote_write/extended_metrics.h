#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "metrics/exporter.h"
#include "remote_write/lambda_metric.h"

namespace zx::remote_write {

// The extended figures (ZELKOR_METRICS=extended), in Prometheus's own model:
// per execution environment (each series carries its extension_id), counters
// that only go up, a cumulative histogram and summaries without quantiles, and
// gauges; written when a bucket leaves, stamped with the bucket's start, each
// counter starting at zero (the exporter writes the zero). Durations in
// seconds, memory in bytes, the base units Prometheus names carry; every
// family's metadata has its HELP text and unit. docs/extended-metrics.md shows
// a query for each.
inline constexpr std::string_view kOutcomesMetric = "aws_lambda_invocation_outcomes_total";  // {outcome}
inline constexpr std::string_view kColdStartsMetric = "aws_lambda_cold_starts_total";        // {initialization_type}
inline constexpr std::string_view kBilledDurationMetric = "aws_lambda_billed_duration_seconds_total";
// Summaries without quantiles: _sum and _count.
inline constexpr std::string_view kInitDurationMetric = "aws_lambda_init_duration_seconds";  // {initialization_type}
inline constexpr std::string_view kRestoreDurationMetric = "aws_lambda_restore_duration_seconds";
// A histogram: _bucket{le} (cumulative over the bounds), _sum, _count.
inline constexpr std::string_view kDurationHistogram = "aws_lambda_duration_seconds";
inline constexpr std::string_view kMaxMemoryUsedMetric = "aws_lambda_max_memory_used_bytes";
inline constexpr std::string_view kMemorySizeMetric = "aws_lambda_memory_size_bytes";

// Appends the extended records of one exported bucket (nothing when it has
// none), labelled like the base gauges plus their own labels. A figure no
// report carried (memory and billed duration on Managed Instances, an init
// duration that never came) is left out rather than sent as zero.
void appendExtendedMetrics(std::vector<LambdaMetric>& out, const metrics::ExportBucketData& bucket,
                           const std::string& accountId, const metrics::FunctionMetadata& metadata);

// The le label of a bound given in milliseconds: seconds, shortest form ("0.005", "1", "900").
std::string LeLabel(double boundMs);

}  // namespace zx::remote_write

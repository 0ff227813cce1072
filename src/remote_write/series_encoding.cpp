#include "remote_write/series_encoding.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string_view>

namespace zx::remote_write {
namespace {

// The protocol-buffer wire format, as far as the remote-write messages use
// it: varints, 64-bit fixed doubles, and length-delimited strings and
// messages, each field after a one-byte tag (every field number is below 16).
constexpr std::uint8_t kVarint = 0;
constexpr std::uint8_t kFixed64 = 1;
constexpr std::uint8_t kLengthDelimited = 2;

std::size_t VarintSize(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void PutVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void PutTag(std::string& out, int field, std::uint8_t type) {
  out += static_cast<char>((static_cast<unsigned>(field) << 3) | type);
}

// A length-delimited field of `size` bytes, tag included.
std::size_t FieldSize(std::size_t size) { return 1 + VarintSize(size) + size; }

// proto3 leaves a field at its default value off the wire: an empty text, a
// zero number. A double counts as zero by its bits, as the generated code
// compares them (a negative zero is written).
std::size_t StringSize(std::string_view s) { return s.empty() ? 0 : FieldSize(s.size()); }
void PutString(std::string& out, int field, std::string_view s) {
  if (s.empty()) return;
  PutTag(out, field, kLengthDelimited);
  PutVarint(out, s.size());
  out.append(s);
}
std::size_t DoubleSize(double v) { return std::bit_cast<std::uint64_t>(v) == 0 ? 0 : 1 + 8; }
void PutDouble(std::string& out, int field, double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  if (bits == 0) return;
  PutTag(out, field, kFixed64);
  for (int i = 0; i < 8; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xFF);
}
std::size_t Int64Size(std::int64_t v) { return v == 0 ? 0 : 1 + VarintSize(static_cast<std::uint64_t>(v)); }
void PutInt64(std::string& out, int field, std::int64_t v) {
  if (v == 0) return;
  PutTag(out, field, kVarint);
  PutVarint(out, static_cast<std::uint64_t>(v));
}
void PutMessageHead(std::string& out, int field, std::size_t size) {
  PutTag(out, field, kLengthDelimited);
  PutVarint(out, size);
}

// Label {name = 1; value = 2}
std::size_t LabelSize(std::string_view name, std::string_view value) { return StringSize(name) + StringSize(value); }
void PutLabel(std::string& out, int field, std::string_view name, std::string_view value) {
  PutMessageHead(out, field, LabelSize(name, value));
  PutString(out, 1, name);
  PutString(out, 2, value);
}

// Sample {value = 1; timestamp = 2}
std::size_t SampleSize(double value, std::int64_t timestampMs) { return DoubleSize(value) + Int64Size(timestampMs); }
void PutSample(std::string& out, double value, std::int64_t timestampMs) {
  PutMessageHead(out, 2, SampleSize(value, timestampMs));
  PutDouble(out, 1, value);
  PutInt64(out, 2, timestampMs);
}

// A sample's value as the series carries it: a zero of either sign is left
// off the wire (createTimeSeries does the same).
double SampleValue(double v) { return v == 0 ? 0.0 : v; }

constexpr std::string_view kExemplarLabel = "request_id";

// Exemplar {labels = 1; value = 2; timestamp = 3}
std::size_t ExemplarSize(const ExemplarRecord& e) {
  return FieldSize(LabelSize(kExemplarLabel, e.requestId)) + DoubleSize(e.value) + Int64Size(e.timestampMs);
}

// TimeSeries {labels = 1; samples = 2; exemplars = 3}
void PutTimeSeries(std::string& out, const LambdaMetric& m, const std::vector<LabelView>& labels) {
  std::size_t size = 0;
  for (const LabelView& l : labels) size += FieldSize(LabelSize(l.name, l.value));
  const double value = SampleValue(m.metricValue);
  if (m.zeroAtMs) size += FieldSize(SampleSize(SampleValue(m.precedingValue), *m.zeroAtMs));
  size += FieldSize(SampleSize(value, m.timestampMs));
  if (m.exemplar) size += FieldSize(ExemplarSize(*m.exemplar));

  PutMessageHead(out, 1, size);
  for (const LabelView& l : labels) PutLabel(out, 1, l.name, l.value);
  if (m.zeroAtMs) PutSample(out, SampleValue(m.precedingValue), *m.zeroAtMs);
  PutSample(out, value, m.timestampMs);
  if (m.exemplar) {
    const ExemplarRecord& e = *m.exemplar;
    PutMessageHead(out, 3, ExemplarSize(e));
    PutLabel(out, 1, kExemplarLabel, e.requestId);
    PutDouble(out, 2, e.value);
    PutInt64(out, 3, e.timestampMs);
  }
}

// MetricMetadata {type = 1; metric_family_name = 2; help = 4; unit = 5}
void PutMetadata(std::string& out, int type, std::string_view family, std::string_view help, std::string_view unit) {
  const std::size_t size = Int64Size(type) + StringSize(family) + StringSize(help) + StringSize(unit);
  PutMessageHead(out, 3, size);
  PutInt64(out, 1, type);
  PutString(out, 2, family);
  PutString(out, 4, help);
  PutString(out, 5, unit);
}

}  // namespace

void AppendWriteRequest(std::string& out, const std::vector<std::reference_wrapper<const LambdaMetric>>& metrics,
                        const std::vector<config::NameValue>& extra, bool withMetadata) {
  std::vector<LabelView> labels;
  for (const LambdaMetric& m : metrics) {
    m.getMetricLabelViews(extra, labels);
    PutTimeSeries(out, m, labels);
  }
  if (!withMetadata) return;
  // Families whose record is written: a handful per write.
  std::vector<std::string_view> families;
  for (const LambdaMetric& m : metrics) {
    if (m.family.empty()) {
      PutMetadata(out, m.getValueType(), m.getMetricName(), {}, {});
      continue;
    }
    if (std::find(families.begin(), families.end(), m.family) != families.end()) continue;
    families.push_back(m.family);
    PutMetadata(out, m.getValueType(), m.family, m.help, m.unit);
  }
}

}  // namespace zx::remote_write

// Fuzzes the JSON decoding of Extensions API events, registrations and the two
// listener batches. Besides memory and UB errors it checks the promises the
// listener relies on:
//  - a batch that fails reaches the consumer with nothing;
//  - a batch that decodes announces its size once, before the first event,
//    and then hands on or drops (with a reason) exactly that many events;
//  - nesting never fails a batch that is JSON: no "too deep";
//  - an event that decodes on its own decodes to the same record as the only
//    element of a batch;
//  - what decodes as a record is also accepted where it is ignored (under a
//    key that no record lists): ignoring is never stricter than reading.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lambda/events.h"

namespace {

using zx::Status;
using zx::lambda::NextEventResponse;
using zx::lambda::TelemetryApiEvent;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

template <typename T, typename Decode>
void checkBatch(std::string_view json, Decode decode) {
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t announced = kNone;
  size_t calls = 0;
  size_t drops = 0;
  int announcements = 0;
  Status s = decode(
      json,
      [&](size_t n) {
        require(calls == 0 && drops == 0);
        announced = n;
        ++announcements;
      },
      [&](const T&) { ++calls; },
      [&](size_t index, const std::string& why) {
        require(index == calls + drops && !why.empty());
        ++drops;
      });
  if (s.ok()) {
    require(announcements == 1 && announced == calls + drops);
  } else {
    require(announcements == 0 && calls == 0 && drops == 0 && !s.error().message().empty());
    require(s.error().message().find("too deep") == std::string::npos);
  }
}

bool same(const NextEventResponse& a, const NextEventResponse& b) {
  return a.EventType == b.EventType && a.DeadlineMs == b.DeadlineMs && a.RequestID == b.RequestID &&
         a.InvokedFunctionArn == b.InvokedFunctionArn && a.Tracing.Type == b.Tracing.Type &&
         a.Tracing.Value == b.Tracing.Value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view json(reinterpret_cast<const char*>(data), size);

  checkBatch<TelemetryApiEvent>(json,
                                [](std::string_view j, const auto& validated, const auto& each, const auto& dropped) {
                                  return zx::lambda::DecodeTelemetryBatch(j, validated, each, dropped);
                                });
  checkBatch<NextEventResponse>(json,
                                [](std::string_view j, const auto& validated, const auto& each, const auto& dropped) {
                                  return zx::lambda::DecodeNextEventBatch(j, validated, each, dropped);
                                });
  (void)zx::lambda::DecodeRegisterResponse(json);

  auto one = zx::lambda::DecodeNextEventResponse(json);
  if (one.ok()) {
    std::string wrapped = "[" + std::string(json) + "]";
    int calls = 0;
    NextEventResponse seen;
    Status s = zx::lambda::DecodeNextEventBatch(wrapped, [&](const NextEventResponse& e) {
      ++calls;
      seen = e;
    });
    require(s.ok() && calls == 1 && same(seen, *one));
    std::string ignored = R"([{"type":"t","unlisted":)" + std::string(json) + "}]";
    int events = 0;
    s = zx::lambda::DecodeTelemetryBatch(ignored, [&](const TelemetryApiEvent& e) {
      ++events;
      require(e.Type == "t");
    });
    require(s.ok() && events == 1);
  }
  return 0;
}

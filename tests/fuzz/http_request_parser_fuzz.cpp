// Fuzzes the listener's request parser: bytes in, requests or a refusal out.
// Besides memory and UB errors it checks the promises the listener relies on:
//  - a step never claims more bytes than it was given, and the parser always
//    moves: a step that consumes nothing asks for more or refuses;
//  - a body never exceeds its limit, the bytes handed out add up to
//    bodyBytes(), and a Content-Length body is exactly that long;
//  - the stream read whole and the stream split at any point (the first input
//    byte picks it) and fed byte by byte give the same requests and the same
//    refusal: how the bytes arrive never changes what they mean.
//
// Input: byte 0 picks the split point, byte 1 the limits, the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lambda/http_request_parser.h"

namespace {

using zx::lambda::telemetryapi::ParserLimits;
using zx::lambda::telemetryapi::RequestParser;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

// Every request and the refusal as text, e.g. "/path|body|close" and "refused 413".
std::vector<std::string> Parse(std::string_view stream, const std::vector<std::size_t>& cuts,
                               const ParserLimits& limits) {
  RequestParser parser(limits);
  std::vector<std::string> out;
  std::string buffered;
  std::string body;
  std::size_t from = 0;
  auto feedUpTo = [&](std::size_t to) -> bool {
    buffered.append(stream.substr(from, to - from));
    from = to;
    for (;;) {
      const std::size_t given = buffered.size();
      auto step = parser.Feed(buffered);
      require(step.consumed <= given);
      switch (step.event) {
        case RequestParser::Event::NeedMore: buffered.erase(0, step.consumed); return true;
        case RequestParser::Event::Refused:
          require(parser.status() >= 400 && parser.status() < 600 && !parser.reason().empty());
          out.push_back("refused " + std::to_string(parser.status()));
          return false;
        case RequestParser::Event::Head: body.clear(); break;
        case RequestParser::Event::Body:
          require(!parser.body().empty() && parser.body().size() <= step.consumed);
          require(parser.body().data() + parser.body().size() == buffered.data() + step.consumed);
          body += parser.body();
          require(body.size() == parser.bodyBytes() && parser.bodyBytes() <= limits.maxBodyBytes);
          break;
        case RequestParser::Event::Done:
          require(body.size() == parser.bodyBytes());
          if (!parser.head().chunked) require(body.size() == parser.head().contentLength);
          out.push_back(parser.head().path + "|" + body + "|" + (parser.head().close ? "close" : "keep"));
          break;
      }
      buffered.erase(0, step.consumed);
    }
  };
  for (std::size_t cut : cuts) {
    if (!feedUpTo(cut)) return out;
  }
  if (!feedUpTo(stream.size())) return out;
  if (!buffered.empty() || !parser.idle()) out.emplace_back("partial");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);
  ParserLimits limits;
  if (data[1] & 1) {
    // Small limits, so that the fuzzer reaches every edge with short inputs.
    limits.maxHeadBytes = 64 + data[1];
    limits.maxChunkLineBytes = 8 + (data[1] >> 4);
    limits.maxBodyBytes = data[1];
  }
  const auto whole = Parse(stream, {}, limits);
  const std::size_t cut = stream.empty() ? 0 : data[0] % (stream.size() + 1);
  require(Parse(stream, {cut}, limits) == whole);
  if (stream.size() <= 512) {
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < stream.size(); ++i) everyByte.push_back(i);
    require(Parse(stream, everyByte, limits) == whole);
  }
  return 0;
}

#include <simdjson.h>

#include <optional>
#include <string>

#include <fmt/format.h>

#include "lambda/events.h"

namespace zx::lambda {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

std::string_view TypeName(element_type t) {
  switch (t) {
    case element_type::ARRAY: return "array";
    case element_type::OBJECT: return "object";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE: return "number";
    case element_type::STRING: return "string";
    case element_type::BOOL: return "bool";
    case element_type::NULL_VALUE: return "null";
  }
  return "value";
}

Error WrongType(element e, std::string_view field, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", TypeName(e.type()), field, want));
}

// Each setter leaves the field alone for null, as an absent key does.
Status SetString(element e, std::string_view field, std::string& out) {
  if (e.is_null()) return {};
  std::string_view v;
  if (e.get(v) != simdjson::SUCCESS) return WrongType(e, field, "string");
  out.assign(v);
  return {};
}

Status SetInt64(element e, std::string_view field, std::int64_t& out) {
  if (e.is_null()) return {};
  std::int64_t v = 0;
  if (e.get(v) != simdjson::SUCCESS) return WrongType(e, field, "int64");
  out = v;
  return {};
}

Status SetDouble(element e, std::string_view field, double& out) {
  if (e.is_null()) return {};
  double v = 0;
  if (e.get(v) != simdjson::SUCCESS) return WrongType(e, field, "float64");
  out = v;
  return {};
}

// Visits the members of an object (a null value visits nothing). Members are
// visited in document order, so a repeated key ends with its last value.
template <typename F>
Status ForEachMember(element e, std::string_view field, std::string_view type, F&& f) {
  if (e.is_null()) return {};
  simdjson::dom::object obj;
  if (e.get(obj) != simdjson::SUCCESS) return WrongType(e, field, type);
  for (auto [key, value] : obj) {
    Status s = f(key, value);
    if (!s) return s;
  }
  return {};
}

Status DecodeInto(element e, Tracing& out) {
  return ForEachMember(e, "tracing", "Tracing", [&](std::string_view key, element v) -> Status {
    if (key == "type") return SetString(v, "tracing.type", out.Type);
    if (key == "value") return SetString(v, "tracing.value", out.Value);
    return {};
  });
}

Status DecodeInto(element e, NextEventResponse& out) {
  return ForEachMember(e, "event", "NextEventResponse", [&](std::string_view key, element v) -> Status {
    if (key == "eventType") return SetString(v, "eventType", out.EventType);
    if (key == "deadlineMs") return SetInt64(v, "deadlineMs", out.DeadlineMs);
    if (key == "requestId") return SetString(v, "requestId", out.RequestID);
    if (key == "invokedFunctionArn") return SetString(v, "invokedFunctionArn", out.InvokedFunctionArn);
    if (key == "tracing") return DecodeInto(v, out.Tracing);
    return {};
  });
}

Status DecodeInto(element e, RegisterResponse& out) {
  return ForEachMember(e, "registration", "RegisterResponse", [&](std::string_view key, element v) -> Status {
    if (key == "functionName") return SetString(v, "functionName", out.FunctionName);
    if (key == "functionVersion") return SetString(v, "functionVersion", out.FunctionVersion);
    if (key == "handler") return SetString(v, "handler", out.Handler);
    return {};
  });
}

Status DecodeInto(element e, TelemetryApiEventMetrics& out) {
  return ForEachMember(e, "record.metrics", "TelemetryApiEventMetrics", [&](std::string_view key, element v) -> Status {
    if (key == "durationMs") return SetDouble(v, "record.metrics.durationMs", out.DurationMs);
    return {};
  });
}

Status DecodeInto(element e, TelemetryApiEventRecord& out) {
  return ForEachMember(e, "record", "TelemetryApiEventRecord", [&](std::string_view key, element v) -> Status {
    if (key == "requestId") return SetString(v, "record.requestId", out.RequestId);
    if (key == "name") return SetString(v, "record.name", out.Name);
    if (key == "metrics") return DecodeInto(v, out.Metrics);
    return {};
  });
}

Status DecodeInto(element e, TelemetryApiEvent& out) {
  return ForEachMember(e, "event", "TelemetryApiEvent", [&](std::string_view key, element v) -> Status {
    if (key == "time") return SetString(v, "time", out.Time);
    if (key == "type") return SetString(v, "type", out.Type);
    if (key == "record") return DecodeInto(v, out.Record);
    return {};
  });
}

// simdjson rejects integer literals of more than 20 digits, which JSON allows
// (a key we ignore may hold one, and a float field may be written that way).
// Giving each such literal a fraction makes it a double: a float field then
// reads it, an int64 field still refuses it, and an ignored key ignores it.
// Returns an empty string when there is nothing to rewrite.
std::string WidenLongIntegers(std::string_view json) {
  std::string out;
  bool changed = false;
  bool inString = false;
  size_t i = 0;
  while (i < json.size()) {
    char c = json[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < json.size()) {
        out += json[++i];
      } else if (c == '"') {
        inString = false;
      }
      ++i;
      continue;
    }
    if (c == '"') {
      inString = true;
      out += c;
      ++i;
      continue;
    }
    bool startsNumber = (c >= '0' && c <= '9') || c == '-';
    bool afterDelimiter = i == 0 || std::string_view("[{,: \t\r\n").find(json[i - 1]) != std::string_view::npos;
    if (!startsNumber || !afterDelimiter) {
      out += c;
      ++i;
      continue;
    }
    size_t start = i;
    if (json[i] == '-') ++i;
    size_t digits = 0;
    while (i < json.size() && json[i] >= '0' && json[i] <= '9') {
      ++i;
      ++digits;
    }
    out.append(json.substr(start, i - start));
    bool integer = i == json.size() || (json[i] != '.' && json[i] != 'e' && json[i] != 'E');
    if (integer && digits > 19) {
      out += ".0";
      changed = true;
    }
  }
  if (!changed) out.clear();
  return out;
}

Result<element> Parse(simdjson::dom::parser& parser, std::string_view json) {
  if (json.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Error("unexpected end of JSON input");
  }
  element root;
  auto err = parser.parse(json.data(), json.size()).get(root);
  if (err == simdjson::NUMBER_ERROR) {
    // The document keeps no pointer into the text it was parsed from.
    std::string wide = WidenLongIntegers(json);
    if (!wide.empty() && parser.parse(wide.data(), wide.size()).get(root) == simdjson::SUCCESS) return root;
  }
  if (err != simdjson::SUCCESS) return Error(fmt::format("invalid JSON: {}", simdjson::error_message(err)));
  return root;
}

template <typename T>
Result<T> DecodeOne(std::string_view json) {
  simdjson::dom::parser parser;
  auto root = Parse(parser, json);
  if (!root) return root.error();
  T out{};
  if (Status s = DecodeInto(*root, out); !s) return s.error();
  return out;
}

template <typename T>
Status DecodeBatch(std::string_view json, const std::function<void(size_t)>& validated,
                   const std::function<void(const T&)>& each) {
  // One parser per thread: batches arrive on several connections at once, and
  // a parser keeps its buffers from one batch to the next. A consumer that
  // decodes another batch on the same thread gets a parser of its own, since
  // the outer batch still walks the first one's document.
  thread_local simdjson::dom::parser cached;
  thread_local bool cachedInUse = false;
  std::optional<simdjson::dom::parser> nested;
  simdjson::dom::parser& parser = cachedInUse ? nested.emplace() : cached;
  struct InUse {
    bool& flag;
    bool previous;
    ~InUse() { flag = previous; }
  } inUse{cachedInUse, cachedInUse};
  cachedInUse = true;
  auto root = Parse(parser, json);
  if (!root) return root.error();
  if (root->is_null()) {
    if (validated) validated(0);
    return {};
  }
  simdjson::dom::array array;
  if (root->get(array) != simdjson::SUCCESS) {
    return Error(fmt::format("json: cannot unmarshal {} into a batch of events", TypeName(root->type())));
  }
  // First pass validates every element, so that a bad element anywhere keeps
  // the whole batch from the consumer.
  size_t count = 0;
  {
    T scratch{};
    for (element e : array) {
      scratch = T{};
      if (Status s = DecodeInto(e, scratch); !s) return s;
      ++count;
    }
  }
  if (validated) validated(count);
  T record{};
  for (element e : array) {
    record = T{};
    (void)DecodeInto(e, record);
    each(record);
  }
  return {};
}

}  // namespace

Result<NextEventResponse> DecodeNextEventResponse(std::string_view json) {
  return DecodeOne<NextEventResponse>(json);
}

Result<RegisterResponse> DecodeRegisterResponse(std::string_view json) { return DecodeOne<RegisterResponse>(json); }

Status DecodeNextEventBatch(std::string_view json, const std::function<void(const NextEventResponse&)>& each) {
  return DecodeBatch<NextEventResponse>(json, nullptr, each);
}

Status DecodeTelemetryBatch(std::string_view json, const std::function<void(const TelemetryApiEvent&)>& each) {
  return DecodeBatch<TelemetryApiEvent>(json, nullptr, each);
}

Status DecodeNextEventBatch(std::string_view json, const std::function<void(size_t)>& validated,
                            const std::function<void(const NextEventResponse&)>& each) {
  return DecodeBatch<NextEventResponse>(json, validated, each);
}

Status DecodeTelemetryBatch(std::string_view json, const std::function<void(size_t)>& validated,
                            const std::function<void(const TelemetryApiEvent&)>& each) {
  return DecodeBatch<TelemetryApiEvent>(json, validated, each);
}

}  // namespace zx::lambda

#include "lambda/telemetry_client.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "base/json_string.h"
#include "base/log.h"

namespace zx::lambda::telemetryapi {
namespace {

struct BufferingCfg {
  std::uint32_t MaxItems = 0;
  std::uint32_t MaxBytes = 0;
  std::uint32_t TimeoutMS = 0;
};

struct Destination {
  std::string Protocol;
  std::string URI;
  std::string HttpMethod;
  std::string Encoding;
};

struct SubscribeRequest {
  std::string SchemaVersion;
  std::vector<std::string> EventTypes;
  telemetryapi::BufferingCfg BufferingCfg;
  telemetryapi::Destination Destination;
};

SubscribeRequest platformEventsTo(const std::string& listenerUri, std::string_view schemaVersion, bool functionLogs) {
  std::vector<std::string> types = {"platform"};
  if (functionLogs) types.emplace_back("function");
  return SubscribeRequest{
      .SchemaVersion = std::string(schemaVersion),
      .EventTypes = std::move(types),
      // At most 1000 events or 256 KiB per batch, held at most 100 ms. Both
      // sizes are the schema's minimums, which it includes ("must be >= 1000",
      // 262144..1048576): valid everywhere. They stay there on purpose: a
      // push may carry up to twice maxBytes, and every byte of it is memory
      // of the function's own (128 MB functions included), read and decoded
      // at once; a smaller batch only means one more POST on loopback.
      .BufferingCfg = {.MaxItems = 1000,
                       .MaxBytes = 262144,
                       .TimeoutMS = static_cast<std::uint32_t>(kBufferingTimeout.count())},
      .Destination = {.Protocol = "HTTP", .URI = listenerUri, .HttpMethod = "POST", .Encoding = "JSON"},
  };
}

// A JSON writer for the one fixed-shape body this client sends.
class JsonWriter {
 public:
  Status String(std::string_view s) {
    if (auto bad = FirstInvalidUtf8(s)) return Error(fmt::format("json: invalid UTF-8 at byte {} of a string", *bad));
    AppendJsonString(out_, s);
    return {};
  }
  Status Key(std::string_view key) {
    Comma();
    Status s = String(key);
    out_ += ':';
    first_ = true;  // the value that follows takes no comma
    return s;
  }
  Status StringValue(std::string_view s) {
    Comma();
    return String(s);
  }
  void Number(std::uint32_t n) {
    Comma();
    out_ += std::to_string(n);
  }
  void Open(char bracket) {
    Comma();
    out_ += bracket;
    first_ = true;
  }
  void Close(char bracket) {
    out_ += bracket;
    first_ = false;
  }
  std::string Take() { return std::move(out_); }

 private:
  void Comma() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  std::string out_;
  bool first_ = true;
};

// Compact, keys in declaration order.
Result<std::string> marshal(const SubscribeRequest& r) {
  JsonWriter w;
  Status s;
  auto keep = [&](Status next) {
    if (s.ok() && !next.ok()) s = std::move(next);
  };
  w.Open('{');
  keep(w.Key("schemaVersion"));
  keep(w.StringValue(r.SchemaVersion));
  keep(w.Key("types"));
  w.Open('[');
  for (const auto& t : r.EventTypes) keep(w.StringValue(t));
  w.Close(']');
  keep(w.Key("buffering"));
  w.Open('{');
  keep(w.Key("maxItems"));
  w.Number(r.BufferingCfg.MaxItems);
  keep(w.Key("maxBytes"));
  w.Number(r.BufferingCfg.MaxBytes);
  keep(w.Key("timeoutMs"));
  w.Number(r.BufferingCfg.TimeoutMS);
  w.Close('}');
  keep(w.Key("destination"));
  w.Open('{');
  keep(w.Key("protocol"));
  keep(w.StringValue(r.Destination.Protocol));
  keep(w.Key("URI"));
  keep(w.StringValue(r.Destination.URI));
  keep(w.Key("method"));
  keep(w.StringValue(r.Destination.HttpMethod));
  keep(w.Key("encoding"));
  keep(w.StringValue(r.Destination.Encoding));
  w.Close('}');
  w.Close('}');
  if (!s) return s.error();
  return w.Take();
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The first letter and every letter after a hyphen in upper case, the rest in
// lower case. A name that is not a valid header name is left as it is.
std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (char c : out) {
    if (!isTokenChar(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

TelemetryClient::TelemetryClient(std::string baseUrl) : baseUrl_(std::move(baseUrl)) {}

TelemetryClient NewClient(std::string_view runtimeApi) {
  return TelemetryClient(fmt::format("http://{}/2022-07-01/telemetry", runtimeApi));
}

Result<http::local::Response> httpPutWithHeaders(Context& ctx, http::local::Client& client, const std::string& url,
                                                 const std::string& data,
                                                 const std::vector<http::local::Header>* headers) {
  http::local::Request req;
  req.method = "PUT";
  req.url = url;
  req.body = data;
  // The status line and headers are the answer; a body that breaks off later
  // is the caller's to judge.
  req.keepPartialResponse = true;
  req.headers.push_back({"Content-Type", "application/json"});
  if (headers != nullptr) {
    for (const auto& h : *headers) {
      std::string name = canonicalHeaderKey(h.name);
      std::erase_if(req.headers, [&](const http::local::Header& old) { return equalsIgnoreCase(old.name, name); });
      req.headers.push_back({std::move(name), h.value});
    }
  }
  // The client refuses a name or value that holds CR, LF or NUL.
  return client.Send(req, &ctx);
}

Refusal ReadRefusal(std::string_view body) {
  // The body's text, not its JSON: Lambda's emulator has answered with
  // unescaped quotes inside errorMessage. Destination first: a message about
  // the URI may quote the whole request, schema version included.
  std::string lower(body);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find("destination") != std::string::npos) return Refusal::Destination;
  if (lower.find("schemaversion") != std::string::npos || lower.find("schema version") != std::string::npos) {
    return Refusal::SchemaVersion;
  }
  return Refusal::Other;
}

Result<SubscribeResponse> TelemetryClient::Subscribe(Context& ctx, const std::string& extensionId,
                                                     const std::string& listenerUri, const SubscribeOptions& options) {
  int status = 0;
  auto first = SubscribeOnce(ctx, extensionId, listenerUri, options.schemaVersion, options.functionLogs, status);
  if (first || options.fallbackSchemaVersion.empty() || status != 400) return first;
  if (ReadRefusal(lastAnswer_.body) != Refusal::SchemaVersion) return first;
  AppLog().Warn(fmt::format("[client:Subscribe] Schema {} refused; subscribing with {}", options.schemaVersion,
                            options.fallbackSchemaVersion));
  return SubscribeOnce(ctx, extensionId, listenerUri, options.fallbackSchemaVersion, options.functionLogs, status);
}

Result<SubscribeResponse> TelemetryClient::SubscribeOnce(Context& ctx, const std::string& extensionId,
                                                         const std::string& listenerUri, std::string_view schemaVersion,
                                                         bool functionLogs, int& status) {
  auto body = marshal(platformEventsTo(listenerUri, schemaVersion, functionLogs));
  if (!body) return body.error().wrap("Failed to marshal SubscribeRequest");

  const std::vector<http::local::Header> headers = {{"Lambda-Extension-Identifier", extensionId}};
  AppLog().Info("[client:Subscribe] Subscribing using baseUrl:" + baseUrl_);
  auto resp = httpPutWithHeaders(ctx, httpClient_, baseUrl_, *body, &headers);
  lastAnswer_ = resp ? SubscribeAnswer{static_cast<int>(resp->status), resp->body} : SubscribeAnswer{};
  if (!resp) {
    AppLog().Error("[client:Subscribe] Subscription failed:" + resp.error().message());
    return resp.error();
  }
  status = static_cast<int>(resp->status);
  if (resp->status == 202) {
    AppLog().Error(
        "[client:Subscribe] Subscription failed. Logs API is not supported! Is this extension running in a local "
        "sandbox?");
  } else if (resp->status != 200) {
    AppLog().Error("[client:Subscribe] Subscription failed");
    if (!resp->bodyError.empty()) {
      return Error(fmt::format("{} failed: {}[{}]", baseUrl_, resp->status, resp->statusText));
    }
    return Error(fmt::format("{} failed: {}[{}] {}", baseUrl_, resp->status, resp->statusText, resp->body));
  }
  // A body that broke off on success is used as far as it came.
  AppLog().Info("[client:Subscribe] Subscription success:" + resp->body);
  return SubscribeResponse{std::move(resp->body), std::string(schemaVersion), resp->status != 202};
}

}  // namespace zx::lambda::telemetryapi

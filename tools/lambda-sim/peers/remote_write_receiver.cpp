#include "lambda-sim/peers/remote_write_receiver.h"

#include <httplib.h>
#include <snappy.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "prometheusRemoteWrite.pb.h"

namespace zx::sim {
namespace {

namespace pb = ::com::zelkor::lumeth::prometheus::protobuf;

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The first broken rule of a series, as a Prometheus server would see it.
std::string CheckLabels(const ReceivedSeries& s) {
  bool hasName = false;
  for (std::size_t i = 0; i < s.labels.size(); ++i) {
    const auto& [name, value] = s.labels[i];
    if (name.empty()) return "empty label name";
    if (value.empty()) return fmt::format("label {} has an empty value", name);
    if (i > 0 && !(s.labels[i - 1].first < name)) {
      return fmt::format("labels not sorted or repeated: {} after {}", name, s.labels[i - 1].first);
    }
    hasName = hasName || name == "__name__";
  }
  if (!hasName) return "series without __name__";
  if (s.samples.empty()) return "series without samples";
  return {};
}

}  // namespace

std::string RemoteWriteRecord::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (SameName(h.name, name)) return h.value;
  }
  return {};
}

std::size_t RemoteWriteRecord::HeaderCount(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const http::Header& h) { return SameName(h.name, name); }));
}

RemoteWriteReceiver::RemoteWriteReceiver(RemoteWriteReceiverOptions options)
    : options_(std::move(options)), answers_(options_.answers) {}

Result<std::unique_ptr<RemoteWriteReceiver>> RemoteWriteReceiver::Start(RemoteWriteReceiverOptions options) {
  std::unique_ptr<RemoteWriteReceiver> self(new RemoteWriteReceiver(std::move(options)));
  const RemoteWriteReceiverOptions& o = self->options_;
  auto server = MakeTlsServer(o.certFile, o.keyFile, "remote-write receiver");
  if (!server) return server.error();
  // Headers and body leave in separate writes: without this, delayed ACKs
  // stall every answer by tens of milliseconds.
  (*server)->set_tcp_nodelay(true);
  // Backends keep a connection for many requests (a reverse proxy's default is
  // 1000, a Go server's is no limit); cpp-httplib's default of 5 would make
  // every fifth export pay a new TLS handshake.
  (*server)->set_keep_alive_max_count(1000);

  RemoteWriteReceiver* raw = self.get();
  auto handler = [raw](const httplib::Request& req, httplib::Response& res) { raw->Handle(req, res); };
  // Every method and path reaches the handler, so that wrong ones are recorded.
  (*server)->Post(".*", handler).Put(".*", handler).Get(".*", handler).Patch(".*", handler).Delete(".*", handler);

  if (auto started = self->server_.Start(std::move(*server), o.host, o.port, "remote-write receiver"); !started) {
    return started.error();
  }
  return self;
}

RemoteWriteReceiver::~RemoteWriteReceiver() { Stop(); }

void RemoteWriteReceiver::Stop() { server_.Stop(); }

std::string RemoteWriteReceiver::Site() const { return fmt::format("{}:{}", options_.host, server_.port()); }

void RemoteWriteReceiver::ScriptAnswers(std::vector<ReceiverAnswer> answers) {
  std::lock_guard lock(mutex_);
  answers_ = std::move(answers);
  nextAnswer_ = 0;
}

std::vector<RemoteWriteRecord> RemoteWriteReceiver::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t RemoteWriteReceiver::RequestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

ReceiverAnswer RemoteWriteReceiver::NextAnswer() {
  if (answers_.empty()) return ReceiverAnswer{};
  const ReceiverAnswer& a = answers_[std::min(nextAnswer_, answers_.size() - 1)];
  ++nextAnswer_;
  return a;
}

std::pair<int, std::string> RemoteWriteReceiver::Check(const httplib::Request& req, RemoteWriteRecord& record) const {
  if (req.path != options_.path) return {404, fmt::format("no such path {}", req.path)};
  if (req.method != "POST") return {405, fmt::format("method {} not allowed", req.method)};

  if (options_.authorize) {
    if (auto refusal = options_.authorize(req, record); refusal.first != 0) return refusal;
  } else {
    const std::string auth = record.Header("Authorization");
    if (record.HeaderCount("Authorization") != 1 || auth.rfind("Bearer ", 0) != 0) {
      return {401, "missing bearer token"};
    }
    if (!options_.token.empty() && auth != "Bearer " + options_.token) return {401, "wrong bearer token"};
  }

  struct Expected {
    std::string_view name;
    std::string_view value;
  };
  for (const Expected& e : {Expected{"Content-Encoding", "snappy"}, Expected{"Content-Type", "application/x-protobuf"},
                            Expected{"X-Prometheus-Remote-Write-Version", "0.1.0"}}) {
    if (record.HeaderCount(e.name) != 1 || record.Header(e.name) != e.value) {
      return {400, fmt::format("header {} must be {:?} once, got {:?}", e.name, e.value, record.Header(e.name))};
    }
  }
  if (record.Header("User-Agent").empty()) return {400, "no User-Agent"};

  std::string raw;
  if (!snappy::Uncompress(req.body.data(), req.body.size(), &raw)) return {400, "body is not Snappy block format"};
  pb::WriteRequest wr;
  if (!wr.ParseFromString(raw)) return {400, "body is not a WriteRequest"};
  for (const auto& ts : wr.timeseries()) {
    ReceivedSeries& s = record.series.emplace_back();
    for (const auto& l : ts.labels()) s.labels.emplace_back(l.name(), l.value());
    for (const auto& sample : ts.samples()) s.samples.emplace_back(sample.value(), sample.timestamp());
    for (const auto& e : ts.exemplars()) {
      ReceivedExemplar& x = s.exemplars.emplace_back();
      for (const auto& l : e.labels()) x.labels.emplace_back(l.name(), l.value());
      x.value = e.value();
      x.timestampMs = e.timestamp();
    }
  }
  for (const auto& m : wr.metadata()) {
    record.metadata.push_back(ReceivedMetadata{m.type(), m.metric_family_name(), m.help(), m.unit()});
  }
  for (const ReceivedSeries& s : record.series) {
    if (std::string why = CheckLabels(s); !why.empty()) return {400, why};
  }
  return {0, {}};
}

namespace {

std::string HttpDate(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

}  // namespace

void RemoteWriteReceiver::Handle(const httplib::Request& req, httplib::Response& res) {
  RemoteWriteRecord record;
  record.method = req.method;
  record.path = req.path;
  record.httpVersion = req.version;
  for (const auto& [name, value] : req.headers) {
    // The server adds the connection's addresses as pseudo-headers.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    record.headers.push_back({name, value});
  }
  record.remoteAddr = req.remote_addr;
  record.remotePort = req.remote_port;
  record.body = req.body;

  std::string head;
  if (options_.echoHead) {
    head = fmt::format("{} {} {}\r\n", req.method, req.path, req.version);
    for (const http::Header& h : record.headers) head += fmt::format("{}: {}\r\n", h.name, h.value);
  }
  auto [refusal, why] = Check(req, record);
  ReceiverAnswer answer;
  {
    std::lock_guard lock(mutex_);
    if (refusal != 0) {
      record.problem = why;
      answer = ReceiverAnswer{refusal, why, false};
    } else if (auto forced = options_.intercept ? options_.intercept() : std::nullopt) {
      answer = std::move(*forced);
    } else {
      answer = NextAnswer();
    }
    record.status = answer.status;
    requests_.push_back(std::move(record));
  }
  if (!head.empty() && (answer.status < 200 || answer.status > 299)) answer.body += "\n" + head;
  if (answer.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));

  res.status = answer.status;
  // As every AWS endpoint does: a client whose signatures are refused for
  // their time learns the right time from here.
  res.set_header("Date", HttpDate(std::chrono::system_clock::now()));
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);
  if (answer.truncateBody) {
    // Headers and part of the body go out, then the provider fails and the
    // server closes the connection.
    res.set_content_provider(answer.body.size() + 64, "text/plain",
                             [body = answer.body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0 && !body.empty()) sink.write(body.data(), body.size());
                               return false;
                             });
  } else if (!answer.body.empty()) {
    res.set_content(answer.body, "text/plain");
  }
}

}  // namespace zx::sim

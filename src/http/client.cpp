#include "http/client.h"

#include <curl/curl.h>
#include <dirent.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "http/ca_bundle.h"

namespace zx::http {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ShareDeleter {
  void operator()(CURLSH* h) const { curl_share_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SharePtr = std::unique_ptr<CURLSH, ShareDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Per-transfer state reached from libcurl's callbacks.
struct Transfer {
  Response response;
  std::size_t maxBytes = 0;
  bool tooLarge = false;
  std::size_t keepBytes = 0;  // 0: read the whole body
  bool cut = false;
  std::size_t maxHeaderBytes = 0;
  std::size_t headerBytes = 0;
  bool headerTooLarge = false;
  bool headersDone = false;  // the blank line after the final header section
  const Request* request = nullptr;
  std::size_t sent = 0;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->keepBytes > 0) {
    const std::size_t room = t->keepBytes - t->response.body.size();  // body.size() <= keepBytes
    t->response.body.append(data, std::min(len, room));
    if (len <= room) return len;
    t->cut = true;
    return 0;  // aborts the transfer: libcurl closes the connection, nothing more is read
  }
  if (len > t->maxBytes - t->response.body.size()) {  // body.size() <= maxBytes
    t->tooLarge = true;
    return 0;
  }
  t->response.body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // Counted over every header section (interim answers included).
  t->headerBytes += len;
  if (t->headerBytes > t->maxHeaderBytes) {
    t->headerTooLarge = true;
    return 0;
  }
  std::string_view line = Trim(std::string_view(data, len));
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after a 100 Continue or a redirect): start over.
    t->response.headers.clear();
    t->response.statusText.clear();
    t->headersDone = false;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) t->response.statusText = std::string(Trim(line.substr(sp + 1)));
  } else if (line.empty()) {
    t->headersDone = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response.headers.push_back(
        {std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1)))});
  }
  return len;
}

// The body is supplied afresh from the same bytes for every (re)send.
size_t OnRead(char* buffer, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string& body = t->request->body;
  size_t len = std::min(size * n, body.size() - t->sent);
  std::copy_n(body.data() + t->sent, len, buffer);
  t->sent += len;
  return len;
}

int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > t->request->body.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t->sent = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

std::string MethodWord(std::string_view method) {
  // Error texts name the method as "Get", "Post", "Put".
  std::string m(method);
  for (size_t i = 1; i < m.size(); ++i) m[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[i])));
  return m;
}

bool FileExists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

// A directory OpenSSL can look roots up in by subject hash: it holds at least
// one "<8 hex digits>.<n>" entry.
bool IsHashedCaDir(const char* path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path), &::closedir);
  if (!dir) return false;
  while (const dirent* e = ::readdir(dir.get())) {
    std::string_view name(e->d_name);
    if (name.size() < 10 || name[8] != '.') continue;
    auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    if (std::all_of(name.begin(), name.begin() + 8, isHex) && std::all_of(name.begin() + 9, name.end(), isDigit)) {
      return true;
    }
  }
  return false;
}

// Called by libcurl for each new connection's TLS context, before its
// handshake: the context's store looks roots up in the bundle.
CURLcode AttachCaBundle(CURL* /*easy*/, void* sslContext, void* bundle) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  return static_cast<const CaBundle*>(bundle)->AttachTo(store) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

void GlobalInit() {
  // Called lazily, with other threads running. libcurl documents
  // curl_global_init as thread-safe since 7.84.0 when curl_version_info()
  // reports the CURL_VERSION_THREADSAFE feature bit (Debian 12's 7.88.1 and the
  // layer's build of the same source do); call_once keeps our own callers to
  // one call either way.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> Response::FindHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualsIgnoreCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

CaPaths SystemCaPaths() {
  CaPaths paths;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  if (file != nullptr && *file != '\0') paths.file = file;
  if (dir != nullptr && *dir != '\0') {
    // Go accepts a colon-separated list; libcurl takes one directory.
    std::string_view d(dir);
    paths.dir = std::string(d.substr(0, d.find(':')));
  }
  if (!paths.file.empty() || !paths.dir.empty()) return paths;
  // A hashed directory first: the roots a handshake needs are read one by one
  // when it needs them, instead of parsing a whole bundle (about 150
  // certificates) at the first connection.
  static constexpr std::array kHashedDirs = {
      "/etc/ssl/certs",                                  // Debian, Ubuntu, Alpine, SUSE
      "/etc/pki/ca-trust/extracted/pem/directory-hash",  // Fedora and its kin
  };
  for (const char* hashed : kHashedDirs) {
    if (IsHashedCaDir(hashed)) {
      paths.dir = hashed;
      return paths;
    }
  }
  static constexpr std::array kBundles = {
      "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu
      "/etc/pki/tls/certs/ca-bundle.crt",                   // Amazon Linux, Fedora, RHEL
      "/etc/ssl/ca-bundle.pem",                             // openSUSE
      "/etc/pki/tls/cacert.pem",                            // OpenELEC
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
      "/etc/ssl/cert.pem",                                  // Alpine
  };
  for (const char* bundle : kBundles) {
    if (FileExists(bundle)) {
      paths.file = bundle;
      break;
    }
  }
  if (paths.file.empty()) paths.dir = "/etc/ssl/certs";
  return paths;
}

struct Client::Impl {
  ClientOptions options;
  SharePtr share;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // Idle transfers kept for reuse; each pairs an easy handle with its own multi
  // handle so that a waiting transfer can be woken by curl_multi_wakeup.
  struct Slot {
    MultiPtr multi;
    EasyPtr easy;
  };
  std::mutex poolMutex;
  std::vector<std::unique_ptr<Slot>> pool;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].unlock();
  }

  std::unique_ptr<Slot> TakeSlot() {
    {
      std::lock_guard lock(poolMutex);
      if (!pool.empty()) {
        auto slot = std::move(pool.back());
        pool.pop_back();
        return slot;
      }
    }
    auto slot = std::make_unique<Slot>();
    slot->multi.reset(curl_multi_init());
    slot->easy.reset(curl_easy_init());
    if (!slot->multi || !slot->easy) return nullptr;
    return slot;
  }

  void ReturnSlot(std::unique_ptr<Slot> slot) {
    std::lock_guard lock(poolMutex);
    pool.push_back(std::move(slot));
  }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->options = std::move(options);
  impl_->share.reset(curl_share_init());
  if (impl_->share) {
    CURLSH* sh = impl_->share.get();
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Impl::Lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

Client::~Client() {
  // Transfers must go before the share they use.
  impl_->pool.clear();
}

Result<Response> Client::Perform(const Request& request, Context* ctx) const {
  const std::string prefix = fmt::format("{} \"{}\"", MethodWord(request.method), request.url);
  if (ctx != nullptr && ctx->IsCancelled()) return Error(prefix + ": context canceled");

  auto slot = impl_->TakeSlot();
  if (!slot) return Error(prefix + ": cannot create a transfer");
  CURL* easy = slot->easy.get();
  CURLM* multi = slot->multi.get();
  const ClientOptions& o = impl_->options;

  curl_easy_reset(easy);
  Transfer t;
  t.maxBytes = o.maxResponseBytes;
  t.keepBytes = request.keepBodyBytes;
  t.maxHeaderBytes = o.maxHeaderBytes;
  t.request = &request;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  if (impl_->share) curl_easy_setopt(easy, CURLOPT_SHARE, impl_->share.get());

  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    auto size = static_cast<curl_off_t>(request.body.size());
    if (request.method == "POST") {
      // The body straight from the request, which outlives the transfer: a
      // small one leaves in the same write (and TLS record) as the head.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    } else {
      curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &OnRead);
      curl_easy_setopt(easy, CURLOPT_READDATA, &t);
      curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &OnSeek);
      curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
      curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, size);
    }
  }

  if (o.proxyFromEnvironment) {
    // libcurl reads http_proxy, https_proxy/HTTPS_PROXY and no_proxy/NO_PROXY itself.
  } else {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  }
  const auto connectTimeout = request.connectTimeout.count() > 0 ? request.connectTimeout : o.connectTimeout;
  if (connectTimeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout.count()));
  }
  const auto requestTimeout = request.timeout.count() > 0 ? request.timeout : o.requestTimeout;
  if (requestTimeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(requestTimeout.count()));
  }
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   o.http2 ? static_cast<long>(CURL_HTTP_VERSION_2TLS) : static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (o.tcpKeepAlive.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.tcpKeepAlive.count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.tcpKeepAlive.count()));
  }
  if (o.maxIdleConnections > 0) curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, o.maxIdleConnections);
  if (o.idleTimeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idleTimeout.count()));
  }
  if (o.expect100Timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(o.expect100Timeout.count()));
  }
  if (!o.userAgent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, o.userAgent.c_str());
  if (o.caPaths) {
    // A bundle's roots are looked up by subject as handshakes need them
    // (ca_bundle.h), for the backend and for an HTTPS proxy alike; libcurl
    // loads whole a file the index does not take. Without a file, NULL keeps libcurl from loading
    // its built-in bundle beside the directory.
    // With a directory too, the file is loaded whole: libcurl attaches its
    // directory lookup to the store in an order that differs between its
    // versions, and the bundle's roots must not be searched after it.
    const CaBundle* bundle = nullptr;
    if (!o.caPaths->file.empty() && o.caPaths->dir.empty()) {
      if (auto shared = CaBundle::Shared(o.caPaths->file)) bundle = *shared;
    }
    curl_easy_setopt(easy, CURLOPT_CAINFO,
                     o.caPaths->file.empty() || bundle != nullptr ? nullptr : o.caPaths->file.c_str());
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, bundle != nullptr ? &AttachCaBundle : nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, bundle);
    if (!o.caPaths->dir.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, o.caPaths->dir.c_str());
  }

  SlistPtr headers;
  bool hasExpect = false;
  for (const auto& h : request.headers) {
    if (EqualsIgnoreCase(h.name, "Expect")) hasExpect = true;
    // libcurl reads "Name:" as "remove Name" and "Name;" as an empty header.
    std::string line = h.remove ? h.name + ":" : h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return Error(prefix + ": out of memory");
    (void)headers.release();
    headers.reset(next);
  }
  if (!hasExpect && request.method != "GET") {
    // Only ask for 100-continue when the caller does; libcurl would add it to
    // every larger body and stall on servers that never answer it.
    curl_slist* next = curl_slist_append(headers.get(), "Expect:");
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

  // Run the transfer on its multi handle so that cancellation can wake it.
  std::atomic<bool> cancelled{false};
  CURLcode result = CURLE_OK;
  {
    ScopedCancelCallback wake(ctx, [&] {
      cancelled.store(true);
      curl_multi_wakeup(multi);
    });
    curl_multi_add_handle(multi, easy);
    int running = 1;
    while (running > 0 && !cancelled.load()) {
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(multi, easy);
        return Error(fmt::format("{}: {}", prefix, curl_multi_strerror(mc)));
      }
      if (running == 0 || cancelled.load()) break;
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(multi, easy);
        return Error(fmt::format("{}: {}", prefix, curl_multi_strerror(mc)));
      }
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    curl_multi_remove_handle(multi, easy);
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);

  if (cancelled.load()) {
    // The slot's connection may be mid-request: drop it rather than reuse it.
    return Error(prefix + ": context canceled");
  }
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  std::string failure;
  if (t.tooLarge) {
    failure = "response body too large";
  } else if (t.headerTooLarge || (result == CURLE_OUT_OF_MEMORY && !t.headersDone)) {
    // libcurl says "Out of memory" when a single header line passes its own
    // limit; what went wrong is the peer's header, not our memory.
    failure = fmt::format("response header too large (more than {} KiB)",
                          t.headerTooLarge ? o.maxHeaderBytes / 1024 : std::size_t{100});
  } else if (t.cut) {
    t.response.bodyCut = true;
  } else if (result != CURLE_OK) {
    failure = errbuf[0] != '\0' ? std::string(Trim(errbuf)) : curl_easy_strerror(result);
  }
  if (!failure.empty()) {
    if (!request.keepPartialResponse || !t.headersDone || code == 0) {
      impl_->ReturnSlot(std::move(slot));
      return Error(fmt::format("{}: {}", prefix, failure));
    }
    t.response.bodyError = fmt::format("{}: {}", prefix, failure);
  }
  t.response.status = code;
  std::string_view text = t.response.statusText;
  // HTTP/2 carries no reason phrase; a missing one gets the standard phrase.
  if (text.find(' ') == std::string_view::npos) {
    auto reason = ReasonPhrase(code);
    t.response.statusText = reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, reason);
  }
  impl_->ReturnSlot(std::move(slot));
  return std::move(t.response);
}

void Client::CloseIdleConnections() {
  std::vector<std::unique_ptr<Impl::Slot>> idle;
  {
    std::lock_guard lock(impl_->poolMutex);
    idle.swap(impl_->pool);
  }
  // Destroyed outside the lock: each closes its connections.
}

std::string_view ReasonPhrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace zx::http

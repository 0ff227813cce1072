// Name lookups for the static layer program, linked in with -Wl,--wrap=<name>
// so that every caller (the listener's bind, OpenSSL, c-ares, anything else)
// lands here instead of glibc.
//
// A statically linked glibc resolves host names through NSS modules that it
// loads at run time from the machine it runs on; on Amazon Linux those belong
// to another glibc, which a static program cannot load safely. So nothing here
// reaches NSS: numeric addresses go to glibc with AI_NUMERICHOST and
// AI_NUMERICSERV (pure parsing, no lookup), and names go to c-ares, which reads
// /etc/hosts and /etc/resolv.conf itself. Service names (as opposed to port
// numbers) would need the services database and are refused.
//
// The result list is built the way glibc builds its own (each node one
// malloc'd block holding the addrinfo and its address, the canonical name
// malloc'd apart), so the caller frees it with glibc's freeaddrinfo.
//
// Thread-safe: each call uses its own c-ares channel; the library is
// initialised once.
#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern "C" int __real_getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                                  struct addrinfo** res);
extern "C" int __wrap_getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                                  struct addrinfo** res);
extern "C" struct hostent* __wrap_gethostbyname(const char* name);
extern "C" struct servent* __wrap_getservbyname(const char* name, const char* proto);
extern "C" int __wrap_getservbyport_r(int port, const char* proto, struct servent* result, char* buf, size_t len,
                                      struct servent** out);
extern "C" void* __wrap_dlopen(const char* file, int mode);

namespace {

// c-ares gives up on its own after its retries (resolv.conf's timeout and
// attempts); this bounds one wait for socket activity.
constexpr int kMaxPollMs = 1000;

bool ParsePort(const char* service, in_port_t* port) {
  if (service == nullptr) {
    *port = 0;
    return true;
  }
  if (*service == '\0') return false;
  unsigned long v = 0;
  for (const char* p = service; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<unsigned long>(*p - '0');
    if (v > 65535) return false;
  }
  *port = htons(static_cast<uint16_t>(v));
  return true;
}

struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  ares_addrinfo* result = nullptr;
};

void OnResult(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* lookup = static_cast<Lookup*>(arg);
  lookup->done = true;
  lookup->status = status;
  lookup->result = result;
}

int ToEai(int aresStatus) {
  switch (aresStatus) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
      return EAI_NONAME;
    case ARES_ENOMEM:
      return EAI_MEMORY;
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
      return EAI_AGAIN;
    case ARES_EBADFAMILY:
      return EAI_FAMILY;
    default:
      return EAI_FAIL;
  }
}

// Drives one channel until its lookup has finished.
void Wait(ares_channel channel, const Lookup& lookup) {
  while (!lookup.done) {
    std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> socks{};
    int bits = ares_getsock(channel, socks.data(), ARES_GETSOCK_MAXNUM);
    std::array<pollfd, ARES_GETSOCK_MAXNUM> fds{};
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds[n++] = pollfd{socks[static_cast<size_t>(i)], events, 0};
    }
    timeval tv{};
    timeval max{kMaxPollMs / 1000, 0};
    timeval* t = ares_timeout(channel, &max, &tv);
    int ms = static_cast<int>(t->tv_sec * 1000 + t->tv_usec / 1000);
    int ready = ::poll(fds.data(), n, ms);
    if (ready < 0 && errno != EINTR) {
      ares_cancel(channel);  // calls OnResult with ARES_ECANCELLED
      continue;
    }
    if (ready <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      ares_socket_t r = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0 ? fds[i].fd : ARES_SOCKET_BAD;
      ares_socket_t w = (fds[i].revents & POLLOUT) != 0 ? fds[i].fd : ARES_SOCKET_BAD;
      if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(channel, r, w);
    }
  }
}

// Copies c-ares' answer into a glibc-shaped list.
int Convert(const ares_addrinfo* in, const char* node, const addrinfo& hints, in_port_t port, addrinfo** res) {
  addrinfo* head = nullptr;
  addrinfo** tail = &head;
  for (const ares_addrinfo_node* a = in->nodes; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    if (hints.ai_family != AF_UNSPEC && a->ai_family != hints.ai_family) continue;
    const size_t addrLen = a->ai_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    auto* out = static_cast<addrinfo*>(std::calloc(1, sizeof(addrinfo) + sizeof(sockaddr_in6)));
    if (out == nullptr) {
      freeaddrinfo(head);
      return EAI_MEMORY;
    }
    out->ai_family = a->ai_family;
    out->ai_socktype = hints.ai_socktype != 0 ? hints.ai_socktype : SOCK_STREAM;
    out->ai_protocol = hints.ai_protocol != 0 ? hints.ai_protocol
                                              : (out->ai_socktype == SOCK_DGRAM ? IPPROTO_UDP : IPPROTO_TCP);
    out->ai_addrlen = static_cast<socklen_t>(addrLen);
    out->ai_addr = reinterpret_cast<sockaddr*>(out + 1);
    std::memcpy(out->ai_addr, a->ai_addr, addrLen);
    if (a->ai_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(out->ai_addr)->sin_port = port;
    } else {
      reinterpret_cast<sockaddr_in6*>(out->ai_addr)->sin6_port = port;
    }
    *tail = out;
    tail = &out->ai_next;
  }
  if (head == nullptr) return EAI_NONAME;
  if ((hints.ai_flags & AI_CANONNAME) != 0) {
    const char* canon = in->cnames != nullptr && in->cnames->name != nullptr ? in->cnames->name : node;
    head->ai_canonname = ::strdup(canon);
    if (head->ai_canonname == nullptr) {
      freeaddrinfo(head);
      return EAI_MEMORY;
    }
  }
  *res = head;
  return 0;
}

int ResolveName(const char* node, const addrinfo& hints, in_port_t port, addrinfo** res) {
  static std::once_flag once;
  static int initStatus = ARES_SUCCESS;
  std::call_once(once, [] { initStatus = ares_library_init(ARES_LIB_INIT_ALL); });
  if (initStatus != ARES_SUCCESS) return EAI_FAIL;

  ares_channel channel = nullptr;
  ares_options opts{};
  if (ares_init_options(&channel, &opts, 0) != ARES_SUCCESS) return EAI_FAIL;
  ares_addrinfo_hints h{};
  h.ai_family = hints.ai_family;
  h.ai_socktype = hints.ai_socktype;
  h.ai_protocol = hints.ai_protocol;
  h.ai_flags = ARES_AI_NOSORT;
  Lookup lookup;
  ares_getaddrinfo(channel, node, nullptr, &h, OnResult, &lookup);
  Wait(channel, lookup);
  ares_destroy(channel);

  int rc = lookup.status == ARES_SUCCESS && lookup.result != nullptr ? Convert(lookup.result, node, hints, port, res)
                                                                      : ToEai(lookup.status);
  if (lookup.result != nullptr) ares_freeaddrinfo(lookup.result);
  return rc;
}

}  // namespace

extern "C" int __wrap_getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                                  struct addrinfo** res) {
  if (node == nullptr && service == nullptr) return EAI_NONAME;
  in_port_t port = 0;
  if (!ParsePort(service, &port)) return EAI_SERVICE;
  addrinfo h{};
  if (hints != nullptr) h = *hints;
  const int asked = h.ai_flags;
  if (h.ai_family != AF_UNSPEC && h.ai_family != AF_INET && h.ai_family != AF_INET6) return EAI_FAMILY;

  h.ai_flags |= AI_NUMERICHOST | AI_NUMERICSERV;
  int rc = __real_getaddrinfo(node, service, &h, res);
  if (rc != EAI_NONAME || node == nullptr || (asked & AI_NUMERICHOST) != 0) return rc;
  h.ai_flags = asked;
  return ResolveName(node, h, port, res);
}

extern "C" struct hostent* __wrap_gethostbyname(const char* /*name*/) {
  h_errno = NO_RECOVERY;
  return nullptr;
}

extern "C" struct servent* __wrap_getservbyname(const char* /*name*/, const char* /*proto*/) { return nullptr; }

extern "C" int __wrap_getservbyport_r(int /*port*/, const char* /*proto*/, struct servent* /*result*/, char* /*buf*/,
                                      size_t /*len*/, struct servent** out) {
  *out = nullptr;
  return ENOENT;
}

extern "C" void* __wrap_dlopen(const char* /*file*/, int /*mode*/) { return nullptr; }

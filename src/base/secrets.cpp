#include "base/secrets.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/json_string.h"

namespace zx::log {
namespace {

// One registered value. Immutable once published; kept until exit, so a
// reader that loaded a pointer to it never sees it go.
struct Node {
  std::string value;
  std::uint32_t prefix = 0;    // its first four bytes (every value has them)
  const Node* next = nullptr;  // the next value with the same first byte
};

std::uint32_t Load4(const char* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Index of the pair of bytes at p in the pair filter.
std::size_t PairIndex(const char* p) {
  return static_cast<unsigned char>(p[0]) | (std::size_t{static_cast<unsigned char>(p[1])} << 8);
}

// The registry: for each first byte, a list of the values starting with it,
// newest first, and a 65,536-bit set of the byte pairs found in the first
// four bytes of a value (at offsets 0, 1 and 2). Lines are many and
// registrations few, so reading is made cheap: every value is at least four
// bytes long, so each copy in a text covers a pair of the set at an offset
// that is a multiple of three; the reader tests the pair there only (a bit
// test per three bytes of text) and walks lists only around a hit (in random
// text, about one sampled position in 20,000 per secret).
//
// A writer publishes a node in its list (release) before it sets the bits,
// and a reader loads a list head with acquire, so a node is whole when seen;
// a line formatted while a value is being registered may or may not have it
// masked.
struct Registry {
  std::array<std::atomic<const Node*>, 256> heads{};
  std::array<std::atomic<std::uint64_t>, 65536 / 64> pairs{};
  std::atomic<bool> any{false};
  std::atomic<std::size_t> longest{0};  // the longest value's length

  std::mutex mutex;        // serialises writers; guards nodes
  std::deque<Node> nodes;  // owns every node; a deque never moves its elements
};

Registry& TheRegistry() {
  static Registry r;
  return r;
}

void Add(Registry& r, std::string value) {
  const auto b = static_cast<unsigned char>(value.front());
  const Node* head = r.heads[b].load(std::memory_order_relaxed);  // writers hold the mutex
  for (const Node* n = head; n != nullptr; n = n->next) {
    if (n->value == value) return;
  }
  const std::uint32_t prefix = Load4(value.data());
  const Node* node = &r.nodes.emplace_back(Node{std::move(value), prefix, head});
  r.heads[b].store(node, std::memory_order_release);
  for (std::size_t at = 0; at + 1 < kMinSecretLength; ++at) {
    const std::size_t pair = PairIndex(node->value.data() + at);
    r.pairs[pair >> 6].fetch_or(std::uint64_t{1} << (pair & 63u), std::memory_order_release);
  }
  r.longest.store(std::max(r.longest.load(std::memory_order_relaxed), node->value.size()), std::memory_order_relaxed);
  r.any.store(true, std::memory_order_release);
}

// '"', '\' and control characters escaped as a JSON string holds them.
std::string JsonEscaped(std::string_view value) {
  std::string quoted;
  AppendJsonString(quoted, value);
  return quoted.substr(1, quoted.size() - 2);
}

// Where a URL ends in running text: blanks, quotes, angle brackets, the
// backslash of an escaped quote, control characters.
bool EndsUrl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\';
}

// Characters that end a URL's authority (RFC 3986), plus the separators a
// list of URLs uses.
bool EndsAuthority(char c) { return EndsUrl(c) || c == '/' || c == '?' || c == '#' || c == ',' || c == ';'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

void RegisterSecret(std::string_view value) {
  if (value.size() < kMinSecretLength) return;
  Registry& r = TheRegistry();
  std::string escaped = JsonEscaped(value);
  std::lock_guard lock(r.mutex);
  if (escaped != value) Add(r, std::move(escaped));
  Add(r, std::string(value));
}

bool MaskSecretsInto(std::string_view text, std::string& out) {
  const Registry& r = TheRegistry();
  if (!r.any.load(std::memory_order_acquire) || text.size() < kMinSecretLength) return false;

  const std::size_t n = text.size();
  const char* const p = text.data();
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t maskFrom = kNone;  // the span being masked: [maskFrom, maskTo)
  std::size_t maskTo = 0;
  std::size_t copied = 0;  // text before this is in `out`
  // Where a copy may start, in increasing order: for each sampled pair that
  // is in the set, the three positions whose first four bytes hold it.
  static_assert(kMinSecretLength == 4, "the sampling step and the pairs registered assume four bytes");
  constexpr std::size_t kStep = 3;
  for (std::size_t j = 0; j + 1 < n; j += kStep) {
    const std::size_t pair = PairIndex(p + j);
    if (((r.pairs[pair >> 6].load(std::memory_order_relaxed) >> (pair & 63u)) & 1u) == 0) continue;
    for (std::size_t i = j >= kStep - 1 ? j - (kStep - 1) : 0; i <= j && i + kMinSecretLength <= n; ++i) {
      const std::uint32_t prefix = Load4(p + i);
      std::size_t longest = 0;
      const auto b = static_cast<unsigned char>(p[i]);
      for (const Node* node = r.heads[b].load(std::memory_order_acquire); node != nullptr; node = node->next) {
        const std::size_t len = node->value.size();
        if (node->prefix == prefix && len > longest && len <= n - i &&
            std::memcmp(p + i, node->value.data(), len) == 0) {
          longest = len;
        }
      }
      if (longest == 0) continue;
      if (maskFrom != kNone && i <= maskTo) {
        maskTo = std::max(maskTo, i + longest);  // overlaps or touches the span: one mask
        continue;
      }
      if (maskFrom == kNone) {
        out.clear();
        out.reserve(n);
      } else {
        out.append(text.substr(copied, maskFrom - copied));
        out += kSecretMask;
        copied = maskTo;
      }
      maskFrom = i;
      maskTo = i + longest;
    }
  }
  if (maskFrom == kNone) return false;
  out.append(text.substr(copied, maskFrom - copied));
  out += kSecretMask;
  out.append(text.substr(maskTo));
  return true;
}

std::string MaskSecrets(std::string_view text) {
  std::string out;
  if (!MaskSecretsInto(text, out)) out = text;
  return out;
}

std::string MaskSecretsInCutText(std::string_view text) {
  std::string out = MaskSecrets(text);
  const Registry& r = TheRegistry();
  if (!r.any.load(std::memory_order_acquire)) return out;
  // The earliest start of a proper prefix of a secret that ends the text.
  const std::size_t n = out.size();
  const std::size_t longest = r.longest.load(std::memory_order_relaxed);
  for (std::size_t i = n > longest ? n - longest + 1 : 0; i + kMinSecretLength <= n; ++i) {
    const auto b = static_cast<unsigned char>(out[i]);
    for (const Node* node = r.heads[b].load(std::memory_order_acquire); node != nullptr; node = node->next) {
      if (node->value.size() > n - i && std::memcmp(out.data() + i, node->value.data(), n - i) == 0) {
        out.replace(i, n - i, kSecretMask);
        return out;
      }
    }
  }
  return out;
}

void ForEachUrlSecret(std::string_view text, const std::function<void(std::size_t, std::size_t)>& visit) {
  std::size_t pos = 0;
  for (;;) {
    const std::size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) return;
    const std::size_t authority = sep + 3;
    std::size_t end = authority;
    while (end < text.size() && !EndsAuthority(text[end])) ++end;
    // The user-info ends at the authority's last '@' (a password may hold '@'
    // when a client did not percent-encode it). An empty one is visited too,
    // so what masks it tells nothing of its length.
    const std::size_t at = text.substr(authority, end - authority).rfind('@');
    if (at != std::string_view::npos) visit(authority, at);
    // The path, then the query up to the fragment or the URL's end.
    while (end < text.size() && !EndsUrl(text[end]) && text[end] != '?' && text[end] != '#') ++end;
    if (end < text.size() && text[end] == '?') {
      ++end;
      while (end < text.size() && !EndsUrl(text[end]) && text[end] != '#') {
        std::size_t member = end;
        while (end < text.size() && !EndsUrl(text[end]) && text[end] != '#' && text[end] != '&') ++end;
        const std::size_t eq = text.substr(member, end - member).find('=');
        if (eq != std::string_view::npos) {
          visit(member + eq + 1, end - member - eq - 1);
        } else if (end > member) {
          visit(member, end - member);
        }
        if (end < text.size() && text[end] == '&') ++end;
      }
    }
    while (end < text.size() && !EndsUrl(text[end])) ++end;  // the fragment
    pos = std::max(end, authority);
  }
}

std::vector<std::string> UrlSecrets(std::string_view text) {
  std::vector<std::string> out;
  auto add = [&out](std::string_view value) {
    if (value.empty()) return;
    out.emplace_back(value);
    if (std::string decoded = PercentDecoded(value); decoded != value) out.push_back(std::move(decoded));
  };
  ForEachUrlSecret(text, [&](std::size_t offset, std::size_t length) {
    const std::string_view value = text.substr(offset, length);
    add(value);
    // The user-info's password alone: a client may show the user name and
    // the password apart.
    const bool userInfo = offset >= 3 && text.substr(offset - 3, 3) == "://" && offset + length < text.size() &&
                          text[offset + length] == '@';
    if (const std::size_t colon = value.find(':'); userInfo && colon != std::string_view::npos) {
      add(value.substr(colon + 1));
    }
  });
  return out;
}

std::string MaskUrlSecrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  ForEachUrlSecret(text, [&](std::size_t offset, std::size_t length) {
    out.append(text.substr(copied, offset - copied));
    out += kSecretMask;
    copied = offset + length;
  });
  out.append(text.substr(copied));
  return out;
}

}  // namespace zx::log

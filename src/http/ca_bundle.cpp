#include "http/ca_bundle.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <climits>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include <fmt/format.h>

namespace zx::http {
namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct NameDeleter {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct OpensslDeleter {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using NamePtr = std::unique_ptr<X509_NAME, NameDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
template <typename T>
using OpensslPtr = std::unique_ptr<T, OpensslDeleter>;

// One DER element at the start of `in`, tag and length included. Only what a
// certificate's outline uses: one-byte tags, definite lengths of up to four
// length bytes.
struct Element {
  unsigned char tag = 0;
  std::string_view whole;
  std::string_view content;
};

std::optional<Element> ReadElement(std::string_view in) {
  if (in.size() < 2) return std::nullopt;
  const auto tag = static_cast<unsigned char>(in[0]);
  if ((tag & 0x1F) == 0x1F) return std::nullopt;
  std::size_t length = static_cast<unsigned char>(in[1]);
  std::size_t head = 2;
  if ((length & 0x80) != 0) {
    const std::size_t bytes = length & 0x7F;
    if (bytes == 0 || bytes > 4 || in.size() - 2 < bytes) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | static_cast<unsigned char>(in[2 + i]);
    head += bytes;
  }
  if (length > in.size() - head) return std::nullopt;
  return Element{tag, in.substr(0, head + length), in.substr(head, length)};
}

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kExplicitVersion = 0xA0;

}  // namespace

std::optional<std::string_view> CertificateSubject(std::string_view der) {
  // Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL,
  // serialNumber, signature, issuer, validity, subject, ... }, ... }
  auto certificate = ReadElement(der);
  if (!certificate || certificate->tag != kSequence) return std::nullopt;
  auto tbs = ReadElement(certificate->content);
  if (!tbs || tbs->tag != kSequence) return std::nullopt;
  std::string_view rest = tbs->content;
  auto next = [&rest](unsigned char tag) -> std::optional<Element> {
    auto e = ReadElement(rest);
    if (!e || e->tag != tag) return std::nullopt;
    rest.remove_prefix(e->whole.size());
    return e;
  };
  if (!rest.empty() && static_cast<unsigned char>(rest[0]) == kExplicitVersion && !next(kExplicitVersion)) {
    return std::nullopt;
  }
  if (!next(kInteger) || !next(kSequence) || !next(kSequence) || !next(kSequence)) return std::nullopt;
  auto subject = next(kSequence);
  if (!subject) return std::nullopt;
  return subject->whole;
}

struct CaBundle::Impl {
  struct Root {
    NamePtr subject;
    std::string der;
    bool trusted = false;  // a TRUSTED CERTIFICATE: the certificate, then its trust settings
    mutable X509Ptr cert;  // decoded at the first ask; guarded by `decodeMutex`
    mutable bool failed = false;
  };
  std::vector<Root> roots;
  mutable std::mutex decodeMutex;

  // The root decoded, kept for the life of the bundle; nullptr when its
  // bytes do not decode (then never tried again).
  X509* Decoded(const Root& root) const {
    std::lock_guard lock(decodeMutex);
    if (!root.cert && !root.failed) {
      const auto* p = reinterpret_cast<const unsigned char*>(root.der.data());
      const long size = static_cast<long>(root.der.size());
      // A failed decode must leave nothing on OpenSSL's error queue: the
      // handshake that asked would read it as its own failure.
      ERR_set_mark();
      root.cert.reset(root.trusted ? d2i_X509_AUX(nullptr, &p, size) : d2i_X509(nullptr, &p, size));
      ERR_pop_to_mark();
      root.failed = !root.cert;
    }
    return root.cert.get();
  }
};

namespace {

// The store's lookup: every root of the bundle with the subject asked for goes
// into the store (roots may share a subject: a renewed or cross-signed one),
// as a hashed directory's lookup does, and the first is returned.
int GetBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  if (type != X509_LU_X509 || name == nullptr || ret == nullptr) return 0;
  const auto* impl = static_cast<const CaBundle::Impl*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (impl == nullptr || store == nullptr) return 0;
  X509* first = nullptr;
  for (const auto& root : impl->roots) {
    if (X509_NAME_cmp(root.subject.get(), name) != 0) continue;
    X509* cert = impl->Decoded(root);
    if (cert == nullptr || X509_STORE_add_cert(store, cert) != 1) continue;
    if (first == nullptr) first = cert;
  }
  if (first == nullptr || X509_OBJECT_set1_X509(ret, first) != 1) return 0;
  // `ret` borrows, as the store's own lookups return it: the caller takes its
  // own reference (the bundle and the store keep theirs).
  X509_free(first);
  return 1;
}

// Made once, kept until exit: stores of live connections point at it.
X509_LOOKUP_METHOD* LookupMethod() {
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("zx CA bundle by subject");
    if (m != nullptr && X509_LOOKUP_meth_set_get_by_subject(m, GetBySubject) != 1) {
      X509_LOOKUP_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

bool IsPemEnd() {
  const unsigned long e = ERR_peek_last_error();
  return ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
}

struct PemBlock {
  std::string kind;  // what its BEGIN line names
  std::string der;
};

// The base64 lines of a PEM block into `out`; false on anything but the
// alphabet, line breaks and final padding.
bool DecodePemBody(std::string_view body, std::string& out) {
  // A character's six bits, or kNone.
  static constexpr unsigned char kNone = 0xFF;
  static constexpr std::array<unsigned char, 256> kValue = [] {
    std::array<unsigned char, 256> v{};
    v.fill(kNone);
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
      v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
    }
    return v;
  }();
  out.resize(body.size() / 4 * 3 + 3);
  std::size_t n = 0;
  std::size_t sextets = 0;
  std::size_t pad = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    if (c == '\n' || c == '\r') continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    const unsigned char v = kValue[static_cast<unsigned char>(c)];
    if (v == kNone || pad != 0) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    ++sextets;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (pad > 2 || (sextets + pad) % 4 != 0) return false;
  out.resize(n);
  return true;
}

// A bundle in its usual form, read without OpenSSL's line reader (which
// spends more on a bundle of 150 roots than the rest of the index): blocks of
// base64 lines between "-----BEGIN <kind>-----" and "-----END <kind>-----"
// lines, text between blocks skipped. false when a block has anything else
// (headers, a broken line), for OpenSSL's reader to judge.
bool ReadPlainPem(std::string_view pem, std::vector<PemBlock>& blocks) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::size_t at = 0;
  while ((at = pem.find(kBegin, at)) != std::string_view::npos) {
    if (at != 0 && pem[at - 1] != '\n') return false;
    const std::size_t kindAt = at + kBegin.size();
    const std::size_t kindEnd = pem.find(kDashes, kindAt);
    const std::size_t lineEnd = pem.find('\n', kindAt);
    if (kindEnd == std::string_view::npos || lineEnd == std::string_view::npos ||
        kindEnd + kDashes.size() != lineEnd - (pem[lineEnd - 1] == '\r' ? 1 : 0)) {
      return false;
    }
    PemBlock block;
    block.kind = std::string(pem.substr(kindAt, kindEnd - kindAt));
    const std::string end = "-----END " + block.kind + "-----";
    const std::size_t endAt = pem.find(end, lineEnd);
    if (endAt == std::string_view::npos || pem[endAt - 1] != '\n') return false;
    // The end line ends there; the body is lines of base64, none empty.
    std::size_t after = endAt + end.size();
    if (after < pem.size() && pem[after] == '\r') ++after;
    if (after < pem.size() && pem[after] != '\n') return false;
    const std::string_view body = pem.substr(lineEnd + 1, endAt - lineEnd - 1);
    if (body.empty() || body.find("\n\n") != std::string_view::npos || body.find("\n\r\n") != std::string_view::npos ||
        body.front() == '\n' || body.front() == '\r') {
      return false;
    }
    if (!DecodePemBody(body, block.der)) return false;
    blocks.push_back(std::move(block));
    at = after;
  }
  return true;
}

// Any PEM text OpenSSL's reader takes.
Status ReadPemWithOpenSsl(std::string_view pem, std::vector<PemBlock>& blocks) {
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) return Error("CA bundle too large");
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Error("CA bundle: out of memory");
  ERR_set_mark();
  for (int number = 1;; ++number) {
    char* rawName = nullptr;
    char* rawHeader = nullptr;
    unsigned char* rawData = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &rawName, &rawHeader, &rawData, &length) != 1) {
      const bool end = IsPemEnd();
      ERR_pop_to_mark();
      if (!end) return Error(fmt::format("CA bundle: PEM block {} does not decode", number));
      return {};
    }
    OpensslPtr<char> name(rawName);
    OpensslPtr<char> header(rawHeader);
    OpensslPtr<unsigned char> data(rawData);
    // A whole load refuses a certificate block with headers (they name an
    // encryption); so does the index.
    if (header && *header.get() != '\0') {
      ERR_pop_to_mark();
      return Error(fmt::format("CA bundle: PEM block {} has headers", number));
    }
    blocks.push_back(
        {name.get(), std::string(reinterpret_cast<const char*>(data.get()), static_cast<std::size_t>(length))});
  }
}

}  // namespace

CaBundle::CaBundle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CaBundle::~CaBundle() = default;

std::size_t CaBundle::size() const { return impl_->roots.size(); }

Result<std::unique_ptr<CaBundle>> CaBundle::FromPem(std::string_view pem) {
  std::vector<PemBlock> blocks;
  if (!ReadPlainPem(pem, blocks)) {
    blocks.clear();
    if (Status read = ReadPemWithOpenSsl(pem, blocks); !read) return read.error();
  }
  auto impl = std::make_unique<Impl>();
  int number = 0;
  for (PemBlock& block : blocks) {
    ++number;
    // Anything but certificates (CRLs, keys, other blocks) a whole load
    // judges by rules of its own: the file is left to it.
    const bool trusted = block.kind == "TRUSTED CERTIFICATE";
    if (!trusted && block.kind != "CERTIFICATE" && block.kind != "X509 CERTIFICATE") {
      return Error(fmt::format("CA bundle: block {} is no certificate ({})", number, block.kind));
    }
    Impl::Root root;
    root.der = std::move(block.der);
    root.trusted = trusted;
    auto subject = CertificateSubject(root.der);
    if (subject) {
      const auto* p = reinterpret_cast<const unsigned char*>(subject->data());
      ERR_set_mark();
      root.subject.reset(d2i_X509_NAME(nullptr, &p, static_cast<long>(subject->size())));
      ERR_pop_to_mark();
    }
    if (!root.subject) return Error(fmt::format("CA bundle: certificate {} has no readable subject", number));
    impl->roots.push_back(std::move(root));
  }
  if (impl->roots.empty()) return Error("CA bundle: no certificate");
  return std::make_unique<CaBundle>(std::move(impl));
}

Result<const CaBundle*> CaBundle::Shared(const std::string& path) {
  // Bundles live until exit: stores of connections still open point at them.
  // Never destroyed: threads still running at exit may be in a handshake.
  static std::mutex& mutex = *new std::mutex;  // NOLINT(cppcoreguidelines-owning-memory)
  static auto& bundles = *new std::map<std::string, Result<std::unique_ptr<CaBundle>>,
                                       std::less<>>;  // NOLINT(cppcoreguidelines-owning-memory)
  std::lock_guard lock(mutex);
  auto it = bundles.find(path);
  if (it == bundles.end()) {
    Result<std::unique_ptr<CaBundle>> read = Error("CA bundle " + path + " cannot be read");
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      if (in.good() || in.eof()) read = FromPem(text.str());
    }
    it = bundles.emplace(path, std::move(read)).first;
  }
  if (!it->second.ok()) return it->second.error();
  return static_cast<const CaBundle*>(it->second.value().get());
}

bool CaBundle::AttachTo(x509_store_st* store) const {
  X509_LOOKUP_METHOD* method = LookupMethod();
  if (store == nullptr || method == nullptr) return false;
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, method);
  return lookup != nullptr && X509_LOOKUP_set_method_data(lookup, impl_.get()) == 1;
}

}  // namespace zx::http

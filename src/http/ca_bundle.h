#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

// OpenSSL's store, declared here so that users of this header need not
// include OpenSSL's own.
struct x509_store_st;

namespace zx::http {

// The subject of a certificate in DER: the bytes of its Name, tag and length
// included; nothing when `der` does not begin with a certificate's outline.
// Only the structure up to the subject is read (no key, no extension).
std::optional<std::string_view> CertificateSubject(std::string_view der);

// A PEM bundle of trust anchors whose certificates are decoded one by one, as
// a verification asks for a root by its subject, like a hashed directory's.
// Loading a whole bundle (about 150 roots on Amazon Linux) into a store costs
// OpenSSL 3.0 some 230 million instructions, mostly decoding each root's
// public key: at 128 MB's share of a CPU, over a second of the function's time
// at the first export. Here the bundle is read and indexed by subject once
// (no key decoded); a handshake then decodes the root it needs, once for the
// life of the process.
//
// Immutable once read, but for its cache of decoded roots, which a mutex
// guards: one bundle serves every thread's handshakes. Lives until exit
// (Shared): stores that look roots up in it never outlive it.
class CaBundle {
 public:
  // The bundle at `path`, read and indexed at the first ask and shared by
  // every later ask for the same path. An error when the file cannot be read,
  // holds no certificate, or holds what only a whole load handles (a CRL); a
  // file that changes after the first ask is not read again.
  static Result<const CaBundle*> Shared(const std::string& path);

  // A bundle of the PEM text `pem`: blocks "CERTIFICATE", "X509 CERTIFICATE"
  // and "TRUSTED CERTIFICATE" (its trust settings kept), and nothing else: a
  // file with any other block, or with a block a whole load would refuse
  // (headers, a broken line), is an error, for the caller to load it whole.
  // A root whose subject reads but whose rest does not decode is skipped when
  // a handshake asks for it (a whole load refused the file for it).
  static Result<std::unique_ptr<CaBundle>> FromPem(std::string_view pem);

  // What FromPem reads (defined with it); the constructor is its own.
  struct Impl;
  explicit CaBundle(std::unique_ptr<Impl> impl);
  ~CaBundle();
  CaBundle(const CaBundle&) = delete;
  CaBundle& operator=(const CaBundle&) = delete;

  std::size_t size() const;

  // Makes `store` look roots up in this bundle. false when OpenSSL could not
  // add the lookup.
  bool AttachTo(x509_store_st* store) const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zx::http

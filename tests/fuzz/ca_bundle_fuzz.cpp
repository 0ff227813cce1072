// Trust-anchor files from the machine: PEM text indexed by subject (the usual
// form read by our own scan, any other by OpenSSL's reader; the outline of
// each certificate up to its subject is ours), and the outline read straight
// from the bytes as DER, which must give the subject OpenSSL reads wherever
// OpenSSL decodes the certificate.
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "http/ca_bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto subject = zx::http::CertificateSubject(text);
  if (subject && (subject->data() < text.data() || subject->data() + subject->size() > text.data() + text.size())) {
    __builtin_trap();
  }
  const unsigned char* p = data;
  if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(size))) {
    unsigned char* name = nullptr;
    const int n = i2d_X509_NAME(X509_get_subject_name(cert), &name);
    // OpenSSL keeps a name's bytes as they came: the same bytes, or none of ours.
    if (subject && n > 0 &&
        (static_cast<std::size_t>(n) != subject->size() || std::memcmp(name, subject->data(), subject->size()) != 0)) {
      __builtin_trap();
    }
    OPENSSL_free(name);
    X509_free(cert);
  }
  (void)zx::http::CaBundle::FromPem(text);
  return 0;
}

// Trust-anchor files from the machine: PEM text indexed by subject (OpenSSL
// reads the PEM; the outline of each certificate up to its subject is ours),
// and the outline read straight from the bytes as DER.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/ca_bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto subject = zx::http::CertificateSubject(text)) {
    if (subject->data() < text.data() || subject->data() + subject->size() > text.data() + text.size())
      __builtin_trap();
  }
  (void)zx::http::CaBundle::FromPem(text);
  return 0;
}

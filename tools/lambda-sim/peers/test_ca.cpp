#include "lambda-sim/peers/test_ca.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace zx::sim {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct ExtDeleter {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, ExtDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// The text of OpenSSL's queued errors (the queue is emptied).
Error OpenSslError(std::string_view what) {
  std::string text(what);
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  return Error(std::move(text));
}

Result<PkeyPtr> NewKey() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return OpenSslError("generating a P-256 key");
  return key;
}

Status AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext) return OpenSslError(fmt::format("building extension {} = {}", OBJ_nid2sn(nid), value));
  if (X509_add_ext(cert, ext.get(), -1) != 1) return OpenSslError("adding an extension");
  return {};
}

// A certificate for subject's key, signed by issuerKey. issuer is null for a
// self-signed certificate.
Result<X509Ptr> NewCert(const std::string& commonName, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey,
                        std::chrono::hours validity,
                        const std::vector<std::pair<int, std::string>>& extensions) {
  X509Ptr cert(X509_new());
  if (!cert) return OpenSslError("X509_new");
  X509_set_version(cert.get(), X509_VERSION_3);

  std::uint64_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) return OpenSslError("RAND_bytes");
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial >> 1);

  // Back-dated an hour, so a clock a little behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(validity.count()) * 3600);

  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                 -1, -1, 0) != 1) {
    return OpenSslError("setting the subject name");
  }
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1) return OpenSslError("setting the issuer");
  if (X509_set_pubkey(cert.get(), subjectKey) != 1) return OpenSslError("setting the public key");

  for (const auto& [nid, value] : extensions) {
    if (Status st = AddExtension(cert.get(), signer, nid, value); !st) return st.error();
  }
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) return OpenSslError("signing the certificate");
  return cert;
}

Status WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  BioPtr bio(BIO_new_file(path.c_str(), "w"));
  if (!bio) return OpenSslError(fmt::format("opening {}", path));
  int ok = cert != nullptr ? PEM_write_bio_X509(bio.get(), cert)
                           : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  if (ok != 1) return OpenSslError(fmt::format("writing {}", path));
  return {};
}

}  // namespace

Result<TestCaFiles> WriteTestCa(const std::string& directory, const TestCaOptions& options) {
  Result<PkeyPtr> caKey = NewKey();
  if (!caKey) return caKey.error();
  Result<PkeyPtr> serverKey = NewKey();
  if (!serverKey) return serverKey.error();

  Result<X509Ptr> ca = NewCert(options.caName, caKey->get(), nullptr, caKey->get(), options.validity,
                               {{NID_basic_constraints, "critical,CA:TRUE"},
                                {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                {NID_subject_key_identifier, "hash"}});
  if (!ca) return ca.error();

  std::string san;
  for (const auto& dns : options.dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : options.ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  std::vector<std::pair<int, std::string>> serverExtensions = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid:always"},
  };
  if (!san.empty()) serverExtensions.emplace_back(NID_subject_alt_name, san);
  Result<X509Ptr> server =
      NewCert(options.serverName, serverKey->get(), ca->get(), caKey->get(), options.validity, serverExtensions);
  if (!server) return server.error();

  const std::filesystem::path dir(directory);
  TestCaFiles files{(dir / "ca.pem").string(), (dir / "server.pem").string(), (dir / "server-key.pem").string()};
  if (Status st = WritePem(files.caCertFile, ca->get(), nullptr); !st) return st.error();
  if (Status st = WritePem(files.serverCertFile, server->get(), nullptr); !st) return st.error();
  if (Status st = WritePem(files.serverKeyFile, nullptr, serverKey->get()); !st) return st.error();
  return files;
}

Result<TempDir> TempDir::Create(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return Error("no temporary directory: " + ec.message());
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Error(fmt::format("mkdtemp {}: {}", pattern, std::system_category().message(errno)));
  }
  return TempDir(std::move(pattern));
}

TempDir::~TempDir() { Remove(); }

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void TempDir::Remove() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

}  // namespace zx::sim

// A client trusting a PEM bundle reaches a server whose root is in it, looked
// up by subject as the handshake asks; the index refuses what only a whole
// load of the file can take, and the client then loads it whole.
#include "http/ca_bundle.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "http/client.h"
#include "lambda-sim/peers/remote_write_receiver.h"
#include "lambda-sim/peers/test_ca.h"

namespace zx::http {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

std::unique_ptr<X509, X509Free> ParsePem(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  return std::unique_ptr<X509, X509Free>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::string Der(X509* x) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(x, &out);
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

// The same certificate in the trusted form (the certificate, then its trust
// settings), as some bundles write it.
std::string TrustedPem(X509* x) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509_AUX(bio.get(), x);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string Crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The certificate with the element after its subject (its key) spoilt: its
// subject reads, the whole of it does not decode.
std::string BreakAfterSubject(const std::string& pem) {
  auto cert = ParsePem(pem);
  std::string der = Der(cert.get());
  auto subject = CertificateSubject(der);
  if (!subject) return pem;
  der[static_cast<std::size_t>(subject->data() - der.data()) + subject->size()] = '\x05';
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
  b64.resize(static_cast<std::size_t>(n));
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  for (std::size_t at = 0; at < b64.size(); at += 64) out += b64.substr(at, 64) + "\n";
  return out + "-----END CERTIFICATE-----\n";
}

std::string WithHeader(const std::string& pem) {
  const std::string begin = "-----BEGIN CERTIFICATE-----\n";
  std::string out = pem;
  out.insert(out.find(begin) + begin.size(), "Comment: a root\n\n");
  return out;
}

TEST(CertificateSubject, IsTheNameOpenSslReadsAndNothingOfATruncatedCertificate) {
  auto dir = sim::TempDir::Create();
  ASSERT_TRUE(dir.ok());
  auto ca = sim::WriteTestCa(dir->path(), {.caName = "subject test CA"});
  ASSERT_TRUE(ca.ok()) << ca.error().message();
  for (const std::string& file : {ca->caCertFile, ca->serverCertFile}) {
    auto cert = ParsePem(ReadFile(file));
    ASSERT_NE(cert, nullptr);
    const std::string der = Der(cert.get());
    unsigned char* name = nullptr;
    const int n = i2d_X509_NAME(X509_get_subject_name(cert.get()), &name);
    const std::string expected(reinterpret_cast<const char*>(name), static_cast<std::size_t>(n));
    OPENSSL_free(name);
    auto subject = CertificateSubject(der);
    ASSERT_TRUE(subject.has_value()) << file;
    EXPECT_EQ(*subject, expected) << file;
    for (std::size_t cut = 0; cut < der.size(); ++cut) {
      EXPECT_FALSE(CertificateSubject(std::string_view(der).substr(0, cut)).has_value()) << file << " cut at " << cut;
    }
  }
  // Lengths no certificate has: indefinite, five length bytes, a multi-byte tag.
  for (std::string bad : {std::string("\x30\x80\x30\x00", 4), std::string("\x30\x85\x00\x00\x00\x00\x02", 7),
                          std::string("\x1F\x81\x01\x00", 4)}) {
    EXPECT_FALSE(CertificateSubject(bad).has_value());
  }
}

// One server whose root the bundles hold, or not; every test CA has the same
// subject unless named otherwise, as a renewed root keeps its name.
class CaBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = sim::TempDir::Create();
    ASSERT_TRUE(dir.ok());
    dir_ = std::make_unique<sim::TempDir>(std::move(dir).value());
    auto ca = sim::WriteTestCa(dir_->path());
    ASSERT_TRUE(ca.ok()) << ca.error().message();
    ca_ = *ca;
    auto receiver =
        sim::RemoteWriteReceiver::Start({.certFile = ca_.serverCertFile, .keyFile = ca_.serverKeyFile, .token = "tok"});
    ASSERT_TRUE(receiver.ok()) << receiver.error().message();
    receiver_ = std::move(receiver).value();
  }

  // Another root: a fresh key under `name`, in its own folder.
  std::string OtherRootPem(const std::string& name) {
    auto dir = sim::TempDir::Create();
    EXPECT_TRUE(dir.ok());
    auto ca = sim::WriteTestCa(dir->path(), {.caName = name});
    EXPECT_TRUE(ca.ok());
    std::string pem = ReadFile(ca->caCertFile);
    others_.push_back(std::move(dir).value());
    return pem;
  }

  // A request through a client that trusts the bundle `pem` only.
  Result<Response> Send(const std::string& pem, const std::string& fileName) {
    const std::string path = dir_->path() + "/" + fileName;
    WriteFile(path, pem);
    ClientOptions o;
    o.proxyFromEnvironment = false;
    o.caPaths = CaPaths{path, ""};
    Client client(o);
    Request r;
    r.method = "POST";
    r.url = "https://" + receiver_->Site() + "/api/v1/write";
    r.headers = {{"Authorization", "Bearer tok"}};
    r.body = "x";
    return client.Perform(r);
  }

  std::unique_ptr<sim::TempDir> dir_;
  std::vector<sim::TempDir> others_;
  sim::TestCaFiles ca_;
  std::unique_ptr<sim::RemoteWriteReceiver> receiver_;
};

TEST_F(CaBundleTest, TheServersRootIsFoundAmongOthersWhateverItsFormOrItsNeighbours) {
  const std::string root = ReadFile(ca_.caCertFile);
  auto parsed = ParsePem(root);
  ASSERT_NE(parsed, nullptr);
  const std::string sameName1 = OtherRootPem("zx throw-away test CA");
  const std::string sameName2 = OtherRootPem("zx throw-away test CA");
  const std::string otherName = OtherRootPem("another root");
  const std::string brokenKey = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  const std::string publicKey = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
  struct Case {
    const char* name;
    std::string pem;
    std::optional<std::size_t> roots;  // none: the index leaves the file to a whole load
    bool reaches;
  };
  const std::vector<Case> cases = {
      {"alone", root, 1, true},
      {"among others", otherName + sameName1 + root + otherName, 4, true},
      // Roots that share its subject come first: every one of them is tried.
      {"after roots of the same subject", sameName1 + sameName2 + root, 3, true},
      {"in the trusted form", otherName + TrustedPem(parsed.get()), 2, true},
      {"with CRLF line ends", Crlf(otherName + root), 2, true},
      {"absent, roots of the same subject only", sameName1 + sameName2 + otherName, 3, false},
      // Only the index takes this file (a whole load refuses it for the
      // other root): the client used the index.
      {"beside a root broken after its subject", BreakAfterSubject(otherName) + root, 2, true},
      // Files with more than certificates are loaded whole, and judged as before.
      {"beside a block a whole load skips", publicKey + root, std::nullopt, true},
      {"beside a broken key", brokenKey + root, std::nullopt, false},
      {"under a header line", WithHeader(root), std::nullopt, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = "bundle-" + std::to_string(i++) + ".pem";
    auto resp = Send(c.pem, file);
    auto bundle = CaBundle::Shared(dir_->path() + "/" + file);
    ASSERT_EQ(bundle.ok(), c.roots.has_value()) << (bundle.ok() ? "" : bundle.error().message());
    if (c.roots) {
      EXPECT_EQ((*bundle)->size(), *c.roots);
    }
    EXPECT_EQ(resp.ok(), c.reaches) << (resp.ok() ? "" : resp.error().message());
  }
  EXPECT_EQ(receiver_->RequestCount(), 7u);
}

TEST_F(CaBundleTest, WhatTheIndexRefusesIsLoadedWhole) {
  const std::string root = ReadFile(ca_.caCertFile);
  const std::string crl = "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n";
  const std::string broken = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  EXPECT_FALSE(CaBundle::FromPem(root + crl).ok());
  EXPECT_FALSE(CaBundle::FromPem(root + broken).ok());
  EXPECT_FALSE(CaBundle::FromPem("no PEM here").ok());
  // Forms a whole load refuses are refused by the index too.
  const std::string begin = "-----BEGIN CERTIFICATE-----\n";
  const std::string body = root.substr(begin.size(), root.find("-----END") - begin.size());
  for (const std::string& spoilt :
       {begin + body + "\n-----END CERTIFICATE-----\n", begin + body + "-----END CERTIFICATE-----xyz\n",
        begin + "-----END CERTIFICATE-----\n"}) {
    EXPECT_FALSE(CaBundle::FromPem(spoilt).ok()) << spoilt;
  }
  EXPECT_FALSE(CaBundle::Shared(dir_->path() + "/missing.pem").ok());
  // A broken block fails a whole load too: no request leaves, as before.
  EXPECT_FALSE(Send(root + broken, "broken.pem").ok());
  EXPECT_EQ(receiver_->RequestCount(), 0u);
}

TEST(CaBundle, IndexesEveryRootOfThisMachinesBundle) {
  const std::string path = "/etc/ssl/certs/ca-certificates.crt";
  const std::string pem = ReadFile(path);
  if (pem.empty()) GTEST_SKIP() << "no " << path;
  std::size_t blocks = 0;
  for (auto at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++blocks;
  }
  auto bundle = CaBundle::Shared(path);
  ASSERT_TRUE(bundle.ok()) << bundle.error().message();
  EXPECT_EQ((*bundle)->size(), blocks);
  // Each root's subject, as the index reads it, is the one OpenSSL reads.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::size_t compared = 0;
  while (std::unique_ptr<X509, X509Free> cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    const std::string der = Der(cert.get());
    unsigned char* name = nullptr;
    const int n = i2d_X509_NAME(X509_get_subject_name(cert.get()), &name);
    const std::string expected(reinterpret_cast<const char*>(name), static_cast<std::size_t>(n));
    OPENSSL_free(name);
    EXPECT_EQ(CertificateSubject(der), std::optional<std::string_view>(expected)) << "root " << compared;
    ++compared;
  }
  EXPECT_EQ(compared, blocks);
}

}  // namespace
}  // namespace zx::http

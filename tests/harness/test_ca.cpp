#include "harness/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace brimlet::test {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

constexpr long kDay = 24 * 3600;

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("key generation failed");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("extension failed");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by `issuer_key` (and
// `issuer`, or itself when null), valid from `from` to `to` seconds from now.
Cert make_cert(EVP_PKEY* key, const char* cn, EVP_PKEY* issuer_key, X509* issuer, bool ca, long from, long to,
               const char* san) {
  static long serial = 1000;
  Cert cert(X509_new());
  X509* x = cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(x), from);
  X509_gmtime_adj(X509_getm_notAfter(x), to);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Brimlet tests"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  add_extension(x, signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_extension(x, signer, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  add_extension(x, signer, NID_subject_key_identifier, "hash");
  if (!ca) add_extension(x, signer, NID_ext_key_usage, "serverAuth,clientAuth");
  if (san) add_extension(x, signer, NID_subject_alt_name, san);
  if (X509_sign(x, issuer_key, EVP_sha256()) == 0) throw std::runtime_error("signing failed");
  return cert;
}

void write_cert(const std::string& path, X509* cert) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f || PEM_write_X509(f, cert) != 1) throw std::runtime_error("cannot write " + path);
  std::fclose(f);
}

void write_key(const std::string& path, EVP_PKEY* key, const char* passphrase = nullptr) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  const EVP_CIPHER* cipher = passphrase ? EVP_aes_256_cbc() : nullptr;
  const int length = passphrase ? static_cast<int>(std::strlen(passphrase)) : 0;
  if (!f || PEM_write_PrivateKey(f, key, cipher, reinterpret_cast<const unsigned char*>(passphrase), length,
                                 nullptr, nullptr) != 1)
    throw std::runtime_error("cannot write " + path);
  std::fclose(f);
  // A client's key is refused when others may read it.
  ::chmod(path.c_str(), 0600);
}

const char* const kLocalNames = "DNS:localhost,IP:127.0.0.1,IP:::1";

}  // namespace

const TestCa& TestCa::get() {
  static const TestCa ca;
  return ca;
}

TestCa::TestCa() {
  Key ca_key = new_key();
  Cert ca = make_cert(ca_key.get(), "Brimlet Test CA", ca_key.get(), nullptr, true, -kDay, 30 * kDay, nullptr);
  ca_ = dir_.file("ca.pem");
  write_cert(ca_, ca.get());
  write_key(dir_.file("ca.key"), ca_key.get());

  auto issue = [&](const char* stem, const char* cn, long from, long to, const char* san, EVP_PKEY* issuer_key,
                   X509* issuer) {
    Key key = new_key();
    Cert cert = make_cert(key.get(), cn, issuer_key, issuer, false, from, to, san);
    CertFiles files{dir_.file(std::string(stem) + ".pem"), dir_.file(std::string(stem) + ".key")};
    write_cert(files.cert, cert.get());
    write_key(files.key, key.get());
    return files;
  };
  server_ = issue("server", "localhost", -kDay, 30 * kDay, kLocalNames, ca_key.get(), ca.get());
  expired_ = issue("expired", "localhost", -3 * kDay, -kDay, kLocalNames, ca_key.get(), ca.get());
  other_ = issue("other", "other.example", -kDay, 30 * kDay, "DNS:other.example", ca_key.get(), ca.get());
  idn_ = issue("idn", "xn--bcher-kva.example", -kDay, 30 * kDay, "DNS:xn--bcher-kva.example", ca_key.get(), ca.get());
  {
    Key key = new_key();
    Cert cert = make_cert(key.get(), "brimlet client", ca_key.get(), ca.get(), false, -kDay, 30 * kDay, nullptr);
    client_ = CertFiles{dir_.file("client.pem"), dir_.file("client.key")};
    write_cert(client_.cert, cert.get());
    write_key(client_.key, key.get());
    client_encrypted_key_ = dir_.file("client-encrypted.key");
    write_key(client_encrypted_key_, key.get(), kKeyPassphrase);
  }
  Key rogue_key = new_key();
  Cert rogue_ca =
      make_cert(rogue_key.get(), "Nobody's CA", rogue_key.get(), nullptr, true, -kDay, 30 * kDay, nullptr);
  rogue_ = issue("rogue", "localhost", -kDay, 30 * kDay, kLocalNames, rogue_key.get(), rogue_ca.get());
  malformed_ = dir_.file("malformed.pem");
  dir_.write("malformed.pem", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
}

}  // namespace brimlet::test

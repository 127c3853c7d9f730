// Throw-away certificates for the fake service, made with OpenSSL at run time.
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "tools/fake_service/fake_service.h"

namespace dl::fake {
namespace {

// Builds a certificate authority and a server certificate signed by it, each on its own fresh
// P-256 key. A certificate starts with subject, serial, dates and public key; the issuer and
// extensions follow, and signing comes last because the signature covers all of them. Only the CA
// certificate is written to disk; the server key and both certificates go back to the caller in
// memory, and the CA key is dropped on return. Failed OpenSSL calls become exceptions that carry
// the library's queued error text.
[[noreturn]] void openssl_failed(const std::string& what) {
  unsigned long code = ERR_get_error();
  char text[256] = "no detail";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  throw std::runtime_error("fake service certificate: " + what + " failed: " + text);
}

// Some OpenSSL calls signal failure with 0 and others with a negative number, so success is tested
// as positive. X509_sign returns the signature length, so a test for exactly 1 would reject it.
void check(int result, const char* what) {
  if (result <= 0) openssl_failed(what);
}

PkeyPtr new_key() {
  // P-256 keys are made in microseconds, unlike RSA.
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) openssl_failed("EC key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The context supplies the keys behind "hash" and "keyid", so the subject's public key must
  // already be set when an extension is built.
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) openssl_failed(std::string("extension ") + value);
  int added = X509_add_ext(cert, extension, -1);
  // X509_add_ext stores a copy, so ours is freed before the result is checked and a throw does not
  // leak it.
  X509_EXTENSION_free(extension);
  check(added, "adding an extension");
}

X509Ptr new_certificate(EVP_PKEY* subject_key, const std::string& common_name) {
  X509Ptr cert(X509_new());
  if (!cert) openssl_failed("X509_new");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(cert.get(), 2), "X509_set_version");
  unsigned char serial_bytes[16];
  check(RAND_bytes(serial_bytes, sizeof serial_bytes), "RAND_bytes");
  serial_bytes[0] &= 0x7F;  // a positive serial number
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  if (serial == nullptr) openssl_failed("BN_bin2bn");
  // This fills the serial field the certificate already owns, so the returned pointer must not be
  // freed.
  ASN1_INTEGER* serial_asn1 = BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  if (serial_asn1 == nullptr) openssl_failed("serial number");
  // Starting an hour in the past lets a client whose clock runs slightly behind accept the
  // certificate.
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr)
    openssl_failed("notBefore");
  if (X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600) == nullptr)
    openssl_failed("notAfter");
  check(X509_set_pubkey(cert.get(), subject_key), "X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("DuskLedger tests"), -1,
                                   -1, 0),
        "subject O");
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                   -1, 0),
        "subject CN");
  return cert;
}

void write_pem(const std::filesystem::path& path, X509* cert) {
  std::filesystem::create_directories(path.parent_path());
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file) throw std::runtime_error("fake service certificate: cannot write " + path.string());
  check(PEM_write_X509(file.get(), cert), "PEM_write_X509");
}

}  // namespace

ServerIdentity make_server_identity(const std::filesystem::path& ca_file,
                                    const std::string& ca_name) {
  ServerIdentity identity;
  PkeyPtr ca_key = new_key();
  identity.ca_certificate = new_certificate(ca_key.get(), ca_name);
  X509* ca = identity.ca_certificate.get();
  // The CA is its own issuer, which makes it a self-signed root.
  check(X509_set_issuer_name(ca, X509_get_subject_name(ca)), "CA issuer");
  add_extension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be present before the server's authority key identifier is built, since that copies this
  // value.
  add_extension(ca, ca, NID_subject_key_identifier, "hash");
  check(X509_sign(ca, ca_key.get(), EVP_sha256()), "signing the CA");

  identity.server_key = new_key();
  identity.server_certificate = new_certificate(identity.server_key.get(), "127.0.0.1");
  X509* server = identity.server_certificate.get();
  check(X509_set_issuer_name(server, X509_get_subject_name(ca)), "server issuer");
  add_extension(server, ca, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server, ca, NID_key_usage, "critical,digitalSignature");
  add_extension(server, ca, NID_ext_key_usage, "serverAuth");
  // Clients match the host against these names, so both ways of addressing the local machine are
  // listed.
  add_extension(server, ca, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  add_extension(server, ca, NID_subject_key_identifier, "hash");
  add_extension(server, ca, NID_authority_key_identifier, "keyid:always");
  // Signed with the CA's key, not the server's own, which is what chains it to the CA file.
  check(X509_sign(server, ca_key.get(), EVP_sha256()), "signing the server certificate");

  write_pem(ca_file, ca);
  identity.ca_file = ca_file;
  return identity;
}

}  // namespace dl::fake

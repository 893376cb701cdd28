/*
 * Builds a certificate authority and a server certificate signed by it, using OpenSSL, and writes
 * the results as PEM files. Each certificate goes through the same steps: key, basic fields,
 * issuer, extensions, signature. The signature covers everything before it, so nothing in a
 * certificate may change after X509_sign. The authority's private key signs both certificates and
 * is never written out. The checked failures throw std::runtime_error.
 */
#include "kit/test_tls.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "utils/ip_address.h"

namespace pelio::test {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key new_key() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) throw std::runtime_error("key generation failed");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells OpenSSL which certificates the key identifier extensions take their values
  // from; the authority passes itself as issuer.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (extension == nullptr) throw std::runtime_error("bad certificate extension " + value);
  // X509_add_ext stores a duplicate, so the extension made here still has to be freed. Position -1
  // appends it.
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

Cert new_cert(EVP_PKEY* key, const std::string& common_name, long serial) {
  Cert cert(X509_new(), X509_free);
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Offsets are in seconds from now: valid since one hour ago, which tolerates a slightly slow
  // clock, and for seven more days.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  return cert;
}

void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) throw std::runtime_error("cannot write " + path.string());
  // Callers pass either a certificate or a key and null for the other. The key is written without
  // encryption, as no cipher is given.
  const int ok = cert != nullptr ? PEM_write_X509(file, cert) : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(file);
  if (ok != 1) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

TestTls make_test_tls(const std::filesystem::path& dir, const std::vector<std::string>& names, const std::string& label) {
  const Key ca_key = new_key();
  const Cert ca = new_cert(ca_key.get(), "Pelio Test CA " + label, 1);
  // Issuer and subject are the same name, which makes this certificate self-issued.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be there before the server certificate is built: its "keyid:always" below copies this
  // identifier and fails if the issuer has none.
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) throw std::runtime_error("CA signing failed");

  const Key key = new_key();
  const Cert cert = new_cert(key.get(), names.empty() ? "localhost" : names.front(), 2);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  std::string alt;
  for (const auto& name : names) {
    if (!alt.empty()) alt += ",";
    alt += (is_ip_address(name) ? "IP:" : "DNS:") + name;
  }
  add_extension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  if (!alt.empty()) add_extension(cert.get(), ca.get(), NID_subject_alt_name, alt);
  if (X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0) throw std::runtime_error("certificate signing failed");

  TestTls files{(dir / (label + "-ca.pem")).string(), (dir / (label + "-cert.pem")).string(),
                (dir / (label + "-key.pem")).string()};
  write_pem(files.ca_file, ca.get(), nullptr);
  write_pem(files.cert_file, cert.get(), nullptr);
  write_pem(files.key_file, nullptr, key.get());
  return files;
}

}  // namespace pelio::test

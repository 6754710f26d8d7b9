/*
 * Builds an EC key and an X.509 certificate for it in memory and hands both back as PEM text.
 * MakeCertificate parses the issuer's PEM if one is given, fills in the fields, adds extensions
 * and signs last, because the signature covers all of the rest. Its result can be passed back in
 * as the issuer of another certificate, which is how chains are built. OpenSSL objects stay local
 * to each call, so callers only ever hold strings.
 */
#include "cert_maker.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace support {
namespace {

// The memory BIO owns the bytes that data points to, so they are copied into the string before the
// BIO is freed on return. The void pointer lets one function serve both writers below.
std::string ToPem(int (*write)(BIO*, void*), void* object) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (write(out.get(), object) != 1) throw std::runtime_error("PEM write failed");
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

int WriteCert(BIO* out, void* cert) {
  return PEM_write_bio_X509(out, static_cast<X509*>(cert));
}
// No cipher and no passphrase are given, so the key is written unencrypted.
int WriteKey(BIO* out, void* key) {
  return PEM_write_bio_PrivateKey(out, static_cast<EVP_PKEY*>(key), nullptr, nullptr, 0, nullptr,
                                  nullptr);
}

// The context gives OpenSSL the certificates that values such as "hash" and "keyid:always" are
// computed from, so the subject's public key must be set before this is called. X509_add_ext
// stores a copy, hence the free afterwards.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

MadeCertificate MakeCertificate(const CertificateFields& fields, const MadeCertificate* issuer) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) throw std::runtime_error("cannot make a key or certificate");

  std::unique_ptr<X509, decltype(&X509_free)> issuerCert(nullptr, X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> issuerKey(nullptr, EVP_PKEY_free);
  if (issuer != nullptr) {
    std::unique_ptr<BIO, decltype(&BIO_free)> in(
        BIO_new_mem_buf(issuer->certificatePem.data(),
                        static_cast<int>(issuer->certificatePem.size())),
        BIO_free);
    issuerCert.reset(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    std::unique_ptr<BIO, decltype(&BIO_free)> keyIn(
        BIO_new_mem_buf(issuer->keyPem.data(), static_cast<int>(issuer->keyPem.size())), BIO_free);
    issuerKey.reset(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr));
    if (!issuerCert || !issuerKey) throw std::runtime_error("unreadable issuer");
  }

  // Version numbers count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial below 2^127, so its DER form fits in 16 bytes without a
  // leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), fields.notBefore);
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), fields.notAfter);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(fields.commonName.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), issuerCert ? X509_get_subject_name(issuerCert.get()) : name);
  X509_set_pubkey(cert.get(), key.get());

  X509* signer = issuerCert ? issuerCert.get() : cert.get();
  AddExtension(cert.get(), signer, NID_basic_constraints,
               fields.ca ? "critical,CA:TRUE" : "CA:FALSE");
  AddExtension(cert.get(), signer, NID_key_usage,
               fields.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // "keyid:always" copies the issuer's subject key identifier and fails if the issuer has none.
  if (issuerCert) AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (!fields.ca) AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth,clientAuth");
  if (!fields.altNames.empty()) {
    std::string names;
    for (const auto& n : fields.altNames) names += (names.empty() ? "" : ",") + n;
    AddExtension(cert.get(), signer, NID_subject_alt_name, names);
  }
  if (X509_sign(cert.get(), issuerKey ? issuerKey.get() : key.get(), EVP_sha256()) == 0)
    throw std::runtime_error("cannot sign");
  return {ToPem(WriteCert, cert.get()), ToPem(WriteKey, key.get())};
}

// A failed open leaves the stream in a failed state, so the one check after the write reports it
// too.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace support

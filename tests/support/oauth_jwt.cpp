/*
 * Provides the parts a test needs to stand in for an OAuth token endpoint: a key pair, a
 * credential file that carries its private half, and the means to check what a client sends back.
 * CredentialJson draws the PEM from TestKey::Get, so a token signed with that credential verifies
 * against the key from the same call. FormValue takes the token out of a posted form and
 * VerifyRs256Jwt checks it.
 */
#include "oauth_jwt.hpp"

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>

#include "common/text.hpp"

namespace support {

const TestKey& TestKey::Get() {
  // A function-local static is initialized once even when several threads call at the same time.
  // The key is not freed, so callers may hold the pointer until the process ends.
  static const TestKey instance = [] {
    TestKey k;
    k.key = EVP_RSA_gen(2048);
    if (!k.key) throw std::runtime_error("cannot generate the test RSA key");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, k.key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The data pointer refers to memory owned by the BIO, so the text is copied before the BIO is
    // freed.
    k.privateKeyPem.assign(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return k;
  }();
  return instance;
}

std::string CredentialJson(const std::string& tokenUri, const std::string& projectId,
                           const std::string& clientEmail, const std::string& privateKeyId) {
  common::json::Writer w;
  w.BeginObject()
      .Member("type", "service_account")
      .Member("project_id", projectId)
      .Member("private_key_id", privateKeyId)
      .Member("private_key", TestKey::Get().privateKeyPem)
      .Member("client_email", clientEmail)
      .Member("client_id", "100000000000000000001")
      .Member("auth_uri", "https://accounts.example.invalid/o/oauth2/auth")
      .Member("token_uri", tokenUri)
      .Member("auth_provider_x509_cert_url", "https://www.example.invalid/oauth2/v1/certs")
      .Member("client_x509_cert_url", "https://www.example.invalid/robot/v1/metadata/x509/test")
      .EndObject();
  return w.Take();
}

// Returns early with both flags false when the token lacks two dots or a part doesn't decode. A
// token that decodes but carries a wrong signature has wellFormed set and signatureValid clear,
// and its claims can still be examined.
JwtCheck VerifyRs256Jwt(std::string_view jwt, EVP_PKEY* key) {
  JwtCheck check;
  auto first = jwt.find('.');
  auto second = first == std::string_view::npos ? first : jwt.find('.', first + 1);
  if (second == std::string_view::npos) return check;
  auto header = common::Base64UrlDecode(jwt.substr(0, first));
  auto claims = common::Base64UrlDecode(jwt.substr(first + 1, second - first - 1));
  auto signature = common::Base64UrlDecode(jwt.substr(second + 1));
  if (!header || !claims || !signature) return check;
  auto h = common::json::DecodeObject(*header);
  auto c = common::json::DecodeObject(*claims);
  if (!h || !c) return check;
  check.wellFormed = true;
  check.header = std::move(*h);
  check.claims = std::move(*c);
  // The signature covers the encoded text, header and claims with the dot between them, not the
  // decoded JSON.
  std::string_view input = jwt.substr(0, second);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  check.signatureValid =
      EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                       signature->size(), reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) == 1;
  return check;
}

// Returns the first value under the name, or an empty string when there is none. In "a=1&b=x+y"
// the name b gives "x y". Names are compared as they stand in the body, without decoding.
std::string FormValue(std::string_view body, std::string_view name) {
  std::size_t pos = 0;
  // For the last pair end is the size of the body, so pos becomes one more than that and the loop
  // stops.
  while (pos <= body.size()) {
    auto end = body.find('&', pos);
    if (end == std::string_view::npos) end = body.size();
    std::string_view pair = body.substr(pos, end - pos);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      std::string_view raw = pair.substr(eq + 1);
      // A value with a broken percent sequence is returned undecoded.
      return common::PercentDecode(raw, /*plusAsSpace=*/true).value_or(std::string(raw));
    }
    pos = end + 1;
  }
  return {};
}

}  // namespace support

/*
 * Finds the service-account file and turns its JSON text into a ServiceAccount holding a parsed
 * RSA key. CredentialPath only chooses a path; ParseServiceAccount works on text the caller has
 * already read. Failures come back as error values that name the field at fault, not its content.
 */
#include "tidepush/credential.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <limits>

#include "common/file.hpp"
#include "common/platform.hpp"

namespace tidepush {

std::string CredentialPath() {
  if (const char* env = std::getenv("GOOGLE_APPLICATION_CREDENTIALS"); env != nullptr && *env) {
    return env;
  }
  namespace platform = common::platform;
  // The working directory is the fallback when the executable's path is unknown or has no
  // separator. With "/opt/app/tidepush" dir becomes "/opt/app", and the credential's file name is
  // appended to that.
  std::string dir = ".";
  if (auto exe = platform::ExecutablePath(); exe && !exe->empty()) {
    const std::string& path = *exe;
    if (auto slash = path.find_last_of(platform::kPathSeparators); slash != std::string::npos)
      dir = path.substr(0, slash);
  }
  return dir + "/" + kCredentialFileName;
}

common::Result<common::json::Object> LoadCredential(const std::string& path) {
  auto text = common::ReadWholeFile(path);
  if (!text) return common::Error("service-account credential: " + text.error().text);
  auto object = common::json::DecodeObject(*text);
  if (!object)
    return common::Error("service-account credential " + path + ": " + object.error().text);
  return std::move(*object);
}

common::Result<ServiceAccount> ParseServiceAccount(std::string_view json) {
  auto object = common::json::DecodeObject(json);
  if (!object) return common::Error("service-account credential: " + object.error().text);
  // A key that is absent and one whose value is not a string both read as empty, so the tests
  // below treat them alike.
  auto text = [&](const char* key) -> std::string {
    auto it = object->find(key);
    if (it == object->end() || !it->value().is_string()) return {};
    return std::string(it->value().get_string());
  };
  if (text("type") != "service_account") {
    return common::Error("service-account credential: \"type\" is not \"service_account\"");
  }
  ServiceAccount account;
  account.projectId = text("project_id");
  account.privateKeyId = text("private_key_id");
  account.clientEmail = text("client_email");
  account.tokenUri = text("token_uri");
  // private_key_id is left out of this list: a credential without it is accepted, with the field
  // empty.
  for (auto [value, key] : {std::pair{&account.projectId, "project_id"},
                            std::pair{&account.clientEmail, "client_email"},
                            std::pair{&account.tokenUri, "token_uri"}}) {
    if (value->empty()) {
      return common::Error(std::string("service-account credential: \"") + key + "\" is missing");
    }
  }
  std::string pem = text("private_key");
  if (pem.empty()) return common::Error("service-account credential: \"private_key\" is missing");
  // OpenSSL takes the length as an int (and a negative one as "up to the NUL").
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return common::Error("service-account credential: \"private_key\" is not a PEM private key");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // An encrypted key is refused rather than its passphrase asked for on the
  // terminal.
  auto refusePassphrase = [](char*, int, int, void*) { return -1; };
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, refusePassphrase, nullptr) : nullptr;
  // The BIO reads pem in place without copying it, so it is freed before the buffer is wiped. The
  // wipe comes before the test of key, so it also happens when parsing failed. Freeing a null BIO
  // does nothing.
  BIO_free(bio);
  OPENSSL_cleanse(pem.data(), pem.size());
  if (key == nullptr) {
    return common::Error("service-account credential: \"private_key\" is not a PEM private key");
  }
  // Ownership passes to the account before the key type is tested, so the early return for a key
  // that is not RSA frees it. The raw pointer stays valid meanwhile, as account still holds the
  // key.
  account.key.reset(key, EVP_PKEY_free);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    return common::Error("service-account credential: \"private_key\" is not an RSA key");
  }
  return account;
}

}  // namespace tidepush

// The Google service-account credential of the push sender.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"

namespace tidepush {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PrivateKey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The file name looked for beside the executable when
// GOOGLE_APPLICATION_CREDENTIALS is not set.
inline constexpr const char* kCredentialFileName = "tidepush-service-account.json";

// A service-account key in its standard JSON form, with the RSA private key
// read. The key's text is kept nowhere else and never appears in an error.
struct ServiceAccount {
  std::string projectId;
  std::string privateKeyId;
  std::string clientEmail;
  std::string tokenUri;
  std::shared_ptr<EVP_PKEY> key;
};

// Where the credential is read from: $GOOGLE_APPLICATION_CREDENTIALS, else
// kCredentialFileName in the executable's directory.
std::string CredentialPath();

// Reads the credential file as a JSON object.
common::Result<common::json::Object> LoadCredential(const std::string& path);

// Reads a service account from the credential's JSON text: "type" must be
// "service_account"; "project_id", "client_email", "token_uri" and an RSA
// "private_key" in PEM form must be present.
common::Result<ServiceAccount> ParseServiceAccount(std::string_view json);

}  // namespace tidepush

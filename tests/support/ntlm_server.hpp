// A loopback web server that demands authentication as a Windows server
// does: none, HTTP Basic, or NTLM offered as "NTLM" or "Negotiate". It
// issues a challenge, checks the NTLMv2 proof against a known password,
// and refuses an authenticate message that arrives on another connection
// than its challenge. Every exchange is recorded.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace support {

enum class NtlmMode { kNone, kBasic, kNtlm, kNegotiate };

struct NtlmServerOptions {
  NtlmMode mode = NtlmMode::kNtlm;
  std::string user = "alice";   // without the domain
  std::string domain = "CORP";  // NTLM: the domain the proof is computed with
  std::string password = "s3cret";
  // The user name in upper case as Windows forms it for the proof (UTF-8);
  // empty: `user` with its ASCII letters upper-cased.
  std::string upperUser;
  // Close the connection after each answer (no keep-alive).
  bool closeAfterAnswer = false;
};

struct NtlmExchange {
  int connection = 0;  // 1, 2, ... in accept order
  std::string method;
  std::string target;
  std::string authorization;  // as received, empty when absent
  std::string body;
  int status = 0;  // the status answered
  // Set on the step that carried a negotiate message.
  std::string negotiateDomain;
  std::string negotiateWorkstation;
  // Set on the step that carried an authenticate message.
  std::string authenticateUser;
  std::string authenticateDomain;
  std::string refusal;  // why an authenticate message was refused
};

class NtlmServer {
 public:
  explicit NtlmServer(NtlmServerOptions options);
  ~NtlmServer();

  unsigned short Port() const;
  std::string Url(const std::string& path = "/cgi") const;
  std::vector<NtlmExchange> Exchanges() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace support

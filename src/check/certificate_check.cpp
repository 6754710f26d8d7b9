#include "check/certificate_check.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <memory>
#include <vector>

namespace check {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::vector<X509Ptr> ReadChain(const std::string& pem) {
  std::vector<X509Ptr> chain;
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr))
    chain.emplace_back(cert);
  ERR_clear_error();
  return chain;
}

std::string Subject(const X509* cert, bool issuer = false) {
  const X509_NAME* name = issuer ? X509_get_issuer_name(cert) : X509_get_subject_name(cert);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  std::string text(data, static_cast<std::size_t>(len));
  return text.empty() ? "(no name)" : text;
}

// The DNS names and IP addresses of the subject alternative names.
std::string Names(X509* cert) {
  std::string out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    std::string one;
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = name->d.dNSName;
      one = "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                 static_cast<std::size_t>(ASN1_STRING_length(dns)));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = name->d.iPAddress;
      const unsigned char* bytes = ASN1_STRING_get0_data(ip);
      int len = ASN1_STRING_length(ip);
      if (len == 4) {
        boost::asio::ip::address_v4::bytes_type b;
        std::copy(bytes, bytes + 4, b.begin());
        one = "IP:" + boost::asio::ip::address_v4(b).to_string();
      } else if (len == 16) {
        boost::asio::ip::address_v6::bytes_type b;
        std::copy(bytes, bytes + 16, b.begin());
        one = "IP:" + boost::asio::ip::address_v6(b).to_string();
      }
    }
    if (one.empty()) continue;
    if (!out.empty()) out += ", ";
    out += one;
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Seconds from `now` to the time (negative when it has passed).
long long SecondsFrom(std::time_t now, const ASN1_TIME* when) {
  int days = 0, seconds = 0;
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> from(ASN1_TIME_set(nullptr, now),
                                                             ASN1_TIME_free);
  if (!from || ASN1_TIME_diff(&days, &seconds, from.get(), when) != 1) return 0;
  return static_cast<long long>(days) * 86400 + seconds;
}

std::string Date(const ASN1_TIME* when) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(when, &tm) != 1) return "(unreadable date)";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Whole days, rounded down.
long long Days(long long seconds) {
  return seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
}

std::string DaysText(long long days) {
  return days == 1 ? "1 day" : fmt::format("{} days", days);
}

// The validity of one certificate: FAIL when expired or not yet valid,
// warn when it ends within the warning days. `what` names the finding,
// `whose` the certificate inside its detail ("" for the server's own).
void CheckValidity(X509* cert, std::time_t now, const std::string& what, const std::string& whose,
                   Level expiredLevel, Report& report) {
  long long untilStart = SecondsFrom(now, X509_get0_notBefore(cert));
  long long untilEnd = SecondsFrom(now, X509_get0_notAfter(cert));
  std::string end = Date(X509_get0_notAfter(cert));
  if (untilStart > 0) {
    report.Add({expiredLevel, what,
                whose + "not valid before " + Date(X509_get0_notBefore(cert)) + " (in " +
                    DaysText(Days(untilStart)) + ")"});
  } else if (untilEnd <= 0) {
    report.Add({expiredLevel, what,
                whose + "expired on " + end + " (" + DaysText(-untilEnd / 86400) + " ago)"});
  } else if (Days(untilEnd) < kExpiryWarningDays) {
    report.Warn(what, whose + "expires on " + end + ", in " + DaysText(Days(untilEnd)));
  } else if (whose.empty()) {
    report.Ok(what, "valid until " + end + " (" + DaysText(Days(untilEnd)) + ")");
  }
}

bool SelfIssued(X509* cert) {
  return X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0;
}

// Verifies the chain against the roots OpenSSL finds by default.
std::string VerifyAgainstSystemRoots(const std::vector<X509Ptr>& chain, std::time_t now) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  struct StackFree {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
  };
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  if (!store || !ctx || !untrusted) return "cannot set up the verification";
  X509_STORE_set_default_paths(store.get());
  for (std::size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted.get(), chain[i].get());
  if (X509_STORE_CTX_init(ctx.get(), store.get(), chain.front().get(), untrusted.get()) != 1)
    return "cannot set up the verification";
  X509_STORE_CTX_set_time(ctx.get(), 0, now);
  int verified = X509_verify_cert(ctx.get());
  ERR_clear_error();
  if (verified == 1) return {};
  return X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
}

}  // namespace

void CheckServerCertificate(const common::tls::TlsConfig& config,
                            const CertificateCheckOptions& options, Report& report) {
  std::vector<X509Ptr> chain = ReadChain(config.certificatePem);
  if (chain.empty()) {
    report.Fail("certificate", "no certificate in " + config.certificatePath);
    return;
  }
  X509* leaf = chain.front().get();
  std::string names = Names(leaf);
  report.Ok("certificate", Subject(leaf) + (names.empty() ? "" : " (" + names + ")") +
                               ", issued by " + Subject(leaf, true));
  CheckValidity(leaf, options.now, "certificate expiry", "", Level::kFail, report);

  // The chain as the listener sends it: the server's certificate, then
  // each certificate's issuer.
  bool ordered = true;
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    if (X509_check_issued(chain[i + 1].get(), chain[i].get()) != X509_V_OK) {
      report.Fail("certificate chain",
                  fmt::format("certificate {} ({}) did not issue certificate {} ({}): the file "
                              "holds the server's certificate first, then each issuer in turn",
                              i + 2, Subject(chain[i + 1].get()), i + 1, Subject(chain[i].get())));
      ordered = false;
      break;
    }
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    CheckValidity(chain[i].get(), options.now, "certificate chain",
                  fmt::format("certificate {} ({}) ", i + 1, Subject(chain[i].get())), Level::kFail,
                  report);
  }
  if (ordered) {
    std::string failure = VerifyAgainstSystemRoots(chain, options.now);
    std::string count =
        chain.size() == 1 ? "1 certificate" : fmt::format("{} certificates", chain.size());
    if (failure.empty()) {
      report.Ok("certificate chain", count + ", verified against the system's trusted roots");
    } else if (chain.size() == 1 && SelfIssued(leaf)) {
      report.Warn("certificate chain",
                  "self-signed: browsers accept it only where it is trusted itself");
    } else {
      report.Warn("certificate chain",
                  count + ", not verified against the system's trusted roots: " + failure +
                      " (browsers must trust " + Subject(chain.back().get(), true) +
                      " themselves)");
    }
  }

  if (!options.host.empty()) {
    std::string bare = options.host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
      bare = bare.substr(1, bare.size() - 2);
    boost::system::error_code notIp;
    boost::asio::ip::make_address(bare, notIp);
    int matched = notIp ? X509_check_host(leaf, bare.data(), bare.size(), 0, nullptr)
                        : X509_check_ip_asc(leaf, bare.c_str(), 0);
    ERR_clear_error();
    if (matched == 1)
      report.Ok("certificate name", "covers " + bare + " (the host of rserverURL)");
    else
      report.Warn("certificate name", "does not cover " + bare +
                                          " (the host of rserverURL): browsers that reach the "
                                          "server by that name refuse the certificate");
  }
}

void CheckCaCertificates(const common::tls::TlsConfig& config, std::time_t now, Report& report) {
  std::size_t count = config.caCertificatesPem.size();
  report.Ok("nodeSSLCa", fmt::format("{} CA certificate{}, trusted when calling the product's "
                                     "web server over HTTPS",
                                     count, count == 1 ? "" : "s"));
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<X509Ptr> one = ReadChain(config.caCertificatesPem[i]);
    if (one.empty()) continue;
    CheckValidity(one.front().get(), now, "nodeSSLCa",
                  fmt::format("CA certificate {} ({}) ", i + 1, Subject(one.front().get())),
                  Level::kWarn, report);
  }
}

}  // namespace check

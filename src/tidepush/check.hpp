// `tidepush check`: whether a push could go out, without sending one. It
// reports, one line each (common/check_report.hpp), the service-account credential
// (where it was found, its project and account), the endpoints (the token
// endpoint and the FCM endpoint must be https://, or http:// to loopback),
// an access token from the token endpoint, and the FCM endpoint's answer to
// a validate-only message to the topic "tidepush-check" (checked by the
// service, delivered to nobody). No input file is read, no log written;
// secrets and tokens are never printed.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "common/check_report.hpp"

namespace tidepush {

inline constexpr const char* kCheckTopic = "tidepush-check";

// Every check with the settings of the environment (as a run takes them).
common::check::Report CheckSetup();

// The command: `args` are the arguments after "check" (none is accepted
// but -h). Returns 0 when nothing failed, 1 when something did, 2 for a
// rejected command line.
int Check(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tidepush

// The systemd unit file of a service.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "service/service.hpp"

namespace service {

// How long systemd waits for a stop before it kills the service
// (TimeoutStopSec=). The unit is written at install time, when the drain
// window (a setting) is not known: this covers the default drain (about
// 18 seconds at most) with room to spare, and a service whose stop may take
// longer says so when its stop begins (EXTEND_TIMEOUT_USEC, Service::Run).
inline constexpr std::chrono::seconds kUnitStopTimeout{30};

// The unit file's text: the description as a comment at its head, the
// display name as Description=, Type=notify, ExecStart= the executable with
// no arguments, ExecReload= sending SIGHUP to it, TimeoutStopSec=, and
// WantedBy=multi-user.target so that enabling it starts the service at boot.
std::string UnitText(const Definition& definition);

// A path as one ExecStart= word: as it is when it holds only letters, digits
// and "/._+-"; otherwise in double quotes with C escapes. "%" and "$" are
// doubled in either form so that systemd takes them literally.
std::string ExecWord(std::string_view path);

}  // namespace service

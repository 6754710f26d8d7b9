// The systemd unit file of a service.
#pragma once

#include <string>
#include <string_view>

#include "service/service.hpp"

namespace service {

// The unit file's text: the description as a comment at its head, the
// display name as Description=, Type=notify, ExecStart= the executable with
// no arguments, ExecReload= sending SIGHUP to it, and
// WantedBy=multi-user.target so that enabling it starts the service at boot.
std::string UnitText(const Definition& definition);

// A path as one ExecStart= word: as it is when it holds only letters, digits
// and "/._+-"; otherwise in double quotes with C escapes. "%" and "$" are
// doubled in either form so that systemd takes them literally.
std::string ExecWord(std::string_view path);

}  // namespace service

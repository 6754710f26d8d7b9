// The server's own health routes, answered on HTTP/1.1 and HTTP/2 behind
// the allow-list and never access-logged:
//   GET /livez   200 {"status":"ok"} for as long as the server's threads
//                answer at all;
//   GET /readyz  200 when every readiness check holds, otherwise 503; the
//                body names each check and what it found, in the order of
//                the checks: {"checks":{"listener":"ok","shutdown":"stopping"},
//                "status":"ng"}.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_message.hpp"
#include "integratedServer/router.hpp"

namespace integratedServer {

inline constexpr std::string_view kLivenessPath = "/livez";
inline constexpr std::string_view kReadinessPath = "/readyz";

// One condition of readiness, named in /readyz's answer.
struct ReadinessCheck {
  std::string name;
  // Empty when the condition holds, otherwise a short text saying what is
  // wrong. Called from any thread, for every /readyz request: quick, and
  // never blocking (read a flag or an atomic, call nothing outside).
  std::function<std::string()> failure;
};
using ReadinessChecks = std::vector<ReadinessCheck>;

// The answer to /readyz for the checks, taken now.
common::http::Response ReadinessAnswer(const ReadinessChecks& checks);

// The handlers of the two routes.
Handler LivenessHandler();
Handler ReadinessHandler(std::shared_ptr<const ReadinessChecks> checks);

}  // namespace integratedServer

/*
 * Builds the answers of the two health routes. Liveness is a fixed 200, while readiness runs its
 * checks anew for each request and turns their results into one JSON body and a 200 or 503.
 */
#include "integratedServer/health.hpp"

#include "common/json.hpp"

namespace integratedServer {
namespace {

boost::asio::awaitable<common::http::Response> AnswerLiveness() {
  co_return common::http::JsonResponse(200, R"({"status":"ok"})");
}

// Takes the pointer by value, so the coroutine's frame shares ownership of the checks and doesn't
// depend on the handler's lambda.
boost::asio::awaitable<common::http::Response> AnswerReadiness(
    std::shared_ptr<const ReadinessChecks> checks) {
  co_return ReadinessAnswer(*checks);
}

}  // namespace

common::http::Response ReadinessAnswer(const ReadinessChecks& checks) {
  common::json::Writer body;
  body.BeginObject().Key("checks").BeginObject();
  bool ready = true;
  for (const ReadinessCheck& check : checks) {
    // A check without a function counts as holding. The loop goes on after a failure, so the body
    // names them all.
    std::string failure = check.failure ? check.failure() : std::string();
    ready = ready && failure.empty();
    body.Member(check.name, failure.empty() ? std::string_view("ok") : std::string_view(failure));
  }
  body.EndObject().Member("status", ready ? "ok" : "ng").EndObject();
  return common::http::JsonResponse(ready ? 200 : 503, body.Take());
}

Handler LivenessHandler() {
  return [](common::http::Request&) { return AnswerLiveness(); };
}

Handler ReadinessHandler(std::shared_ptr<const ReadinessChecks> checks) {
  return [checks = std::move(checks)](common::http::Request&) { return AnswerReadiness(checks); };
}

}  // namespace integratedServer

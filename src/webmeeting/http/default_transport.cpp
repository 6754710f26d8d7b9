/*
 * Supplies this namespace's Transport, which hands requests to httpClient::Do.
 */
#include "webmeeting/http/webhook.hpp"

namespace webmeeting::http {

Transport DefaultTransport() {
  return [](httpClient::Request request) { return httpClient::Do(std::move(request)); };
}

}  // namespace webmeeting::http

/*
 * Supplies a Transport that hands each request to httpClient::Do.
 */
#include "webmeeting/webhook.hpp"

namespace webmeeting {

Transport DefaultTransport() {
  return [](httpClient::Request request) { return httpClient::Do(std::move(request)); };
}

}  // namespace webmeeting

/*
 * Supplies a transport that hands each request to httpClient::Do.
 */
#include "smartviewer/http.hpp"

namespace smartviewer {

Transport DefaultTransport() {
  return [](httpClient::Request request) { return httpClient::Do(std::move(request)); };
}

}  // namespace smartviewer

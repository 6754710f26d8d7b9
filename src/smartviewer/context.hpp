// What the smart viewer's entry points and handlers share.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "smartviewer/dataset.hpp"
#include "smartviewer/http.hpp"

namespace smartviewer {

struct Context {
  std::shared_ptr<Dataset> dataset = std::make_shared<Dataset>();
  // The way to the viewer CGI, and its URL (svwrCGIURL).
  Transport transport = httpClient::CgiTransport(nullptr);
  std::string cgiURL;
  // Time a new connection has to start authentication.
  std::chrono::steady_clock::duration authDeadline = std::chrono::seconds(5);
  // Serialises stopping an authentication timer with its firing, so that a
  // stopped timer never runs its action.
  std::shared_ptr<std::mutex> timerMutex = std::make_shared<std::mutex>();
};

}  // namespace smartviewer

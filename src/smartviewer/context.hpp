// What the smart viewer's handlers share.
#pragma once

#include <memory>
#include <string>

#include "smartviewer/dataset.hpp"
#include "smartviewer/http.hpp"

namespace smartviewer {

struct Context {
  std::shared_ptr<Dataset> dataset = std::make_shared<Dataset>();
  // The way to the viewer CGI, and its URL (svwrCGIURL).
  Transport transport = httpClient::CgiTransport(nullptr);
  std::string cgiURL;
};

}  // namespace smartviewer

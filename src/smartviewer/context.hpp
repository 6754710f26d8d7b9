// What the smart viewer's handlers share.
#pragma once

#include <memory>

#include "smartviewer/dataset.hpp"
#include "smartviewer/http.hpp"

namespace smartviewer {

struct Context {
  std::shared_ptr<Dataset> dataset = std::make_shared<Dataset>();
  // The way to the viewer CGI.
  Transport transport = DefaultTransport();
};

}  // namespace smartviewer

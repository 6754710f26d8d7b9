#include "metrics/exposition.hpp"

#include <prometheus/text_serializer.h>

#include "metrics/metrics.hpp"

namespace metrics {
namespace {

// "tidewire_build_info": 1, labelled with what was built. The values come
// from the build (CMake's project version and system name).
void DeclareBuildInfo() {
  static const bool declared = [] {
    Declare<Gauge>("tidewire_build_info", "The build that serves: its version and platform.",
                   {"version", "platform"})
        .With({TIDEWIRE_VERSION, TIDEWIRE_PLATFORM})
        .Set(1);
    return true;
  }();
  (void)declared;
}

}  // namespace

std::vector<prometheus::MetricFamily> ProcessMetrics::Collect() const {
  DeclareBuildInfo();
  return CollectAll();
}

std::string Text() {
  return prometheus::TextSerializer().Serialize(ProcessMetrics().Collect());
}

}  // namespace metrics

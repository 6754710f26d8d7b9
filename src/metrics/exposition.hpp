// The process's metrics as a scrape sees them: prometheus-cpp's model
// (MetricFamily) made from our counters when asked, and its text
// exposition format. The serving threads never touch any of this.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <string>
#include <string_view>
#include <vector>

namespace metrics {

// The Content-Type of the text format.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Every declared family with its values now, "tidewire_build_info" among
// them.
class ProcessMetrics final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override;
};

// The text format of ProcessMetrics (prometheus::TextSerializer).
std::string Text();

}  // namespace metrics

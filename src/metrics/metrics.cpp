/*
 * Keeps the process-wide list of metric families and turns their current values into
 * prometheus-cpp structures. A declaration goes through Register, which finds or makes the family
 * under the registry's lock. A scrape goes through CollectAll, which copies the family pointers
 * under that lock and then has each family read its children through the Fill overload for their
 * type. Counting goes on meanwhile, so a scrape is not one instant across metrics.
 */
#include "metrics/metrics.hpp"

#include <prometheus/check_names.h>
#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>

#include <algorithm>
#include <cmath>

namespace metrics {
namespace {

// Every family declared in the process. Never destroyed: the references to
// its metrics stay valid for every thread until the process ends.
struct Registry {
  std::mutex mutex;  // guards families
  std::vector<std::unique_ptr<FamilyBase>> families;
};

Registry& TheRegistry() {
  // Made on first use, so namespace-scope references in other source files can declare families
  // whatever the order of static initialization.
  static Registry* registry = new Registry;
  return *registry;
}

prometheus::MetricType TypeOf(Kind kind) {
  switch (kind) {
    case Kind::kCounter:
      return prometheus::MetricType::Counter;
    case Kind::kGauge:
      return prometheus::MetricType::Gauge;
    case Kind::kHistogram:
      return prometheus::MetricType::Histogram;
  }
  return prometheus::MetricType::Untyped;
}

// A child's sample, by its metric's kind.
void Fill(prometheus::ClientMetric& out, const Counter& metric) {
  out.counter.value = static_cast<double>(metric.Value());
}
void Fill(prometheus::ClientMetric& out, const StripedCounter& metric) {
  out.counter.value = static_cast<double>(metric.Value());
}
void Fill(prometheus::ClientMetric& out, const Gauge& metric) {
  out.gauge.value = static_cast<double>(metric.Value());
}
void Fill(prometheus::ClientMetric& out, const ScrapedGauge& metric) {
  out.gauge.value = metric.Value();
}
void Fill(prometheus::ClientMetric& out, const Histogram& metric) {
  Histogram::Snapshot snapshot = metric.Read();
  // The count is taken from the buckets just read, so it agrees with them; back() exists even
  // without bounds, since Read adds the "+Inf" entry.
  out.histogram.sample_count = snapshot.cumulative.back();
  out.histogram.sample_sum = snapshot.sum;
  const std::vector<double>& bounds = metric.Bounds();
  out.histogram.bucket.reserve(bounds.size());
  for (std::size_t i = 0; i < bounds.size(); ++i)
    out.histogram.bucket.push_back({snapshot.cumulative[i], bounds[i]});
  // The serializer adds "+Inf" with the count.
}

}  // namespace

// Deals stripes out in turn: the 17th caller gets 16 % 16 = 0 and shares stripe 0 with the first,
// which the atomic add keeps correct.
std::size_t NextStripe() noexcept {
  static std::atomic<std::size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) % kStripes;
}

std::uint64_t StripedCounter::Value() const noexcept {
  std::uint64_t sum = 0;
  for (const Stripe& stripe : stripes_) sum += stripe.value.load(std::memory_order_relaxed);
  return sum;
}

Histogram::Histogram(const Options& options)
    : bounds_(options.bounds),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(options.bounds.size() + 1)) {
  // Equal neighbours pass is_sorted, so adjacent_find refuses them: {1, 2, 2} throws. An empty
  // list is accepted and leaves just the "+Inf" bucket.
  if (!std::is_sorted(bounds_.begin(), bounds_.end()) ||
      std::adjacent_find(bounds_.begin(), bounds_.end()) != bounds_.end())
    throw std::logic_error("histogram bounds must ascend");
}

void Histogram::Observe(double value) noexcept {
  // NaN compares false with every bound, so it would land in the first bucket and turn the sum
  // into NaN for good.
  if (std::isnan(value)) return;
  std::size_t bucket = 0;
  while (bucket < bounds_.size() && value > bounds_[bucket]) ++bucket;
  // Bounds are inclusive: with {0.1, 0.5}, 0.1 goes to bucket 0, 0.3 to 1 and 2 to the last.
  // Bucket and sum are separate atomics, so a scrape may see one updated without the other.
  counts_[bucket].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot snapshot;
  snapshot.cumulative.reserve(bounds_.size() + 1);
  std::uint64_t running = 0;
  // Runs one past the bounds to take in "+Inf": counts 3, 0, 2 become 3, 3, 5.
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    snapshot.cumulative.push_back(running);
  }
  snapshot.sum = sum_.load(std::memory_order_relaxed);
  return snapshot;
}

Reading::~Reading() {
  Release();
}

Reading::Reading(Reading&& other) noexcept
    : gauge_(std::exchange(other.gauge_, nullptr)), part_(other.part_) {}

Reading& Reading::operator=(Reading&& other) noexcept {
  if (this != &other) {
    // The old part must go first, or it would stay in its gauge with no Reading left to erase it.
    Release();
    gauge_ = std::exchange(other.gauge_, nullptr);
    part_ = other.part_;
  }
  return *this;
}

void Reading::Release() {
  if (!gauge_) return;
  // Value holds this mutex while it calls the functions, so after the erase the function is
  // neither running nor called again, and its owner may free what it uses. The gauge must outlive
  // the Reading.
  std::lock_guard lock(gauge_->mutex_);
  gauge_->readings_.erase(part_);
  gauge_ = nullptr;
}

Reading ScrapedGauge::Read(std::function<double()> read) {
  std::lock_guard lock(mutex_);
  readings_.push_back(std::move(read));
  return Reading(this, std::prev(readings_.end()));
}

double ScrapedGauge::Value() const {
  std::lock_guard lock(mutex_);
  double sum = 0;
  // The functions run under the lock, which is not recursive: they must not call Read or Value on
  // this gauge or destroy one of its Readings.
  for (const auto& read : readings_) sum += read();
  return sum;
}

FamilyBase::FamilyBase(std::string_view name, std::string_view help,
                       std::vector<std::string> labelNames)
    : name_(name), help_(help), labelNames_(std::move(labelNames)) {
  if (!prometheus::CheckMetricName(name_)) throw std::logic_error("bad metric name " + name_);
  // "le" is the label that carries a histogram's bucket bounds; it is refused here for every kind.
  for (const std::string& label : labelNames_)
    if (!prometheus::CheckLabelName(label) || label == "le")
      throw std::logic_error("metric " + name_ + ": bad label name " + label);
}

template <class Metric>
void Family<Metric>::Collect(std::vector<prometheus::MetricFamily>& out) const {
  std::lock_guard lock(mutex_);
  // A labelled family that was declared but never asked for a child is left out of the scrape.
  if (children_.empty()) return;
  prometheus::MetricFamily& family = out.emplace_back();
  family.name = name_;
  family.help = help_;
  family.type = TypeOf(Metric::kKind);
  family.metric.reserve(children_.size());
  for (const Child& child : children_) {
    prometheus::ClientMetric& metric = family.metric.emplace_back();
    for (std::size_t i = 0; i < labelNames_.size(); ++i)
      metric.label.push_back({labelNames_[i], child.values[i]});
    Fill(metric, child.metric);
  }
}

// Collect's body is visible in this file alone, so a new metric type needs a line here and a Fill
// overload.
template class Family<Counter>;
template class Family<StripedCounter>;
template class Family<Gauge>;
template class Family<Histogram>;
template class Family<ScrapedGauge>;

namespace detail {

FamilyBase& Register(std::string_view name, const std::vector<std::string>& labelNames,
                     const std::function<std::unique_ptr<FamilyBase>()>& make) {
  Registry& registry = TheRegistry();
  // Held across both the search and the insertion, so two threads declaring one name get the same
  // family. `make` runs under it and must not declare a metric itself.
  std::lock_guard lock(registry.mutex);
  for (const auto& family : registry.families) {
    if (family->Name() != name) continue;
    // The order of the labels counts as well. A later declaration's help text and options are
    // ignored, and its kind is checked by Declare.
    if (family->LabelNames() != labelNames)
      throw std::logic_error("metric " + std::string(name) + " declared with other labels");
    return *family;
  }
  return *registry.families.emplace_back(make());
}

}  // namespace detail

std::vector<prometheus::MetricFamily> CollectAll() {
  std::vector<const FamilyBase*> families;
  {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    for (const auto& family : registry.families) families.push_back(family.get());
  }
  // Families are never removed: they are read outside the registry's lock,
  // so a scrape's readings never hold up a declaration.
  std::sort(families.begin(), families.end(),
            [](const FamilyBase* a, const FamilyBase* b) { return a->Name() < b->Name(); });
  std::vector<prometheus::MetricFamily> out;
  out.reserve(families.size());
  for (const FamilyBase* family : families) family->Collect(out);
  return out;
}

}  // namespace metrics

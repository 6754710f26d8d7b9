// The process's metrics in the Prometheus model: counters, gauges and
// histograms in families, each family with its name, help text and label
// names. exposition.hpp turns them into the Prometheus text format.
//
// Counting costs the serving threads no lock and no allocation: a metric is
// a few relaxed atomics of ours, found once (when a module starts, or as a
// namespace-scope reference) and then kept by reference. Only declaring a
// family, asking it for a child (With) and a scrape take a lock.
//
//   // once, anywhere (declaring a name again gives the same family):
//   metrics::Counter& sent = metrics::NewCounter("tidewire_things_sent_total", "Things sent.");
//   auto& byKind = metrics::Declare<metrics::Counter>("tidewire_calls_total", "Calls by kind.",
//                                                     {"kind"});
//   metrics::Counter& webhook = byKind.With({"webhook"});
//   // then, on any thread:
//   sent.Add();
//
// Names and labels follow Prometheus' conventions: the "tidewire_" prefix,
// "_total" on counters, base units (seconds, bytes), and label values from
// small fixed sets, never from what a peer sends. Everything declared here
// lives as long as the process, so the references stay valid everywhere,
// also on threads that run past the end of main.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace prometheus {
struct MetricFamily;
}

namespace metrics {

// What a family is in the text format.
enum class Kind { kCounter, kGauge, kHistogram };

// A count that only goes up, for events per connection, request or call:
// one relaxed atomic. Any thread; no lock, no allocation.
class Counter {
 public:
  static constexpr Kind kKind = Kind::kCounter;
  struct Options {};
  explicit Counter(const Options& = {}) {}

  void Add(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// The stripe of StripedCounter that the calling thread adds to.
std::size_t NextStripe() noexcept;
inline constexpr std::size_t kStripes = 16;
inline std::size_t ThreadStripe() noexcept {
  // Constant-initialized: reading it costs no guard; set on a thread's first count.
  static thread_local std::size_t stripe = kStripes;
  if (stripe == kStripes) [[unlikely]]
    stripe = NextStripe();
  return stripe;
}

// A counter for events per message, which many threads count at once: each
// thread adds to a stripe of its own (a cache line of its own), so threads
// never contend for a line; reading sums the stripes. Any thread; no lock,
// no allocation.
class StripedCounter {
 public:
  static constexpr Kind kKind = Kind::kCounter;
  struct Options {};
  explicit StripedCounter(const Options& = {}) {}

  void Add(std::uint64_t n = 1) noexcept {
    stripes_[ThreadStripe()].value.fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t Value() const noexcept;

 private:
  struct alignas(64) Stripe {
    std::atomic<std::uint64_t> value{0};
  };
  std::array<Stripe, kStripes> stripes_;
};

// A value that goes up and down (open connections, calls in flight). Any
// thread; no lock, no allocation.
class Gauge {
 public:
  static constexpr Kind kKind = Kind::kGauge;
  struct Options {};
  explicit Gauge(const Options& = {}) {}

  void Add(std::int64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  void Sub(std::int64_t n = 1) noexcept { value_.fetch_sub(n, std::memory_order_relaxed); }
  void Set(std::int64_t n) noexcept { value_.store(n, std::memory_order_relaxed); }
  std::int64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Adds one to a gauge for as long as it lives (a connection open, a call
// in flight).
class GaugeHold {
 public:
  explicit GaugeHold(Gauge& gauge) noexcept : gauge_(&gauge) { gauge_->Add(); }
  ~GaugeHold() {
    if (gauge_) gauge_->Sub();
  }
  GaugeHold(GaugeHold&& other) noexcept : gauge_(std::exchange(other.gauge_, nullptr)) {}
  GaugeHold(const GaugeHold&) = delete;
  GaugeHold& operator=(const GaugeHold&) = delete;
  GaugeHold& operator=(GaugeHold&&) = delete;

 private:
  Gauge* gauge_;
};

// How values fall into buckets (durations of outside calls): a count per
// bucket and the sum. Any thread; no lock, no allocation.
class Histogram {
 public:
  static constexpr Kind kKind = Kind::kHistogram;
  struct Options {
    // Upper bounds of the buckets, ascending; the bucket "+Inf" follows.
    std::vector<double> bounds;
  };
  explicit Histogram(const Options& options);

  void Observe(double value) noexcept;
  void Observe(std::chrono::steady_clock::duration d) noexcept {
    Observe(std::chrono::duration<double>(d).count());
  }

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // per bound, then "+Inf" (the count)
    double sum = 0;
  };
  Snapshot Read() const;
  const std::vector<double>& Bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // per bucket, "+Inf" last
  std::atomic<double> sum_{0};
};

// Bucket bounds for outside calls, in seconds: from a loopback answer to
// the 5-minute limit of an unattended call.
inline std::vector<double> CallSeconds() {
  return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};
}

class ScrapedGauge;

// One owner's part of a ScrapedGauge; the part is gone when this is.
class Reading {
 public:
  Reading() = default;
  ~Reading();
  Reading(Reading&& other) noexcept;
  Reading& operator=(Reading&& other) noexcept;
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

 private:
  friend class ScrapedGauge;
  using Part = std::list<std::function<double()>>::iterator;
  Reading(ScrapedGauge* gauge, Part part) : gauge_(gauge), part_(part) {}
  void Release();

  ScrapedGauge* gauge_ = nullptr;
  Part part_{};
};

// A gauge read when scraped, from what its owners say then (meetings in a
// registry): the sum of the readings that live. Read's function runs on the
// scraping thread, never on a serving path.
class ScrapedGauge {
 public:
  static constexpr Kind kKind = Kind::kGauge;
  struct Options {};
  explicit ScrapedGauge(const Options& = {}) {}

  // Adds `read` to the gauge until the Reading is destroyed (which waits
  // for a scrape that is calling it).
  [[nodiscard]] Reading Read(std::function<double()> read);
  double Value() const;

 private:
  friend class Reading;
  mutable std::mutex mutex_;
  std::list<std::function<double()>> readings_;
};

// What every family is to the registry and the scrape.
class FamilyBase {
 public:
  virtual ~FamilyBase() = default;
  FamilyBase(const FamilyBase&) = delete;
  FamilyBase& operator=(const FamilyBase&) = delete;

  const std::string& Name() const { return name_; }
  const std::vector<std::string>& LabelNames() const { return labelNames_; }
  // Appends the family with its children's values now.
  virtual void Collect(std::vector<prometheus::MetricFamily>& out) const = 0;

 protected:
  FamilyBase(std::string_view name, std::string_view help, std::vector<std::string> labelNames);

  std::string name_;
  std::string help_;
  std::vector<std::string> labelNames_;
};

// The metrics of one name: one child per set of label values.
template <class Metric>
class Family final : public FamilyBase {
 public:
  Family(std::string_view name, std::string_view help, std::vector<std::string> labelNames,
         typename Metric::Options options)
      : FamilyBase(name, help, std::move(labelNames)), options_(std::move(options)) {}

  // The child of these label values (one per label name, in their order),
  // made on its first use and kept for the process's life. Takes a lock:
  // ask once and keep the reference.
  Metric& With(std::initializer_list<std::string_view> values) {
    return With(std::vector<std::string>(values.begin(), values.end()));
  }
  Metric& With(const std::vector<std::string>& values) {
    if (values.size() != labelNames_.size())
      throw std::logic_error("metric " + name_ + ": wrong number of label values");
    std::lock_guard lock(mutex_);
    for (Child& child : children_)
      if (child.values == values) return child.metric;
    return children_.emplace_back(values, options_).metric;
  }

  void Collect(std::vector<prometheus::MetricFamily>& out) const override;

 private:
  struct Child {
    Child(std::vector<std::string> v, const typename Metric::Options& options)
        : values(std::move(v)), metric(options) {}
    std::vector<std::string> values;
    Metric metric;
  };

  typename Metric::Options options_;
  mutable std::mutex mutex_;    // guards children_ (not the metrics' values)
  std::deque<Child> children_;  // never moves an element
};

// The kinds of metric there are; their families are compiled once, in
// metrics.cpp.
extern template class Family<Counter>;
extern template class Family<StripedCounter>;
extern template class Family<Gauge>;
extern template class Family<Histogram>;
extern template class Family<ScrapedGauge>;

namespace detail {
// The family of `name`, made by `make` when the name is new. Fails when
// the name is taken by a family of other label names.
FamilyBase& Register(std::string_view name, const std::vector<std::string>& labelNames,
                     const std::function<std::unique_ptr<FamilyBase>()>& make);
}  // namespace detail

// The family of `name`; declared on the first call, the same one after.
// A name that is not a valid metric name, or that was declared with another
// kind or other label names, is a fault of the caller (std::logic_error).
template <class Metric>
Family<Metric>& Declare(std::string_view name, std::string_view help,
                        std::vector<std::string> labelNames = {},
                        typename Metric::Options options = {}) {
  FamilyBase& family = detail::Register(name, labelNames, [&] {
    return std::make_unique<Family<Metric>>(name, help, labelNames, std::move(options));
  });
  auto* typed = dynamic_cast<Family<Metric>*>(&family);
  if (!typed) throw std::logic_error("metric " + std::string(name) + " declared as another kind");
  return *typed;
}

// A metric without labels.
inline Counter& NewCounter(std::string_view name, std::string_view help) {
  return Declare<Counter>(name, help).With({});
}
inline Gauge& NewGauge(std::string_view name, std::string_view help) {
  return Declare<Gauge>(name, help).With({});
}

// Every declared family, by name.
std::vector<prometheus::MetricFamily> CollectAll();

}  // namespace metrics

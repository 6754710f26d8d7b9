// The process's metrics: counts from many threads, families and their
// children, histogram buckets, gauges read at scrape time, and the text
// format they are rendered in.
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "metrics/exposition.hpp"

namespace metrics {
namespace {

// Families outlive the test that declares them, since a repeated declaration finds the first one,
// so each test uses metric names of its own.
TEST(Counters, ThreadsCountAtOnceWithoutLosingAny) {
  Counter& plain = NewCounter("tidewire_test_plain_total", "Plain.");
  auto& striped = Declare<StripedCounter>("tidewire_test_striped_total", "Striped.").With({});
  Gauge& gauge = NewGauge("tidewire_test_gauge", "Gauge.");
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        plain.Add();
        striped.Add(2);
        // The hold must cancel itself out by the end of each pass. After 160000 passes only the
        // one lasting Add per thread is left, which makes the gauge 8.
        GaugeHold held(gauge);
      }
      gauge.Add();
    });
  }
  // Joining first makes the totals final before they are read: 8 * 20000 = 160000 for the plain
  // counter and twice that for the striped one.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(plain.Value(), std::uint64_t{kThreads} * kEach);
  EXPECT_EQ(striped.Value(), std::uint64_t{kThreads} * kEach * 2);
  EXPECT_EQ(gauge.Value(), kThreads);
}

TEST(Families, ANameIsOneFamilyAndEachSetOfLabelValuesOneChild) {
  auto& family = Declare<Counter>("tidewire_test_calls_total", "Calls.", {"kind", "cause"});
  // Help text is not part of a family's identity: different wording still finds the first family.
  // A change of label names or metric type throws instead, as checked below.
  EXPECT_EQ(&Declare<Counter>("tidewire_test_calls_total", "Other help.", {"kind", "cause"}),
            &family);
  Counter& a = family.With({"webhook", "timeout"});
  EXPECT_EQ(&family.With({"webhook", "timeout"}), &a);
  EXPECT_NE(&family.With({"webhook", "tls"}), &a);

  // Faults of the declaring code.
  EXPECT_THROW(family.With({"webhook"}), std::logic_error);
  EXPECT_THROW(Declare<Counter>("tidewire_test_calls_total", "Calls.", {"kind"}), std::logic_error);
  EXPECT_THROW(Declare<Gauge>("tidewire_test_calls_total", "Calls.", {"kind", "cause"}),
               std::logic_error);
  EXPECT_THROW(NewCounter("tidewire test", "A blank."), std::logic_error);
  // "le" is the label that carries a histogram's bucket bounds, and it is refused even on a
  // counter.
  EXPECT_THROW(Declare<Counter>("tidewire_test_le_total", "Le.", {"le"}), std::logic_error);
  EXPECT_THROW(Declare<Counter>("tidewire_test_label_total", "Label.", {"a-b"}), std::logic_error);
}

TEST(Histogram, AValueFallsIntoTheFirstBucketWhoseBoundHoldsIt) {
  Histogram& h =
      Declare<Histogram>("tidewire_test_seconds", "Seconds.", {}, {.bounds = {1, 2.5}}).With({});
  // Bounds are inclusive: 0.5 and 1.0 land in the first bucket, 1.0001 and 2.5 in the second, and
  // 3.0 lies above both.
  for (double v : {0.5, 1.0, 1.0001, 2.5, 3.0, std::numeric_limits<double>::quiet_NaN()})
    h.Observe(v);
  // Durations are recorded in seconds, so this adds 0.25 to the sum and a third value to the first
  // bucket.
  h.Observe(std::chrono::milliseconds(250));
  Histogram::Snapshot s = h.Read();
  // Counts are running totals, the last one covering values over every bound: 3, then 3 + 2 = 5,
  // then 5 + 1 = 6.
  EXPECT_EQ(s.cumulative, (std::vector<std::uint64_t>{3, 5, 6}));  // NaN is not counted
  // A NaN let into the sum would turn it into NaN for good.
  EXPECT_DOUBLE_EQ(s.sum, 0.5 + 1.0 + 1.0001 + 2.5 + 3.0 + 0.25);
  EXPECT_THROW(Histogram(Histogram::Options{.bounds = {2, 1}}), std::logic_error);
}

TEST(ScrapedGauge, IsTheSumOfTheReadingsThatLive) {
  ScrapedGauge& g = Declare<ScrapedGauge>("tidewire_test_scraped", "Scraped.").With({});
  // Both callbacks capture these by reference, so the variables are declared before the readings
  // and outlive them.
  double a = 2, b = 5;
  Reading first = g.Read([&] { return a; });
  {
    Reading second = g.Read([&] { return b; });
    EXPECT_EQ(g.Value(), 7);
    // The callback runs whenever the gauge is read, so the new value shows up without registering
    // again: 2 + 6 = 8.
    b = 6;
    EXPECT_EQ(g.Value(), 8);
    first = std::move(second);  // the first reading is gone; the second lives on in `first`
    EXPECT_EQ(g.Value(), 6);
  }
  // Destroying the moved-from `second` at the end of the scope must not remove the reading that
  // `first` now holds.
  EXPECT_EQ(g.Value(), 6);
  // Assigning an empty reading drops the last callback, and a gauge with no readings is 0.
  first = Reading();
  EXPECT_EQ(g.Value(), 0);
}

TEST(Text, EveryFamilyInTheTextFormatByName) {
  auto& things = Declare<Counter>("tidewire_text_things_total", "Things counted.", {"kind"});
  things.With({"a"}).Add(3);
  // Quote, backslash and newline are the characters that need escaping in a label value; the
  // newline has to come out as \n to keep the sample on one line.
  things.With({"q\"b\\c\nd"}).Add();
  NewGauge("tidewire_text_level", "A level.").Set(-4);
  // 0.75 is over 0.5 but within 1, so the buckets read 0, 1 and 1.
  Declare<Histogram>("tidewire_text_seconds", "Durations.", {"kind"}, {.bounds = {0.5, 1}})
      .With({"x"})
      .Observe(0.75);
  Declare<Counter>("tidewire_text_unused_total", "Never given a child.", {"kind"});

  const std::string text = Text();
  // Fragments are searched for rather than the whole text compared, because families from other
  // tests in the same process may be rendered too.
  const std::string expected[] = {
      "# HELP tidewire_text_things_total Things counted.\n"
      "# TYPE tidewire_text_things_total counter\n"
      "tidewire_text_things_total{kind=\"a\"} 3\n"
      "tidewire_text_things_total{kind=\"q\\\"b\\\\c\\nd\"} 1\n",
      "# HELP tidewire_text_level A level.\n"
      "# TYPE tidewire_text_level gauge\n"
      "tidewire_text_level -4\n",
      "# TYPE tidewire_text_seconds histogram\n"
      "tidewire_text_seconds_count{kind=\"x\"} 1\n"
      "tidewire_text_seconds_sum{kind=\"x\"} 0.75\n"
      "tidewire_text_seconds_bucket{kind=\"x\",le=\"0.5\"} 0\n"
      "tidewire_text_seconds_bucket{kind=\"x\",le=\"1\"} 1\n"
      "tidewire_text_seconds_bucket{kind=\"x\",le=\"+Inf\"} 1\n",
      "# TYPE tidewire_build_info gauge\ntidewire_build_info{version=\"1.0.1.0\",platform=\"",
  };
  for (const std::string& part : expected) EXPECT_NE(text.find(part), std::string::npos) << part;
  // A labelled family without children leaves no trace, not even its HELP and TYPE lines.
  EXPECT_EQ(text.find("tidewire_text_unused_total"), std::string::npos) << text;
  // By name: build info, then the test's families in order.
  EXPECT_LT(text.find("tidewire_build_info"), text.find("tidewire_text_level"));
  // The things family was declared first yet comes last, so the order follows the names and not
  // the declarations.
  EXPECT_LT(text.find("tidewire_text_level"), text.find("tidewire_text_seconds"));
  EXPECT_LT(text.find("tidewire_text_seconds"), text.find("tidewire_text_things_total"));
}

}  // namespace
}  // namespace metrics

// rserver.conf read from arbitrary text, then the values that start-up
// converts: the port range, the log rotation and retention, the derived
// CGI URL, the summary and the URLs.
#include "config/config.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "httpClient/url.hpp"
#include "integratedServer/ports.hpp"
#include "logger/writer.hpp"

namespace {

// Aborts so that the fuzzer records the input; unlike assert it also works with NDEBUG.
void Check(bool condition) {
  if (!condition) std::abort();
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pairs = config::Config::Parse(text, "=");
  config::Config& store = config::Store();
  // The store outlives one input, so it is emptied first, or values from an earlier input would
  // change this result. Defaults go in before the parsed pairs, which override them.
  store.Clear();
  config::SetDefaults(store);
  for (const auto& [key, value] : pairs) {
    Check(key.size() >= 2 && !value.empty());
    for (char c : value) Check(!IsSpace(c));
    store.Set(key, value);
  }
  // Runs after the pairs are set, so that it derives from the input's values.
  config::DeriveValues(store);

  // No range is a valid outcome; one that is returned must be in order, and last - first may equal
  // kMaxPortRangeSpan but not pass it.
  if (auto range = integratedServer::GetPortRange(store.Get(config::key::kNodePort),
                                                  store.Get(config::key::kPortRange));
      range)
    Check(range->first <= range->last &&
          range->last - range->first <= integratedServer::kMaxPortRangeSpan);
  (void)httpClient::ParseUrl(store.Get(config::key::kNodeWebhookURL));
  (void)httpClient::ParseUrl(store.Get(config::key::kSvwrCGIURL));
  // An accepted retention stays below 1000: 999 passes, 1000 aborts.
  if (auto days = logger::ParseRetention(store.Get(config::key::kFileRetentionPeriod)); days)
    Check(*days < 1000);
  (void)logger::ParseRotateTime(store.Get(config::key::kLogRotateTime),
                                std::chrono::system_clock::time_point(std::chrono::hours(480000)));
  (void)config::Summary(store);
  return 0;
}

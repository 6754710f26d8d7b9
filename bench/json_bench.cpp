// The JSON wire format on a 5 KB WebRTC offer message: decoding and
// encoding with the project's codec, next to Boost.JSON's own parser and
// serializer on the same message.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>

#include "common/json.hpp"

namespace {

// An offer as browsers send it: SDP lines joined by CR LF inside "data".
std::string OfferMessage() {
  std::string sdp =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "a=group:BUNDLE 0 1\r\na=extmap-allow-mixed\r\na=msid-semantic: WMS stream\r\n";
  int line = 0;
  while (sdp.size() < 4900) {
    sdp += "a=candidate:" + std::to_string(1000 + line) +
           " 1 udp 2122260223 192.168.1." + std::to_string(line % 250) +
           " 5" + std::to_string(1000 + line) + " typ host generation 0 network-id 1\r\n";
    sdp += "a=rtpmap:" + std::to_string(96 + line % 30) + " VP8/90000\r\n";
    ++line;
  }
  common::json::Writer w;
  w.BeginObject()
      .Member("action", "offer")
      .Member("client_id", "c9k2m4p6r8t0v2x4z6b8")
      .Key("data")
      .BeginObject()
      .Member("sdp", sdp)
      .Member("type", "offer")
      .EndObject()
      .EndObject();
  return w.Take();
}

const std::string& Message() {
  static const std::string message = OfferMessage();
  return message;
}

void Decode(benchmark::State& state) {
  for (auto _ : state) {
    auto v = common::json::Decode(Message());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Message().size()));
}
BENCHMARK(Decode);

void BoostParse(benchmark::State& state) {
  for (auto _ : state) {
    auto v = boost::json::parse(Message());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Message().size()));
}
BENCHMARK(BoostParse);

void Encode(benchmark::State& state) {
  const common::json::Value value = common::json::Decode(Message()).value();
  for (auto _ : state) {
    std::string out = common::json::Encode(value);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Message().size()));
}
BENCHMARK(Encode);

void BoostSerialize(benchmark::State& state) {
  const common::json::Value value = common::json::Decode(Message()).value();
  for (auto _ : state) {
    std::string out = boost::json::serialize(value);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Message().size()));
}
BENCHMARK(BoostSerialize);

}  // namespace

BENCHMARK_MAIN();

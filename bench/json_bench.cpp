// The JSON wire format on a 5 KB WebRTC offer message: decoding and
// encoding with the project's codec, next to Boost.JSON's own parser and
// serializer on the same message. Then the relay's work on signalling
// messages as browsers send them (JSON.stringify output, 0.3-6 KB): the
// decoded path (decode the message, encode "data" again) against reading
// the message in place and copying "data" (json_raw.hpp), with the heap
// allocations per message.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <new>
#include <string>

#include "common/json.hpp"
#include "common/json_raw.hpp"

// Counts heap allocations, for the "allocs" counter. (GCC cannot see that
// these operators pair malloc with free.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<std::size_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

// An offer as browsers send it: SDP lines joined by CR LF inside "data".
std::string OfferMessage() {
  std::string sdp =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "a=group:BUNDLE 0 1\r\na=extmap-allow-mixed\r\na=msid-semantic: WMS stream\r\n";
  int line = 0;
  while (sdp.size() < 4900) {
    sdp += "a=candidate:" + std::to_string(1000 + line) + " 1 udp 2122260223 192.168.1." +
           std::to_string(line % 250) + " 5" + std::to_string(1000 + line) +
           " typ host generation 0 network-id 1\r\n";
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

// An SDP as a browser writes it, grown with candidate and codec lines to
// about `bytes`.
std::string Sdp(std::size_t bytes, const char* kind) {
  std::string sdp =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "a=group:BUNDLE 0 1\r\na=extmap-allow-mixed\r\na=msid-semantic: WMS stream\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98\r\nc=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:Hx3b\r\na=ice-pwd:9sKq1vWm0cTzY4rLp2nB7dE5\r\n"
      "a=fingerprint:sha-256 4F:2A:91:C3:0B:7E:55:D8:12:AF:63:9C:E0:47:B5:1D:"
      "88:3E:F2:6A:C9:04:7B:D1:5E:A8:33:90:0F:CB:72:E6\r\na=setup:";
  sdp += kind;
  sdp += "\r\na=mid:0\r\n";
  for (int line = 0; sdp.size() < bytes; ++line) {
    sdp += "a=candidate:" + std::to_string(1000 + line) + " 1 udp 2122260223 192.168.1." +
           std::to_string(line % 250) + " 5" + std::to_string(1000 + line) +
           " typ host generation 0 network-id 1\r\n";
    sdp += "a=rtpmap:" + std::to_string(96 + line % 30) + " VP8/90000\r\n";
    sdp += "a=rtcp-fb:" + std::to_string(96 + line % 30) + " nack pli\r\n";
  }
  return sdp;
}

// A message in the order a browser's JSON.stringify writes it: "data" is
// RTCSessionDescription.toJSON() ({"type","sdp"}) or RTCIceCandidate.toJSON()
// ({"candidate","sdpMid","sdpMLineIndex","usernameFragment"}), keys unsorted.
std::string BrowserMessage(int which) {
  common::json::Writer w;
  w.BeginObject().Member("action", which == 0   ? "exchange_candidate"
                                   : which <= 2 ? "answer"
                                                : "offer");
  w.Member("client_id", "c9k2m4p6r8t0v2x4z6b8").Key("data").BeginObject();
  if (which == 0) {
    w.Member("candidate",
             "candidate:842163049 1 udp 1677729535 203.0.113.7 50311 typ srflx raddr "
             "192.168.1.7 rport 50311 generation 0 ufrag Hx3b network-cost 999")
        .Member("sdpMid", "0")
        .Member("sdpMLineIndex", 0)
        .Member("usernameFragment", "Hx3b");
  } else {
    static const std::size_t sizes[] = {0, 1000, 2000, 4000, 6000};
    const char* type = which <= 2 ? "answer" : "offer";
    w.Member("type", type).Member("sdp", Sdp(sizes[which], which <= 2 ? "active" : "actpass"));
  }
  w.EndObject().EndObject();
  return w.Take();
}

const char* const kMessageNames[] = {"candidate", "answer 1 KB", "answer 2 KB", "offer 4 KB",
                                     "offer 6 KB"};

// The relayed frame's "data" member as the relay wrote it until now.
void RelayDecoded(benchmark::State& state) {
  const std::string message = BrowserMessage(static_cast<int>(state.range(0)));
  state.SetLabel(kMessageNames[state.range(0)]);
  std::size_t before = allocations.load();
  for (auto _ : state) {
    auto object = common::json::DecodeObject(message);
    std::string frame = "{\"client_id\":\"c9k2\",\"data\":";
    auto data = object->find("data");
    common::json::AppendValue(frame, data->value());
    frame += ",\"type\":\"offer\"}";
    benchmark::DoNotOptimize(frame);
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
  state.counters["bytes"] = static_cast<double>(message.size());
}
BENCHMARK(RelayDecoded)->DenseRange(0, 4);

// The same frame from the message read in place.
void RelayInPlace(benchmark::State& state) {
  const std::string message = BrowserMessage(static_cast<int>(state.range(0)));
  state.SetLabel(kMessageNames[state.range(0)]);
  common::json::RawDocument document;
  {  // both paths write the same bytes
    std::string decoded, inPlace;
    common::json::AppendValue(decoded, common::json::DecodeObject(message)->at("data"));
    if (!document.Parse(message)) std::abort();
    document.AppendCanonical(inPlace, *document.Member("data"));
    if (decoded != inPlace) std::abort();
  }
  std::size_t before = allocations.load();
  for (auto _ : state) {
    if (!document.Parse(message)) std::abort();
    std::string frame = "{\"client_id\":\"c9k2\",\"data\":";
    document.AppendCanonical(frame, *document.Member("data"));
    frame += ",\"type\":\"offer\"}";
    benchmark::DoNotOptimize(frame);
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
  state.counters["bytes"] = static_cast<double>(message.size());
}
BENCHMARK(RelayInPlace)->DenseRange(0, 4);

}  // namespace

BENCHMARK_MAIN();

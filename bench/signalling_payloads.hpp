// What the web meeting benchmarks send: signalling payloads of the sizes
// browsers send (offers, answers, candidates), each with its send-time stamp
// ("ts", steady clock nanoseconds), and the latencies read back from them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace wsbench {

using Clock = std::chrono::steady_clock;

inline long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// SDP-like text of about `bytes` bytes as a JSON string body (CR LF escaped).
inline std::string SdpText(std::size_t bytes) {
  std::string text =
      "v=0\\r\\no=- 4611731400430051336 2 IN IP4 127.0.0.1\\r\\ns=-\\r\\nt=0 0\\r\\n";
  int line = 0;
  while (text.size() < bytes)
    text += "a=candidate:" + std::to_string(1000000 + line++) +
            " 1 udp 2122260223 192.168.10.20 54321 typ host generation 0 network-id 1\\r\\n";
  text.resize(bytes);
  // Never end inside an escape.
  while (!text.empty() && text.back() == '\\') text.pop_back();
  return text;
}

struct Kind {
  const char* action;
  std::string body;  // the "data" members after "ts", without braces
};

inline std::vector<Kind> Kinds() {
  return {
      {"offer", R"("sdp":")" + SdpText(6000) + R"(","type":"offer")"},
      {"answer", R"("sdp":")" + SdpText(3000) + R"(","type":"answer")"},
      {"exchange_candidate",
       R"("candidate":")" + SdpText(1000) + R"(","sdpMid":"0","sdpMLineIndex":0)"},
  };
}

// The "ts" member of a frame, or -1.
inline long long StampOf(std::string_view frame) {
  auto at = frame.find(R"("ts":")");
  if (at == std::string_view::npos) return -1;
  return std::strtoll(frame.data() + at + 6, nullptr, 10);
}

struct Latencies {
  std::vector<long long> samples;
  double Percentile(double q) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    std::size_t i = std::min(samples.size() - 1, std::size_t(q * samples.size()));
    return samples[i] / 1e3;  // microseconds
  }
};

}  // namespace wsbench

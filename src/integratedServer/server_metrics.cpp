/*
 * Hands out counters and gauges for the server's events and counts through them. Connections, time
 * limits, close frames and failed handshakes go through one static table of pointers, built on
 * first use and indexed by enum value or slot. Route answers are counted by a wrapper around the
 * handler, with a lazily filled slot per status code. Session counters are built once per feature
 * name under a lock and handed out by reference. The metrics handler touches the static table
 * first and then renders the text, so unused series show up too.
 */
#include "integratedServer/server_metrics.hpp"

#include <deque>
#include <exception>
#include <memory>
#include <mutex>

#include "metrics/exposition.hpp"

namespace integratedServer {
namespace {

using metrics::Counter;
using metrics::Declare;
using metrics::Gauge;

// Same order as ConnectionKind, whose value is the index: kH2 is 2 and picks "h2".
constexpr std::string_view kTransports[] = {"http1", "https1", "h2"};

// Same order as TimeLimit, whose value is used as an index without a range check: kWebSocketAuth
// is 12 and picks "ws_auth". A new limit needs its name at the matching position.
constexpr std::string_view kLimits[] = {
    "request_head",   "request_body",   "keepalive_idle",  "answer_write",    "tls_handshake",
    "h2_stream_head", "h2_stream_body", "h2_answer_write", "h2_socket_write", "h2_idle",
    "ws_read",        "ws_write",       "ws_auth"};

// The close codes the server sends itself, and the usual ones a peer's
// close is answered with; the rest are "other".
constexpr std::uint16_t kCloseCodes[] = {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011};
// The nine codes take slots 0 to 8, so "other" is slot 9 and "none" slot 10. Adding a code shifts
// both and grows the array with them.
constexpr std::size_t kCloseOther = std::size(kCloseCodes);
constexpr std::size_t kCloseNone = kCloseOther + 1;

// The counters of fixed label sets, made on first use.
struct Fixed {
  // Looks up each label value once and keeps the address, so later counts need no label lookup.
  // This relies on With returning references that stay valid as more series are added.
  Fixed() {
    auto& accepted = Declare<Counter>("tidewire_connections_accepted_total",
                                      "HTTP connections accepted, by what they speak (a TLS "
                                      "connection once its handshake is done).",
                                      {"transport"});
    auto& open = Declare<Gauge>("tidewire_connections_open",
                                "HTTP connections open now, by what they speak.", {"transport"});
    for (std::size_t i = 0; i < std::size(kTransports); ++i) {
      connectionsAccepted[i] = &accepted.With({kTransports[i]});
      connectionsOpen[i] = &open.With({kTransports[i]});
    }
    auto& limits = Declare<Counter>(
        "tidewire_timeouts_total",
        "Connections closed (HTTP/2 streams reset) because a time limit passed, by limit.",
        {"limit"});
    for (std::size_t i = 0; i < std::size(kLimits); ++i) timeouts[i] = &limits.With({kLimits[i]});
    auto& closes =
        Declare<Counter>("tidewire_websocket_close_frames_sent_total",
                         "Close frames sent to WebSocket peers, by status code.", {"code"});
    for (std::size_t i = 0; i < std::size(kCloseCodes); ++i)
      closeFrames[i] = &closes.With({std::to_string(kCloseCodes[i])});
    closeFrames[kCloseOther] = &closes.With({"other"});
    closeFrames[kCloseNone] = &closes.With({"none"});
    tlsHandshakesFailed =
        &metrics::NewCounter("tidewire_tls_handshakes_failed_total",
                             "TLS handshakes that failed or passed their time limit.");
  }

  std::array<Counter*, std::size(kTransports)> connectionsAccepted{};
  std::array<Gauge*, std::size(kTransports)> connectionsOpen{};
  std::array<Counter*, std::size(kLimits)> timeouts{};
  std::array<Counter*, kCloseNone + 1> closeFrames{};
  Counter* tlsHandshakesFailed = nullptr;
};

// The static is built by the first caller, and other threads arriving meanwhile wait for it. Its
// constness covers the pointers, not the counters behind them, which is why callers can still add.
const Fixed& Counters() {
  static const Fixed fixed;
  return fixed;
}

// One route's answers by status code: each code's counter is found once,
// then kept in a slot of its own.
class RouteCounters {
 public:
  explicit RouteCounters(std::string route) : route_(std::move(route)) {}

  // Status 404 uses slot 304; anything outside 100 to 599, such as 600, shares the last slot, 500.
  // Two threads may both find a slot empty; both then ask for the same labels and store the
  // result, so no lock is taken here. The acquire load pairs with the release store, so a thread
  // that sees the pointer also sees what was written before it was stored.
  void Count(int status) {
    const bool known = status >= kFirst && status <= kLast;
    const std::size_t slot = known ? static_cast<std::size_t>(status - kFirst) : kSlots - 1;
    Counter* counter = slots_[slot].load(std::memory_order_acquire);
    if (!counter) {
      // A route's series for a code is requested only when that code is first answered, unlike the
      // fixed sets.
      counter = &Family().With({route_, known ? std::to_string(status) : "other"});
      slots_[slot].store(counter, std::memory_order_release);
    }
    counter->Add();
  }

 private:
  static constexpr int kFirst = 100, kLast = 599;
  static constexpr std::size_t kSlots = kLast - kFirst + 2;  // and "other"

  // One family serves the routes together; the route label keeps them apart.
  static metrics::Family<Counter>& Family() {
    static auto& family = Declare<Counter>(
        "tidewire_http_requests_total",
        "Requests answered by the HTTP routes, by route and status code.", {"route", "code"});
    return family;
  }

  std::string route_;
  // Starts out all null, meaning "not looked up yet". The atomics make the class neither copyable
  // nor movable, so handlers share it by pointer.
  std::array<std::atomic<Counter*>, kSlots> slots_{};
};

}  // namespace

boost::asio::awaitable<common::http::Response> MetricsAnswer(common::http::Request&) {
  Counters();  // every series of the fixed sets, from zero
  // The text is rendered before the answer is returned, so a CountedRoute around this handler adds
  // the current request only afterwards.
  common::http::Response response{200, {}, metrics::Text()};
  response.headers.Add("Content-Type", std::string(metrics::kTextContentType));
  co_return response;
}

// The returned callable must be copyable to fit a Handler, and its copies share one RouteCounters.
// The captures live in the callable, not in the coroutine's frame, so the Handler has to outlive
// each awaitable it returned.
Handler CountedRoute(std::string route, Handler handler) {
  auto counters = std::make_shared<RouteCounters>(std::move(route));
  return [counters, handler = std::move(handler)](
             common::http::Request& request) -> boost::asio::awaitable<common::http::Response> {
    // Carries the exception out of the catch block, so that it is counted first and then rethrown
    // unchanged to the caller.
    std::exception_ptr fault;
    try {
      common::http::Response response = co_await handler(request);
      counters->Count(response.status);
      co_return response;
    } catch (...) {
      fault = std::current_exception();
    }
    counters->Count(500);  // what the recovery middleware answers
    std::rethrow_exception(fault);
  };
}

// The accepted counter only goes up, while the gauge follows the returned hold. The caller must
// keep that value for as long as the connection lasts; discarding it ends the hold at once.
metrics::GaugeHold OpenConnection(ConnectionKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  Counters().connectionsAccepted[i]->Add();
  return metrics::GaugeHold(*Counters().connectionsOpen[i]);
}

// Touches only the failure counter. A handshake that ran out of time appears under "tls_handshake"
// only through a separate TimeLimitPassed call.
void TlsHandshakeFailed() {
  Counters().tlsHandshakesFailed->Add();
}

void TimeLimitPassed(TimeLimit limit) {
  Counters().timeouts[static_cast<std::size_t>(limit)]->Add();
}

// The code is the first two bytes in network order: 0x03 0xF0 gives 1008. An empty or one-byte
// payload carries no code and stays "none".
void CloseFrameSent(std::string_view payload) {
  std::size_t slot = kCloseNone;
  if (payload.size() >= 2) {
    // Going through unsigned char keeps a byte such as 0xF0 from being sign-extended and spoiling
    // the upper bits.
    const auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                 static_cast<unsigned char>(payload[1]));
    // Holds unless the loop finds a match, so 4000 ends up as "other".
    slot = kCloseOther;
    for (std::size_t i = 0; i < std::size(kCloseCodes); ++i)
      if (kCloseCodes[i] == code) slot = i;
  }
  Counters().closeFrames[slot]->Add();
}

// The lock covers both search and insertion, so two first calls for one name can't create two
// entries. The reference is used after the lock is released, which works because entries are never
// removed or changed.
const SessionMetrics& SessionMetrics::Of(std::string_view feature) {
  static std::mutex mutex;
  static std::deque<SessionMetrics> made;  // never moves an element
  std::lock_guard lock(mutex);
  for (const SessionMetrics& m : made)
    if (m.feature == feature) return m;
  const std::vector<std::string> label = {std::string(feature)};
  auto& accepted = Declare<Counter>("tidewire_websocket_sessions_accepted_total",
                                    "WebSocket sessions upgraded, by feature and transport.",
                                    {"feature", "transport"});
  auto& open = Declare<Gauge>("tidewire_websocket_sessions_open",
                              "WebSocket sessions open now, by feature and transport.",
                              {"feature", "transport"});
  // The entry stores its own copy of the name, since the caller's view may not outlive the call.
  // In both arrays "ws" comes before "wss", the order Open depends on.
  return made.emplace_back(SessionMetrics{
      .received = Declare<metrics::StripedCounter>(
                      "tidewire_websocket_messages_received_total",
                      "WebSocket text messages handed to the feature, by feature.", {"feature"})
                      .With(label),
      .sent = Declare<metrics::StripedCounter>(
                  "tidewire_websocket_messages_sent_total",
                  "WebSocket messages the feature wrote to its sessions, by feature.", {"feature"})
                  .With(label),
      .dropped = Declare<Counter>("tidewire_websocket_messages_dropped_total",
                                  "WebSocket messages dropped because the recipient's outgoing "
                                  "queue was full, by feature.",
                                  {"feature"})
                     .With(label),
      .overflowed = Declare<Counter>("tidewire_websocket_queue_overflows_total",
                                     "WebSocket sessions closed (1008) because their outgoing "
                                     "queue was full, by feature.",
                                     {"feature"})
                        .With(label),
      .accepted = {&accepted.With({feature, "ws"}), &accepted.With({feature, "wss"})},
      .open = {&open.With({feature, "ws"}), &open.With({feature, "wss"})},
      .feature = std::string(feature)});
}

// The bool serves as the index: false is 0 for "ws", true is 1 for "wss".
metrics::GaugeHold SessionMetrics::Open(bool tls) const {
  accepted[tls]->Add();
  return metrics::GaugeHold(*open[tls]);
}

}  // namespace integratedServer

// What the integrated server counts (metrics/metrics.hpp): connections by
// transport, WebSocket sessions and messages by feature, close frames by
// code, the time limits that end connections, failed TLS handshakes and
// the answers of the HTTP routes; and its own route "/metrics", which
// answers with every metric of the process.
//
// The per-message counts (SessionMetrics::received, sent) are striped
// relaxed atomics; everything else is a relaxed atomic counted at most once
// per connection, request or limit. Each counter is found once, when the
// server or a session starts, never on the way of a message.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/http_message.hpp"
#include "integratedServer/router.hpp"
#include "integratedServer/session.hpp"
#include "metrics/metrics.hpp"

namespace integratedServer {

// The path of the metrics, behind the allow-list and never access-logged.
inline constexpr std::string_view kMetricsPath = "/metrics";

// GET "/metrics": every metric of the process in the Prometheus text format.
boost::asio::awaitable<common::http::Response> MetricsAnswer(common::http::Request& request);

// `handler`, counting each of its answers by route and status code
// (tidewire_http_requests_total); `route` is the path the route declares.
Handler CountedRoute(std::string route, Handler handler);

// What an HTTP connection speaks (label "transport").
enum class ConnectionKind : std::uint8_t {
  kHttp1,   // "http1": plain HTTP/1.1 (WebSocket upgrades included)
  kHttps1,  // "https1": HTTP/1.1 over TLS
  kH2,      // "h2": HTTP/2 over TLS
};

// Counts a connection of `kind` as accepted and holds it open while the
// result lives. A TLS connection counts once its handshake is done.
metrics::GaugeHold OpenConnection(ConnectionKind kind);

// A TLS handshake that failed (the TLS handshake limit's included).
void TlsHandshakeFailed();

// The time limits whose passing ends a connection, or resets an HTTP/2
// stream (label "limit").
enum class TimeLimit : std::uint8_t {
  kRequestHead,       // "request_head"
  kRequestBody,       // "request_body"
  kKeepAliveIdle,     // "keepalive_idle"
  kAnswerWrite,       // "answer_write"
  kTlsHandshake,      // "tls_handshake"
  kHttp2StreamHead,   // "h2_stream_head"
  kHttp2StreamBody,   // "h2_stream_body"
  kHttp2AnswerWrite,  // "h2_answer_write": a stream's answer
  kHttp2SocketWrite,  // "h2_socket_write": one write to the socket
  kHttp2Idle,         // "h2_idle"
  kWebSocketRead,     // "ws_read": no pong (nor anything) within the read limit
  kWebSocketWrite,    // "ws_write": a write (the 101 answer's too) past its limit
  kWebSocketAuth,     // "ws_auth": the feature's authentication deadline
};
void TimeLimitPassed(TimeLimit limit);

// A close frame the server sends, by the code in its payload (a fixed set
// of codes; any other is "other", a close without code "none").
void CloseFrameSent(std::string_view payload);

// The counters of the WebSocket sessions of one feature (label "feature":
// the name its declaration gives; "none" for a session no feature serves).
struct SessionMetrics {
  // The counters of `feature`; made on the first call for a name, which
  // takes a lock: the server asks when it starts.
  static const SessionMetrics& Of(std::string_view feature);

  // Counts an upgraded session as accepted and holds it open while the
  // result lives; `tls`: "wss", else "ws".
  metrics::GaugeHold Open(bool tls) const;
  // Counts what became of one Write.
  void Wrote(WriteResult result) const {
    if (result == WriteResult::kQueued)
      sent.Add();
    else if (result == WriteResult::kDropped)
      dropped.Add();
  }

  metrics::StripedCounter& received;          // text messages handed to the feature
  metrics::StripedCounter& sent;              // messages written (queued or sent at once)
  metrics::Counter& dropped;                  // messages a full queue dropped
  metrics::Counter& overflowed;               // sessions closed (1008) for a full queue
  std::array<metrics::Counter*, 2> accepted;  // by transport: ws, wss
  std::array<metrics::Gauge*, 2> open;
  std::string feature;
};

}  // namespace integratedServer

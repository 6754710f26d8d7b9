#include "integratedServer/deadline.hpp"

namespace integratedServer {

struct Deadline::State {
  explicit State(boost::asio::ip::tcp::socket& s) : socket(&s), timer(s.get_executor()) {}
  boost::asio::ip::tcp::socket* socket;  // null once the owner is gone
  boost::asio::steady_timer timer;
  std::uint64_t generation = 0;  // counts Start and Stop calls
  TimeLimit limit = TimeLimit::kRequestHead;
};

Deadline::Deadline(boost::asio::ip::tcp::socket& socket)
    : state_(std::make_shared<State>(socket)) {}

Deadline::~Deadline() {
  Stop();
  state_->socket = nullptr;
}

void Deadline::Start(std::chrono::steady_clock::duration after, TimeLimit limit) {
  State& state = *state_;
  std::uint64_t generation = ++state.generation;
  state.limit = limit;
  state.timer.expires_after(after);
  // A completion already queued by an earlier Start sees another generation.
  state.timer.async_wait([state = state_, generation](const boost::system::error_code& ec) {
    if (ec || state->generation != generation || !state->socket) return;
    TimeLimitPassed(state->limit);
    boost::system::error_code ignored;
    state->socket->close(ignored);
  });
}

void Deadline::Stop() {
  ++state_->generation;
  state_->timer.cancel();
}

}  // namespace integratedServer

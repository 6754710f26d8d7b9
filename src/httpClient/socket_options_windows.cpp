// The outbound clients' socket calls on Windows (Winsock).
//
// libcurl's sockets are waited for by one thread per multi handle that
// runs select() over them. An Asio socket can't take them: Asio binds
// every socket it is given to its completion port for good, while libcurl
// stops and starts watching a connection it keeps, and closes some of its
// sockets (the resolver's) without telling. select() is level-triggered, as
// libcurl expects, and reports a failed connect as an exception.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <mstcpip.h>

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "httpClient/socket_options.hpp"

namespace httpClient::sockets {

namespace asio = boost::asio;
using boost::system::error_code;

void EnableKeepAlive(asio::ip::tcp::socket& socket, int idleSeconds, int intervalSeconds, int) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(idleSeconds) * 1000;
  values.keepaliveinterval = static_cast<ULONG>(intervalSeconds) * 1000;
  DWORD returned = 0;
  ::WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0,
             &returned, nullptr, nullptr);
}

bool NothingToRead(asio::ip::tcp::socket& socket) {
  // Readable means bytes, the peer's end or a failure.
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(socket.native_handle(), &readable);
  timeval now{0, 0};
  return ::select(0, &readable, nullptr, nullptr, &now) == 0;
}

namespace {

// An fd_set of any size: Winsock reads its count, then that many sockets.
class SocketSet {
 public:
  void Clear() { slots_.assign(1, 0); }
  void Add(SOCKET s) {
    slots_.push_back(s);
    *reinterpret_cast<u_int*>(slots_.data()) = static_cast<u_int>(slots_.size() - 1);
  }
  bool Has(SOCKET s) const {
    u_int count = *reinterpret_cast<const u_int*>(slots_.data());
    return std::find(slots_.begin() + 1, slots_.begin() + 1 + count, s) !=
           slots_.begin() + 1 + count;
  }
  bool Empty() const { return slots_.size() <= 1; }
  fd_set* Get() { return reinterpret_cast<fd_set*>(slots_.data()); }

 private:
  std::vector<SOCKET> slots_ = std::vector<SOCKET>(1, 0);
};

bool IsSocket(SOCKET s) {
  int type = 0;
  int size = sizeof type;
  return ::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &size) == 0;
}

int PendingError(SOCKET s) {
  int error = 0;
  int size = sizeof error;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0)
    return ::WSAGetLastError();
  return error;
}

}  // namespace

struct CurlSockets::State {
  struct Waiter {
    std::uint64_t watch;
    SOCKET socket;
    bool read;
    WaitHandler handler;
  };

  explicit State(const asio::strand<asio::any_io_executor>& s) : strand(s) {}

  ~State() {
    Stop();
    if (wake != INVALID_SOCKET) ::closesocket(wake);
  }

  // Ends the thread; the waits still pending are dropped.
  void Stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    Poke();
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    std::list<Waiter> dropped;
    {
      std::lock_guard lock(mutex);
      dropped.swap(waiters);
    }
  }

  // The thread and its wake-up socket (UDP on loopback, sending to itself),
  // made at the first watch.
  bool Start() {
    if (thread.joinable()) return true;
    if (stopping) return false;
    wake = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (wake == INVALID_SOCKET) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    u_long on = 1;
    if (::bind(wake, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(wake, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ::connect(wake, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::ioctlsocket(wake, FIONBIO, &on) != 0) {
      ::closesocket(wake);
      wake = INVALID_SOCKET;
      return false;
    }
    thread = std::thread([this] { Run(); });
    return true;
  }

  void Poke() {
    if (wake == INVALID_SOCKET) return;
    char byte = 0;
    ::send(wake, &byte, 1, 0);
  }

  void Add(std::uint64_t watch, SOCKET s, bool read, WaitHandler handler) {
    {
      std::lock_guard lock(mutex);
      waiters.emplace_back(watch, s, read, std::move(handler));
    }
    Poke();
  }

  void Cancel(std::uint64_t watch) {
    std::vector<WaitHandler> cancelled;
    {
      std::lock_guard lock(mutex);
      for (auto it = waiters.begin(); it != waiters.end();) {
        if (it->watch == watch) {
          cancelled.push_back(std::move(it->handler));
          it = waiters.erase(it);
        } else {
          ++it;
        }
      }
    }
    Poke();
    for (auto& h : cancelled) Complete(std::move(h), asio::error::operation_aborted);
  }

  // Runs a handler on its own executor (the client's strand).
  void Complete(WaitHandler handler, error_code ec) {
    asio::post(strand, asio::append(std::move(handler), ec));
  }

  void Run() {
    SocketSet readable, writable, failed;
    std::vector<std::pair<WaitHandler, error_code>> done;
    for (;;) {
      readable.Clear();
      writable.Clear();
      failed.Clear();
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        readable.Add(wake);
        for (const Waiter& w : waiters) {
          if (w.read) {
            readable.Add(w.socket);
          } else {
            writable.Add(w.socket);
            failed.Add(w.socket);
          }
        }
      }
      int n = ::select(0, readable.Get(), writable.Empty() ? nullptr : writable.Get(),
                       failed.Empty() ? nullptr : failed.Get(), nullptr);
      char drain[64];
      while (::recv(wake, drain, sizeof drain, 0) > 0) {
      }
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        for (auto it = waiters.begin(); it != waiters.end();) {
          error_code ec;
          bool ready = false;
          if (n == SOCKET_ERROR) {
            // One of the sockets went away under the wait: it fails.
            ready = !IsSocket(it->socket);
            ec = asio::error::bad_descriptor;
          } else if (it->read) {
            ready = readable.Has(it->socket);
          } else if (failed.Has(it->socket)) {
            ready = true;
            int error = PendingError(it->socket);
            ec = error_code(error ? error : WSAECONNREFUSED, boost::system::system_category());
          } else {
            ready = writable.Has(it->socket);
          }
          if (ready) {
            done.emplace_back(std::move(it->handler), ec);
            it = waiters.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (auto& [handler, ec] : done) Complete(std::move(handler), ec);
      done.clear();
    }
  }

  asio::strand<asio::any_io_executor> strand;
  std::mutex mutex;
  // A list: its erasures move no waiter (the move assignment of Boost 1.81's
  // any_completion_handler recurses without end).
  std::list<Waiter> waiters;
  bool stopping = false;
  std::uint64_t nextWatch = 1;
  SOCKET wake = INVALID_SOCKET;
  std::thread thread;
};

namespace {

class SelectWatch : public CurlSocketWatch {
 public:
  SelectWatch(std::shared_ptr<CurlSockets::State> state, std::uint64_t id, SOCKET s)
      : state_(std::move(state)), id_(id), socket_(s) {}
  ~SelectWatch() override { state_->Cancel(id_); }
  void Wait(bool read, WaitHandler handler) override {
    state_->Add(id_, socket_, read, std::move(handler));
  }
  void Close() override { state_->Cancel(id_); }

 private:
  std::shared_ptr<CurlSockets::State> state_;
  std::uint64_t id_;
  SOCKET socket_;
};

}  // namespace

CurlSockets::CurlSockets(const asio::strand<asio::any_io_executor>& strand)
    : state_(std::make_shared<State>(strand)) {}

CurlSockets::~CurlSockets() {
  state_->Stop();
}

std::unique_ptr<CurlSocketWatch> CurlSockets::Watch(curl_socket_t s) {
  if (!state_->Start()) return nullptr;
  return std::make_unique<SelectWatch>(state_, state_->nextWatch++, s);
}

}  // namespace httpClient::sockets

// Client pieces shared by the WebSocket benchmarks: the benchmark server in
// a process of its own (pinned to a core, its CPU time and memory read from
// /proc), one raw client WebSocket driven by Asio, and the signalling
// payloads with their send-time stamps.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace wsbench {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------- server

// User plus system CPU seconds of process `pid`, all its threads.
inline double ProcessCpuSeconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields from the 3rd on: utime is the 14th, stime the 15th.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / sysconf(_SC_CLK_TCK);
}

// Threads of process `pid` (/proc/<pid>/status), or -1.
inline int ProcessThreads(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(file, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

// The machine's load average over 1, 5 and 15 minutes (/proc/loadavg).
inline std::string LoadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The benchmark server: it prints "port <n>" once it listens and serves
// until its standard input closes; a line written to it ("stats", ...) is
// answered with one line (Ask).
struct ServerProcess {
  pid_t pid = -1;
  int toServer = -1;    // its standard input: closing it stops the server
  int fromServer = -1;  // its standard output
  unsigned short port = 0;

  bool Start(const std::string& path, int cpuCore) {
    return Start(path, std::to_string(cpuCore), {});
  }
  // `cpus` as taskset takes it ("0", "0,1"); `args` follow the path.
  bool Start(const std::string& path, const std::string& cpus,
             const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> words = {"taskset", "-c", cpus, path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid, "taskset", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) return false;
    toServer = in[1];
    fromServer = out[0];
    std::string line = ReadLine();
    if (line.rfind("port ", 0) != 0) return false;
    port = static_cast<unsigned short>(std::atoi(line.c_str() + 5));
    return port != 0;
  }
  std::string ReadLine() const {
    std::string line;
    char c;
    while (read(fromServer, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Writes `command` as a line and returns the server's one-line answer.
  std::string Ask(const std::string& command) const {
    std::string line = command + "\n";
    if (write(toServer, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    return ReadLine();
  }
  // A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"), or -1.
  long StatusKb(const std::string& field) const {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(file, line))
      if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
  }
  // User plus system CPU seconds of the whole server process.
  double CpuSeconds() const { return ProcessCpuSeconds(pid); }
  void Stop() {
    if (toServer >= 0) close(toServer);
    toServer = -1;
    if (fromServer >= 0) close(fromServer);
    fromServer = -1;
    if (pid > 0) {
      int status = 0;
      for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) return;
        usleep(100000);
      }
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
};

double OwnCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
         u.ru_stime.tv_usec / 1e6;
}

// ---------------------------------------------------------------- sockets

// One client WebSocket: frames out (masked, key of zeros) through one
// gather of everything waiting, frames in parsed from one buffer.
class Conn {
 public:
  using TextHandler = std::function<void(std::string_view)>;

  explicit Conn(asio::io_context& io) : socket_(io) {}

  // `receiveBuffer` > 0 sets SO_RCVBUF (a small window: a client whose
  // reading stops fills the server's socket quickly). `protocols` is the
  // subprotocol offer (none when empty: a smart viewer session).
  asio::awaitable<bool> Open(unsigned short port, std::string_view target, int receiveBuffer = 0,
                             std::string_view protocols = "echo-protocol") {
    boost::system::error_code ec;
    if (receiveBuffer > 0) {
      socket_.open(tcp::v4(), ec);
      if (ec) co_return false;
      socket_.set_option(asio::socket_base::receive_buffer_size(receiveBuffer), ec);
    }
    co_await socket_.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    socket_.set_option(tcp::no_delay(true));
    std::string hello = "GET " + std::string(target) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: "
                        "websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
                        "dGhlIHNhbXBsZSBub25jZQ==\r\n";
    if (!protocols.empty()) hello += "Sec-WebSocket-Protocol: " + std::string(protocols) + "\r\n";
    hello += "\r\n";
    co_await asio::async_write(socket_, asio::buffer(hello),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    asio::streambuf head;
    std::size_t n = co_await asio::async_read_until(socket_, head, "\r\n\r\n",
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    std::string text(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
    if (text.find(" 101 ") == std::string::npos) co_return false;
    in_ = text.substr(n);
    co_return true;
  }

  void OnText(TextHandler handler) { onText_ = std::move(handler); }

  // Reads until the connection ends or StopReading.
  asio::awaitable<void> ReadLoop() {
    for (;;) {
      if (stopped_) co_return;
      Parse();
      if (closed_) co_return;
      std::size_t old = in_.size();
      in_.resize(old + 65536);
      boost::system::error_code ec;
      std::size_t n = co_await socket_.async_read_some(
          asio::buffer(in_.data() + old, 65536), asio::redirect_error(asio::use_awaitable, ec));
      in_.resize(old + n);
      if (ec) {
        closed_ = true;
        co_return;
      }
    }
  }

  void SendText(std::string_view payload) { SendFrame(0x1, payload); }

  void Close() {
    closed_ = true;
    boost::system::error_code ec;
    socket_.close(ec);
  }
  bool closed() const { return closed_; }
  // A slow reader: nothing more is read (the read pending now is the last),
  // the connection stays open.
  void StopReading() { stopped_ = true; }

 private:
  void SendFrame(unsigned opcode, std::string_view payload) {
    if (closed_) return;
    out_ += char(0x80 | opcode);
    std::size_t n = payload.size();
    if (n < 126) {
      out_ += char(0x80 | n);
    } else if (n < 65536) {
      out_ += char(0x80 | 126);
      out_ += char(n >> 8);
      out_ += char(n & 0xFF);
    } else {
      out_ += char(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) out_ += char((n >> shift) & 0xFF);
    }
    out_.append(4, '\0');  // mask key of zeros: the payload goes as it is
    out_.append(payload);
    if (!writing_) StartWrite();
  }

  void StartWrite() {
    writing_ = true;
    inflight_.swap(out_);
    out_.clear();
    asio::async_write(socket_, asio::buffer(inflight_),
                      [this](boost::system::error_code ec, std::size_t) {
                        writing_ = false;
                        inflight_.clear();
                        if (ec) {
                          closed_ = true;
                          return;
                        }
                        if (!out_.empty()) StartWrite();
                      });
  }

  void Parse() {
    std::size_t at = begin_;
    for (;;) {
      std::size_t have = in_.size() - at;
      if (have < 2) break;
      auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in_[at + i]); };
      unsigned opcode = byte(0) & 0x0F;
      std::size_t len = byte(1) & 0x7F, header = 2;
      if (len == 126) {
        if (have < 4) break;
        len = (std::size_t(byte(2)) << 8) | byte(3);
        header = 4;
      } else if (len == 127) {
        if (have < 10) break;
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | byte(i);
        header = 10;
      }
      if (have < header + len) break;
      std::string_view payload(in_.data() + at + header, len);
      at += header + len;
      if (opcode == 0x1) {
        if (onText_) onText_(payload);
      } else if (opcode == 0x9) {
        SendFrame(0xA, payload);
      } else if (opcode == 0x8) {
        closed_ = true;
      }
    }
    if (at == in_.size()) {
      in_.clear();
      begin_ = 0;
    } else if (at > 1 << 20) {
      in_.erase(0, at);
      begin_ = 0;
    } else {
      begin_ = at;
    }
  }

  tcp::socket socket_;
  std::string in_, out_, inflight_;
  std::size_t begin_ = 0;
  bool writing_ = false, closed_ = false, stopped_ = false;
  TextHandler onText_;
};

// ---------------------------------------------------------------- payloads

// SDP-like text of about `bytes` bytes as a JSON string body (CR LF escaped).
std::string SdpText(std::size_t bytes) {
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

std::vector<Kind> Kinds() {
  return {
      {"offer", R"("sdp":")" + SdpText(6000) + R"(","type":"offer")"},
      {"answer", R"("sdp":")" + SdpText(3000) + R"(","type":"answer")"},
      {"exchange_candidate",
       R"("candidate":")" + SdpText(1000) + R"(","sdpMid":"0","sdpMLineIndex":0)"},
  };
}

// The "ts" member of a frame, or -1.
long long StampOf(std::string_view frame) {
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

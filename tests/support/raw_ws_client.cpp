/*
 * Speaks the WebSocket protocol at the byte level, so that a test can send what it likes, in
 * pieces and with pauses, and see the server's frames as they came. Connect performs the upgrade
 * and returns a client that owns the descriptor. Wait is the one place that blocks; it calls
 * ReadAvailable, which appends to in_ or sets ended_. Send, ReadMore, ReadFrame and
 * WaitDisconnected build on these, so bytes that arrive during a send are kept for a later read.
 */
#include "raw_ws_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// A deadline already past gives 0, with which poll checks once and returns; a negative value would
// make it wait forever.
int MillisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

// The code is the first two bytes, high byte first: 03 E8 is 1000. An empty payload gives 1005,
// the value the protocol reserves for a close without a status, and a lone byte, which is
// malformed, gives 0.
int ServerFrame::CloseCode() const {
  if (payload.empty()) return 1005;
  if (payload.size() < 2) return 0;
  return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
}

common::Result<std::unique_ptr<RawWsClient>> RawWsClient::Connect(
    unsigned short port, const std::string& path, const std::string& protocol,
    std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Error(std::string("socket: ") + std::strerror(errno));
  // From here the client owns the descriptor, so each error return below closes it.
  std::unique_ptr<RawWsClient> client(new RawWsClient(fd));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return common::Error(std::string("connect: ") + std::strerror(errno));
  // Without this the kernel could hold back small writes and join them, and the chunks of Send
  // would not leave one by one.
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  std::string request = "GET " + path +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                        "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  if (!protocol.empty()) request += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
  request += "\r\n";
  if (common::Status sent = client->Send(request); !sent) return sent.error();

  auto deadline = Clock::now() + timeout;
  std::size_t end;
  while ((end = client->in_.find("\r\n\r\n")) == std::string::npos)
    if (!client->ReadMore(deadline))
      return common::Error(client->ended_ ? "closed during the upgrade" : "timeout");
  std::string head = client->in_.substr(0, end);
  // Removes the head with its blank line and nothing more: the server may have sent its first
  // frames in the same segment, and ReadFrame expects them at the front.
  client->in_.erase(0, end + 4);
  if (head.rfind("HTTP/1.1 101 ", 0) != 0)
    return common::Error("upgrade refused: " + head.substr(0, head.find("\r\n")));
  return client;
}

RawWsClient::~RawWsClient() {
  if (fd_ >= 0) ::close(fd_);
}

// Makes a single non-blocking read. Having nothing to read, or being interrupted, is not an end of
// the stream.
void RawWsClient::ReadAvailable() {
  char buffer[65536];
  ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n > 0) {
    in_.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    ended_ = true;  // end of stream or reset
  }
}

// Waits until `fd_` is ready for `events` (reading is always watched while
// the stream lasts, so that what the server sends meanwhile is taken in,
// as a browser does while it writes). False on timeout.
bool RawWsClient::Wait(short events, Clock::time_point deadline) {
  for (;;) {
    // Once the stream has ended POLLIN is left out, as a socket at its end is always readable and
    // poll would return at once.
    pollfd p{fd_, static_cast<short>(events | (ended_ ? 0 : POLLIN)), 0};
    int ready = ::poll(&p, 1, MillisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    if ((p.revents & (POLLIN | POLLERR | POLLHUP)) && !ended_) ReadAvailable();
    // Data that arrived without being asked for doesn't end the wait; the loop goes on with the
    // same deadline. An error or hang-up does, and the caller's next call on the socket finds out.
    if ((p.revents & events) || (p.revents & (POLLERR | POLLHUP))) return true;
  }
}

// Sends in pieces of chunk bytes with the pause between them; a chunk of 0 sends everything in one
// piece. Ten bytes with a chunk of 4 go as 4, 4 and 2, with two pauses. The limit of ten seconds
// applies to each wait for room, not to the whole call.
common::Status RawWsClient::Send(std::string_view bytes, std::size_t chunk,
                                 std::chrono::milliseconds pause) {
  if (chunk == 0) chunk = bytes.size();
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t end = std::min(bytes.size(), done + chunk);
    while (done < end) {
      if (!Wait(POLLOUT, Clock::now() + std::chrono::seconds(10)))
        return common::Error("send: timeout");
      ssize_t n = ::send(fd_, bytes.data() + done, end - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return common::Error(std::string("send: ") + std::strerror(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    if (done < bytes.size()) {
      // The pause, still taking in what arrives.
      auto until = Clock::now() + pause;
      while (Clock::now() < until) (void)Wait(0, until);
    }
  }
  return common::Ok();
}

// True when at least one byte was added, even if the stream ended right after. On false, ended_
// tells a closed connection from a timeout.
bool RawWsClient::ReadMore(Clock::time_point deadline) {
  if (ended_) return false;
  std::size_t had = in_.size();
  while (in_.size() == had && !ended_)
    if (!Wait(POLLIN, deadline)) return false;  // timeout
  return in_.size() > had;
}

common::Result<ServerFrame> RawWsClient::ReadFrame(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in_[i]); };
    // Two bytes are enough to know the header's size: 2, plus 2 or 8 for an extended length, plus
    // 4 for a mask. The bytes 81 05 mean a final frame with opcode 1 and five bytes of payload
    // after a header of 2.
    if (in_.size() >= 2) {
      std::uint64_t length = byte(1) & 0x7F;
      std::size_t header = 2;
      bool masked = (byte(1) & 0x80) != 0;
      if (length == 126) header = 4;
      if (length == 127) header = 10;
      if (masked) header += 4;
      if (in_.size() >= header) {
        if (length == 126) length = (std::uint64_t{byte(2)} << 8) | byte(3);
        if (length == 127) {
          length = 0;
          for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
        }
        // Compared by subtraction, because header + length could overflow with a 64-bit length
        // sent by the server. The check above ensures that the difference isn't negative.
        if (length <= in_.size() - header) {
          ServerFrame frame;
          frame.fin = (byte(0) & 0x80) != 0;
          frame.rsv = static_cast<std::uint8_t>((byte(0) >> 4) & 0x7);
          frame.opcode = static_cast<std::uint8_t>(byte(0) & 0x0F);
          frame.masked = masked;
          frame.payload = in_.substr(header, static_cast<std::size_t>(length));
          // The mask is the last four bytes of the header and repeats over the payload.
          if (masked)
            for (std::size_t i = 0; i < frame.payload.size(); ++i)
              frame.payload[i] = static_cast<char>(frame.payload[i] ^ in_[header - 4 + (i & 3)]);
          // Bytes after this frame stay for the next call. An incomplete frame is not removed
          // either, so a call after a timeout can pick it up.
          in_.erase(0, header + static_cast<std::size_t>(length));
          return frame;
        }
      }
    }
    // Reached when no whole frame is buffered, so frames received before the connection closed are
    // still delivered first.
    if (!ReadMore(deadline)) return common::Error(ended_ ? "closed" : "timeout");
  }
}

bool RawWsClient::WaitDisconnected(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!ended_) {
    // Throws away what the server still sends, including frames not yet read, so anything of
    // interest must be taken with ReadFrame beforehand.
    in_.clear();
    if (!ReadMore(deadline) && !ended_) return false;
  }
  return true;
}

}  // namespace testsupport

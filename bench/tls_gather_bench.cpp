// Gather writes on the TLS stream: an answer made of a header and a body
// (as Beast writes HTTP/1.1 answers) sent as one buffer sequence (the
// stream copies it into one record) or buffer by buffer (one record and one
// send per buffer, as asio::ssl::stream writes). One thread, loopback, an
// Asio TLS client reading in the same thread; prints the process's CPU time
// per 1,000 answers and the records per answer, in interleaved rounds.
//
//   tls_gather_bench [--answers 20000] [--rounds 3] [--body 1024]
#include <sys/resource.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/run_for.hpp"
#include "common/tls.hpp"
#include "integratedServer/tls_stream.hpp"
#include "slow_server.hpp"

namespace {

namespace asio = boost::asio;
using integratedServer::TlsStream;
// Completions hand back the error code and byte count as a tuple instead of throwing, so the
// reader can test the code and leave its loop.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Sums user and system time over the whole process, so the client's decryption and the kernel's
// loopback work count as well as the server's writes.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// cpuPerThousand is in milliseconds.
struct Result {
  double cpuPerThousand = 0;
  double recordsPerAnswer = 0;
};

Result RunOnce(asio::ssl::context& serverContext, bool gathered, int answers, std::size_t body) {
  asio::io_context io(1);
  asio::ssl::context clientContext(asio::ssl::context::tls_client);
  clientContext.set_verify_mode(asio::ssl::verify_none);
  // Port 0 lets the kernel pick a free port, which the client then reads from local_endpoint.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ssl::stream<asio::ip::tcp::socket> client(io, clientContext);
  // A blocking connect works on one thread because the kernel completes it from the listen
  // backlog, before accept is called.
  client.next_layer().connect(acceptor.local_endpoint());
  TlsStream server(acceptor.accept(), serverContext);
  // Each handshake needs the other side's messages, so both are only started here and io.run()
  // advances them in turn. Running out of work leaves the context stopped, hence the restart
  // before it is used again.
  server.async_handshake(asio::ssl::stream_base::server, [](boost::system::error_code) {});
  client.async_handshake(asio::ssl::stream_base::client, [](boost::system::error_code) {});
  io.run();
  io.restart();

  const std::string header =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: Wed, 16 Dec 2026 "
      "01:00:00 GMT\r\nContent-Length: " +
      std::to_string(body) + "\r\n\r\n";
  const std::string payload(body, 'x');
  const std::size_t answerBytes = header.size() + payload.size();
  long records = 0;

  // Taken after the handshakes, so their cost stays out of the result.
  double start = CpuSeconds();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < answers; ++i) {
          // The buffers only point at header and payload, which outlive the loop, so nothing is
          // copied here.
          std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(payload)};
          if (gathered) {
            co_await asio::async_write(server, buffers, kAsTuple);
          } else {
            for (const auto& b : buffers) co_await asio::async_write(server, b, kAsTuple);
          }
        }
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::string in(answerBytes, '\0');
        for (int i = 0; i < answers; ++i) {
          std::size_t got = 0;
          // Asks for no more than the rest of the current answer, so a read never takes bytes of
          // the next one and the count starts afresh at each answer.
          while (got < answerBytes) {
            auto [ec, n] = co_await client.async_read_some(
                asio::buffer(in.data() + got, answerBytes - got), kAsTuple);
            if (ec) co_return;
            got += n;
            ++records;  // one read per record here: records are small
          }
        }
      },
      asio::detached);
  common::RunFor(io, std::chrono::seconds(60));
  double cpu = CpuSeconds() - start;
  // Seconds times 1e6 over answers is milliseconds per 1,000: 0.5 s for 20,000 answers gives 25.
  return {cpu * 1e6 / answers, static_cast<double>(records) / answers};
}

}  // namespace

int main(int argc, char** argv) {
  int answers = 20000, rounds = 3;
  std::size_t body = 1024;
  // Options come in pairs: a last flag without a value is ignored, and an unknown flag is skipped
  // with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--answers") answers = std::atoi(argv[i + 1]);
    if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (flag == "--body") body = static_cast<std::size_t>(std::atol(argv[i + 1]));
  }
  const auto& certs = support::Certificates();
  auto pair = common::tls::LoadKeyPair(certs.serverCertFile, certs.serverKeyFile);
  if (!pair) return 1;
  auto context = common::tls::MakeServerContext(*pair);
  if (!context) return 1;

  std::printf("| round | write | CPU ms per 1,000 answers | client reads (records) per answer |\n");
  std::printf("|---|---|---|---|\n");
  for (int round = 1; round <= rounds; ++round) {
    // Both ways run in each round, so a slow drift in machine load touches them alike.
    for (bool gathered : {true, false}) {
      Result r = RunOnce(**context, gathered, answers, body);
      std::printf("| %d | %s | %.1f | %.2f |\n", round,
                  gathered ? "one sequence (copied into one record)" : "buffer by buffer",
                  r.cpuPerThousand, r.recordsPerAnswer);
      // Shows each row as soon as it is measured, even when output goes to a file or pipe.
      std::fflush(stdout);
    }
  }
  return 0;
}

/*
 * Carries Redis commands and replies over one TCP connection, with its state confined to strand_.
 * Send moves a command onto the strand, where Queue appends its bytes to unwritten_ and its
 * handler to waiting_, and Flush writes them out; ReadLoop parses what comes back and Deliver
 * gives a reply to the oldest handler, or a published message to onMessage_. The two queues must
 * stay in the same order, as nothing else ties a reply to its command. Open comes first, and Fail
 * ends the connection for good, failing what still waits. RunCommands wraps this for blocking
 * callers.
 */
#include "cluster/redis_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "common/text.hpp"

namespace cluster::redis {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadBuffer = 64 * 1024;
// A write buffer that grew past this in a burst is given back afterwards.
constexpr std::size_t kBufferKept = 1u << 20;

}  // namespace

std::shared_ptr<Connection> Connection::Create(asio::any_io_executor executor, Address address) {
  return std::shared_ptr<Connection>(new Connection(std::move(executor), std::move(address)));
}

Connection::Connection(asio::any_io_executor executor, Address address)
    : strand_(asio::make_strand(std::move(executor))),
      address_(std::move(address)),
      socket_(strand_) {}

Connection::~Connection() = default;

asio::awaitable<common::Status> Connection::Open(std::chrono::steady_clock::duration timeout) {
  return asio::co_spawn(
      strand_, [self = shared_from_this(), timeout] { return self->OpenOnStrand(timeout); },
      asio::use_awaitable);
}

// The steps of Open, on the strand. The time limit closes the socket,
// which ends whatever step waits; its handler may run after this ended,
// so it holds what it touches.
asio::awaitable<common::Status> Connection::OpenOnStrand(
    std::chrono::steady_clock::duration timeout) {
  auto self = shared_from_this();
  auto step = std::make_shared<OpenStep>(OpenStep::kOpening);
  auto resolver = std::make_shared<asio::ip::tcp::resolver>(strand_);
  asio::steady_timer limit(strand_, timeout);
  limit.async_wait([self, step, resolver](error_code ec) {
    // A cancelled timer comes with an error. An expiry that was already queued when Open finished
    // finds kOver and leaves the working socket alone.
    if (ec || *step != OpenStep::kOpening) return;
    *step = OpenStep::kExpired;
    resolver->cancel();
    error_code ignored;
    self->socket_.close(ignored);
  });

  error_code ec;
  const std::string port = std::to_string(address_.port);
  auto endpoints = co_await resolver->async_resolve(address_.host, port,
                                                    asio::redirect_error(asio::use_awaitable, ec));
  // The step is checked beside ec because the limit can strike after the resolve succeeded but
  // before this line runs; going on would open the closed socket again in async_connect.
  if (ec || *step == OpenStep::kExpired)
    co_return OpenFailed(*step, limit, "cannot resolve the host", ec);
  co_await asio::async_connect(socket_, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || *step == OpenStep::kExpired) co_return OpenFailed(*step, limit, "cannot connect", ec);
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  // Queue refuses commands until open_ is set, and the replies to AUTH and SELECT need the read
  // loop running.
  open_ = true;
  asio::co_spawn(strand_, ReadLoop(), asio::detached);

  // Redis takes AUTH with a password alone or with user and password; for a user without a
  // password nothing is sent.
  if (!address_.password.empty()) {
    std::vector<std::string> auth{"AUTH"};
    if (!address_.user.empty()) auth.push_back(address_.user);
    auth.push_back(address_.password);
    common::Status done = co_await Ask(std::move(auth));
    if (!done.ok()) co_return OpenFailed(*step, limit, done.error().text, {});
  }
  if (address_.database != 0) {
    // Named first: g++ 12 fails on an initializer list inside co_await.
    std::vector<std::string> select{"SELECT", std::to_string(address_.database)};
    common::Status done = co_await Ask(std::move(select));
    if (!done.ok()) co_return OpenFailed(*step, limit, done.error().text, {});
  }
  if (*step == OpenStep::kExpired) co_return OpenFailed(*step, limit, "", {});
  *step = OpenStep::kOver;
  limit.cancel();
  co_return common::Ok();
}

common::Status Connection::OpenFailed(OpenStep& step, asio::steady_timer& limit,
                                      std::string_view what, error_code ec) {
  // Read before step is overwritten. A late end hides ec, which would merely say that closing the
  // socket aborted the step.
  bool late = step == OpenStep::kExpired;
  step = OpenStep::kOver;
  limit.cancel();
  common::Error error("redis " + address_.Display() + ": " +
                      (late ? "no answer within the time limit"
                            : std::string(what) + (ec ? ": " + ec.message() : "")));
  Fail(error);
  return error;
}

asio::awaitable<common::Status> Connection::Ask(std::vector<std::string> args) {
  // Copied before args is moved away. The error carries this name and the server's text, not the
  // arguments, which for AUTH include the password.
  std::string name = args.empty() ? std::string() : args[0];
  auto command = Command(std::move(args));
  common::Result<Reply> reply = co_await std::move(command);
  if (!reply.ok()) co_return reply.error();
  if (reply->IsError()) co_return common::Error(name + " refused: " + reply->text);
  co_return common::Ok();
}

void Connection::Send(std::vector<std::string> args, Done done) {
  asio::dispatch(strand_, [self = shared_from_this(), args = std::move(args),
                           done = std::move(done)]() mutable {
    self->Queue(std::move(args), std::move(done));
  });
}

void Connection::SendForget(std::vector<std::string> args) {
  Send(std::move(args), [self = shared_from_this()](common::Result<Reply> reply) {
    if (reply.ok() && reply->IsError() && self->onError_) self->onError_(*reply);
  });
}

// Not a coroutine itself: the awaitable that async_initiate makes holds
// the initiation and the arguments (g++ 12 destroys some temporaries of a
// co_await expression twice, so none with a destructor appear in one here).
asio::awaitable<common::Result<Reply>> Connection::Command(std::vector<std::string> args) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(common::Result<Reply>)>(
      [self = shared_from_this()](auto handler, std::vector<std::string> args) {
        // The reply resumes the caller on its own executor.
        auto executor = asio::get_associated_executor(handler, self->strand_);
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        self->Send(std::move(args), [executor, held](common::Result<Reply> reply) {
          // The reply handler runs on this connection's strand. Posting lets Node's coroutines go
          // on under the node's strand, where their state may be touched.
          asio::post(executor,
                     [held, reply = std::move(reply)]() mutable { (*held)(std::move(reply)); });
        });
      },
      asio::use_awaitable, std::move(args));
}

void Connection::Close() {
  asio::dispatch(strand_,
                 [self = shared_from_this()] { self->Fail(common::Error("redis: closed")); });
}

void Connection::Queue(std::vector<std::string> args, Done done) {
  if (!open_ || failed_) return Complete(std::move(done), common::Error("redis: not connected"));
  // Both limits are tested before the command is added, so one large command can take unwritten_
  // past kMaxUnwritten; later ones are refused while it stays there.
  if (waiting_.size() >= kMaxWaiting || unwritten_.size() > kMaxUnwritten)
    return Complete(std::move(done), common::Error("redis: too many commands waiting"));
  if (args.empty()) return Complete(std::move(done), common::Error("redis: an empty command"));
  // Set before the command is sent, so Deliver already recognises pushed messages when the first
  // one follows the confirmation.
  if (common::EqualsIgnoreCase(args[0], "SUBSCRIBE") ||
      common::EqualsIgnoreCase(args[0], "PSUBSCRIBE"))
    subscribed_ = true;
  std::vector<std::string_view> views(args.begin(), args.end());
  // Bytes and handler are added in one go on the strand: the n-th command written is the n-th
  // handler waiting, and Redis answers in order.
  AppendCommand(unwritten_, views);
  waiting_.push_back(std::move(done));
  Flush();
}

void Connection::Flush() {
  // Asio allows one async_write at a time on a stream, and writing_ must not change until its
  // handler runs. If A is being written when B and C arrive, they gather in unwritten_ and leave
  // together once A's handler calls Flush.
  if (writeInProgress_ || unwritten_.empty() || failed_) return;
  writing_.swap(unwritten_);
  if (unwritten_.capacity() > kBufferKept) std::string().swap(unwritten_);
  writeInProgress_ = true;
  asio::async_write(
      socket_, asio::buffer(writing_),
      asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t) {
        self->writeInProgress_ = false;
        self->writing_.clear();
        if (self->writing_.capacity() > kBufferKept) std::string().swap(self->writing_);
        if (ec) return self->Fail(common::Error("redis: write failed: " + ec.message()));
        self->Flush();
      }));
}

asio::awaitable<void> Connection::ReadLoop() {
  auto self = shared_from_this();
  std::unique_ptr<char[]> buffer(new char[kReadBuffer]);
  for (;;) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.get(), kReadBuffer),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // When a Fail elsewhere has closed the socket, the read ends here too and this second Fail
      // does nothing.
      Fail(common::Error(ec == asio::error::eof ? "redis: the server closed the connection"
                                                : "redis: read failed: " + ec.message()));
      co_return;
    }
    if (auto fed = reader_.Feed(buffer.get(), n); !fed.ok()) {
      Fail(fed.error());
      co_return;
    }
    // One read can bring several replies or part of one; an empty result means that more bytes are
    // needed.
    for (;;) {
      auto next = reader_.Next();
      if (!next.ok()) {
        Fail(next.error());
        co_return;
      }
      if (!*next) break;
      Deliver(std::move(**next));
      if (failed_) co_return;
    }
  }
}

void Connection::Deliver(Reply reply) {
  // A push is [message, channel, payload] or [pmessage, pattern, channel, payload], hence indexes
  // 1 and 2 against 2 and 3. The confirmation [subscribe, channel, count] matches neither and goes
  // on to the waiting SUBSCRIBE. The texts passed on last no longer than `reply`, so onMessage_
  // must copy what it keeps.
  if (subscribed_ && reply.type == Reply::Type::kArray && !reply.elements.empty()) {
    std::string_view kind = reply.elements[0].Text();
    if (kind == "message" && reply.elements.size() == 3) {
      if (onMessage_) onMessage_(reply.elements[1].Text(), reply.elements[2].Text());
      return;
    }
    if (kind == "pmessage" && reply.elements.size() == 4) {
      if (onMessage_) onMessage_(reply.elements[2].Text(), reply.elements[3].Text());
      return;
    }
  }
  // With no handler left, replies and commands are out of step and no later pairing would hold.
  if (waiting_.empty()) return Fail(common::Error("redis: a reply that no command asked for"));
  Done done = std::move(waiting_.front());
  waiting_.pop_front();
  Complete(std::move(done), std::move(reply));
}

// The first error wins. Waiting handlers are posted, so they run after onClosed_, which is called
// inline. writing_ is left alone because a write in progress may still point into it.
void Connection::Fail(common::Error error) {
  if (failed_) return;
  failed_ = true;
  open_ = false;
  error_code ignored;
  socket_.close(ignored);
  std::deque<Done> waiting;
  waiting.swap(waiting_);
  for (Done& done : waiting) Complete(std::move(done), error);
  std::string().swap(unwritten_);
  if (onClosed_) onClosed_(error);
}

void Connection::Complete(Done done, common::Result<Reply> result) {
  // Never inline: the caller may be in the middle of the queue's changes.
  asio::post(strand_, [done = std::move(done), result = std::move(result)]() mutable {
    done(std::move(result));
  });
}

namespace {

asio::awaitable<common::Status> RunSteps(std::shared_ptr<Connection> connection,
                                         std::vector<std::vector<std::string>> commands,
                                         std::chrono::milliseconds limit) {
  auto open = connection->Open(limit);
  common::Status opened = co_await std::move(open);
  if (!opened.ok()) co_return opened;
  for (auto& args : commands) {
    auto ask = connection->Ask(std::move(args));
    common::Status done = co_await std::move(ask);
    if (!done.ok()) co_return done;
  }
  // Ends the read loop, so run_for returns as soon as the work is done instead of using up its
  // time.
  connection->Close();
  co_return common::Ok();
}

}  // namespace

common::Status RunCommands(const Address& address, std::vector<std::vector<std::string>> commands,
                           std::chrono::milliseconds limit) {
  asio::io_context io;
  auto connection = Connection::Create(io.get_executor(), address);
  std::future<common::Status> done = asio::co_spawn(
      io,
      [connection, commands = std::move(commands), limit]() mutable {
        return RunSteps(connection, std::move(commands), limit);
      },
      asio::use_future);
  // The limit bounds Open, and the commands share what is left with the extra 500 ms: with 2000
  // ms, an Open that takes 1900 leaves 600 for all of them together.
  io.run_for(limit + std::chrono::milliseconds(500));
  // A future that is not ready now stays so, since nobody runs `io` any more; get would block for
  // good.
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    return common::Error("redis " + address.Display() + ": no answer within the time limit");
  return done.get();
}

}  // namespace cluster::redis

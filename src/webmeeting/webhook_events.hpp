// The "connection.destroyed" events on their way to the webhook: a bounded
// queue, drained in order, one event in flight at a time; retries with
// backoff and jitter on connection errors, time-outs and 5xx; a time limit
// per attempt; and the journal (webhook_journal.hpp) that keeps the events
// owed across a restart or a crash.
//
//   auto events = WebhookEvents::Make(options.events, transport, webhookURL);
//   events->Start(executor);        // sends what the journal still owes
//   events->Queue(body);            // from any thread
//   co_await events->Drain(deadline);
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "common/result.hpp"
#include "httpClient/http_client.hpp"
#include "webmeeting/webhook_journal.hpp"

namespace webmeeting {

struct EventOptions {
  // The journal file (WebhookJournal::kFileName in the log directory);
  // empty: the events owed live in memory only and end with the process.
  std::string journalPath;
  // Events owed at most, the one in flight included. A further event makes
  // room by dropping the oldest one waiting.
  std::size_t maxQueued = 10'000;
  // One attempt, from the request's start to its whole answer.
  std::chrono::steady_clock::duration attemptLimit = std::chrono::seconds(10);
  // The wait before the n-th retry of an event: a random duration up to
  // firstRetry * 2^(n-1), and never more than maxRetry.
  std::chrono::steady_clock::duration firstRetry = std::chrono::milliseconds(500);
  std::chrono::steady_clock::duration maxRetry = std::chrono::seconds(30);
  // The journal is rewritten with the owed events only once it is larger
  // than this (and than twice what they take).
  std::size_t journalCompactBytes = 4 * 1024 * 1024;
};

// What an attempt's answer means for its event.
enum class EventOutcome {
  kDelivered,  // 2xx
  kRetry,      // no answer (connection error, time limit) or 5xx
  kGiveUp,     // any other status: the webhook's final word
};
EventOutcome Classify(const common::Result<httpClient::Response>& answer);

// The longest wait before the retry that follows `failures` failed attempts
// (1 or more): firstRetry doubled per earlier failure, at most maxRetry.
std::chrono::steady_clock::duration RetryCeiling(unsigned failures,
                                                 std::chrono::steady_clock::duration firstRetry,
                                                 std::chrono::steady_clock::duration maxRetry);

class WebhookEvents : public std::enable_shared_from_this<WebhookEvents> {
 public:
  // Counts since the start. queued counts the events read back from the
  // journal too, so queued = delivered + givenUp + dropped + owed.
  struct Stats {
    std::uint64_t queued = 0;
    std::uint64_t delivered = 0;
    std::uint64_t retried = 0;  // attempts made again after a failed one
    std::uint64_t givenUp = 0;  // answered with a final status other than 2xx
    std::uint64_t dropped = 0;  // pushed out of a full queue
    std::uint64_t owed = 0;     // now: queued, in flight or waiting to retry
  };

  // Reads the journal back: its owed events are queued first, in order.
  // `transport` and `url` are the webhook's.
  static std::shared_ptr<WebhookEvents> Make(EventOptions options, httpClient::Transport transport,
                                             std::string url);
  WebhookEvents(const WebhookEvents&) = delete;
  WebhookEvents& operator=(const WebhookEvents&) = delete;

  // Starts sending on a strand of `executor`; later calls do nothing.
  void Start(const boost::asio::any_io_executor& executor);

  // Queues an event's body (written to the journal first). Any thread.
  void Queue(std::string body);

  // Waits until nothing is owed, or `deadline`. What is left stays queued
  // (and in the journal).
  boost::asio::awaitable<void> Drain(std::chrono::steady_clock::time_point deadline);

  Stats Snapshot() const;

 private:
  explicit WebhookEvents(EventOptions options, httpClient::Transport transport, std::string url);

  void OpenJournal();
  static boost::asio::awaitable<void> Run(std::shared_ptr<WebhookEvents> self);
  boost::asio::awaitable<common::Result<httpClient::Response>> Attempt(const std::string& body);
  // Under mutex_: drops the oldest events waiting while there are too many.
  void DropOverflow();
  // Under mutex_: the front event has its final answer.
  void Finish(std::uint64_t number);
  // Under mutex_: brings the journal up to date after a change of the
  // queue; `record` writes the change's own record.
  template <class Write>
  void Journal(Write record);
  void RewriteJournal();

  const EventOptions options_;
  const httpClient::Transport transport_;
  const std::string url_;

  mutable std::mutex mutex_;
  std::deque<JournalEvent> queue_;  // oldest first; the front is in flight while inFlight_
  bool inFlight_ = false;
  std::size_t owedRecordBytes_ = 0;  // what the queue's records take in the journal
  std::uint64_t nextNumber_ = 1;
  std::unique_ptr<WebhookJournal> journal_;  // null: none
  bool journalFailing_ = false;
  bool dropping_ = false;  // a burst of drops: logged at its start and end
  std::uint64_t droppedInBurst_ = 0;
  bool started_ = false;
  bool waiting_ = false;  // the sender waits on wake_ for a new event
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand_;
  std::optional<boost::asio::steady_timer> wake_;  // on strand_

  std::mt19937_64 random_;  // the sender's own

  std::atomic<std::uint64_t> queued_{0}, delivered_{0}, retried_{0}, givenUp_{0}, dropped_{0},
      owed_{0};
};

}  // namespace webmeeting

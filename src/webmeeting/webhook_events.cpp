/*
 * Delivers webhook events one at a time and in order, retrying until each gets a final answer.
 * Queue stores an event in queue_ and the journal and wakes Run, the single sender coroutine; Run
 * sends the front event through Attempt, and Finish then removes it. mutex_ guards the queue, the
 * journal and their flags, and is never held across a co_await. The journal follows queue_: change
 * the queue first, then record it, since a rewrite copies the queue as it stands. owed_ mirrors
 * the queue's size for readers without the lock.
 */
#include "webmeeting/webhook_events.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <limits>
#include <vector>

#include "common/json.hpp"
#include "logger/logger.hpp"
#include "metrics/metrics.hpp"

namespace webmeeting {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A wait ended by cancel returns an error code instead of throwing; Run depends on this, as
// cancelling is how Queue wakes it.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// The process's counts of webhook events, for /metrics.
struct EventCounts {
  metrics::Counter& queued = metrics::NewCounter(
      "tidewire_webhook_events_queued_total",
      "\"connection.destroyed\" events queued for the webhook (read back from the journal too).");
  metrics::Family<metrics::Counter>& ends = metrics::Declare<metrics::Counter>(
      "tidewire_webhook_events_total",
      "\"connection.destroyed\" events that left the queue, by result: delivered (2xx), "
      "given_up (another final status), dropped (pushed out of a full queue).",
      {"result"});
  // Members are initialised in the order declared, so `ends` has to stay above the three counters
  // taken from it.
  metrics::Counter& delivered = ends.With({"delivered"});
  metrics::Counter& givenUp = ends.With({"given_up"});
  metrics::Counter& dropped = ends.With({"dropped"});
  metrics::Counter& retried = metrics::NewCounter(
      "tidewire_webhook_event_retries_total",
      "Attempts to send a \"connection.destroyed\" event made again after a failed one.");
};

EventCounts& Counts() {
  // Built on first use and once per process, so the metrics are not declared a second time.
  static EventCounts counts;
  return counts;
}

// "client_id: [...] connect_id: [...]" of an event body, for log lines.
std::string EventIds(std::string_view body) {
  // A body that does not parse gives empty ids, so the log line is still written.
  auto object = common::json::DecodeObject(body);
  auto text = [&](const char* key) -> std::string {
    if (!object) return {};
    const auto* value = object->if_contains(key);
    return value && value->is_string() ? std::string(value->get_string()) : std::string();
  };
  return fmt::format("client_id: [{}] connect_id: [{}]", text("client_id"), text("connect_id"));
}

long long Milliseconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

EventOutcome Classify(const common::Result<httpClient::Response>& answer) {
  // No answer at all, a timeout included, is worth another try. Of the answers just 5xx is
  // retried: 404 or 302 gives the event up.
  if (!answer) return EventOutcome::kRetry;
  if (answer->status >= 200 && answer->status <= 299) return EventOutcome::kDelivered;
  if (answer->status >= 500 && answer->status <= 599) return EventOutcome::kRetry;
  return EventOutcome::kGiveUp;
}

Clock::duration RetryCeiling(unsigned failures, Clock::duration firstRetry,
                             Clock::duration maxRetry) {
  Clock::duration ceiling = std::min(firstRetry, maxRetry);
  // With a first retry of 1 s and a maximum of 30 s the ceilings are 1, 2, 4, 8, 16 and then 30 s.
  // Comparing with half the maximum before doubling avoids overflow, and a zero ceiling ends the
  // loop since doubling can't raise it.
  for (unsigned i = 1; i < failures && ceiling < maxRetry && ceiling > Clock::duration::zero(); ++i)
    ceiling = ceiling > maxRetry / 2 ? maxRetry : ceiling * 2;
  // Never negative, because Run uses it as the upper bound of a distribution that starts at 0.
  return std::max(ceiling, Clock::duration::zero());
}

std::shared_ptr<WebhookEvents> WebhookEvents::Make(EventOptions options,
                                                   httpClient::Transport transport,
                                                   std::string url) {
  // The object has to be owned by a shared_ptr, as Start and Queue call shared_from_this.
  std::shared_ptr<WebhookEvents> events(
      new WebhookEvents(std::move(options), std::move(transport), std::move(url)));
  events->OpenJournal();
  return events;
}

WebhookEvents::WebhookEvents(EventOptions options, httpClient::Transport transport, std::string url)
    : options_(std::move(options)),
      transport_(std::move(transport)),
      url_(std::move(url)),
      random_(std::random_device{}()) {}

void WebhookEvents::OpenJournal() {
  if (options_.journalPath.empty()) return;
  std::lock_guard lock(mutex_);
  journal_ = std::make_unique<WebhookJournal>(options_.journalPath, options_.journalCompactBytes);
  JournalContents contents;
  common::Status opened = journal_->Open(contents);
  if (!opened) {
    // Not fatal: with this flag set, the next Journal call tries to write the whole queue anew.
    journalFailing_ = true;
    logger::Printf("error",
                   "webhook event journal [{}] can't be opened: {}. Events owed are kept in memory "
                   "until it can be written.",
                   journal_->Path(), opened.error().text);
  }
  if (contents.skipped > 0)
    logger::Printf("error", "webhook event journal [{}]: {} damaged record(s) skipped.",
                   journal_->Path(), contents.skipped);
  if (!contents.owed.empty())
    logger::Printf("info", "webhook event journal [{}]: {} owed event(s) read back, sent first.",
                   journal_->Path(), contents.owed.size());
  // Numbering goes on after the journal's last number, so a Done record can't be taken for an
  // older event's.
  nextNumber_ = contents.lastNumber + 1;
  for (auto& event : contents.owed) {
    // Measured before the move below, which takes the body away.
    owedRecordBytes_ += WebhookJournal::RecordBytes(event);
    queue_.push_back(std::move(event));
  }
  queued_ += queue_.size();
  Counts().queued.Add(queue_.size());
  // The journal may hold more events than the present limit allows.
  DropOverflow();
  owed_ = queue_.size();
}

void WebhookEvents::Start(const asio::any_io_executor& executor) {
  {
    std::lock_guard lock(mutex_);
    // A second call does nothing, which lets Drain call Start whether or not the sender is
    // running.
    if (started_) return;
    started_ = true;
    strand_.emplace(asio::make_strand(executor));
    wake_.emplace(*strand_);
  }
  // The coroutine holds a shared_ptr to the object and so keeps it alive while it runs. The
  // handler logs an exception that ends the sender, which would otherwise go unnoticed.
  asio::co_spawn(*strand_, Run(shared_from_this()), [](std::exception_ptr fault) {
    if (!fault) return;
    try {
      std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      logger::Printf("error", "webhook events: the sender stopped: {}", e.what());
    } catch (...) {
      logger::Print("error", "webhook events: the sender stopped: unknown fault");
    }
  });
}

void WebhookEvents::Queue(std::string body) {
  std::lock_guard lock(mutex_);
  JournalEvent event{nextNumber_++, std::move(body)};
  owedRecordBytes_ += WebhookJournal::RecordBytes(event);
  queue_.push_back(std::move(event));
  ++queued_;
  Counts().queued.Add();
  const JournalEvent& queued = queue_.back();
  // Recorded before DropOverflow, so that an event's Queued record precedes a possible Done
  // record. The event was moved, hence the reference into the queue.
  Journal([&] { return journal_->Queued(queued.number, queued.body); });
  DropOverflow();
  owed_ = queue_.size();
  // Only a started sender sets waiting_, so strand_ and wake_ exist here. Clearing it makes
  // several quick calls post a single cancel. The post is needed because the timer may be touched
  // only on its strand, while Queue may run on another thread.
  if (waiting_) {
    waiting_ = false;
    asio::post(*strand_, [self = shared_from_this()] { self->wake_->cancel(); });
  }
}

void WebhookEvents::DropOverflow() {
  // At least 1, so that with an event in flight there is always a second one to erase below. With
  // a limit of 3, event 1 in flight and 2, 3, 4 waiting, event 2 goes.
  const std::size_t limit = std::max<std::size_t>(options_.maxQueued, 1);
  while (queue_.size() > limit) {
    // The oldest waiting event; the one in flight has its answer coming.
    auto oldest = queue_.begin() + (inFlight_ ? 1 : 0);
    // Copied first, as the erase destroys the event and the journal still needs its number.
    const std::uint64_t number = oldest->number;
    owedRecordBytes_ -= WebhookJournal::RecordBytes(*oldest);
    queue_.erase(oldest);
    ++dropped_;
    Counts().dropped.Add();
    ++droppedInBurst_;
    // Logged once per burst; Finish ends the burst when the queue is down to half the limit, so a
    // queue hovering at the limit doesn't flood the log.
    if (!dropping_) {
      dropping_ = true;
      logger::Printf("error",
                     "webhook event queue full ({} events owed): the oldest waiting events are "
                     "dropped until it has drained to half.",
                     limit);
    }
    Journal([&] { return journal_->Done(number); });
  }
}

template <class Write>
void WebhookEvents::Journal(Write record) {
  // Called with mutex_ held and with queue_ already changed. While the journal is failing,
  // `record` is not run, since the rewrite already includes its effect.
  if (!journal_) return;
  if (journalFailing_) {
    // The file lacks what failed before: all of it is written anew.
    RewriteJournal();
    return;
  }
  common::Status written = record();
  if (!written) {
    journalFailing_ = true;
    logger::Printf("error",
                   "webhook event journal [{}] not written: {}. Events owed are kept in memory "
                   "until it can be written again.",
                   journal_->Path(), written.error().text);
  }
}

void WebhookEvents::RewriteJournal() {
  // The pointers lead into queue_ and hold just while the lock is kept and the queue is unchanged.
  // An event in flight is still in the queue and so is written too.
  std::vector<const JournalEvent*> owed;
  owed.reserve(queue_.size());
  for (const auto& event : queue_) owed.push_back(&event);
  common::Status written = journal_->Rewrite(owed);
  // Logs changes of state only: repeated failures stay quiet until a write succeeds.
  if (written && journalFailing_) {
    journalFailing_ = false;
    logger::Printf("info", "webhook event journal [{}] written again.", journal_->Path());
  } else if (!written && !journalFailing_) {
    journalFailing_ = true;
    logger::Printf("error",
                   "webhook event journal [{}] not written: {}. Events owed are kept in memory "
                   "until it can be written again.",
                   journal_->Path(), written.error().text);
  }
}

void WebhookEvents::Finish(std::uint64_t number) {
  inFlight_ = false;
  // The event in flight stays at the front, as DropOverflow passes over it and Queue appends at
  // the back.
  if (!queue_.empty() && queue_.front().number == number) {
    owedRecordBytes_ -= WebhookJournal::RecordBytes(queue_.front());
    queue_.pop_front();
  }
  if (journal_) {
    if (queue_.empty() && !journalFailing_) {
      // Nothing owed: the file is emptied instead of growing by a record.
      RewriteJournal();
    } else {
      Journal([&] { return journal_->Done(number); });
      // The flag is tested again because the Done record just above may have failed. Compaction
      // weighs the file against the bytes of the events still owed.
      if (!journalFailing_ && journal_->WantsCompaction(owedRecordBytes_)) RewriteJournal();
    }
  }
  const std::size_t limit = std::max<std::size_t>(options_.maxQueued, 1);
  // With a limit of 100 the burst ends at 50 events; with a limit of 1 the queue must be empty.
  if (dropping_ && queue_.size() <= limit / 2) {
    logger::Printf("info", "webhook event queue has room again: {} event(s) were dropped.",
                   droppedInBurst_);
    dropping_ = false;
    droppedInBurst_ = 0;
  }
  // Last: whoever sees nothing owed finds the journal up to date.
  owed_ = queue_.size();
}

asio::awaitable<common::Result<httpClient::Response>> WebhookEvents::Attempt(
    const std::string& body) {
  using namespace asio::experimental::awaitable_operators;
  httpClient::Request request;
  request.method = "POST";
  request.url = url_;
  request.headers.Set("Content-Type", "application/json");
  // A copy, since the same body is needed again for a retry.
  request.body = body;
  asio::steady_timer timer(co_await asio::this_coro::executor, options_.attemptLimit);
  // The exchange runs as a branch of its own, cancelled when the timer
  // wins; its steps then end with errors, not exceptions. (Named: a
  // temporary inside a co_await expression may be destroyed twice by g++ 12.)
  auto exchange =
      [](httpClient::Transport transport,
         httpClient::Request r) -> asio::awaitable<common::Result<httpClient::Response>> {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto call = transport(std::move(r));
    co_return co_await std::move(call);
  }(transport_, std::move(request));
  auto expiry = timer.async_wait(asio::use_awaitable);
  // Whichever ends first cancels the other. A transport error is an ordinary result of the
  // exchange, so it comes back at once as alternative 0 and does not wait for the timer.
  auto race = std::move(exchange) || std::move(expiry);
  auto outcome = co_await std::move(race);
  if (auto* answer = std::get_if<0>(&outcome)) co_return std::move(*answer);
  // Classify turns this into a retry. The server may have received the request all the same, so
  // one event can arrive more than once.
  co_return common::Error(
      fmt::format("Post \"{}\": no answer within {} ms", url_, Milliseconds(options_.attemptLimit)),
      std::make_error_code(std::errc::timed_out));
}

asio::awaitable<void> WebhookEvents::Run(std::shared_ptr<WebhookEvents> self) {
  for (;;) {
    std::optional<JournalEvent> event;
    {
      std::lock_guard lock(self->mutex_);
      if (self->queue_.empty()) {
        self->waiting_ = true;
      } else {
        // Copied, so that the body can be used without the lock. The event itself stays in the
        // queue until Finish and thus counts as owed; inFlight_ keeps it from being dropped.
        event = self->queue_.front();
        self->inFlight_ = true;
      }
    }
    if (!event) {
      // Queue cancels the wait (on this strand, so never before it began).
      self->wake_->expires_at(Clock::time_point::max());
      co_await self->wake_->async_wait(kNoThrow);
      // Waking up proves nothing by itself; the queue is looked at again under the lock.
      continue;
    }

    unsigned failures = 0;
    common::Result<httpClient::Response> answer = common::Error("not sent");
    // There is no limit on attempts: while the server gives 5xx or no answer, later events wait
    // behind this one, which preserves their order.
    for (;;) {
      try {
        answer = co_await self->Attempt(event->body);
      } catch (const std::exception& e) {
        // An exception becomes an error result and is retried like any other failed send, instead
        // of ending the sender.
        answer = common::Error(fmt::format("Post \"{}\": {}", self->url_, e.what()));
      }
      if (Classify(answer) != EventOutcome::kRetry) break;
      if (++failures == 1) {
        std::string reason =
            answer ? fmt::format("status code: {}", answer->status) : answer.error().text;
        logger::Printf("error", "webhook event not delivered, will retry: {}. {}", reason,
                       EventIds(event->body));
      }
      ++self->retried_;
      Counts().retried.Add();
      Clock::duration ceiling =
          RetryCeiling(failures, self->options_.firstRetry, self->options_.maxRetry);
      // The pause is random between zero and the ceiling, so that several servers don't retry in
      // step. After the third failure with a first retry of 1 s it lies between 0 and 4 s.
      std::uniform_int_distribution<Clock::rep> jitter(0, ceiling.count());
      asio::steady_timer pause(co_await asio::this_coro::executor,
                               Clock::duration(jitter(self->random_)));
      co_await pause.async_wait(kNoThrow);
    }

    if (Classify(answer) == EventOutcome::kDelivered) {
      ++self->delivered_;
      Counts().delivered.Add();
      if (failures > 0)
        logger::Printf("info", "webhook event delivered after {} attempts. {}", failures + 1,
                       EventIds(event->body));
    } else {
      ++self->givenUp_;
      Counts().givenUp.Add();
      // answer->status can be read here: a result without an answer is classified as a retry and
      // never leaves the loop above.
      logger::Printf("error", "webhook event refused, dropped: status code: {}. {}", answer->status,
                     EventIds(event->body));
    }
    std::lock_guard lock(self->mutex_);
    self->Finish(event->number);
  }
}

asio::awaitable<void> WebhookEvents::Drain(Clock::time_point deadline) {
  Start(co_await asio::this_coro::executor);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Polls at most every 20 ms: with 50 ms to go it looks at about 0, 20, 40 and 50 ms. The sender
  // is not stopped at the deadline; Drain merely ceases to wait.
  while (owed_.load() > 0) {
    Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    timer.expires_at(std::min(deadline, now + std::chrono::milliseconds(20)));
    co_await timer.async_wait(kNoThrow);
  }
  if (std::uint64_t left = owed_.load(); left > 0) {
    std::lock_guard lock(mutex_);
    // Events survive a stop only if the journal is in step with the queue; without a journal, or
    // with a failing one, they are reported as lost.
    if (journal_ && !journalFailing_)
      logger::Printf("info",
                     "webhook events: {} event(s) still owed at stop, kept in the journal [{}] "
                     "for the next start.",
                     left, journal_->Path());
    else
      logger::Printf("error", "webhook events: {} event(s) still owed at stop are lost.", left);
  }
}

WebhookEvents::Stats WebhookEvents::Snapshot() const {
  // Each figure is read on its own, so the set may mix slightly different moments.
  return {queued_.load(),  delivered_.load(), retried_.load(),
          givenUp_.load(), dropped_.load(),   owed_.load()};
}

}  // namespace webmeeting

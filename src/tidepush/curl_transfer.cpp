/*
 * Runs a set of POSTs on one curl multi handle, in a single thread, until each has a final reply.
 * PostAll loops over a Batch: start what is due, let libcurl work and take in ended attempts, then
 * sleep until something can change. An item is either scheduled (waiting for readyAt), in flight
 * (counted in active_) or done, and a transient failure sends it back from in flight to scheduled.
 * The multi handle belongs to the TransferSession and must outlive the Batch, which detaches its
 * handles on destruction.
 */
#include "tidepush/curl_transfer.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <thread>

namespace tidepush {

namespace {

using Clock = std::chrono::steady_clock;

// One request through all its attempts. libcurl keeps the address of the item, its error buffer
// and its body while an attempt runs, so an item must not move then; the vector holding them gets
// its size once, in Batch's constructor.
struct Item {
  HttpRequest request;
  HttpReply reply;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  std::size_t maxBody = 0;
  bool overflow = false;
  bool done = false;
  Clock::time_point readyAt{};
  bool scheduled = false;
};

// libcurl hands over size * count bytes of the response at a time. Returning fewer than it offered
// makes it abort the transfer, and overflow tells AttemptEnded why. With maxBody 100 and 90 bytes
// stored, a piece of 10 is taken and one of 11 ends the attempt.
std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* item = static_cast<Item*>(user);
  std::size_t n = size * count;
  // body.size() <= maxBody always holds, so the difference can't wrap.
  if (n > item->maxBody - item->reply.body.size()) {
    item->overflow = true;
    return 0;
  }
  item->reply.body.append(data, n);
  return n;
}

void Release(Item& item) {
  if (item.easy) curl_easy_cleanup(item.easy);
  if (item.headers) curl_slist_free_all(item.headers);
  item.easy = nullptr;
  item.headers = nullptr;
}

bool TransientCurlCode(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_OPERATION_TIMEDOUT:
      return true;
    default:
      return false;
  }
}

bool TransientStatus(long status) {
  return status == 429 || status == 500 || status == 503;
}

// Resets what the previous attempt left and sets up a new easy handle. On false the handle and
// header list may already exist but are not in the multi handle, so the caller has to Release the
// item.
bool StartAttempt(CURLM* multi, Item& item, const TransferSettings& settings) {
  item.reply.body.clear();
  item.reply.failure.clear();
  item.reply.transferred = false;
  item.reply.status = 0;
  item.overflow = false;
  item.errorBuffer[0] = 0;
  item.maxBody = settings.maxResponseBytes;
  item.easy = curl_easy_init();
  if (!item.easy) return false;
  for (const auto& header : item.request.headers) {
    // Appending returns null on failure and leaves the old list as it was; item.headers keeps that
    // list so Release can still free it.
    curl_slist* next = curl_slist_append(item.headers, header.c_str());
    if (!next) return false;
    item.headers = next;
  }
  CURL* e = item.easy;
  bool tls = item.request.url.rfind("https:", 0) == 0;
  curl_easy_setopt(e, CURLOPT_URL, item.request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  // POSTFIELDS stores only the pointer, so item.request must stay unchanged until the attempt
  // ends. The explicit size lets the body hold NUL bytes.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, item.request.body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(item.request.body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, item.headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &item);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, item.errorBuffer);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Makes a transfer wait to see whether a connection being opened can be multiplexed. Without it,
  // requests started together would tend to open a connection each.
  if (tls) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings.connectTimeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.requestTimeout.count()));
  curl_easy_setopt(e, CURLOPT_USERAGENT, "tidepush/1.0");
  curl_easy_setopt(e, CURLOPT_PRIVATE, &item);
  if (!settings.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, settings.caFile.c_str());
  return curl_multi_add_handle(multi, e) == CURLM_OK;
}

// The requests of one PostAll: each item is started when it is due (at
// once, or after its retry delay) while fewer than maxInFlight are in
// flight, and is done when its reply is final.
class Batch {
 public:
  Batch(CURLM* multi, std::size_t count, const PrepareRequest& prepare,
        const TransferSettings& settings)
      : multi_(multi), prepare_(prepare), settings_(settings), items_(count), remaining_(count) {
    const auto start = Clock::now();
    deadline_ = start + settings.retry.budget;
    for (auto& item : items_) {
      item.readyAt = start;
      item.scheduled = true;
    }
  }
  // Leaving PostAll early can find transfers still in flight. They are detached from the multi
  // handle before being freed, since the session goes on using it.
  ~Batch() {
    for (auto& item : items_) {
      if (item.easy) curl_multi_remove_handle(multi_, item.easy);
      Release(item);
    }
  }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  bool Done() const { return remaining_ == 0; }

  // Starts every due item while there is room; an item whose request can't
  // be prepared is done with the error as its failure. False when libcurl
  // can't start a transfer.
  bool StartDue() {
    const auto now = Clock::now();
    for (std::size_t i = 0; i < items_.size() && !Full(); ++i) {
      Item& item = items_[i];
      if (!item.scheduled || item.readyAt > now) continue;
      item.scheduled = false;
      ++item.reply.attempts;
      auto request = prepare_(i, item.reply.attempts);
      if (!request) {
        // On a retry the earlier attempt may have left transferred true, for instance after a 503,
        // which would hide this failure from the reader of the reply.
        item.reply.transferred = false;
        item.reply.failure = request.error().text;
        Finish(item);
        continue;
      }
      item.request = std::move(*request);
      if (!StartAttempt(multi_, item, settings_)) {
        Release(item);
        return false;
      }
      ++active_;
    }
    return true;
  }

  // Drives the transfers and takes in the attempts that ended.
  void CollectFinished() {
    if (active_ == 0) return;
    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Item* item = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&item));
      // The result is passed by value because AttemptEnded removes the easy handle, after which
      // msg may no longer be read.
      AttemptEnded(*item, msg->data.result);
    }
  }

  // Sleeps until a transfer has news or the next retry is due (a second at
  // the most).
  void WaitForNews() {
    auto wait = std::chrono::milliseconds(1000);
    const auto now = Clock::now();
    for (const auto& item : items_) {
      if (!item.scheduled || Full()) continue;  // when full, a finished transfer wakes us
      // An item that came due since StartDue ran has a negative time left; it counts as zero, so
      // the loop goes round at once.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(item.readyAt - now);
      wait = std::min(wait, std::max(left, std::chrono::milliseconds(0)));
    }
    if (active_ > 0) {
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    } else if (wait.count() > 0) {
      std::this_thread::sleep_for(wait);
    }
  }

  // The replies in item order.
  std::vector<HttpReply> TakeReplies() {
    std::vector<HttpReply> replies;
    replies.reserve(items_.size());
    for (auto& item : items_) replies.push_back(std::move(item.reply));
    return replies;
  }

 private:
  bool Full() const {
    return settings_.maxInFlight > 0 && static_cast<std::size_t>(active_) >= settings_.maxInFlight;
  }

  void Finish(Item& item) {
    item.done = true;
    item.scheduled = false;
    --remaining_;
  }

  // Records how an attempt ended; a transient failure is tried again after
  // its delay while retries and the budget last, anything else is final.
  void AttemptEnded(Item& item, CURLcode code) {
    long status = 0;
    curl_off_t retryAfter = 0;
    // Both values are read before Release, which frees the handle that holds them.
    curl_easy_getinfo(item.easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(item.easy, CURLINFO_RETRY_AFTER, &retryAfter);
    curl_multi_remove_handle(multi_, item.easy);
    Release(item);
    --active_;

    bool transient = false;
    if (code == CURLE_OK) {
      item.reply.transferred = true;
      item.reply.status = status;
      transient = TransientStatus(status);
    } else if (item.overflow) {
      item.reply.failure = "response larger than " + std::to_string(item.maxBody) + " bytes";
    } else {
      item.reply.failure = item.errorBuffer[0] ? item.errorBuffer : curl_easy_strerror(code);
      transient = TransientCurlCode(code);
    }
    const RetryPolicy& retry = settings_.retry;
    // With firstBackoff at 1000 ms, attempts 1, 2 and 3 give 1000, 2000 and 4000 ms; a sixth would
    // give 32000, cut to a maxDelay of 30000. Limiting the shift to 20 keeps it within an int
    // however many retries are allowed.
    auto delay = retry.firstBackoff * (1 << std::min(item.reply.attempts - 1, 20));
    if (retryAfter > 0) delay = std::chrono::seconds(retryAfter);
    delay = std::min<std::chrono::milliseconds>(delay, retry.maxDelay);
    auto when = Clock::now() + delay;
    // With maxRetries 3, attempts 1 to 3 may be followed by another and the fourth is final; with
    // 0 the first is. The budget limits when a retry starts, not when it ends: with 60 s, a
    // failure at 58 s and a delay of 4 s is final, as 62 is past the deadline.
    if (transient && item.reply.attempts <= retry.maxRetries && when <= deadline_) {
      item.readyAt = when;
      item.scheduled = true;
    } else {
      Finish(item);
    }
  }

  CURLM* const multi_;
  const PrepareRequest& prepare_;
  const TransferSettings& settings_;
  std::vector<Item> items_;
  std::size_t remaining_;
  int active_ = 0;
  Clock::time_point deadline_;  // no retry starts later
};

}  // namespace

TransferSession::TransferSession() : multi_(curl_multi_init()) {
  if (multi_)
    curl_multi_setopt(static_cast<CURLM*>(multi_), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
}

TransferSession::~TransferSession() {
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

common::Result<std::vector<HttpReply>> PostAll(std::size_t count, const PrepareRequest& prepare,
                                               const TransferSettings& settings) {
  TransferSession session;
  return PostAll(session, count, prepare, settings);
}

common::Result<std::vector<HttpReply>> PostAll(TransferSession& session, std::size_t count,
                                               const PrepareRequest& prepare,
                                               const TransferSettings& settings) {
  auto* multi = static_cast<CURLM*>(session.Multi());
  if (!multi) return common::Error("curl: cannot create a transfer set");
  Batch batch(multi, count, prepare, settings);
  while (!batch.Done()) {
    // Gives up the whole batch, replies already received included; Batch's destructor cancels what
    // is still in flight.
    if (!batch.StartDue()) return common::Error("curl: cannot start a request");
    batch.CollectFinished();
    // Without this test the last reply would be followed by a full second's sleep, as nothing is
    // in flight or scheduled to shorten the wait.
    if (batch.Done()) break;
    batch.WaitForNews();
  }
  return batch.TakeReplies();
}

}  // namespace tidepush

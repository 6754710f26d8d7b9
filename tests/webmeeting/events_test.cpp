// The delivery of "connection.destroyed" to the webhook without a server:
// the journal's reader and file, which answers are retried and how long the
// waits grow, and the queue on an io_context of its own with a scripted
// webhook transport (order, retries, the time limit per attempt, the bound,
// the journal across a restart, the drain at stop).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "logger/logger.hpp"
#include "temp_dir.hpp"
#include "webmeeting/webhook_events.hpp"
#include "webmeeting/webhook_journal.hpp"

namespace webmeeting {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Tests delivery from the bottom up: the journal's text is parsed from strings, its file is
// written and reopened in a temporary directory, the retry rules are checked against tables, and
// the queue then runs on top of them. An event is one line of JSON built by Body, and that text
// also identifies it in the recorded attempts and in the journal. The queue tests run the
// io_context on a second thread, so the script and the attempts are shared under a mutex. A test
// sets its script before starting the queue, polls Snapshot until the counts settle, and then
// compares attempts, journal and logs.
std::string Body(const std::string& client, const std::string& metadata = "{}") {
  return R"({"client_id":")" + client + R"(","connect_id":"m 1","event_metadata":)" + metadata +
         R"(,"type":"connection.destroyed"})";
}

// A file that cannot be opened reads as an empty string, so a comparison with "" does not tell an
// emptied journal from an absent one. Binary mode keeps the bytes as they are on disk.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the file's whole content. Without binary mode Windows would write a line feed as CR LF
// and the bytes would differ from the text given.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Reduces the owed events to their numbers, in the order the reader gave them, so a case can state
// its expectation as a short list.
std::vector<std::uint64_t> Numbers(const JournalContents& contents) {
  std::vector<std::uint64_t> numbers;
  for (const auto& event : contents.owed) numbers.push_back(event.number);
  return numbers;
}

// ---- the journal's reader ------------------------------------------------

TEST(JournalReader, KeepsTheOwedEventsInOrderAndSkipsWhatDoesNotParse) {
  // b carries a metadata member, so the body compared at the end of the test is not just the
  // default one.
  const std::string a = Body("a"), b = Body("b", R"({"seat":7})"), c = Body("c");
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::uint64_t> owed;
    // The highest event number accepted, whether that event is still owed or done. A rejected line
    // does not raise it.
    std::uint64_t lastNumber;
    // Lines counted as unreadable. Empty lines and a mark for an unknown number are not counted.
    std::size_t skipped;
  };
  // In "done ones go" events 1, 2 and 3 are read and the marks for 1 and 3 take those two away,
  // which leaves 2 owed and 3 as the last number. In "numbers must grow" the second 5 and the 4
  // are not above 5, so both are skipped. A last line without its newline is not believed even
  // when its body is whole, because the reader cannot tell whether more was to follow.
  const Case cases[] = {
      {"empty", "", {}, 0, 0},
      {"done ones go", "E 1 " + a + "\nE 2 " + b + "\nD 1\nE 3 " + c + "\nD 3\n", {2}, 3, 0},
      {"torn last event", "E 1 " + a + "\nE 2 " + b.substr(0, 20), {1}, 1, 1},
      {"torn last event with its whole body", "E 1 " + a + "\nE 2 " + b, {1}, 1, 1},
      // "D 1" may be the start of "D 12": a torn mark keeps its event owed.
      {"torn last mark", "E 1 " + a + "\nE 12 " + b + "\nD 1", {1, 12}, 12, 1},
      {"CR LF and empty lines", "E 1 " + a + "\r\n\nE 2 " + b + "\r\nD 1\r\n", {2}, 2, 0},
      {"a mark of an unknown number", "D 7\nE 1 " + a + "\n", {1}, 1, 0},
      {"numbers must grow", "E 5 " + a + "\nE 5 " + b + "\nE 4 " + c + "\n", {5}, 5, 2},
      {"numbers are 1 to 15 digits",
       "E 0 " + a + "\nE 1234567890123456 " + b + "\nE +3 " + c + "\nE 999999999999999 " + c + "\n",
       {999999999999999},
       999999999999999,
       3},
      {"bodies that are no event",
       "E 1 " + a.substr(0, a.size() - 1) + ",\"x\":1}\n" +  // extra member
           "E 2 {\"client_id\":\"a\",\"connect_id\":\"m\",\"type\":\"connection.destroyed\"}\n" +
           "E 3 " + std::string(R"({"client_id":"a", "connect_id":"m","event_metadata":{},)") +
           R"("type":"connection.destroyed"})" + "\n" +  // not compact
           "E 4 " + R"({"client_id":"a","connect_id":"m","event_metadata":{},"type":"x"})" + "\n" +
           "E 5 [1]\nE 6 \nE 7 " + b + "\n",
       {7},
       7,
       6},
      {"damaged lines",
       std::string("\0\0\0\0\n", 5) + "X 1 " + a + "\nE1 " + a + "\nD x\nD 1 2\n" + "E 2\nE 3 " +
           a + "\n",
       {3},
       3,
       6},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message; the EXPECTs below let the remaining cases run after one
    // fails.
    SCOPED_TRACE(c.name);
    JournalContents contents = ParseJournal(c.text);
    EXPECT_EQ(Numbers(contents), c.owed);
    EXPECT_EQ(contents.lastNumber, c.lastNumber);
    EXPECT_EQ(contents.skipped, c.skipped);
  }
  // The table compares numbers; this checks that a body comes back exactly as it was written.
  JournalContents one = ParseJournal("E 1 " + a + "\nE 2 " + b + "\n");
  ASSERT_EQ(one.owed.size(), 2u);
  EXPECT_EQ(one.owed[1].body, b);
}

// ---- the journal's file --------------------------------------------------

class JournalFile : public ::testing::Test {
 protected:
  std::string Path() const { return dir_ / "webhook-events.journal"; }
  // Returns what the reader found. The default limit of 1,048,576 bytes is far above the small
  // files used here. The check is an EXPECT because ASSERT needs a function returning void.
  JournalContents Open(WebhookJournal& journal, std::size_t readLimit = 1 << 20) {
    JournalContents contents;
    common::Status opened = journal.Open(contents, readLimit);
    EXPECT_TRUE(opened.ok()) << opened.error().text;
    return contents;
  }

  support::TempDir dir_{"tidewire-journal"};
};

TEST_F(JournalFile, OwedEventsAreReadBackAndTheFileKeepsOnlyThem) {
  {
    // The inner scope ends this journal before the torn line is appended and the file is opened
    // again.
    WebhookJournal journal(Path());
    EXPECT_THAT(Open(journal).owed, IsEmpty());
    for (std::uint64_t n = 1; n <= 3; ++n)
      ASSERT_TRUE(journal.Queued(n, Body("c" + std::to_string(n))).ok());
    ASSERT_TRUE(journal.Done(2).ok());
  }
  // A crash mid-write leaves a torn last line.
  std::ofstream(Path(), std::ios::binary | std::ios::app) << "E 4 {\"client_id\":\"c";

  WebhookJournal journal(Path());
  JournalContents contents = Open(journal);
  // Event 2 was done and the torn 4 does not parse, so 1 and 3 remain. The 4 counts as skipped and
  // does not raise the last number.
  EXPECT_EQ(Numbers(contents), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(contents.lastNumber, 3u);
  EXPECT_EQ(contents.skipped, 1u);
  // Opening rewrites the file: event 2, its mark and the torn tail are gone. Without that the next
  // record would be glued to the unfinished line.
  const std::string compact = "E 1 " + Body("c1") + "\nE 3 " + Body("c3") + "\n";
  EXPECT_EQ(ReadFile(Path()), compact);
  // The journal's own count agrees with the file's length after the rewrite.
  EXPECT_EQ(journal.Bytes(), compact.size());
  // Appending goes on after the rewrite, on a fresh line.
  ASSERT_TRUE(journal.Queued(4, Body("c4")).ok());
  EXPECT_EQ(ReadFile(Path()), compact + "E 4 " + Body("c4") + "\n");
  // Nothing owed: the file is emptied.
  ASSERT_TRUE(journal.Rewrite({}).ok());
  EXPECT_EQ(ReadFile(Path()), "");
  // A mark is appended even for a number the file holds no event of; the reader ignores such a
  // mark.
  ASSERT_TRUE(journal.Done(9).ok());
  EXPECT_EQ(ReadFile(Path()), "D 9\n");
}

TEST_F(JournalFile, AnInterruptedRewriteIsFinishedAtOpen) {
  // The name under which a rewrite builds the new file beside the journal.
  const std::string tmp = Path() + ".tmp";
  const std::string whole = "E 1 " + Body("a") + "\nE 2 " + Body("b") + "\nD 1\n";
  // Crash before the old file was removed: the journal is whole, the new
  // file (maybe torn) goes.
  WriteFile(Path(), whole);
  // Were this file taken instead of the journal, event 2 would be torn and lost.
  WriteFile(tmp, "E 2 " + Body("b").substr(0, 10));
  {
    WebhookJournal journal(Path());
    EXPECT_EQ(Numbers(Open(journal)), (std::vector<std::uint64_t>{2}));
  }
  EXPECT_FALSE(std::filesystem::exists(tmp));
  // Crash after the removal: the new file is whole and becomes the journal.
  std::filesystem::remove(Path());
  // With the journal gone, this is the single copy of events 2 and 3, so opening has to take it
  // over and not delete it as in the case above.
  WriteFile(tmp, "E 2 " + Body("b") + "\nE 3 " + Body("c") + "\n");
  {
    WebhookJournal journal(Path());
    EXPECT_EQ(Numbers(Open(journal)), (std::vector<std::uint64_t>{2, 3}));
  }
  EXPECT_FALSE(std::filesystem::exists(tmp));
  // The content is taken over byte for byte.
  EXPECT_EQ(ReadFile(Path()), "E 2 " + Body("b") + "\nE 3 " + Body("c") + "\n");
}

TEST_F(JournalFile, ALargeFileIsReadFromItsNewestPartAndCompactedWhenMostlyDone) {
  std::string text;
  for (std::uint64_t n = 1; n <= 200; ++n)
    text += "E " + std::to_string(n) + " " + Body("c") + "\n";
  WriteFile(Path(), text);
  WebhookJournal journal(Path(), 1000);
  // About 80 bytes a record: the last 2,000 bytes hold the newest 25 or so,
  // the first of them cut.
  JournalContents contents = Open(journal, 2000);
  // back() on an empty vector is undefined, so the test stops here if nothing was read.
  ASSERT_FALSE(contents.owed.empty());
  EXPECT_LT(contents.owed.size(), 30u);
  EXPECT_EQ(contents.owed.back().number, 200u);
  // The record cut by the read limit counts as one skipped line.
  EXPECT_EQ(contents.skipped, 1u);

  // What is owed, in bytes, right after opening. The loop below adds nothing to it, since each
  // event is marked done at once.
  const std::size_t owedBytes = journal.Bytes();
  EXPECT_FALSE(journal.WantsCompaction(owedBytes)) << "the file holds only what is owed";
  // An event record here takes 93 bytes ("E 201 " is 6, the body 86, the newline 1) and its mark
  // 6, so 30 pairs append 30 times 99 = 2970 bytes, none of them owed.
  for (std::uint64_t n = 201; n <= 230; ++n) {
    ASSERT_TRUE(journal.Queued(n, Body("c")).ok());
    ASSERT_TRUE(journal.Done(n).ok());
  }
  EXPECT_TRUE(journal.WantsCompaction(owedBytes));
  JournalEvent last{231, Body("last")};
  // Rewrite is given a pointer to the event, so last has to live until the call returns.
  ASSERT_TRUE(journal.Rewrite({&last}).ok());
  EXPECT_EQ(ReadFile(Path()), "E 231 " + Body("last") + "\n");
}

// ---- the retry policy -----------------------------------------------------

TEST(RetryPolicy, ConnectionErrorsTimeoutsAnd5xxAreRetriedOtherAnswersAreFinal) {
  struct Case {
    std::optional<int> status;  // nullopt: no answer
    EventOutcome outcome;
  };
  // The 5xx range is probed at 500, 503 and 599, and no answer at all is treated the same way. The
  // 3xx and 4xx codes listed are final, 429 included.
  const Case cases[] = {
      {std::nullopt, EventOutcome::kRetry}, {200, EventOutcome::kDelivered},
      {204, EventOutcome::kDelivered},      {500, EventOutcome::kRetry},
      {503, EventOutcome::kRetry},          {599, EventOutcome::kRetry},
      {400, EventOutcome::kGiveUp},         {404, EventOutcome::kGiveUp},
      {429, EventOutcome::kGiveUp},         {302, EventOutcome::kGiveUp},
  };
  for (const Case& c : cases) {
    // Builds the two forms a transport can return: a response with the case's status, or an error
    // when there is none.
    common::Result<httpClient::Response> answer =
        c.status ? common::Result<httpClient::Response>(httpClient::Response{*c.status, {}, ""})
                 : common::Result<httpClient::Response>(common::Error("connection refused"));
    EXPECT_EQ(Classify(answer), c.outcome) << (c.status ? *c.status : 0);
  }
}

TEST(RetryPolicy, TheLongestWaitDoublesUpToItsCap) {
  struct Case {
    // Failures so far, counted from 1.
    unsigned failures;
    std::chrono::milliseconds first, max, ceiling;
  };
  // The ceiling is first times 2 to the power of failures - 1, cut at max: 6 failures give 500 ms
  // times 32 = 16 s, while 7 would give 32 s and are held at 30 s. 100000 failures must reach the
  // cap without overflowing on the way, a first wait above max is cut at once, and a first wait of
  // zero stays zero.
  const Case cases[] = {
      {1, 500ms, 30s, 500ms}, {2, 500ms, 30s, 1s},       {6, 500ms, 30s, 16s},
      {7, 500ms, 30s, 30s},   {100000, 500ms, 30s, 30s}, {1, 500ms, 1s, 500ms},
      {3, 500ms, 1s, 1s},     {1, 2s, 1s, 1s},           {5, 0ms, 1s, 0ms},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RetryCeiling(c.failures, c.first, c.max), c.ceiling) << c.failures;
}

// ---- the queue -------------------------------------------------------------

// The webhook as a script: each attempt's answer from the event's body and
// how often it was tried before.
struct Step {
  int status = 200;          // the answer
  bool unreachable = false;  // fails as a connection error
  bool silent = false;       // never answers (until cancelled)
};

class Delivery : public ::testing::Test {
 protected:
  // Both log files go to the test's own directory, where Log reads them back. The loggers are
  // created before the context starts, so they are in place when the queue first logs.
  Delivery() {
    EXPECT_TRUE(logger::CreateLogger("error", dir_.Path(), "error.log", "day", "14").ok());
    EXPECT_TRUE(logger::CreateLogger("info", dir_.Path(), "rserver.log", "day", "14").ok());
    StartContext();
  }
  ~Delivery() override {
    // The runner thread is joined before the logger is reset, so no handler is still logging at
    // that moment.
    StopContext();
    logger::ResetForTest();
  }

  void StartContext() {
    io_ = std::make_unique<boost::asio::io_context>();
    // The work guard keeps run() from returning while nothing is pending, for instance before the
    // first event is queued.
    guard_.emplace(io_->get_executor());
    // The thread holds a plain pointer; StopContext joins it before io_ is destroyed.
    runner_ = std::thread([io = io_.get()] { io->run(); });
  }
  // As the process ends: the context goes with everything running on it.
  void StopContext() {
    guard_.reset();
    // stop() makes run() return without finishing pending waits. The join has to come before the
    // reset, as the context must not be destroyed while a thread runs it.
    io_->stop();
    runner_.join();
    io_.reset();
  }

  EventOptions Options() {
    EventOptions options;
    options.journalPath = dir_ / "webhook-events.journal";
    // Waits of at most 5 ms keep the retries quick, while 5 s per attempt is far above what the
    // scripted transport needs to answer.
    options.firstRetry = 1ms;
    options.maxRetry = 5ms;
    options.attemptLimit = 5s;
    return options;
  }

  std::shared_ptr<WebhookEvents> Make(EventOptions options) {
    // The lambda is a coroutine: it takes the request by value so that its frame owns it across
    // suspensions, and it reaches the fixture through this, which outlives the context it runs on.
    httpClient::Transport transport = [this](httpClient::Request request)
        -> boost::asio::awaitable<common::Result<httpClient::Response>> {
      Step step;
      {
        // Held for the bookkeeping and released before the co_await below, since a suspended
        // coroutine holding the mutex would block the test's thread.
        std::lock_guard lock(mutex_);
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.url, "http://127.0.0.1:9/hook");
        EXPECT_EQ(request.headers.Get("Content-Type"), "application/json");
        int tried = 0;
        // Counts the earlier attempts with the same body, before this one is added: the first try
        // sees 0, the fourth sees 3.
        for (const auto& body : attempts_) tried += body == request.body;
        attempts_.push_back(request.body);
        // The script runs under the lock, so it must not call Attempts or Script: one thread
        // cannot lock a std::mutex twice.
        step = script_(request.body, tried);
      }
      changed_.notify_all();
      if (step.silent) {
        // Stays pending until the attempt is cancelled. as_tuple hands the cancellation back as a
        // value instead of an exception, so the coroutine goes on to its co_return.
        boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, 1h);
        co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return common::Error("cancelled");
      }
      if (step.unreachable) co_return common::Error("dial tcp: connect: Connection refused");
      co_return httpClient::Response{step.status, {}, "{}"};
    };
    return WebhookEvents::Make(std::move(options), std::move(transport), "http://127.0.0.1:9/hook");
  }

  void Script(std::function<Step(const std::string& body, int tried)> script) {
    // Takes effect from the next attempt; one already past the lock keeps the answer it was given.
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  std::vector<std::string> Attempts() {
    // Returns a copy, because the runner thread may append while the test looks at the list.
    std::lock_guard lock(mutex_);
    return attempts_;
  }
  // Polls the condition on the test's thread every 2 ms and gives up after the limit. A condition
  // that already holds returns true without sleeping.
  bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  std::string Log(const char* file) { return ReadFile(dir_ / file); }
  std::string Journal() { return ReadFile(dir_ / "webhook-events.journal"); }

  // Declared first and so destroyed last, after the context and whatever runs on it.
  support::TempDir dir_{"tidewire-events"};
  std::mutex mutex_;
  std::condition_variable changed_;
  // Until a test sets a script, an attempt is answered with status 200.
  std::function<Step(const std::string&, int)> script_ = [](const std::string&, int) {
    return Step{};
  };
  std::vector<std::string> attempts_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::thread runner_;
  std::unique_ptr<boost::asio::io_context> io_;  // last: goes first, with what runs on it
};

TEST_F(Delivery, EventsLeaveInOrderEachAfterTheOneBeforeIsAnswered) {
  // The first event meets a refused connection, a 503 and a 500 first.
  Script([](const std::string& body, int tried) {
    // "a" is refused at try 0, answered 503 at try 1 and 500 at try 2, and accepted at try 3. "b"
    // and "c" are accepted at once.
    if (body != Body("a") || tried >= 3) return Step{};
    return tried == 0 ? Step{0, true} : Step{tried == 1 ? 503 : 500};
  });
  auto events = Make(Options());
  // Queued before Start, so nothing has been sent when the journal is looked at.
  for (const char* id : {"a", "b", "c"}) events->Queue(Body(id));
  EXPECT_THAT(Journal(), HasSubstr("E 3 " + Body("c") + "\n")) << "written before it is tried";
  events->Start(io_->get_executor());
  // Once nothing is owed no further attempt follows, so the list compared next is complete.
  ASSERT_TRUE(WaitFor([&] { return events->Snapshot().owed == 0; }));
  EXPECT_THAT(Attempts(),
              ElementsAre(Body("a"), Body("a"), Body("a"), Body("a"), Body("b"), Body("c")));
  auto stats = events->Snapshot();
  EXPECT_EQ(stats.queued, 3u);
  EXPECT_EQ(stats.delivered, 3u);
  // Three failed attempts, not three events: they all belong to "a".
  EXPECT_EQ(stats.retried, 3u);
  EXPECT_EQ(stats.givenUp, 0u);
  EXPECT_EQ(Journal(), "") << "nothing owed: the journal is emptied";
  // The first failure of an event is logged, and the delivery after it.
  EXPECT_THAT(Log("error.log"),
              HasSubstr("webhook event not delivered, will retry: dial tcp: connect: Connection "
                        "refused. client_id: [a] connect_id: [m 1]"));
  // The number in the message counts the three failures and the success.
  EXPECT_THAT(Log("rserver.log"),
              HasSubstr("webhook event delivered after 4 attempts. client_id: [a]"));
}

TEST_F(Delivery, AFinalAnswerIsNotRetried) {
  // The 404 ends "a" after one try, and "b" must still follow it.
  Script([](const std::string& body, int) { return Step{body == Body("a") ? 404 : 200}; });
  auto events = Make(Options());
  events->Start(io_->get_executor());
  events->Queue(Body("a"));
  events->Queue(Body("b"));
  ASSERT_TRUE(WaitFor([&] { return events->Snapshot().owed == 0; }));
  EXPECT_THAT(Attempts(), ElementsAre(Body("a"), Body("b")));
  auto stats = events->Snapshot();
  // A refused event counts as given up and leaves the queue, which is how owed reaches 0 with one
  // event undelivered.
  EXPECT_EQ(stats.givenUp, 1u);
  EXPECT_EQ(stats.delivered, 1u);
  EXPECT_EQ(stats.retried, 0u);
  EXPECT_THAT(Log("error.log"), HasSubstr("webhook event refused, dropped: status code: 404. "
                                          "client_id: [a] connect_id: [m 1]"));
}

TEST_F(Delivery, AnAttemptWithoutAnswerIsGivenUpAtItsLimitAndRetried) {
  // The first try gets no answer and the second a 200, so nothing but the time limit can move the
  // event on.
  Script([](const std::string&, int tried) { return tried == 0 ? Step{0, false, true} : Step{}; });
  EventOptions options = Options();
  options.attemptLimit = 50ms;
  auto events = Make(options);
  events->Start(io_->get_executor());
  events->Queue(Body("a"));
  ASSERT_TRUE(WaitFor([&] { return events->Snapshot().delivered == 1; }));
  // One attempt cut off at 50 ms and one delivered.
  EXPECT_EQ(Attempts().size(), 2u);
  EXPECT_EQ(events->Snapshot().retried, 1u);
  EXPECT_THAT(Log("error.log"),
              HasSubstr("will retry: Post \"http://127.0.0.1:9/hook\": no answer within 50 ms."));
}

TEST_F(Delivery, AFullQueueDropsTheOldestWaitingNeverTheOneInFlight) {
  // "a" is in flight, waiting a long time for its retry.
  Script([](const std::string&, int) { return Step{503}; });
  EventOptions options = Options();
  options.maxQueued = 3;
  // A retry wait of up to an hour keeps "a" at the head of the queue while the burst arrives.
  options.firstRetry = options.maxRetry = 1h;
  auto events = Make(options);
  events->Start(io_->get_executor());
  events->Queue(Body("a"));
  // Waits until "a" has failed once. Before that it may still be waiting its turn, and the burst
  // could drop it as the oldest.
  ASSERT_TRUE(WaitFor([&] { return events->Snapshot().retried >= 1; }));
  // With a limit of 3, "b" and "c" fill the queue behind "a". Then "d" pushes out "b" and "e"
  // pushes out "c", which leaves "a", "d" and "e": 5 queued, 2 dropped, 3 owed.
  for (const char* id : {"b", "c", "d", "e"}) events->Queue(Body(id));
  auto stats = events->Snapshot();
  EXPECT_EQ(stats.queued, 5u);
  EXPECT_EQ(stats.dropped, 2u);
  EXPECT_EQ(stats.owed, 3u);
  // The journal owes what the queue holds.
  EXPECT_EQ(ParseJournal(Journal()).owed.size(), 3u);
  // The drops have to be in the journal too, or a restart would send "b" and "c" after all.
  JournalContents owed = ParseJournal(Journal());
  ASSERT_EQ(owed.owed.size(), 3u);
  EXPECT_EQ(owed.owed[0].body, Body("a"));
  EXPECT_EQ(owed.owed[1].body, Body("d"));
  EXPECT_EQ(owed.owed[2].body, Body("e"));
  // One line for the burst.
  std::string errors = Log("error.log");
  const std::string full = "webhook event queue full (3 events owed)";
  ASSERT_THAT(errors, HasSubstr(full));
  // The first and the last match are at the same position, so the line was written once.
  EXPECT_EQ(errors.find(full), errors.rfind(full));
}

TEST_F(Delivery, EventsOwedAtTheEndAreSentFirstAfterTheNextStart) {
  // With this answer nothing can be delivered in the first run.
  Script([](const std::string&, int) { return Step{503}; });
  {
    auto events = Make(Options());
    events->Start(io_->get_executor());
    for (const char* id : {"a", "b", "c"}) events->Queue(Body(id));
    ASSERT_TRUE(WaitFor([&] { return events->Snapshot().retried >= 1; }));
    // The stop's drain gives up at its deadline.
    auto drained = boost::asio::co_spawn(io_->get_executor(),
                                         events->Drain(std::chrono::steady_clock::now() + 30ms),
                                         boost::asio::use_future);
    // The bound turns a drain that hangs into a failure instead of a test that does not end.
    EXPECT_EQ(drained.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(events->Snapshot().owed, 3u);
  }
  // Destroys the context with its suspended coroutines before a second queue opens the same
  // journal.
  StopContext();
  EXPECT_THAT(Log("rserver.log"), HasSubstr("webhook events: 3 event(s) still owed at stop, kept "
                                            "in the journal"));

  StartContext();
  Script([](const std::string&, int) { return Step{}; });
  // attempts_ goes on across the restart, so this count marks where the second run begins. No
  // queue is running at this point, so it cannot change meanwhile.
  std::size_t before = Attempts().size();
  auto events = Make(Options());
  // The journal has been read back by Make already, before Start.
  EXPECT_EQ(events->Snapshot().owed, 3u);
  // Goes behind the three events read back, although none of them has been sent yet.
  events->Queue(Body("d"));
  events->Start(io_->get_executor());
  // Unlike the drain of the first run, this one can empty the queue: it is expected to end with
  // the four events delivered.
  auto drained = boost::asio::co_spawn(io_->get_executor(),
                                       events->Drain(std::chrono::steady_clock::now() + 10s),
                                       boost::asio::use_future);
  ASSERT_EQ(drained.wait_for(10s), std::future_status::ready);
  std::vector<std::string> after = Attempts();
  after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_THAT(after, ElementsAre(Body("a"), Body("b"), Body("c"), Body("d")));
  EXPECT_EQ(events->Snapshot().delivered, 4u);
  EXPECT_EQ(Journal(), "");
  EXPECT_THAT(Log("rserver.log"), HasSubstr("3 owed event(s) read back, sent first."));
}

}  // namespace
}  // namespace webmeeting

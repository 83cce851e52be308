/*
 * Drives a SyncStateNotifier through startup checks, queued runs, failures and overlapping runs,
 * with its timers replaced by a clock the tests move by hand. The fixture gives the notifier a
 * ManualTimers, so a delay requested there becomes a list entry that fires when a test calls
 * advance. Calls that drive the notifier go through test::run or spawn and so execute on the app
 * loop, while waitFor polls until the coroutines woken by them reach the expected state. Token
 * requests are the evidence of real runs: one complete run leaves "POST" and then "DELETE".
 */
#include "providers/sync_provider/sync_provider.h"

#include "i18n/strings.h"
#include "models/mapper_exception.h"
#include "runtime/async.h"
#include "services/sync/sync_run_support.h"
#include "services/sync/target/entity_sync.h"
#include "utils/exception.h"
#include "utils/shared_perf.h"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vellari {
namespace {

using namespace std::chrono_literals;
using test::appErrorOf;

// A clock the test moves by hand; everything runs on the app loop.
class ManualTimers : public SyncTimerSource {
 public:
  // Shares its flag with the scheduled entry. Destroying the handle cancels the callback, so
  // whoever schedules something must keep the handle for as long as the callback is wanted.
  class ManualHandle : public Handle {
   public:
    explicit ManualHandle(std::shared_ptr<bool> cancelled) : cancelled_(std::move(cancelled)) {}
    ~ManualHandle() override { cancel(); }
    void cancel() override { *cancelled_ = true; }

   private:
    std::shared_ptr<bool> cancelled_;
  };

  std::unique_ptr<Handle> schedule(Duration delay, std::function<void()> fn) override {
    // Cancelling sets this shared flag and leaves the entry in the list; advance passes over it
    // and sweeps it out later.
    auto cancelled = std::make_shared<bool>(false);
    entries_.push_back({now_ + delay, next_++, std::move(fn), cancelled});
    return std::make_unique<ManualHandle>(cancelled);
  }
  Task<void> sleep(Duration delay) override {
    auto event = std::make_shared<AsyncEvent>();
    // The handle has to stay in this frame across the wait: dropped earlier, its destructor would
    // cancel the entry and the event would not be set.
    auto handle = schedule(delay, [event] { event->set(); });
    co_await event->wait();
  }
  // Fires, in time order, every callback due within `by`.
  void advance(Duration by) {
    // The end of the step is fixed before anything fires, so a callback that schedules more work
    // inside the step has it fired too: in a 10 s step, a callback at 4 s that asks for 3 s more
    // gets it at 7 s.
    Duration until = now_ + by;
    while (true) {
      // The search starts afresh each round because the last callback may have added or cancelled
      // entries. The earliest due time wins, and equal times go by the order of scheduling.
      auto due = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (*it->cancelled || it->due > until) continue;
        if (due == entries_.end() || it->due < due->due || (it->due == due->due && it->seq < due->seq)) due = it;
      }
      if (due == entries_.end()) break;
      // While the callback runs, the clock shows its due time, so new delays count from there and
      // not from the end of the step.
      now_ = due->due;
      // The function is moved out and its entry erased before the call: a callback that schedules
      // can make the vector reallocate, which would leave `due` dangling.
      auto fn = std::move(due->fn);
      entries_.erase(due);
      fn();
    }
    now_ = until;
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [](const Entry& e) { return *e.cancelled; }),
                   entries_.end());
  }

 private:
  struct Entry {
    // An absolute time on the manual clock: a 3 s delay scheduled at 5 s is stored as 8 s.
    Duration due;
    std::uint64_t seq;
    std::function<void()> fn;
    std::shared_ptr<bool> cancelled;
  };
  Duration now_{0};
  std::uint64_t next_ = 0;
  std::vector<Entry> entries_;
};

// Lets the coroutines that are ready on the loop run.
Task<void> yieldLoop(int times = 50) {
  // Each post puts the rest of this coroutine behind the handlers already queued. Work that awaits
  // several times in a row needs several rounds, hence the generous default.
  for (int i = 0; i < times; ++i) {
    auto exec = co_await asio::this_coro::executor;
    co_await asio::post(exec, asio::use_awaitable);
  }
}

class SyncStateTest : public test::SyncRunTest {
 protected:
  void SetUp() override {
    SyncRunTest::SetUp();
    // The clock comes first because the notifier takes it in its constructor.
    timers = std::make_shared<ManualTimers>();
    notifier = std::make_shared<SyncStateNotifier>(timers);
  }
  void TearDown() override {
    // Automatic syncing is stopped on the loop, and the fixture's reference released, before the
    // base class tears down its part.
    test::run([this]() -> Task<void> {
      notifier->stopAutoSync();
      co_return;
    });
    notifier.reset();
    SyncRunTest::TearDown();
  }
  void advance(std::chrono::seconds by) {
    // Due callbacks have fired when this returns, but coroutines they woke may still be under way,
    // so tests follow it with waitFor before checking a result.
    test::run([this, by]() -> Task<void> {
      timers->advance(by);
      co_return;
    });
  }
  // Waits (on the loop's own progress, without a clock) until `done` holds.
  template <class Pred>
  bool waitFor(Pred done) {
    // The 60 s of real time only keep a failing test from hanging. The predicate is evaluated on
    // the loop, so it doesn't race with the coroutines there, and the short sleep leaves the loop
    // free between polls.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      bool ok = test::run([&]() -> Task<bool> { co_return done(); });
      if (ok) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  SyncStatus status() {
    return test::run([this]() -> Task<SyncStatus> { co_return notifier->state().status; });
  }
  void runSync(bool throwException = false) {
    test::run([this, throwException]() -> Task<void> {
      co_await notifier->runSync(std::nullopt, throwException);
    });
  }
  // Starts a run without waiting for it; `finished` is set when it ends.
  void startRun(std::shared_ptr<bool> finished) {
    // The lambda captures nothing and takes both pointers as parameters, which are copied into the
    // coroutine frame. Captures would live in the temporary closure, which is gone once this
    // statement ends.
    auto self = notifier;
    spawn([](std::shared_ptr<SyncStateNotifier> n, std::shared_ptr<bool> done) -> Task<void> {
      co_await n->runSync(std::nullopt, false);
      *done = true;
    }(self, finished));
  }

  std::shared_ptr<ManualTimers> timers;
  std::shared_ptr<SyncStateNotifier> notifier;
};

TEST_F(SyncStateTest, TheLocalAccountNeverSyncs) {
  useAccount("localuser");
  test::run([this]() -> Task<void> { co_await notifier->init(); });
  EXPECT_FALSE(notifier->startupTimerActive());
  EXPECT_FALSE(notifier->periodicTimerActive());
  // Even a run asked for directly must leave the status at init and request no token.
  runSync();
  EXPECT_EQ(status(), SyncStatus::init);
  EXPECT_TRUE(tokenRequests().empty());
}

TEST_F(SyncStateTest, InitShowsTheStoredSyncAndTheStartupCheckSyncsAnEmptyTarget) {
  setPref("sync_last_time_u1", "1700000000000");
  setPref("sync_storage_size_u1", "1.50 KB");
  test::run([this]() -> Task<void> { co_await notifier->init(); });
  Json map = notifier->stateMap();
  EXPECT_EQ(map, Json({{"status", "init"},
                       {"storageSize", "~1.50 KB"},
                       {"errorCode", nullptr},
                       {"lastSyncTime", "1700000000000"},
                       {"errorMessage", nullptr}}));
  EXPECT_TRUE(notifier->startupTimerActive());
  EXPECT_TRUE(notifier->periodicTimerActive());

  // The startup check is due 5 s after init: nothing may happen at 4 s, and the next second brings
  // the run.
  advance(4s);
  EXPECT_TRUE(tokenRequests().empty());
  advance(1s);
  ASSERT_TRUE(waitFor([&] { return notifier->state().status == SyncStatus::success; }));
  EXPECT_EQ(tokenRequests(), (std::vector<std::string>{"POST", "DELETE"}));
  EXPECT_NE(pref("sync_last_time_u1"), "1700000000000");
  // The check still counts as under way after the success; it ends once the 3 s hold has passed
  // and the status is back at init.
  EXPECT_TRUE(notifier->checking());
  advance(3s);
  ASSERT_TRUE(waitFor([&] { return !notifier->checking(); }));
  EXPECT_EQ(status(), SyncStatus::init);
  EXPECT_EQ(notifier->state().storageSize, pref("sync_storage_size_u1"));
}

TEST_F(SyncStateTest, ChecksRunOnlyWhenTheTargetsManifestIsNewer) {
  struct Case {
    const char* remoteUpdatedAt;
    bool runs;
  };
  // The stored manifest is dated 2026-01-01, with version 3 on both sides. A target one day newer
  // causes a run; an equal date does not.
  const Case cases[] = {{"2026-01-02 00:00:00", true}, {"2026-01-01 00:00:00", false}};
  for (const auto& c : cases) {
    setPref("sync_manifest_u1_c1", SyncManifest(3, "2026-01-01 00:00:00").toJson());
    store->put("vellari/DATA/u1/snapshots/manifest.json", SyncManifest(3, c.remoteUpdatedAt).toJson());
    // Both cases share one fixture, so requests are counted from here: 2 for a run, 0 without one.
    std::size_t before = tokenRequests().size();
    auto finished = std::make_shared<bool>(false);
    spawn([](std::shared_ptr<SyncStateNotifier> n, std::shared_ptr<bool> done) -> Task<void> {
      co_await n->checkRemoteUpdate("timer");
      *done = true;
    }(notifier, finished));
    // A run holds its success status for 3 s of manual time, so the clock must be moved before
    // waiting for the check to end.
    if (c.runs) {
      ASSERT_TRUE(waitFor([&] { return notifier->state().status == SyncStatus::success; }));
      advance(3s);
    }
    ASSERT_TRUE(waitFor([&] { return *finished; }));
    EXPECT_EQ(tokenRequests().size() - before, c.runs ? 2u : 0u) << c.remoteUpdatedAt;
  }
}

TEST_F(SyncStateTest, TheQueueRestartsItsWaitOnEveryCall) {
  // The first call would fire at 60 s. The second, made at 30 s, replaces it and is due at 40 s,
  // so the clock at 39 s must still show no request.
  test::run([this]() -> Task<void> { co_await notifier->runSyncQueue(60); });
  advance(30s);
  test::run([this]() -> Task<void> { co_await notifier->runSyncQueue(10); });
  advance(9s);
  EXPECT_TRUE(tokenRequests().empty());
  advance(1s);
  ASSERT_TRUE(waitFor([&] { return notifier->state().status == SyncStatus::success; }));
  // Moves the clock from 40 s to 100 s, past the 60 s mark of the replaced wait. A single pair of
  // requests shows that it no longer fires.
  advance(60s);
  ASSERT_TRUE(waitFor([&] { return notifier->state().status == SyncStatus::init; }));
  EXPECT_EQ(tokenRequests(), (std::vector<std::string>{"POST", "DELETE"}));
  // Without a delay the default is 60 s.
  test::run([this]() -> Task<void> { co_await notifier->runSyncQueue(std::nullopt); });
  advance(59s);
  EXPECT_EQ(tokenRequests().size(), 2u);
  advance(1s);
  ASSERT_TRUE(waitFor([&] { return tokenRequests().size() == 4u; }));
}

TEST_F(SyncStateTest, FailuresBecomeACodeAndAReadableMessage) {
  // The failure is thrown just before the pageSync stage. Its stage and cause end up in the
  // message, while the pageId in the data does not.
  beforeStage = [](const std::string& stage, EntitySyncContext&) -> Task<void> {
    Json data{{"pageId", "p1"}, {"cause", "missing remote page data"}};
    if (stage == "pageSync") throw AppException("sync_remote_payload_err", std::nullopt, data);
    co_return;
  };
  runSync();
  const auto& en = buildSync(AppLocale::en);
  EXPECT_EQ(notifier->state().status, SyncStatus::failed);
  EXPECT_EQ(notifier->state().errorCode, "sync_remote_payload_err");
  EXPECT_EQ(notifier->state().errorMessage,
            *en["sync_errorCode_sync_remote_payload_err"] + "\nDetails：Stage: pageSync；Cause: missing remote page data");

  // A failure the mends introduced has a text of its own, in both languages.
  beforeStage = [](const std::string& stage, EntitySyncContext& context) -> Task<void> {
    // The current account changes in the middle of the run, and the local read that follows is
    // expected to fail with sync_target_changed.
    if (stage != "folderSync") co_return;
    co_await setPrefStringValue("current_uid", "u9");
    co_await context.local.getFolders();
  };
  runSync();
  EXPECT_EQ(notifier->state().errorCode, "sync_target_changed");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // lets details follow the sentence.
  EXPECT_EQ(notifier->state().errorMessage->rfind(*en["sync_errorCode_sync_target_changed"], 0), 0u);
  EXPECT_FALSE(buildSync(AppLocale::zh)["sync_errorCode_sync_target_changed"]->empty());
  // The hook left u9 as the current account; the remaining cases need u1 again.
  useAccount("u1");

  // A code without a sentence of its own still gets a sentence before its
  // details; and the local side's snapshot codes have their own.
  struct Untranslated {
    const char* code;
    std::string sentence;
  };
  // The first code has no text and falls back to the general failure sentence; the other two must
  // show their own.
  for (const Untranslated& c : {Untranslated{"some_code_without_text", *en["sync_status_failed"]},
                                Untranslated{"sync_save_snapshot_err", *en["sync_errorCode_sync_save_snapshot_err"]},
                                Untranslated{"sync_get_snapshot_err", *en["sync_errorCode_sync_get_snapshot_err"]}}) {
    SCOPED_TRACE(c.code);
    std::string code = c.code;
    beforeStage = [code](const std::string& stage, EntitySyncContext&) -> Task<void> {
      if (stage == "folderSync") throw AppException(code);
      co_return;
    };
    runSync();
    EXPECT_EQ(notifier->state().errorCode, c.code);
    EXPECT_FALSE(c.sentence.empty());
    EXPECT_EQ(notifier->state().errorMessage, c.sentence + "\nDetails：Stage: folderSync");
  }

  // With throwException the caller gets the same code and message.
  service->holdSyncTokenElsewhere(true);
  AppException e = appErrorOf([&] { runSync(true); });
  // Here the message is the plain text of the error, with no details appended, and the exception
  // and the state carry the same words.
  EXPECT_EQ(e.code(), "1009");
  EXPECT_EQ(e.message(), "sync token is held by another client");
  EXPECT_EQ(notifier->state().errorMessage, "sync token is held by another client");
  test::run([this]() -> Task<void> {
    notifier->reset();
    co_return;
  });
  EXPECT_EQ(notifier->stateMap()["errorCode"], nullptr);
}

TEST(SyncStateDetails, ErrorDetailsAreLabelledInOrderAndSkipEmptyValues) {
  LocaleSettings::resetForTest();
  EXPECT_EQ(_appendErrorDetails("m", std::nullopt), "m");
  // Details that are absent or not an object leave the message untouched. The same holds when
  // nothing printable remains: pageId has no label, and null or empty values are skipped, so no
  // bare heading appears.
  EXPECT_EQ(_appendErrorDetails("m", Json::array({1})), "m");
  EXPECT_EQ(_appendErrorDetails("m", Json{{"pageId", "p"}, {"stage", nullptr}, {"path", ""}}), "m");
  // The stage comes before the status code although the input names them the other way round, and
  // uid is left out.
  EXPECT_EQ(_appendErrorDetails("m", Json{{"statusCode", 404}, {"stage", "pageSync"}, {"uid", "u"}}),
            "m\nDetails：Stage: pageSync；Status code: 404");
}

// Two runs asked for at once: the second waits for the first, and the first
// one's return to "init" 3 s after its success leaves the second's status alone.
TEST_F(SyncStateTest, OneRunAtATimeAndTheStateShowsTheLatest) {
  auto firstDone = std::make_shared<bool>(false);
  auto secondDone = std::make_shared<bool>(false);
  // Keeps the first run inside its folderSync stage until the test has seen the second one wait.
  auto release = std::make_shared<AsyncEvent>();
  int stages = 0;
  std::vector<SyncStatus> seenDuringSecond;
  beforeStage = [&, release](const std::string& stage, EntitySyncContext&) -> Task<void> {
    if (stage != "folderSync") co_return;
    // Other stages return above, so the counter equals the number of runs that reached folderSync.
    if (++stages == 1) {
      co_await release->wait();
      co_return;
    }
    // The second run is under way: the first one's hold ends now.
    timers->advance(3s);
    // Gives the first run up to 200 turns to end. The bound lets a run that never ends show up as
    // a failed check instead of a hang.
    for (int i = 0; i < 200 && !*firstDone; ++i) co_await yieldLoop(1);
    seenDuringSecond.push_back(notifier->state().status);
  };
  startRun(firstDone);
  ASSERT_TRUE(waitFor([&] { return stages == 1; }));
  startRun(secondDone);
  test::run([]() -> Task<void> { co_await yieldLoop(); });
  // After 50 turns of the loop there is still one POST, so the second run has not asked for a
  // token.
  EXPECT_EQ(tokenRequests(), std::vector<std::string>{"POST"});
  test::run([release]() -> Task<void> {
    release->set();
    co_return;
  });
  // Success alone could belong to the first run, so the condition also asks for its end and for
  // the second run's stage.
  ASSERT_TRUE(waitFor([&] { return *firstDone && notifier->state().status == SyncStatus::success && stages == 2; }));
  EXPECT_EQ(seenDuringSecond, std::vector<SyncStatus>{SyncStatus::syncing});
  EXPECT_EQ(tokenRequests(), (std::vector<std::string>{"POST", "DELETE", "POST", "DELETE"}));
  // The second success has a 3 s hold of its own, which starts after the first one's.
  advance(3s);
  ASSERT_TRUE(waitFor([&] { return *secondDone; }));
  EXPECT_EQ(status(), SyncStatus::init);
}

TEST(SyncStateRecord, TheMapRoundTripsAndRejectsUnknownStatuses) {
  SyncProviderState s;
  s.status = SyncStatus::failed;
  s.errorCode = "system";
  // The fields left unset must survive the round trip as well as the two that are filled in.
  EXPECT_EQ(SyncProviderState::fromMap(s.toMap()), s);
  EXPECT_THROW(SyncProviderState::fromMap(Json{{"status", "done"}}), MapperException);
  for (auto st : {SyncStatus::init, SyncStatus::success, SyncStatus::failed, SyncStatus::paused, SyncStatus::unenabled,
                  SyncStatus::syncing})
    EXPECT_EQ(syncStatusFromName(toString(st)), st);
}

}  // namespace
}  // namespace vellari

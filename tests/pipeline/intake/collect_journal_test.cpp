// The journal of accepted batches on its own (a temporary directory, no database): appends synced
// before they are answered, taken back in order, segments removed once settled, what a run left
// read again by the next, a torn tail cut, the disk budget, and the store pool over it.
#include "pipeline/intake/collect_journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "pipeline/intake/collect.h"
#include "pipeline/intake/store_pool.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace zb::pipeline {
namespace {

using namespace std::chrono_literals;

// Appends and waits for the sync.
Result<void> append_synced(CollectJournal& j, std::string payload) {
  std::promise<Result<void>> done;
  auto f = done.get_future();
  j.append(std::move(payload), [&done](Result<void> r) { done.set_value(std::move(r)); });
  return f.get();
}

std::vector<std::filesystem::path> segment_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".journal") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> payloads(const std::vector<JournalEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.payload);
  return out;
}

class JournalTest : public ::testing::Test {
 protected:
  std::unique_ptr<CollectJournal> open(uint64_t max_bytes = kJournalDefaultMaxBytes) {
    auto j = CollectJournal::Open({.dir = dir.str() + "/j", .max_bytes = max_bytes});
    EXPECT_TRUE(j) << (j ? "" : j.error().message);
    return j ? std::move(*j) : nullptr;
  }
  test::TempDir dir;
};

TEST_F(JournalTest, EntriesComeBackInOrderAndSettledSegmentsGo) {
  auto j = open();
  ASSERT_TRUE(j);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(append_synced(*j, "entry-" + std::to_string(i)));
  EXPECT_EQ(j->stats().waiting, 5u);
  auto first = j->take(3, 1 << 20);
  EXPECT_EQ(payloads(first), (std::vector<std::string>{"entry-0", "entry-1", "entry-2"}));
  EXPECT_FALSE(first[0].earlier_run);
  auto rest = j->take(10, 1 << 20);
  EXPECT_EQ(payloads(rest), (std::vector<std::string>{"entry-3", "entry-4"}));
  EXPECT_EQ(j->stats().taken, 5u);
  j->settle(first);
  j->settle(rest);
  EXPECT_EQ(j->stats().taken, 0u);
  j.reset();
  // Everything was settled: nothing is left for a next start.
  EXPECT_TRUE(segment_files(dir.path() / "j").empty());
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->stats().waiting, 0u);
}

// A take that may wait only so long comes back empty with the journal still open, and takes
// an entry appended while it waits.
TEST_F(JournalTest, ATakeWithALimitComesBackWhenItPasses) {
  auto j = open();
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->take(10, 1 << 20, 20ms).empty());
  EXPECT_FALSE(j->takes_closed());
  auto waiting = std::async(std::launch::async, [&] { return j->take(10, 1 << 20, 600s); });
  ASSERT_TRUE(append_synced(*j, "late"));
  EXPECT_EQ(payloads(waiting.get()), std::vector<std::string>{"late"});
  j->close_takes();
  EXPECT_TRUE(j->takes_closed());
  EXPECT_TRUE(j->take(10, 1 << 20, 600s).empty());
}

// Gathering: short of a whole group, entries are handed out only once the oldest has waited the
// gather time; a whole group (by count or bytes), closed appends and what an earlier run left are
// handed out at once (a gather of ten minutes shows that nothing waited for it).
TEST_F(JournalTest, AGatheringTakeWaitsForTheOldestUnlessTheGroupIsWhole) {
  {
    auto j = open();
    ASSERT_TRUE(j);
    const auto settled = [&](std::vector<JournalEntry> taken) {
      j->settle(taken);
      return payloads(taken);
    };
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(append_synced(*j, "a"));
    ASSERT_TRUE(append_synced(*j, "b"));
    EXPECT_EQ(settled(j->take(10, 1 << 20, 600s, 300ms)), (std::vector<std::string>{"a", "b"}));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);

    ASSERT_TRUE(append_synced(*j, "c"));
    ASSERT_TRUE(append_synced(*j, "d"));
    EXPECT_EQ(settled(j->take(2, 1 << 20, 600s, 600s)), (std::vector<std::string>{"c", "d"}));
    ASSERT_TRUE(append_synced(*j, "eeee"));
    EXPECT_EQ(settled(j->take(10, 4, 600s, 600s)), std::vector<std::string>{"eeee"});
    // One waits for the group to fill; the entry that fills it hands both out.
    ASSERT_TRUE(append_synced(*j, "f"));
    auto waiting = std::async(std::launch::async, [&] { return j->take(2, 1 << 20, 600s, 600s); });
    ASSERT_TRUE(append_synced(*j, "g"));
    EXPECT_EQ(settled(waiting.get()), (std::vector<std::string>{"f", "g"}));

    ASSERT_TRUE(append_synced(*j, "left"));
    j->close_appends();
    EXPECT_EQ(settled(j->take(10, 1 << 20, 600s, 600s)), std::vector<std::string>{"left"});
    EXPECT_FALSE(append_synced(*j, "x"));  // closed
  }
  {
    auto j = open();
    ASSERT_TRUE(j);
    ASSERT_TRUE(append_synced(*j, "unsettled"));
  }
  auto j = open();
  ASSERT_TRUE(j);
  auto earlier = j->take(10, 1 << 20, 600s, 600s);
  ASSERT_EQ(payloads(earlier), std::vector<std::string>{"unsettled"});
  EXPECT_TRUE(earlier[0].earlier_run);
}

TEST_F(JournalTest, WhatARunLeftIsReadByTheNextMarkedEarlier) {
  {
    auto j = open();
    ASSERT_TRUE(j);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(append_synced(*j, std::string(1000 + i, 'a' + i)));
    auto taken = j->take(1, 1 << 20);
    j->settle(taken);                      // only the first one is stored
    auto unsettled = j->take(1, 1 << 20);  // the second was taken, never settled
    EXPECT_EQ(unsettled.size(), 1u);
  }
  test::LogCapture log;
  auto j = open();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->stats().earlier_run, 4u);  // the segment is read whole; the store skips what it has
  EXPECT_EQ(log.count("4 batches of an earlier run to store"), 1u);
  auto entries = j->take(10, 1 << 20);
  ASSERT_EQ(entries.size(), 4u);
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].payload, std::string(1000 + i, static_cast<char>('a' + i)));
    EXPECT_TRUE(entries[i].earlier_run);
  }
  // Appends of this run go to a segment of their own and are not marked.
  ASSERT_TRUE(append_synced(*j, "new"));
  auto fresh = j->take(10, 1 << 20);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_FALSE(fresh[0].earlier_run);
  j->settle(entries);
  EXPECT_EQ(segment_files(dir.path() / "j").size(), 1u);  // the earlier one went once settled
}

// A write that never finished leaves part of a frame at the end: it was never answered, and the
// next start cuts it off and keeps every whole frame before it.
TEST_F(JournalTest, TornTailIsCut) {
  {
    auto j = open();
    ASSERT_TRUE(j);
    ASSERT_TRUE(append_synced(*j, "whole-1"));
    ASSERT_TRUE(append_synced(*j, "whole-2"));
  }
  auto files = segment_files(dir.path() / "j");
  ASSERT_EQ(files.size(), 1u);
  const auto whole = std::filesystem::file_size(files[0]);
  {
    std::ofstream out(files[0], std::ios::binary | std::ios::app);
    out.write("\x40\x00\x00\x00\x12\x34", 6);  // a frame head cut short
    out << "half a payload";
  }
  test::LogCapture log;
  auto j = open();
  ASSERT_TRUE(j);
  EXPECT_EQ(payloads(j->take(10, 1 << 20)), (std::vector<std::string>{"whole-1", "whole-2"}));
  EXPECT_EQ(std::filesystem::file_size(files[0]), whole);
  EXPECT_EQ(log.count("never finished"), 1u);
}

TEST_F(JournalTest, BudgetRefusesAppendsUntilEntriesAreSettled) {
  auto j = open(8 + 2 * (8 + 100));
  ASSERT_TRUE(j);
  ASSERT_TRUE(append_synced(*j, std::string(100, 'x')));
  ASSERT_TRUE(append_synced(*j, std::string(100, 'y')));
  EXPECT_TRUE(j->full(100));
  auto refused = append_synced(*j, std::string(100, 'z'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "collect journal: full");
  // Near its budget the journal empties its segment as soon as everything in it is settled.
  j->settle(j->take(10, 1 << 20));
  EXPECT_TRUE(test::eventually([&] { return !j->full(100); }));
  EXPECT_TRUE(append_synced(*j, std::string(100, 'z')));
  EXPECT_EQ(payloads(j->take(10, 1 << 20)), std::vector<std::string>{std::string(100, 'z')});
}

TEST_F(JournalTest, OneProcessAtATime) {
  auto j = open();
  ASSERT_TRUE(j);
  auto second = CollectJournal::Open({.dir = dir.str() + "/j"});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message.find("in use by another process"), std::string::npos);
}

// A store started while another process holds the journal takes it as soon as it is free (tried
// every kJournalRetry), reads what the other left as a start does and says so in one line; a
// stop ends the wait, and a journal that comes free afterwards is not taken.
TEST_F(JournalTest, AStoreStartedOnAJournalHeldElsewhereTakesItOnceItIsFree) {
  const std::string journal = dir.str() + "/j";
  const std::string holder = "in use by another process (pid " + std::to_string(::getpid()) + ")";
  const std::shared_ptr<CollectStore> before = collect_store();
  auto held = open();
  ASSERT_TRUE(held);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(append_synced(*held, "left-" + std::to_string(i)));
  {
    test::LogCapture log;
    ASSERT_TRUE(start_collect_store({.journal_dir = journal, .threads = 1}));
    EXPECT_EQ(collect_store(), before);
    EXPECT_EQ(log.count(holder + "; /collect answers 503 until it is free"), 1u);
    // Started again meanwhile (the start-up steps of a server whose database came back): still
    // the one wait.
    ASSERT_TRUE(start_collect_store({.journal_dir = journal, .threads = 1}));
    std::this_thread::sleep_for(kJournalRetry * 3);
    EXPECT_EQ(collect_store(), before);
    held.reset();
    ASSERT_TRUE(test::eventually([&] { return collect_store() != before; }));
    EXPECT_EQ(collect_store()->journal().stats().earlier_run, 3u);
    EXPECT_EQ(log.count("3 batches of an earlier run to store"), 1u);
    EXPECT_EQ(log.count(" taken after "), 1u);
    EXPECT_EQ(log.count("in use"), 1u);
    stop_collect_store();
  }
  // The stopped store keeps its journal until it is replaced: another one for the stop's case.
  const std::string other = dir.str() + "/other";
  auto held_other = CollectJournal::Open({.dir = other});
  ASSERT_TRUE(held_other) << held_other.error().message;
  ASSERT_TRUE(start_collect_store({.journal_dir = other, .threads = 1}));
  stop_collect_store();
  held_other->reset();
  std::this_thread::sleep_for(kJournalRetry * 5);
  EXPECT_EQ(collect_store(), nullptr);  // the stopped one gave its journal up, none took this one
  auto free_again = CollectJournal::Open({.dir = other});
  EXPECT_TRUE(free_again) << free_again.error().message;
}

// The pool stores what the journal holds, in groups, and a stop lets it finish before it returns;
// afterwards appends are refused.
TEST_F(JournalTest, PoolStopStoresWhatTheJournalHoldsThenRefuses) {
  auto j = open();
  ASSERT_TRUE(j);
  std::mutex mu;
  std::vector<std::string> stored;
  StorePool pool(
      *j, 2,
      [&](std::vector<JournalEntry>& taken, const std::atomic<bool>&) {
        EXPECT_LE(taken.size(), 8u);
        std::this_thread::sleep_for(5ms);
        std::lock_guard lock(mu);
        for (const auto& e : taken) stored.push_back(e.payload);
        return true;
      },
      8);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(append_synced(*j, std::to_string(i)));
  pool.stop_and_drain(test::kPatience);
  EXPECT_EQ(stored.size(), 50u);
  EXPECT_EQ(pool.pending(), 0u);
  EXPECT_FALSE(append_synced(*j, "late"));
  EXPECT_TRUE(j->full(1));
}

// Memory freed elsewhere (a roll-up pass) is handed back at the next quiet spell, never while a
// batch is being stored: a trim stalls every request that allocates while it walks the heap.
TEST_F(JournalTest, PoolTrimsWhatOthersFreedOnlyOnceTheStoreIsQuiet) {
  auto j = open();
  ASSERT_TRUE(j);
  std::atomic<int> trims{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> storing{false};
  StorePool pool(
      *j, 2,
      [&](std::vector<JournalEntry>&, const std::atomic<bool>&) {
        storing = true;
        released.wait();  // the database takes its time: the load is under way
        return true;
      },
      kStoreGroupBatches, kStoreGroupBytes, [&] { ++trims; });
  // Nothing stored yet and nothing asked: an idle pool does not trim.
  std::this_thread::sleep_for(kIdleTrimAfter * 2);
  EXPECT_EQ(trims.load(), 0);
  // A trim asked for while nothing flows is made at the next quiet spell.
  pool.trim_when_quiet();
  ASSERT_TRUE(test::eventually([&] { return trims.load() == 1; }));

  j->append("busy", [](Result<void>) {});
  ASSERT_TRUE(test::eventually([&] { return storing.load(); }));
  pool.trim_when_quiet();
  // The other thread wakes every kIdleTrimAfter, finds a batch being stored and leaves it.
  std::this_thread::sleep_for(kIdleTrimAfter * 3);
  EXPECT_EQ(trims.load(), 1);
  release.set_value();
  // Once the group is done and the store has been quiet: one trim for both.
  ASSERT_TRUE(test::eventually([&] { return trims.load() == 2; }));
  std::this_thread::sleep_for(kIdleTrimAfter * 2);
  EXPECT_EQ(trims.load(), 2);
}

// A stop whose grace runs out while the database cannot take the batches leaves them in the
// journal: the next start has every one of them.
TEST_F(JournalTest, PoolStopLeavesWhatItCouldNotStoreForTheNextStart) {
  {
    auto j = open();
    ASSERT_TRUE(j);
    StorePool pool(*j, 2, [](std::vector<JournalEntry>&, const std::atomic<bool>& give_up) {
      while (!give_up) std::this_thread::sleep_for(5ms);  // a database that never comes
      return false;
    });
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(append_synced(*j, "kept-" + std::to_string(i)));
    pool.stop_and_drain(100ms);
    EXPECT_EQ(pool.pending(), 6u);
  }
  auto j = open();
  ASSERT_TRUE(j);
  auto entries = j->take(10, 1 << 20);
  ASSERT_EQ(entries.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(entries[i].payload, "kept-" + std::to_string(i));
}

// An accepted batch comes back from its journal form as it went in; a form cut anywhere, or with
// bytes after its end, is refused.
TEST(AcceptedBatchForm, ComesBackWholeAndRefusesDamage) {
  const AcceptedBatch in{new_collect_batch_id(),
                         7,
                         3,
                         1700000000,
                         "202611",
                         "agent/1.0",
                         "203.0.113.9",
                         R"({"site_key":"k","events":[{"type":"pageview"}]})",
                         4,
                         {"shop.test", "www.shop.test"}};
  const std::string form = encode_accepted_batch(in);
  auto out = decode_accepted_batch(form);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->batch_id, in.batch_id);
  EXPECT_EQ(std::tie(out->site_id, out->owner_id, out->received_at, out->reserved),
            std::tie(in.site_id, in.owner_id, in.received_at, in.reserved));
  EXPECT_EQ(std::tie(out->month, out->user_agent, out->client_ip, out->body),
            std::tie(in.month, in.user_agent, in.client_ip, in.body));
  EXPECT_EQ(out->site_hosts, in.site_hosts);
  for (size_t cut = 0; cut < form.size(); ++cut)
    EXPECT_FALSE(decode_accepted_batch(form.substr(0, cut))) << cut;
  EXPECT_FALSE(decode_accepted_batch(form + "x"));
  auto batch = collect_batch_of(std::move(*out));
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->events.size(), 1u);
  EXPECT_EQ(batch->site_hosts, in.site_hosts);
  EXPECT_EQ(batch->reserved, 4);
  EXPECT_FALSE(decode_accepted_batch(form)->recheck);
  // A batch to check again before it is stored says so.
  AcceptedBatch again = in;
  again.recheck = true;
  const std::string marked = encode_accepted_batch(again);
  auto back = decode_accepted_batch(marked);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(back->recheck);
  EXPECT_EQ(back->site_hosts, in.site_hosts);
  EXPECT_FALSE(decode_accepted_batch(marked + "x"));
}

}  // namespace
}  // namespace zb::pipeline

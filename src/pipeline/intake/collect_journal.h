#pragma once
// The collection journal: a local append log that makes an accepted batch durable before
// /collect answers 200. The endpoint appends a batch and answers once the journal has synced it
// to disk; the store threads take the batches from the journal in order and mark them settled
// once their transaction committed (or the database refused them for good); a segment whose
// batches are all settled is removed. Nothing of a batch is held in memory between its sync and
// the moment a store thread takes it: the store threads read it back (from the page cache).
//
// Group commit: appends that arrive while a sync runs are written and synced together by the
// next one, so a busy endpoint costs one fsync for the batches of a few milliseconds.
//
// At start-up the segments an earlier run left are read first; their batches may have been
// stored before that run ended, so they come marked earlier_run (the store looks their ids up).
// Appends that would take the journal past its disk budget are refused, as are appends once it
// is closed: the endpoint then answers 503 and nothing is accepted.
//
// On disk: a directory (mode 0700) holding the lock file "LOCK" (one process at a time: the
// holder has it locked with flock, which the system lets go when the process ends however it
// ends, and writes its process id in it for the operator) and the segments "<16 digits>.journal"
// (mode 0600, numbered in the order written). A segment starts with the 8 bytes "ZBJRNL01"; then
// frames: the payload's length (4 bytes, little-endian), the CRC-32 of the payload (4 bytes,
// little-endian), the payload. A frame cut short or whose CRC does not match ends what can be
// read of its segment: the tail of a write that never finished, whose batches were never
// answered.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/error.h"

namespace zb::pipeline {

inline constexpr uint64_t kJournalDefaultMaxBytes = 256ull << 20;
// The error of Open when another process holds the journal.
inline constexpr int kErrJournalInUse = 9004;

struct JournalOptions {
  std::string dir;
  uint64_t max_bytes = kJournalDefaultMaxBytes;  // segments on disk plus appends waiting
  uint64_t segment_bytes = 8ull << 20;           // a segment is closed past this size
  std::chrono::milliseconds segment_age{30000};  // or when it is this old
};

struct JournalEntry {
  uint64_t segment = 0;
  std::string payload;
  bool earlier_run = false;  // left by an earlier run: may have been stored then
};

struct JournalStats {
  uint64_t bytes = 0;        // on disk, and reserved by appends waiting
  uint64_t waiting = 0;      // synced entries no store thread has taken yet
  uint64_t taken = 0;        // taken and not yet settled
  uint64_t earlier_run = 0;  // entries left by an earlier run, read at open
  size_t segments = 0;
};

class CollectJournal {
 public:
  // Opens (creating) the directory, takes its lock and reads the segments an earlier run left.
  // Fails with kErrJournalInUse, at once, when another process holds the lock.
  static Result<std::unique_ptr<CollectJournal>> Open(JournalOptions opt);
  // Closes appends, runs what waits for a sync, stops the writer; what is on disk stays.
  ~CollectJournal();
  CollectJournal(const CollectJournal&) = delete;
  CollectJournal& operator=(const CollectJournal&) = delete;

  // Called once the payload is on disk (success) or cannot be (the failure), on the writer's
  // thread, or at once from append when it is refused.
  using Synced = std::function<void(Result<void>)>;
  // Queues the payload for the next sync.
  void append(std::string payload, Synced done);
  // True when an append of that many bytes would be refused for the budget (or the journal is
  // closed): a cheap test before a request is read any further.
  bool full(size_t next_bytes) const;
  // Up to max_entries entries not taken yet (and about max_bytes of payload), in journal order.
  // Waits until there is one, or until close_takes (or, when given, until `wait` has passed);
  // returns nothing then. With `gather`, fewer than max_entries (and max_bytes) are handed out
  // only once the oldest of them was synced that long ago, or appends are closed: a light load
  // is then taken in groups of a few milliseconds instead of one sync at a time.
  std::vector<JournalEntry> take(size_t max_entries, size_t max_bytes,
                                 std::chrono::milliseconds wait = std::chrono::milliseconds::max(),
                                 std::chrono::milliseconds gather = std::chrono::milliseconds(0));
  // Taken entries that are settled (stored, or refused for good); their segments may go.
  void settle(const std::vector<JournalEntry>& entries);
  // Refuses appends from now on (those queued are still synced).
  void close_appends();
  // take returns at once from now on, with nothing.
  void close_takes();
  bool takes_closed() const;
  JournalStats stats() const;

 private:
  struct Segment;
  struct Frame {
    Segment* segment;
    uint64_t offset;  // of the payload in the file
    uint32_t length;
    uint32_t crc;
    std::chrono::steady_clock::time_point synced{};  // the epoch for those read at open
  };
  struct Pending {
    std::string payload;
    Synced done;
  };

  explicit CollectJournal(JournalOptions opt);
  Result<void> open_dir();
  Result<void> read_earlier_segment(const std::string& path, uint64_t seq);
  void writer_loop();
  Result<void> write_group(std::vector<Pending>& group, std::vector<Frame>& frames);
  Result<void> start_segment();
  void maybe_remove(Segment* s);  // lock held
  // The writer's segment back to its start once every frame in it is settled and it has grown,
  // or the journal nears its budget (lock held).
  void maybe_empty_current();
  Segment* find(uint64_t seq);  // lock held

  const JournalOptions opt_;
  int lock_fd_ = -1;
  int dir_fd_ = -1;
  mutable std::mutex mu_;
  std::condition_variable writer_cv_, taker_cv_;
  std::vector<Pending> pending_;
  std::deque<Frame> untaken_;
  uint64_t untaken_bytes_ = 0;                      // their payloads
  std::vector<std::unique_ptr<Segment>> segments_;  // ascending by number
  Segment* current_ = nullptr;                      // the writer's; written outside the lock
  uint64_t next_seq_ = 1;
  uint64_t bytes_ = 0;  // on disk + reserved
  uint64_t taken_ = 0;  // taken, not settled
  uint64_t earlier_ = 0;
  bool appends_closed_ = false, takes_closed_ = false, writer_stop_ = false, empty_wanted_ = false;
  std::thread writer_;
};

// CRC-32 (the polynomial of zlib and Ethernet) of data.
uint32_t crc32(std::string_view data);

}  // namespace zb::pipeline

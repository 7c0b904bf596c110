/*
 * Implements the journal: append queues a payload under mu_ and reserves its bytes against the
 * budget; the writer thread swaps the queue out, writes the group as frames into the current
 * segment with pwritev, syncs once, then publishes the frames to untaken_ and calls each Synced
 * callback. take hands frames from untaken_ to store threads and reads their payloads back from
 * the segment files. settle counts them off per segment, and a sealed segment whose frames are all
 * settled is unlinked. At open, segments of an earlier run are scanned, cut back to their last
 * whole frame and queued as sealed.
 */
#include "pipeline/intake/collect_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "util/format.h"
#include "util/log.h"
#include "util/thread_name.h"

namespace zb::pipeline {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kMagic = "ZBJRNL01";
constexpr size_t kFrameHeader = 8;
// Far above any batch the endpoint takes; a larger length can only be a damaged frame.
constexpr uint32_t kMaxFrame = 64u << 20;
// iovecs one writev takes.
constexpr size_t kIovBatch = 512;

// The lookup table for crc32, one entry per byte value, built at compile time.
constexpr std::array<uint32_t, 256> kCrcTable = [] {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}();

// One byte at a time, least significant first, so the file layout does not depend on the host's
// byte order: 0x01020304 is written as 04 03 02 01.
void put_u32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
uint32_t get_u32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// errno is saved first, before the formatting calls below can change it.
Error errno_error(std::string_view what, const std::string& path) {
  const int e = errno;
  return Error(util::sprintf("%s %s: %s", what, path, std::strerror(e)), e);
}

// Reads exactly n bytes at off; false at the end of the file or on an error.
bool pread_all(int fd, char* p, size_t n, uint64_t off) {
  while (n > 0) {
    // A short read is continued at the advanced offset; a return of 0 means end of file and gives
    // false.
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    off += static_cast<uint64_t>(r);
  }
  return true;
}

// The process id the holder of the lock wrote in it; 0 when there is none (yet).
int64_t lock_holder(int fd) {
  // At most 23 bytes are read, and parsing stops at the first non-digit or once the value passes
  // 2^40, so the arithmetic stays within int64.
  char text[24] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  int64_t pid = 0;
  for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9' && pid < (int64_t{1} << 40); ++i)
    pid = pid * 10 + (text[i] - '0');
  return pid;
}

std::string segment_name(uint64_t seq) {
  // Zero-padded to 16 digits, giving the 24-character name segment_number accepts: seq 7 gives
  // 0000000000000007.journal.
  return util::sprintf("%016d.journal", static_cast<int64_t>(seq));
}

// The number of a segment file name, or 0 for any other name.
uint64_t segment_number(std::string_view name) {
  // 0 doubles as the answer for any other name, which is why segment numbering starts at 1.
  if (name.size() != 16 + 8 || !name.ends_with(".journal")) return 0;
  uint64_t n = 0;
  for (char c : name.substr(0, 16)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

uint32_t crc32(std::string_view data) {
  // Starts and ends with all bits inverted, as the zlib CRC-32 does.
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = kCrcTable[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// A segment can be unlinked once it is sealed and settled has reached frames; size is what bytes_
// is charged for it.
struct CollectJournal::Segment {
  uint64_t seq = 0;
  std::string path;
  int fd = -1;
  uint64_t size = 0;     // the magic and the whole frames
  uint64_t frames = 0;   // whole frames in it
  uint64_t settled = 0;  // frames settled
  bool sealed = false;   // no frame is added any more
  bool earlier_run = false;
  Clock::time_point opened{};
};

CollectJournal::CollectJournal(JournalOptions opt) : opt_(std::move(opt)) {}

// The writer thread starts only after open_dir succeeded, so the earlier run's frames are already
// in untaken_ and next_seq_ is past every existing segment before any new segment is made.
Result<std::unique_ptr<CollectJournal>> CollectJournal::Open(JournalOptions opt) {
  if (opt.dir.empty()) return fail("collect journal: no directory");
  std::unique_ptr<CollectJournal> j(new CollectJournal(std::move(opt)));
  if (auto opened = j->open_dir(); !opened) return std::unexpected(opened.error());
  j->writer_ = std::thread([p = j.get()] { p->writer_loop(); });
  return j;
}

Result<void> CollectJournal::open_dir() {
  const std::string& dir = opt_.dir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(util::sprintf("collect journal: mkdir %s: %s", dir, ec.message()));
  // chmod after create_directories, since a directory that already existed keeps whatever mode it
  // had.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(errno_error("collect journal: chmod", dir));
  dir_fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) return std::unexpected(errno_error("collect journal: open", dir));
  const std::string lock = dir + "/LOCK";
  lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) return std::unexpected(errno_error("collect journal: open", lock));
  // Non-blocking, so a second process fails at once with kErrJournalInUse instead of waiting; the
  // lock is held through lock_fd_ until the destructor closes it.
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected(errno_error("collect journal: lock", lock));
    const int64_t holder = lock_holder(lock_fd_);
    return fail("collect journal: " + dir + " is in use by another process" +
                    (holder > 0 ? util::sprintf(" (pid %d)", holder) : std::string()),
                kErrJournalInUse);
  }
  // Who holds it, for an operator who finds another process waiting for it. Not synced: a
  // process that finds the lock free takes it, whatever the file says.
  const std::string pid = util::sprintf("%d\n", static_cast<int64_t>(::getpid()));
  // A failure here is only logged: the pid in the file is for the operator, not for the lock.
  if (::ftruncate(lock_fd_, 0) != 0 || ::pwrite(lock_fd_, pid.data(), pid.size(), 0) < 0)
    util::logf("[collect] journal: write %s: %s", lock, std::strerror(errno));
  std::vector<std::pair<uint64_t, std::string>> found;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    // Only regular files named like segments count; LOCK, .bad files and anything else are left
    // alone.
    if (uint64_t n = segment_number(name); n > 0 && e.is_regular_file())
      found.emplace_back(n, e.path().string());
  }
  if (ec) return fail(util::sprintf("collect journal: list %s: %s", dir, ec.message()));
  // Sorted by number, so frames are queued in write order and next_seq_ ends one past the highest
  // number found.
  std::sort(found.begin(), found.end());
  for (const auto& [seq, path] : found) {
    if (auto read = read_earlier_segment(path, seq); !read) return read;
    next_seq_ = seq + 1;
  }
  if (earlier_ > 0)
    util::logf("[collect] journal: %d batches of an earlier run to store (%d bytes)", earlier_, bytes_);
  return {};
}

Result<void> CollectJournal::read_earlier_segment(const std::string& path, uint64_t seq) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error("collect journal: open", path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error e = errno_error("collect journal: stat", path);
    ::close(fd);
    return std::unexpected(std::move(e));
  }
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  char magic[kMagic.size()];
  // A file shorter than the magic or with other leading bytes is renamed aside rather than read,
  // and open goes on with the next file.
  if (file_size < kMagic.size() || !pread_all(fd, magic, sizeof magic, 0) ||
      std::string_view(magic, sizeof magic) != kMagic) {
    // Not a segment of ours, or one whose start never reached the disk: nothing in it was
    // answered.
    ::close(fd);
    util::logf("[collect] journal: %s is no journal segment; set aside as %s.bad", path, path);
    if (::rename(path.c_str(), (path + ".bad").c_str()) != 0)
      return std::unexpected(errno_error("collect journal: rename", path));
    return {};
  }
  auto seg = std::make_unique<Segment>();
  seg->seq = seq;
  seg->path = path;
  seg->fd = fd;
  // An earlier run's segment is sealed at once; new frames go to a segment made by start_segment.
  seg->sealed = true;
  seg->earlier_run = true;
  seg->opened = Clock::now();
  uint64_t off = kMagic.size();
  std::string payload;
  // Frames are accepted while the header and the whole payload fit in the file and the CRC
  // matches; the first that fails ends the scan. E.g. in a 100-byte file with a 40-byte frame at
  // 8, the next header is at 56, and a length above 36 would pass the end.
  while (off + kFrameHeader <= file_size) {
    char head[kFrameHeader];
    if (!pread_all(fd, head, sizeof head, off)) break;
    const uint32_t length = get_u32(head), crc = get_u32(head + 4);
    // The length is checked before resize, so a damaged length cannot make payload allocate more
    // than kMaxFrame.
    if (length > kMaxFrame || off + kFrameHeader + length > file_size) break;
    payload.resize(length);
    if (!pread_all(fd, payload.data(), length, off + kFrameHeader) || crc32(payload) != crc) break;
    untaken_.push_back(Frame{seg.get(), off + kFrameHeader, length, crc});
    untaken_bytes_ += length;
    ++seg->frames;
    off += kFrameHeader + length;
  }
  // The tail past the last whole frame is truncated and synced, so the file matches seg->size and
  // the next start does not find the same tail.
  if (off < file_size) {
    util::logf("[collect] journal: %s ends in %d bytes of a write that never finished; cut", path,
               file_size - off);
    if (::ftruncate(fd, static_cast<off_t>(off)) != 0 || ::fsync(fd) != 0) {
      Error e = errno_error("collect journal: truncate", path);
      ::close(fd);
      return std::unexpected(std::move(e));
    }
  }
  seg->size = off;
  // The earlier run's segments count against the budget until their frames are settled.
  bytes_ += off;
  earlier_ += seg->frames;
  Segment* s = seg.get();
  segments_.push_back(std::move(seg));
  // A segment with no whole frame has frames and settled both 0, so it is unlinked here at once; s
  // may be freed by this call.
  maybe_remove(s);  // nothing left in it
  return {};
}

CollectJournal::~CollectJournal() {
  {
    std::lock_guard lock(mu_);
    // All three flags are set under the lock before waking both sides: appends are refused,
    // waiting takers return nothing, and the writer returns only once pending_ is empty, so queued
    // appends still get their callbacks.
    appends_closed_ = true;
    writer_stop_ = true;
    takes_closed_ = true;
  }
  writer_cv_.notify_all();
  taker_cv_.notify_all();
  if (writer_.joinable()) writer_.join();
  {
    // Segments whose entries are all settled go now; the others wait for the next start.
    std::lock_guard lock(mu_);
    std::vector<Segment*> done;
    // Only fully settled segments are unlinked; the others stay on disk and are read as
    // earlier_run at the next start.
    for (auto& s : segments_)
      if (s->settled == s->frames) done.push_back(s.get());
    for (Segment* s : done) {
      s->sealed = true;
      maybe_remove(s);
    }
  }
  for (auto& s : segments_)
    if (s->fd >= 0) ::close(s->fd);
  if (dir_fd_ >= 0) ::close(dir_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
}

void CollectJournal::append(std::string payload, Synced done) {
  const uint64_t need = kFrameHeader + payload.size();
  {
    std::lock_guard lock(mu_);
    // The bytes are charged before the write, so the budget counts appends still in the queue; a
    // payload above kMaxFrame is refused like one over budget.
    if (!appends_closed_ && payload.size() <= kMaxFrame && bytes_ + need <= opt_.max_bytes) {
      bytes_ += need;
      pending_.push_back(Pending{std::move(payload), std::move(done)});
      writer_cv_.notify_one();
      return;
    }
  }
  // The callback runs outside the lock, on the caller's thread.
  done(fail(appends_closed_ ? "collect journal: closed" : "collect journal: full"));
}

bool CollectJournal::full(size_t next_bytes) const {
  std::lock_guard lock(mu_);
  return appends_closed_ || bytes_ + kFrameHeader + next_bytes > opt_.max_bytes;
}

void CollectJournal::close_appends() {
  std::lock_guard lock(mu_);
  appends_closed_ = true;
}

void CollectJournal::close_takes() {
  {
    std::lock_guard lock(mu_);
    takes_closed_ = true;
  }
  taker_cv_.notify_all();
}

JournalStats CollectJournal::stats() const {
  std::lock_guard lock(mu_);
  return JournalStats{bytes_, untaken_.size(), taken_, earlier_, segments_.size()};
}

bool CollectJournal::takes_closed() const {
  std::lock_guard lock(mu_);
  return takes_closed_;
}

std::vector<JournalEntry> CollectJournal::take(size_t max_entries, size_t max_bytes,
                                               std::chrono::milliseconds wait,
                                               std::chrono::milliseconds gather) {
  std::vector<Frame> frames;
  {
    std::unique_lock lock(mu_);
    // A wait of milliseconds::max means no timeout; any other value returns nothing when no frame
    // arrives in time.
    const auto ready = [&] { return takes_closed_ || !untaken_.empty(); };
    if (wait == std::chrono::milliseconds::max())
      taker_cv_.wait(lock, ready);
    else if (!taker_cv_.wait_for(lock, wait, ready))
      return {};
    // Until the group is whole or its oldest entry has waited `gather`. Should another taker
    // take them all meanwhile, nothing is returned, as when `wait` passes.
    while (!takes_closed_ && gather.count() > 0 && !appends_closed_ && !untaken_.empty() &&
           untaken_.size() < max_entries && untaken_bytes_ < max_bytes) {
      // The gather deadline runs from the oldest untaken frame's sync time; frames read at open
      // carry the epoch, so they are ripe at once.
      const auto ripe = untaken_.front().synced + gather;
      if (Clock::now() >= ripe) break;
      taker_cv_.wait_until(lock, ripe);
      if (untaken_.empty()) return {};
    }
    if (takes_closed_) return {};
    size_t bytes = 0;
    // At least one frame is taken even when max_entries is 0 or the first frame alone exceeds
    // max_bytes, so a large frame cannot block the queue. E.g. with max_bytes 100 and frames of
    // 60, 30 and 30, the first two are taken (90) and the third waits.
    while (!untaken_.empty() && frames.size() < std::max<size_t>(max_entries, 1) &&
           (frames.empty() || bytes + untaken_.front().length <= max_bytes)) {
      bytes += untaken_.front().length;
      frames.push_back(untaken_.front());
      untaken_.pop_front();
    }
    // taken_ counts these frames until settle takes them off.
    untaken_bytes_ -= std::min<uint64_t>(untaken_bytes_, bytes);
    taken_ += frames.size();
  }
  // Read back outside the lock: a segment stays open while any of its frames is unsettled.
  std::vector<JournalEntry> out;
  out.reserve(frames.size());
  std::vector<JournalEntry> unreadable;
  for (const Frame& f : frames) {
    JournalEntry e{f.segment->seq, std::string(f.length, '\0'), f.segment->earlier_run};
    // A short read and a CRC mismatch both drop the entry: it is settled at once with an empty
    // payload, so its segment can still be removed, and it is not returned.
    if (!pread_all(f.segment->fd, e.payload.data(), f.length, f.offset) || crc32(e.payload) != f.crc) {
      util::logf("[collect] journal: an entry of %s cannot be read back; dropped", f.segment->path);
      e.payload.clear();
      unreadable.push_back(std::move(e));
      continue;
    }
    out.push_back(std::move(e));
  }
  if (!unreadable.empty()) settle(unreadable);
  return out;
}

void CollectJournal::settle(const std::vector<JournalEntry>& entries) {
  std::lock_guard lock(mu_);
  for (const JournalEntry& e : entries) {
    // Entries whose segment is already gone are skipped.
    Segment* s = find(e.segment);
    if (s == nullptr) continue;
    ++s->settled;
    --taken_;
    maybe_remove(s);
  }
  // Near the budget, the writer's segment is emptied as soon as it is all settled.
  if (current_ != nullptr && current_->settled == current_->frames && bytes_ > opt_.max_bytes / 2) {
    // Over half the budget, with nothing unsettled in the writer's segment, the writer is woken to
    // truncate it now instead of at its next one-second wake-up.
    empty_wanted_ = true;
    writer_cv_.notify_one();
  }
}

void CollectJournal::maybe_empty_current() {
  Segment* c = current_;
  // Skipped while any frame is unsettled, or when the segment holds only the magic.
  if (c == nullptr || c->settled < c->frames || c->size <= kMagic.size()) return;
  // Otherwise truncated only once it reaches 1 MiB or the journal is over half its budget: with a
  // 4 MiB budget and 2.5 MiB used, even a 100 KiB segment is emptied.
  if (c->size < (1u << 20) && bytes_ <= opt_.max_bytes / 2) return;
  // Not synced: should the cut not reach the disk, the next start reads settled entries again,
  // whose ids the store finds.
  if (::ftruncate(c->fd, static_cast<off_t>(kMagic.size())) != 0) {
    util::logf("[collect] journal: empty %s: %s", c->path, std::strerror(errno));
    return;
  }
  // The segment keeps its file, fd and open time; only its size and counts reset, so later frames
  // are written from just past the magic.
  bytes_ -= std::min(bytes_, c->size - kMagic.size());
  c->size = kMagic.size();
  c->frames = c->settled = 0;
}

CollectJournal::Segment* CollectJournal::find(uint64_t seq) {
  // The binary search relies on segments_ being ascending: open adds them in sorted order and
  // start_segment always takes a higher next_seq_.
  auto it = std::lower_bound(segments_.begin(), segments_.end(), seq,
                             [](const std::unique_ptr<Segment>& s, uint64_t n) { return s->seq < n; });
  return it != segments_.end() && (*it)->seq == seq ? it->get() : nullptr;
}

void CollectJournal::maybe_remove(Segment* s) {
  // A segment still open for writing, or with unsettled frames, stays.
  if (!s->sealed || s->settled < s->frames) return;
  if (::unlink(s->path.c_str()) != 0 && errno != ENOENT)
    util::logf("[collect] journal: remove %s: %s", s->path, std::strerror(errno));
  ::close(s->fd);
  s->fd = -1;
  // Subtractions from bytes_ are clamped at 0.
  bytes_ -= std::min(bytes_, s->size);
  if (current_ == s) current_ = nullptr;
  // This frees s; callers must not touch it afterwards.
  std::erase_if(segments_, [s](const std::unique_ptr<Segment>& p) { return p.get() == s; });
}

Result<void> CollectJournal::start_segment() {
  // The number is used up even when creation fails, so the next attempt tries a new name, which
  // O_EXCL requires to be absent.
  const uint64_t seq = next_seq_++;
  const std::string path = opt_.dir + "/" + segment_name(seq);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_error("collect journal: create", path));
  // The magic, the file and its directory entry on disk before a frame in it is answered.
  bool ok = ::pwrite(fd, kMagic.data(), kMagic.size(), 0) == static_cast<ssize_t>(kMagic.size()) &&
            ::fdatasync(fd) == 0 && ::fsync(dir_fd_) == 0;
  if (!ok) {
    Error e = errno_error("collect journal: write", path);
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(std::move(e));
  }
  auto seg = std::make_unique<Segment>();
  seg->seq = seq;
  seg->path = path;
  seg->fd = fd;
  seg->size = kMagic.size();
  seg->opened = Clock::now();
  // The lock is taken only to publish the segment; the file work above runs without it.
  std::lock_guard lock(mu_);
  bytes_ += seg->size;
  current_ = seg.get();
  segments_.push_back(std::move(seg));
  return {};
}

Result<void> CollectJournal::write_group(std::vector<Pending>& group, std::vector<Frame>& frames) {
  {
    std::lock_guard lock(mu_);
    maybe_empty_current();
    Segment* c = current_;
    // The writer's segment is sealed once it reaches segment_bytes or segment_age; it is removed
    // at once when all its frames are settled, otherwise by the settle of its last frame.
    if (c != nullptr && (c->size >= opt_.segment_bytes || Clock::now() - c->opened >= opt_.segment_age)) {
      c->sealed = true;
      current_ = nullptr;
      maybe_remove(c);
    }
  }
  // A new segment is started when none is open, including after the one above was sealed or after
  // a failed write.
  if (current_ == nullptr) {
    if (auto made = start_segment(); !made) return made;
  }
  Segment* seg = current_;
  // Headers are built first so each frame's offset is known before writing: with the segment at 8
  // bytes and payloads of 10 and 20, the payloads sit at 16 and 34.
  std::vector<std::array<char, kFrameHeader>> heads(group.size());
  uint64_t off = seg->size;
  frames.reserve(group.size());
  for (size_t i = 0; i < group.size(); ++i) {
    const std::string& p = group[i].payload;
    const uint32_t crc = crc32(p);
    put_u32(heads[i].data(), static_cast<uint32_t>(p.size()));
    put_u32(heads[i].data() + 4, crc);
    frames.push_back(Frame{seg, off + kFrameHeader, static_cast<uint32_t>(p.size()), crc});
    off += kFrameHeader + p.size();
  }
  uint64_t at = seg->size;
  auto fail_here = [&](std::string_view what) -> Result<void> {
    Error e = errno_error(what, seg->path);
    // Nothing of the group may stay: cut back to the last whole frame, and write no more to a
    // file whose sync failed (what the kernel did with its pages is unknown).
    if (::ftruncate(seg->fd, static_cast<off_t>(seg->size)) != 0 || ::fdatasync(seg->fd) != 0)
      util::logf("[collect] journal: cut back %s: %s", seg->path, std::strerror(errno));
    std::lock_guard lock(mu_);
    seg->sealed = true;
    current_ = nullptr;
    maybe_remove(seg);
    frames.clear();
    return std::unexpected(std::move(e));
  };
  // Each frame takes two iovecs, so at most kIovBatch / 2 frames go to one pwritev.
  for (size_t first = 0; first < group.size(); first += kIovBatch / 2) {
    const size_t n = std::min(kIovBatch / 2, group.size() - first);
    std::vector<iovec> iov;
    iov.reserve(2 * n);
    size_t want = 0;
    for (size_t i = first; i < first + n; ++i) {
      iov.push_back({heads[i].data(), kFrameHeader});
      iov.push_back({const_cast<char*>(group[i].payload.data()), group[i].payload.size()});
      want += kFrameHeader + group[i].payload.size();
    }
    size_t done = 0, k = 0;
    while (done < want) {
      ssize_t w =
          ::pwritev(seg->fd, iov.data() + k, static_cast<int>(iov.size() - k), static_cast<off_t>(at));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail_here("collect journal: write");
      done += static_cast<size_t>(w);
      at += static_cast<uint64_t>(w);
      // Step over the buffers written whole, and into the one written in part.
      size_t left = static_cast<size_t>(w);
      while (k < iov.size() && left >= iov[k].iov_len) left -= iov[k++].iov_len;
      // E.g. with iovecs of 8, 10 and 8 bytes and w = 12, the first is stepped over and the second
      // advances by 4 with 6 left.
      if (left > 0) {
        iov[k].iov_base = static_cast<char*>(iov[k].iov_base) + left;
        iov[k].iov_len -= left;
      }
    }
  }
  // One fdatasync covers the whole group; only after it does any caller learn of success.
  if (::fdatasync(seg->fd) != 0) return fail_here("collect journal: sync");
  return {};
}

void CollectJournal::writer_loop() {
  util::name_this_thread("zb-journal");
  bool failing = false;
  uint64_t refused = 0;
  while (true) {
    std::vector<Pending> group;
    {
      std::unique_lock lock(mu_);
      // The one-second timeout lets the idle branch below run even when nothing signals.
      writer_cv_.wait_for(lock, std::chrono::seconds(1),
                          [&] { return writer_stop_ || empty_wanted_ || !pending_.empty(); });
      // maybe_empty_current runs on every wake-up, whatever woke the writer.
      empty_wanted_ = false;
      maybe_empty_current();
      if (pending_.empty()) {
        // Stop is honoured only once the queue is empty, so every queued append is written and
        // answered.
        if (writer_stop_) return;
        // Quiet: a settled segment that has had its time goes, so an idle server keeps no file.
        Segment* c = current_;
        if (c != nullptr && c->settled == c->frames && Clock::now() - c->opened >= opt_.segment_age) {
          c->sealed = true;
          current_ = nullptr;
          maybe_remove(c);
        }
        continue;
      }
      // The swap takes the whole queue; appends that arrive during the write form the next group.
      group.swap(pending_);
    }
    std::vector<Frame> frames;
    Result<void> written = write_group(group, frames);
    uint64_t reserved = 0;
    // This equals what append charged to bytes_ for the group; on success it is added to the
    // segment's size, on failure it is given back.
    for (const Pending& p : group) reserved += kFrameHeader + p.payload.size();
    {
      std::lock_guard lock(mu_);
      if (written) {
        Segment* seg = frames.front().segment;
        // The size and frame count rise only after the sync, under the lock, at the moment the
        // frames become visible to take.
        seg->size += reserved;
        seg->frames += frames.size();
        const auto now = Clock::now();
        for (Frame& f : frames) f.synced = now;
        untaken_.insert(untaken_.end(), frames.begin(), frames.end());
        untaken_bytes_ += reserved - kFrameHeader * frames.size();
      } else {
        bytes_ -= std::min(bytes_, reserved);
      }
    }
    if (written) {
      taker_cv_.notify_all();
      if (failing) {
        util::logf("[collect] journal: writing again; %d batches were refused meanwhile", refused);
        failing = false;
        refused = 0;
      }
    } else {
      // Only the first failure in a row is logged; the count of batches refused meanwhile is
      // logged once a write succeeds again.
      if (!failing)
        util::logf("[collect] %v; batches are refused until the journal can write", written.error().message);
      failing = true;
      refused += group.size();
    }
    // Callbacks run outside the lock after the frames are in untaken_, so a store thread may take
    // a batch before its request is answered.
    for (Pending& p : group) p.done(written);
  }
}

}  // namespace zb::pipeline

/*
 * Runs one package download at a time in a detached thread. A process-wide, mutex-guarded state
 * holds the status record, which is mirrored to cache/ota-download.json. StartOTADownload claims
 * the busy flag, fetches the offer, handles a stored copy, marks the record running and starts the
 * task. runOTADownload resumes from any .part file and retries up to five failures, then finalize
 * checks the SHA-256 and moves the part to its final name. PartSink writes and reports progress
 * under the same mutex. A shared cancel flag stops both the transfer and any further reports.
 */
#include "admin/hub/ota_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "admin/hub/ota_download_detail.h"
#include "admin/hub/ota_files.h"
#include "admin/hub/ota_names.h"
#include "core/config.h"
#include "core/i18n.h"
#include "core/project_root.h"
#include "util/download_client.h"
#include "util/format.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::admin::hub {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kStatusFile = "cache/ota-download.json";

// Shared by StartOTADownload, its task and CancelOTADownload. Each start makes a new one, so a
// cancel aimed at an earlier task never reaches a later one.
struct Cancellation {
  std::atomic<bool> cancelled{false};
};

// Everything under the package-download mutex.
struct DownloadState {
  std::mutex mu;
  std::condition_variable ended;
  otaDownloadStatus record;
  // Set by StartOTADownload's claim until the task ends or the start gives up; while it is true, a
  // second start is refused and a dismiss does nothing.
  bool busy = false;
  // Null while no task runs; clear_busy resets it.
  std::shared_ptr<Cancellation> cancel;
  // Makes the status file be read once per process; reset_ota_state_for_tests clears it so the
  // next use reads the file again.
  bool restored = false;
  detail::OtaTestHooks hooks;
};

DownloadState& state() {
  static DownloadState* s = new DownloadState();  // lives as long as a detached task may
  return *s;
}

int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The order is a test hook's directory, then the absolute project root, then the current
// directory. The result is empty only when all three fail.
fs::path work_dir_locked(const DownloadState& s) {
  if (!s.hooks.work_dir.empty()) return s.hooks.work_dir;
  std::string root = core::ProjectRoot();
  if (!root.empty()) return fs::absolute(root);
  std::error_code ec;
  return fs::current_path(ec);
}

Result<fs::path> work_dir() {
  DownloadState& s = state();
  std::lock_guard lock(s.mu);
  fs::path d = work_dir_locked(s);
  if (d.empty()) return fail(core::T("admin_ota_err_work_dir"));
  return d;
}

// Runs with the mutex held, so file writes follow the order of the changes. A failed write is
// dropped, and the in-memory record stays the current one.
void persist_locked(const DownloadState& s) {
  fs::path dir = work_dir_locked(s);
  if (dir.empty()) return;
  std::error_code ec;
  fs::create_directories(dir / "cache", ec);
  ::chmod((dir / "cache").c_str(), 0755);
  // The texts as shown, and as keys to show them again in any language after a restart.
  Json j = to_json(s.record);
  j["error_text"] = to_json(s.record.Error);
  j["no_range_notice_text"] = to_json(s.record.NoRangeNotice);
  (void)util::write_file(dir / kStatusFile, util::json_encode(j), 0644);  // errors ignored
}

otaDownloadStatus status_from_json(const Json& j) {
  otaDownloadStatus s;
  // A missing or wrongly typed member reads as "" or 0, so an older or hand-edited file still
  // restores. A float number is truncated by get<int64_t>.
  auto text = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : ""; };
  auto num = [&](const char* k) -> int64_t {
    return j.contains(k) && j[k].is_number() ? j[k].get<int64_t>() : 0;
  };
  s.State = text("state");
  s.Filename = text("filename");
  s.Received = num("received");
  s.Total = num("total");
  s.Percent = static_cast<int>(num("percent"));
  s.SpeedBPS = num("speed_bps");
  auto later = [&](const char* k, const char* shown) {
    // A file without the *_text member falls back on the shown text, kept as plain text.
    return j.contains(k) ? later_text_from_json(j[k]) : plain_text(text(shown));
  };
  s.Error = later("error_text", "error");
  s.UpdatedAt = num("updated_at");
  s.NoRangeNotice = later("no_range_notice_text", "no_range_notice");
  return s;
}

// loadPersistedOTAStatus: once per process, before the record is first used.
void restore_locked(DownloadState& s) {
  if (s.restored) return;
  s.restored = true;
  fs::path dir = work_dir_locked(s);
  if (dir.empty()) return;
  auto text = util::read_file(dir / kStatusFile);
  if (!text) return;
  auto j = util::json_parse(*text);
  if (!j || !j->is_object()) return;
  s.record = status_from_json(*j);
  // No task survives a restart, so a saved running state becomes paused with the restarted
  // message; the next start resumes from the .part file.
  if (s.record.State == "running") {
    s.record.State = "paused";
    s.record.Error = later_text("admin_ota_err_restarted");
  }
}

otaDownloadStatus shown(otaDownloadStatus r) {
  if (r.State.empty()) r.State = "idle";
  return r;
}

// setOTAStatus: applies a change under the mutex, stamps it and writes the file (in the order
// of the changes: the write happens under the mutex).
template <class F>
otaDownloadStatus setOTAStatus(F&& change) {
  DownloadState& s = state();
  std::lock_guard lock(s.mu);
  restore_locked(s);
  // An empty state becomes idle before the change, so a change that leaves State alone still
  // writes a named state.
  if (s.record.State.empty()) s.record.State = "idle";
  change(s.record);
  s.record.UpdatedAt = unix_seconds();
  persist_locked(s);
  return s.record;
}

// A null pointer counts as not cancelled.
bool is_cancelled(const std::shared_ptr<Cancellation>& c) {
  return c && c->cancelled.load();
}

int64_t file_size_or(const fs::path& p, int64_t fallback) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? fallback : static_cast<int64_t>(n);
}

std::string errno_text(const char* what, const fs::path& p) {
  return std::string(what) + " " + p.string() + ": " + std::strerror(errno);
}

// otaReplaceFile: rename with retries, then a copy.
Result<void> otaReplaceFile(const fs::path& part, const fs::path& final_path) {
  std::error_code ec;
  fs::remove(final_path, ec);
  std::string last;
  for (int tried = 0; tried < 8; ++tried) {
    if (tried > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(80 * tried));
      fs::remove(final_path, ec);
    }
    if (::rename(part.c_str(), final_path.c_str()) == 0) return {};
    last = errno_text("rename", part);
  }
  // When even the part cannot be opened, the last rename error is returned.
  int in = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(last);
  int out = ::open(final_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    std::string why = errno_text("open", final_path);
    ::close(in);
    return fail(last + "; copy fallback open: " + why);
  }
  std::vector<char> buf(65536);
  std::string failure;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = errno_text("read", part);
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t m = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (m < 0 && errno == EINTR) continue;
      if (m < 0) {
        failure = errno_text("write", final_path);
        break;
      }
      off += m;
    }
    if (!failure.empty()) break;
  }
  if (failure.empty() && ::fsync(out) != 0) failure = errno_text("sync", final_path);
  if (::close(out) != 0 && failure.empty()) failure = errno_text("close", final_path);
  if (!failure.empty()) {
    ::close(in);
    fs::remove(final_path, ec);
    return fail(failure);
  }
  if (::close(in) != 0) return fail(errno_text("close", part));
  // A part file left behind after a successful copy is only logged; the result is still success.
  if (!fs::remove(part, ec) && ec) util::logf("[ota] copy fallback left part file: %v", ec.message());
  return {};
}

// verifyAndFinalize: the digest of the partial file, then the move to the final name.
TextResult<void> verifyAndFinalize(const fs::path& part, const fs::path& final_path, const std::string& sha) {
  // The probe separates a missing part file, which has its own message, from a failure while
  // hashing.
  int probe = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
  if (probe < 0) return fail_later("admin_ota_err_no_part");
  ::close(probe);
  auto sum = otaFileSHA256(part);
  if (!sum) return fail_plain(sum.error());
  // The digests are compared without regard to letter case, so ones that differ only in case still
  // match.
  if (!util::iequals(*sum, sha)) return fail_later("admin_ota_err_sha256_mismatch");
  if (auto moved = otaReplaceFile(part, final_path); !moved)
    return fail_later("admin_ota_err_move", moved.error().message);
  return {};
}

// One attempt's writer: the partial file, progress and speed.
class PartSink : public util::DownloadSink {
 public:
  // offer_ is held by reference, so the offer must outlive the sink; otaDownloadOnce keeps both on
  // its own stack.
  PartSink(fs::path part, const hubOTAPackage& offer, std::shared_ptr<Cancellation> cancel, int64_t offset)
      : part_(std::move(part)), offer_(offer), cancel_(std::move(cancel)), received_(offset) {}
  ~PartSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<void> begin(const util::DownloadHead& h) override {
    int64_t offset = h.offset;
    // When the head reports a restart, the part is deleted, the count goes back to 0 and the
    // no-range notice is shown.
    if (h.restarted) {
      std::error_code ec;
      fs::remove(part_, ec);
      received_ = 0;
      report_change([](otaDownloadStatus& r) {
        r.NoRangeNotice = later_text("admin_ota_notice_no_range");
        r.Received = 0;
      });
    }
    // For a 206 reply the total is the offset plus the remaining length, so offset 3000000 and
    // length 7000000 give 10000000. For other statuses it is the offer's size when known, else the
    // length. Without a length it is the offer's size.
    if (h.content_length > 0)
      total_ =
          h.status == 206 ? offset + h.content_length : (offer_.Size != 0 ? offer_.Size : h.content_length);
    else
      total_ = offer_.Size;
    // A resume opens the existing part and seeks to the offset; a fresh start creates or truncates
    // the part.
    if (offset > 0) {
      fd_ = ::open(part_.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd_ < 0) return fail(errno_text("open", part_));
      if (::lseek(fd_, offset, SEEK_SET) < 0) return fail(errno_text("seek", part_));
    } else {
      fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd_ < 0) return fail(errno_text("create", part_));
    }
    received_ = offset;
    window_start_ = last_report_ = Clock::now();
    return {};
  }

  Result<void> write(std::string_view b) override {
    while (!b.empty()) {
      ssize_t n = ::write(fd_, b.data(), b.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        auto e = fail(errno_text("write", part_));
        close_quietly();
        return e;
      }
      b.remove_prefix(static_cast<size_t>(n));
      received_ += n;
      window_bytes_ += n;
    }
    auto now = Clock::now();
    // Progress is reported at most every 500 ms. The speed is recomputed only once its window
    // spans a second: 3145728 bytes in 1.5 s gives 2097152 B/s. Until then, the last speed is sent
    // again.
    if (now - last_report_ >= std::chrono::milliseconds(500)) {
      auto window = now - window_start_;
      if (window >= std::chrono::seconds(1)) {
        speed_ = static_cast<int64_t>(static_cast<double>(window_bytes_) /
                                      std::chrono::duration<double>(window).count());
        window_start_ = now;
        window_bytes_ = 0;
      }
      last_report_ = now;
      report(speed_);
    }
    return {};
  }

  // The end of the body: through to disk, closed, a last report.
  Result<void> finish() {
    if (fd_ < 0) return fail("partial file not open");
    // fd_ is cleared first, so the destructor never closes the descriptor a second time.
    int fd = fd_;
    fd_ = -1;
    bool synced = ::fsync(fd) == 0;
    std::string why = synced ? "" : errno_text("sync", part_);
    if (::close(fd) != 0) return fail(errno_text("close", part_));
    if (!synced) return fail(why);
    // The last report shows a speed of 0.
    report(0);
    return {};
  }
  void close_quietly() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // A progress report; none once the download is cancelled.
  void report(int64_t speed) {
    const int64_t received = received_, total = total_;
    const std::string name = offer_.Filename;
    report_change([&](otaDownloadStatus& r) {
      r.State = "running";
      r.Filename = name;
      r.Received = received;
      r.Total = total;
      r.SpeedBPS = speed;
      // The percent is capped at 100 and is 0 while the total is below 1; 5000 of 20000 bytes
      // gives 25.
      r.Percent = total < 1 ? 0 : static_cast<int>(std::min<int64_t>(100, received * 100 / total));
    });
  }
  template <class F>
  void report_change(F&& change) {
    DownloadState& s = state();
    std::lock_guard lock(s.mu);
    // Checked under the mutex, so once CancelOTADownload has paused the record, no later report
    // can set it back to running.
    if (is_cancelled(cancel_)) return;
    restore_locked(s);
    change(s.record);
    s.record.UpdatedAt = unix_seconds();
    persist_locked(s);
  }

  fs::path part_;
  const hubOTAPackage& offer_;
  std::shared_ptr<Cancellation> cancel_;
  int fd_ = -1;
  int64_t received_ = 0, total_ = 0, speed_ = 0, window_bytes_ = 0;
  Clock::time_point window_start_, last_report_;
};

// Copied from the test hooks at start. policy adjusts the address policy, stall_time bounds a
// stalled transfer and retry_unit scales the wait between attempts.
struct TaskSettings {
  std::function<void(util::AddressPolicy&)> policy;
  std::chrono::seconds stall_time{60};
  std::chrono::milliseconds retry_unit{2000};
};

// otaDownloadOnce: one attempt from the offset.
TextResult<void> otaDownloadOnce(const hubOTAPackage& offer, const fs::path& part, int64_t offset,
                                 const std::shared_ptr<Cancellation>& cancel, const TaskSettings& t) {
  util::AddressPolicy policy = ota_address_policy();
  if (t.policy) t.policy(policy);
  util::DownloadOptions o;
  o.stall_time = t.stall_time;
  // A known size caps the body; an unknown size (0) leaves the client's own limit in place.
  if (offer.Size > 0) o.max_bytes = offer.Size;
  util::DownloadClient client(std::move(policy), o);
  PartSink sink(part, offer, cancel, offset);
  auto head = client.get(
      util::DownloadRequest{
          .url = offer.URL, .offset = offset, .cancelled = [cancel] { return is_cancelled(cancel); }},
      sink);
  // The sink's file is closed after a transport error, so the next attempt can open the part
  // again.
  if (!head) {
    sink.close_quietly();
    return fail_plain(head.error());
  }
  // Any status other than 200 or 206 fails the attempt before finish, so the part is not synced or
  // reported as complete.
  if (head->status != 200 && head->status != 206)
    return fail_later("admin_ota_err_download_status", std::to_string(head->status));
  if (auto done = sink.finish(); !done) return fail_plain(done.error());
  return {};
}

void finalize(const hubOTAPackage& offer, const fs::path& part, const fs::path& final_path) {
  if (auto done = verifyAndFinalize(part, final_path, offer.SHA256); !done) {
    setOTAStatus([&](otaDownloadStatus& r) {
      r.State = "error";
      r.Error = done.error();
    });
    return;
  }
  // The final total prefers the offer's size; otherwise it is the moved file's size, or 0 when
  // that cannot be read.
  const int64_t total = offer.Size >= 1 ? offer.Size : file_size_or(final_path, 0);
  setOTAStatus([&](otaDownloadStatus& r) {
    r.State = "done";
    r.Filename = offer.Filename;
    r.Percent = 100;
    r.Total = total;
    r.Received = total;
    r.SpeedBPS = 0;
    r.Error = {};
    r.NoRangeNotice = {};
  });
}

// runOTADownload: the task.
void runOTADownload(const hubOTAPackage& offer, const fs::path& dir,
                    const std::shared_ptr<Cancellation>& cancel, const TaskSettings& t, bool debug) {
  const fs::path part = dir / (offer.Filename + ".part"), final_path = dir / offer.Filename;
  // The size of an existing part file is the resume offset. A part at least as long as a known
  // size goes straight to verification.
  int64_t offset = file_size_or(part, 0);
  if (offer.Size >= 1 && offset >= offer.Size) {
    setOTAStatus([&](otaDownloadStatus& r) {
      r.State = "running";
      r.Received = offset;
      r.Total = offer.Size;
      r.Percent = 100;
      r.SpeedBPS = 0;
      r.Error = {};
      r.NoRangeNotice = {};
    });
    return finalize(offer, part, final_path);
  }
  // The fifth failed attempt sets the error state. Before that, the wait is retry_unit times the
  // failure count: 2, 4, 6 and 8 s with the default.
  for (int failures = 0;;) {
    if (is_cancelled(cancel)) return;
    auto attempt = otaDownloadOnce(offer, part, offset, cancel, t);
    if (attempt) return finalize(offer, part, final_path);
    if (is_cancelled(cancel)) return;
    // A transfer that failed late but left a full-size part is verified instead of retried.
    if (offer.Size >= 1 && file_size_or(part, 0) >= offer.Size) {
      if (debug)
        util::logf("[ota] part complete after err (%v), finalize",
                   attempt.error().text(core::fallback_locale()));
      return finalize(offer, part, final_path);
    }
    ++failures;
    if (failures >= 5) {
      setOTAStatus([&](otaDownloadStatus& r) {
        r.State = "error";
        r.Error = attempt.error();
      });
      return;
    }
    if (debug)
      util::logf("[ota] download retry %d: %v", failures, attempt.error().text(core::fallback_locale()));
    std::this_thread::sleep_for(t.retry_unit * failures);
    // The next attempt resumes from the part's current size, keeping the old offset when that size
    // cannot be read.
    offset = file_size_or(part, offset);
  }
}

// otaFindExistingCompleteZip: the stored complete copy of the offered package, "" when none.
std::string otaFindExistingCompleteZip(const fs::path& dir, const std::string& name) {
  // The offered name, as a non-empty file that is not a directory, comes first. Otherwise the
  // first complete stored package with the same parsed version counts, even under another name.
  std::error_code ec;
  auto st = fs::status(dir / name, ec);
  if (!ec && fs::exists(st) && !fs::is_directory(st) && file_size_or(dir / name, 0) > 0) return name;
  auto files = scanOTAFiles(dir);
  if (!files) return "";
  const std::string version = parseOTAVersionFromName(name);
  for (const auto& f : *files) {
    if (f.is_partial) continue;
    if (f.filename == name || (!version.empty() && f.version == version)) return f.filename;
  }
  return "";
}

// otaRemoveForOverwrite: the offered and the stored names, complete and partial.
Result<void> otaRemoveForOverwrite(const fs::path& dir, const std::string& offered,
                                   const std::string& stored) {
  std::set<std::string> names;
  // The set drops duplicates when the stored name equals the offered one. Blank candidates and a
  // bare ".part" left by an empty offered name are skipped.
  for (const std::string& n : {offered, offered + ".part", stored, stored.empty() ? "" : stored + ".part"}) {
    std::string base = filepathBaseSafe(n);
    if (!base.empty() && n != ".part") names.insert(base);
  }
  for (const auto& n : names) {
    auto path = otaSafeJoin(dir, n);
    if (!path) continue;
    std::error_code ec;
    // A file that is already missing is not an error; any other removal error stops the loop and
    // is returned.
    if (!fs::remove(*path, ec) && ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
  }
  return {};
}

void clear_busy() {
  DownloadState& s = state();
  {
    std::lock_guard lock(s.mu);
    s.busy = false;
    s.cancel.reset();
  }
  // Waiters in wait_ota_task_end are woken only after the flag has been cleared under the mutex.
  s.ended.notify_all();
}

}  // namespace

Json to_json(const otaDownloadStatus& s) {
  Json j = Json::object();
  // An empty state is written as idle, and an empty filename, error or notice is left out.
  j["state"] = s.State.empty() ? "idle" : s.State;
  if (!s.Filename.empty()) j["filename"] = s.Filename;
  j["received"] = s.Received;
  j["total"] = s.Total;
  j["percent"] = s.Percent;
  j["speed_bps"] = s.SpeedBPS;
  if (!s.Error.empty()) j["error"] = s.Error.text();
  j["updated_at"] = s.UpdatedAt;
  if (!s.NoRangeNotice.empty()) j["no_range_notice"] = s.NoRangeNotice.text();
  return j;
}

std::string otaPackageExistsError::text() const {
  return core::Tf("admin_ota_err_exists", Version.empty() ? std::string("?") : Version);
}

std::optional<otaStartError> StartOTADownload(bool debug, bool overwrite) {
  DownloadState& s = state();
  std::function<Result<hubOTAPackage>(bool)> offer_source;
  TaskSettings settings;
  {
    std::lock_guard lock(s.mu);
    restore_locked(s);
    // The busy check and the claim happen in one locked section, so two starts cannot both get
    // through.
    if (s.busy) return otaStartError{core::T("admin_ota_err_busy"), std::nullopt};
    s.busy = true;
    offer_source = s.hooks.offer;
    settings = {s.hooks.policy, s.hooks.stall_time, s.hooks.retry_unit};
  }
  // Every early return goes through give_up, which frees the busy flag. The offer fetch and the
  // directory checks run outside the lock.
  auto give_up = [&](std::string message, std::optional<otaPackageExistsError> exists = std::nullopt) {
    clear_busy();
    return otaStartError{std::move(message), std::move(exists)};
  };
  if (auto cfg = core::GetConfig()) debug = debug || cfg->app.debug;
  auto offer = offer_source ? offer_source(debug) : fetchHubOTAPackage(debug);
  if (!offer) return give_up(offer.error().message);
  auto dir = work_dir();
  if (!dir) return give_up(dir.error().message);
  const std::string stored = otaFindExistingCompleteZip(*dir, offer->Filename);
  if (!stored.empty()) {
    // Without overwrite, a stored copy is reported with its name and the version parsed from that
    // name, and nothing is downloaded.
    if (!overwrite) return give_up("", otaPackageExistsError{stored, parseOTAVersionFromName(stored)});
    if (auto removed = otaRemoveForOverwrite(*dir, offer->Filename, stored); !removed)
      return give_up(core::Tf("admin_ota_err_remove_old", removed.error().message));
  }
  auto cancel = std::make_shared<Cancellation>();
  {
    std::lock_guard lock(s.mu);
    // The cancel flag is published before the record shows running, so a cancel that follows the
    // running status reaches this task.
    s.cancel = cancel;
  }
  setOTAStatus([&](otaDownloadStatus& r) {
    r.State = "running";
    r.Filename = offer->Filename;
    r.Received = 0;
    r.Total = offer->Size;
    r.Percent = 0;
    r.SpeedBPS = 0;
    r.Error = {};
    r.NoRangeNotice = {};
  });
  // The task gets its own copies of the offer, the directory and the settings, so nothing it uses
  // lives on this stack. It clears busy when it ends.
  std::thread([offer = *offer, dir = *dir, cancel, settings, debug] {
    runOTADownload(offer, dir, cancel, settings, debug);
    clear_busy();
  }).detach();
  return std::nullopt;
}

void CancelOTADownload() {
  DownloadState& s = state();
  std::shared_ptr<Cancellation> cancel;
  {
    std::lock_guard lock(s.mu);
    restore_locked(s);
    cancel = s.cancel;
  }
  // The flag is set outside the lock; the record is then paused under the lock, even before the
  // task notices the flag.
  if (cancel) cancel->cancelled = true;
  std::lock_guard lock(s.mu);
  if (s.record.State == "running") {
    s.record.State = "paused";
    s.record.Error = later_text("admin_ota_err_cancelled");
    s.record.UpdatedAt = unix_seconds();
    persist_locked(s);
  }
}

void DismissOTADownloadStatus() {
  DownloadState& s = state();
  std::lock_guard lock(s.mu);
  restore_locked(s);
  // A claimed or running download is never cleared.
  if (s.busy || s.record.State == "running") return;
  s.record = otaDownloadStatus{};
  s.record.State = "idle";
  s.record.UpdatedAt = unix_seconds();
  persist_locked(s);
}

otaDownloadStatus otaStatusSnapshot() {
  DownloadState& s = state();
  std::lock_guard lock(s.mu);
  restore_locked(s);
  return shown(s.record);
}

namespace detail {

void set_ota_test_hooks(OtaTestHooks hooks) {
  DownloadState& s = state();
  std::lock_guard lock(s.mu);
  s.hooks = std::move(hooks);
}

void reset_ota_state_for_tests() {
  DownloadState& s = state();
  std::lock_guard lock(s.mu);
  s.record = otaDownloadStatus{};
  s.restored = false;
}

// Gives false when the limit passes while the task is still busy.
bool wait_ota_task_end(std::chrono::milliseconds limit) {
  DownloadState& s = state();
  std::unique_lock lock(s.mu);
  return s.ended.wait_for(lock, limit, [&] { return !s.busy; });
}

std::filesystem::path ota_work_dir() {
  DownloadState& s = state();
  std::lock_guard lock(s.mu);
  return work_dir_locked(s);
}

}  // namespace detail

}  // namespace zb::admin::hub

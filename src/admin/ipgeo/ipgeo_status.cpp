// The status record of the download task, its busy flag and the progress counter.
#include <algorithm>
#include <ctime>
#include <mutex>

#include "admin/ipgeo/ipgeo_detail.h"
#include "admin/ipgeo/ipgeo_fs.h"
#include "util/fs.h"

namespace zb::admin::ipgeo {

namespace {

// All shared download state sits behind one mutex. Every public function below locks it, and
// apply_locked expects the caller to hold it already.
struct StatusState {
  std::mutex mu;
  ipgeoDownloadStatus record;
  bool busy = false;  // a download task exists
};

StatusState& state() {
  static StatusState s;
  return s;
}

// Written while the mutex is held, so that two changes reach the file in their order. For
// operators only: nothing reads it back, and a failed write changes nothing.
void write_status_file(const ipgeoDownloadStatus& s) {
  auto wd = working_directory();
  if (!wd) return;
  if (!make_dirs(*wd + "/cache")) return;
  if (auto w =
          util::write_file_atomic(*wd + "/cache/ipgeo-download.json", util::json_encode(to_json(s)), 0644);
      !w)
    return;  // best effort by design
}

ipgeoDownloadStatus apply_locked(StatusState& s, const std::function<void(ipgeoDownloadStatus&)>& change) {
  // An empty State means idle, so a record never written before starts as "idle" before the change
  // is applied to it.
  if (s.record.State.empty()) s.record.State = "idle";
  if (change) change(s.record);
  s.record.UpdatedAt = static_cast<int64_t>(std::time(nullptr));
  // The copy is taken and written while the lock is held, so the file and the returned value show
  // the same record.
  ipgeoDownloadStatus copy = s.record;
  write_status_file(copy);
  return copy;
}

}  // namespace

IpgeoSettings& ipgeo_settings() {
  static IpgeoSettings s;
  return s;
}

Json to_json(const ipgeoDownloadStatus& s) {
  Json j = Json::object();
  j["state"] = s.State.empty() ? "idle" : s.State;
  if (!s.Kind.empty()) j["kind"] = s.Kind;
  if (!s.Filename.empty()) j["filename"] = s.Filename;
  j["received"] = s.Received;
  j["total"] = s.Total;
  j["percent"] = s.Percent;
  j["speed_bps"] = s.SpeedBPS;
  if (!s.Error.empty()) j["error"] = s.Error.text();
  j["updated_at"] = s.UpdatedAt;
  return j;
}

ipgeoDownloadStatus ipgeoStatusSnapshot() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  ipgeoDownloadStatus copy = s.record;
  if (copy.State.empty()) copy.State = "idle";
  return copy;
}

ipgeoDownloadStatus setIpgeoStatus(const std::function<void(ipgeoDownloadStatus&)>& change) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return apply_locked(s, change);
}

bool ipgeo_task_running() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.busy;
}

// This is a test-and-set under the lock: of two concurrent callers only one gets true. Each true
// must later be paired with release_ipgeo_task, or every later start is refused as busy.
bool try_take_ipgeo_task() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.busy) return false;
  s.busy = true;
  return true;
}

void release_ipgeo_task(const std::function<void(ipgeoDownloadStatus&)>& last_change) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // The final record change and the clearing of busy happen under one lock, so no caller can see
  // the task free while the record still reads running.
  if (last_change) apply_locked(s, last_change);
  s.busy = false;
}

void DismissIpgeoDownloadStatus() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Nothing changes while a task exists or the record still says running, so a live download's
  // status is never wiped.
  if (s.busy || s.record.State == "running") return;
  apply_locked(s, [](ipgeoDownloadStatus& r) {
    r = ipgeoDownloadStatus{};
    r.State = "idle";
  });
}

void reset_ipgeo_status_for_tests() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Only memory is reset; the status file on disk is left as it is.
  s.record = {};
  s.busy = false;
}

int ipgeo_download_percent(int64_t received, int64_t total) {
  if (total <= 0) return 0;
  // Downloading fills at most 90 percent. For example, 500 of 1000 bytes gives 45, and 2000 of
  // 1000 still gives 90.
  int64_t p = std::min<int64_t>(received * 90 / total, 90);
  // Once any byte has arrived the result is at least 1. For example, 5 of 100000 bytes gives 0 by
  // integer division, which becomes 1.
  if (p == 0 && received > 0) p = 1;
  return static_cast<int>(p);
}

void ipgeoProgressWriter::add(size_t n, Clock::time_point now) {
  received_ += static_cast<int64_t>(n);
  // The first call only sets the baseline that later speed figures are measured from, and
  // publishes nothing.
  if (!started_) {
    started_ = true;
    last_at_ = now;
    last_count_ = received_;
    return;
  }
  auto since = now - last_at_;
  // Status is published at most once every 200 ms, while bytes keep counting in received_ between
  // publishes. Speed is the bytes since the last publish divided by the elapsed seconds: 100000
  // bytes in 0.5 s gives 200000.
  if (since < std::chrono::milliseconds(200)) return;
  double seconds = std::chrono::duration<double>(since).count();
  speed_ = static_cast<int64_t>(static_cast<double>(received_ - last_count_) / seconds);
  last_at_ = now;
  last_count_ = received_;
  setIpgeoStatus([this](ipgeoDownloadStatus& r) {
    r.State = "running";
    r.Received = received_;
    r.Total = total_;
    r.SpeedBPS = speed_;
    r.Percent = ipgeo_download_percent(received_, total_);
  });
}

}  // namespace zb::admin::ipgeo

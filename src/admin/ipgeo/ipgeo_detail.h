#pragma once
// The pieces of the IP-geolocation update exposed to its tests: zip extraction, file
// information, the metadata file, the hub reply's decoding, the check's comparison, the status
// record and the progress counter, and the seams tests set.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "admin/ipgeo/ipgeo.h"
#include "admin/later_text.h"
#include "util/error.h"
#include "util/json.h"

namespace zb::admin::ipgeo {

// Largest zip package downloaded, and largest data file taken out of it.
inline constexpr int64_t kMaxPackageBytes = 83886080;
inline constexpr int64_t kMaxXdbBytes = 83886080;

// What tests change; the defaults are the program's.
struct IpgeoSettings {
  int64_t max_package_bytes = kMaxPackageBytes;
  int64_t max_xdb_bytes = kMaxXdbBytes;
};
IpgeoSettings& ipgeo_settings();

// Takes the zip's single entry out to target_path (through target_path + ".tmp" and a rename).
// The entry must be the only one, its last name segment ("\" read as "/") must be
// expected_name, its name must hold no "..", and its declared size must be at most max_bytes;
// libzip checks the entry's CRC-32 and size while it is read.
TextResult<void> extractIpgeoZipSingleXdb(const std::string& zip_path, const std::string& target_path,
                                          const std::string& expected_name, int64_t max_bytes = kMaxXdbBytes);

// {"path", "abs_path", "exists", "size_bytes", "modified_at"} of one data file.
Json ipgeoFileInfo(const std::string& work_dir, const std::string& path);

struct ipgeoMetaEntry {
  int64_t PublishedAt = 0;
  std::string SHA256;
  std::string Filename;
  int64_t InstalledAt = 0;
};
struct ipgeoMetaFile {
  std::optional<ipgeoMetaEntry> v4, v6;
  const std::optional<ipgeoMetaEntry>& of(std::string_view kind) const { return kind == "v6" ? v6 : v4; }
};
Json to_json(const ipgeoMetaFile& m);
// cache/ipgeo_meta.json under work_dir; missing or undecodable reads as no metadata.
ipgeoMetaFile loadIpgeoMeta(const std::string& work_dir);
// Replaces the entry of one kind ("v6", else v4) and keeps the other.
Result<void> saveIpgeoMetaKind(const std::string& work_dir, std::string_view kind, const ipgeoMetaEntry& e);

// Steps 4 to 11 of the hub query: the reply's status and body to an offer, nothing, or the
// error text.
Result<std::optional<hubIpgeoPackage>> decode_hub_ipgeo_reply(long status, std::string_view body,
                                                              std::string_view kind);

// One kind's object of the check endpoint, from the hub query's result, the metadata and the
// kind's default data file under work_dir.
Json ipgeo_check_result(std::string_view kind, const Result<std::optional<hubIpgeoPackage>>& query,
                        const ipgeoMetaFile& meta, const std::string& work_dir);

// Applies a change to the record under the mutex (an empty state first becomes "idle"), stamps
// updated_at and writes the copy to cache/ipgeo-download.json; returns the copy.
ipgeoDownloadStatus setIpgeoStatus(const std::function<void(ipgeoDownloadStatus&)>& change);
// Whether a download task exists.
bool ipgeo_task_running();
// Takes the busy flag; false when a task already holds it.
bool try_take_ipgeo_task();
// Applies the task's last change (none: only the flag) and clears the flag, in one step.
void release_ipgeo_task(const std::function<void(ipgeoDownloadStatus&)>& last_change);
// Back to the state of a fresh process (tests only; no task may be running).
void reset_ipgeo_status_for_tests();

// The percent shown while downloading: 0 without a known total, else received*90/total capped
// at 90, and at least 1 once something arrived.
int ipgeo_download_percent(int64_t received, int64_t total);

// Counts the bytes of a download and reports to the status record at most every 200 ms.
class ipgeoProgressWriter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ipgeoProgressWriter(int64_t total) : total_(total) {}
  void add(size_t n, Clock::time_point now = Clock::now());
  int64_t received() const { return received_; }
  int64_t speed() const { return speed_; }

 private:
  int64_t total_ = 0;
  int64_t received_ = 0;
  bool started_ = false;
  Clock::time_point last_at_{};
  int64_t last_count_ = 0;
  int64_t speed_ = 0;
};

// The task's work for one offer, run on the task's thread; the error goes to the record.
TextResult<void> runIpgeoDownloadAndInstall(const hubIpgeoPackage& offer);

}  // namespace zb::admin::ipgeo

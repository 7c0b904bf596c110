#pragma once
// The sites /collect knew, kept in a file beside the journal, so that a server started while the
// database does not answer can still take their batches into the journal (collect_api.cpp).
// What the accept decision needs and nothing more: the public site key, the site's and owner's
// ids and states, its domain, allowed hosts and monthly cap; no secret of any kind.
//
// The file is written whole (a new file, synced, renamed over the old one) with mode 0600, and
// is bounded: at most kSiteSnapshotMaxSites sites and kSiteSnapshotMaxBytes bytes; a file that is
// larger or does not decode is not used. Only sites that were live and collecting for an active
// owner are written. A batch taken by it is checked again against the database before it is
// stored (collect_batch.cpp), so a site deleted or paused since is dropped then.
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pipeline/intake/collect_cache.h"
#include "util/error.h"

namespace zb::pipeline {

inline constexpr std::string_view kSiteSnapshotFile = "sites.snapshot";
inline constexpr size_t kSiteSnapshotMaxSites = kCollectCacheMaxEntries;
inline constexpr size_t kSiteSnapshotMaxBytes = 8u << 20;
// Seconds between writes while the server runs (only when the sites changed).
inline constexpr int kSiteSnapshotEverySeconds = 10;

struct SnapshotSite {
  std::string site_key;
  CachedSite site;
};

// The file's text; sites past kSiteSnapshotMaxSites, and those that would take it over
// kSiteSnapshotMaxBytes, are left out.
std::string encode_site_snapshot(const std::vector<SnapshotSite>& sites);
Result<std::vector<SnapshotSite>> decode_site_snapshot(std::string_view text);

// The file in the journal's directory.
Result<void> write_site_snapshot(const std::filesystem::path& dir, const std::vector<SnapshotSite>& sites);
// Nothing (no error) when there is no file.
Result<std::vector<SnapshotSite>> read_site_snapshot(const std::filesystem::path& dir);

// The file of one journal directory: what the last run wrote, read once at the start, and a thread
// that writes the sites the lookup cache knows (known_sites) every kSiteSnapshotEverySeconds
// when they changed, and once more at the stop. Nothing is written before the database has
// answered in this run, nor during an outage, so a start while it is down keeps the last run's
// file as it is.
class SiteSnapshotKeeper {
 public:
  explicit SiteSnapshotKeeper(std::filesystem::path dir);
  ~SiteSnapshotKeeper();  // stop()
  SiteSnapshotKeeper(const SiteSnapshotKeeper&) = delete;
  SiteSnapshotKeeper& operator=(const SiteSnapshotKeeper&) = delete;

  // The site of the key as the last run's file holds it.
  std::optional<CachedSite> site(const std::string& site_key) const;
  // Writes the file if the sites changed since it was last written.
  void write_now();
  // Writes once more and ends the thread. Idempotent.
  void stop();

 private:
  void run();

  const std::filesystem::path dir_;
  std::unordered_map<std::string, CachedSite> loaded_;  // read once, never changed
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::string written_;  // the text last written
  std::thread thread_;
};

}  // namespace zb::pipeline

/*
 * Saves the sites the lookup cache knows as a versioned JSON file in the journal directory and
 * reads them back, with the same site and byte limits applied when encoding and when reading.
 * SiteSnapshotKeeper loads the last file once when it is built. Its thread then calls write_now
 * every kSiteSnapshotEverySeconds until stop joins it and writes one last time.
 */
#include "pipeline/intake/site_snapshot.h"

#include <chrono>

#include "core/db_handle.h"
#include "pipeline/intake/collect_outage.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/log.h"

namespace zb::pipeline {

namespace {

// Any other version makes decode_site_snapshot refuse the whole file.
constexpr int kSnapshotVersion = 1;

Json site_value(const SnapshotSite& s) {
  const CollectSite& c = s.site.site;
  return Json{{"key", s.site_key},
              {"id", c.id},
              {"owner", c.user_id},
              {"collect_enabled", c.collect_enabled},
              {"status", c.status},
              {"domain", c.domain},
              {"owner_found", c.owner_found},
              {"owner_status", c.owner_status},
              {"max_events_month", c.max_events_month},
              {"origins", s.site.origins}};
}

// A missing field or one of the wrong type throws; decode_site_snapshot catches it and fails the
// whole file.
SnapshotSite site_of(const Json& v) {
  SnapshotSite s;
  s.site_key = v.at("key").get<std::string>();
  CollectSite& c = s.site.site;
  c.id = v.at("id").get<int64_t>();
  c.user_id = v.at("owner").get<int64_t>();
  c.collect_enabled = v.at("collect_enabled").get<int64_t>();
  c.status = v.at("status").get<int64_t>();
  c.domain = v.at("domain").get<std::string>();
  c.owner_found = v.at("owner_found").get<bool>();
  c.owner_status = v.at("owner_status").get<int64_t>();
  c.max_events_month = v.at("max_events_month").get<int64_t>();
  s.site.origins = v.at("origins").get<std::vector<std::string>>();
  return s;
}

Result<void> write_snapshot_text(const std::filesystem::path& dir, std::string_view text) {
  return util::write_file_atomic(dir / kSiteSnapshotFile, text, 0600);
}

}  // namespace

std::string encode_site_snapshot(const std::vector<SnapshotSite>& sites) {
  Json list = Json::array();
  // 64 bytes are set aside for the wrapper holding the version, and each site counts its dumped
  // size plus one byte for the comma between entries.
  size_t bytes = 64;
  for (const SnapshotSite& s : sites) {
    if (list.size() >= kSiteSnapshotMaxSites) break;
    Json v = site_value(s);
    const size_t size = v.dump().size() + 1;
    // The loop stops at the first site that does not fit, so smaller sites after it are left out
    // too.
    if (bytes + size > kSiteSnapshotMaxBytes) break;
    bytes += size;
    list.push_back(std::move(v));
  }
  return Json{{"version", kSnapshotVersion}, {"sites", std::move(list)}}.dump();
}

Result<std::vector<SnapshotSite>> decode_site_snapshot(std::string_view text) {
  if (text.size() > kSiteSnapshotMaxBytes) return fail("site snapshot: too large");
  try {
    const Json doc = Json::parse(text);
    if (doc.at("version").get<int>() != kSnapshotVersion) return fail("site snapshot: unknown version");
    const Json& list = doc.at("sites");
    if (!list.is_array() || list.size() > kSiteSnapshotMaxSites) return fail("site snapshot: damaged");
    std::vector<SnapshotSite> sites;
    sites.reserve(list.size());
    for (const Json& v : list) sites.push_back(site_of(v));
    return sites;
  } catch (const Json::exception&) {
    return fail("site snapshot: damaged");
  }
}

Result<void> write_site_snapshot(const std::filesystem::path& dir, const std::vector<SnapshotSite>& sites) {
  return write_snapshot_text(dir, encode_site_snapshot(sites));
}

Result<std::vector<SnapshotSite>> read_site_snapshot(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / kSiteSnapshotFile;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::vector<SnapshotSite>{};
  // On error file_size returns the largest value, so a file that cannot be measured is also
  // refused as too large.
  if (std::filesystem::file_size(file, ec) > kSiteSnapshotMaxBytes || ec)
    return fail("site snapshot: too large");
  auto text = util::read_file(file);
  if (!text) return std::unexpected(text.error());
  return decode_site_snapshot(*text);
}

SiteSnapshotKeeper::SiteSnapshotKeeper(std::filesystem::path dir) : dir_(std::move(dir)) {
  if (auto sites = read_site_snapshot(dir_); !sites) {
    util::logf("[collect] %v; the sites of the last run are not known until the database answers",
               sites.error().message);
  } else {
    for (SnapshotSite& s : *sites) loaded_.emplace(std::move(s.site_key), std::move(s.site));
  }
  // Started last, after loaded_ is filled; loaded_ is not touched again, so site() reads it
  // without the mutex.
  thread_ = std::thread([this] { run(); });
}

SiteSnapshotKeeper::~SiteSnapshotKeeper() {
  stop();
}

std::optional<CachedSite> SiteSnapshotKeeper::site(const std::string& site_key) const {
  auto it = loaded_.find(site_key);
  if (it == loaded_.end()) return std::nullopt;
  return it->second;
}

void SiteSnapshotKeeper::write_now() {
  // What the cache knows during an outage (or before the database first answered) is no better
  // than the file as it is.
  if (core::database_awaited() || !core::GetDB() || collect_outage().ongoing()) return;
  std::vector<SnapshotSite> sites;
  for (auto& [key, site] : collect_lookup_cache().known_sites(collect_cache_now_ms()))
    sites.push_back({std::move(key), std::move(site)});
  // Encoded outside the lock; under the lock the text is compared with the one last written, so an
  // unchanged set of sites costs no disk write.
  std::string text = encode_site_snapshot(sites);
  std::lock_guard lock(mu_);
  if (text == written_) return;
  if (auto w = write_snapshot_text(dir_, text); !w) {
    util::logf("[collect] site snapshot: %v", w.error().message);
    return;
  }
  written_ = std::move(text);
}

void SiteSnapshotKeeper::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // Returns at the timeout, or as soon as stop sets stopping_ and notifies.
    cv_.wait_for(lock, std::chrono::seconds(kSiteSnapshotEverySeconds), [&] { return stopping_; });
    if (stopping_) break;
    // write_now takes mu_ itself, so the lock is released around the call.
    lock.unlock();
    write_now();
    lock.lock();
  }
}

void SiteSnapshotKeeper::stop() {
  {
    std::lock_guard lock(mu_);
    // A second call returns here, so the destructor's stop after an explicit stop does nothing.
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  // The thread is joined before the last write, so no periodic write follows it.
  if (thread_.joinable()) thread_.join();
  write_now();
}

}  // namespace zb::pipeline

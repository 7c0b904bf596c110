// POST/OPTIONS /collect and GET/HEAD /collect (JSON only, no template).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "core/config.h"
#include "core/db_handle.h"
#include "core/web/reply.h"
#include "core/web/session.h"
#include "db/convert.h"
#include "pipeline/classify/classify.h"
#include "pipeline/handlers.h"
#include "pipeline/intake/collect.h"
#include "pipeline/intake/collect_batch.h"
#include "pipeline/intake/collect_cache.h"
#include "pipeline/intake/collect_outage.h"
#include "pipeline/intake/collect_rate.h"
#include "pipeline/intake/collect_rate_detail.h"
#include "pipeline/intake/collect_refresh.h"
#include "pipeline/intake/collect_share.h"
#include "pipeline/intake/collect_store.h"
#include "pipeline/intake/origins.h"
#include "pipeline/intake/store_pool.h"
#include "pipeline/local_time.h"
#include "util/ipnet.h"
#include "util/json.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::pipeline {

namespace {

struct CollectLimits {
  int64_t max_body = kCollectDefaultMaxBody;
  int64_t max_events = kCollectDefaultMaxEvents;
  int64_t rate_per_minute = kCollectDefaultRatePerMinute;
};

CollectLimits collect_limits() {
  CollectLimits l;
  if (const core::ConfigPtr cfg = core::GetConfig()) {
    l.max_body = cfg->collect.max_body_bytes;
    l.max_events = cfg->collect.max_batch_events;
    l.rate_per_minute = cfg->collect.rate_per_minute;
  }
  return l;
}

// A 503 of a server still waiting for its database at start says when to come back, as every
// other path's does then (core::serve_database_awaited).
void collect_error(http::Response& w, int status, std::string_view message) {
  if (status == 503 && core::database_awaited()) {
    w.headers.set("Retry-After", "5");
    w.headers.set("Cache-Control", "no-store");
  }
  core::WriteError(w, status, status, message);
}

}  // namespace

// collectPayload: members matched without regard to letter case (a later one replaces an earlier
// one), unknown ones ignored, null keeps the zero value.
// The reply text of a body that cannot be decoded, or nothing.
std::optional<std::string> decode_collect_payload(std::string_view body, CollectPayload& out) {
  const std::string invalid = "invalid json";
  auto parsed = util::json_parse(body);
  if (!parsed) {
    // Deeper than the limit: refused before anything was built (util::kJsonMaxDepth).
    if (parsed.error().code == util::kJsonTooDeep) return invalid + ": " + parsed.error().message;
    return invalid;
  }
  const Json& root = *parsed;
  if (root.is_null()) return std::nullopt;
  if (!root.is_object()) return invalid;
  for (const auto& [key, value] : root.items()) {
    if (value.is_null()) continue;
    if (util::iequals(key, "site_key")) {
      if (!value.is_string()) return invalid;
      out.site_key = value.get<std::string>();
    } else if (util::iequals(key, "sent_at")) {
      if (value.is_number_integer()) {
        out.sent_at = value.get<int64_t>();
      } else if (value.is_number_unsigned() &&
                 value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        out.sent_at = static_cast<int64_t>(value.get<uint64_t>());
      } else {
        return invalid;
      }
    } else if (util::iequals(key, "events")) {
      if (!value.is_array()) return invalid;
      out.events.clear();
      for (const auto& el : value) {
        if (!el.is_object() && !el.is_null()) return invalid;
        out.events.push_back(collect_event_value(el));
      }
    }
  }
  return std::nullopt;
}

namespace {

// A top-level member's value as the body checks see it.
struct MemberSummary {
  enum Kind { kNull, kString, kInteger, kArray, kOther };
  Kind kind = kOther;
  std::string text;          // kString
  size_t elements = 0;       // kArray
  bool bad_element = false;  // kArray: an element that is neither an object nor null
};

// Parser events of a body, summarised per top-level member the checks read. The members keep the
// order and the replacement rule of the parsed object: a repeated name (exactly the same) keeps
// its first place and takes the later value.
class BodySummaryHandler final : public nlohmann::json_sax<Json> {
 public:
  bool root_object = false;
  bool root_null = false;
  std::vector<std::pair<std::string, MemberSummary>> members;

  bool null() override { return scalar(MemberSummary::kNull, nullptr, true); }
  bool boolean(bool) override { return scalar(MemberSummary::kOther, nullptr, false); }
  bool number_integer(number_integer_t) override { return scalar(MemberSummary::kInteger, nullptr, false); }
  bool number_unsigned(number_unsigned_t) override { return scalar(MemberSummary::kInteger, nullptr, false); }
  bool number_float(number_float_t, const string_t&) override {
    return scalar(MemberSummary::kOther, nullptr, false);
  }
  bool string(string_t& val) override { return scalar(MemberSummary::kString, &val, false); }
  bool binary(binary_t&) override { return scalar(MemberSummary::kOther, nullptr, false); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      root_object = true;
    } else if (depth_ == 1) {
      begin_member(MemberSummary::kOther);
    } else if (depth_ == 2 && member_ != nullptr && member_->kind == MemberSummary::kArray) {
      ++member_->elements;
    }
    ++depth_;
    return true;
  }
  bool key(string_t& val) override {
    if (depth_ == 1) key_ = std::move(val);
    return true;
  }
  bool end_object() override { return end_container(); }
  bool start_array(std::size_t) override {
    if (depth_ == 1) {
      begin_member(MemberSummary::kArray);
    } else if (depth_ == 2) {
      element(false);
    }
    ++depth_;
    return true;
  }
  bool end_array() override { return end_container(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool scalar(MemberSummary::Kind kind, string_t* text, bool is_null) {
    if (depth_ == 0) {
      root_null = is_null;
    } else if (depth_ == 1) {
      begin_member(kind);
      if (text != nullptr && member_ != nullptr) member_->text = std::move(*text);
      member_ = nullptr;
    } else if (depth_ == 2) {
      element(is_null);
    }
    return true;
  }
  void element(bool counts) {
    if (member_ == nullptr || member_->kind != MemberSummary::kArray) return;
    if (counts)
      ++member_->elements;
    else
      member_->bad_element = true;
  }
  // Only the members the checks read are kept (at most a few hundred spellings of their names),
  // so a body of many members costs no more than one of a few.
  void begin_member(MemberSummary::Kind kind) {
    member_ = nullptr;
    if (!util::iequals(key_, "site_key") && !util::iequals(key_, "sent_at") &&
        !util::iequals(key_, "events") && !util::iequals(key_, "batch_id"))
      return;
    auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key_; });
    if (it == members.end()) it = members.emplace(members.end(), key_, MemberSummary{});
    it->second = MemberSummary{};
    it->second.kind = kind;
    member_ = &it->second;
  }
  bool end_container() {
    if (--depth_ == 1) member_ = nullptr;
    return true;
  }

  int depth_ = 0;
  std::string key_;
  MemberSummary* member_ = nullptr;  // the member whose value is being read (depth 1 and below)
};

}  // namespace

std::optional<std::string> check_collect_payload(std::string_view body, CollectBodySummary& out) {
  const std::string invalid = "invalid json";
  if (util::json_nesting_exceeds(body, util::kJsonMaxDepth))
    return invalid + ": nested deeper than " + std::to_string(util::kJsonMaxDepth) + " levels";
  BodySummaryHandler h;
  bool parsed = false;
  try {
    parsed = Json::sax_parse(body.begin(), body.end(), &h);
  } catch (const Json::exception&) {
    parsed = false;
  }
  if (!parsed) return invalid;
  if (!h.root_object) return h.root_null ? std::nullopt : std::optional<std::string>(invalid);
  for (const auto& [key, m] : h.members) {
    if (m.kind == MemberSummary::kNull) continue;
    if (util::iequals(key, "site_key")) {
      if (m.kind != MemberSummary::kString) return invalid;
      out.site_key = m.text;
    } else if (util::iequals(key, "sent_at")) {
      if (m.kind != MemberSummary::kInteger) return invalid;
    } else if (util::iequals(key, "events")) {
      if (m.kind != MemberSummary::kArray || m.bad_element) return invalid;
      out.events = m.elements;
    } else if (util::iequals(key, "batch_id")) {
      out.batch_id = m.kind == MemberSummary::kString && valid_client_batch_id(m.text) ? m.text : "";
    }
  }
  return std::nullopt;
}

bool valid_client_batch_id(std::string_view id) {
  if (id.size() < kClientBatchIdMinBytes || id.size() > kClientBatchIdMaxBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
  });
}

namespace {

// The two rate tables (collect_rate.h): known sites' visitors, and the clients of unknown keys.
struct RateTables {
  RateTables(size_t max_keys, size_t max_unknown_keys) : known(max_keys), unknown(max_unknown_keys) {}
  CollectRateLimiter known;
  CollectRateLimiter unknown;
};

std::atomic<std::shared_ptr<RateTables>>& rate_tables() {
  static std::atomic<std::shared_ptr<RateTables>> tables{
      std::make_shared<RateTables>(kCollectRateMaxKeys, kCollectRateMaxUnknownKeys)};
  return tables;
}

}  // namespace

size_t collect_route_body_limit() {
  int64_t configured = kCollectDefaultMaxBody;
  if (const core::ConfigPtr cfg = core::GetConfig())
    configured = std::max<int64_t>(cfg->collect.max_body_bytes, 0);
  return static_cast<size_t>(std::max<int64_t>(configured * 4, 1 << 20));
}

nlohmann::json collect_event_value(const Json& v) {
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, member] : v.items()) out[key] = collect_event_value(member);
    return out;
  }
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& el : v) out.push_back(collect_event_value(el));
    return out;
  }
  if (v.is_number()) return v.get<double>();
  return nlohmann::json(v);
}

std::string mapStr(const nlohmann::json& event, std::string_view key) {
  if (!event.is_object()) return "";
  auto it = event.find(key);
  if (it == event.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return util::json_number(it->get<double>());
  return util::trim_left_chars(util::trim_right_chars(util::json_encode(Json(*it)), "\""), "\"");
}

int64_t mapInt(const nlohmann::json& event, std::string_view key) {
  if (!event.is_object()) return 0;
  auto it = event.find(key);
  if (it == event.end()) return 0;
  if (it->is_number()) {
    const double d = it->get<double>();
    if (!std::isfinite(d)) return 0;
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  if (it->is_string()) return db::toInt(db::Value(it->get<std::string>()));
  return 0;
}

void setCollectCORS(http::Response& w, const http::Request& r) {
  const std::string origin = util::trim(r.headers.get("Origin"));
  if (!origin.empty() && !util::iequals(origin, "null")) {
    w.headers.set("Access-Control-Allow-Origin", origin);
    w.headers.set("Vary", "Origin");
  } else {
    w.headers.set("Access-Control-Allow-Origin", "*");
  }
  w.headers.set("Access-Control-Allow-Methods", "POST, OPTIONS");
  w.headers.set("Access-Control-Allow-Headers", "Content-Type");
}

bool collectRateAllow(std::string_view key, int64_t limit) {
  return rate_tables().load()->known.allow(key, limit, now_unix());
}

bool collect_unknown_rate_allow(std::string_view client, int64_t limit) {
  return rate_tables().load()->unknown.allow(client, limit, now_unix());
}

namespace detail {

void reset_collect_rate_tables(size_t max_keys, size_t max_unknown_keys) {
  rate_tables().store(std::make_shared<RateTables>(max_keys, max_unknown_keys));
}

size_t collect_rate_keys(bool known) {
  auto tables = rate_tables().load();
  return known ? tables->known.keys() : tables->unknown.keys();
}

}  // namespace detail

namespace {

// The origin rule over the site's stored entries (see originAllowed).
bool origin_allowed_among(const std::vector<std::string>& stored, std::string_view origin,
                          std::string_view referer, std::string_view site_domain) {
  std::vector<std::string> candidates;
  if (!origin.empty()) candidates.emplace_back(origin);
  if (!referer.empty()) candidates.emplace_back(referer);
  if (candidates.empty()) return true;
  if (!origin.empty() && util::iequals(util::trim_view(origin), "null")) return false;
  std::vector<std::string> entries;
  for (const auto& e : stored) {
    if (!e.empty()) entries.push_back(e);
  }
  if (std::string domain = util::trim(site_domain); !domain.empty()) entries.push_back(std::move(domain));
  if (entries.empty()) return false;
  return AnyHostAllowed(candidates, entries);
}

// The site of a key with its owner and hosts, from the cache or through the background thread
// (read_collect_site). A kept entry old enough is read again in the background while this
// request goes by it; one that ran out is read by the background thread for this request, which
// waits a bounded time for it and otherwise goes by what is kept (collect_refresh.h).
Result<std::optional<CachedSite>> lookup_site(const std::string& site_key, int64_t now_ms,
                                              CollectRefresher& ahead) {
  CollectLookupCache& cache = collect_lookup_cache();
  int64_t age = 0;
  if (auto kept = cache.site(site_key, now_ms, &age)) {
    if (age >= kCollectRefreshAheadMillis) ahead.want_site(site_key);
    return kept;
  }
  std::optional<CachedSite> kept = cache.site_kept(site_key, now_ms, kCollectKnownSiteMillis);
  std::optional<SiteAnswer> answer = ahead.read_site(site_key, kept.has_value());
  if (answer && (*answer || !kept)) return std::move(*answer);
  if (kept) return kept;
  return fail("site lookup: the database did not answer in time", kErrLookupLate);
}

// Reads this month's usage of the owner over all their sites into the cache when the kept count
// is older than 2 s (in the background when it is only old enough to be read ahead; through the
// background thread, waiting a bounded time, when it ran out); after a failed or late read the
// count kept (or none) stands.
void refresh_usage(const UsageKey& key, int64_t now_ms, CollectRefresher& ahead) {
  CollectLookupCache& cache = collect_lookup_cache();
  int64_t age = 0;
  if (cache.usage(key, now_ms, &age)) {
    if (age >= kCollectRefreshAheadMillis) ahead.want_usage(key);
    return;
  }
  ahead.read_usage(key);
}

}  // namespace

// While a database outage lasts, one request at a time, at most one a second, has its lookups
// read by the background thread (a probe that finds out whether the database is back), waiting
// for them as briefly as any request does outside an outage (collect_refresh.h); the others ask
// nothing and go by what the cache keeps of their site, up to kCollectKnownSiteMillis old, as the
// probe does when the database does not answer in time. A site nothing is kept of is answered
// 503. So a hung database holds no request, and the batches wait in the journal.
class OutageProbe {
 public:
  bool try_take(int64_t now_ms) {
    std::lock_guard lock(mu_);
    if (busy_ || now_ms - last_end_ms_ < 1000) return false;
    busy_ = true;
    return true;
  }
  void release(int64_t now_ms) {
    std::lock_guard lock(mu_);
    busy_ = false;
    last_end_ms_ = now_ms;
  }

 private:
  std::mutex mu_;
  bool busy_ = false;
  int64_t last_end_ms_ = std::numeric_limits<int64_t>::min() / 2;
};

OutageProbe& outage_probe() {
  static OutageProbe p;
  return p;
}

// A probe turn held for one request (none when there is no outage or the turn is another's).
class ProbeTurn {
 public:
  ProbeTurn() = default;
  ProbeTurn(const ProbeTurn&) = delete;
  ProbeTurn& operator=(const ProbeTurn&) = delete;
  ~ProbeTurn() {
    if (held_) outage_probe().release(collect_cache_now_ms());
  }
  // Whether this request may ask the database.
  bool take(int64_t now_ms) {
    if (!collect_outage().ongoing()) return true;
    held_ = outage_probe().try_take(now_ms);
    return held_;
  }

 private:
  bool held_ = false;
};

bool originAllowed(db::Database& database, int64_t site_id, std::string_view origin, std::string_view referer,
                   std::string_view site_domain) {
  if (origin.empty() && referer.empty()) return true;
  auto stored = site_origin_entries(database, site_id);
  if (!stored) util::logf("[collect] site origins: %v", stored.error().message);
  return origin_allowed_among(stored ? *stored : std::vector<std::string>{}, origin, referer, site_domain);
}

void HandleCollect(http::Request& r, http::Response& w) {
  if (r.method == "OPTIONS") {
    setCollectCORS(w, r);
    w.status = 204;
    return;
  }
  setCollectCORS(w, r);
  if (r.method != "POST") return collect_error(w, 405, "method not allowed");
  // A batch that could not be kept costs nothing more: no body is decoded while the journal is
  // full (or the store is not running).
  const std::shared_ptr<CollectStore> store = collect_store();
  if (store == nullptr || store->journal().full(r.body.size() + kAcceptedBatchOverhead)) {
    collect_outage().refused();
    return collect_error(w, 503, "unavailable");
  }
  const CollectLimits limits = collect_limits();
  if (static_cast<int64_t>(r.body.size()) > std::max<int64_t>(limits.max_body, 0)) {
    return collect_error(w, 413, "body too large");
  }
  // The events themselves are decoded only when the batch is stored.
  CollectBodySummary payload;
  if (auto invalid = check_collect_payload(r.body, payload)) return collect_error(w, 400, *invalid);
  const std::string site_key = util::trim(payload.site_key);
  if (site_key.empty()) return collect_error(w, 400, "site_key required");
  if (payload.events == 0) return core::WriteSuccess(w, Json{{"accepted", 0}}, "ok");
  if (static_cast<int64_t>(payload.events) > limits.max_events) {
    return collect_error(w, 400, "too many events");
  }
  const std::string client_ip = core::clientIP(r);
  // The rate is counted per client: an IPv4 address or an IPv6 /64. A key that names no site the
  // intake knows is counted in the table of unknown keys, per client whatever the key, so that
  // made-up keys cannot fill the table of real sites' visitors (collect_rate.h).
  const std::string client = util::client_block(client_ip);
  const std::string rate_key = site_key + ":" + client;
  const int64_t now_ms = collect_cache_now_ms();
  const bool known = collect_lookup_cache().known_site(site_key, now_ms);
  if (known ? !collectRateAllow(rate_key, limits.rate_per_minute)
            : !collect_unknown_rate_allow(client, limits.rate_per_minute)) {
    return collect_error(w, 429, "rate limited");
  }
  // A server that waits for its database at start asks it nothing before its start-up steps ran.
  const auto database = core::database_awaited() ? nullptr : core::GetDB();
  // No database since the start: the sites of the last run's snapshot go by it, and their batches
  // are checked again before they are stored (site_snapshot.h).
  const std::optional<CachedSite> remembered = database ? std::nullopt : store->snapshot().site(site_key);
  if (!database && !remembered) {
    collect_outage().refused();
    return collect_error(w, 503, "unavailable");
  }

  // Site, owner, hosts and usage come from the lookup cache when they are at most 2 s old.
  // A lookup that fails says nothing about the site: the sender is asked to try again later
  // (the tracking script stops for good on 403), as when the batch cannot be taken.
  ProbeTurn turn;
  const bool ask_database = database && turn.take(now_ms);
  Result<std::optional<CachedSite>> found =
      ask_database ? lookup_site(site_key, now_ms, store->refresher())
      : remembered ? Result<std::optional<CachedSite>>(remembered)
                   : Result<std::optional<CachedSite>>(
                         collect_lookup_cache().site_kept(site_key, now_ms, kCollectKnownSiteMillis));
  if (found && !found->has_value() && !ask_database) {
    collect_outage().refused();
    return collect_error(w, 503, "unavailable");
  }
  if (!found) {
    if (database_unavailable(found.error()))
      collect_outage().failed(found.error());
    else if (found.error().code != kErrLookupLate)
      util::logf("[collect] %v", found.error().message);
    collect_outage().refused();
    return collect_error(w, 503, "unavailable");
  }
  if (!found->has_value() || (*found)->site.status != 1 || (*found)->site.collect_enabled != 1) {
    return collect_error(w, 403, "site disabled");
  }
  const CollectSite& s = (*found)->site;
  if (!s.owner_found || s.owner_status != 1) return collect_error(w, 403, "account disabled");
  // A site met for the first time in a while: from now on its visitors have their own keys.
  if (!known && !collectRateAllow(rate_key, limits.rate_per_minute))
    return collect_error(w, 429, "rate limited");
  if (!origin_allowed_among((*found)->origins, r.headers.get("Origin"), r.headers.get("Referer"), s.domain)) {
    return collect_error(w, 403, "origin not allowed");
  }
  if (ask_database) store->refresher().want_seen(s.id);  // written in the background

  const int64_t received = now_unix();
  const std::string month = local_month_key(received);
  // The cap is the owner's for all their sites; the batches in flight hold their events against
  // it until they are stored (collect_cache.h). A usage that cannot be read counts what is kept.
  const UsageKey usage_key{s.user_id, month};
  if (ask_database) refresh_usage(usage_key, now_ms, store->refresher());
  const size_t accepted = payload.events;
  const auto reserved = static_cast<int64_t>(accepted);
  // One client spends a day's share of the cap at most (collect_share.h).
  const util::ClientKey spender = util::client_key(client_ip);
  QuotaShares& shares = collect_quota_shares();
  if (!shares.spend(s.user_id, spender, reserved, s.max_events_month, received))
    return collect_error(w, 429, "quota exceeded");
  if (!collect_lookup_cache().reserve(usage_key, reserved, s.max_events_month)) {
    shares.give_back(s.user_id, spender, reserved, received);
    return collect_error(w, 429, "quota exceeded");
  }

  // Accepted once the journal has the batch on disk: the reply waits for its sync. A batch the
  // journal cannot keep gives its reservation back.
  AcceptedBatch batch{new_collect_batch_id(),
                      s.id,
                      s.user_id,
                      received,
                      month,
                      std::string(cut_user_agent(r.headers.get("User-Agent"))),
                      client_ip,
                      std::string(),
                      reserved,
                      site_allowed_hosts((*found)->origins, s.domain)};
  // A batch its sender named is stored once per site and name, however often it is sent.
  if (!payload.batch_id.empty()) batch.batch_id = client_collect_batch_id(s.id, payload.batch_id);
  batch.recheck = remembered.has_value();
  batch.body.swap(r.body);
  std::function<void()> resume = w.defer();
  store->journal().append(encode_accepted_batch(batch), [&w, resume, accepted, usage_key, reserved, spender,
                                                         received](Result<void> synced) {
    if (synced) {
      core::WriteSuccess(w, Json{{"accepted", accepted}}, "ok");
    } else {
      collect_lookup_cache().settle(usage_key, reserved, 0);
      collect_quota_shares().give_back(std::get<0>(usage_key), spender, reserved, received);
      collect_outage().refused();
      collect_error(w, 503, "unavailable");
    }
    resume();
  });
}

void HandleCollectInfo(http::Request& r, http::Response& w) {
  setCollectCORS(w, r);
  core::WriteSuccess(w, Json{{"endpoint", "/collect"}, {"methods", Json::array({"POST", "OPTIONS"})}},
                     "collect accepts POST JSON only");
}

}  // namespace zb::pipeline

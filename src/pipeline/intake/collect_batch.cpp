#include "pipeline/intake/collect_batch.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "core/db_handle.h"
#include "core/page/masking.h"
#include "db/convert.h"
#include "pipeline/classify/classify.h"
#include "pipeline/classify/privacy.h"
#include "pipeline/intake/collect_cache.h"
#include "pipeline/intake/collect_outage.h"
#include "pipeline/local_time.h"
#include "pipeline/sessions.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace zb::pipeline {

namespace {

constexpr size_t kIdMaxBytes = 64;
constexpr size_t kPathMaxBytes = 512;
constexpr size_t kReferrerMaxBytes = 1024;

std::string cut(std::string_view s, size_t bytes) {
  return std::string(util::utf8_cut_bytes(s, bytes));
}

// The first of the keys whose text is not empty (blanks count as text).
std::string first_non_empty(const nlohmann::json& ev, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    std::string v = mapStr(ev, key);
    if (!v.empty()) return v;
  }
  return "";
}

// The JSON text of the event as a map is written: members in ascending name order.
std::string props_text(const nlohmann::json& ev) {
  return util::json_encode(Json(ev));
}

// Applies the click rules to the event; false when the click must not be stored.
bool apply_click_rules(nlohmann::json& ev) {
  if (ShouldDropClickBySelector(mapStr(ev, "selector"))) return false;
  const std::string raw = mapStr(ev, "text");
  const std::string label = SanitizeClickLabel(raw);
  if (label == kHiddenClickText && LooksLikeSecretClickText(raw)) return false;
  ev["text"] = label;
  const auto box = NormalizeElementRect(mapInt(ev, "rx"), mapInt(ev, "ry"), mapInt(ev, "rw"),
                                        mapInt(ev, "rh"), mapInt(ev, "vw"));
  static constexpr std::string_view kBoxKeys[] = {"rx", "ry", "rw", "rh", "vw"};
  if (box) {
    ev["rx"] = static_cast<double>(box->X);
    ev["ry"] = static_cast<double>(box->Y);
    ev["rw"] = static_cast<double>(box->W);
    ev["rh"] = static_cast<double>(box->H);
    ev["vw"] = static_cast<double>(box->ViewportW);
  } else {
    for (auto key : kBoxKeys) ev.erase(std::string(key));
  }
  return true;
}

int64_t event_time(const nlohmann::json& ev, int64_t received) {
  const int64_t ts = mapInt(ev, "ts");
  if (ts < 1) return received;
  if (ts < received - kEventPastWindowSeconds || ts > received + kEventFutureWindowSeconds) return received;
  return ts;
}

}  // namespace

std::string new_collect_batch_id() {
  static const std::string prefix = [] {
    auto r = util::random_bytes(8);
    if (r) return *r;
    // Without a random source the process start time and id still set processes apart.
    util::logf("[collect] batch ids: %v", r.error().message);
    uint64_t seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
                    (static_cast<uint64_t>(getpid()) << 48);
    return std::string(reinterpret_cast<const char*>(&seed), 8);
  }();
  static std::atomic<uint64_t> counter{0};
  const uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  std::string id = prefix;
  for (int shift = 56; shift >= 0; shift -= 8) id.push_back(static_cast<char>((n >> shift) & 0xff));
  return id;
}

std::string client_collect_batch_id(int64_t site_id, std::string_view client_id) {
  std::string named = "zb client batch";
  named.push_back('\0');
  named += std::to_string(site_id);
  named.push_back('\0');
  named.append(client_id);
  return util::sha256(named).substr(0, kCollectBatchIdBytes);
}

namespace {

// The journal's form of an accepted batch: version 1, then the id, the site, the owner, the
// receive time and the events reserved against the cap as 8-byte little-endian integers, then
// the month, the user agent, the client address and the body as texts (a 4-byte little-endian
// length and the bytes), then the number of site hosts (4 bytes) and each host as a text.
constexpr char kAcceptedBatchVersion = 1;

void put_int(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_text(std::string& out, std::string_view s) {
  put_int(out, s.size(), 4);
  out.append(s);
}

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool take_int(uint64_t& v, int bytes) {
    if (in_.size() < static_cast<size_t>(bytes)) return false;
    v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(in_[i])) << (8 * i);
    in_.remove_prefix(static_cast<size_t>(bytes));
    return true;
  }
  bool take_int(int64_t& v) {
    uint64_t u = 0;
    if (!take_int(u, 8)) return false;
    v = static_cast<int64_t>(u);
    return true;
  }
  bool take_bytes(std::string& out, size_t n) {
    if (in_.size() < n) return false;
    out.assign(in_.substr(0, n));
    in_.remove_prefix(n);
    return true;
  }
  bool take_text(std::string& out) {
    uint64_t n = 0;
    return take_int(n, 4) && take_bytes(out, static_cast<size_t>(n));
  }
  bool done() const { return in_.empty(); }

 private:
  std::string_view in_;
};

}  // namespace

std::string encode_accepted_batch(const AcceptedBatch& b) {
  std::string out;
  out.reserve(1 + kCollectBatchIdBytes + 32 + 16 + b.month.size() + b.user_agent.size() + b.client_ip.size() +
              b.body.size());
  out.push_back(kAcceptedBatchVersion);
  out.append(b.batch_id);
  out.resize(1 + kCollectBatchIdBytes, '\0');
  put_int(out, static_cast<uint64_t>(b.site_id), 8);
  put_int(out, static_cast<uint64_t>(b.owner_id), 8);
  put_int(out, static_cast<uint64_t>(b.received_at), 8);
  put_int(out, static_cast<uint64_t>(b.reserved), 8);
  put_text(out, b.month);
  put_text(out, b.user_agent);
  put_text(out, b.client_ip);
  put_text(out, b.body);
  put_int(out, b.site_hosts.size(), 4);
  for (const std::string& h : b.site_hosts) put_text(out, h);
  if (b.recheck) out.push_back('\1');  // absent on every other batch
  return out;
}

Result<AcceptedBatch> decode_accepted_batch(std::string_view payload) {
  if (payload.empty() || payload.front() != kAcceptedBatchVersion)
    return fail("accepted batch: unknown version");
  Reader r(payload.substr(1));
  AcceptedBatch b;
  if (!r.take_bytes(b.batch_id, kCollectBatchIdBytes) || !r.take_int(b.site_id) || !r.take_int(b.owner_id) ||
      !r.take_int(b.received_at) || !r.take_int(b.reserved) || !r.take_text(b.month) ||
      !r.take_text(b.user_agent) || !r.take_text(b.client_ip) || !r.take_text(b.body))
    return fail("accepted batch: damaged");
  uint64_t hosts = 0;
  if (!r.take_int(hosts, 4)) return fail("accepted batch: damaged");
  for (uint64_t i = 0; i < hosts; ++i) {
    if (!r.take_text(b.site_hosts.emplace_back())) return fail("accepted batch: damaged");
  }
  uint64_t recheck = 0;
  if (!r.done() && r.take_int(recheck, 1)) {
    if (recheck != 1) return fail("accepted batch: damaged");
    b.recheck = true;
  }
  if (!r.done()) return fail("accepted batch: damaged");
  return b;
}

Result<CollectBatch> collect_batch_of(AcceptedBatch&& b) {
  CollectPayload payload;
  if (decode_collect_payload(b.body, payload)) return fail("accepted batch: its body does not decode");
  return CollectBatch{b.site_id,
                      b.owner_id,
                      std::move(payload.events),
                      std::move(b.user_agent),
                      std::move(b.client_ip),
                      std::move(b.month),
                      b.received_at,
                      std::move(b.batch_id),
                      b.reserved,
                      std::move(b.site_hosts)};
}

PreparedBatch prepare_collect_batch(CollectBatch& batch) {
  PreparedBatch out;
  out.batch_id = batch.batch_id.empty() ? new_collect_batch_id() : batch.batch_id;
  out.site_id = batch.site_id;
  out.owner_id = batch.owner_id;
  out.month = batch.month;
  out.now = batch.received_at > 0 ? batch.received_at : now_unix();

  const std::string ip_hash = HashIP(batch.client_ip);
  const std::string ip_masked = core::MaskIP(batch.client_ip);
  // The agent is read once for the batch, the site's hosts prepared once.
  const AgentInfo agent = classify_agent(batch.user_agent);
  const UAInfo& ua = agent.ua;
  const std::vector<std::string> own_hosts = own_site_hosts(batch.site_hosts);
  std::unordered_map<std::string, size_t> session_index;

  for (nlohmann::json& ev : batch.events) {
    std::string type = util::to_lower(util::trim(mapStr(ev, "type")));
    if (type.empty()) type = util::to_lower(util::trim(mapStr(ev, "event_type")));
    if (type.empty()) continue;
    if (type == "click" && !apply_click_rules(ev)) continue;

    EventRow row;
    row.site_id = batch.site_id;
    row.visitor_id = cut(first_non_empty(ev, {"visitor_id", "visitorId", "vid"}), kIdMaxBytes);
    row.session_id = cut(first_non_empty(ev, {"session_id", "sessionId", "sid"}), kIdMaxBytes);
    row.user_id = cut(first_non_empty(ev, {"user_id", "uid"}), kIdMaxBytes);
    row.event_type = type;
    row.event_name = mapStr(ev, "event_name");
    if (row.event_name.empty()) row.event_name = type;
    row.path = cut(clean_page_path(mapStr(ev, "path")), kPathMaxBytes);
    row.url_template = cut(URLTemplate(row.path), kPathMaxBytes);
    row.referrer = cut(StripSensitiveQuery(mapStr(ev, "referrer")), kReferrerMaxBytes);
    row.utm_source = mapStr(ev, "utm_source");
    row.utm_medium = mapStr(ev, "utm_medium");
    row.utm_campaign = mapStr(ev, "utm_campaign");
    row.utm_term = mapStr(ev, "utm_term");
    row.utm_content = mapStr(ev, "utm_content");
    fill_campaign_from_path(mapStr(ev, "path"), {&row.utm_source, &row.utm_medium, &row.utm_campaign,
                                                 &row.utm_term, &row.utm_content});
    const ChannelInfo ch = detect_channel(
        row.referrer, {row.utm_source, row.utm_medium, row.utm_campaign, row.utm_term, row.utm_content},
        agent.is_bot, own_hosts);
    row.channel = ch.channel;
    row.search_engine = ch.search_engine;
    row.search_keyword = ch.search_keyword;
    row.is_bot = ch.is_bot ? 1 : 0;
    row.ts = event_time(ev, out.now);
    row.created_at = out.now;
    if (ev.contains("path")) ev["path"] = row.path;
    if (ev.contains("referrer")) ev["referrer"] = row.referrer;
    row.props_json = props_text(ev);

    if (!row.session_id.empty()) {
      SessionEvent sev;
      sev.channel = row.channel;
      sev.search_engine = row.search_engine;
      sev.search_keyword = row.search_keyword;
      sev.is_bot = ch.is_bot;
      sev.device = ua.device;
      sev.os = ua.os;
      sev.browser = ua.browser;
      sev.ip_hash = ip_hash;
      sev.ip_masked = ip_masked;
      sev.event_type = type;
      sev.ts = row.ts;
      auto [it, fresh] = session_index.try_emplace(row.session_id, out.sessions.size());
      if (fresh) {
        out.sessions.emplace_back();
        out.sessions.back().session_id = row.session_id;
      }
      fold_session_event(out.sessions[it->second], fresh, row.visitor_id, row.path, sev);
    }
    out.rows_by_table[EventTableForUnix(row.ts)].push_back(std::move(row));
    ++out.events;
  }
  return out;
}

bool survivable_store_error(const Error& e) {
  switch (e.code) {
    case 1021:  // disk full
    case 1030:  // the storage engine failed (out of space, for one)
    case 1040:  // too many connections
    case 1044:  // access denied to the database (an account being mended)
    case 1045:  // access denied for the account
    case 1053:  // server shutdown in progress
    case 1114:  // a table is full (its disk is)
    case 1142:  // a table's rights are missing
    case 1180:  // the commit failed
    case 1290:  // running read-only
    case 1792:  // a read-only transaction
    case 1146:  // a month table vanished: made again before the retry
    case 1205:  // lock wait time-out
    case 1213:  // deadlock
    case 1927:  // connection killed
    case 2002:  // cannot connect (socket)
    case 2003:  // cannot connect (TCP)
    case 2006:  // server has gone away
    case 2013:  // lost connection during query
    case 2055:  // lost connection at handshake
    case 4031:  // disconnected by the server
    case db::kErrNoFreeConnection:
      return true;
    default:
      return false;
  }
}

bool database_unavailable(const Error& e) {
  return survivable_store_error(e) && e.code != 1146 && e.code != 1205 && e.code != 1213;
}

namespace {

std::vector<std::string> ids_of(const std::vector<const PreparedBatch*>& batches) {
  std::vector<std::string> out;
  out.reserve(batches.size());
  for (const PreparedBatch* b : batches) out.push_back(b->batch_id);
  return out;
}

bool names_batch_table(const Error& e) {
  return e.code == kErrNoSuchEventTable && e.message.find("zb_collect_batches") != std::string::npos;
}

}  // namespace

Result<void> store_with_retry(db::Database& database, const std::vector<const PreparedBatch*>& batches,
                              const StoreRetryPolicy& policy,
                              std::vector<const PreparedBatch*>* stored_before) {
  const auto started = std::chrono::steady_clock::now();
  auto pause = policy.first_pause;
  auto skip = [&](const PreparedBatch* b) {
    if (stored_before != nullptr) stored_before->push_back(b);
  };
  // A batch its sender sent again under its own id may meet its first copy in the same group:
  // the first one stands for both.
  std::vector<const PreparedBatch*> left;
  std::set<std::string_view> ids;
  for (const PreparedBatch* b : batches) {
    if (ids.insert(b->batch_id).second)
      left.push_back(b);
    else
      skip(b);
  }
  // Batches that may be stored already are looked up first, and so is every batch after a
  // commit whose answer was lost: storing them again would store their events twice.
  bool verify = std::any_of(left.begin(), left.end(), [](const PreparedBatch* b) { return b->maybe_stored; });
  bool table_made = false;
  const auto stop_asked = [&] { return policy.stop != nullptr && policy.stop->load(); };
  while (true) {
    Error failure;
    if (verify) {
      auto found = stored_batch_ids(database, ids_of(left));
      if (found) {
        verify = false;
        std::erase_if(left, [&](const PreparedBatch* b) {
          const bool stored = std::find(found->begin(), found->end(), b->batch_id) != found->end();
          if (stored) skip(b);
          return stored;
        });
        if (left.empty()) return {};
        continue;
      }
      failure = found.error();
    } else {
      EnsureSessionIPColumns(&database);
      bool commit_unknown = false;
      auto stored = store_prepared_batches(database, left, commit_unknown);
      if (stored) {
        collect_outage().recovered();
        return {};
      }
      failure = stored.error();
      // A duplicate id: another attempt's commit went through after all.
      if (commit_unknown || failure.code == kErrDuplicateKey) verify = true;
      if (failure.code == kErrDuplicateKey) continue;
      if (names_batch_table(failure) && !table_made) {
        table_made = true;
        if (auto made = ensure_collect_batch_table(database); !made)
          util::logf("[collect] %v", made.error().message);
        continue;
      }
    }
    // A store told to stop leaves the batches as they are, whatever the failure (its cancelled
    // statements fail too): they stay in the journal.
    if (stop_asked()) return fail("collect store: stopping", kErrStoreStopped);
    if (!verify && !survivable_store_error(failure)) return std::unexpected(std::move(failure));
    if (database_unavailable(failure)) collect_outage().failed(failure);
    const auto now = std::chrono::steady_clock::now();
    if (policy.give_up_after.count() > 0 && now + pause > started + policy.give_up_after)
      return std::unexpected(std::move(failure));
    // The pause, cut short when the store is told to stop.
    for (auto until = now + pause; std::chrono::steady_clock::now() < until && !stop_asked();)
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(pause, std::chrono::milliseconds(50)));
    if (stop_asked()) return fail("collect store: stopping", kErrStoreStopped);
    pause = std::min(pause * 2, policy.max_pause);
  }
}

namespace {

// Ids of stored batches older than a day go, checked every ten minutes by the store thread that
// passes first.
void prune_batch_ids_when_due(db::Database& database) {
  static std::atomic<int64_t> next_at{0};
  const int64_t now = now_unix();
  int64_t due = next_at.load();
  if (now < due || !next_at.compare_exchange_strong(due, now + 600)) return;
  if (auto pruned = prune_stored_batch_ids(database, now - kStoredBatchIdSeconds); !pruned)
    util::logf("[collect] prune batch ids: %v", pruned.error().message);
}

// What the batches of one group came to: the events stored of each.
class GroupOutcome {
 public:
  // Every batch's reservation goes, and the quota check of /collect sees at once what was
  // stored, whatever happened (a throw included).
  ~GroupOutcome() {
    for (size_t i = 0; i < batches_.size(); ++i) {
      const Batch& b = batches_[i];
      if (b.reserved > 0 || stored_[i] > 0)
        collect_lookup_cache().settle({b.owner_id, b.month}, b.reserved, stored_[i]);
    }
  }
  GroupOutcome() = default;
  GroupOutcome(const GroupOutcome&) = delete;
  GroupOutcome& operator=(const GroupOutcome&) = delete;
  void add(int64_t owner_id, const std::string& month, int64_t reserved) {
    batches_.push_back({owner_id, month, reserved});
    stored_.push_back(0);
  }
  void stored(size_t batch, int64_t events) { stored_[batch] = events; }

 private:
  struct Batch {
    int64_t owner_id;
    std::string month;
    int64_t reserved;
  };
  std::vector<Batch> batches_;
  std::vector<int64_t> stored_;
};

// The accepted batch of a journal entry; nothing (logged) when it cannot be read. A batch an
// earlier run accepted holds no reservation in this one.
std::optional<AcceptedBatch> accepted_of_entry(const JournalEntry& e) {
  auto accepted = decode_accepted_batch(e.payload);
  if (!accepted) {
    util::logf("[collect] journal entry dropped: %v", accepted.error().message);
    return std::nullopt;
  }
  if (e.earlier_run) accepted->reserved = 0;
  return std::move(*accepted);
}

bool stopped(const Result<void>& r) {
  return !r && r.error().code == kErrStoreStopped;
}

// Leaves out of `all` the batches to check again (`recheck`) whose site no longer collects,
// asking the database (once per site and owner of the group) until it answers, and counts them in
// `dropped`; false when the pool gave up meanwhile.
bool drop_sites_gone(db::Database& database, std::vector<const PreparedBatch*>& all,
                     const std::set<const PreparedBatch*>& recheck, const std::atomic<bool>& give_up,
                     DroppedBatches& dropped) {
  std::vector<const PreparedBatch*> kept;
  std::map<std::pair<int64_t, int64_t>, bool> collecting;
  for (const PreparedBatch* p : all) {
    if (!recheck.contains(p)) {
      kept.push_back(p);
      continue;
    }
    auto known = collecting.find({p->site_id, p->owner_id});
    if (known == collecting.end()) {
      Result<bool> live = site_collecting(database, p->site_id, p->owner_id);
      while (!live) {
        if (give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        live = site_collecting(database, p->site_id, p->owner_id);
      }
      known = collecting.emplace(std::pair{p->site_id, p->owner_id}, *live).first;
    }
    if (known->second)
      kept.push_back(p);
    else
      dropped.add(p->site_id, p->events);
  }
  all = std::move(kept);
  return true;
}

}  // namespace

bool process_collect_batches(std::vector<JournalEntry>& entries, const std::atomic<bool>& give_up,
                             DroppedBatches& dropped) {
  std::vector<AcceptedBatch> accepted;
  std::vector<bool> earlier_run;
  std::set<const PreparedBatch*> recheck;
  accepted.reserve(entries.size());
  GroupOutcome outcome;
  for (JournalEntry& e : entries) {
    if (auto b = accepted_of_entry(e)) {
      outcome.add(b->owner_id, b->month, b->reserved);
      accepted.push_back(std::move(*b));
      earlier_run.push_back(e.earlier_run);
    }
    std::string().swap(e.payload);  // the batches read from it are what is held from here on
  }
  // Each body is decoded only as its batch is prepared, and its decoded events go once it is:
  // what a group holds is its bodies and its rows, never all of its decoded events at once.
  std::vector<PreparedBatch> prepared;
  std::vector<size_t> origin;  // the batch each prepared one came from
  prepared.reserve(accepted.size());
  for (size_t i = 0; i < accepted.size(); ++i) {
    auto batch = collect_batch_of(std::move(accepted[i]));
    std::string().swap(accepted[i].body);
    if (!batch) {
      util::logf("[collect] journal entry dropped: %v", batch.error().message);
      continue;
    }
    PreparedBatch p = prepare_collect_batch(*batch);
    if (p.events == 0) continue;
    p.maybe_stored = earlier_run[i];  // its id is looked up before it is stored
    prepared.push_back(std::move(p));
    origin.push_back(i);
  }
  std::vector<const PreparedBatch*> all;
  for (size_t i = 0; i < prepared.size(); ++i) {
    all.push_back(&prepared[i]);
    if (accepted[origin[i]].recheck) recheck.insert(all.back());
  }
  if (all.empty()) return true;
  // A server started without its database stores nothing before its start-up steps have run.
  std::shared_ptr<db::Database> database;
  while (core::database_awaited() || !(database = core::GetDB())) {
    if (give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!drop_sites_gone(*database, all, recheck, give_up, dropped)) return false;
  if (all.empty()) return true;
  EnsureSessionIPColumns(database.get());
  prune_batch_ids_when_due(*database);
  const StoreRetryPolicy policy{.give_up_after = std::chrono::milliseconds(0), .stop = &give_up};
  // Batches found stored already (replayed, or sent again by their sender) add nothing to the
  // kept usage.
  std::vector<const PreparedBatch*> before;
  auto counts = [&](const PreparedBatch* p) {
    return std::find(before.begin(), before.end(), p) == before.end();
  };
  auto stored = store_with_retry(*database, all, policy, &before);
  if (stopped(stored)) return false;
  if (!stored && all.size() > 1) {
    for (size_t i = 0; i < all.size(); ++i) {
      const PreparedBatch* p = all[i];
      before.clear();
      auto one = store_with_retry(*database, {p}, policy, &before);
      if (stopped(one)) return false;
      if (!one) {
        util::logf("[collect] batch not stored: site=%d events=%d: %v", p->site_id, p->events,
                   one.error().message);
      } else if (counts(p)) {
        outcome.stored(origin[p - prepared.data()], p->events);
      }
    }
    return true;
  }
  if (!stored) {
    for (const PreparedBatch* p : all) {
      util::logf("[collect] batch not stored: site=%d events=%d: %v", p->site_id, p->events,
                 stored.error().message);
    }
    return true;
  }
  for (size_t i = 0; i < all.size(); ++i) {
    if (counts(all[i])) outcome.stored(origin[all[i] - prepared.data()], all[i]->events);
  }
  return true;
}

void processCollectBatch(CollectBatch& batch) {
  GroupOutcome outcome;
  outcome.add(batch.owner_id, batch.month, batch.reserved);
  const auto database = core::GetDB();
  if (!database) return;
  EnsureSessionIPColumns(database.get());
  PreparedBatch p = prepare_collect_batch(batch);
  if (p.events == 0) return;
  if (auto stored = store_with_retry(*database, {&p}); !stored) {
    util::logf("[collect] batch not stored: site=%d events=%d: %v", p.site_id, p.events,
               stored.error().message);
    return;
  }
  outcome.stored(0, p.events);
}

}  // namespace zb::pipeline

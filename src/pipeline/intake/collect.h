#pragma once
// The collection endpoint /collect: the tracking script posts batches of events as one JSON
// object ({"site_key": ..., "sent_at": ..., "events": [...]}). The request side does every check
// (CORS, method, body size, JSON, site key, batch size, rate, database, site, owner, origin,
// monthly quota), stamps the site's script as seen, appends the batch to the journal and answers
// with the number of events accepted once the journal has synced it to disk; the store threads
// then store it (store_pool.h). The site, owner, hosts and usage lookups are kept for at most 2 s
// (collect_cache.h) and read again by a background thread, for which a request waits a bounded
// time only (collect_refresh.h). A batch that carries its sender's own id (batch_id) is stored
// once per site and id, however often it is sent (client_collect_batch_id).
//
// Replies, in the order the checks run (errors are the error envelope with error_code = status):
//   OPTIONS                              204, no body
//   another method than POST             405 "method not allowed"
//   the journal full, the store stopped  503 "unavailable" (before the body is decoded)
//   body over collect.max_body_bytes     413 "body too large"
//   not a JSON object, bad member types  400 "invalid json"
//   blank site_key                       400 "site_key required"
//   no events                            200 {"accepted":0} "ok" (nothing else happens)
//   more than collect.max_batch_events   400 "too many events"
//   over collect.rate_per_minute         429 "rate limited"
//   no database, a lookup failed         503 "unavailable"
//   unknown, paused or deleted site      403 "site disabled"
//   missing or disabled owner            403 "account disabled"
//   Origin/Referer not allowed           403 "origin not allowed"
//   monthly cap reached                  429 "quota exceeded"
//   accepted                             200 {"accepted":n} "ok", once the journal synced it
//   the journal cannot write it          503 "unavailable"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "http/router.h"
#include "util/error.h"
#include "util/json.h"

namespace zb::pipeline {

// Limits used when no configuration is loaded.
inline constexpr int64_t kCollectDefaultMaxBody = 65536;
inline constexpr int64_t kCollectDefaultMaxEvents = 50;
inline constexpr int64_t kCollectDefaultRatePerMinute = 600;

// The body limit of the route, chosen when the routes are built: bodies up to it reach the
// handler, which answers 413 with CORS headers above collect.max_body_bytes; larger ones get the
// server's own 413.
size_t collect_route_body_limit();

void setCollectCORS(http::Response& w, const http::Request& r);

// The rate rule on the process-wide table of known sites' visitors: at most `limit` requests of
// one key in any 60 s.
bool collectRateAllow(std::string_view key, int64_t limit);
// The same rule on the table of unknown keys, keyed by the client alone.
bool collect_unknown_rate_allow(std::string_view client, int64_t limit);

// Whether the Origin and Referer headers (as sent) name an allowed host of the site: its
// zb_site_origins entries and its domain. No header: allowed; an Origin of "null": refused.
bool originAllowed(db::Database& db, int64_t site_id, std::string_view origin, std::string_view referer,
                   std::string_view site_domain);

// Reading one member of an event (an object with numbers as doubles, see collect_event_value).
std::string mapStr(const nlohmann::json& event, std::string_view key);
int64_t mapInt(const nlohmann::json& event, std::string_view key);

// An event as the intake keeps it: objects with their members in ascending name order (the last
// of repeated names wins) and every number as a double.
nlohmann::json collect_event_value(const Json& element);

// One accepted batch.
struct CollectBatch {
  int64_t site_id = 0;
  int64_t owner_id = 0;
  std::vector<nlohmann::json> events;
  std::string user_agent;  // whole up to 1,024 bytes, else cut just past them at a character (cut_user_agent)
  std::string client_ip;
  std::string month;        // YYYYMM of the request, for the usage row
  int64_t received_at = 0;  // the server time the batch began
  std::string batch_id;     // given when it is accepted (new_collect_batch_id); stored with its rows
  // Events held against the owner's monthly cap (CollectLookupCache::reserve) until the batch
  // is stored or lost.
  int64_t reserved = 0;
  // The site's allowed hosts and domain: referrers from them are moves within the site.
  std::vector<std::string> site_hosts;
};

// A fresh batch id: unique across processes (a random prefix drawn once) and within one.
std::string new_collect_batch_id();
// The id of a batch its sender named itself (batch_id of the body, kept across its retries): the
// same for every copy of it sent to the site, and apart from every other site's and the fresh
// ids (the first 16 bytes of a SHA-256 of the site and the name).
std::string client_collect_batch_id(int64_t site_id, std::string_view client_id);

// A sender's name for its batch: 16 to 64 letters, digits, "-" and "_" (the tracking script draws
// 128 random bits, so that no two batches of a site share one). Any other batch_id is ignored:
// the batch is then stored as one without a name.
inline constexpr size_t kClientBatchIdMinBytes = 16;
inline constexpr size_t kClientBatchIdMaxBytes = 64;
bool valid_client_batch_id(std::string_view id);

// The request body as /collect decodes it (collectPayload).
struct CollectPayload {
  std::string site_key;
  int64_t sent_at = 0;
  std::vector<nlohmann::json> events;
};
// The reply text of a body that is not valid ("invalid json", with the cause for one nested too
// deep), or nothing.
std::optional<std::string> decode_collect_payload(std::string_view body, CollectPayload& out);
// What /collect reads of a body before it keeps it: the site key and the number of events,
// found in one pass of the parser without building or copying any event. It refuses exactly the
// bodies decode_collect_payload refuses, with the same text, and finds the same key and count.
struct CollectBodySummary {
  std::string site_key;
  size_t events = 0;
  std::string batch_id;  // the sender's name for the batch when it gave a valid one
};
std::optional<std::string> check_collect_payload(std::string_view body, CollectBodySummary& out);

// An accepted batch as the journal keeps it: what the request's checks found, and the body as it
// came (its events are decoded again when it is stored).
struct AcceptedBatch {
  std::string batch_id;
  int64_t site_id = 0;
  int64_t owner_id = 0;
  int64_t received_at = 0;
  std::string month;
  std::string user_agent;
  std::string client_ip;
  std::string body;
  // Events held against the owner's monthly cap (CollectBatch::reserved); they count only in the
  // run that accepted the batch.
  int64_t reserved = 0;
  std::vector<std::string> site_hosts;  // CollectBatch::site_hosts
  // Taken by the site snapshot of an earlier run (site_snapshot.h), with no database to ask: the
  // site is read again before the batch is stored, and the batch dropped unless it still collects.
  bool recheck = false;
};
std::string encode_accepted_batch(const AcceptedBatch& b);
// Bytes the journal's form adds to a body (without its user agent and address).
inline constexpr size_t kAcceptedBatchOverhead = 64;
Result<AcceptedBatch> decode_accepted_batch(std::string_view payload);
// The batch to store: the body's events as /collect decoded them when it accepted the batch.
Result<CollectBatch> collect_batch_of(AcceptedBatch&& b);

// Stores one batch on the process-wide handle (dropped without one). See collect_batch.h.
void processCollectBatch(CollectBatch& batch);

}  // namespace zb::pipeline

// The /collect batch decoder: a request body checked as the endpoint checks it and decoded as the
// store decodes it (the two must agree), kept in the journal's form and read back, then prepared
// into event and session rows (no database).
// With the first byte odd the rest is a journal entry instead, as a damaged journal may hold.
#include <string>

#include "fuzz_check.h"
#include "pipeline/intake/collect.h"
#include "pipeline/intake/collect_batch.h"

using namespace zb;
using namespace zb::pipeline;

namespace {

constexpr int64_t kReceivedAt = 1765000000;

void prepare(AcceptedBatch b) {
  const size_t body_bytes = b.body.size();
  const int64_t received = b.received_at;
  auto batch = collect_batch_of(std::move(b));
  if (!batch) return;
  const size_t events = batch->events.size();
  fuzz::check(events <= body_bytes, "more events than bytes");
  PreparedBatch prepared = prepare_collect_batch(*batch);
  fuzz::check(prepared.events >= 0 && static_cast<size_t>(prepared.events) <= events, "rows out of nothing");
  int64_t rows = 0;
  for (const auto& [table, list] : prepared.rows_by_table) {
    rows += static_cast<int64_t>(list.size());
    for (const auto& row : list) {
      fuzz::check(!row.event_type.empty(), "a row without its type");
      if (received > 0)
        fuzz::check(
            row.ts >= received - kEventPastWindowSeconds && row.ts <= received + kEventFutureWindowSeconds,
            "an event time outside its window");
    }
  }
  fuzz::check(rows == prepared.events, "rows counted twice or not at all");
  fuzz::check(prepared.sessions.size() <= static_cast<size_t>(prepared.events), "sessions without events");
}

}  // namespace

ZB_FUZZ_ENTRY {
  if (size < 1) return 0;
  std::string_view in = fuzz::as_text(data + 1, size - 1);
  if (data[0] & 1) {
    auto b = decode_accepted_batch(in);
    if (!b) return 0;
    fuzz::check(encode_accepted_batch(*b) == in, "a journal entry that does not encode back to itself");
    prepare(std::move(*b));
    return 0;
  }
  CollectPayload payload;
  const auto refused = decode_collect_payload(in, payload);
  // The endpoint's check keeps exactly the bodies the store decodes.
  CollectBodySummary checked;
  const auto check_refused = check_collect_payload(in, checked);
  fuzz::check(check_refused == refused, "the endpoint's check and the decoder disagree");
  if (refused) {
    fuzz::check(refused->starts_with("invalid json"), "a refusal with an unknown text");
    return 0;
  }
  fuzz::check(checked.site_key == payload.site_key && checked.events == payload.events.size(),
              "the endpoint's check finds another key or count than the decoder");
  AcceptedBatch b;
  b.batch_id = "fuzzbatch0000001";
  b.site_id = 7;
  b.owner_id = 3;
  b.received_at = kReceivedAt;
  b.month = "202512";
  b.user_agent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36";
  b.client_ip = "203.0.113.9";
  b.body = std::string(in);
  b.site_hosts = {"shop.example", "www.shop.example"};
  std::string entry = encode_accepted_batch(b);
  auto back = decode_accepted_batch(entry);
  fuzz::check(back.has_value() && back->body == b.body && back->site_hosts == b.site_hosts &&
                  back->batch_id == b.batch_id && back->received_at == b.received_at,
              "a journal entry that does not read back");
  prepare(std::move(*back));
  return 0;
}

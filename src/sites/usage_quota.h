#pragma once
// The usage summary a user sees on the dashboard, the sources and pages reports and the sites
// page: events stored this month over all the user's sites against the monthly limit, and live
// sites against the site limit. A limit of 0 or less is no limit. The collection endpoint checks
// its monthly limit per site, so the shown percentage (capped at 100) can pass 100 before
// collection for any one site stops.
#include <cstdint>
#include <string>

#include "db/database.h"
#include "tmpl/record.h"
#include "util/json.h"

namespace zb::sites {

struct UsageQuota {
  std::string Month;  // current local month YYYYMM
  int64_t EventCount = 0;
  int64_t MaxEventsMonth = 0;
  int64_t SiteCount = 0;
  int64_t MaxSites = 0;
  int64_t EventsPct = 0;  // EventCount * 100 / MaxEventsMonth, at most 100; 0 without a limit
  int64_t SitesPct = 0;
  bool EventsUnlimited = false;
  bool SitesUnlimited = false;
};

// The reply's keys are the field names, in field order.
void visit_fields(const UsageQuota& u, auto&& field) {
  field("Month", u.Month);
  field("EventCount", u.EventCount);
  field("MaxEventsMonth", u.MaxEventsMonth);
  field("SiteCount", u.SiteCount);
  field("MaxSites", u.MaxSites);
  field("EventsPct", u.EventsPct);
  field("SitesPct", u.SitesPct);
  field("EventsUnlimited", u.EventsUnlimited);
  field("SitesUnlimited", u.SitesUnlimited);
}

// On the process-wide database; a failed query keeps its fields at zero.
UsageQuota loadUsageQuota(int64_t user_id);
UsageQuota loadUsageQuota(db::Database* db, int64_t user_id, int64_t now);

inline Json usage_json(const UsageQuota& u) {
  return tmpl::record_json(u);
}
inline tmpl::Value usage_value(const UsageQuota& u) {
  return tmpl::record_value(u);
}

}  // namespace zb::sites

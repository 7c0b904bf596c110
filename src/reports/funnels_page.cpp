// GET and POST /user/funnels: template funnels.html. The site's funnels with the users that
// reached each step over the range and the drop-off between steps; the form creates a funnel
// (two to eight steps, each checked by ValidateMatchSpec; at most three live funnels per site,
// counted and inserted in one transaction) or deletes one of the site's funnels.
#include <algorithm>

#include "core/i18n.h"
#include "core/locale.h"
#include "db/convert.h"
#include "pipeline/local_time.h"
#include "pipeline/match.h"
#include "reports/funnels_store.h"
#include "reports/goal_forms.h"
#include "reports/handlers.h"
#include "reports/range_stats.h"
#include "reports/report_data.h"
#include "sites/day_range.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::reports {

namespace {

constexpr std::string_view kFunnelsPath = "/user/funnels";
// Live funnels per site: create_funnel refuses a fourth, and the page receives this value as
// MaxFunnels.
constexpr int64_t kMaxFunnels = 3;
// Fewer kept steps than this fail with kMsgMinSteps; the upper bound is pipeline::kMaxFunnelSteps.
constexpr size_t kMinSteps = 2;

// Every value of a repeated form field, or an empty list when the field is absent; the static
// empty vector lets callers hold a reference either way.
const std::vector<std::string>& values_of(http::Request& r, std::string_view key) {
  static const std::vector<std::string> kNone;
  const auto* all = r.form().all(key);
  return all ? *all : kNone;
}

// Turns the decoded steps and the step_index -> users map into template rows, and a step missing
// from the map counts 0 users. rate is the step's users over the previous step's (1 for the first
// step) and drop is 1 - rate. Example: 200, 50, 40 users give rates 1, 0.25, 0.8, drops 0, 0.75,
// 0.2 and share_pct 100, 25, 20.
tmpl::Value step_rows(const std::vector<pipeline::FunnelStep>& steps,
                      const std::map<int64_t, int64_t>& users) {
  tmpl::Value::List list;
  int64_t first = 0, prev = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    const auto found = users.find(static_cast<int64_t>(i));
    const int64_t n = found == users.end() ? 0 : found->second;
    double rate = 1, drop = 0;
    if (i == 0) {
      first = n;
    } else {
      // After a step with 0 users, both rate and drop are 0 instead of a division by zero.
      rate = prev > 0 ? static_cast<double>(n) / static_cast<double>(prev) : 0;
      drop = prev > 0 ? 1 - rate : 0;
    }
    prev = n;
    list.push_back(tmpl::Value::map({
        {"index", static_cast<int64_t>(i + 1)},
        {"label", step.Label.empty() ? step.Type + ": " + step.Value : step.Label},
        // Without a label of its own the page names the step by its condition, in words.
        {"own_label", !step.Label.empty()},
        {"type", step.Type},
        {"value", step.Value},
        {"users", n},
        {"rate", rate},
        {"drop", drop},
        {"rate_pct", rate * 100},
        {"drop_pct", drop * 100},
        // The step's users against the first step's: the width of its bar and the figure beside it.
        {"share_pct",
         first > 0 ? std::min(static_cast<double>(n) * 100 / static_cast<double>(first), 100.0) : 0.0},
    }));
  }
  return tmpl::Value(std::move(list));
}

// After the CSRF and site checks, deletes or creates and then redirects, or returns a message to
// show. Any other action value returns an empty outcome, so the page renders unchanged.
FormOutcome funnel_action(http::Request& r, http::Response& w, const FormPage& p) {
  if (auto bad = check_form_post(r, p)) return {.error = bad};
  const std::string action = r.form_value("action");
  const ReportScope& s = p.page.scope;
  if (action == "delete") {
    // A missing or unparsable id becomes 0. The delete still runs, scoped by site_id, and a
    // failure is only logged before the redirect.
    const int64_t id = util::parse_int64(util::trim(r.form_value("funnel_id"))).value_or(0);
    if (auto done = delete_funnel(*s.db, s.site_id, id); !done)
      util::logf("[funnels] delete funnel=%d site=%d: %v", id, s.site_id, done.error().message);
    return redirect_after_action(r, w, std::string(kFunnelsPath), s.exclude_bots);
  }
  if (action != "create") return {};
  // steps_json stays empty until the steps are parsed and encoded below; created_at is the current
  // Unix time.
  NewFunnel funnel{s.site_id, util::trim(r.form_value("name")), "", pipeline::now_unix()};
  if (funnel.name.empty()) return {.error = form_message(kMsgFunnelName)};
  auto steps = parseFunnelStepsForm(r);
  // The variant holds a FormMessage when a step failed validation or the step count is out of
  // range.
  if (const auto* bad = std::get_if<FormMessage>(&steps)) return {.error = *bad};
  funnel.steps_json = pipeline::encode_funnel_steps(std::get<std::vector<pipeline::FunnelStep>>(steps));
  // An error means the transaction failed; a value without an id means the site already has
  // kMaxFunnels live funnels.
  auto id = create_funnel(*s.db, funnel, kMaxFunnels);
  if (!id) {
    util::logf("[funnels] insert site=%d: %v", s.site_id, id.error().message);
    return {.error = translated_message(core::T("reports.err_save_failed"))};
  }
  if (!id->has_value()) return {.error = form_message(kMsgFunnelLimit)};
  return redirect_after_action(r, w, std::string(kFunnelsPath), s.exclude_bots);
}

}  // namespace

// Pairs step_type, step_value and step_label by position, up to the shorter of the type and value
// lists. A row whose type and value are both blank is skipped, and a missing label leaves Label
// empty. The first invalid row stops parsing and reports its 1-based form row, which counts
// skipped rows too: a blank row 1 and a bad row 2 report step 2. The count bounds apply to the
// kept steps only.
std::variant<std::vector<pipeline::FunnelStep>, FormMessage> parseFunnelStepsForm(http::Request& r) {
  const auto& types = values_of(r, "step_type");
  const auto& values = values_of(r, "step_value");
  const auto& labels = values_of(r, "step_label");
  std::vector<pipeline::FunnelStep> steps;
  const size_t rows = std::min(types.size(), values.size());
  for (size_t i = 0; i < rows; ++i) {
    pipeline::FunnelStep step{util::trim(types[i]), util::trim(values[i]), ""};
    if (step.Type.empty() && step.Value.empty()) continue;
    if (auto valid = pipeline::ValidateMatchSpec(step.Type, step.Value); !valid)
      return step_message(static_cast<int64_t>(i + 1), valid.error().message);
    if (i < labels.size()) step.Label = util::trim(labels[i]);
    steps.push_back(std::move(step));
  }
  if (steps.size() < kMinSteps) return form_message(kMsgMinSteps);
  if (steps.size() > pipeline::kMaxFunnelSteps) return form_message(kMsgMaxSteps);
  return steps;
}

// Template rows for the site's live funnels; the list is empty without a site or when listing
// fails. The day range becomes integers once for all funnels, and statistics are read for channel
// nobot or all according to the bot switch. A failed statistics query is logged and leaves every
// step of that funnel at 0 users.
tmpl::Value funnel_rows(const ReportScope& s) {
  tmpl::Value::List list;
  if (!s.has_site()) return tmpl::Value(std::move(list));
  auto rows = live_funnels(*s.db, s.site_id);
  if (!rows) {
    util::logf("[funnels] list site=%d: %v", s.site_id, rows.error().message);
    return tmpl::Value(std::move(list));
  }
  const auto [from, to] = sites::dayRangeInts(s.from, s.to);
  for (const auto& r : *rows) {
    const int64_t id = toInt64Any(r["id"]);
    const std::string steps_json = db::toStr(r["steps_json"]);
    auto steps = pipeline::decode_funnel_steps(steps_json);
    std::map<int64_t, int64_t> users;
    if (auto u = funnel_step_users(*s.db, id, from, to, s.exclude_bots ? "nobot" : "all"); !u)
      util::logf("[funnels] steps funnel=%d: %v", id, u.error().message);
    else
      users = std::move(*u);
    // Steps that fail to decode show as an empty list with step_count 0, while the raw steps_json
    // is still passed to the page.
    const std::vector<pipeline::FunnelStep> none;
    const auto& list_steps = steps ? *steps : none;
    list.push_back(tmpl::Value::map({
        {"id", id},
        {"name", db::toStr(r["name"])},
        {"steps_json", steps_json},
        {"created_at", toInt64Any(r["created_at"])},
        {"steps", step_rows(list_steps, users)},
        {"step_count", static_cast<int64_t>(list_steps.size())},
    }));
  }
  return tmpl::Value(std::move(list));
}

void HandleUserFunnels(http::Request& r, http::Response& w) {
  core::RequestBinding bind(&r);
  auto p = start_form_page(r, w, "nav_funnels", "funnels");
  if (!p) return;
  FormOutcome outcome;
  if (r.method == "POST") outcome = funnel_action(r, w, *p);
  // A redirect has already answered the request. Otherwise the list is read after any action, and
  // an error outcome renders together with the form.
  if (outcome.done) return;
  DataMap& data = p->page.data();
  data["Funnels"] = funnel_rows(p->page.scope);
  data["MaxFunnels"] = kMaxFunnels;
  data["MaxSteps"] = static_cast<int64_t>(pipeline::kMaxFunnelSteps);
  render_form_page(w, *p, "funnels.html", outcome);
}

}  // namespace zb::reports

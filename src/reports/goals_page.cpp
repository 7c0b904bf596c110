// GET and POST /user/goals: template goals.html. The site's goals with their conversions over
// the range; the form creates a goal (name and a match checked by ValidateMatchSpec) or deletes
// one of the site's goals, then redirects back.
#include "core/i18n.h"
#include "core/locale.h"
#include "db/convert.h"
#include "pipeline/local_time.h"
#include "pipeline/match.h"
#include "reports/goal_forms.h"
#include "reports/goals_store.h"
#include "reports/handlers.h"
#include "reports/range_stats.h"
#include "reports/report_data.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::reports {

namespace {

constexpr std::string_view kGoalsPath = "/user/goals";

// Same order as the funnel action: the CSRF and site checks, then delete or create. An unknown
// action leaves the outcome empty and the page renders.
FormOutcome goal_action(http::Request& r, http::Response& w, const FormPage& p) {
  if (auto bad = check_form_post(r, p)) return {.error = bad};
  const std::string action = r.form_value("action");
  const ReportScope& s = p.page.scope;
  if (action == "delete") {
    // A bad id parses as 0. The soft delete is scoped to the site, and a failure is only logged
    // before the redirect.
    const int64_t id = util::parse_int64(util::trim(r.form_value("goal_id"))).value_or(0);
    if (auto done = delete_goal(*s.db, s.site_id, id); !done)
      util::logf("[goals] delete goal=%d site=%d: %v", id, s.site_id, done.error().message);
    return redirect_after_action(r, w, std::string(kGoalsPath), s.exclude_bots);
  }
  if (action != "create") return {};
  NewGoal goal{s.site_id, util::trim(r.form_value("name")), util::trim(r.form_value("match_type")),
               util::trim(r.form_value("match_value")), pipeline::now_unix()};
  if (goal.name.empty()) return {.error = form_message(kMsgGoalName)};
  // The validation message goes through form_message, so a known text such as "invalid regex" is
  // shown translated and any other text appears as it is.
  if (auto valid = pipeline::ValidateMatchSpec(goal.match_type, goal.match_value); !valid)
    return {.error = form_message(valid.error().message)};
  // A failed insert shows the translated save failure. Unlike funnels, the number of goals has no
  // limit.
  if (auto id = insert_goal(*s.db, goal); !id) {
    util::logf("[goals] insert site=%d: %v", s.site_id, id.error().message);
    return {.error = translated_message(core::T("reports.err_save_failed"))};
  }
  return redirect_after_action(r, w, std::string(kGoalsPath), s.exclude_bots);
}

}  // namespace

// conv_rate_pct is conversions per session as a percentage, 0 when sessions is below 1. Example:
// 15 conversions over 60 sessions give 25. A listing failure is logged and gives an empty list.
tmpl::Value goal_rows(const ReportScope& s) {
  tmpl::Value::List list;
  if (!s.has_site()) return tmpl::Value(std::move(list));
  auto rows = goals_with_stats(*s.db, s.site_id, s.from, s.to, s.exclude_bots);
  if (!rows) {
    util::logf("[goals] list site=%d: %v", s.site_id, rows.error().message);
    return tmpl::Value(std::move(list));
  }
  for (const auto& r : *rows) {
    const int64_t conversions = toInt64Any(r["conversions"]);
    const int64_t sessions = toInt64Any(r["sessions"]);
    list.push_back(tmpl::Value::map({
        {"id", toInt64Any(r["id"])},
        {"name", db::toStr(r["name"])},
        {"match_type", db::toStr(r["match_type"])},
        {"match_value", db::toStr(r["match_value"])},
        {"created_at", toInt64Any(r["created_at"])},
        {"conversions", conversions},
        {"sessions", sessions},
        {"uv", toInt64Any(r["uv"])},
        {"conv_rate_pct",
         sessions < 1 ? 0.0 : static_cast<double>(conversions) * 100 / static_cast<double>(sessions)},
    }));
  }
  return tmpl::Value(std::move(list));
}

void HandleUserGoals(http::Request& r, http::Response& w) {
  core::RequestBinding bind(&r);
  auto p = start_form_page(r, w, "nav_goals", "goals");
  if (!p) return;
  FormOutcome outcome;
  if (r.method == "POST") outcome = goal_action(r, w, *p);
  // A redirect has already answered; otherwise the goals are read after the action, so a
  // successful change never shows on this response.
  if (outcome.done) return;
  p->page.data()["Goals"] = goal_rows(p->page.scope);
  render_form_page(w, *p, "goals.html", outcome);
}

}  // namespace zb::reports

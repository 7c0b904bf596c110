// The goals and funnels pages: their forms (checks, messages, the funnel limit under concurrent
// posts, deletion) and their reports over the range.
#include <gtest/gtest.h>

#include <thread>

#include "reports/report_data.h"
#include "reports/report_scope.h"
#include "reports_fixture.h"
#include "support/log_capture.h"

namespace zb::reports {
namespace {

// Fixture whose helpers post forms to the goals and funnels pages as alice, read back the page's
// error box and count live funnels.
class GoalsFunnelsTest : public reports_testing::ReportsTest {
 protected:
  // Builds the form body from `pairs` and posts it as alice; with `good_csrf` false the leading
  // field, which is taken to be the token, is swapped for a wrong one.
  test::HttpReply post(const std::string& page,
                       std::initializer_list<std::pair<std::string, std::string>> pairs,
                       bool good_csrf = true) {
    std::string body = form(pairs);
    // Everything before the first '&' is replaced; a body without '&' makes find return npos, so
    // the whole body becomes the wrong token.
    if (!good_csrf) body.replace(0, body.find('&'), "csrf_token=wrong");
    return send("POST", page, &alice, body);
  }
  // The page's error message as the reader sees it, or "" when it shows none.
  static std::string alert(const test::HttpReply& r) {
    const std::string open = "<div class=\"alert error\" role=\"alert\">";
    // Only the first error box counts; a page with two would show just the first here.
    size_t a = r.body.find(open);
    if (a == std::string::npos) return "";
    a += open.size();
    // Text runs up to the next closing div; if none follows, find gives npos and substr takes the
    // rest of the body.
    return r.body.substr(a, r.body.find("</div>", a) - a);
  }
  // Deleting a funnel only sets its status to 0, so counting all rows would overstate the live
  // ones.
  int64_t live_funnels() {
    return scalar("SELECT COUNT(*) FROM zb_funnels WHERE status = 1 AND site_id = ?", {aliceSite});
  }
  // A create form named "F" with `steps` url_prefix steps /s0, /s1, … and empty labels;
  // funnelForm(2) is the smallest funnel the page accepts.
  static std::string funnelForm(int steps) {
    std::string f = form({{"action", "create"}, {"name", "F"}});
    for (int i = 0; i < steps; ++i)
      f += "&step_type=url_prefix&step_value=%2Fs" + std::to_string(i) + "&step_label=";
    return f;
  }
};

// Each bad form must come back as the page (200) with one fixed message; the last, good form must
// redirect and be stored trimmed.
TEST_F(GoalsFunnelsTest, GoalFormChecksAndMessages) {
  struct Case {
    std::initializer_list<std::pair<std::string, std::string>> fields;
    // The first case is wrong in name, type and value alike yet expects the name message, so the
    // name is checked before the rest.
    std::string want;  // "" for a redirect
  } cases[] = {
      {{{"action", "create"}, {"name", "  "}, {"match_type", "bogus"}, {"match_value", ""}},
       "Enter a name for the goal."},
      {{{"action", "create"}, {"name", "g"}, {"match_type", "url_exact"}, {"match_value", " "}},
       "Enter the value to match."},
      {{{"action", "create"}, {"name", "g"}, {"match_type", "page"}, {"match_value", "/a"}},
       "Choose one of the listed conditions."},
      {{{"action", "create"}, {"name", "g"}, {"match_type", "url_regex_limited"}, {"match_value", "a\\1"}},
       "The regular expression is too complex (repeated .*, ++, large repeat counts or back references)."},
      {{{"action", "create"},
        {"name", " Pricing "},
        {"match_type", "URL_PREFIX"},
        {"match_value", " /pricing "}},
       ""},
  };
  // Posted without exclude_bots, the success redirect still carries exclude_bots=1.
  for (const auto& c : cases) {
    auto r = post("/user/goals", c.fields);
    if (c.want.empty()) {
      EXPECT_EQ(r.status, 302);
      EXPECT_EQ(r.header("Location"), "/user/goals?exclude_bots=1");
    } else {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(alert(r), c.want);
    }
  }
  // Only the last case was saved, so this row is the one goal: surrounding spaces are gone from
  // name and value, while the uppercase type passed the check and stays uppercase.
  auto g = row("SELECT * FROM zb_goals WHERE site_id = ?", {aliceSite});
  EXPECT_EQ(db::toStr(g["name"]), "Pricing");
  EXPECT_EQ(db::toStr(g["match_type"]), "URL_PREFIX") << "stored as typed";
  EXPECT_EQ(db::toStr(g["match_value"]), "/pricing");
  EXPECT_EQ(db::toInt64(g["status"]), 1);
  EXPECT_EQ(db::toInt64(g["value_cents"]), 0);
  EXPECT_GT(db::toInt64(g["created_at"]), 0);

  // The fixed texts in Chinese, and no change without the CSRF token.
  auto zh = send("POST", "/user/goals?zb_locale=zh-cn", &alice, form({{"action", "create"}, {"name", ""}}));
  // The same missing-name check, with its message in the zh-cn locale.
  EXPECT_EQ(alert(zh), "请填写目标名称");
  auto csrf =
      post("/user/goals",
           {{"action", "create"}, {"name", "x"}, {"match_type", "event"}, {"match_value", "x"}}, false);
  // A wrong token gives the page with the CSRF message rather than a redirect, and the count below
  // shows nothing was inserted.
  EXPECT_EQ(csrf.status, 200);
  EXPECT_EQ(alert(csrf), core::TL("en", "err_csrf"));
  // Counts goals of every site, which is still 1 because the fixture adds none.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_goals"), 1);
  // An unknown action changes nothing and shows the page.
  EXPECT_EQ(post("/user/goals", {{"action", "rename"}}).status, 200);

  // Deleting keeps the row; the redirect keeps the bot switch.
  const int64_t id = db::toInt64(g["id"]);
  // Delete is posted with exclude_bots=0 so the redirect can be checked to keep that value rather
  // than the 1 seen above.
  auto del = send("POST", "/user/goals?exclude_bots=0", &alice,
                  form({{"action", "delete"}, {"goal_id", std::to_string(id)}}));
  EXPECT_EQ(del.header("Location"), "/user/goals?exclude_bots=0");
  // The row stays with status 0, which is what live counts and the report lists go by.
  EXPECT_EQ(scalar("SELECT status FROM zb_goals WHERE id = ?", {id}), 0);
  // A goal id that is not a number still ends in the redirect, not an error page.
  EXPECT_EQ(post("/user/goals", {{"action", "delete"}, {"goal_id", "abc"}}).status, 302);
}

// Step rows arrive as repeated step_type/step_value/step_label fields, paired by position; each
// case checks the message for one way they can be wrong.
TEST_F(GoalsFunnelsTest, FunnelStepRows) {
  struct Case {
    std::string steps;  // form fields after name and action
    std::string want;
  } cases[] = {
      {"&step_type=url_prefix&step_value=%2Fa&step_type=url_prefix&step_value=",
       "Step 2: Enter the value to match."},
      {"&step_type=url_prefix&step_value=%2Fa", "A funnel needs at least 2 steps."},
      {"&step_type=&step_value=&step_type=url_prefix&step_value=%2Fa", "A funnel needs at least 2 steps."},
      {"&step_type=event&step_value=x&step_type=bogus&step_value=y",
       "Step 2: Choose one of the listed conditions."},
  };
  for (const auto& c : cases) {
    // The third case's first row is empty on both fields and is dropped, leaving one step, so it
    // fails the two-step minimum rather than reporting step 1.
    auto r = send("POST", "/user/funnels", &alice, form({{"action", "create"}, {"name", "F"}}) + c.steps);
    EXPECT_EQ(alert(r), c.want) << c.steps;
  }
  // Nine steps is one over the limit of 8.
  EXPECT_EQ(alert(send("POST", "/user/funnels", &alice, funnelForm(9))), "A funnel has at most 8 steps.");
  // A blank name is reported ahead of the half-filled step row that follows it.
  EXPECT_EQ(alert(send("POST", "/user/funnels", &alice,
                       form({{"action", "create"}, {"name", " "}}) + "&step_type=x")),
            "Enter a name for the funnel.");
  // None of the rejected posts left a live funnel.
  EXPECT_EQ(live_funnels(), 0);

  // Row 3 empty is skipped; the row number in a message counts skipped rows; labels follow rows.
  auto bad =
      send("POST", "/user/funnels?zb_locale=zh-cn", &alice,
           form({{"action", "create"}, {"name", "F"}}) +
               "&step_type=url_prefix&step_value=%2Fa&step_type=&step_value=&step_type=Event&step_value=");
  // The empty row 2 is skipped, yet the failing Event row is still named step 3, its place on the
  // form.
  EXPECT_EQ(alert(bad), "步骤 3: 请填写匹配值。");
  // The skipped row's label "skipped" goes with it, so labels must be read by row and not by
  // count; "+done+" decodes to " done ", which is trimmed.
  auto ok = send("POST", "/user/funnels", &alice,
                 form({{"action", "create"}, {"name", " Sign-up "}}) +
                     "&step_type=url_prefix&step_value=%2Fa&step_label=Start&step_type=&step_value="
                     "&step_label=skipped&step_type=Event&step_value=+done+");
  EXPECT_EQ(ok.status, 302);
  auto f = row("SELECT * FROM zb_funnels WHERE site_id = ?", {aliceSite});
  EXPECT_EQ(db::toStr(f["name"]), "Sign-up");
  // The second step has no label key at all, and its type "Event" is kept as typed.
  EXPECT_EQ(db::toStr(f["steps_json"]),
            R"([{"type":"url_prefix","value":"/a","label":"Start"},{"type":"Event","value":"done"}])");
}

// A save the database refuses is logged with its error; the reader sees a translated message in
// the page's language, never the database's text.
TEST_F(GoalsFunnelsTest, AFailedSaveIsLoggedAndShownTranslated) {
  // Collects the log lines written while it lives, so the counts below cover only this test.
  test::LogCapture log;
  // With both tables renamed every insert fails with a missing-table error, while the forms
  // themselves are valid.
  exec("RENAME TABLE zb_goals TO zb_goals_away, zb_funnels TO zb_funnels_away");
  const std::string goal =
      form({{"action", "create"}, {"name", "g"}, {"match_type", "event"}, {"match_value", "x"}});
  struct Case {
    std::string target;
    std::string body;
    std::string locale;
  } cases[] = {{"/user/goals", goal, "en"},
               {"/user/goals?zb_locale=zh-cn", goal, "zh-cn"},
               {"/user/funnels", funnelForm(2), "en"}};
  for (const auto& c : cases) {
    auto r = send("POST", c.target, &alice, c.body);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(alert(r), core::TL(c.locale, "reports.err_save_failed")) << c.target;
    // The database's error text names the table; neither table name may reach the page.
    EXPECT_EQ(r.body.find("zb_goals"), std::string::npos) << c.target;
    EXPECT_EQ(r.body.find("zb_funnels"), std::string::npos) << c.target;
  }
  // Two goal posts (en and zh-cn) and one funnel post, each logged once.
  EXPECT_EQ(log.count("[goals] insert"), 2u);
  EXPECT_EQ(log.count("[funnels] insert"), 1u);
  // Every insert line must carry the database's own error text.
  for (const auto& line : log.lines()) {
    if (line.find("insert") != std::string::npos) {
      EXPECT_NE(line.find("doesn't exist"), std::string::npos) << line;
    }
  }
}

// The create and delete forms post back with the bot switch the page was shown with, so the
// redirect after the action keeps it (with the site's default the switch would flip back).
TEST_F(GoalsFunnelsTest, FormsKeepTheBotSwitchOfThePage) {
  // One goal and one funnel are seeded so each page shows at least one delete form next to the
  // create form.
  exec_args("INSERT INTO zb_goals (site_id, name, match_type, match_value) VALUES (?, 'g', 'event', 'x')",
            {aliceSite});
  exec_args("INSERT INTO zb_funnels (site_id, name, steps_json) VALUES (?, 'f', ?)",
            {aliceSite, R"([{"type":"event","value":"a"},{"type":"event","value":"b"}])"});
  const std::string goal =
      form({{"action", "create"}, {"name", "g2"}, {"match_type", "event"}, {"match_value", "y"}});
  for (const std::string page : {"/user/goals", "/user/funnels"}) {
    for (const std::string bots : {"0", "1"}) {
      const std::string target = page + "?exclude_bots=" + bots;
      auto shown = get(target, &alice);
      ASSERT_EQ(shown.status, 200) << target;
      size_t forms = 0;
      // Visits every post form on the page; searching from at + 1 moves past the form just seen.
      for (size_t at = shown.body.find("<form method=\"post\""); at != std::string::npos;
           at = shown.body.find("<form method=\"post\"", at + 1)) {
        // 8 is the length of `action="`, so `a` points at the start of the action URL.
        const size_t a = shown.body.find("action=\"", at) + 8;
        // Each form posts back to the exact URL shown, query and bot switch included.
        EXPECT_EQ(shown.body.substr(a, shown.body.find('"', a) - a), target);
        forms++;
      }
      EXPECT_GE(forms, 2u) << target << ": the delete forms and the create form";
      // The redirect after creating must return to the same URL with the same bot switch.
      auto created = send("POST", target, &alice, page == "/user/goals" ? goal : funnelForm(2));
      EXPECT_EQ(created.status, 302) << target;
      EXPECT_EQ(created.header("Location"), target);
      // Room for the next funnel: the one just created goes (the listed one stays).
      exec_args("UPDATE zb_funnels SET status = 0 WHERE site_id = ? AND name = 'F' COLLATE utf8mb4_bin",
                {aliceSite});
    }
  }
}

// Eight creates race against the three-funnel limit; exactly three may succeed however the posts
// interleave.
TEST_F(GoalsFunnelsTest, AtMostThreeLiveFunnelsEvenUnderConcurrentPosts) {
  std::vector<std::thread> posts;
  std::vector<int> status(8);
  for (size_t i = 0; i < status.size(); ++i)
    posts.emplace_back([&, i] { status[i] = send("POST", "/user/funnels", &alice, funnelForm(2)).status; });
  for (auto& t : posts) t.join();
  EXPECT_EQ(live_funnels(), 3);
  EXPECT_EQ(std::count(status.begin(), status.end(), 302), 3);
  // With three live, a fourth create is refused with the limit message (here in zh-cn).
  auto full = send("POST", "/user/funnels?zb_locale=zh-cn", &alice, funnelForm(2));
  EXPECT_EQ(alert(full), "已达漏斗数量上限");
  const int64_t one = scalar("SELECT MIN(id) FROM zb_funnels WHERE site_id = ?", {aliceSite});
  // Deleting the oldest frees one slot; the next create succeeds and the live count is back at 3.
  send("POST", "/user/funnels", &alice, form({{"action", "delete"}, {"funnel_id", std::to_string(one)}}));
  EXPECT_EQ(send("POST", "/user/funnels", &alice, funnelForm(2)).status, 302);
  EXPECT_EQ(live_funnels(), 3);
}

// Goal "gone" is retired, so only "a" and "b" are listed; created_at 2 puts "b" ahead of "a".
TEST_F(GoalsFunnelsTest, GoalReportOverTheRange) {
  exec_args(
      "INSERT INTO zb_goals (site_id, name, match_type, match_value, created_at) VALUES "
      "(?, 'a', 'event', 'x', 1), (?, 'b', 'url_prefix', '/p', 2), (?, 'gone', 'event', 'y', 3)",
      {aliceSite, aliceSite, aliceSite});
  exec("UPDATE zb_goals SET status = 0 WHERE name = 'gone'");
  const int64_t a = scalar("SELECT id FROM zb_goals WHERE name = 'a'");
  const int64_t b = scalar("SELECT id FROM zb_goals WHERE name = 'b'");
  // For "a" with bots excluded, 2024-05-02 and 2024-05-03 fall in the range and 2024-05-09 does
  // not; the bots_excluded = 0 row counts only in the other view.
  exec_args(
      "INSERT INTO zb_goal_stats_daily (goal_id, day, bots_excluded, conversions, sessions, uv) VALUES "
      "(?, '2024-05-02', 1, 3, 10, 8), (?, '2024-05-03', 1, 1, 10, 7), (?, '2024-05-03', 0, 50, 60, 9), "
      "(?, '2024-05-09', 1, 9, 9, 9), (?, '2024-05-02', 1, 5, 0, 0)",
      {a, a, a, a, b});
  tmpl::Value goals = goal_rows(report_scope(db.get(), aliceSite, "2024-05-01", "2024-05-07", true));
  const auto& list = goals.as_list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].find("name")->as_text(), "b") << "newest first";
  // "b" has 5 conversions over 0 sessions, and the rate comes out 0 instead of a division by zero.
  EXPECT_DOUBLE_EQ(list[0].find("conv_rate_pct")->as_double(), 0) << "no sessions";
  EXPECT_EQ(list[1].find("conversions")->as_int(), 4);
  EXPECT_EQ(list[1].find("sessions")->as_int(), 20);
  EXPECT_EQ(list[1].find("uv")->as_int(), 15);
  // "a": 3 + 1 = 4 conversions, 10 + 10 = 20 sessions, uv 8 + 7 = 15, so 4 / 20 gives 20%.
  EXPECT_DOUBLE_EQ(list[1].find("conv_rate_pct")->as_double(), 20);
  tmpl::Value all = goal_rows(report_scope(db.get(), aliceSite, "2024-05-01", "2024-05-07", false));
  // With bots included, only the bots_excluded = 0 row is read: 50 conversions, not 54.
  EXPECT_EQ(all.as_list()[1].find("conversions")->as_int(), 50);
  auto page = get("/user/goals?day_from=2024-05-01&day_to=2024-05-07", &alice);
  EXPECT_EQ(page.status, 200);
  // The page renders the same 20% with one decimal.
  EXPECT_NE(page.body.find("20.0%"), std::string::npos);
}

TEST_F(GoalsFunnelsTest, FunnelReportStepsRatesAndDropOff) {
  // "broken" has steps_json that is not JSON; it is still listed, with no steps.
  exec_args(
      "INSERT INTO zb_funnels (site_id, name, steps_json) VALUES (?, 'shop', ?), (?, 'cold', ?), "
      "(?, 'broken', 'not json')",
      {aliceSite,
       R"([{"type":"url_prefix","value":"/a","label":"Landing"},{"type":"event","value":"buy"},)"
       R"({"type":"url_exact","value":"/thanks"}])",
       aliceSite, R"([{"type":"url_prefix","value":"/x"},{"type":"url_prefix","value":"/y"}])", aliceSite});
  const int64_t shop = scalar("SELECT id FROM zb_funnels WHERE name = 'shop'");
  const int64_t cold = scalar("SELECT id FROM zb_funnels WHERE name = 'cold'");
  // Only 'nobot' rows inside the range count for this view: shop step 0 is 60 + 40 = 100, step 1
  // is 40, and the 'all' row and the June row are left out.
  exec_args(
      "INSERT INTO zb_funnel_stats_daily (funnel_id, day, step_index, users_count, channel) VALUES "
      "(?, 20240502, 0, 60, 'nobot'), (?, 20240503, 0, 40, 'nobot'), (?, 20240503, 1, 40, 'nobot'), "
      "(?, 20240503, 0, 999, 'all'), (?, 20240601, 1, 5, 'nobot'), (?, 20240502, 1, 7, 'nobot')",
      {shop, shop, shop, shop, shop, cold});
  tmpl::Value funnels = funnel_rows(report_scope(db.get(), aliceSite, "2024-05-01", "2024-05-07", true));
  const auto& list = funnels.as_list();
  ASSERT_EQ(list.size(), 3u);
  // The funnels come out in reverse of their insertion order.
  EXPECT_EQ(list[0].find("name")->as_text(), "broken");
  EXPECT_EQ(list[0].find("step_count")->as_int(), 0);
  const auto& steps = list[2].find("steps")->as_list();
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(list[2].find("step_count")->as_int(), 3);
  struct Want {
    const char* label;
    int64_t users;
    double rate, drop;
  } want[] = {{"Landing", 100, 1, 0}, {"event: buy", 40, 0.4, 0.6}, {"url_exact: /thanks", 0, 0, 1}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(steps[i].find("index")->as_int(), static_cast<int64_t>(i + 1));
    EXPECT_EQ(steps[i].find("label")->as_text(), want[i].label);
    EXPECT_EQ(steps[i].find("users")->as_int(), want[i].users);
    EXPECT_NEAR(steps[i].find("rate")->as_double(), want[i].rate, 1e-9) << i;
    EXPECT_NEAR(steps[i].find("drop")->as_double(), want[i].drop, 1e-9) << i;
    EXPECT_NEAR(steps[i].find("rate_pct")->as_double(), want[i].rate * 100, 1e-9) << i;
  }
  // A second step after a first one without users: rate 0 and drop 0.
  const auto& cold_steps = list[1].find("steps")->as_list();
  // Cold's step 1 has 0 users; its step 2 with 7 gets rate 0 and drop 0 rather than a division by
  // zero.
  EXPECT_EQ(cold_steps[1].find("users")->as_int(), 7);
  EXPECT_DOUBLE_EQ(cold_steps[1].find("rate")->as_double(), 0);
  EXPECT_DOUBLE_EQ(cold_steps[1].find("drop")->as_double(), 0);
  auto page = get("/user/funnels?day_from=2024-05-01&day_to=2024-05-07", &alice);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("60.0% dropped off"), std::string::npos);
  // A step's bar and the figure beside it share one baseline, the first step's users.
  EXPECT_NEAR(steps[1].find("share_pct")->as_double(), 40, 1e-9);
  EXPECT_NE(page.body.find("40.0% of step 1"), std::string::npos);
  EXPECT_NE(page.body.find("width: 40.0%"), std::string::npos);
}

// A goal's condition and a funnel step without a label of its own read as words in the reader's
// language, from the same template; a step's own label stays, with its condition as its title.
TEST_F(GoalsFunnelsTest, ConditionsReadAsWordsInTheReadersLanguage) {
  // One goal and one funnel, with two unlabeled steps and a third labeled "Thanks", give every
  // condition type something to render.
  exec_args(
      "INSERT INTO zb_goals (site_id, name, match_type, match_value) VALUES (?, 'g', 'url_prefix', '/a')",
      {aliceSite});
  exec_args("INSERT INTO zb_funnels (site_id, name, steps_json) VALUES (?, 'shop', ?)",
            {aliceSite, R"([{"type":"url_prefix","value":"/index.html"},{"type":"event","value":"signup"},)"
                        R"({"type":"url_exact","value":"/thanks","label":"Thanks"}])"});
  struct Case {
    std::string query, prefix, event, exact;
  } cases[] = {
      {"", "Page starts with", "Event name is", "Page is exactly"},
      {"?zb_locale=zh-cn", "页面以此开头", "事件名称为", "页面等于"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto goals = get("/user/goals" + c.query, &alice);
    auto funnels = get("/user/funnels" + c.query, &alice);
    ASSERT_EQ(funnels.status, 200);
    // The raw "type: value" labels from the report data must not appear on the page, in either
    // language.
    for (const std::string& raw : {"url_prefix:", "event: signup", "url_exact:"})
      EXPECT_EQ(funnels.body.find(raw), std::string::npos) << raw;
    const std::string condition = "<span class=\"badge\">" + c.prefix + "</span> <code>/a</code>";
    EXPECT_NE(goals.body.find(condition), std::string::npos);
    EXPECT_NE(funnels.body.find("<span class=\"badge\">" + c.prefix + "</span> <code>/index.html</code>"),
              std::string::npos);
    EXPECT_NE(funnels.body.find("<span class=\"badge\">" + c.event + "</span> <code>signup</code>"),
              std::string::npos);
    // The labeled step shows its own label, with the condition in words as its title attribute.
    EXPECT_NE(funnels.body.find("title=\"" + c.exact + " /thanks\">Thanks</span>"), std::string::npos);
  }
}

}  // namespace
}  // namespace zb::reports

// Rankings of long ranges read from the weekly and monthly rows where the roll-up keeps them: the
// figures are those of the daily rows, whatever the range, the limit and the site's spread of
// keys; the period rows are read only where marked and where the roll-up covers every day; and a
// long range of a site with many keys a day reads a small share of its daily rows.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "db/transaction.h"
#include "pipeline/rollup_state.h"
#include "reports/range_parts.h"
#include "reports/rankings.h"
#include "reports/report_scope.h"
#include "reports_fixture.h"

namespace zb::reports {
namespace {

using reports_testing::listed;

class PeriodRankingsTest : public reports_testing::ReportsTest {
 protected:
  std::vector<std::string> daily_sums(int64_t site, const std::string& type, const std::string& from,
                                      const std::string& to, int64_t limit) {
    return reports_testing::summed_in_sql(*db, site, type, from, to, limit);
  }

  ReportScope scope(int64_t site, const std::string& from, const std::string& to) {
    return report_scope(db.get(), site, from, to, true);
  }

  // Daily page rows of [first, last]: key k of day d has pv from a steep curve over k with a
  // day's wobble, so that keys tie on some days and not on others; `keys` keys every day, and
  // the keys past keys * 3 / 4 only on every third day.
  void page_days(int64_t site, const std::string& first, const std::string& last, int keys) {
    const int days = static_cast<int>(days_of_range(first, last).size());
    exec_args(fmt::format("INSERT INTO zb_stats_dim_daily (site_id, day, dim_type, dim_key, pv, uv) "
                          "SELECT ?, DATE_FORMAT(? + INTERVAL d.seq DAY, '%Y-%m-%d'), 'page', "
                          "CONCAT('/p', k.seq), FLOOR(3000 / k.seq) + (d.seq * 7 + k.seq * 13) % 5, "
                          "1 + (d.seq + k.seq) % 3 "
                          "FROM seq_0_to_{} d JOIN seq_1_to_{} k "
                          "WHERE k.seq <= {} OR d.seq % 3 = 0",
                          days - 1, keys, keys * 3 / 4),
              {site, first});
  }
};

// Ranges that start and end inside weeks and months, weeks that straddle the ends of months,
// whole months and whole weeks, cut at several limits: the same rows as the daily sums. The site
// has more keys a day than the longest list any part is first read with, so the lists are cut,
// looked up and read again.
TEST_F(PeriodRankingsTest, RankingsFromPeriodRowsEqualTheDailySums) {
  const int64_t site = aliceSite;
  page_days(site, "2024-01-01", "2024-04-30", 450);
  // A few keys that only some weeks have, and a key with trailing blanks on one day.
  dim(site, "2024-02-14", "page", "/valentine", 9000, 4000);
  dim(site, "2024-03-01", "page", "/march", 2999, 1);
  close_days(site, "2024-05-01");
  roll_up_periods_from_daily(site, "2024-01-01", "2024-04-30");
  const std::vector<std::pair<std::string, std::string>> ranges = {
      {"2024-01-01", "2024-03-31"},  // three whole months
      {"2024-01-03", "2024-03-20"},  // inside a week and a month at both ends
      {"2024-01-29", "2024-02-04"},  // a week over the end of January
      {"2024-02-26", "2024-03-03"},  // a week over the end of February
      {"2024-02-01", "2024-02-29"},  // a whole leap February
      {"2024-01-10", "2024-04-09"},  // 91 days
      {"2024-02-27", "2024-03-05"}, {"2024-03-31", "2024-04-01"}, {"2024-02-14", "2024-02-14"},
      {"2024-01-24", "2024-02-10"}, {"2024-03-04", "2024-03-31"},
  };
  for (const auto& [from, to] : ranges) {
    for (int64_t limit : {1, 3, 30, 50, 100, 0}) {
      SCOPED_TRACE(fmt::format("{}..{} limit {}", from, to, limit));
      EXPECT_EQ(listed(load_dim(scope(site, from, to), "page", limit)),
                daily_sums(site, "page", from, to, limit));
    }
  }
}

// Sites whose keys are spread evenly, or tie in long runs, settle only with long lists: the
// rows are still the daily sums.
TEST_F(PeriodRankingsTest, EvenlySpreadKeysStillGiveTheDailySums) {
  const int64_t site = aliceSite;
  exec_args(
      "INSERT INTO zb_stats_dim_daily (site_id, day, dim_type, dim_key, pv, uv) "
      "SELECT ?, DATE_FORMAT('2024-03-01' + INTERVAL d.seq DAY, '%Y-%m-%d'), 'page', "
      "CONCAT('/e', k.seq), 10 + (k.seq * 7 + d.seq) % 3, 1 FROM seq_0_to_44 d JOIN seq_1_to_600 k",
      {site});
  close_days(site, "2024-05-01");
  roll_up_periods_from_daily(site, "2024-03-01", "2024-04-14");
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"2024-03-01", "2024-04-14"}, {"2024-03-05", "2024-04-02"}, {"2024-03-11", "2024-03-24"}}) {
    for (int64_t limit : {1, 50}) {
      SCOPED_TRACE(fmt::format("{}..{} limit {}", from, to, limit));
      EXPECT_EQ(listed(load_dim(scope(site, from, to), "page", limit)),
                daily_sums(site, "page", from, to, limit));
    }
  }
}

// The period rows are read only where marked and where the roll-up covers every day of the
// period: rows made to differ from the daily sums on purpose show where they are read.
TEST_F(PeriodRankingsTest, PeriodRowsAreReadOnlyWhereMarkedAndCovered) {
  const int64_t site = aliceSite;
  for (const std::string& day : days_of_range("2024-02-01", "2024-03-31")) dim(site, day, "page", "/a", 1, 1);
  auto shown = [&](const std::string& from, const std::string& to) {
    const std::vector<RankRow> rows = load_dim(scope(site, from, to), "page", 10);
    return rows.empty() ? int64_t{-1} : rows[0].pv;
  };
  // February from its rows would show 1,000; the week of 5 February 100 on top of its days.
  auto set_period = [&](char period, const std::string& start, int64_t pv) {
    exec_args(
        "UPDATE zb_stats_dim_period SET pv = ? WHERE site_id = ? AND dim_type = 'page' AND period = ? "
        "AND start_day = ?",
        {pv, site, std::string(1, period), start});
  };
  close_days(site, "2024-04-01");
  struct Case {
    std::string what;
    std::function<void()> setup;
    int64_t february, week;  // what February and the week of 5 February show
  };
  const std::vector<Case> cases = {
      {"no marks", [&] { exec_args("DELETE FROM zb_stats_dim_period WHERE site_id = ?", {site}); }, 29, 7},
      {"marked and covered", [&] { roll_up_periods_from_daily(site, "2024-02-01", "2024-03-31"); }, 1000,
       100},
      {"the mark of another type only",
       [&] {
         roll_up_periods_from_daily(site, "2024-02-01", "2024-03-31");
         exec_args(
             "DELETE FROM zb_stats_dim_period WHERE site_id = ? AND dim_type = '*' AND dim_key = 'page'",
             {site});
       },
       29, 7},
      {"a day of February marked for a recount",
       [&] {
         roll_up_periods_from_daily(site, "2024-02-01", "2024-03-31");
         auto marked = db::in_transaction(db->raw_pool(), [&](db::Tx& tx) {
           return pipeline::mark_late_days(tx,
                                           std::set<std::pair<int64_t, std::string>>{{site, "2024-02-20"}});
         });
         ASSERT_TRUE(marked) << marked.error().message;
       },
       // February by its weeks and days: the week of 5 February from its row.
       100 + 29 - 7, 100},
      {"the roll-up closed the days up to 11 February only",
       [&] {
         exec_args("DELETE FROM zb_rollup_recount WHERE site_id = ?", {site});
         roll_up_periods_from_daily(site, "2024-02-01", "2024-03-31");
         close_days(site, "2024-02-12");
       },
       100 + 29 - 7, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.setup();
    if (HasFatalFailure()) return;
    if (c.what != "no marks") {
      set_period('m', "2024-02-01", 1000);
      set_period('w', "2024-02-05", 100);
    }
    EXPECT_EQ(shown("2024-02-01", "2024-02-29"), c.february);
    EXPECT_EQ(shown("2024-02-05", "2024-02-11"), c.week);
  }
}

// A ranking of 91 days of a site with many keys a day makes no temporary table, sorts nothing and
// reads a small share of the daily rows (a table of them grouped by the database took seconds).
TEST_F(PeriodRankingsTest, ALongRangeOfManyKeysReadsFewRows) {
  const int64_t site = aliceSite;
  page_days(site, "2024-01-01", "2024-04-30", 1500);
  close_days(site, "2024-05-01");
  roll_up_periods_from_daily(site, "2024-01-01", "2024-04-30");
  const int64_t daily_rows =
      scalar("SELECT COUNT(*) FROM zb_stats_dim_daily WHERE site_id = " + std::to_string(site) +
             " AND day >= '2024-01-10' AND day <= '2024-04-09'");
  reports_testing::OneConnection one(testDb->fullConfig());
  auto rank = [&] {
    return load_dim(report_scope(&one.db(), site, "2024-01-10", "2024-04-09", true), "page", 50);
  };
  ASSERT_EQ(rank().size(), 50u);  // statements prepared before they are counted
  std::vector<RankRow> rows;
  const auto added = one.added({"Created_tmp_tables", "Sort_rows", "Handler_read_next", "Handler_read_prev",
                                "Handler_read_key", "Handler_read_rnd_next"},
                               [&] { rows = rank(); });
  EXPECT_EQ(listed(rows), daily_sums(site, "page", "2024-01-10", "2024-04-09", 50));
  EXPECT_EQ(added.at("Created_tmp_tables"), 0);
  EXPECT_EQ(added.at("Sort_rows"), 0) << "the most viewed keys come from an index in their order";
  const int64_t read = added.at("Handler_read_next") + added.at("Handler_read_prev") +
                       added.at("Handler_read_key") + added.at("Handler_read_rnd_next");
  EXPECT_LT(read, daily_rows / 20) << "index entries read of " << daily_rows << " daily rows";
}

}  // namespace
}  // namespace zb::reports

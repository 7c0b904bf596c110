// The heatmap report from fixture rows of the click, heat and scroll day tables.
#include <gtest/gtest.h>

#include "reports/report_data.h"
#include "reports_fixture.h"

namespace zb::reports {
namespace {

// Fixture that writes rows straight into the click, heat-cell and scroll day tables and reads the
// heatmap data for a site.
class HeatmapTest : public reports_testing::ReportsTest {
 protected:
  // One element's clicks on one day; `box` is rect x, y, w, h (all zero gives no box), and site 0
  // means alice's site.
  void click(const std::string& tpl, const std::string& hash, const std::string& label, int64_t clicks,
             int64_t day, std::array<int64_t, 4> box = {0, 0, 0, 0}, int64_t site = 0) {
    exec_args(
        "INSERT INTO zb_element_clicks_daily (site_id, url_template, selector_hash, label, clicks, day, "
        "rect_x, rect_y, rect_w, rect_h) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {site ? site : aliceSite, tpl, hash, label, clicks, day, box[0], box[1], box[2], box[3]});
  }
  // Clicks of one grid cell of a viewport on one day.
  void cell(const std::string& tpl, int64_t x, int64_t y, int64_t clicks, int64_t day,
            const std::string& viewport = "default") {
    exec_args(
        "INSERT INTO zb_heat_buckets (site_id, url_template, viewport_bucket, x_bucket, y_bucket, clicks, "
        "day) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {aliceSite, tpl, viewport, x, y, clicks, day});
  }
  // One day's scroll counts at 25, 50, 75 and 100 percent.
  void scroll(const std::string& tpl, int64_t day, int64_t d25, int64_t d50, int64_t d75, int64_t d100) {
    exec_args(
        "INSERT INTO zb_scroll_depth_daily (site_id, url_template, day, d25, d50, d75, d100) VALUES "
        "(?, ?, ?, ?, ?, ?, ?)",
        {aliceSite, tpl, day, d25, d50, d75, d100});
  }
  // Site 0 passes no site row; an empty template or viewport is passed on as is.
  DataMap heatmap(int64_t site, const std::string& tpl = "", const std::string& from = "2024-05-01",
                  const std::string& to = "2024-05-07", const std::string& viewport = "") {
    DataMap data;
    std::optional<db::Row> row;
    if (site) row = this->row("SELECT * FROM zb_sites WHERE id = ?", {site});
    heatmap_data(data, db.get(), site, row, from, to, tpl, viewport);
    return data;
  }
  // A 40-character selector hash made of one repeated character.
  static std::string hash(char c) { return std::string(40, c); }
};

TEST_F(HeatmapTest, NoSiteGivesEmptyListsAndTheDefaultRate) {
  DataMap d = heatmap(0);
  for (auto key : {"Templates", "Elements", "Buckets", "ScrollList"})
    EXPECT_EQ(d[key].as_list().size(), 0u) << key;
  // With no site the scroll depths are integer zeros, not the nulls a chosen page with no scroll
  // rows gets.
  EXPECT_EQ(d["Scroll"].find("d25")->as_int(), 0);
  EXPECT_TRUE(d["Scroll"].find("d100")->is_int());
  // With no site row, the rate is 0.2, shown as 20%.
  EXPECT_DOUBLE_EQ(d["HeatSampleRate"].as_double(), 0.2);
  EXPECT_EQ(d["HeatSamplePct"].as_int(), 20);
  EXPECT_EQ(d["GridSize"].as_int(), 20);
  EXPECT_EQ(d["MaxBoxes"].as_int(), 12);
  EXPECT_EQ(d["URLTemplate"].as_text(), "");
}

TEST_F(HeatmapTest, TheMostClickedTemplateWithElementsCellsAndBands) {
  // /pricing in range: 30 + 20 + 25 + 10 = 85 clicks (the April row falls outside); "/" has 12 and
  // Bob's site is left out.
  click("/pricing", hash('a'), "Buy", 30, 20240502, {100, 200, 300, 50});
  click("/pricing", hash('a'), "Buy", 20, 20240503, {120, 210, 300, 60});  // newer box wins
  click("/pricing", hash('b'), "<b>Docs</b>", 25, 20240503);
  click("/pricing", hash('c'), "Help", 10, 20240503, {1000, 0, 300, 50});  // no longer a usable box
  click("/pricing", hash('d'), "Old", 99, 20240430);                       // outside the range
  click("/", hash('e'), "Home", 12, 20240503);
  click("/other-site", hash('f'), "x", 500, 20240503, {0, 0, 10, 10}, bobSite);
  cell("/pricing", 3, 4, 5, 20240502);
  cell("/pricing", 3, 4, 2, 20240503);
  cell("/pricing", 19, 0, 1, 20240503);
  cell("/pricing", 1, 1, 40, 20240503, "mobile");
  cell("/pricing", 2, 2, 7, 20240503, "narrow");
  scroll("/pricing", 20240502, 4, 3, 2, 1);
  scroll("/pricing", 20240503, 1, 1, 1, 1);

  DataMap d = heatmap(aliceSite);
  EXPECT_EQ(d["URLTemplate"].as_text(), "/pricing");
  ASSERT_EQ(d["Templates"].as_list().size(), 2u);
  EXPECT_EQ(d["Templates"].as_list()[0].find("clicks")->as_int(), 85);
  const auto& els = d["Elements"].as_list();
  ASSERT_EQ(els.size(), 3u);
  struct Want {
    std::string label;
    int64_t clicks, pct, rank;
    bool box;
  } want[] = {{"Buy", 50, 100, 1, true}, {"Docs", 25, 50, 2, false}, {"Help", 10, 20, 3, false}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(els[i].find("clicks")->as_int(), want[i].clicks);
    EXPECT_EQ(els[i].find("pct")->as_int(), want[i].pct);
    EXPECT_EQ(els[i].find("rank")->as_int(), want[i].rank);
    EXPECT_EQ(els[i].find("has_rect") != nullptr, want[i].box) << i;
  }
  // The label's markup is not checked exactly, only that the text "Docs" survives.
  EXPECT_NE(els[1].find("label")->as_text().find("Docs"), std::string::npos);
  // The newer box 120, 210, 300, 60 reads as 12, 21, 30, 6.
  EXPECT_EQ(els[0].find("rect_left")->as_text(), "12");
  EXPECT_EQ(els[0].find("rect_top")->as_text(), "21");
  EXPECT_EQ(els[0].find("rect_width")->as_text(), "30");
  EXPECT_EQ(els[0].find("rect_height")->as_text(), "6");
  // Only Buy has a box: Docs stored none and Help's is rejected.
  EXPECT_EQ(d["BoxCount"].as_int(), 1);
  EXPECT_EQ(d["ElemTotal"].as_int(), 85);
  EXPECT_EQ(d["Buckets"].as_list().size(), 2u);
  // Default viewport cells: (3,4) 5 + 2 = 7 and (19,0) 1, two cells totalling 8; the mobile and
  // narrow cells are not in it.
  EXPECT_EQ(d["BucketTotal"].as_int(), 8);
  // Scroll sums over both days: d25 4 + 1 = 5 and d100 1 + 1 = 2.
  EXPECT_EQ(d["Scroll"].find("d25")->as_int(), 5);
  EXPECT_EQ(d["Scroll"].find("d100")->as_int(), 2);
  ASSERT_EQ(d["ScrollList"].as_list().size(), 1u);
  EXPECT_EQ(d["ScrollList"].as_list()[0].find("d50")->as_int(), 4);
  // How many reached each depth: the tracking script reports every depth it passes, so each band
  // already counts the visitors who got that far (two readers, one to the end and one to half,
  // are 2, 2, 1, 1 and show so).
  const std::pair<const char*, int64_t> reached[] = {{"r25", 5}, {"r50", 4}, {"r75", 3}, {"r100", 2}};
  for (const auto& [key, want] : reached) EXPECT_EQ(d["Scroll"].find(key)->as_int(), want) << key;

  // Wide and narrow windows each have their own grid; the wide one is shown unless asked.
  EXPECT_EQ(d["Viewport"].as_text(), "default");
  const auto& grids = d["Grids"].as_list();
  ASSERT_EQ(grids.size(), 2u);
  // Two grids are listed, default with 8 clicks and narrow with 7; the mobile cell's 40 appears in
  // neither.
  EXPECT_EQ(grids[0].find("clicks")->as_int(), 8);
  EXPECT_EQ(grids[1].find("viewport")->as_text(), "narrow");
  EXPECT_EQ(grids[1].find("clicks")->as_int(), 7);
  DataMap phones = heatmap(aliceSite, "/pricing", "2024-05-01", "2024-05-07", "narrow");
  EXPECT_EQ(phones["Viewport"].as_text(), "narrow");
  ASSERT_EQ(phones["Buckets"].as_list().size(), 1u);
  EXPECT_EQ(phones["BucketTotal"].as_int(), 7);
  // Asking for the narrow viewport changes the cells only; the elements are the same three.
  EXPECT_EQ(phones["Elements"].as_list().size(), 3u);

  // A template without scroll rows in the range: four nulls.
  DataMap home = heatmap(aliceSite, "/");
  EXPECT_EQ(home["URLTemplate"].as_text(), "/");
  EXPECT_TRUE(home["Scroll"].find("d25")->is_null());
  EXPECT_TRUE(home["Scroll"].find("d100")->is_null());
  EXPECT_TRUE(home["Scroll"].find("r25")->is_null());
}

// No clicks at all: no template is chosen, so elements, cells and scroll sums are empty or zero,
// while the scroll list still holds both pages, "/b" (5 + 1 = 6 at d25) ahead of "/a".
TEST_F(HeatmapTest, ScrollOnlySiteListsItsScrolledTemplates) {
  scroll("/a", 20240502, 1, 0, 0, 0);
  scroll("/b", 20240502, 5, 5, 5, 5);
  scroll("/b", 20240503, 1, 0, 0, 0);
  DataMap d = heatmap(aliceSite);
  EXPECT_EQ(d["URLTemplate"].as_text(), "");
  EXPECT_EQ(d["Elements"].as_list().size(), 0u);
  EXPECT_EQ(d["Buckets"].as_list().size(), 0u);
  EXPECT_EQ(d["Scroll"].find("d25")->as_int(), 0);
  const auto& list = d["ScrollList"].as_list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].find("url_template")->as_text(), "/b");
  EXPECT_EQ(list[0].find("d25")->as_int(), 6);
}

// Every page with clicks or scroll data in the range can be chosen (clicked ones first), and the
// list always holds the page the card shows, even one asked for that has no data.
TEST_F(HeatmapTest, EveryPageWithClicksOrScrollsCanBeChosen) {
  click("/pricing", hash('a'), "Buy", 30, 20240502);
  click("/", hash('b'), "Home", 40, 20240503);
  scroll("/pricing", 20240502, 2, 2, 1, 1);
  scroll("/long-read", 20240503, 2, 2, 1, 1);
  scroll("/outside", 20240430, 9, 9, 9, 9);
  auto names = [](DataMap& d) {
    std::vector<std::string> out;
    for (const auto& m : d["Templates"].as_list()) out.push_back(m.find("url_template")->as_text());
    return out;
  };
  // "/" (40 clicks) leads "/pricing" (30); "/long-read" has scrolls only and 0 clicks; "/outside"
  // falls outside the range.
  DataMap d = heatmap(aliceSite);
  EXPECT_EQ(d["URLTemplate"].as_text(), "/");
  EXPECT_EQ(names(d), (std::vector<std::string>{"/", "/pricing", "/long-read"}));
  EXPECT_EQ(d["Templates"].as_list()[2].find("clicks")->as_int(), 0);

  DataMap read = heatmap(aliceSite, "/long-read");
  EXPECT_EQ(read["URLTemplate"].as_text(), "/long-read");
  EXPECT_EQ(names(read), (std::vector<std::string>{"/", "/pricing", "/long-read"}));
  EXPECT_EQ(read["Scroll"].find("r50")->as_int(), 2);
  EXPECT_EQ(read["Scroll"].find("r100")->as_int(), 1);

  // A page asked for with no data is added at the front so the chooser still holds the shown page.
  DataMap typed = heatmap(aliceSite, "/typed-in");
  EXPECT_EQ(typed["URLTemplate"].as_text(), "/typed-in");
  EXPECT_EQ(names(typed), (std::vector<std::string>{"/typed-in", "/", "/pricing", "/long-read"}));
}

// Fourteen elements, all with boxes: all are listed, but BoxCount stops at 12, the MaxBoxes value.
TEST_F(HeatmapTest, OnlyTheFirstTwelveElementsCountTheirBoxes) {
  for (int i = 0; i < 14; ++i)
    click("/p", hash(static_cast<char>('a' + i)), "e" + std::to_string(i), 100 - i, 20240502,
          {10, 10 + i * 50, 100, 20});
  DataMap d = heatmap(aliceSite);
  EXPECT_EQ(d["Elements"].as_list().size(), 14u);
  EXPECT_EQ(d["BoxCount"].as_int(), 12);
}

TEST_F(HeatmapTest, SampleRateAsShown) {
  struct Case {
    double rate;
    double shown;
    int64_t pct;
  } cases[] = {{0.004, 0.004, 1},
               {0.2, 0.2, 20},
               {1, 1, 100},
               {0, 0.2, 20},
               {5, 1, 100},
               // Rates of the site form's 0.01 steps whose binary form lies just below the step.
               {0.29, 0.29, 29},
               {0.57, 0.57, 57},
               {0.58, 0.58, 58},
               {0.999, 0.999, 99}};
  for (const auto& c : cases) {
    exec_args("UPDATE zb_sites SET heat_sample_rate = ? WHERE id = ?", {c.rate, aliceSite});
    DataMap d = heatmap(aliceSite);
    EXPECT_DOUBLE_EQ(d["HeatSampleRate"].as_double(), c.shown) << c.rate;
    EXPECT_EQ(d["HeatSamplePct"].as_int(), c.pct) << c.rate;
  }
}

}  // namespace
}  // namespace zb::reports

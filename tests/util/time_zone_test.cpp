/*
 * Tests the zone helpers against zone files. They cover the UTC offset, local day and hour either
 * side of clock changes, local midnights and day arithmetic across short and long days, parsing of
 * the POSIX TZ footer rule, and which names and files count as valid zones. utc() turns the cases'
 * ISO instants into Unix seconds. zone() loads a zone, failing the test and yielding null when it
 * cannot.
 */
#include "util/time_zone.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace zb::util {
namespace {

// Unix seconds of "YYYY-MM-DDTHH:MM:SSZ".
int64_t utc(const std::string& iso) {
  // timegm reads the parsed fields as UTC, whereas mktime would apply the machine's own zone.
  std::tm tm{};
  EXPECT_NE(strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr) << iso;
  return static_cast<int64_t>(timegm(&tm));
}

ZonePtr zone(const std::string& name) {
  auto z = load_time_zone(name);
  EXPECT_TRUE(z.has_value()) << name << ": " << (z ? "" : z.error().message);
  return z ? *z : nullptr;
}

// Each case gives the offset, local day and local hour at one instant. At a spring switch the
// local hour jumps from 1 to 3; at an autumn switch hour 2 is seen twice, first at offset 7200 and
// then at 3600.
TEST(TimeZone, OffsetDateAndHourAtInstants) {
  struct Case {
    const char* zone;
    const char* at;
    int32_t offset;
    const char* day;
    int hour;
  };
  const Case cases[] = {
      // Both switches of Europe/Berlin, a second either side.
      {"Europe/Berlin", "2026-03-29T00:59:59Z", 3600, "2026-03-29", 1},
      {"Europe/Berlin", "2026-03-29T01:00:00Z", 7200, "2026-03-29", 3},
      {"Europe/Berlin", "2026-10-25T00:59:59Z", 7200, "2026-10-25", 2},
      {"Europe/Berlin", "2026-10-25T01:00:00Z", 3600, "2026-10-25", 2},
      {"Europe/Berlin", "2026-12-31T23:30:00Z", 3600, "2027-01-01", 0},
      {"America/New_York", "2026-03-08T06:59:59Z", -18000, "2026-03-08", 1},
      {"America/New_York", "2026-03-08T07:00:00Z", -14400, "2026-03-08", 3},
      {"America/New_York", "2026-11-01T05:59:59Z", -14400, "2026-11-01", 1},
      {"America/New_York", "2026-11-01T06:00:00Z", -18000, "2026-11-01", 1},
      {"America/New_York", "2026-01-01T04:59:59Z", -18000, "2025-12-31", 23},
      {"Asia/Kolkata", "2026-06-01T18:29:59Z", 19800, "2026-06-01", 23},
      {"Asia/Kolkata", "2026-06-01T18:30:00Z", 19800, "2026-06-02", 0},
      // Lord Howe Island moves its clocks by half an hour.
      {"Australia/Lord_Howe", "2026-04-04T14:59:59Z", 39600, "2026-04-05", 1},
      {"Australia/Lord_Howe", "2026-04-04T15:00:00Z", 37800, "2026-04-05", 1},
      {"Australia/Lord_Howe", "2026-10-03T15:29:59Z", 37800, "2026-10-04", 1},
      {"Australia/Lord_Howe", "2026-10-03T15:30:00Z", 39600, "2026-10-04", 2},
      {"UTC", "2026-06-01T23:59:59Z", 0, "2026-06-01", 23},
      // Long after the last transition of any file: the footer rule decides.
      {"Europe/Berlin", "2100-03-28T00:59:59Z", 3600, "2100-03-28", 1},
      {"Europe/Berlin", "2100-03-28T01:00:00Z", 7200, "2100-03-28", 3},
      {"Europe/Berlin", "2100-07-01T12:00:00Z", 7200, "2100-07-01", 14},
      {"America/New_York", "2100-11-07T05:59:59Z", -14400, "2100-11-07", 1},
      {"America/New_York", "2100-11-07T06:00:00Z", -18000, "2100-11-07", 1},
      {"Australia/Lord_Howe", "2100-01-15T00:00:00Z", 39600, "2100-01-15", 11},
      {"Asia/Kolkata", "2100-01-15T00:00:00Z", 19800, "2100-01-15", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.at);
    const ZonePtr z = zone(c.zone);
    ASSERT_NE(z, nullptr);
    const int64_t t = utc(c.at);
    // Offsets are seconds east of UTC: 3600 is one hour ahead, -18000 five hours behind, 19800
    // five and a half hours ahead.
    EXPECT_EQ(z->offset_at(t), c.offset);
    EXPECT_EQ(zone_day_text(*z, t), c.day);
    EXPECT_EQ(zone_hour(*z, t), c.hour);
  }
}

// The local calendar decides, not 86400-second steps. In the first case 23:30 UTC is 00:30 local
// at offset 3600. One local day later is 00:30 local at offset 7200, which is 22:30 UTC, only 23
// hours on.
TEST(TimeZone, MidnightsAndDaysFollowTheLocalCalendar) {
  struct Case {
    const char* zone;
    const char* at;
    const char* midnight;   // the first instant of at's local date
    const char* next_day;   // the same wall time a day later
    const char* day_start;  // zone_day_start of at's local date
  };
  const Case cases[] = {
      // The spring day has 23 hours, the autumn day 25.
      {"Europe/Berlin", "2026-03-28T23:30:00Z", "2026-03-28T23:00:00Z", "2026-03-29T22:30:00Z",
       "2026-03-28T23:00:00Z"},
      {"Europe/Berlin", "2026-10-24T22:30:00Z", "2026-10-24T22:00:00Z", "2026-10-25T23:30:00Z",
       "2026-10-24T22:00:00Z"},
      {"America/Los_Angeles", "2026-06-02T06:59:59Z", "2026-06-01T07:00:00Z", "2026-06-03T06:59:59Z",
       "2026-06-01T07:00:00Z"},
      {"Asia/Kolkata", "2026-06-01T18:30:00Z", "2026-06-01T18:30:00Z", "2026-06-02T18:30:00Z",
       "2026-06-01T18:30:00Z"},
      // Havana moves from midnight to one o'clock: that day begins at the switch.
      {"America/Havana", "2026-03-08T12:00:00Z", "2026-03-08T05:00:00Z", "2026-03-09T12:00:00Z",
       "2026-03-08T05:00:00Z"},
      {"UTC", "2026-06-01T00:00:00Z", "2026-06-01T00:00:00Z", "2026-06-02T00:00:00Z", "2026-06-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.at);
    const ZonePtr z = zone(c.zone);
    ASSERT_NE(z, nullptr);
    const int64_t t = utc(c.at);
    EXPECT_EQ(zone_midnight(*z, t), utc(c.midnight));
    EXPECT_EQ(zone_add_days(*z, t, 1), utc(c.next_day));
    // Stepping back a day must return the exact starting instant, so day arithmetic reverses
    // across a switch.
    EXPECT_EQ(zone_add_days(*z, utc(c.next_day), -1), t);
    // Reading the day text back must land on the same first instant of the local day that
    // zone_midnight gives.
    EXPECT_EQ(zone_day_start(*z, zone_day_text(*z, t)), utc(c.day_start));
  }
  const ZonePtr berlin = zone("Europe/Berlin");
  ASSERT_NE(berlin, nullptr);
  // Text that is not exactly YYYY-MM-DD for a real calendar day, including February 29 in a
  // non-leap year, gives 0.
  for (const char* bad : {"", "2026-02-29", "2026-13-01", "2026-1-01", "2026-01-01x", "abcd-ef-gh"})
    EXPECT_EQ(zone_day_start(*berlin, bad), 0) << bad;
  // The key is the local year and month without a separator, so 23:30 UTC on a year's last day
  // already falls in the next January in Berlin.
  EXPECT_EQ(zone_month_key(*berlin, utc("2026-12-31T23:30:00Z")), "202701");
}

// The text writes hours west of UTC, but offsets come back as seconds east, so "CET-1" gives 3600
// and "EST5" gives -18000. A DST name with no offset of its own is one hour ahead of standard. A
// rule with DST needs both transition dates, months from 1 to 12 and no trailing text.
TEST(TimeZone, FooterRulesParse) {
  struct Case {
    const char* text;
    bool ok;
    int32_t std_offset;
    int32_t dst_offset;  // equal to std_offset: no daylight saving
  };
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", true, 3600, 7200},
      {"EST5EDT,M3.2.0,M11.1.0", true, -18000, -14400},
      {"<+0530>-5:30", true, 19800, 19800},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", true, 37800, 39600},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", true, -7200, -3600},
      {"<+13>-13", true, 46800, 46800},
      {"UTC0", true, 0, 0},
      {"", false, 0, 0},
      {"X1", false, 0, 0},
      {"CET", false, 0, 0},
      {"CET-1CEST,M13.1.0,M10.5.0", false, 0, 0},
      {"CET-1CEST,M3.5.0", false, 0, 0},
      {"CET-1CEST,M3.5.0,M10.5.0/3junk", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto rule = parse_zone_rule(c.text);
    ASSERT_EQ(rule.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(rule->std_offset, c.std_offset);
    // has_dst is expected exactly when the case gives a DST offset different from the standard
    // one.
    EXPECT_EQ(rule->has_dst, c.dst_offset != c.std_offset);
    if (rule->has_dst) {
      EXPECT_EQ(rule->dst_offset, c.dst_offset);
    }
  }
}

// A name is valid only if its shape passes and its file under the zone directory is a complete
// TZif file. Path climbing, empty or dot segments, whitespace, backslashes, directories, and files
// that are not zone data all fail.
TEST(TimeZone, OnlyZoneNamesWhoseFileIsTZifAreValid) {
  for (const char* good : {"Europe/Berlin", "America/Argentina/Buenos_Aires", "Etc/GMT+5", "UTC"})
    EXPECT_TRUE(valid_time_zone(good)) << good;
  for (const char* bad : {"", "../etc/passwd", "Europe/../../x", "/etc/passwd", "Europe//Berlin",
                          "Europe/Berlin/", "Europe/Berl in", "Europe\\Berlin", "zone.tab", "Europe",
                          "Nowhere/City", "Europe/Berlin\n", "leapseconds", "right/Europe/Berlin"}) {
    EXPECT_FALSE(time_zone_name_shape(bad) && valid_time_zone(bad)) << bad;
    EXPECT_FALSE(valid_time_zone(bad)) << bad;
  }
  for (const char* shape : {"../etc/passwd", "Europe/../../x", "", "a..b", "a/./b"})
    EXPECT_FALSE(time_zone_name_shape(shape)) << shape;

  // A file of the right name that is not a zone file; a truncated zone file.
  test::TempDir dir;
  std::ofstream(dir.path() / "Not") << "# not a zone\n";
  std::filesystem::create_directories(dir.path() / "Area");
  {
    // Copies a real zone file so the test controls its name; its first 200 bytes make a file that
    // starts like a zone file but is cut short.
    std::ifstream in(std::string(kZoneInfoDir) + "/Europe/Berlin", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(bytes.size(), 200u);
    std::ofstream(dir.path() / "Area" / "Whole", std::ios::binary) << bytes;
    std::ofstream(dir.path() / "Area" / "Cut", std::ios::binary) << bytes.substr(0, 200);
  }
  // The second argument replaces the zone directory, so these names resolve inside the temporary
  // directory.
  EXPECT_FALSE(valid_time_zone("Not", dir.path().string()));
  EXPECT_FALSE(valid_time_zone("Area/Cut", dir.path().string()));
  EXPECT_TRUE(valid_time_zone("Area/Whole", dir.path().string()));

  // The cache reads a name once and hands back the same shared pointer after that; a file that is
  // not zone data, or a name that climbs out of the directory, gives null.
  TimeZoneCache cache(dir.path().string());
  const ZonePtr first = cache.find("Area/Whole");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(cache.find("Area/Whole"), first);  // read once, shared
  EXPECT_EQ(cache.find("Not"), nullptr);
  EXPECT_EQ(cache.find("../Area/Whole"), nullptr);
}

}  // namespace
}  // namespace zb::util

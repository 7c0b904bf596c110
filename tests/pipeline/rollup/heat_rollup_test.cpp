// Readers of stored click props, the deterministic heat sample and the site's sample rate.
#include "pipeline/rollup/heat_rollup.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "support/db/schema_db.h"

namespace zb::pipeline {
namespace {

// As the cases show, numbers truncate toward zero for the integer reader (-3.7 gives -3), and
// numeric text parses ("1.5" gives 1.5 and 1). Booleans, objects and arrays read as 0 and "0",
// while null and absent keys give an empty string. 1e300 reads as integer 0 but as the int64
// maximum in text.
TEST(HeatRollupReaders, EveryKindOfValue) {
  const auto obj = nlohmann::json::parse(
      R"({"n": 12.9, "neg": -3.7, "i": 42, "t": "1.5", "bad": "x1", "b": true, "o": {"a": 1}, "l": [1],
          "z": null, "big": 1e300, "huge": "1e30"})");
  struct Case {
    const char* key;
    double f;
    int64_t i;
    const char* s;
  } cases[] = {
      {"n", 12.9, 12, "12"},
      {"neg", -3.7, -3, "-3"},
      {"i", 42, 42, "42"},
      {"t", 1.5, 1, "1.5"},
      {"bad", 0, 0, "x1"},
      {"b", 0, 0, "0"},
      {"o", 0, 0, "0"},
      {"l", 0, 0, "0"},
      {"z", 0, 0, ""},
      {"missing", 0, 0, ""},
      {"big", 1e300, 0, "9223372036854775807"},
      {"huge", 1e30, 0, "1e30"},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(mapFloatAny(obj, c.key), c.f) << c.key;
    EXPECT_EQ(mapIntAny(obj, c.key), c.i) << c.key;
    EXPECT_EQ(mapStrAny(obj, c.key), c.s) << c.key;
  }
  // A non-object reads as 0.
  EXPECT_EQ(mapFloatAny(nlohmann::json::array(), "n"), 0);
}

TEST(HeatRollupSampling, FnvOneAAgainstTheRate) {
  // FNV-1a of "a" is 0xe40c292c; modulo 10000 that is 2220.
  EXPECT_TRUE(samplePass("a", 0.2221));
  EXPECT_FALSE(samplePass("a", 0.222));
  EXPECT_TRUE(samplePass("anything", 1));
  EXPECT_FALSE(samplePass("anything", 0));
  EXPECT_FALSE(samplePass("anything", -1));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(samplePass("17:v1", 0.5), samplePass("17:v1", 0.5));
}

class HeatSampleRateTest : public test::SchemaDbTest {};

// Each case recreates zb_sites with another column type. Values above 1 give 1, while zero,
// negative, NULL, non-numeric text, an INT column, a missing row and a missing table all give 0.2.
TEST_F(HeatSampleRateTest, StoredValueByKind) {
  struct Case {
    const char* column;
    const char* value;
    double rate;
  } cases[] = {
      {"DOUBLE NULL", "0.5", 0.5},        {"DOUBLE NULL", "5", 1},
      {"DOUBLE NULL", "0", 0.2},          {"DOUBLE NULL", "-1", 0.2},
      {"DOUBLE NULL", "NULL", 0.2},       {"FLOAT NULL", "0.25", 0.25},
      {"VARCHAR(16) NULL", "'0.7'", 0.7}, {"VARCHAR(16) NULL", "'5'", 1},
      {"VARCHAR(16) NULL", "'abc'", 0.2}, {"VARCHAR(16) NULL", "'0'", 0.2},
      {"DECIMAL(6,3) NULL", "0.4", 0.4},  {"INT NULL", "1", 0.2},
  };
  for (const auto& c : cases) {
    exec("DROP TABLE IF EXISTS zb_sites");
    exec(std::string("CREATE TABLE zb_sites (id INT PRIMARY KEY, heat_sample_rate ") + c.column + ")");
    exec(std::string("INSERT INTO zb_sites VALUES (1, ") + c.value + ")");
    EXPECT_DOUBLE_EQ(loadHeatSampleRate(*db, 1), c.rate) << c.column << " " << c.value;
    EXPECT_DOUBLE_EQ(loadHeatSampleRate(*db, 2), 0.2) << "missing row";
  }
  exec("DROP TABLE zb_sites");
  EXPECT_DOUBLE_EQ(loadHeatSampleRate(*db, 1), 0.2) << "missing table";
}

}  // namespace
}  // namespace zb::pipeline

#include "tmpl/record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zb::tmpl {
namespace {

struct Quota {
  std::string Month;
  int64_t Used = 0;
  double Share = 0;
  bool Unlimited = false;
};

void visit_fields(const Quota& q, auto&& field) {
  field("Month", q.Month);
  field("Used", q.Used);
  field("Share", q.Share);
  field("Unlimited", q.Unlimited);
}

// The reply keeps the order the fields are visited in; the template value is the same record as a
// map, each field in its own kind.
TEST(Record, OneFieldListForTheReplyAndTheTemplate) {
  const std::vector<Quota> rows = {{"202405", 7, 0.5, false}, {"202406", 0, 0, true}};
  EXPECT_EQ(util::json_encode(record_json(rows[0])),
            R"({"Month":"202405","Used":7,"Share":0.5,"Unlimited":false})");
  EXPECT_EQ(record_value(rows[0]),
            Value::map({{"Month", "202405"}, {"Used", 7}, {"Share", 0.5}, {"Unlimited", false}}));
  EXPECT_EQ(util::json_encode(records_json(rows)),
            R"([{"Month":"202405","Used":7,"Share":0.5,"Unlimited":false},)"
            R"({"Month":"202406","Used":0,"Share":0,"Unlimited":true}])");
  EXPECT_EQ(records_value(rows), Value::list({record_value(rows[0]), record_value(rows[1])}));
  EXPECT_EQ(util::json_encode(records_json(std::vector<Quota>{})), "[]");
}

}  // namespace
}  // namespace zb::tmpl

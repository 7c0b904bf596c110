// The body check /collect runs before it keeps a batch against the decoder the store runs when
// it stores it: a body the check lets through must decode, and both must find the same key and
// the same number of events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/intake/collect.h"

namespace zb::pipeline {
namespace {

struct Case {
  std::string body;
  bool accepted;
  std::string site_key;
  size_t events;
};

TEST(CollectPayloadCheck, AgreesWithTheStoresDecoder) {
  const std::string deep =
      R"({"site_key":"k","events":[{"x":)" + std::string(70, '[') + std::string(70, ']') + "}]}";
  const std::vector<Case> cases = {
      {R"({"site_key":"sk","events":[{"type":"pageview"},{"type":"click"}]})", true, "sk", 2},
      {R"({"site_key":"sk","events":[{},null,{"a":[1,[2]]}]})", true, "sk", 3},
      {R"({"site_key":"sk","events":[]})", true, "sk", 0},
      {R"({"site_key":"sk"})", true, "sk", 0},
      {"null", true, "", 0},
      {"  {}  ", true, "", 0},
      // Letter case: the later member wins.
      {R"({"SITE_KEY":"a","site_key":"b","Events":[{}],"events":[{},{}]})", true, "b", 2},
      {R"({"events":[{},{}],"EVENTS":[{}]})", true, "", 1},
      // The same name twice: its first place, its last value.
      {R"({"events":[1],"site_key":"a","events":[{}]})", true, "a", 1},
      {R"({"site_key":"a","SITE_KEY":"b","site_key":"c"})", true, "b", 0},
      {R"({"site_key":5,"site_key":"x"})", true, "x", 0},
      {R"({"events":[{}],"events":7})", false, "", 0},
      // Null keeps the zero value, whatever came before.
      {R"({"site_key":"a","site_key":null})", true, "", 0},
      {R"({"site_key":"a","SITE_KEY":null,"events":null})", true, "a", 0},
      // Member types.
      {R"({"site_key":1,"events":[]})", false, "", 0},
      {R"({"site_key":["a"]})", false, "", 0},
      {R"({"events":{}})", false, "", 0},
      {R"({"events":"[]"})", false, "", 0},
      {R"({"events":[{},1]})", false, "", 0},
      {R"({"events":[[]]})", false, "", 0},
      {R"({"events":[{},"x"]})", false, "", 0},
      {R"({"events":[true]})", false, "", 0},
      {R"({"sent_at":17650000000,"site_key":"a"})", true, "a", 0},
      {R"({"sent_at":-5,"site_key":"a"})", true, "a", 0},
      {R"({"sent_at":18446744073709551615,"site_key":"a"})", true, "a", 0},
      {R"({"sent_at":1.5})", false, "", 0},
      {R"({"sent_at":"1"})", false, "", 0},
      {R"({"sent_at":true})", false, "", 0},
      // Unknown members and nesting inside them are not looked at.
      {R"({"x":[1,{"events":5}],"site_key":"a","y":{"site_key":3}})", true, "a", 0},
      // Not an object, or not JSON.
      {"[]", false, "", 0},
      {"\"sk\"", false, "", 0},
      {"5", false, "", 0},
      {"", false, "", 0},
      {"{", false, "", 0},
      {R"({"site_key":"a"} x)", false, "", 0},
      {R"({"site_key":"a",})", false, "", 0},
      {R"({"site_key":"\xff"})", false, "", 0},
      {R"({"events":[1e999]})", false, "", 0},
      {deep, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    CollectPayload decoded;
    const auto decode_refused = decode_collect_payload(c.body, decoded);
    CollectBodySummary checked;
    const auto check_refused = check_collect_payload(c.body, checked);
    EXPECT_EQ(!check_refused.has_value(), c.accepted);
    ASSERT_EQ(check_refused, decode_refused);
    if (check_refused) continue;
    EXPECT_EQ(checked.site_key, c.site_key);
    EXPECT_EQ(decoded.site_key, c.site_key);
    EXPECT_EQ(checked.events, c.events);
    EXPECT_EQ(decoded.events.size(), c.events);
  }
}

TEST(CollectPayloadCheck, NestingRefusalKeepsItsText) {
  const std::string body =
      R"({"site_key":"k","events":[)" + std::string(65, '[') + std::string(65, ']') + "]}";
  CollectBodySummary checked;
  EXPECT_EQ(check_collect_payload(body, checked), "invalid json: nested deeper than 64 levels");
}

}  // namespace
}  // namespace zb::pipeline

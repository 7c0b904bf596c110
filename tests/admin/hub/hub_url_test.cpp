/*
 * Checks four things: how hub API addresses are built from a test base address, a path and a query
 * map; that the version query carries the product code, build version and build date; that without
 * a test base the installation's hub address is used, or the brand address when that is empty; and
 * how the hub's JSON envelope decodes or is refused. The fixture's TearDown clears the test base
 * after every test, so no later test builds addresses on the fake host.
 */
#include "admin/hub/hub_url.h"

#include <gtest/gtest.h>

#include "admin/hub/hub_detail.h"
#include "admin/hub/hub_envelope.h"
#include "core/brand.h"

namespace zb::admin::hub {
namespace {

class HubURL : public ::testing::Test {
 protected:
  // The base is shared by the whole process, so it is cleared after each test; otherwise a later
  // test would still see hub.test.
  void TearDown() override { detail::set_hub_base_for_tests(""); }
};

TEST_F(HubURL, BuildsPathAndQuery) {
  // The trailing double slash must collapse: every expected address below has one slash between
  // the host and the path.
  detail::set_hub_base_for_tests("http://hub.test//");
  struct Case {
    std::string path;
    std::map<std::string, std::string> query;
    std::string want;
  };
  // Expected query strings list keys in byte order, not the order written, because the query is a
  // std::map; for example product then limit comes out as limit=20&product=....
  const Case cases[] = {
      {"/api/v1/notices",
       {{"product", "zembrite"}, {"limit", "20"}},
       "http://hub.test/api/v1/notices?limit=20&product=zembrite"},
      {"  ///api/v1/version ", {}, "http://hub.test/api/v1/version"},
      {"api/v1/ipgeo", {{"kind", "v4"}}, "http://hub.test/api/v1/ipgeo?kind=v4"},
      {"", {}, "http://hub.test/"},
      // Blank keys or values are dropped with their pair; kept values go out untrimmed.
      {"/x", {{"a", " "}, {" ", "v"}, {"b", ""}, {"c", " 1 "}}, "http://hub.test/x?c=+1+"},
      {"/x", {{"a", ""}}, "http://hub.test/x"},
      // Byte order of keys ("B" before "a"), form escaping of keys and values.
      {"/x",
       {{"a", "x y&z=1/é"}, {"B", "~-._"}, {"k k", "+"}},
       "http://hub.test/x?B=~-._&a=x+y%26z%3D1%2F%C3%A9&k+k=%2B"},
  };
  // The path is streamed on failure so the failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(officialHubAPIURL(c.path, c.query), c.want) << c.path;
}

TEST_F(HubURL, VersionQuerySendsTheThreeKeysInOrder) {
  detail::set_hub_base_for_tests("https://hub.test");
  auto q = hub_version_query();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q.at("product"), "zembrite");
  EXPECT_EQ(q.at("current"), core::get_build_version());
  EXPECT_EQ(q.at("release"), core::get_build_date());
  // The build date is expected to be exactly eight characters, the same text that follows release=
  // in the address below.
  EXPECT_EQ(q.at("release").size(), 8u);
  // The map sorts the keys as current, product, release, which is the order in the expected
  // string.
  EXPECT_EQ(officialHubAPIURL("/api/v1/version", q),
            "https://hub.test/api/v1/version?current=" + core::get_build_version() +
                "&product=zembrite&release=" + core::get_build_date());
}

TEST_F(HubURL, WithoutSeamUsesTheInstallationsHub) {
  // Mirrors the fallback the builder must follow: trailing slashes are stripped from the
  // configured hub base, and the brand address is used when nothing is left.
  std::string base = core::officialHubBaseURL();
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) base = core::GetBrandURL();
  EXPECT_EQ(officialHubAPIURL("/api/v1/notices", {}), base + "/api/v1/notices");
}

TEST(HubEnvelope, Decodes) {
  // The data member stays JSON, so nested values such as the two-element array remain readable.
  auto e = decode_hub_envelope(R"({"success":true,"message":"hi","data":{"latest":"1.2.3","n":[1,2]}})");
  ASSERT_TRUE(e.has_value()) << e.error().message;
  EXPECT_TRUE(e->success);
  EXPECT_EQ(e->message, "hi");
  EXPECT_EQ(e->data.value("latest", ""), "1.2.3");
  EXPECT_EQ(e->data["n"].size(), 2u);

  // A missing data member decodes to a null JSON value instead of refusing the envelope.
  auto bare = decode_hub_envelope(R"({"success":false})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->success);
  EXPECT_TRUE(bare->data.is_null());

  // A message that is not a string reads as empty; the rest of the envelope is still accepted.
  auto null_data = decode_hub_envelope(R"({"success":true,"data":null,"message":5})");
  ASSERT_TRUE(null_data.has_value());
  EXPECT_TRUE(null_data->data.is_null());
  EXPECT_EQ(null_data->message, "");
}

TEST(HubEnvelope, RefusesWhatIsNotAnObject) {
  // A hundred nested arrays inside an object: the text is well-formed JSON, yet the decoder
  // refuses it, so nesting depth is bounded.
  std::string deep(100, '[');
  deep += std::string(100, ']');
  // Each body is refused for a different reason: empty, a top level that is not an object, an
  // unclosed object, text that is not JSON, or trailing text after a complete object.
  for (std::string_view body : {"", "[]", "\"x\"", "null", "{\"success\":true", "<html>", "{\"a\":1}x"})
    EXPECT_FALSE(decode_hub_envelope(body).has_value()) << body;
  EXPECT_FALSE(decode_hub_envelope("{\"d\":" + deep + "}").has_value());
}

}  // namespace
}  // namespace zb::admin::hub

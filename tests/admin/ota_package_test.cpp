// The package query against a loopback fake hub: the address it asks, the offer it makes of a
// good reply, and the administrator's text for every reply it refuses.
#include "admin/hub/ota_package.h"

#include <gtest/gtest.h>

#include <functional>

#include "admin/hub/hub_detail.h"
#include "core/brand.h"
#include "core/i18n.h"
#include "support/hub/fake_hub.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/url.h"

namespace zb::admin::hub {
namespace {

// A public address literal: judged by the policy without a name lookup, never fetched here.
constexpr const char* kPackageBase = "https://93.184.215.14/dl/";

// The hub base points at the fake hub's origin for every test and is cleared afterwards, so
// fetchHubOTAPackage asks the fake's /api/v1/version.
class OtaPackageQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::set_language_dir(std::string(ZB_SOURCE_DIR) + "/language");
    ASSERT_TRUE(core::InitLocales().has_value());
    detail::set_hub_base_for_tests(fake.origin() + "/");
  }
  void TearDown() override { detail::set_hub_base_for_tests(""); }

  // Each call replaces the version route. That route returns the given JSON body with the given
  // status, 200 unless stated.
  void answer(std::string body, int status = 200) {
    fake.route("/api/v1/version", [body = std::move(body), status](const test::HubRequest&) {
      return test::HubAnswer::json(body, status);
    });
  }
  // A version reply offering a package, with data's members changed by edit.
  std::string offer(const std::function<void(Json&)>& edit = {}) const {
    // The offer's digest is in upper case and its product is padded and upper-cased. A good reply
    // must therefore be normalised and matched without regard to case.
    Json data = {{"latest", "2.0.1"},
                 {"package_url", std::string(kPackageBase) + name},
                 {"package_sha256", std::string(64, 'A')},
                 {"package_size", 1234},
                 {"package_product", " " + util::to_upper(core::GetProductCode()) + " "}};
    if (edit) edit(data);
    return Json{{"success", true}, {"message", "ok"}, {"data", data}}.dump();
  }

  test::FakeHub fake;
  const std::string name = core::GetProductCode() + "-2.0.1.zip";
};

TEST_F(OtaPackageQueryTest, AsksTheVersionApiAndChecksTheOffer) {
  // The spaces around the package URL are trimmed before the URL is checked and returned.
  answer(offer([&](Json& d) { d["package_url"] = "  " + std::string(kPackageBase) + name + " "; }));
  auto p = fetchHubOTAPackage(false);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->URL, std::string(kPackageBase) + name);
  EXPECT_EQ(p->Filename, name);
  // The digest is returned in lower case, and the product is trimmed but keeps its case.
  EXPECT_EQ(p->SHA256, std::string(64, 'a'));
  EXPECT_EQ(p->Size, 1234);
  EXPECT_EQ(p->Product, util::to_upper(core::GetProductCode()));

  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/api/v1/version");
  // The installation's identity, blank values left out, keys in byte order.
  std::vector<std::string> keys;
  // Only the key of each "key=value" pair is kept, so the check covers which keys are sent and in
  // what order.
  for (const auto& pair : util::split(seen[0].query, "&")) keys.push_back(pair.substr(0, pair.find('=')));
  std::vector<std::string> want;
  // The current version and release date are sent only when they are not blank after trimming, and
  // product is always sent.
  if (!util::trim(core::get_build_version()).empty()) want.push_back("current");
  want.push_back("product");
  if (!util::trim(core::get_build_date()).empty()) want.push_back("release");
  EXPECT_EQ(keys, want) << seen[0].query;
  auto q = util::parse_query(seen[0].query);
  // The product is sent trimmed and in lower case.
  EXPECT_EQ(q.get("product"), util::to_lower(util::trim(core::GetProductCode())));
  if (!util::trim(core::get_build_version()).empty()) {
    EXPECT_EQ(q.get("current"), core::get_build_version());
  }
  if (!util::trim(core::get_build_date()).empty()) {
    EXPECT_EQ(q.get("release"), core::get_build_date());
  }
}

TEST_F(OtaPackageQueryTest, NameFromTheAddressWhenTheHubGivesNone) {
  // A blank package_filename counts as none given, so the name is taken from the package URL's
  // last segment.
  answer(offer([&](Json& d) { d["package_filename"] = "  "; }));
  auto p = fetchHubOTAPackage(false);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->Filename, name);
}

TEST_F(OtaPackageQueryTest, RefusedRepliesAndOffers) {
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"hub error status", offer(), 503, "The version service answered 503"},
      {"not JSON", "<html>", 200, "The version service's reply could not be read"},
      {"not an object", "[true]", 200, "The version service's reply could not be read"},
      {"success false", R"({"success":false,"data":{}})", 200,
       "The version service's reply could not be read"},
      {"success as text", R"({"success":"true","data":{}})", 200,
       "The version service's reply could not be read"},
      {"no data", R"({"success":true})", 200, "The version service's reply could not be read"},
      {"data null", R"({"success":true,"data":null})", 200, "The version service's reply could not be read"},
      {"data an array", R"({"success":true,"data":[]})", 200,
       "The version service's reply could not be read"},
      {"no package", R"({"success":true,"data":{"latest":"2.0.1"}})", 200,
       "No upgrade package is available for this product yet"},
      {"other product", offer([](Json& d) { d["package_product"] = "other"; }), 200,
       "The upgrade package is for another product"},
      {"short digest", offer([](Json& d) { d["package_sha256"] = "abc"; }), 200,
       "The hub gave no valid SHA-256 for the package"},
      {"other file name", offer([](Json& d) { d["package_filename"] = "other-2.0.1.zip"; }), 200,
       "The upgrade package's file name does not match this product"},
      {"private address", offer([&](Json& d) { d["package_url"] = "http://10.1.2.3/" + name; }), 200,
       "The upgrade package's download address is not valid (it must be a public http/https address)"},
      {"not http", offer([&](Json& d) { d["package_url"] = "ftp://93.184.215.14/" + name; }), 200,
       "The upgrade package's download address is not valid (it must be a public http/https address)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    answer(c.body, c.status);
    auto p = fetchHubOTAPackage(false);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, c.error);
  }
}

TEST_F(OtaPackageQueryTest, UnreachableHub) {
  // Nothing is expected to answer on port 1 of the loopback address. The message keeps its fixed
  // prefix and appends the connection error's own text.
  detail::set_hub_base_for_tests("http://127.0.0.1:1");
  auto p = fetchHubOTAPackage(false);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message.starts_with("Could not reach the update hub: ")) << p.error().message;
}

}  // namespace
}  // namespace zb::admin::hub

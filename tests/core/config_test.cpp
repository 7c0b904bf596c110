/*
 * Checks LoadConfig, which reads a JSON file, fills defaults, publishes the result process-wide
 * and may rewrite the file in canonical form; UpdateAndSave, which publishes and saves a mutator's
 * changes only when the mutator succeeds; and the accessors derived from the published
 * configuration. Every successful load replaces the published configuration, so checks that follow
 * a load see that file's values. The OAuth2 checks work on a Config value alone.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/brand.h"
#include "util/fs.h"
#include "util/json.h"

namespace zb::core {
namespace {

namespace fs = std::filesystem;

// Each test gets its own directory; mkdtemp fills in the XXXXXX of the writable array in place.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zb-config-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/config.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& text) { std::ofstream(path_) << text; }
  // Dereferences without a check, so the config file must exist when this is called.
  std::string read() { return *util::read_file(path_); }
  Json read_json() { return *util::json_parse(read()); }

  std::string dir_, path_;
};

TEST_F(ConfigFile, EmptyObjectGetsEveryDefaultAndIsRewritten) {
  write("{}");
  auto cfg = LoadConfig(path_);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
  const Config& c = **cfg;
  EXPECT_EQ(c.server.host, "0.0.0.0");
  EXPECT_EQ(c.server.port, 8311);
  EXPECT_EQ(c.database.host, "127.0.0.1");
  EXPECT_EQ(c.database.port, "3306");
  EXPECT_EQ(c.database.charset, "utf8mb4");
  EXPECT_EQ(c.database.collation, "utf8mb4_unicode_ci");
  EXPECT_EQ(c.app.name, "Zembrite");
  EXPECT_EQ(c.quota.default_max_sites, 3);
  EXPECT_EQ(c.quota.default_max_events_month, 100000);
  EXPECT_EQ(c.collect.max_body_bytes, 65536);
  EXPECT_EQ(c.collect.max_batch_events, 50);
  EXPECT_EQ(c.collect.rate_per_minute, 600);
  EXPECT_EQ(c.ipgeo.v4_xdb_path, "data/ip2region/ip2region_v4.xdb");
  EXPECT_EQ(c.ipgeo.v6_xdb_path, "data/ip2region/ip2region_v6.xdb");

  // The rewritten file spells out three-state flags as null and leaves out an unset oauth2 block.
  Json disk = read_json();
  EXPECT_EQ(disk["server"]["port"], 8311);
  EXPECT_TRUE(disk["app"].contains("register_enabled"));
  EXPECT_TRUE(disk["app"]["register_enabled"].is_null());
  EXPECT_EQ(disk["ipgeo"]["v6_xdb_path"], "data/ip2region/ip2region_v6.xdb");
  EXPECT_FALSE(disk.contains("oauth2"));
  // Blocks and keys in their canonical order, two-space indentation, final newline.
  std::string text = read();
  // Fourteen characters: the brace, a newline, two spaces, the quoted key, the colon and a space.
  EXPECT_EQ(text.substr(0, 14), "{\n  \"server\": ");
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::string> order;
  for (auto it = disk.begin(); it != disk.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"server", "database", "app", "admin", "quota", "collect",
                                             "ipgeo", "language"}));
  // The file holds secrets: owner-only.
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The 0777 mask keeps only the permission bits, dropping the file-type bits of st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Unknown keys and keys in another case do not trigger a rewrite; the text on disk stays byte for
// byte.
TEST_F(ConfigFile, FileWithBothAddressPathsIsNeverRewritten) {
  const std::string text =
      R"({"ipgeo":{"v4_xdb_path":"a.xdb","v6_xdb_path":"b.xdb"},"unknown":1,"SERVER":{"Port":9000}})";
  write(text);
  auto cfg = LoadConfig(path_);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ((*cfg)->server.port, 9000);  // keys match without regard to case
  EXPECT_EQ(read(), text);
}

// rfind with position 0 tests for a prefix; a value of the wrong JSON type is reported by its
// dotted path.
TEST_F(ConfigFile, ErrorsAreReturned) {
  EXPECT_FALSE(LoadConfig(dir_ + "/missing.json").has_value());
  write("{\"server\":");
  auto bad = LoadConfig(path_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message.rfind("config json: ", 0), 0u) << bad.error().message;
  write(R"({"server":{"port":"8311"}})");
  auto wrong = LoadConfig(path_);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().message.find("server.port"), std::string::npos) << wrong.error().message;
}

// The mutator changes its Config and then fails: neither the published configuration nor the file
// may show the change.
TEST_F(ConfigFile, UpdatePublishesAndFailedMutatorChangesNothing) {
  write(R"({"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
  ASSERT_TRUE(LoadConfig(path_).has_value());
  ConfigPtr before = GetConfig();
  std::string disk_before = read();
  auto r = UpdateAndSave([](Config& c) -> Result<void> {
    c.app.name = "changed";
    return fail("nope");
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "nope");
  EXPECT_EQ(GetConfig()->app.name, before->app.name);
  EXPECT_EQ(read(), disk_before);

  ASSERT_TRUE(UpdateAndSave([](Config& c) -> Result<void> {
                c.app.name = "My Stats";
                c.app.footer_show_dev_version = false;
                return {};
              }).has_value());
  EXPECT_EQ(GetConfig()->app.name, "My Stats");
  // ConfigPtr is a snapshot, so the pointer taken before the update still shows the old name.
  EXPECT_EQ(before->app.name, "Zembrite");  // snapshots handed out earlier keep their values
  Json disk = read_json();
  EXPECT_EQ(disk["app"]["name"], "My Stats");
  // An explicit false of a three-state flag survives the round trip.
  EXPECT_EQ(disk["app"]["footer_show_dev_version"], false);
  ASSERT_TRUE(LoadConfig(path_).has_value());
  EXPECT_FALSE(GetConfig()->app.IsFooterShowDevVersion());
}

TEST_F(ConfigFile, DerivedValues) {
  struct Case {
    const char* json;
    const char* addr;
  } cases[] = {
      {R"({"server":{"host":"127.0.0.1","port":9000}})", "127.0.0.1:9000"},
      {R"({"server":{"host":"0.0.0.0","port":9000}})", ":9000"},
      {R"({"server":{"port":-5}})", ":8311"},
      {R"({"server":{"host":"[::1]","port":80}})", "[::1]:80"},
  };
  for (const auto& c : cases) {
    write(c.json);
    auto cfg = LoadConfig(path_);
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(Addr(), c.addr) << c.json;
  }
  // The loop's last load is the one still published.
  EXPECT_EQ(GetConfig()->server.host, "[::1]");

  // app.site_url wins over admin.site_url and is trimmed of spaces and trailing slashes; the next
  // file, with no app.site_url, falls back to admin's.
  write(R"({"app":{"site_url":" https://stats.example/// "},"admin":{"site_url":"https://b.example/"}})");
  ASSERT_TRUE(LoadConfig(path_).has_value());
  EXPECT_EQ(SiteURL(), "https://stats.example");
  write(R"({"admin":{"site_url":"https://b.example/","username":"  root "}})");
  ASSERT_TRUE(LoadConfig(path_).has_value());
  EXPECT_EQ(SiteURL(), "https://b.example");
  EXPECT_EQ(AdminUsername(), "root");
  EXPECT_EQ(AppSiteKeywords(), "网站统计,行为分析,转化漏斗,Zembrite");
  // A relative path is trimmed and resolved under the config file's directory; a blank one gives
  // "".
  EXPECT_EQ(ResolveUnderConfigDir(" cache/x.json "), dir_ + "/cache/x.json");
  EXPECT_EQ(ResolveUnderConfigDir("  "), "");
}

// A blank name or any spelling of either brand's stock names gives the stock site name; other
// names are only trimmed.
TEST_F(ConfigFile, SiteNameStockAndOtherBrand) {
  for (const char* name : {"", "zembrite", "ZEMBRITE", "Kelvoranth", "kolvane", "Kelvoranth(KOLVANE)"}) {
    write(std::string(R"({"app":{"name":")") + name + "\"}}");
    ASSERT_TRUE(LoadConfig(path_).has_value());
    EXPECT_EQ(AppSiteName(), "Zembrite") << name;
  }
  write(R"({"app":{"name":" Acme Stats "}})");
  ASSERT_TRUE(LoadConfig(path_).has_value());
  EXPECT_EQ(AppSiteName(), "Acme Stats");
}

// An enabled oauth2 block turns local sign-in and registration off by default; enable_local_login
// wins over disable_local_login. OAuth2Ready stays null until every endpoint and credential is
// set, a blank userinfo_url counting as unset. The embed URL swaps "authorize" for "embed/session"
// and drops query and fragment.
TEST(OAuth2Switches, LocalSignInAndRegistration) {
  Config c;
  EXPECT_FALSE(c.DisableLocalLoginEffective());
  c.oauth2.emplace();
  c.oauth2->enabled = true;
  EXPECT_TRUE(c.DisableLocalLoginEffective());
  EXPECT_TRUE(c.DisableLocalRegisterEffective());
  c.oauth2->disable_local_login = true;
  c.oauth2->enable_local_login = true;
  EXPECT_FALSE(c.DisableLocalLoginEffective());
  c.oauth2->disable_local_register = false;
  EXPECT_FALSE(c.DisableLocalRegisterEffective());
  EXPECT_EQ(c.OAuth2Ready(), nullptr);
  c.oauth2->client_id = "id";
  c.oauth2->client_secret = "s";
  c.oauth2->authorize_url = "https://idp.example/oauth/authorize?x=1#f";
  c.oauth2->token_url = "https://idp.example/token";
  c.oauth2->redirect_uri = "https://me.example/oauth/callback";
  c.oauth2->userinfo_url = " ";
  EXPECT_EQ(c.OAuth2Ready(), nullptr);
  c.oauth2->userinfo_url = "https://idp.example/me";
  EXPECT_NE(c.OAuth2Ready(), nullptr);
  EXPECT_EQ(c.oauth2->SessionEmbedURLOrDerived(), "https://idp.example/oauth/embed/session");
  EXPECT_EQ(c.oauth2->ProviderOrDefault(), "varnok");
  EXPECT_EQ(c.oauth2->ScopesOrDefault(), "openid profile email");
}

// UpdateAndSave must fail with "config not loaded" before it touches the null mutator; the child
// maps the outcome to exit code 0 or 1.
TEST(ConfigUpdate, BeforeLoadFails) {
  // Runs in a freshly started copy of this program, where nothing has been loaded.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto r = UpdateAndSave(nullptr);
        std::exit(!r.has_value() && r.error().message == "config not loaded" && !GetConfig() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zb::core

#pragma once
// The sites suites run on a fresh database with the base schema, published as the process-wide
// handle; the installation's language packs and templates; a configuration of their own (with a
// fixed reference secret unless a test says otherwise); users with live login sessions; and a
// server with the sites routes behind the locale layer.
#include <gtest/gtest.h>

#include <string>

#include "core/config.h"
#include "core/db_handle.h"
#include "core/i18n.h"
#include "core/locale.h"
#include "core/page/render.h"
#include "core/project_root.h"
#include "core/web/session.h"
#include "db/convert.h"
#include "sites/routes.h"
#include "sites/site_ref.h"
#include "support/db/schema_db.h"
#include "support/http/test_server.h"
#include "support/temp_dir.h"
#include "util/url.h"

namespace zb::test {

inline constexpr std::string_view kSecret = "test-secret-of-the-sites-suite";
inline constexpr std::string_view kCSRF = "csrf-token-of-the-sites-suite";

struct Login {
  int64_t id = 0;
  std::string token;
  // The session cookies and the CSRF cookie.
  std::string cookies() const {
    return "zb_uid=" + std::to_string(id) + "; zb_token=" + token + "; zb_csrf=" + std::string(kCSRF);
  }
};

// Loads a configuration of its own from dir (config.json with the given app block).
inline void load_config(const test::TempDir& dir, const std::string& app_json) {
  dir.write("config.json", R"({"app":)" + app_json + R"(,"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
  ASSERT_TRUE(core::LoadConfig(dir.str() + "/config.json").has_value());
}

class SitesTest : public test::SchemaDbTest {
 protected:
  void SetUp() override {
    SchemaDbTest::SetUp();
    if (HasFatalFailure()) return;
    load_config(dir, R"({"site_url_secret":")" + std::string(kSecret) + R"("})");
    if (HasFatalFailure()) return;
    core::SetProjectRoot(ZB_SOURCE_DIR);
    core::set_language_dir(std::string(ZB_SOURCE_DIR) + "/language");
    ASSERT_TRUE(core::InitLocales().has_value());
    ASSERT_TRUE(core::ReloadTemplates().has_value());
    ASSERT_TRUE(core::InitDB(&config).has_value());
    alice = add_user("alice", 2);
    bob = add_user("bob", 0);
    register_routes();
    server.middleware = core::localeMiddleware;
    server.start();
  }
  void TearDown() override {
    server.stop();
    (void)core::CloseDB();
    core::SetProjectRoot("");
    SchemaDbTest::TearDown();
  }

  // The routes the server serves, registered before it starts.
  virtual void register_routes() { sites::RegisterSitesRoutes(server.router); }

  Login add_user(const std::string& name, int max_sites) {
    auto id = db->InsertPrepared("INSERT INTO zb_users (username, email, max_sites) VALUES (?, ?, ?)",
                                 {name, name + "@example.test", max_sites});
    EXPECT_TRUE(id.has_value());
    auto token = core::touchUserLoginToken(*id);
    EXPECT_TRUE(token.has_value());
    return {*id, *token};
  }

  // A site row written directly; returns its id.
  int64_t add_site(const Login& owner, const std::string& name, bool deleted = false, int64_t id = 0) {
    std::string key = "sk_" + name + std::to_string(owner.id);
    auto r = db->InsertPrepared(
        "INSERT INTO zb_sites (id, user_id, site_key, name, domain, created_at, deleted_at, status) "
        "VALUES (NULLIF(?, 0), ?, ?, ?, 'example.com', 1700000000, ?, ?)",
        {id, owner.id, key, name, deleted ? db::Value(int64_t{1700000500}) : db::Value(), deleted ? 0 : 1});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? *r : 0;
  }

  static std::string ref(int64_t id) { return sites::EncodeSiteRef(id).value_or("?"); }

  test::HttpReply send(const std::string& method, const std::string& target, const Login* who,
                       const std::string& form = "", test::HeaderList extra = {}) {
    test::HeaderList h = std::move(extra);
    if (who) h.push_back({"Cookie", who->cookies()});
    if (method == "POST") h.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    auto r = server.request(method, target, h, form);
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r ? *r : test::HttpReply{};
  }

  // A form body with the CSRF token first, then the given pairs.
  static std::string form(std::initializer_list<std::pair<std::string, std::string>> pairs) {
    std::string out = "csrf_token=" + std::string(kCSRF);
    for (const auto& [k, v] : pairs) out += "&" + util::query_escape(k) + "=" + util::query_escape(v);
    return out;
  }

  db::Row site_row(int64_t id) { return row("SELECT * FROM zb_sites WHERE id = ?", {id}); }

  test::TempDir dir;
  test::TestServer server;
  Login alice, bob;
};

inline const test::HeaderList kJSON = {{"X-Requested-With", "XMLHttpRequest"}};

}  // namespace zb::test

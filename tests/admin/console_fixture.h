#pragma once
// The console suites run the admin routes behind the locale layer on a fresh database with the
// base schema (published as the process-wide handle), the installation's templates and language
// packs, a configuration file of their own in a temporary working directory, and three accounts
// with live sessions: the console administrator, a member, and a second group-1 account whose
// name is not the administrator's.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "admin/routes.h"
#include "core/config.h"
#include "core/db_handle.h"
#include "core/i18n.h"
#include "core/locale.h"
#include "core/page/render.h"
#include "core/project_root.h"
#include "core/web/session.h"
#include "db/convert.h"
#include "support/db/schema_db.h"
#include "support/http/test_server.h"
#include "support/temp_dir.h"
#include "util/json.h"
#include "util/url.h"

namespace zb::admin::testing {

inline constexpr std::string_view kCSRF = "csrf-token-of-the-console-suite";

struct Login {
  int64_t id = 0;
  std::string token;
  std::string cookies() const {
    return "zb_uid=" + std::to_string(id) + "; zb_token=" + token + "; zb_csrf=" + std::string(kCSRF);
  }
};

inline const test::HeaderList kJSON = {{"X-Requested-With", "XMLHttpRequest"}};

class ConsoleTest : public test::SchemaDbTest {
 protected:
  void SetUp() override {
    SchemaDbTest::SetUp();
    if (HasFatalFailure()) return;
    cwd = std::make_unique<test::ScopedCwd>(dir.path());
    write_config(R"({"app":{"name":"Acme Insights"},"admin":{"username":"admin"},)"
                 R"("ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
    if (HasFatalFailure()) return;
    core::SetProjectRoot(ZB_SOURCE_DIR);
    core::set_language_dir(std::string(ZB_SOURCE_DIR) + "/language");
    ASSERT_TRUE(core::InitLocales().has_value());
    ASSERT_TRUE(core::ReloadTemplates().has_value());
    ASSERT_TRUE(core::InitDB(&config).has_value());
    admin = add_user("admin", 1);
    member = add_user("mei", 4);
    other_gid1 = add_user("root", 1);
    RegisterAdminRoutes(server.router);
    server.middleware = core::localeMiddleware;
    server.start();
  }
  void TearDown() override {
    server.stop();
    (void)core::CloseDB();
    core::SetProjectRoot("");
    cwd.reset();
    SchemaDbTest::TearDown();
  }

  // config.json in the working directory, with this test's database block added.
  void write_config(const std::string& json) {
    auto decoded = core::decode_config(json);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    core::Config c = *decoded;
    c.database = config.database;
    dir.write("config.json", core::encode_config(c));
    auto loaded = core::LoadConfig(dir.str() + "/config.json");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  }

  // The suite's configuration with the language switch on: a request names its language with ?lang=.
  void allow_language_switch() {
    write_config(R"({"app":{"name":"Acme Insights"},"admin":{"username":"admin"},)"
                 R"("language":{"default":"en","enable_switch":true},)"
                 R"("ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
  }

  Login add_user(const std::string& name, int gid) {
    auto id =
        db->InsertPrepared("INSERT INTO zb_users (username, email, gid, created_at) VALUES (?, ?, ?, ?)",
                           {name, name + "@example.test", gid, int64_t{1700000000}});
    EXPECT_TRUE(id.has_value());
    auto token = core::touchUserLoginToken(*id);
    EXPECT_TRUE(token.has_value());
    return {*id, *token};
  }

  test::HttpReply send(const std::string& method, const std::string& target, const Login* who,
                       const std::string& body = "", test::HeaderList extra = {}) {
    test::HeaderList h = std::move(extra);
    if (who) h.push_back({"Cookie", who->cookies()});
    if (method == "POST") h.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    auto r = server.request(method, target, h, body);
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r ? *r : test::HttpReply{};
  }

  // A form body with the CSRF token first, then the given pairs.
  static std::string form(std::initializer_list<std::pair<std::string, std::string>> pairs,
                          std::string_view csrf = kCSRF) {
    std::string out = "csrf_token=" + std::string(csrf);
    for (const auto& [k, v] : pairs) out += "&" + util::query_escape(k) + "=" + util::query_escape(v);
    return out;
  }

  static Json body_json(const test::HttpReply& r) {
    auto j = util::json_parse(r.body);
    EXPECT_TRUE(j.has_value()) << r.body;
    return j ? *j : Json();
  }

  int64_t audit_count(const std::string& action) {
    return scalar("SELECT COUNT(*) FROM zb_audit_logs WHERE action = ?", {action});
  }

  test::TempDir dir;
  std::unique_ptr<test::ScopedCwd> cwd;
  test::TestServer server;
  Login admin, member, other_gid1;
};

}  // namespace zb::admin::testing

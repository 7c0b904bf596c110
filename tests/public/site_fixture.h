#pragma once
// The public site over a real socket: a project root in a temporary working directory (the
// source tree's templates, static files and language packs linked in, the install marker, a
// configuration file), a fresh database with the base schema as the process-wide handle, the
// whole handler chain in front of the public routes, and three accounts with live sessions: the
// console administrator, a member and a second group-1 account that is not the administrator.
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "core/config.h"
#include "core/db_handle.h"
#include "core/i18n.h"
#include "core/page/render.h"
#include "core/project_root.h"
#include "core/web/handler_chain.h"
#include "core/web/middleware.h"
#include "core/web/session.h"
#include "public/detail.h"
#include "public/routes.h"
#include "support/db/logins.h"
#include "support/db/schema_db.h"
#include "support/http/test_server.h"
#include "support/temp_dir.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/url.h"

namespace zb::pub::testing {

inline constexpr std::string_view kCSRF = "csrf-token-of-the-public-suite";

using test::Login;

inline const test::HeaderList kJSON = {{"X-Requested-With", "XMLHttpRequest"}};

class PublicSiteTest : public test::SchemaDbTest {
 protected:
  void SetUp() override {
    SchemaDbTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* part : {"template", "static", "language"})
      std::filesystem::create_directory_symlink(std::filesystem::path(ZB_SOURCE_DIR) / part,
                                                dir.path() / part);
    dir.write("cache/install.lock", "installed\n");
    cwd = std::make_unique<test::ScopedCwd>(dir.path());
    write_config(R"({"app":{"name":"Acme Insights","site_url":"https://stats.acme.test/"},)"
                 R"("admin":{"username":"admin"},"language":{"default":"en","enable_switch":true},)"
                 R"("ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
    if (HasFatalFailure()) return;
    core::SetProjectRoot(dir.str());
    core::set_language_dir(dir.str() + "/language");
    ASSERT_TRUE(core::InitLocales().has_value());
    ASSERT_TRUE(core::ReloadTemplates().has_value());
    ASSERT_TRUE(core::InitDB(&config).has_value());
    detail::reset_caches();
    LoadPublicSettings();
    admin = add_user("admin", 1);
    member = add_user("mei", 4);
    other_gid1 = add_user("root", 1);
    RegisterPublicRoutes(server.router);
    server.middleware = core::build_handler_chain;
    server.options.own_reply_headers = core::set_security_headers;
    server.start();
  }
  void TearDown() override {
    server.stop();
    detail::reset_caches();
    if (auto c = core::CloseDB(); !c) ADD_FAILURE() << c.error().message;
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

  Login add_user(const std::string& name, int gid) { return test::add_login(*db, name, gid, kCSRF); }

  test::HttpReply send(const std::string& method, const std::string& target, const Login* who = nullptr,
                       const std::string& body = "", test::HeaderList extra = {}) {
    test::HeaderList h = std::move(extra);
    if (who) h.push_back({"Cookie", who->cookies()});
    bool typed = false;
    for (const auto& [k, v] : h) typed = typed || util::iequals(k, "Content-Type");
    if (method == "POST" && !typed) h.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    auto r = server.request(method, target, h, body);
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r ? *r : test::HttpReply{};
  }
  test::HttpReply get(const std::string& target, const Login* who = nullptr, test::HeaderList extra = {}) {
    return send("GET", target, who, "", std::move(extra));
  }

  // A form body with the CSRF token first, then the given pairs.
  static std::string form(std::initializer_list<std::pair<std::string, std::string>> pairs,
                          std::string_view csrf = kCSRF) {
    return test::csrf_form(csrf, pairs);
  }

  static Json body_json(const test::HttpReply& r) {
    auto j = util::json_parse(r.body);
    EXPECT_TRUE(j.has_value()) << r.body;
    return j ? *j : Json();
  }

  std::string read(const std::string& relative) {
    auto t = util::read_file(dir.path() / relative);
    return t ? *t : "<missing>";
  }
  bool exists(const std::string& relative) { return std::filesystem::exists(dir.path() / relative); }

  int64_t audit_count(const std::string& action) {
    return scalar("SELECT COUNT(*) FROM zb_audit_logs WHERE action = ?", {action});
  }

  test::TempDir dir;
  std::unique_ptr<test::ScopedCwd> cwd;
  test::TestServer server;
  Login admin, member, other_gid1;
};

}  // namespace zb::pub::testing

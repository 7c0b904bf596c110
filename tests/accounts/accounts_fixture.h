#pragma once
// The account pages against a fresh database and a real socket: an installed project root with
// the source tree's templates and language packs, the full handler chain, and a small browser
// that keeps cookies.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "accounts/captcha.h"
#include "accounts/routes.h"
#include "core/config.h"
#include "core/db_handle.h"
#include "core/i18n.h"
#include "core/project_root.h"
#include "core/web/handler_chain.h"
#include "core/web/session.h"
#include "db/convert.h"
#include "support/db/schema_db.h"
#include "support/http/test_server.h"
#include "support/temp_dir.h"
#include "util/strings.h"
#include "util/url.h"

namespace zb::accounts::testing {

// A browser of one client address (sent as X-Forwarded-For, which the server trusts from the
// loopback peer): it keeps the cookies the server sets and sends them back.
class Browser {
 public:
  Browser(uint16_t port, std::string address) : port_(port), address_(std::move(address)) {}

  Result<test::HttpReply> get(const std::string& target, test::HeaderList extra = {}) {
    return send("GET", target, std::move(extra), "");
  }
  Result<test::HttpReply> post(const std::string& target, const util::Values& form,
                               test::HeaderList extra = {}) {
    extra.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    return send("POST", target, std::move(extra), form.encode());
  }

  // Signs out as the page's button does: a POST with the form token.
  Result<test::HttpReply> sign_out() {
    util::Values f;
    f.set("csrf_token", cookie("zb_csrf"));
    return post("/logout", f);
  }

  std::string cookie(const std::string& name) const {
    auto it = jar_.find(name);
    return it == jar_.end() ? "" : it->second;
  }
  void set_cookie(const std::string& name, const std::string& value) { jar_[name] = value; }
  void drop_cookie(const std::string& name) { jar_.erase(name); }

  // A fresh captcha: the key from the API and its code read from the store of this process.
  std::pair<std::string, std::string> captcha() {
    auto r = get("/api/captcha");
    EXPECT_TRUE(r && r->status == 200);
    if (!r) return {};
    std::string body = r->body;
    size_t k = body.find("\"key\":\"");
    EXPECT_NE(k, std::string::npos);
    std::string key = body.substr(k + 7, 32);
    auto code = GetCaptchaStore().Get(key);
    EXPECT_TRUE(code.has_value());
    return {key, code.value_or("")};
  }

  // The form fields every sign-in form carries: the CSRF token and a solved captcha.
  util::Values form(std::initializer_list<std::pair<const char*, std::string>> fields, bool solve = true) {
    util::Values v;
    v.set("csrf_token", cookie("zb_csrf"));
    if (solve) {
      auto [key, code] = captcha();
      v.set("captcha_key", key);
      v.set("captcha", code);
    }
    for (const auto& [k, val] : fields) v.set(k, val);
    return v;
  }

 private:
  Result<test::HttpReply> send(const std::string& method, const std::string& target, test::HeaderList h,
                               const std::string& body) {
    h.push_back({"X-Forwarded-For", address_});
    std::string cookies;
    for (const auto& [k, v] : jar_) cookies += (cookies.empty() ? "" : "; ") + k + "=" + v;
    if (!cookies.empty()) h.push_back({"Cookie", cookies});
    auto r = test::http_request(port_, method, target, h, body);
    if (r) keep(*r);
    return r;
  }
  void keep(const test::HttpReply& r) {
    for (const auto& line : r.header_values("Set-Cookie")) {
      std::string pair = line.substr(0, line.find(';'));
      size_t eq = pair.find('=');
      std::string name = pair.substr(0, eq), value = eq == std::string::npos ? "" : pair.substr(eq + 1);
      if (line.find("Max-Age=0") != std::string::npos)
        jar_.erase(name);
      else
        jar_[name] = value;
    }
  }

  uint16_t port_;
  std::string address_;
  std::map<std::string, std::string> jar_;
};

class AccountsTest : public test::SchemaDbTest {
 protected:
  void SetUp() override {
    SchemaDbTest::SetUp();
    if (HasFatalFailure()) return;
    // An installed project root: the source tree's templates, static files and packs.
    for (const char* part : {"template", "static", "language"})
      std::filesystem::create_directory_symlink(std::filesystem::path(ZB_SOURCE_DIR) / part,
                                                dir.path() / part);
    dir.write("cache/install.lock", "installed\n");
    core::SetProjectRoot(dir.str());
    core::set_language_dir(dir.str() + "/language");
    ASSERT_TRUE(core::InitLocales().has_value());
    load_config("");
    ASSERT_TRUE(core::InitDB(&config).has_value());
    RegisterAccountsRoutes(server.router);
    // Stand-ins for the pages the sign-in leads to.
    server.router.handle("GET /user/dashboard", [](http::Request& r, http::Response& w) {
      if (auto u = core::requireLogin(w, r)) w.body = "dashboard of " + u->Username;
    });
    server.router.handle("GET /admin", [](http::Request& r, http::Response& w) {
      if (auto u = core::requireAdmin(w, r)) w.body = "console of " + u->Username;
    });
    server.middleware = core::build_handler_chain;
    server.start();
  }
  void TearDown() override {
    server.stop();
    if (auto c = core::CloseDB(); !c) ADD_FAILURE() << c.error().message;
    core::SetProjectRoot("");
    SchemaDbTest::TearDown();
  }

  // Loads a configuration with the given extra top-level members (",\"app\":{...}").
  void load_config(const std::string& extra) {
    dir.write(
        "config.json",
        R"({"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"},"language":{"default":"en"},"quota":{"default_max_sites":7,)"
        R"("default_max_events_month":7000})" +
            extra + "}");
    auto c = core::LoadConfig(dir.str() + "/config.json");
    ASSERT_TRUE(c.has_value()) << c.error().message;
  }

  // Each test signs in from addresses of its own, so the limiter's counts never meet.
  Browser browser(const std::string& address = "") {
    return Browser(server.port(), address.empty() ? next_address() : address);
  }
  std::string next_address() {
    static int n = 0;
    ++n;
    return "198.51." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
  }

  // A browser that has fetched the page (and so holds the CSRF cookie).
  Browser opened(const std::string& page, const std::string& address = "") {
    Browser b = browser(address);
    auto r = b.get(page);
    EXPECT_TRUE(r && r->status == 200) << page;
    return b;
  }

  // An account made through the registration form; the browser stays signed in.
  int64_t register_user(Browser& b, const std::string& name, const std::string& password,
                        const std::string& email = "") {
    if (b.cookie("zb_csrf").empty()) {
      EXPECT_TRUE(b.get("/register"));
    }
    auto r = b.post("/register", b.form({{"username", name}, {"email", email}, {"password", password}}));
    EXPECT_TRUE(r && r->status == 302) << (r ? r->body : r.error().message);
    return scalar("SELECT id FROM zb_users WHERE username=?", {name});
  }

  // The text of the page's error box ("" when it is hidden).
  static std::string page_error(const test::HttpReply& r) {
    size_t at = r.body.find("data-auth-error");
    if (at == std::string::npos) return "<no error box>";
    size_t open = r.body.find('>', at);
    std::string tag = r.body.substr(at, open - at);
    if (tag.find("hidden") != std::string::npos) return "";
    return r.body.substr(open + 1, r.body.find("</div>", open) - open - 1);
  }
  // The translation the page shows for a key (the pack texts of errors need no escaping).
  static std::string text(const std::string& key) {
    std::string t = core::TL("en", key);
    EXPECT_EQ(t.find_first_of("<>&\"'"), std::string::npos) << key;
    return t;
  }

  int64_t users() { return scalar("SELECT COUNT(*) FROM zb_users"); }

  test::TempDir dir;
  test::TestServer server;
};

}  // namespace zb::accounts::testing

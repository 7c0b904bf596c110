// The site routes over a real socket against the real MariaDB: ownership on every route, the
// guards, the form rules, the quota, the replies of a save, the snippet, soft delete and the
// sites page.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pipeline/tracker/sdk.h"
#include "sites/site_editor.h"
#include "support/sites/sites_fixture.h"
#include "util/json.h"

namespace zb::sites {
namespace {

using test::kJSON;
using test::Login;

// When the body is not JSON, the failure is recorded and an empty Json is returned, so the test
// keeps running and its later checks fail on their own.
Json parse(const test::HttpReply& r) {
  auto j = util::json_parse(r.body);
  EXPECT_TRUE(j.has_value()) << r.body;
  return j ? *j : Json();
}

class SitesRoutes : public test::SitesTest {
 protected:
  int64_t count_sites(const Login& who) {
    // A site counts as live when deleted_at is NULL or 0; both values occur for rows that are not
    // deleted.
    return scalar(
        "SELECT COUNT(*) FROM zb_sites WHERE user_id = ? AND (deleted_at IS NULL OR deleted_at = 0)",
        {who.id});
  }
  // Creates a site through the API; the reply's payload.
  Json create(const Login& who, std::initializer_list<std::pair<std::string, std::string>> fields) {
    // Callers get the data member of the reply, after the status has been checked to be 200.
    auto r = send("POST", "/api/user/sites", &who, form(fields));
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r)["data"];
  }
};

// Another user's site, a deleted one and an undecodable reference all get the same 404, and each
// route keeps the reply format of its kind.
TEST_F(SitesRoutes, NoUserReachesAnotherUsersSiteOrADeletedOne) {
  int64_t own = add_site(alice, "own");
  int64_t foreign = add_site(bob, "foreign");
  int64_t deleted = add_site(alice, "deleted", true);
  struct Target {
    const char* what;
    std::string ref;
  } targets[] = {
      {"another user's site", ref(foreign)},
      {"a deleted site", ref(deleted)},
      {"an undecodable reference", "not-a-reference"},
  };
  struct Route {
    const char* method;
    std::string path;  // {ref} replaced
    bool json;         // 404 as the JSON envelope, else the plain page
  } routes[] = {
      {"GET", "/user/sites/{ref}/edit", false},     {"POST", "/user/sites/{ref}/edit", false},
      {"POST", "/user/sites/{ref}/delete", true},   {"GET", "/user/sites/{ref}/embed", false},
      {"GET", "/api/user/sites/{ref}", true},       {"POST", "/api/user/sites/{ref}", true},
      {"GET", "/api/user/sites/{ref}/embed", true},
  };
  // Replaces the first "{ref}" (5 characters) in the path with the given reference.
  auto path = [](std::string p, const std::string& r) { return p.replace(p.find("{ref}"), 5, r); };
  std::string body = form({{"name", "taken over"}, {"domain", "evil.example"}});
  for (const auto& t : targets) {
    for (const auto& route : routes) {
      // The same form body goes to every route, GETs included, so any write that slipped through
      // would show in the rows checked below.
      auto r = send(route.method, path(route.path, t.ref), &alice, body);
      EXPECT_EQ(r.status, 404) << t.what << ": " << route.method << " " << route.path;
      if (route.json)
        EXPECT_EQ(r.body, "{\"success\":false,\"error_code\":404,\"message\":\"not found\"}\n") << route.path;
      else
        EXPECT_EQ(r.body, "404 page not found\n") << route.path;
    }
  }
  // Nothing of the other rows changed.
  EXPECT_EQ(db::toStr(site_row(foreign)["name"]), "foreign");
  EXPECT_TRUE(db::is_null(site_row(foreign)["deleted_at"]));
  EXPECT_EQ(db::toStr(site_row(deleted)["name"]), "deleted");
  // No refused request leaves an audit row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_audit_logs"), 0);

  // The same routes on the user's own site.
  std::string mine = ref(own);
  // The page routes for editing and the snippet answer by redirecting to the list, naming the site
  // in the query.
  EXPECT_EQ(send("GET", path("/user/sites/{ref}/edit", mine), &alice).header("Location"),
            "/user/sites?edit=" + mine);
  EXPECT_EQ(send("GET", path("/user/sites/{ref}/embed", mine), &alice).header("Location"),
            "/user/sites?embed=" + mine);
  EXPECT_EQ(send("GET", path("/api/user/sites/{ref}", mine), &alice).status, 200);
  EXPECT_EQ(send("GET", path("/api/user/sites/{ref}/embed", mine), &alice).status, 200);
  EXPECT_EQ(send("POST", path("/api/user/sites/{ref}", mine), &alice, body).status, 200);
  auto edit = send("POST", path("/user/sites/{ref}/edit", mine), &alice,
                   form({{"name", "renamed"}, {"domain", "a.example"}}));
  EXPECT_EQ(edit.status, 302);
  EXPECT_EQ(edit.header("Location"), "/user/sites?saved=" + mine);  // the list confirms the edit
  EXPECT_EQ(db::toStr(site_row(own)["name"]), "renamed");
  // A form delete without a JSON Accept answers with a redirect to the list. The same delete as a
  // JSON request gets the success envelope instead.
  auto del = send("POST", path("/user/sites/{ref}/delete", mine), &alice, form({}));
  EXPECT_EQ(del.status, 302);
  EXPECT_EQ(del.header("Location"), "/user/sites");
}

TEST_F(SitesRoutes, GuardsAndCSRF) {
  std::string mine = ref(add_site(alice, "own"));
  const char* login_routes[][2] = {
      {"GET", "/user/sites"},         {"GET", "/user/sites/add"},     {"POST", "/user/sites/add"},
      {"GET", "/user/sites/R/edit"},  {"POST", "/user/sites/R/edit"}, {"POST", "/user/sites/R/delete"},
      {"GET", "/user/sites/R/embed"}, {"GET", "/api/user/sites/R"},   {"POST", "/api/user/sites"},
      {"POST", "/api/user/sites/R"},
  };
  // Each page and API route redirects a visitor without a login to the login page. The snippet API
  // is the exception and answers 401 JSON.
  for (const auto& [method, raw] : login_routes) {
    std::string p = raw;
    // The letter after "/R" becomes the reference: "/user/sites/R/edit" turns into
    // "/user/sites/<ref>/edit".
    if (auto at = p.find("/R"); at != std::string::npos) p.replace(at + 1, 1, mine);
    auto r = send(method, p, nullptr, form({{"name", "x"}, {"domain", "x.example"}}));
    EXPECT_EQ(r.status, 302) << method << " " << p;
    EXPECT_TRUE(r.header("Location").starts_with("/login?redirect=")) << p;
  }
  auto embed = send("GET", "/api/user/sites/" + mine + "/embed", nullptr);
  EXPECT_EQ(embed.status, 401);
  EXPECT_EQ(embed.body, "{\"success\":false,\"error_code\":401,\"message\":\"unauthorized\"}\n");

  std::string err = core::TL("en", "err_csrf");
  std::string no_token = "name=x&domain=x.example";
  // A plain form post without a token gets 403 with the translated text as plain text.
  auto page = send("POST", "/user/sites/add", &alice, no_token);
  EXPECT_EQ(page.status, 403);
  EXPECT_EQ(page.body, err + "\n");
  EXPECT_EQ(page.header("Content-Type"), "text/plain; charset=utf-8");
  for (const std::string& p :
       {std::string("/user/sites/add"), std::string("/api/user/sites"), "/user/sites/" + mine + "/delete"}) {
    // A wrong token on a JSON request gets the same text inside the JSON envelope. None of these
    // posts creates a site.
    auto r = send("POST", p, &alice, "csrf_token=wrong&name=x&domain=x.example", kJSON);
    EXPECT_EQ(r.status, 403) << p;
    EXPECT_EQ(parse(r)["message"], err) << p;
  }
  EXPECT_EQ(count_sites(alice), 1);
}

TEST_F(SitesRoutes, FormRules) {
  struct Case {
    std::string value;
    double rate, heat;
  } rates[] = {
      {"0", 1, 0.2},   {"-1", 1, 0.2},  {"1.5", 1, 0.2},   {"", 1, 0.2},
      {"abc", 1, 0.2}, {"nan", 1, 0.2}, {"0.5", 0.5, 0.5}, {"1", 1, 1},
  };
  Login carol = add_user("carol", 0);
  for (const auto& c : rates) {
    Json site = create(carol, {{"name", "rates " + c.value},
                               {"domain", "r.example"},
                               {"sample_rate", c.value},
                               {"heat_sample_rate", c.value}});
    db::Row row = site_row(site["id"].get<int64_t>());
    EXPECT_DOUBLE_EQ(std::get<double>(row["sample_rate"]), c.rate) << c.value;
    EXPECT_DOUBLE_EQ(std::get<double>(row["heat_sample_rate"]), c.heat) << c.value;
  }
  struct Flag {
    std::string value;
    int64_t want;
  } flags[] = {{"1", 1}, {"on", 0}, {"true", 0}, {"", 0}, {" 1", 0}};
  for (const auto& f : flags) {
    Json site = create(carol, {{"name", "flags"},
                               {"domain", "f.example"},
                               {"collect_enabled", f.value},
                               {"exclude_bots_default", f.value}});
    EXPECT_EQ(site["collect_enabled"], f.want) << f.value;
    EXPECT_EQ(site["exclude_bots_default"], f.want) << f.value;
  }
  Json defaults = create(
      carol, {{"name", "  padded  "}, {"domain", " HTTPS://WWW.Example.COM:8443/path "}, {"timezone", "  "}});
  EXPECT_EQ(defaults["name"], "padded");
  EXPECT_EQ(defaults["domain"], "www.example.com");
  EXPECT_EQ(defaults["timezone"], "Asia/Shanghai");

  // At the limits: a name of 128 characters (two bytes each), known zones, 100 hosts.
  std::string long_name;
  // The name limit counts characters, not bytes: 128 of these 256 bytes pass, while the
  // 129-character name below is refused.
  for (int i = 0; i < 128; ++i) long_name += "\xc3\xa9";
  auto host_lines = [](int n) {
    std::string lines;
    for (int i = 0; i < n; ++i) lines += "h" + std::to_string(i) + ".example\n";
    return lines;
  };
  EXPECT_EQ(create(carol, {{"name", long_name}, {"domain", "a.example"}})["name"], long_name);
  // Zone names are checked against the known zones, so three-part names and the alias PRC pass
  // while offsets and paths do not.
  for (const char* zone : {"UTC", "Europe/Berlin", "America/Argentina/Buenos_Aires", "PRC"})
    EXPECT_EQ(create(carol, {{"name", "z"}, {"domain", "a.example"}, {"timezone", zone}})["timezone"], zone);
  EXPECT_EQ(create(carol, {{"name", "hosts"}, {"origins", host_lines(100)}})["origins_list"].size(), 100u);

  // Each case is refused with its own translation key. The API answers 400 with the message, while
  // the form route goes back to the add form with err=1. No case creates a row.
  struct Bad {
    const char* what;
    std::string body;
    std::string key;
  } bad[] = {
      {"empty name", form({{"name", "  "}, {"domain", "a.example"}}), "err_site_name"},
      {"no usable host", form({{"name", "x"}, {"domain", ""}, {"origins", " \n\n  \n"}}), "err_site_origin"},
      {"host lines that are no host",
       form({{"name", "x"}, {"origins", "null\nuser@evil.example\n\"><img src=x onerror=alert(1)>.example"}}),
       "err_site_origin"},
      {"a domain with markup", form({{"name", "x"}, {"domain", "\"><img src=x onerror=alert(1)>.example"}}),
       "err_site_domain"},
      {"a domain with a space", form({{"name", "x"}, {"domain", "a b.example"}, {"origins", "ok.example"}}),
       "err_site_domain"},
      {"a domain that names no host", form({{"name", "x"}, {"domain", "https://user@a.example/"}}),
       "err_site_domain"},
      {"a domain that is a script address", form({{"name", "x"}, {"domain", "javascript:alert(1)"}}),
       "err_site_domain"},
      {"a domain that is a data address",
       form({{"name", "x"}, {"domain", "data:text/html,<script>alert(1)</script>"}}), "err_site_domain"},
      {"a domain of a tab and a scheme", form({{"name", "x"}, {"domain", "\tjavascript:alert(1)"}}),
       "err_site_domain"},
      {"a name of 129 characters", form({{"name", long_name + "\xc3\xa9"}, {"domain", "a.example"}}),
       "err_site_name_invalid"},
      {"a name that is no UTF-8", form({{"name", "caf\xe9"}, {"domain", "a.example"}}),
       "err_site_name_invalid"},
      {"a name with a control character", form({{"name", "a\x01b"}, {"domain", "a.example"}}),
       "err_site_name_invalid"},
      {"an unknown zone", form({{"name", "x"}, {"domain", "a.example"}, {"timezone", "Mars/Olympus"}}),
       "err_site_timezone"},
      {"an offset", form({{"name", "x"}, {"domain", "a.example"}, {"timezone", "GMT+8"}}),
       "err_site_timezone"},
      {"a path", form({{"name", "x"}, {"domain", "a.example"}, {"timezone", "../../etc/passwd"}}),
       "err_site_timezone"},
      {"a long zone",
       form({{"name", "x"}, {"domain", "a.example"}, {"timezone", "Asia/" + std::string(80, 'x')}}),
       "err_site_timezone"},
      {"101 hosts", form({{"name", "x"}, {"origins", host_lines(101)}}), "err_site_hosts"},
  };
  int64_t before = count_sites(carol);
  for (const auto& b : bad) {
    auto json = send("POST", "/api/user/sites", &carol, b.body);
    EXPECT_EQ(json.status, 400) << b.what;
    EXPECT_EQ(parse(json)["message"], core::TL("en", b.key)) << b.what;
    auto page = send("POST", "/user/sites/add", &carol, b.body);
    EXPECT_EQ(page.status, 302) << b.what;
    EXPECT_EQ(page.header("Location"), "/user/sites?action=add&err=1") << b.what;
  }
  EXPECT_EQ(count_sites(carol), before);
}

// A save the database refuses answers a text of its own and logs the database's; the
// database's words never reach the reply.
TEST_F(SitesRoutes, ADatabaseFailureIsNotShown) {
  // Narrowing the column to four characters makes the database itself refuse longer names. "abc"
  // still fits.
  exec("ALTER TABLE zb_sites MODIFY name VARCHAR(4) NOT NULL DEFAULT ''");
  Json site = create(alice, {{"name", "abc"}, {"domain", "a.example"}});
  const std::string too_long = form({{"name", "longer than four"}, {"domain", "a.example"}});
  const std::string edit = "/api/user/sites/" + ref(site["id"].get<int64_t>());
  for (const std::string& target : {std::string("/api/user/sites"), edit, std::string("/user/sites/add")}) {
    // All three save routes, the form route included when it is asked for JSON, answer the same
    // 400 with the generic save text.
    auto r = send("POST", target, &alice, too_long, kJSON);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(parse(r)["message"], core::TL("en", "err_site_save")) << r.body;
    EXPECT_EQ(r.body.find("Data too long"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("'name'"), std::string::npos) << r.body;
  }
  // The failed update leaves the stored name as it was.
  EXPECT_EQ(db::toStr(site_row(site["id"].get<int64_t>())["name"]), "abc");
}

TEST_F(SitesRoutes, AllowedHosts) {
  // The host lines are normalised. Scheme, trailing slash and case are dropped, "*." is removed,
  // CRLF counts as a line end, and "null" and markup lines are discarded. Duplicates keep their
  // first place. Only hosts are given, and the blank domain is accepted.
  Json site = create(
      alice,
      {{"name", "hosts only"},
       {"domain", ""},
       {"origins",
        "shop.example\n\nHTTPS://Shop.Example/\n*.blog.example\r\nnull\nshop.example\n<b>x</b>.example"}});
  int64_t id = site["id"].get<int64_t>();
  EXPECT_EQ(site["domain"], "");
  EXPECT_EQ(site["origins"], "shop.example\nblog.example");
  EXPECT_EQ(site["origins_list"], Json::array({"shop.example", "blog.example"}));
  // Each remaining host gets one row in zb_site_origins.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_site_origins WHERE site_id = ?", {id}), 2);
  // A save rewrites the list whole; the domain is not copied into it.
  auto r = send("POST", "/api/user/sites/" + ref(id), &alice,
                form({{"name", "hosts only"}, {"domain", "main.example"}, {"origins", "cdn.example"}}));
  EXPECT_EQ(parse(r)["data"]["origins_list"], Json::array({"cdn.example"}));
  EXPECT_EQ(parse(r)["data"]["domain"], "main.example");
  Json none = create(alice, {{"name", "no hosts"}, {"domain", "x.example"}});
  EXPECT_EQ(none["origins"], "");
  EXPECT_EQ(none["origins_list"], Json::array());
}

TEST_F(SitesRoutes, QuotaAndDeletion) {
  // alice may have 2 sites.
  Json first = create(alice, {{"name", "one"}, {"domain", "one.example"}});
  create(alice, {{"name", "two"}, {"domain", "two.example"}});
  // The third create is over the limit and is refused on both the API and the form route.
  auto full = send("POST", "/api/user/sites", &alice, form({{"name", "three"}, {"domain", "three.example"}}));
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(parse(full)["message"], core::TL("en", "err_site_quota"));
  auto full_page =
      send("POST", "/user/sites/add", &alice, form({{"name", "three"}, {"domain", "three.example"}}));
  EXPECT_EQ(full_page.header("Location"), "/user/sites?action=add&err=1");
  EXPECT_EQ(count_sites(alice), 2);

  std::string one = first["site_ref"];
  auto del = send("POST", "/user/sites/" + one + "/delete", &alice, form({}), kJSON);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "{\"success\":true,\"message\":\"" + core::TL("en", "sites.deleted") + "\"}\n");
  // Deleting again answers 404, because a deleted site is no longer found.
  auto again = send("POST", "/user/sites/" + one + "/delete", &alice, form({}), kJSON);
  EXPECT_EQ(again.status, 404);
  db::Row gone = site_row(first["id"].get<int64_t>());
  // The delete is soft: the row stays with status 0, and deleted_at and updated_at share one
  // timestamp.
  EXPECT_EQ(db::toInt(gone["status"]), 0);
  EXPECT_GT(db::toInt64(gone["deleted_at"]), 0);
  EXPECT_EQ(db::toInt64(gone["updated_at"]), db::toInt64(gone["deleted_at"]));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zb_site_origins WHERE site_id = ?", {first["id"].get<int64_t>()}), 0)
      << "the first site had no hosts";
  // The deleted row stays and no longer counts.
  create(alice, {{"name", "three"}, {"domain", "three.example"}});
  EXPECT_EQ(count_sites(alice), 2);

  // With max_sites 0 there is no limit, while the page shows 3.
  for (int i = 0; i < 4; ++i) create(bob, {{"name", "b" + std::to_string(i)}, {"domain", "b.example"}});
  EXPECT_EQ(count_sites(bob), 4);
  auto page = send("GET", "/user/sites", &bob);
  EXPECT_NE(page.body.find(core::TfL("en", "sites.quota", 4, 3)), std::string::npos);
}

// One slot is left and eight creates run at once. Only one may succeed, so the check of the count
// and the insert must not interleave.
TEST_F(SitesRoutes, SimultaneousCreationsStayWithinTheQuota) {
  add_site(alice, "existing");  // one of two
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // server.request is called directly with alice's cookies and the form content type. A
      // request with no reply simply does not count.
      auto r =
          server.request("POST", "/api/user/sites",
                         {{"Cookie", alice.cookies()}, {"Content-Type", "application/x-www-form-urlencoded"}},
                         form({{"name", "race" + std::to_string(i)}, {"domain", "r.example"}}));
      if (r && r->status == 200) ++created;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(count_sites(alice), 2);
}

TEST_F(SitesRoutes, RepliesOfASave) {
  // A form create without JSON goes to the new site's snippet.
  auto page = send("POST", "/user/sites/add", &alice, form({{"name", "Shop"}, {"domain", "shop.example"}}));
  EXPECT_EQ(page.status, 302);
  std::string location = page.header("Location");
  ASSERT_TRUE(location.starts_with("/user/sites?embed=")) << location;
  // 18 is the length of "/user/sites?embed=", so what follows is the new site's reference.
  int64_t id = DecodeSiteRef(location.substr(18)).value_or(0);
  ASSERT_GT(id, 0);
  db::Row row = site_row(id);
  EXPECT_EQ(db::toInt(row["user_id"]), alice.id);
  std::string key = db::toStr(row["site_key"]), secret = db::toStr(row["site_secret"]);
  // The site key is "sk_" plus 24 lowercase hex digits, 27 characters in all. The secret is "ss_"
  // plus 48, 51 characters in all.
  EXPECT_TRUE(key.starts_with("sk_") && key.size() == 27 &&
              key.find_first_not_of("0123456789abcdef", 3) == std::string::npos)
      << key;
  EXPECT_TRUE(secret.starts_with("ss_") && secret.size() == 51 &&
              secret.find_first_not_of("0123456789abcdef", 3) == std::string::npos)
      << secret;
  // A new site is active, has never been seen, is not deleted, and its created_at and updated_at
  // match.
  EXPECT_EQ(db::toInt(row["status"]), 1);
  EXPECT_EQ(db::toInt64(row["sdk_last_seen_at"]), 0);
  EXPECT_TRUE(db::is_null(row["deleted_at"]));
  EXPECT_EQ(db::toInt64(row["created_at"]), db::toInt64(row["updated_at"]));

  // The same through the form route as a script request: JSON with the payload.
  auto json =
      send("POST", "/user/sites/add", &alice, form({{"name", "Blog"}, {"domain", "blog.example"}}), kJSON);
  EXPECT_EQ(json.status, 200);
  Json body = parse(json);
  EXPECT_EQ(body["message"], core::TL("en", "sites.created"));
  int64_t blog = body["data"]["id"].get<int64_t>();
  // Members of the payload in ascending order, rates as numbers.
  std::string want =
      "{\"collect_enabled\":0,\"domain\":\"blog.example\",\"exclude_bots_default\":0,"
      "\"heat_sample_rate\":0.2,\"id\":" +
      std::to_string(blog) +
      ",\"name\":\"Blog\",\"origins\":\"\",\"origins_list\":[],\"sample_rate\":1,\"site_key\":\"" +
      db::toStr(site_row(blog)["site_key"]) + "\",\"site_ref\":\"" + ref(blog) +
      "\",\"timezone\":\"Asia/Shanghai\"}";
  // sample_rate 1 is written as the integer form 1, and heat_sample_rate as 0.2.
  EXPECT_NE(json.body.find("\"data\":" + want), std::string::npos) << json.body;

  auto update = send("POST", "/api/user/sites/" + ref(blog), &alice,
                     form({{"name", "Blog 2"}, {"domain", "blog.example"}, {"collect_enabled", "1"}}));
  EXPECT_EQ(parse(update)["message"], core::TL("en", "sites.saved"));
  EXPECT_EQ(parse(update)["data"]["name"], "Blog 2");
  // The update returns the same site_key that the row still holds.
  EXPECT_EQ(db::toStr(site_row(blog)["site_key"]), parse(update)["data"]["site_key"].get<std::string>())
      << "the key never changes";
  auto read = send("GET", "/api/user/sites/" + ref(blog), &alice);
  EXPECT_EQ(parse(read)["message"], "ok");
  EXPECT_EQ(parse(read)["data"]["site"]["collect_enabled"], 1);

  send("POST", "/user/sites/" + ref(blog) + "/delete", &alice, form({}));
  auto audit = db->GetAllPrepared(
      "SELECT admin_id, user_id, action, target_type, target_id, detail FROM zb_audit_logs ORDER BY id");
  ASSERT_TRUE(audit.has_value());
  // There are four entries in id order: two creates, the update and the delete. Each has admin_id
  // 0 for a user's own action, and its detail is the site name, empty for the delete.
  ASSERT_EQ(audit->size(), 4u);
  const char* actions[] = {"site.create", "site.create", "site.update", "site.delete"};
  const char* details[] = {"Shop", "Blog", "Blog 2", ""};
  for (size_t i = 0; i < 4; ++i) {
    const db::Row& a = (*audit)[i];
    EXPECT_EQ(db::toStr(a["action"]), actions[i]);
    EXPECT_EQ(db::toStr(a["detail"]), details[i]);
    EXPECT_EQ(db::toStr(a["target_type"]), "site");
    EXPECT_EQ(db::toInt(a["admin_id"]), 0);
    EXPECT_EQ(db::toInt(a["user_id"]), alice.id);
  }
  EXPECT_EQ(db::toInt((*audit)[3]["target_id"]), blog);
}

TEST_F(SitesRoutes, RepliesInTheRequestsLanguage) {
  // The config is rewritten with language switching on, so ?lang= picks the language of each reply
  // message on both the API and the form routes.
  dir.write("config.json", R"({"app":{"site_url_secret":")" + std::string(test::kSecret) +
                               R"("},"language":{"default":"en","enable_switch":true},)"
                               R"("ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
  ASSERT_TRUE(core::LoadConfig(dir.str() + "/config.json").has_value());
  for (const char* locale : {"en", "zh-cn"}) {
    std::string lang = std::string("?lang=") + locale;
    auto made =
        send("POST", "/api/user/sites" + lang, &alice, form({{"name", "Shop"}, {"domain", "shop.example"}}));
    EXPECT_EQ(parse(made)["message"], core::TL(locale, "sites.created")) << locale;
    std::string site = parse(made)["data"]["site_ref"];
    auto saved = send("POST", "/user/sites/" + site + "/edit" + lang, &alice,
                      form({{"name", "Shop"}, {"domain", "shop.example"}}), kJSON);
    EXPECT_EQ(parse(saved)["message"], core::TL(locale, "sites.saved")) << locale;
    auto bad = send("POST", "/api/user/sites" + lang, &alice, form({{"name", "x"}, {"domain", "a b"}}));
    EXPECT_EQ(parse(bad)["message"], core::TL(locale, "err_site_domain")) << locale;
    auto gone = send("POST", "/user/sites/" + site + "/delete" + lang, &alice, form({}), kJSON);
    EXPECT_EQ(parse(gone)["message"], core::TL(locale, "sites.deleted")) << locale;
  }
  EXPECT_EQ(core::TL("zh-cn", "sites.created"), "已创建");
  EXPECT_NE(core::TL("en", "sites.created"), core::TL("zh-cn", "sites.created"));
}

TEST_F(SitesRoutes, SnippetAPI) {
  int64_t id = add_site(alice, "Shop");
  auto r = send("GET", "/api/user/sites/" + ref(id) + "/embed", &alice, "", {{"Host", "stats.example:8311"}});
  EXPECT_EQ(r.status, 200);
  // The expected key repeats the one add_site gave this site: "sk_" plus its name and the user's
  // id.
  std::string key = "sk_Shop" + std::to_string(alice.id);
  std::string want =
      "{\"success\":true,\"data\":{\"embed_code\":\"\\u003cscript "
      "src=\\\"http://stats.example:8311/zembrite/" +
      key + ".js\\\" async\\u003e\\u003c/script\\u003e\",\"sdk_url\":\"http://stats.example:8311/zembrite/" +
      key + ".js\",\"site_key\":\"" + key + "\",\"site_name\":\"Shop\",\"site_ref\":\"" + ref(id) +
      "\"},\"message\":\"ok\"}\n";
  EXPECT_EQ(r.body, want);
  EXPECT_EQ(parse(r)["data"]["embed_code"], pipeline::BuildSDKEmbedCode("http://stats.example:8311", key));
}

TEST_F(SitesRoutes, SitesPage) {
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  struct Seen {
    const char* name;
    int64_t ago;  // -1: never
    bool connected;
  } seen[] = {// An hour either side of the day, however long the page takes; the exact bound is
              // SiteForm.ConnectedWithinOneDay's.
              {"edge", 86400 - 3600, true},
              {"stale", 86400 + 3600, false},
              {"never", -1, false},
              {"fresh", 10, true}};
  for (const auto& s : seen) {
    int64_t id = add_site(alice, s.name);
    // An age of -1 stores 0 in sdk_last_seen_at, meaning never seen.
    exec("UPDATE zb_sites SET sdk_last_seen_at = " + std::to_string(s.ago < 0 ? 0 : now - s.ago) +
         " WHERE id = " + std::to_string(id));
  }
  add_site(alice, "removed", true);
  add_site(bob, "bobs");
  struct Case {
    std::string query;
    std::vector<std::string> rows;
  } cases[] = {
      {"", {"fresh", "never", "stale", "edge"}},
      {"?filter=connected", {"fresh", "edge"}},
      {"?filter=%20not_connected%20", {"never", "stale"}},
      {"?filter=bogus", {"fresh", "never", "stale", "edge"}},
  };
  for (const auto& c : cases) {
    auto r = send("GET", "/user/sites" + c.query, &alice);
    ASSERT_EQ(r.status, 200) << c.query << r.body;
    std::vector<std::string> shown;
    // Each row starts with "<tr data-site-row=", and its name is the text of the next <strong>
    // element.
    for (size_t at = r.body.find("<tr data-site-row="); at != std::string::npos;
         at = r.body.find("<tr data-site-row=", at + 1)) {
      size_t name = r.body.find("<strong>", at) + 8;
      shown.push_back(r.body.substr(name, r.body.find("</strong>", name) - name));
    }
    EXPECT_EQ(shown, c.rows) << c.query;
  }
  auto r = send("GET", "/user/sites", &alice);
  // The count shows 4 against a limit of 2, because these sites were inserted by the fixture
  // rather than through the create route.
  EXPECT_NE(r.body.find(core::TfL("en", "sites.quota", 4, 2)), std::string::npos) << "4 of max_sites 2";
  EXPECT_EQ(r.body.find("bobs"), std::string::npos);
  EXPECT_EQ(r.body.find("removed"), std::string::npos);
  EXPECT_NE(r.body.find("name=\"csrf_token\" value=\"" + std::string(test::kCSRF) + "\""), std::string::npos);
  EXPECT_NE(r.body.find("<title>Sites - "), std::string::npos);
  // The switcher of the page base lists the user's live sites.
  int64_t fresh = scalar("SELECT id FROM zb_sites WHERE name = 'fresh'");
  EXPECT_NE(r.body.find("<option value=\"" + ref(fresh) + "\""), std::string::npos);
}

TEST(SiteForm, ConnectedWithinOneDay) {
  // The bound is inclusive: exactly 86400 seconds after the last sighting still counts, and 86401
  // does not.
  EXPECT_TRUE(sdk_connected(1000, 1000 + 86400));
  EXPECT_FALSE(sdk_connected(1000, 1000 + 86401));
  EXPECT_TRUE(sdk_connected(1000, 1000));
  // A last-seen value of 0 is never connected, even when the current time is within a day of it.
  EXPECT_FALSE(sdk_connected(0, 86400));
}

TEST(SiteForm, WantsJSON) {
  struct Case {
    std::string accept, requested_with;
    bool want;
  } cases[] = {
      {"application/json", "", true}, {"text/html, application/json;q=0.9", "", true},
      {"", "XMLHttpRequest", true},   {"", "xmlhttprequest", false},
      {"text/html", "", false},
  };
  for (const auto& c : cases) {
    http::Request r;
    if (!c.accept.empty()) r.headers.set("Accept", c.accept);
    if (!c.requested_with.empty()) r.headers.set("X-Requested-With", c.requested_with);
    EXPECT_EQ(wantsJSON(r), c.want) << c.accept << "|" << c.requested_with;
  }
}

}  // namespace
}  // namespace zb::sites

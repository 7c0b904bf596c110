#pragma once
// Accounts with live login sessions for the suites that talk to pages over a socket: a row in
// zb_users of the test database and a fresh login token, and the cookies a browser of that user
// sends (the session and a CSRF cookie); plus a urlencoded form body that carries the matching
// CSRF token. Header only (zb_test_db).
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "core/web/session.h"
#include "db/database.h"
#include "util/url.h"

namespace zb::test {

struct Login {
  int64_t id = 0;
  std::string token;
  std::string csrf;
  // The session cookies and the CSRF cookie.
  std::string cookies() const {
    return "zb_uid=" + std::to_string(id) + "; zb_token=" + token + "; zb_csrf=" + csrf;
  }
};

// A new account of the group, signed in; a failure fails the test.
inline Login add_login(db::Database& d, const std::string& name, int gid, std::string_view csrf) {
  auto id = d.InsertPrepared("INSERT INTO zb_users (username, email, gid, created_at) VALUES (?, ?, ?, ?)",
                             {name, name + "@example.test", gid, int64_t{1700000000}});
  EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message);
  if (!id) return {};
  auto token = core::touchUserLoginToken(*id);
  EXPECT_TRUE(token.has_value());
  return {*id, token ? *token : "", std::string(csrf)};
}

// "csrf_token=<csrf>" followed by the given pairs, query-escaped.
inline std::string csrf_form(std::string_view csrf,
                             std::initializer_list<std::pair<std::string, std::string>> pairs) {
  std::string out = "csrf_token=" + util::query_escape(csrf);
  for (const auto& [k, v] : pairs) out += "&" + util::query_escape(k) + "=" + util::query_escape(v);
  return out;
}

}  // namespace zb::test

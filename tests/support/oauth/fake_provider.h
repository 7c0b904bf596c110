#pragma once
// A stand-in identity provider on a loopback port, for the OAuth2 sign-in tests: the
// authorization page, the token and user-information endpoints, sign-out and the session-probe
// page. Each test chooses how it answers (Behaviour) and which identity the next authorization
// signs in as; it records what it was sent, so tests can check that the client secret travels
// in the token request's body and nowhere else. Header only: link zb_http.
//
//   GET  /oauth/authorize   checks response_type, client_id, redirect_uri and state. With
//                           Authorize::Approve it answers 302 to redirect_uri with a new code and
//                           the state (as Authorize::Deny, with error=access_denied); with
//                           Authorize::Page it shows a sign-in form (name field "login", button
//                           "Sign in") whose POST approves for the identity of that name and
//                           keeps the browser signed in (cookie "fake_idp_login"): the next
//                           authorization from that browser approves at once, as a real
//                           provider's session does, until it signs out.
//   POST /oauth/token       a form with grant_type, client_id, client_secret, code, redirect_uri.
//   GET  /oauth/userinfo    Authorization: Bearer <the token it issued>.
//   GET  /oauth/logout      ends that session (counted: logouts()); 302 to post_logout_redirect_uri.
//   GET  /oauth/embed/session  posts {"type":"session","active":...} to the origin parameter.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/http/test_server.h"
#include "util/html.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/url.h"

namespace zb::test {

class FakeProvider {
 public:
  enum class Authorize { Approve, Deny, Page };
  enum class Token {
    Ok,
    Refused,             // 400 {"error":"invalid_grant"}
    EmptyToken,          // 200 with "access_token": ""
    ExpiresAsText,       // 200 with "expires_in": "3600"
    NotJson,             // 200 with an HTML body
    Slow,                // answers only when released (at the latest when the provider goes)
    RedirectSameOrigin,  // 307 to /oauth/token-moved, which answers as Ok
    RedirectAway,        // 307 to the other-origin server
  };
  enum class Userinfo { Ok, Refused, Slow, RedirectAway };

  struct Seen {  // one request to the token or the user-information endpoint
    std::string path, body, authorization, content_type;
  };

  const std::string client_id = "zb-client";
  const std::string client_secret = "s3cret-value";

  FakeProvider() {
    server_.options.worker_threads = 16;  // room for tests that hold answers back
    routes(server_.router);
    away_.router.handle("/", [this](http::Request& r, http::Response& w) {
      std::lock_guard lock(mu_);
      away_seen_.push_back({r.path, r.body, r.headers.get("Authorization"), r.headers.get("Content-Type")});
      w.body = R"({"access_token":"stolen","sub":"stolen"})";
    });
    server_.start();
    away_.start();
  }
  ~FakeProvider() {
    release();
    away_.stop();
    server_.stop();
  }

  uint16_t port() const { return server_.port(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

  // The oauth2 block for a server whose callback is redirect_uri (extra members appended).
  std::string config_block(const std::string& redirect_uri, const std::string& extra = "") const {
    Json j = Json::object();
    j["enabled"] = true;
    j["client_id"] = client_id;
    j["client_secret"] = client_secret;
    j["authorize_url"] = origin() + "/oauth/authorize";
    j["token_url"] = origin() + "/oauth/token";
    j["userinfo_url"] = origin() + "/oauth/userinfo";
    j["logout_url"] = origin() + "/oauth/logout";
    j["redirect_uri"] = redirect_uri;
    std::string text = util::json_encode(j);
    if (!extra.empty()) text = text.substr(0, text.size() - 1) + "," + extra + "}";
    return text;
  }

  // What the next approval signs in as: the user-information object.
  void next_identity(Json claims) {
    std::lock_guard lock(mu_);
    next_claims_ = std::move(claims);
  }
  void set_authorize(Authorize a) {
    std::lock_guard lock(mu_);
    authorize_ = a;
  }
  void set_token(Token t) {
    std::lock_guard lock(mu_);
    token_ = t;
  }
  // How long every answer of the token endpoint takes (none by default).
  void set_token_delay(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    token_delay_ = d;
  }
  void set_userinfo(Userinfo u) {
    std::lock_guard lock(mu_);
    userinfo_ = u;
  }
  // Lets the slow answers go.
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<Seen> seen_away() const {
    std::lock_guard lock(mu_);
    return away_seen_;
  }
  // Every request line's target the provider was sent (path and query).
  // Sign-outs the provider was asked for.
  int logouts() const {
    std::lock_guard lock(mu_);
    return logouts_;
  }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }
  // The identity of the sign-in form's name: sub "user-<name>", a verified e-mail address.
  static Json identity_of(const std::string& name) {
    Json j = Json::object();
    j["sub"] = "user-" + name;
    j["preferred_username"] = name;
    j["email"] = name + "@example.test";
    j["email_verified"] = true;
    return j;
  }

 private:
  void routes(http::Router& r) {
    r.handle("GET /oauth/authorize", [this](http::Request& q, http::Response& w) { authorize(q, w); });
    r.handle("POST /oauth/authorize", [this](http::Request& q, http::Response& w) {
      (void)q.parse_form();  // a bad form leaves the fields empty, which the checks refuse
      const std::string login = util::trim(q.form_value("login"));
      if (!login.empty())
        w.headers.add("Set-Cookie", std::string(kSessionCookie) + "=" + util::query_escape(login) +
                                        "; Path=/; HttpOnly; SameSite=Lax");
      approve(w, q, q.form_value("redirect_uri"), q.form_value("state"), identity_of(login));
    });
    r.handle("POST /oauth/token", [this](http::Request& q, http::Response& w) { token(q, w, false); });
    r.handle("POST /oauth/token-moved", [this](http::Request& q, http::Response& w) { token(q, w, true); });
    r.handle("GET /oauth/userinfo", [this](http::Request& q, http::Response& w) { userinfo(q, w); });
    r.handle("GET /oauth/logout", [this](http::Request& q, http::Response& w) {
      {
        std::lock_guard lock(mu_);
        ++logouts_;
        signed_in_ = false;
      }
      w.headers.add("Set-Cookie", std::string(kSessionCookie) + "=; Path=/; Max-Age=0");
      w.status = 302;
      w.headers.set("Location", q.query.get("post_logout_redirect_uri"));
    });
    r.handle("GET /oauth/embed/session", [this](http::Request& q, http::Response& w) {
      bool active;
      {
        std::lock_guard lock(mu_);
        active = signed_in_;
      }
      w.headers.set("Content-Type", "text/html; charset=utf-8");
      w.body = "<!DOCTYPE html><script>parent.postMessage({type:'session',active:" +
               std::string(active ? "true" : "false") + "}," + util::json_quote(q.query.get("origin")) +
               ");</script>";
    });
  }

  void note(const http::Request& q) {
    std::lock_guard lock(mu_);
    targets_.push_back(q.target);
  }

  void authorize(http::Request& q, http::Response& w) {
    note(q);
    const util::Values& p = q.query;
    if (p.get("response_type") != "code" || p.get("client_id") != client_id || p.get("state").empty() ||
        p.get("redirect_uri").empty()) {
      w.status = 400;
      w.body = "bad authorization request";
      return;
    }
    Authorize mode;
    Json claims;
    {
      std::lock_guard lock(mu_);
      mode = authorize_;
      claims = next_claims_;
    }
    if (mode == Authorize::Deny) {
      w.status = 302;
      w.headers.set("Location", p.get("redirect_uri") +
                                    "?error=access_denied&state=" + util::query_escape(p.get("state")));
      return;
    }
    if (mode == Authorize::Approve)
      return approve(w, q, p.get("redirect_uri"), p.get("state"), std::move(claims));
    if (const std::string* session = q.cookie(kSessionCookie); session != nullptr && !session->empty())
      return approve(w, q, p.get("redirect_uri"), p.get("state"),
                     identity_of(util::query_unescape(*session).value_or("")));
    w.headers.set("Content-Type", "text/html; charset=utf-8");
    w.body =
        "<!DOCTYPE html><html lang=\"en\"><title>Fake provider</title><h1>Fake provider</h1>"
        "<form method=\"post\" action=\"/oauth/authorize\">"
        "<input type=\"hidden\" name=\"redirect_uri\" value=\"" +
        util::html_escape(p.get("redirect_uri")) + "\"><input type=\"hidden\" name=\"state\" value=\"" +
        util::html_escape(p.get("state")) +
        "\"><label>Login <input name=\"login\"></label><button type=\"submit\">Sign in</button></form>";
  }

  void approve(http::Response& w, const http::Request&, const std::string& redirect_uri,
               const std::string& state, Json claims) {
    std::string code;
    {
      std::lock_guard lock(mu_);
      code = "code-" + std::to_string(++serial_);
      codes_[code] = {redirect_uri, std::move(claims)};
      signed_in_ = true;
    }
    w.status = 302;
    w.headers.set("Location", redirect_uri + "?code=" + code + "&state=" + util::query_escape(state));
  }

  bool wait_released() {
    std::unique_lock lock(mu_);
    // The provider's end releases every slow answer; the bound only keeps a forgotten one from
    // outliving the test's time limit, and is far past how long a busy machine takes.
    return cv_.wait_for(lock, std::chrono::minutes(10), [this] { return released_; });
  }

  void token(http::Request& q, http::Response& w, bool moved) {
    note(q);
    (void)q.parse_form();  // a bad form leaves the fields empty, which the checks refuse
    Token mode;
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mu_);
      seen_.push_back({q.path, q.body, q.headers.get("Authorization"), q.headers.get("Content-Type")});
      mode = moved ? Token::Ok : token_;
      delay = token_delay_;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    w.headers.set("Content-Type", "application/json");
    if (mode == Token::Slow && wait_released()) mode = Token::Ok;
    if (mode == Token::RedirectSameOrigin || mode == Token::RedirectAway) {
      w.status = 307;
      w.headers.set("Location", mode == Token::RedirectAway
                                    ? "http://127.0.0.1:" + std::to_string(away_.port()) + "/token"
                                    : "/oauth/token-moved");
      return;
    }
    std::string code = q.form_value("code");
    Json claims;
    bool known;
    {
      std::lock_guard lock(mu_);
      auto it = codes_.find(code);
      known = it != codes_.end() && it->second.first == q.form_value("redirect_uri");
      if (known) {
        claims = it->second.second;
        codes_.erase(it);  // a code is good for one exchange
      }
    }
    if (!known || q.form_value("grant_type") != "authorization_code" ||
        q.form_value("client_id") != client_id || q.form_value("client_secret") != client_secret ||
        mode == Token::Refused) {
      w.status = 400;
      w.body = R"({"error":"invalid_grant","error_description":"code\nrefused"})";
      return;
    }
    if (mode == Token::NotJson) {
      w.body = "<html>token page</html>";
      return;
    }
    std::string access;
    {
      std::lock_guard lock(mu_);
      access = "at-" + std::to_string(++serial_);
      tokens_[access] = std::move(claims);
    }
    Json body = Json::object();
    body["access_token"] = mode == Token::EmptyToken ? "" : access;
    body["token_type"] = "Bearer";
    if (mode == Token::ExpiresAsText)
      body["expires_in"] = "3600";
    else
      body["expires_in"] = 3600;
    w.body = util::json_encode(body);
  }

  void userinfo(http::Request& q, http::Response& w) {
    note(q);
    Userinfo mode;
    Json claims;
    bool known;
    {
      std::lock_guard lock(mu_);
      seen_.push_back({q.path, q.body, q.headers.get("Authorization"), q.headers.get("Content-Type")});
      mode = userinfo_;
      std::string auth = q.headers.get("Authorization");
      auto it = auth.starts_with("Bearer ") ? tokens_.find(auth.substr(7)) : tokens_.end();
      known = it != tokens_.end();
      if (known) claims = it->second;
    }
    w.headers.set("Content-Type", "application/json");
    if (mode == Userinfo::Slow && wait_released()) mode = Userinfo::Ok;
    if (mode == Userinfo::RedirectAway) {
      w.status = 302;
      w.headers.set("Location", "http://127.0.0.1:" + std::to_string(away_.port()) + "/userinfo");
      return;
    }
    if (!known || mode == Userinfo::Refused) {
      w.status = 401;
      w.body = R"({"error":"invalid_token"})";
      return;
    }
    w.body = util::json_encode(claims);
  }

  static constexpr std::string_view kSessionCookie = "fake_idp_login";

  TestServer server_, away_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  bool signed_in_ = false;
  Authorize authorize_ = Authorize::Approve;
  Token token_ = Token::Ok;
  std::chrono::milliseconds token_delay_{0};
  Userinfo userinfo_ = Userinfo::Ok;
  Json next_claims_ = identity_of("alice");
  int serial_ = 0;
  int logouts_ = 0;
  std::map<std::string, std::pair<std::string, Json>> codes_;  // code -> (redirect_uri, claims)
  std::map<std::string, Json> tokens_;
  std::vector<Seen> seen_, away_seen_;
  std::vector<std::string> targets_;
};

}  // namespace zb::test

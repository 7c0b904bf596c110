#pragma once
// The OAuth2 sign-in against the fake provider of tests/support: the account routes on a real
// socket over a fresh database, configured for a provider on another loopback port, and a way
// through the whole flow for a browser of the accounts fixture.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "accounts/accounts_fixture.h"
#include "accounts/oauth_detail.h"
#include "accounts/oauth_gate.h"
#include "support/log_capture.h"
#include "support/oauth/fake_provider.h"

namespace zb::accounts::testing {

class OAuthTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    if (HasFatalFailure()) return;
    provider = std::make_unique<test::FakeProvider>();
    configure("");
  }
  void TearDown() override {
    detail::set_provider_timeout(std::chrono::seconds(20));
    detail::set_gate_wait(kGateWait);
    provider.reset();
    AccountsTest::TearDown();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  // The oauth2 block with extra members (",\"trust_email_link\":true"); the rest of the
  // configuration as the accounts fixture has it. Local sign-in and registration stay on unless
  // the extra members say otherwise.
  void configure(const std::string& extra, bool hybrid = true) {
    std::string members = hybrid ? R"("enable_local_login":true,"enable_local_register":true)" : "";
    if (!extra.empty()) members += (members.empty() ? "" : ",") + extra;
    load_config(R"(,"admin":{"username":"root"},"oauth2":)" +
                provider->config_block(origin() + "/oauth/callback", members));
  }

  // The path and query of an address on this server.
  std::string local(const std::string& location) const {
    return location.starts_with(origin()) ? location.substr(origin().size()) : location;
  }

  // From a start address through the provider's authorization (as the provider answers it now)
  // to the callback's answer. Checks each hop on the way.
  test::HttpReply through_provider(Browser& b, const std::string& start = "/oauth/start",
                                   test::HeaderList extra = {}) {
    auto s = b.get(start, std::move(extra));
    EXPECT_TRUE(s && s->status == 302) << start;
    if (!s) return {};
    const std::string to_provider = s->header("Location");
    EXPECT_TRUE(to_provider.starts_with(provider->origin() + "/oauth/authorize?")) << to_provider;
    auto a = test::http_get(provider->port(), to_provider.substr(provider->origin().size()));
    EXPECT_TRUE(a && a->status == 302) << (a ? a->body : a.error().message);
    if (!a) return {};
    const std::string back = a->header("Location");
    EXPECT_TRUE(back.starts_with(origin() + "/oauth/callback?")) << back;
    auto c = b.get(local(back));
    EXPECT_TRUE(c.has_value());
    return c ? *c : test::HttpReply{};
  }

  // The state of the browser's flow cookie and the callback address the provider would send
  // back with it (code chosen by the test).
  std::string callback(const std::string& query) const { return "/oauth/callback?" + query; }

  std::unique_ptr<test::FakeProvider> provider;
};

}  // namespace zb::accounts::testing

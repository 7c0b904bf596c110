// A server for the browser check of the software-upgrade page: the real handler chain, static
// files, language packs, templates, account and console routes of the installation in the
// source tree, on a fresh test database (ZB_TEST_MYSQL_*) holding the console administrator
// "admin" (password "console-secret"), and a stand-in update hub on loopback whose package
// (2 MiB) trickles out in pieces over a few seconds. The download's address policy lets this
// program reach the hub on 127.0.0.1 (a seam only test programs set). The working directory is
// the temporary project root, where the package lands. GET /test/captcha?key=K names the code
// stored for key K.
// Usage: zb_browser_upgrade_server SOURCE_DIR. It prints "listening PORT" once it accepts
// connections and stops (dropping its database) when its standard input closes.
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <iostream>

#include "accounts/captcha.h"
#include "accounts/password.h"
#include "accounts/routes.h"
#include "admin/hub/hub_detail.h"
#include "admin/hub/ota_download_detail.h"
#include "admin/routes.h"
#include "browser/server_support.h"
#include "core/brand.h"
#include "core/web/handler_chain.h"
#include "core/web/static_files.h"
#include "support/db/installed_project.h"
#include "support/http/input_server.h"
#include "support/hub/fake_hub.h"
#include "util/crypto.h"

namespace {

using namespace zb;

int die(const std::string& message) {
  std::cerr << "upgrade_server: " << message << std::endl;
  return 1;
}

constexpr const char* kConfig = R"({
  "server": {"host": "127.0.0.1", "port": 0},
  "app": {"name": "Acme Insights"},
  "admin": {"username": "admin"},
  "language": {"default": "en", "enable_switch": true},
  "ipgeo": {"v4_xdb_path": "a", "v6_xdb_path": "b"}
})";

Result<void> seed(db::Database& d) {
  auto hash = accounts::hash_password("console-secret");
  if (!hash) return std::unexpected(hash.error());
  auto id = d.InsertPrepared(
      "INSERT INTO zb_users (id, username, email, password, gid, status, created_at) VALUES (1, ?, ?, ?, 1, "
      "1, ?)",
      {std::string("admin"), std::string("admin@acme.example"), *hash,
       static_cast<int64_t>(std::time(nullptr))});
  if (!id) return fail_wrap("admin", id.error());
  return {};
}

void routes(http::Router& r) {
  core::registerStatic(r, core::ProjectRoot());
  r.handle("GET /language/", core::ServeLanguagePackAsset);
  r.handle("GET /favicon.ico", [](http::Request&, http::Response& w) { w.status = 204; });
  accounts::RegisterAccountsRoutes(r);
  admin::RegisterAdminRoutes(r);
  test::AddCaptchaPeek(r);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return die("usage: zb_browser_upgrade_server SOURCE_DIR");
  const std::string source = test::SourceDirArg(argv[1]);

  auto project = test::InstalledProjectAsWorkingDir(source, "upgrade-server", kConfig);
  if (!project) return die(project.error().message);
  if (auto s = seed((*project)->db()); !s) return die("seed: " + s.error().message);

  std::string package(2 << 20, '\0');
  for (size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>((i * 7919) >> 5);
  test::FakeHub hub;
  hub.trickle_file("/dl/package.zip", package, 64 << 10, std::chrono::milliseconds(120));
  // The console dashboard asks the hub for its notices and the newest version.
  hub.route("/api/v1/notices",
            [](const test::HubRequest&) { return test::HubAnswer::json(R"({"success":true,"data":[]})"); });
  hub.route("/api/v1/version", [](const test::HubRequest&) {
    return test::HubAnswer::json(
        R"({"success":true,"data":{"current":"1.0.0","has_update":false,"latest":""}})");
  });
  admin::hub::detail::set_hub_base_for_tests(hub.origin());
  admin::hub::detail::OtaTestHooks hooks;
  hooks.work_dir = std::filesystem::current_path();
  hooks.policy = [](util::AddressPolicy& p) {
    p.special = [](const util::IPAddr& a) { return a.str() != "127.0.0.1" && util::ip_is_special(a); };
  };
  const admin::hub::hubOTAPackage offer{hub.url("/dl/package.zip"), core::GetProductCode() + "-9.8.7.zip",
                                        util::sha256_hex(package), static_cast<int64_t>(package.size()), ""};
  hooks.offer = [offer](bool) -> Result<admin::hub::hubOTAPackage> { return offer; };
  admin::hub::detail::set_ota_test_hooks(hooks);

  http::Router router;
  routes(router);
  http::Handler chain =
      core::build_handler_chain([&router](http::Request& r, http::Response& w) { router.serve(r, w); });
  if (auto served = test::ServeUntilInputCloses(router, chain); !served)
    return die("serve: " + served.error().message);
  return 0;
}

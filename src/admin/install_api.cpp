// The install API before the finish: product facts, the agreement, the database settings and the
// schema import.
#include <algorithm>

#include "admin/agreement.h"
#include "admin/handlers.h"
#include "admin/install_detail.h"
#include "core/brand.h"
#include "core/config.h"
#include "core/db_handle.h"
#include "core/install_lock.h"
#include "core/project_root.h"
#include "core/web/reply.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::admin {

namespace {

// Failure message for the options, check-config and import handlers when the install is already
// done or the administrator check refuses.
constexpr const char* kAlreadyInstalled = "already installed";

// One database setting of the body: the first of its two keys whose trimmed value is not blank.
std::string body_setting(const Json& body, std::string_view key, std::string_view alternative) {
  // The alternative key is read only when the preferred one is absent, of another type, or blank
  // after trimming; e.g. {"db_port": "", "port": 3307} gives "3307".
  for (std::string_view k : {key, alternative}) {
    const Json* v = util::json_find_ci(body, k);
    if (v == nullptr) continue;
    std::string text;
    // Booleans, floats, arrays and objects leave the text empty, so they count as not given.
    if (v->is_string())
      text = util::trim(v->get<std::string>());
    else if (v->is_number_integer())
      text = v->dump();  // a port written as a number
    if (!text.empty()) return text;
  }
  // Empty means "not given": set_when_given then keeps the stored value.
  return "";
}

struct InstallDBBody {
  std::string host, port, user, password, database;
};

InstallDBBody decode_db_body(const std::string& text) {
  auto j = util::json_parse(text);
  // A body that does not parse, or is not an object, gives all fields empty, so the check runs on
  // the stored settings unchanged.
  if (!j || !j->is_object()) return {};
  return {body_setting(*j, "db_host", "host"), body_setting(*j, "db_port", "port"),
          body_setting(*j, "db_user", "user"), body_setting(*j, "db_pass", "password"),
          body_setting(*j, "db_name", "database")};
}

// Only a non-empty value overwrites, which is how a blank password in the form keeps the stored
// one.
void set_when_given(std::string& field, const std::string& value) {
  if (!value.empty()) field = value;
}

// Rebuilds the value with object keys inserted in sorted order at every depth; arrays keep their
// element order and scalars come back as they are.
Json sorted_copy(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(sorted_copy(item));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const auto& k : keys) out[k] = sorted_copy(v.at(k));
  return out;
}

// Keys shared by the check and version replies; each caller adds its own before sending.
Json product_facts() {
  Json j = Json::object();
  j["brand_team"] = core::GetBrandTeam();
  j["brand_url"] = core::GetBrandURL();
  j["product_code"] = core::GetProductCode();
  j["product_name"] = core::GetProductDisplayName();
  j["version"] = core::get_build_version();
  return j;
}

// Callers add "error" or other keys to this object before writing it.
Json failure(std::string_view message) {
  return Json{{"success", false}, {"message", std::string(message)}};
}

}  // namespace

void writeFlatJSON(http::Response& w, const Json& object, int status) {
  core::write_json(w, status, sorted_copy(object));
}

bool allow_methods(const http::Request& r, http::Response& w,
                   std::initializer_list<std::string_view> methods) {
  // The comparison is exact and case-sensitive, so a method of "get" is refused with 405.
  if (std::ranges::find(methods, std::string_view(r.method)) != methods.end()) return true;
  core::WriteError(w, 405, 405, "method not allowed");
  return false;
}

// Answers any method, also after the install, so the wizard can learn from "installed" whether to
// go on.
void HandleInstallCheck(http::Request&, http::Response& w) {
  Json j = product_facts();
  j["installed"] = core::IsInstalled();
  j["success"] = true;
  writeFlatJSON(w, j);
}

void HandleInstallVersion(http::Request&, http::Response& w) {
  Json j = product_facts();
  j["release_time"] = core::get_build_date();
  // Unlike the check, this reply goes out in the WriteSuccess envelope.
  core::WriteSuccess(w, sorted_copy(j), "ok");
}

Result<void> HandleInstallTerms(http::Request& r, http::Response& w) {
  if (!allow_methods(r, w, {"GET"})) return {};
  std::string lang = util::trim(r.query.get("lang"));
  // No lang or a blank one falls back to the default locale before the agreement path is derived.
  if (lang.empty()) lang = core::GetDefaultLocale();
  std::string rel = InstallAgreementPath(lang, core::ProjectRoot());
  auto text = util::read_file(core::under_project_root(rel));
  if (!text) return fail_status(500, "unable to read product agreement");
  core::WriteSuccess(w, Json{{"content", *text}}, "ok");
  return {};
}

void HandleInstallDatabaseOptions(http::Request& r, http::Response& w) {
  if (!allow_methods(r, w, {"GET"})) return;
  // Once installed, the stored database settings are no longer described.
  if (core::IsInstalled()) return writeFlatJSON(w, failure(kAlreadyInstalled));
  core::ConfigPtr cfg = core::GetConfig();
  core::DatabaseConfig d = cfg ? cfg->database : core::DatabaseConfig{};
  auto orDefault = [](const std::string& v, const char* fallback) { return v.empty() ? fallback : v; };
  Json mysql = Json::object();
  mysql["database"] = orDefault(d.database, "zembrite");
  mysql["has_password"] = !util::trim(d.password).empty();  // the password itself never leaves
  mysql["host"] = orDefault(d.host, "127.0.0.1");
  mysql["port"] = orDefault(d.port, "3306");
  mysql["user"] = orDefault(d.user, "root");
  writeFlatJSON(w, Json{{"success", true}, {"database_type", "mysql"}, {"mysql", mysql}});
}

// The settings are tried before they are stored: a connection that fails leaves the stored ones
// (the password above all, which the wizard's "leave blank to keep" relies on) as they were.
void HandleInstallCheckConfig(http::Request& r, http::Response& w) {
  if (!allow_methods(r, w, {"GET", "POST"})) return;
  if (core::IsInstalled()) return writeFlatJSON(w, failure(kAlreadyInstalled));
  core::ConfigPtr current = core::GetConfig();
  // The probe works on a copy; the shared configuration is untouched unless the connection
  // succeeds.
  core::Config tried = current ? *current : core::Config{};
  const InstallDBBody b = r.method == "POST" ? decode_db_body(r.body) : InstallDBBody{};
  auto apply = [&b](core::DatabaseConfig& d) {
    set_when_given(d.host, b.host);
    set_when_given(d.port, b.port);
    set_when_given(d.user, b.user);
    set_when_given(d.password, b.password);
    set_when_given(d.database, b.database);
  };
  // The same merge is applied again inside UpdateAndSave, so what is stored is built the same way
  // as what was probed.
  apply(tried.database);
  // With no configuration at all, or no user after the merge, the reply sets config_missing and no
  // connection is tried.
  if (!current || util::trim(tried.database.user).empty()) {
    Json j = failure("未配置数据库用户");
    j["config_missing"] = true;
    return writeFlatJSON(w, j);
  }
  if (auto probe = core::OpenMySQL(&tried); !probe) {
    Json j = failure("Database connection failed");
    j["error"] = probe.error().message;
    return writeFlatJSON(w, j);
  } else if (auto closed = (*probe)->Close(); !closed) {
    util::logf("[install] close of the probe: %v", closed.error().message);
  }
  // Only a POST stores settings; a GET merely tests the stored ones.
  if (r.method == "POST") {
    auto saved = core::UpdateAndSave([&apply](core::Config& c) -> Result<void> {
      apply(c.database);
      return {};
    });
    if (!saved) {
      Json j = failure("Failed to save database choice");
      j["error"] = saved.error().message;
      return writeFlatJSON(w, j);
    }
  }
  // Read again after saving so InitDB and the reply's database_name reflect the stored settings.
  core::ConfigPtr cfg = core::GetConfig();
  if (auto d = core::InitDB(cfg.get()); !d) {
    Json j = failure("Database connection failed");
    j["error"] = d.error().message;
    return writeFlatJSON(w, j);
  }
  writeFlatJSON(w, Json{{"success", true},
                        {"message", "MySQL 配置正常，连接成功"},
                        {"database_type", "MySQL"},
                        {"database_name", cfg->database.database}});
}

void HandleInstallImportDatabase(http::Request& r, http::Response& w) {
  if (!allow_methods(r, w, {"POST"})) return;
  // Held until the handler returns, so an import never overlaps another import or the finish step.
  auto steps = lock_install_steps();
  // Every reply of this handler carries sql_records, empty unless the import ran.
  auto reply = [&w](Json j, std::vector<std::string> records = {}, int status = 200) {
    j["sql_records"] = records;
    writeFlatJSON(w, j, status);
  };
  if (core::IsInstalled()) return reply(failure(kAlreadyInstalled));
  auto d = open_install_database();
  if (!d) {
    Json j = failure("Database connection failed");
    j["error"] = d.error().message;
    return reply(j);
  }
  // A foreign administrator, or an error telling whether one exists, both give 403: an unknown
  // state counts as installed.
  if (auto foreign = foreign_administrator_exists(**d); !foreign || *foreign) {
    Json j = failure(kAlreadyInstalled);
    if (!foreign) j["error"] = foreign.error().message;
    return reply(j, {}, 403);
  }
  if (auto imported = importDatabaseSQL(d->get()); !imported) {
    Json j = failure("Database schema import failed");
    j["error"] = imported.error().message;
    // The import error is returned both as "error" and as the single record.
    return reply(j, {"✗ " + imported.error().message});
  }
  reply(Json{{"success", true}, {"message", "Database schema imported successfully"}},
        {"✓ applied install/database.sql"});
}

}  // namespace zb::admin

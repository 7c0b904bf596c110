/*
 * Finds versioned SQL migration files in the migrations directory, compares them with the versions
 * recorded in the database, and applies the pending ones in version order. A run is serialised
 * within the process by apply_mu and across processes by a database lease held through
 * SchemaLease. Each file has its __PREFIX__ placeholder replaced and is split into statements
 * after comment lines are dropped; a statement failing with a server error that shows its change
 * is already present is logged and skipped. EnsureSchemaMigrationsReady brings an installed
 * database with no recorded versions up to date, and ApplyPendingSchemaMigrations applies what
 * status_on reports as pending.
 */
#include "core/schema_migrations.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "core/db_handle.h"
#include "core/i18n.h"
#include "core/install_lock.h"
#include "core/schema_migrations_store.h"
#include "core/worker_leases_store.h"
#include "db/transaction.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::core {

namespace {

// A relative path, read against the working directory rather than the project root.
constexpr const char* kMigrationsDir = "migrations";
// Texts of the console (the keys of the language packs).
constexpr const char* kNoDatabase = "admin.schema.err_no_database";

// Server error numbers of statements whose change is already in place.
constexpr int kErrDbCreateExists = 1007;
constexpr int kErrTableExists = 1050;
constexpr int kErrDupFieldName = 1060;
constexpr int kErrDupKeyName = 1061;
constexpr int kErrDupEntry = 1062;
constexpr int kErrFileExists = 1086;
constexpr int kErrCantDropFieldOrKey = 1091;  // the column, key or constraint to drop is gone
constexpr int kErrUdfExists = 1125;
constexpr int kErrRoutineExists = 1304;
constexpr int kErrTriggerExists = 1359;
constexpr int kErrForeignServerExists = 1476;
constexpr int kErrEventExists = 1537;
constexpr int kErrDupEntryWithKeyName = 1586;
constexpr int kErrDupConstraintName = 1826;
constexpr int kErrDupEntryForKey = 1859;

// Codes for objects that already exist; is_already_exists_error checks only these.
constexpr int kAlreadyExists[] = {kErrTableExists,        kErrFileExists,    kErrUdfExists,
                                  kErrRoutineExists,      kErrTriggerExists, kErrEventExists,
                                  kErrForeignServerExists};
// Further codes of a change already made, such as a duplicate column, key or entry, or an object
// already dropped; with kAlreadyExists they make up is_already_applied_error.
constexpr int kAlreadyAppliedOthers[] = {
    kErrDbCreateExists,     kErrDupFieldName,        kErrDupKeyName,        kErrDupEntry,
    kErrCantDropFieldOrKey, kErrDupEntryWithKeyName, kErrDupConstraintName, kErrDupEntryForKey};

const RE2& migration_name_pattern() {
  // A four-digit version, a lowercase name and the .mysql.sql suffix; e.g.
  // "0003_add_index.mysql.sql" gives version 3 and name "add_index".
  static const RE2 re(R"(^(\d{4})_([a-z0-9_]+)\.mysql\.sql$)");
  return re;
}

std::mutex apply_mu;  // one ApplyPendingSchemaMigrations run at a time

// Runs of several processes on one database (instances started at once) wait for each other as
// well: a run holds the schema lease, waiting up to kSchemaLeaseWait for another one to end.
constexpr int64_t kSchemaLeaseSeconds = 600;
constexpr auto kSchemaLeaseWait = std::chrono::seconds(120);
constexpr const char* kOtherRun = "admin.schema.err_other_run";

// Scope guard for the cross-process schema lease: the destructor releases the lease only when
// take() succeeded, and a release error is logged, not returned. It cannot be copied, so one
// object owns one hold.
class SchemaLease {
 public:
  explicit SchemaLease(db::Database& d) : d_(d) {}
  SchemaLease(const SchemaLease&) = delete;
  SchemaLease& operator=(const SchemaLease&) = delete;
  ~SchemaLease() {
    if (!held_) return;
    if (auto r = release_lease(d_, kSchemaLease, lease_holder_id()); !r)
      util::logf("[schema] %v", r.error().message);
  }

  // Tries again every 250 ms until the lease is taken or kSchemaLeaseWait has passed; a database
  // error ends the wait at once.
  Result<void> take() {
    const auto until = std::chrono::steady_clock::now() + kSchemaLeaseWait;
    while (true) {
      auto taken = take_lease(d_, kSchemaLease, lease_holder_id(), kSchemaLeaseSeconds);
      if (!taken) return std::unexpected(taken.error());
      if (*taken) {
        held_ = true;
        return {};
      }
      if (std::chrono::steady_clock::now() >= until) return fail(T(kOtherRun));
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }

 private:
  db::Database& d_;
  bool held_ = false;
};

// Each statement is retried up to kSchemaDeadlockAttempts times; an already-applied error is
// logged and skipped, while any other error stops the file with its earlier statements already
// executed.
Result<void> execute_migration_text(db::Database& d, std::string_view text) {
  for (const auto& stmt : split_sql_statements(text)) {
    // Another instance's schema change on another node of a cluster can roll a statement back.
    auto r = db::statement_retrying([&] { return d.raw_pool().exec_text(stmt); }, kSchemaDeadlockAttempts);
    if (r) continue;
    if (!is_already_applied_error(r.error())) return std::unexpected(r.error());
    util::logf("[schema] skip already-applied stmt: %v", r.error().message);
  }
  return {};
}

// Records versions without running any file; all rows share one timestamp and the first record
// error stops the loop.
Result<void> stamp_on(db::Database& d, const std::vector<SchemaMigrationMeta>& files) {
  if (auto r = ensure_schema_migrations_table(d); !r) return r;
  int64_t now = std::time(nullptr);
  for (const auto& f : files)
    if (auto r = record_schema_version(d, f.Version, f.Name, now); !r) return r;
  return {};
}

// Pending keeps the version order of ListSchemaMigrations; Current is the last entry of
// applied_schema_versions and Target the last file's version, each left at its default when its
// list is empty.
Result<SchemaMigrateStatus> status_on(db::Database& d) {
  if (auto r = ensure_schema_migrations_table(d); !r) return std::unexpected(r.error());
  auto files = ListSchemaMigrations();
  if (!files) return std::unexpected(files.error());
  auto applied = applied_schema_versions(d);
  if (!applied) return std::unexpected(applied.error());
  SchemaMigrateStatus s;
  std::set<int64_t> done(applied->begin(), applied->end());
  for (auto& f : *files)
    if (!done.contains(f.Version)) s.Pending.push_back(f);
  if (!applied->empty()) s.Current = applied->back();
  if (!files->empty()) s.Target = files->back().Version;
  s.Applied = std::move(*applied);
  return s;
}

// Runs each file and records its version, in order; the first failure stops the run.
SchemaMigrateRun apply_files(db::Database& d, const std::vector<SchemaMigrationMeta>& files) {
  SchemaMigrateRun run;
  int64_t now = std::time(nullptr);
  for (const auto& f : files) {
    auto text = util::read_file(f.Path);
    if (!text) {
      run.error = wrap(Tf("admin.schema.err_read", f.Filename), text.error());
      return run;
    }
    // __PREFIX__ in the file becomes "zb_" before the text is split into statements.
    if (auto r = execute_migration_text(d, util::replace_all(*text, "__PREFIX__", "zb_")); !r) {
      run.error = wrap(Tf("admin.schema.err_apply", util::sprintf("%04d", f.Version), f.Name), r.error());
      return run;
    }
    // A version is recorded only after all its statements succeed, so a failed file stays pending
    // and runs again in full next time, where the already-applied codes let its earlier statements
    // through.
    if (auto r = record_schema_version(d, f.Version, f.Name, now); !r) {
      run.error = wrap(Tf("admin.schema.err_record", util::sprintf("%04d", f.Version)), r.error());
      return run;
    }
    run.applied.push_back(f.Version);
    util::logf("[schema] applied %04d_%s", f.Version, f.Name);
  }
  return run;
}

}  // namespace

// Comment lines go before splitting, so a semicolon inside a "--" line never splits; e.g. "--
// a;b\nCREATE T1;\n;" gives the single statement "CREATE T1".
std::vector<std::string> split_sql_statements(std::string_view text) {
  std::vector<std::string> kept;
  for (const auto& line : util::split(text, "\n"))
    if (!util::trim_view(line).starts_with("--")) kept.push_back(line);
  std::vector<std::string> out;
  for (const auto& piece : util::split(util::join(kept, "\n"), ";")) {
    std::string stmt = util::trim(piece);
    if (!stmt.empty()) out.push_back(std::move(stmt));
  }
  return out;
}

bool is_already_exists_error(const Error& e) {
  return std::ranges::find(kAlreadyExists, e.code) != std::end(kAlreadyExists);
}

bool is_already_applied_error(const Error& e) {
  return is_already_exists_error(e) ||
         std::ranges::find(kAlreadyAppliedOthers, e.code) != std::end(kAlreadyAppliedOthers);
}

Json to_json(const SchemaMigrationMeta& m) {
  Json j = Json::object();
  j["version"] = m.Version;
  j["name"] = m.Name;
  j["dialect"] = m.Dialect;
  j["filename"] = m.Filename;
  return j;
}

Json to_json(const SchemaMigrateStatus& s) {
  Json j = Json::object();
  j["schema_current"] = s.Current;
  j["schema_target"] = s.Target;
  j["pending"] = nullptr;
  for (const auto& m : s.Pending) j["pending"].push_back(to_json(m));
  j["applied"] = s.Applied.empty() ? Json(nullptr) : Json(s.Applied);
  return j;
}

// A missing directory means no migrations rather than an error. Names that do not match the
// pattern, version 0, and a second file with a version already seen are ignored; since names are
// sorted first, the alphabetically first file of a version wins.
Result<std::vector<SchemaMigrationMeta>> ListSchemaMigrations() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(kMigrationsDir, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::vector<SchemaMigrationMeta>{};
  if (ec) return fail(std::string("open ") + kMigrationsDir + ": " + ec.message(), ec.value());
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(std::string("read ") + kMigrationsDir + ": " + ec.message(), ec.value());
    if (it->is_regular_file(ec)) names.push_back(it->path().filename().string());
  }
  if (ec) return fail(std::string("read ") + kMigrationsDir + ": " + ec.message(), ec.value());
  std::sort(names.begin(), names.end());
  std::vector<SchemaMigrationMeta> out;
  std::set<int> seen;
  for (const auto& n : names) {
    int version = 0;
    std::string name;
    if (!RE2::FullMatch(n, migration_name_pattern(), &version, &name)) continue;
    if (version == 0 || !seen.insert(version).second) continue;
    out.push_back({.Version = version,
                   .Name = name,
                   .Dialect = "mysql",
                   .Filename = n,
                   .Path = std::string(kMigrationsDir) + "/" + n});
  }
  // Versions are unique by this point, so this orders the list by number.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.Version < b.Version; });
  return out;
}

// Does nothing without a database, once any version is recorded, when IsInstalled reports false,
// or when there are no files.
Result<void> EnsureSchemaMigrationsReady() {
  auto d = GetDB();
  if (!d) return {};
  if (auto r = ensure_schema_migrations_table(*d); !r) return r;
  auto applied = applied_schema_versions(*d);
  if (!applied) return std::unexpected(applied.error());
  if (!applied->empty() || !IsInstalled()) return {};
  auto files = ListSchemaMigrations();
  if (!files) return std::unexpected(files.error());
  if (files->empty()) return {};
  // Every installation made since the first file exists records it at install time, so one
  // without any record predates the files: its schema is brought up to date, not just stamped.
  std::lock_guard lock(apply_mu);
  SchemaLease lease(*d);
  if (auto taken = lease.take(); !taken) return taken;
  // Another instance that started at the same time may have brought it up to date meanwhile.
  applied = applied_schema_versions(*d);
  if (!applied) return std::unexpected(applied.error());
  if (!applied->empty()) return {};
  SchemaMigrateRun run = apply_files(*d, *files);
  if (run.error) return std::unexpected(*run.error);
  util::logf("[schema] baseline stamped to %d (%d files)", files->back().Version, files->size());
  return {};
}

Result<SchemaMigrateStatus> GetSchemaMigrateStatus() {
  auto d = GetDB();
  if (!d) return fail(T(kNoDatabase));
  return status_on(*d);
}

Result<void> StampSchemaMigrations(const std::vector<SchemaMigrationMeta>& files) {
  auto d = GetDB();
  if (!d) return fail(T(kNoDatabase));
  return stamp_on(*d, files);
}

// Takes an explicit handle instead of GetDB, so it can stamp whichever database the caller passes.
Result<void> StampAllSchemaMigrationsDB(db::Database* handle) {
  if (handle == nullptr) return fail(T(kNoDatabase));
  auto files = ListSchemaMigrations();
  if (!files) return std::unexpected(files.error());
  return stamp_on(*handle, *files);
}

// apply_mu is taken before the lease and the lease before the status read, so the pending list is
// computed while no other run can change the schema.
SchemaMigrateRun ApplyPendingSchemaMigrations() {
  std::lock_guard lock(apply_mu);
  SchemaMigrateRun run;
  auto d = GetDB();
  if (!d) {
    run.error = Error(T(kNoDatabase));
    return run;
  }
  SchemaLease lease(*d);
  if (auto taken = lease.take(); !taken) {
    run.error = taken.error();
    return run;
  }
  auto status = status_on(*d);
  if (!status) {
    run.error = status.error();
    return run;
  }
  return apply_files(*d, status->Pending);
}

}  // namespace zb::core

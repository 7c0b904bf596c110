#pragma once
// Schema changes after the base schema: numbered SQL files in the directory "migrations" of the
// working directory, and the bookkeeping of the versions applied (zb_schema_migrations).
//
// A file counts when it is a regular file named NNNN_name.mysql.sql (four digits, version 1..9999;
// name of a-z, 0-9 and "_"); of several files with one version the first in name order counts.
// "__PREFIX__" in a file stands for "zb_". A fresh install is stamped by the wizard after its
// import (the base schema already holds every file's change): every present file is recorded as
// applied. An installed server whose bookkeeping records nothing predates the files: at its first
// start every present file is applied and recorded. Later files stay pending until the
// administrator applies them, one run at a time; a statement that fails because its change is
// already there (recognised by the server's error number) is logged and skipped, so a file that
// broke half-way can run again.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "util/error.h"
#include "util/json.h"

namespace zb::core {

struct SchemaMigrationMeta {
  int Version = 0;
  std::string Name;
  std::string Dialect = "mysql";
  std::string Filename;
  std::string Path;  // never written to JSON
};

struct SchemaMigrateStatus {
  int64_t Current = 0;  // highest applied version, 0 when none
  int64_t Target = 0;   // highest file version, 0 when none
  std::vector<SchemaMigrationMeta> Pending;
  std::vector<int64_t> Applied;
};

// {"version","name","dialect","filename"}.
Json to_json(const SchemaMigrationMeta& m);
// {"schema_current","schema_target","pending","applied"}; an empty list is null.
Json to_json(const SchemaMigrateStatus& s);

// At start-up of an installed server: creates the bookkeeping table and, when nothing is recorded
// yet, applies and records every present file (the first failure is returned; the files after it
// stay pending). Nothing to do without a database handle.
Result<void> EnsureSchemaMigrationsReady();
// Ascending by version; a missing directory is an empty list.
Result<std::vector<SchemaMigrationMeta>> ListSchemaMigrations();
Result<SchemaMigrateStatus> GetSchemaMigrateStatus();
// Records the files as applied on the process's handle (a version already recorded is fine).
Result<void> StampSchemaMigrations(const std::vector<SchemaMigrationMeta>& files);
// Records every present file as applied on the given handle.
Result<void> StampAllSchemaMigrationsDB(db::Database* handle);

struct SchemaMigrateRun {
  std::vector<int> applied;    // versions applied by this run, in order
  std::optional<Error> error;  // the failure that stopped the run
};
// Applies the pending files in ascending order under one process-wide mutex and, across the
// processes on one database, the schema lease (core/worker_leases_store.h; a run waits up to two
// minutes for another process's run to end).
SchemaMigrateRun ApplyPendingSchemaMigrations();

// The statements of an SQL script as both the migration runner and the schema import read it:
// lines whose trimmed text begins with "--" dropped, the rest split at every ";" (without regard
// to quotes, so a script holds no ";" inside a text), each piece trimmed, blank ones skipped.
std::vector<std::string> split_sql_statements(std::string_view text);

// A statement error that means its change is already in place: table, column, key, entry,
// constraint, routine, trigger or event exists, or the thing to drop is gone.
bool is_already_applied_error(const Error& e);
// A statement error saying that the object to create already exists (table, routine, trigger,
// event, function, server).
bool is_already_exists_error(const Error& e);

}  // namespace zb::core

#pragma once
// A fresh database per test with the base schema imported from install/database.sql the way the
// install wizard imports it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/schema_migrations.h"
#include "db/convert.h"
#include "support/db/test_db.h"
#include "util/fs.h"
#include "util/strings.h"

namespace zb::test {

// The statements of a schema script as the importer sees them (lines starting with "--" dropped,
// the rest split at every ";").
inline std::vector<std::string> schemaStatements(const std::string& text) {
  return zb::core::split_sql_statements(text);
}

class SchemaDbTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    auto text = zb::util::read_file(std::string(ZB_SOURCE_DIR) + "/install/database.sql");
    ASSERT_TRUE(text) << text.error().message;
    for (const auto& stmt : schemaStatements(*text)) {
      exec(stmt);
      if (HasFatalFailure()) return;
    }
  }

  // The first column of the first row as an integer (a failed query fails the test).
  int64_t scalar(const std::string& sql, const zb::db::Args& args = {}) {
    auto v = db->GetOnePrepared(sql, args);
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message);
    if (!v || !v->has_value()) return 0;
    return zb::db::toInt64(**v);
  }

  zb::db::Row row(const std::string& sql, const zb::db::Args& args = {}) {
    auto r = db->GetRowPrepared(sql, args);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message);
    if (!r || !r->has_value()) {
      ADD_FAILURE() << "no row: " << sql;
      return {};
    }
    return **r;
  }
};

}  // namespace zb::test

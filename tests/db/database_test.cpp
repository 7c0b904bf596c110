// The query interface over the real server.
#include <gtest/gtest.h>

#include "db/convert.h"
#include "support/db/test_db.h"
#include "util/strings.h"

namespace zb::db {
namespace {

// Table t, whose unique name column is what the duplicate-key case relies on.
class DbDatabase : public test::DbTest {
 protected:
  void SetUp() override {
    test::DbTest::SetUp();
    if (HasFatalFailure()) return;
    // Checks reuse the values 1 to 3 in both id and n: sums, changed-row counts and which row
    // comes first.
    exec("CREATE TABLE t (id INT PRIMARY KEY AUTO_INCREMENT, name VARCHAR(20) UNIQUE, n INT)");
    // Ids written out: a Galera cluster hands out auto-increment values in steps of its size.
    exec("INSERT INTO t (id, name, n) VALUES (1, 'a', 1), (2, 'b', 2), (3, 'c', 3)");
  }
  // Rows the server sent for the previous statement on the same connection.
  int64_t rowsSent() {
    // FOUND_ROWS counts the rows of the session's previous SELECT, so it is only meaningful when
    // the pool has a single connection.
    auto n = db->GetOnePrepared("SELECT FOUND_ROWS()");
    EXPECT_TRUE(n && *n);
    return n && *n ? toInt(**n) : -1;
  }
};

// GetRowPrepared appends " LIMIT 1" unless the statement already has a LIMIT. Trailing blanks and
// a column alias containing the word do not fool the check, so the server sends 1 row. An existing
// lowercase "limit 5" is left alone, so 3 rows are sent and the first is still returned.
TEST_F(DbDatabase, GetRowAppliesTheLimitRule) {
  db->raw_pool().set_max_open_conns(1);  // FOUND_ROWS reads the same session
  struct Case {
    const char* sql;
    const char* column;
    int64_t sent;
  };
  const Case cases[] = {
      {"SELECT id FROM t ORDER BY id", "id", 1},
      {"SELECT id FROM t ORDER BY id  \n\t", "id", 1},
      {"SELECT id AS limited FROM t ORDER BY id", "limited", 1},
      {"SELECT id FROM t ORDER BY id limit 5", "id", 3},  // " LIMIT 1" after it would be a syntax error
  };
  for (const auto& c : cases) {
    auto row = db->GetRowPrepared(c.sql);
    ASSERT_TRUE(row) << c.sql << ": " << row.error().message;
    ASSERT_TRUE(row->has_value()) << c.sql;
    EXPECT_EQ(toInt((**row)[c.column]), 1) << c.sql;
    EXPECT_EQ(rowsSent(), c.sent) << c.sql;
  }
  // No matching row is a success with an empty optional, not an error.
  auto none = db->GetRowPrepared("SELECT id FROM t WHERE name = ?", {"zz"});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// Decimal results arrive as text: SUM(n) * 1.5 = (1 + 2 + 3) * 1.5, which comes back as the string
// "9.0" rather than a double. NULL arrives as a null value.
TEST_F(DbDatabase, GetOneGivesNothingForNoRowAndTextForDecimalAndVarchar) {
  auto none = db->GetOnePrepared("SELECT name FROM t WHERE id = ?", {99});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto name = db->GetOnePrepared("SELECT name FROM t WHERE id = ?", {2});
  ASSERT_TRUE(name && *name);
  EXPECT_EQ(std::get<std::string>(**name), "b");

  auto sum = db->GetOnePrepared("SELECT SUM(n) * 1.5 FROM t");
  ASSERT_TRUE(sum && *sum);
  EXPECT_EQ(std::get<std::string>(**sum), "9.0");

  auto null = db->GetOnePrepared("SELECT NULL");
  ASSERT_TRUE(null && *null);
  EXPECT_TRUE(is_null(**null));
}

// With a single connection, the second statement succeeds only if the 2000-row result was fully
// dealt with after its first row was read.
TEST_F(DbDatabase, GetOneReadsOnlyTheFirstRowAndLeavesTheConnectionUsable) {
  db->raw_pool().set_max_open_conns(1);
  exec("CREATE TABLE big (i INT)");
  exec("INSERT INTO big SELECT seq FROM seq_1_to_2000");
  auto first = db->GetOnePrepared("SELECT i FROM big ORDER BY i");
  ASSERT_TRUE(first && *first) << (first ? "" : first.error().message);
  EXPECT_EQ(toInt(**first), 1);
  auto next = db->GetOnePrepared("SELECT COUNT(*) FROM big");
  ASSERT_TRUE(next && *next) << (next ? "" : next.error().message);
  EXPECT_EQ(toInt(**next), 2000);
}

// Counts are of rows changed, not matched. Setting n = 1 where it is already 1 gives 0. The IN (1,
// 2) update changes only row 1, so it gives 1. The delete then removes rows 1 and 2, leaving one
// row.
TEST_F(DbDatabase, UpdateCountsChangedRowsNotMatchedRows) {
  auto same = db->UpdatePrepared("UPDATE t SET n = ? WHERE id = ?", {1, 1});
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(*same, 0);
  auto some = db->UpdatePrepared("UPDATE t SET n = 2 WHERE id IN (1, 2)");  // row 2 already has 2
  ASSERT_TRUE(some);
  EXPECT_EQ(*some, 1);
  auto del = db->DeletePrepared("DELETE FROM t WHERE n = ?", {2});
  ASSERT_TRUE(del);
  EXPECT_EQ(*del, 2);
  auto all = db->GetAllPrepared("SELECT id FROM t");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

TEST_F(DbDatabase, InsertGivesTheGeneratedId) {
  // The ids the server chose (consecutive on one server, stepping by the cluster's size on a
  // Galera cluster), each the id of its row.
  auto id = db->InsertPrepared("INSERT INTO t (name, n) VALUES (?, ?)", {"d", 4});
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_GT(*id, 3);
  auto row_d = db->GetOnePrepared("SELECT id FROM t WHERE name = ?", {"d"});
  ASSERT_TRUE(row_d && *row_d);
  EXPECT_EQ(toInt64(**row_d), *id);
  auto id2 = db->InsertPrepared("INSERT INTO t (name, n) VALUES (?, ?)", {"e", 5});
  ASSERT_TRUE(id2);
  EXPECT_GT(*id2, *id);
  auto row_e = db->GetOnePrepared("SELECT id FROM t WHERE name = ?", {"e"});
  ASSERT_TRUE(row_e && *row_e);
  EXPECT_EQ(toInt64(**row_e), *id2);
  exec("CREATE TABLE plain (v INT)");
  // A table without an auto-increment column gives 0 as the id.
  auto none = db->InsertPrepared("INSERT INTO plain VALUES (1)");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

// The server's error number and message pass through: 1146 names the missing table, and 1062 is
// the duplicate of name 'a'.
TEST_F(DbDatabase, ServerErrorsKeepTheirNumberAndText) {
  auto missing = db->GetAllPrepared("SELECT * FROM nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, 1146);
  EXPECT_TRUE(util::icontains(missing.error().message, "nope")) << missing.error().message;

  auto dup = db->InsertPrepared("INSERT INTO t (name, n) VALUES (?, ?)", {"a", 9});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code, 1062);
  EXPECT_TRUE(util::icontains(dup.error().message, "Duplicate")) << dup.error().message;

  // Two placeholders with one argument fail with this exact text.
  auto count = db->GetAllPrepared("SELECT id FROM t WHERE id = ? OR id = ?", {1});
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message, "sql: expected 2 arguments, got 1");

  // None of this broke the pool.
  auto ok = db->GetOnePrepared("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(toInt(**ok), 3);
}

// A statement without a result set, such as this UPDATE, succeeds with an empty Rows, just like a
// SELECT that matches nothing.
TEST_F(DbDatabase, QueryWithoutResultGivesNoRows) {
  auto rows = db->GetAllPrepared("UPDATE t SET n = n + 1");
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_TRUE(rows->empty());
  auto empty = db->GetAllPrepared("SELECT * FROM t WHERE id > 100");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace zb::db

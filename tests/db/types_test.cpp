// How column values and arguments travel to and from the real server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "db/convert.h"
#include "support/db/test_db.h"

namespace zb::db {
namespace {

// Fixture with no members of its own; the tests use exec and db from DbTest, which talk to a real
// server.
class DbTypes : public test::DbTest {};

// Reads a Value as kind T for a comparison. When the value holds another alternative, it records a
// failure naming the column and the held index. It then returns T{}, so the following EXPECT_EQ
// fails instead of std::get throwing bad_variant_access.
template <class T>
T as(const Value& v, const char* what) {
  EXPECT_TRUE(std::holds_alternative<T>(v)) << what << " holds index " << v.index();
  return std::holds_alternative<T>(v) ? std::get<T>(v) : T{};
}

// The kind follows the column type, not the value. Every integer column up to INT UNSIGNED, and
// YEAR, reads as int64_t (4294967295 fits). BIGINT UNSIGNED reads as uint64_t, even for 5.
// DECIMAL, TIME, ENUM and BIT come back as text, so the decimal keeps its exact digits.
TEST_F(DbTypes, EachColumnTypeReadsAsItsKind) {
  exec(R"(CREATE TABLE t (
      ti TINYINT, su SMALLINT UNSIGNED, iu INT UNSIGNED, bi BIGINT, bu BIGINT UNSIGNED, bus BIGINT UNSIGNED,
      f FLOAT, d DOUBLE, de DECIMAL(10,3), vc VARCHAR(20), ch CHAR(4), bl BLOB, vb VARBINARY(8),
      y YEAR, tm TIME, en ENUM('a','b'), bt BIT(8), n INT NULL))");
  // The row holds the extremes of the ranges: the signed BIGINT minimum, and the unsigned BIGINT
  // maximum, which int64_t cannot hold.
  exec(R"(INSERT INTO t VALUES (-5, 65535, 4294967295, -9223372036854775808, 18446744073709551615, 5,
      0.1, 0.1, 12.345, 'héllo', 'ab', X'00FF41', X'0102', 2024, '12:34:56', 'b', b'101', NULL))");
  auto rows = db->GetAllPrepared("SELECT * FROM t");
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  const Row& r = rows->front();
  EXPECT_EQ(as<int64_t>(r["ti"], "tinyint"), -5);
  EXPECT_EQ(as<int64_t>(r["su"], "smallint unsigned"), 65535);
  EXPECT_EQ(as<int64_t>(r["iu"], "int unsigned"), 4294967295);
  EXPECT_EQ(as<int64_t>(r["bi"], "bigint"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(as<uint64_t>(r["bu"], "bigint unsigned max"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(as<uint64_t>(r["bus"], "bigint unsigned small"), 5u);
  // FLOAT reads as float, so the stored 0.1 compares exactly equal to 0.1f; widened to double it
  // would not equal 0.1.
  EXPECT_EQ(as<float>(r["f"], "float"), 0.1f);
  EXPECT_EQ(as<double>(r["d"], "double"), 0.1);
  EXPECT_EQ(as<std::string>(r["de"], "decimal"), "12.345");
  EXPECT_EQ(as<std::string>(r["vc"], "varchar"), "héllo");
  // CHAR(4) drops its trailing pad spaces, so 'ab' reads back as two bytes.
  EXPECT_EQ(as<std::string>(r["ch"], "char"), "ab");
  // The length is given explicitly because the blob starts with a zero byte.
  EXPECT_EQ(as<std::string>(r["bl"], "blob"), std::string("\x00\xff\x41", 3));
  EXPECT_EQ(as<std::string>(r["vb"], "varbinary"), std::string("\x01\x02", 2));
  EXPECT_EQ(as<int64_t>(r["y"], "year"), 2024);
  EXPECT_EQ(as<std::string>(r["tm"], "time"), "12:34:56");
  EXPECT_EQ(as<std::string>(r["en"], "enum"), "b");
  // b'101' in a BIT(8) column arrives as one byte of value 5.
  EXPECT_EQ(as<std::string>(r["bt"], "bit"), std::string("\x05", 1));
  EXPECT_TRUE(is_null(r["n"]));
}

TEST_F(DbTypes, LongTextAndBlobValuesArriveWhole) {
  exec("CREATE TABLE t (id INT PRIMARY KEY, a LONGTEXT, b MEDIUMBLOB)");
  // Short, long, short again: the buffers grow and then serve shorter values correctly.
  exec("INSERT INTO t VALUES (1, 'x', 'y'), (2, REPEAT('abc', 30000), REPEAT(X'00FE', 40000)), (3, 'z', '')");
  auto rows = db->GetAllPrepared("SELECT a, b FROM t ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 3u);
  // The expected values are built the way REPEAT builds them: 30000 times "abc" is 90000 bytes,
  // and 40000 times the bytes 00 FE is 80000 bytes.
  std::string longA;
  for (int i = 0; i < 30000; ++i) longA += "abc";
  std::string longB;
  for (int i = 0; i < 40000; ++i) longB += std::string("\x00\xfe", 2);
  EXPECT_EQ(toStr((*rows)[0]["a"]), "x");
  EXPECT_EQ(toStr((*rows)[1]["a"]), longA);
  EXPECT_EQ(toStr((*rows)[1]["b"]), longB);
  EXPECT_EQ(toStr((*rows)[2]["a"]), "z");
  EXPECT_EQ(toStr((*rows)[2]["b"]), "");
  // An empty blob stays an empty string, not a null.
  EXPECT_TRUE(std::holds_alternative<std::string>((*rows)[2]["b"]));

  // The same long value is read again, through a bound argument and the single-value read.
  auto one = db->GetOnePrepared("SELECT a FROM t WHERE id = ?", {2});
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(toStr(**one), longA);
}

// POSIX TZ strings invert the sign, so "<+0530>-5:30" is five and a half hours ahead of UTC.
TEST_F(DbTypes, DatesAreLocalTimeOfTheProcess) {
  // A zone far from the server's, with a half-hour offset.
  test::ScopedTimeZone zone("<+0530>-5:30");
  exec("CREATE TABLE t (dt DATETIME, dd DATE, ts TIMESTAMP NULL, z DATETIME)");
  exec(
      "INSERT INTO t VALUES ('2024-01-02 03:04:05', '2024-01-02', FROM_UNIXTIME(1700000000), '0000-00-00 "
      "00:00:00')");
  auto row = db->GetRowPrepared("SELECT dt, dd, ts, z, @@session.time_zone AS tz FROM t");
  ASSERT_TRUE(row && *row) << (row ? "no row" : row.error().message);
  const Row& r = **row;
  // The session zone follows the process's zone, so DATETIME and TIMESTAMP below both read at
  // +05:30.
  EXPECT_EQ(toStr(r["tz"]), "+05:30");
  // The unix field is the local reading. 2024-01-02 03:04:05 UTC is 1704164645, and subtracting
  // 19800 seconds for +05:30 gives 1704144845.
  EXPECT_EQ(as<DateTime>(r["dt"], "datetime"), (DateTime{2024, 1, 2, 3, 4, 5, 1704144845}));
  // A DATE reads as local midnight: 1704153600 − 19800 = 1704133800.
  EXPECT_EQ(as<DateTime>(r["dd"], "date"), (DateTime{2024, 1, 2, 0, 0, 0, 1704133800}));
  // 1700000000 is 2023-11-14 22:13:20 UTC; at +05:30 it shows as 03:43:20 on the next day.
  EXPECT_EQ(as<DateTime>(r["ts"], "timestamp"), (DateTime{2023, 11, 15, 3, 43, 20, 1700000000}));
  // The zero date reads as a default DateTime rather than as an error or a null.
  EXPECT_EQ(as<DateTime>(r["z"], "zero date"), DateTime{});
  EXPECT_EQ(toStr(r["ts"]), "2023-11-15 03:43:20");
}

// Three zones are tried: west of UTC, east with a quarter-hour offset, and UTC itself. NOW() must
// fall between two program clocks read around the query. CURDATE() must equal the local midnight
// of NOW's day as the program computes it.
TEST_F(DbTypes, SessionClockAgreesWithTheProgram) {
  for (const char* tz : {"<-03>3", "<+0545>-5:45", "UTC0"}) {
    test::ScopedTimeZone zone(tz);
    // The lower bound is taken before the query, from time().
    const int64_t before = std::time(nullptr);
    auto row = db->GetRowPrepared("SELECT NOW() AS now, CURDATE() AS today");
    // The precise clock, as the server reads it: time() may lag it by a tick at a second's turn.
    const int64_t after =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    ASSERT_TRUE(row && *row);
    DateTime dbNow = std::get<DateTime>((**row)["now"]);
    EXPECT_GE(dbNow.unix, before) << tz;
    EXPECT_LE(dbNow.unix, after) << tz;
    // The statement's day is the day of its moment, in the program's reading too.
    DateTime mine = local_date_time(dbNow.unix);
    DateTime today = std::get<DateTime>((**row)["today"]);
    // make_local_date_time with only year, month and day is compared against CURDATE() for that
    // day.
    EXPECT_EQ(today, make_local_date_time(mine.year, mine.month, mine.day)) << tz;
  }
}

// Arguments of each kind are bound, written and read back while the process zone is +05:30.
TEST_F(DbTypes, ArgumentsRoundTripWithTheirKinds) {
  test::ScopedTimeZone zone("<+0530>-5:30");
  exec(R"(CREATE TABLE t (i BIGINT, u BIGINT UNSIGNED, d DOUBLE, f FLOAT, s VARCHAR(50), b VARBINARY(10),
      ts TIMESTAMP NULL, dt DATETIME, n INT NULL))");
  DateTime when = make_local_date_time(2024, 6, 1, 12, 30, 0);
  // when is bound to both TIMESTAMP and DATETIME. The Bytes value holds a zero byte, and monostate
  // binds as NULL.
  auto ins = db->InsertPrepared("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                {int64_t{-3}, std::numeric_limits<uint64_t>::max(), 2.25, 1.5f, "tëxt",
                                 Bytes{std::string("\0\x01", 2)}, when, when, std::monostate{}});
  ASSERT_TRUE(ins) << ins.error().message;
  // UNIX_TIMESTAMP(ts) lets the server report which instant it stored, and HEX(b) shows the stored
  // bytes as text.
  auto row = db->GetRowPrepared("SELECT t.*, UNIX_TIMESTAMP(ts) AS tsu, HEX(b) AS bh FROM t");
  ASSERT_TRUE(row && *row);
  const Row& r = **row;
  EXPECT_EQ(as<int64_t>(r["i"], "i"), -3);
  EXPECT_EQ(as<uint64_t>(r["u"], "u"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(as<double>(r["d"], "d"), 2.25);
  EXPECT_EQ(as<float>(r["f"], "f"), 1.5f);
  EXPECT_EQ(toStr(r["s"]), "tëxt");
  EXPECT_EQ(toStr(r["bh"]), "0001");
  // This holds only if the bound local time and the session zone agree on the instant.
  EXPECT_EQ(toInt64(r["tsu"]), when.unix);
  EXPECT_EQ(as<DateTime>(r["dt"], "dt"), when);
  EXPECT_TRUE(is_null(r["n"]));
}

// Each string holds quote, comment, backslash or placeholder characters. Bound as an argument, it
// first matches nothing; it is then inserted and found exactly once, as itself.
TEST_F(DbTypes, BoundValuesNeverBecomeSql) {
  exec("CREATE TABLE u (name VARCHAR(100))");
  exec("INSERT INTO u VALUES ('alice'), ('bob')");
  const std::string evil[] = {"x' OR '1'='1", "'; DROP TABLE u; --", "\\' OR 1=1 -- ", "?", "\" OR \"\"=\""};
  for (const auto& e : evil) {
    auto none = db->GetAllPrepared("SELECT name FROM u WHERE name = ?", {e});
    ASSERT_TRUE(none) << e << ": " << none.error().message;
    EXPECT_TRUE(none->empty()) << e;
    ASSERT_TRUE(db->InsertPrepared("INSERT INTO u (name) VALUES (?)", {e})) << e;
    auto back = db->GetAllPrepared("SELECT name FROM u WHERE name = ?", {e});
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 1u) << e;
    EXPECT_EQ(toStr(back->front()["name"]), e);
  }
  auto count = db->GetOnePrepared("SELECT COUNT(*) FROM u");
  ASSERT_TRUE(count && *count);
  // Two seeded rows plus five inserted ones: no string dropped the table or added rows.
  EXPECT_EQ(toInt(**count), 7);
}

// Row keys are column names, so a.id and b.id share the key id. The later column, b.id = 20, wins,
// leaving two entries.
TEST_F(DbTypes, RepeatedColumnNameKeepsTheLaterColumn) {
  exec("CREATE TABLE a (id INT, v VARCHAR(5))");
  exec("CREATE TABLE b (id INT, a_id INT)");
  exec("INSERT INTO a VALUES (1, 'x')");
  exec("INSERT INTO b VALUES (20, 1)");
  auto row = db->GetRowPrepared("SELECT a.id, a.v, b.id FROM a JOIN b ON b.a_id = a.id");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(toInt((**row)["id"]), 20);
  EXPECT_EQ((**row).size(), 2u);
  // The same rule holds for aliases: k reads 2.
  auto alias = db->GetAllPrepared("SELECT 1 AS k, 2 AS k");
  ASSERT_TRUE(alias);
  EXPECT_EQ(toInt(alias->at(0)["k"]), 2);
  // The single-value read takes the first column by position.
  auto first = db->GetOnePrepared("SELECT 1 AS k, 2 AS k");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(toInt(**first), 1);
}

}  // namespace
}  // namespace zb::db

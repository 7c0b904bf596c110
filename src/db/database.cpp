/*
 * Implements MySQLDatabase's prepared-statement calls as thin wrappers over the pool. Reads go
 * through query or query_table and writes through exec. Each result is reduced to what the caller
 * asks for: the first cell, the first row, the insert id or the affected count.
 */
#include "db/database.h"

#include "util/strings.h"

namespace zb::db {
namespace {

bool is_word_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Case-insensitive whole-word search. "rate_limit" and "limits" do not count, because the
// neighbouring '_' or 's' is a word character. A match anywhere in the text counts, quoted or not.
bool mentions_limit(std::string_view s) {
  constexpr std::string_view kWord = "limit";
  for (size_t i = 0; i + kWord.size() <= s.size(); ++i) {
    if (i > 0 && is_word_char(s[i - 1])) continue;
    if (!util::iequals(s.substr(i, kWord.size()), kWord)) continue;
    size_t after = i + kWord.size();
    if (after == s.size() || !is_word_char(s[after])) return true;
  }
  return false;
}

}  // namespace

std::string with_limit_one(std::string_view sql) {
  std::string q = util::trim(sql);
  // Trimmed first so the clause follows the last token directly: "SELECT a FROM t " becomes
  // "SELECT a FROM t LIMIT 1".
  if (!mentions_limit(q)) q += " LIMIT 1";
  return q;
}

Result<void> MySQLDatabase::Close() {
  return pool_.close();
}

// Shares the update path, so the result is the count of rows changed.
Result<int64_t> MySQLDatabase::DeletePrepared(std::string_view sql, const Args& args) {
  return UpdatePrepared(sql, args);
}

Result<Rows> MySQLDatabase::GetAllPrepared(std::string_view sql, const Args& args) {
  return pool_.query(sql, args);
}

Result<std::optional<Value>> MySQLDatabase::GetOnePrepared(std::string_view sql, const Args& args) {
  // The SQL is left unchanged; max_rows of 1 reads one row and discards the rest. No row, or a row
  // with no columns, gives an empty optional rather than an error.
  auto t = pool_.query_table(sql, args, 1);
  if (!t) return std::unexpected(t.error());
  if (t->rows.empty() || t->rows.front().empty()) return std::optional<Value>();
  return std::optional<Value>(std::move(t->rows.front().front()));
}

Result<std::optional<Row>> MySQLDatabase::GetRowPrepared(std::string_view sql, const Args& args) {
  // Limits both the SQL text and the rows read, then builds a named Row through to_rows.
  auto t = pool_.query_table(with_limit_one(sql), args, 1);
  if (!t) return std::unexpected(t.error());
  Rows rows = to_rows(std::move(*t));
  if (rows.empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(rows.front()));
}

Result<int64_t> MySQLDatabase::InsertPrepared(std::string_view sql, const Args& args) {
  auto r = pool_.exec(sql, args);
  if (!r) return std::unexpected(r.error());
  return r->last_insert_id;
}

Result<int64_t> MySQLDatabase::UpdatePrepared(std::string_view sql, const Args& args) {
  auto r = pool_.exec(sql, args);
  if (!r) return std::unexpected(r.error());
  return r->rows_affected;
}

}  // namespace zb::db

#pragma once
// Values that travel between the program and the database: statement arguments and the columns
// of result rows.
//
// Result rows never carry Bytes: character, binary, DECIMAL, TIME, BIT, ENUM and JSON columns
// arrive as text; integer and YEAR columns as int64_t, BIGINT UNSIGNED as uint64_t; FLOAT as
// float and DOUBLE as double; DATE, DATETIME and TIMESTAMP as DateTime; NULL as std::monostate.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zb::db {

// Raw bytes, bound as a binary argument (never as text).
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// A calendar date and time in the process's local time zone together with the instant it names
// (Unix seconds). DATE columns arrive at local midnight. The zero date "0000-00-00 00:00:00" has
// every field 0 and unix 0.
struct DateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t unix = 0;
  bool operator==(const DateTime&) const = default;
};

// The local calendar fields of an instant.
DateTime local_date_time(int64_t unix);
// The instant of a local calendar time; the fields are kept as given.
DateTime make_local_date_time(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
// "YYYY-MM-DD HH:MM:SS".
std::string format_date_time(const DateTime& t);

using ValueVariant =
    std::variant<std::monostate, int64_t, uint64_t, double, float, std::string, Bytes, DateTime>;

// A loosely typed value: the variant itself (std::visit, std::get and std::holds_alternative work
// on it) plus the conversions that let arguments be written as {id, name, 1.5, true}. Signed and
// unsigned ints become int64_t, bool becomes 0 or 1, text literals, std::string and
// std::string_view become text.
struct Value : ValueVariant {
  using ValueVariant::ValueVariant;
  Value() = default;
  Value(bool b) : ValueVariant(int64_t{b ? 1 : 0}) {}
  Value(unsigned v) : ValueVariant(int64_t{v}) {}
  Value(std::string_view s) : ValueVariant(std::string(s)) {}
};
using Args = std::vector<Value>;

inline bool is_null(const Value& v) {
  return std::holds_alternative<std::monostate>(v);
}

// The column names of one result, shared by all its rows. Every distinct name has one slot; when
// a name occurs twice, the later column fills the slot.
class RowLayout {
 public:
  explicit RowLayout(const std::vector<std::string>& column_names);

  size_t width() const { return names_.size(); }  // distinct names
  const std::string& name(size_t slot) const { return names_[slot]; }
  // Slot of a name, or width() when absent.
  size_t find(std::string_view name) const;
  // Slot of the i-th result column.
  size_t slot_of_column(size_t column) const { return slot_of_column_[column]; }
  size_t columns() const { return slot_of_column_.size(); }
  bool identity() const { return identity_; }  // no repeated names
  size_t add(std::string name);                // appends a name, returns its slot

 private:
  std::vector<std::string> names_;
  std::vector<size_t> slot_of_column_;
  bool identity_ = true;
};

// One result row: column name (or alias) -> value.
class Row {
 public:
  Row() = default;
  // A row built by hand; a repeated name keeps the later value.
  Row(std::initializer_list<std::pair<std::string, Value>> columns);
  // A row of a result: one value per result column, in column order.
  Row(std::shared_ptr<const RowLayout> layout, std::vector<Value> column_values);

  // The value of a column; a shared NULL when the row has no such column.
  const Value& get(std::string_view name) const;
  const Value& operator[](std::string_view name) const { return get(name); }
  bool has(std::string_view name) const;
  void set(std::string_view name, Value v);
  size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }

  class iterator {
   public:
    using value_type = std::pair<const std::string&, const Value&>;
    iterator(const Row* row, size_t slot) : row_(row), slot_(slot) {}
    value_type operator*() const { return {row_->layout_->name(slot_), row_->values_[slot_]}; }
    iterator& operator++() {
      ++slot_;
      return *this;
    }
    bool operator==(const iterator& o) const { return slot_ == o.slot_ && row_ == o.row_; }

   private:
    const Row* row_;
    size_t slot_;
  };
  // Columns in the order of their first appearance.
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, values_.size()); }

 private:
  std::shared_ptr<const RowLayout> layout_;
  std::vector<Value> values_;  // by slot
};

using Rows = std::vector<Row>;

}  // namespace zb::db

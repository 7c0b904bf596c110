/*
 * Converts between Unix seconds and local calendar fields, and maps result column names to slots.
 * One RowLayout is shared by a result's rows. Row looks names up through it and copies it before
 * adding a name, so rows that share a layout never see each other's added columns.
 */
#include "db/value.h"

#include <fmt/format.h>

#include <ctime>

namespace zb::db {

DateTime local_date_time(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  localtime_r(&t, &tm);
  return DateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, unix};
}

DateTime make_local_date_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // -1 lets mktime decide whether daylight saving applies at that local time.
  tm.tm_isdst = -1;
  // The fields returned are the arguments, not mktime's normalized ones: month 13 stays 13 while
  // unix names January of the next year.
  return DateTime{year, month, day, hour, minute, second, static_cast<int64_t>(std::mktime(&tm))};
}

std::string format_date_time(const DateTime& t) {
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", t.year, t.month, t.day, t.hour, t.minute,
                     t.second);
}

RowLayout::RowLayout(const std::vector<std::string>& column_names) {
  slot_of_column_.reserve(column_names.size());
  for (const auto& n : column_names) {
    size_t slot = find(n);
    // A repeated name reuses its first slot, so columns a, b, a map to slots 0, 1, 0 and the
    // layout stops being the identity.
    if (slot == width()) {
      names_.push_back(n);
    } else {
      identity_ = false;
    }
    slot_of_column_.push_back(slot);
  }
}

size_t RowLayout::find(std::string_view name) const {
  // Rows are narrow; a scan beats hashing for the usual handful of columns.
  for (size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return i;
  }
  return names_.size();
}

size_t RowLayout::add(std::string name) {
  names_.push_back(std::move(name));
  slot_of_column_.push_back(names_.size() - 1);
  return names_.size() - 1;
}

Row::Row(std::initializer_list<std::pair<std::string, Value>> columns) {
  for (const auto& [name, value] : columns) set(name, value);
}

Row::Row(std::shared_ptr<const RowLayout> layout, std::vector<Value> column_values)
    : layout_(std::move(layout)) {
  // Without repeats, column i is slot i. Otherwise a later duplicate is written after the earlier
  // one and overwrites it.
  if (layout_->identity()) {
    values_ = std::move(column_values);
    return;
  }
  values_.resize(layout_->width());
  for (size_t i = 0; i < column_values.size(); ++i)
    values_[layout_->slot_of_column(i)] = std::move(column_values[i]);
}

const Value& Row::get(std::string_view name) const {
  static const Value null;
  if (!layout_) return null;
  size_t slot = layout_->find(name);
  // find gives width() for an absent name, which fails this bound and yields the shared NULL.
  return slot < values_.size() ? values_[slot] : null;
}

bool Row::has(std::string_view name) const {
  return layout_ && layout_->find(name) < values_.size();
}

void Row::set(std::string_view name, Value v) {
  if (layout_) {
    size_t slot = layout_->find(name);
    if (slot < values_.size()) {
      values_[slot] = std::move(v);
      return;
    }
  }
  // The layout may be shared with other rows of the same result: extend a copy.
  auto copy = layout_ ? std::make_shared<RowLayout>(*layout_)
                      : std::make_shared<RowLayout>(std::vector<std::string>{});
  copy->add(std::string(name));
  layout_ = std::move(copy);
  values_.push_back(std::move(v));
}

}  // namespace zb::db

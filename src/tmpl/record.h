#pragma once
// A record written once for both of its readers, the JSON reply and the page's template value.
// The record's own header says what its fields are, in the reply's order, by a function that
// argument lookup finds beside the type:
//   void visit_fields(const UsageQuota& u, auto&& field) { field("Month", u.Month); ... }
// record_json keeps that order; record_value is the map the templates read (`.Month`).
#include <utility>
#include <vector>

#include "tmpl/value.h"
#include "util/json.h"

namespace zb::tmpl {

template <class R>
Json record_json(const R& r) {
  Json j = Json::object();
  visit_fields(r, [&j](const char* name, const auto& v) { j[name] = v; });
  return j;
}

template <class R>
Value record_value(const R& r) {
  Value::Map m;
  visit_fields(r, [&m](const char* name, const auto& v) { m.insert_or_assign(name, Value(v)); });
  return Value(std::move(m));
}

template <class R>
Json records_json(const std::vector<R>& rows) {
  Json list = Json::array();
  for (const R& r : rows) list.push_back(record_json(r));
  return list;
}

template <class R>
Value records_value(const std::vector<R>& rows) {
  Value::List list;
  list.reserve(rows.size());
  for (const R& r : rows) list.push_back(record_value(r));
  return Value(std::move(list));
}

}  // namespace zb::tmpl

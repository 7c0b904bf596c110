#pragma once
// The aggregation worker's own readers of row values. They differ from the handlers' converters:
// text with a fraction reads as 0 for an integer, and every kind of value has one reading.
//
//   value    toInt64                          toFloat                   toStr
//   NULL     0                                0                         ""
//   text     strict decimal integer, else 0   decimal number, else 0    as is
//   integer  as is (unsigned: at most max)    its value                 decimal
//   float    truncated toward zero            as is                     decimal of toInt64
//   other    0                                0                         decimal of toInt64
#include <cstdint>
#include <string>

#include "db/value.h"

namespace zb::pipeline {

int64_t toInt64(const db::Value& v);
double toFloat(const db::Value& v);
std::string toStr(const db::Value& v);

}  // namespace zb::pipeline

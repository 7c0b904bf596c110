#pragma once
// Loose readers of row values. They never fail: a value of another kind reads as "" or 0.
//
//   value      toStr                           toInt                      toInt64
//   text       as is                           strict decimal             leading integer
//   bytes      the bytes as text               same, on the bytes         same, on the bytes
//   int64      decimal                         as is                      as is
//   uint64     decimal                         as is, at most INT64_MAX   as is, at most INT64_MAX
//   float and  truncated toward zero, decimal  truncated (limits kept)    truncated (limits kept)
//   double     ("" when not finite)
//   DateTime   "YYYY-MM-DD HH:MM:SS"           0                          0
//   NULL       ""                              0                          0
//
// The strict decimal parse takes the whole text: an optional sign and digits only, anything else
// gives 0, a number beyond the 64-bit range gives the nearest limit. The leading-integer parse
// skips leading blanks, takes an optional sign and the digits up to the first other character
// (none gives 0) and keeps the 64-bit limits likewise.
#include <cstdint>
#include <string>

#include "db/value.h"

namespace zb::db {

std::string toStr(const Value& v);
int64_t toInt(const Value& v);
int64_t toInt64(const Value& v);

}  // namespace zb::db

#include "util/format.h"

#include <gtest/gtest.h>

namespace zb::util {
namespace {

// %v prints a double without a fraction when it has none and switches to exponent form from 1e21
// down to 1e6 (1e6 gives "1e+06"); %d prints the full uint64_t range.
TEST(Format, Verbs) {
  EXPECT_EQ(sprintf("%s has %d sites", "ann", 3), "ann has 3 sites");
  EXPECT_EQ(sprintf("%v|%v|%v|%v", 1.5, 3.0, true, "x"), "1.5|3|true|x");
  EXPECT_EQ(sprintf("%q", "a\"b\n"), R"("a\"b\n")");
  EXPECT_EQ(sprintf("100%%"), "100%");
  EXPECT_EQ(sprintf("%.1f%%", 12.345), "12.3%");
  EXPECT_EQ(sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042");
  EXPECT_EQ(sprintf("%-6s|%6s", "ab", "ab"), "ab    |    ab");
  EXPECT_EQ(sprintf("%04d", 7), "0007");
  EXPECT_EQ(sprintf("%x", 255), "ff");
  EXPECT_EQ(sprintf("%v", 1e21), "1e+21");
  EXPECT_EQ(sprintf("%v", 1e6), "1e+06");
  EXPECT_EQ(sprintf("%v|%v", 123456.0, 1234567.5), "123456|1.2345675e+06");
  EXPECT_EQ(sprintf("%v", 0.00001), "1e-05");
  EXPECT_EQ(sprintf("%d", uint64_t{18446744073709551615ULL}), "18446744073709551615");
}

// A problem is written into the output rather than read from memory: a missing argument, a
// mismatched type, an unknown verb, extra arguments and a lone trailing % each get their own
// marker, and the width is capped.
TEST(Format, NeverReadsPastItsArguments) {
  EXPECT_EQ(sprintf("%s and %s", "one"), "one and %!s(MISSING)");
  EXPECT_EQ(sprintf("%d"), "%!d(MISSING)");
  EXPECT_EQ(sprintf("plain", 1, "x"), "plain%!(EXTRA int=1, string=x)");
  EXPECT_EQ(sprintf("%d", "text"), "%!d(string=text)");
  EXPECT_EQ(sprintf("%s", 5), "%!s(int=5)");
  EXPECT_EQ(sprintf("trailing %"), "trailing %!(NOVERB)");
  EXPECT_EQ(sprintf("%n%p", 1, 2), "%!n(int=1)%!p(int=2)");
  // A huge width is clamped rather than allocated without bound.
  EXPECT_LE(sprintf("%999999999d", 1).size(), 100001u);
}

}  // namespace
}  // namespace zb::util

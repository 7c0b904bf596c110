// Built by the test suite twice: as it is, and with ZB_MISSPELT_HOLE, which must not build.
#include "util/sql_text.h"

namespace {

#ifdef ZB_MISSPELT_HOLE
constexpr std::string_view kQuery = "SELECT * FROM {form}";
#else
constexpr std::string_view kQuery = "SELECT * FROM {from}";
#endif

std::string placed(zb::util::SqlText<"from"> sql) {
  return sql.place("zb_events");
}

}  // namespace

int main() {
  return placed(kQuery).empty() ? 1 : 0;
}

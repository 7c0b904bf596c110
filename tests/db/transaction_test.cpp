// A statement rolled back as the loser of a conflict is run again; any other failure is not.
#include "db/transaction.h"

#include <gtest/gtest.h>

#include <vector>

namespace zb::db {
namespace {

struct Case {
  const char* name;
  std::vector<int> codes;  // what each run answers: 0 succeeds, anything else fails with that code
  int attempts;
  int runs;       // how many runs are made
  int last_code;  // 0 when the result is a success
};

TEST(StatementRetrying, RunsAgainOnlyWhileTheStatementLosesAConflict) {
  const Case cases[] = {
      {"first run succeeds", {0}, 10, 1, 0},
      {"two losses, then through", {kErrDeadlock, kErrDeadlock, 0}, 10, 3, 0},
      {"another error ends it at once", {1146, 0}, 10, 1, 1146},
      {"a loss, then another error", {kErrDeadlock, 1062, 0}, 10, 2, 1062},
      {"losses up to the bound", {kErrDeadlock, kErrDeadlock, kErrDeadlock, 0}, 3, 3, kErrDeadlock},
      {"one attempt runs once", {kErrDeadlock, 0}, 1, 1, kErrDeadlock},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int runs = 0;
    auto done = statement_retrying(
        [&]() -> Result<int> {
          const int code = c.codes.at(static_cast<size_t>(runs++));
          if (code == 0) return 7;
          return std::unexpected(Error("conflict", code));
        },
        c.attempts);
    EXPECT_EQ(runs, c.runs);
    if (c.last_code == 0) {
      ASSERT_TRUE(done);
      EXPECT_EQ(*done, 7);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().code, c.last_code);
    }
  }
}

}  // namespace
}  // namespace zb::db

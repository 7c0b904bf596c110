#!/usr/bin/env bash
# Query texts with holes are checked when the program is built: fails when a source places SQL
# holes with fmt::runtime (unchecked) outside util/sql_text.h, or when the build accepts a
# misspelt hole.   sql_text_check.sh SRC_DIR TESTS_DIR CXX
set -uo pipefail
src=$1 tests=$2 cxx=$3
bad=0
if grep -rn --include='*.h' --include='*.cpp' 'fmt::runtime' "$src" | grep -v "^$src/util/sql_text.h:"; then
  echo "place holes with fmt::format(kQuery, \"name\"_a = value) or util::SqlText instead" >&2
  bad=1
fi
compile() { "$cxx" -std=c++23 -fsyntax-only -I"$src" "$@" "$tests/util/sql_text_refused.cpp" 2>&1; }
if ! out=$(compile); then
  echo "$out" >&2
  echo "the well-formed query text does not build" >&2
  bad=1
fi
if out=$(compile -DZB_MISSPELT_HOLE); then
  echo "a misspelt hole builds" >&2
  bad=1
elif ! grep -q "is none of its names" <<<"$out"; then
  echo "$out" >&2
  echo "the misspelt hole fails to build for another reason" >&2
  bad=1
fi
exit $bad

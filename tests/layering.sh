#!/usr/bin/env bash
# Fails with the offending lines when a folder includes a header it must not see.
set -uo pipefail
src=$1
bad=0
forbid() {  # forbid PATTERN FILE...
  local pattern=$1
  shift
  if grep -Hn "#include \"$pattern" "$@"; then bad=1; fi
}
forbid 'pipeline/rollup/' $(find "$src/pipeline/intake" -name '*.h' -o -name '*.cpp')
forbid 'pipeline/intake/' $(find "$src/pipeline/rollup" -name '*.h' -o -name '*.cpp')
forbid 'pipeline/\(intake\|rollup\|tracker\)/' $(find "$src/pipeline/classify" -name '*.h' -o -name '*.cpp')
forbid 'pipeline/\(classify\|intake\|rollup\|tracker\)/' $(find "$src/pipeline" -maxdepth 1 \( -name '*.h' -o -name '*.cpp' \) ! -name routes.cpp)
exit $bad

#!/usr/bin/env bash
# Runs one harness of the fuzz build for a fixed time: fuzz/run.sh BINARY HARNESS SECONDS [flags]
# (further flags go to libFuzzer). It starts from the committed seeds and the kept inputs of
# faults found before; what it adds goes to a temporary corpus, so the committed one stays as it
# is (see ZB_FUZZ_GROWN below). A fault leaves its input in artifacts/HARNESS/ beside the binary,
# and the run fails.
set -euo pipefail
bin=$1 name=$2 seconds=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
if [[ ! -x $bin ]]; then
  echo "fuzz: $bin is not built (scripts/fuzz build makes it; scripts/test does too)" >&2
  exit 1
fi
# ZB_FUZZ_GROWN names a folder that keeps what runs add from one run to the next instead.
if [[ -n ${ZB_FUZZ_GROWN:-} ]]; then
  work=$ZB_FUZZ_GROWN/$name
  mkdir -p "$work"
else
  work=$(mktemp -d "/tmp/zb-fuzz-$name.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
artifacts=$(cd "$(dirname "$bin")" && pwd)/artifacts/$name
mkdir -p "$artifacts"
dirs=("$work" "$here/corpus/$name")
[[ -d $here/regressions/$name ]] && dirs+=("$here/regressions/$name")
# Leaks are reported by libFuzzer itself; a slow input (10 s) counts as a fault.
ASAN_OPTIONS=${ASAN_OPTIONS:-}:abort_on_error=1 \
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "$@" "${dirs[@]}"

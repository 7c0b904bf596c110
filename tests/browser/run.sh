#!/usr/bin/env bash
# Runs the browser check of the page layout. Missing tools are a failure, never a skip.
# Usage: run.sh SERVER OUT_DIR SOURCE_DIR [CHECK_SCRIPT]   (ZB_CHROMIUM overrides /usr/bin/chromium)
# CHECK_SCRIPT is a file in this folder, check_pages.mjs when not given.
set -euo pipefail
server=$1
out=$2
source=$3
check=${4:-check_pages.mjs}
chromium=${ZB_CHROMIUM:-/usr/bin/chromium}
# The servers' zone is that of a new site, as in the other tests (tests/CMakeLists.txt).
export TZ=${TZ:-Asia/Shanghai}

fail() {
  echo "browser check: $*" >&2
  exit 1
}
command -v node >/dev/null 2>&1 || fail "node is not installed (run scripts/setup)"
[[ -x $chromium ]] || fail "chromium is not installed at $chromium (run scripts/setup)"
[[ -f $source/node_modules/playwright-core/package.json ]] ||
  fail "playwright-core is missing from $source/node_modules (run scripts/setup)"
[[ -f $source/node_modules/axe-core/axe.min.js ]] ||
  fail "axe-core is missing from $source/node_modules (run scripts/setup)"
[[ -x $server ]] || fail "server $server is not built"
mkdir -p "$out"
exec node "$source/tests/browser/$check" --server "$server" --source "$source" --out "$out" \
  --chromium "$chromium"

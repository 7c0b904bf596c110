#!/usr/bin/env bash
# Runs the browser test of the account pages. Missing tools are a failure, never a skip.
# Usage: run.sh SERVER OUT_DIR SOURCE_DIR   (ZB_CHROMIUM overrides /usr/bin/chromium)
set -euo pipefail
server=$1 out=$2 source=$3
chromium=${ZB_CHROMIUM:-/usr/bin/chromium}
fail() { echo "browser test: $*" >&2; exit 1; }
command -v node >/dev/null 2>&1 || fail "node is not installed (run scripts/setup)"
[[ -x $chromium ]] || fail "chromium is not installed at $chromium (run scripts/setup)"
[[ -f $source/node_modules/playwright-core/package.json ]] || fail "playwright-core is missing (run scripts/setup)"
[[ -n ${ZB_TEST_MYSQL_HOST:-} ]] || fail "ZB_TEST_MYSQL_HOST is not set (run through scripts/test)"
mkdir -p "$out"
exec node "$source/tests/accounts/browser/signup_flow.mjs" --server "$server" --source "$source" --out "$out" \
  --chromium "$chromium"

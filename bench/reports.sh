#!/usr/bin/env bash
# Latency of the report APIs on a realistic database: 100 sites with 30 M events over the last 91
# days (today up to now) and their sessions, written by the fixture generator
# (bench/reports_fixture.cpp) and rolled up by the real aggregation worker's pass, and beside them
# two sites that real installations hold: a shop of many pages (some 3,000 to 4,000 distinct pages
# a day) and a site that sends no custom events. The real program (Release build) serves them over
# loopback; after a warm-up, wrk measures p50 and p99 of
#   GET /api/user/dashboard for the 91-day range,
#   GET /api/user/dashboard for one day, yesterday: a whole day (key figures and hourly trend),
#   GET /api/user/realtime,
# then the report pages as a signed-in owner loads them (HTML, login cookies): dashboard, sources,
# pages, events, goals, funnels, heatmap and sessions for the 91-day range, and realtime; first
# for the 100 sites, each request naming another site with its owner's login, then the same
# pages for the shop of many pages and for the site without custom events; beside each line the
# machine's 1-minute load average at its end. The worker keeps running in the server, as it does
# in production. Then every query of the dashboard API is timed on its own for every site (the
# fixture program's profile mode), which names the query that dominates.
#
# The weekly and monthly ranking rows (zb_stats_dim_period) of the weeks and months that ended
# before today are summed from the daily rows by the fixture program's periods mode, as the
# roll-up keeps them; PERIODS=0 removes them, to time the rankings read from the daily rows
# alone.
#
# A fixture made before the roll-up counted devices gets its session kinds of the daily dimension
# table counted once more by the worker's grouped queries (the fixture program's session-dims).
#
# The fixture's days are the local days of the process; the sites count theirs in their own zone
# (Asia/Shanghai): with TZ=Asia/Shanghai the two agree, and "today" of the requests is the sites'.
#
# Settings (environment): SITES (100), EVENTS (30000000), DAYS (91), PERIODS (1), CONNS (4 connections),
# WRK_THREADS (2), DURATION (20s per endpoint), BUFFER_POOL (8G), DB_DIR (var/bench-reports-db:
# the database is kept there and reused on the same day with the same settings; REBUILD=1 makes
# it anew), KEEP_DB=1 leaves its server running. COVER=1 is an experiment on the benchmark's
# database only: it gives every event table an index that covers the live counts (site_id, ts,
# event_type, is_bot, visitor_id, session_id), to show what that schema change would buy; without
# it the index is dropped again.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

SITES=${SITES:-100}
EVENTS=${EVENTS:-30000000}
DAYS=${DAYS:-91}
CONNS=${CONNS:-4}
WRK_THREADS=${WRK_THREADS:-2}
DURATION=${DURATION:-20s}
BUFFER_POOL=${BUFFER_POOL:-8G}
DB_DIR=${DB_DIR:-$root/var/bench-reports-db}

for tool in wrk curl mariadb mariadbd; do
  command -v "$tool" >/dev/null || { echo "reports.sh: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

echo "reports.sh: Release build (build-bench)" >&2
if [[ ! -f build-bench/build.ninja ]]; then
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZB_BENCH=ON -DZB_TESTS=OFF >/dev/null
fi
cmake --build build-bench --target zembrite zb_bench_reports_fixture >/dev/null

tmp=$(mktemp -d /tmp/zb-reports-bench.XXXXXX)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  [[ ${KEEP_DB:-0} == 1 ]] || scripts/db stop "$DB_DIR" || true
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$DB_DIR"
db_port=$(cat "$DB_DIR/port" 2>/dev/null || free_port)
echo "$db_port" >"$DB_DIR/port"
ZB_DB_OPTIONS="--innodb-buffer-pool-size=$BUFFER_POOL --innodb-log-file-size=1G --max-allowed-packet=64M" scripts/db start "$DB_DIR" "$db_port"
sqlroot() { mariadb --no-defaults --protocol=socket --socket="$DB_DIR/mysqld.sock" -uroot "$@"; }

db_pass=bench-reports-pass
marker="sites=$SITES events=$EVENTS days=$DAYS day=$(date +%F) own-sites=many-pages,no-events"
if [[ ${REBUILD:-0} == 1 || "$(cat "$DB_DIR/fixture.done" 2>/dev/null)" != "$marker" ]]; then
  rm -f "$DB_DIR/fixture.done"
  sqlroot -e "DROP DATABASE IF EXISTS zb_bench"
  scripts/db ensure "$DB_DIR" zb_bench zbbench "$db_pass"
  reuse=0
else
  reuse=1
fi

set_cover() {  # the experiment's index on every event table, or none
  for t in $event_tables; do
    if [[ ${COVER:-0} == 1 ]]; then
      sqlroot zb_bench -e "ALTER TABLE \`$t\` ADD KEY IF NOT EXISTS idx_bench_cover
        (site_id, ts, event_type, is_bot, visitor_id, session_id)"
    else
      sqlroot zb_bench -e "ALTER TABLE \`$t\` DROP INDEX IF EXISTS idx_bench_cover"
    fi
  done
}

# A project root of the program: configuration, install marker, the installation's files.
server_port=$(free_port)
mkdir -p "$tmp/project/cache"
for part in template static language install; do ln -s "$root/$part" "$tmp/project/$part"; done
echo installed >"$tmp/project/cache/install.lock"
cat >"$tmp/project/config.json" <<JSON
{
  "server": { "host": "127.0.0.1", "port": $server_port },
  "database": { "host": "127.0.0.1", "port": "$db_port", "user": "zbbench", "password": "$db_pass",
                "database": "zb_bench" },
  "app": { "site_url_secret": "secret-of-the-report-benchmark" },
  "ipgeo": { "v4_xdb_path": "a", "v6_xdb_path": "b" }
}
JSON
chmod 600 "$tmp/project/config.json"

if [[ $reuse == 0 ]]; then
  echo "reports.sh: generating $EVENTS events over $DAYS days for $SITES sites (takes a while)" >&2
  build-bench/bench/zb_bench_reports_fixture generate "$tmp/project/config.json" "$root" "$DB_DIR/logins.txt" \
    --sites "$SITES" --events "$EVENTS" --days "$DAYS" | tee "$DB_DIR/fixture.txt"
  echo "$marker" >"$DB_DIR/fixture.done"
else
  echo "reports.sh: reusing the fixture in $DB_DIR: $(cat "$DB_DIR/fixture.txt")" >&2
fi

if [[ -z $(sqlroot -N zb_bench -e "SELECT 1 FROM zb_stats_dim_daily WHERE dim_type = 'device_all' LIMIT 1") ]]; then
  echo "reports.sh: counting the session kinds of the fixture's days again (devices)" >&2
  build-bench/bench/zb_bench_reports_fixture session-dims "$tmp/project/config.json" "$DAYS"
fi

if [[ ${PERIODS:-1} == 1 ]]; then
  if [[ -z $(sqlroot -N zb_bench -e "SELECT 1 FROM zb_stats_dim_period WHERE dim_type = '*' LIMIT 1") ]]; then
    echo "reports.sh: summing the weeks and months of the fixture's days (periods)" >&2
    build-bench/bench/zb_bench_reports_fixture periods "$tmp/project/config.json"
  fi
else
  sqlroot zb_bench -e "DELETE FROM zb_stats_dim_period"
fi

event_tables=$(sqlroot -N -e "SELECT table_name FROM information_schema.tables
  WHERE table_schema = 'zb_bench' AND table_name REGEXP '^zb_events_[0-9]{6}$'")
set_cover

build-bench/zembrite "$tmp/project/config.json" >"$tmp/server.log" 2>&1 &
server_pid=$!
base="http://127.0.0.1:$server_port"
for _ in $(seq 1 200); do
  curl -fsS -o /dev/null "$base/static/css/app.css" 2>/dev/null && break
  sleep 0.1
done
curl -fsS -o /dev/null "$base/static/css/app.css" || { cat "$tmp/server.log" >&2; exit 1; }

first_day=$(date -d "-$((DAYS - 1)) days" +%F)
today=$(date +%F)
yesterday=$(date -d yesterday +%F)
read -r uid token ref <"$DB_DIR/logins.txt"
check=$(curl -fsS -b "zb_uid=$uid; zb_token=$token" "$base/api/user/dashboard?site_ref=$ref&day_from=$first_day&day_to=$today")
[[ $check == *'"success":true'* ]] || { echo "reports.sh: dashboard API answered $check" >&2; exit 1; }
range="day_from=$first_day&day_to=$today"
pages="dashboard sources pages events goals funnels heatmap sessions realtime"
for logins in logins.txt logins.txt.many-pages logins.txt.no-events; do
  [[ -s $DB_DIR/$logins ]] || { echo "reports.sh: $DB_DIR/$logins is missing (REBUILD=1 makes the fixture anew)" >&2; exit 1; }
  read -r uid token ref <"$DB_DIR/$logins"
  for page in $pages; do
    code=$(curl -sS -o /dev/null -w '%{http_code}' -b "zb_uid=$uid; zb_token=$token" "$base/user/$page?site_ref=$ref&$range")
    [[ $code == 200 ]] || { echo "reports.sh: page $page answered $code for $logins" >&2; exit 1; }
  done
done

measure() {  # measure NAME PATH [LOGINS_FILE]
  local name=$1 path=$2 logins=$DB_DIR/${3:-logins.txt}
  LOGINS="$logins" TARGET="$path" wrk -t"$WRK_THREADS" -c"$CONNS" -d5s --timeout 30s -s bench/reports_wrk.lua "$base" >/dev/null
  local out
  out=$(LOGINS="$logins" TARGET="$path" wrk -t"$WRK_THREADS" -c"$CONNS" -d"$DURATION" --timeout 30s -s bench/reports_wrk.lua "$base")
  printf '%-40s %s load=%s\n' "$name" "$(grep '^RESULT' <<<"$out" | cut -d' ' -f2-)" "$(cut -d' ' -f1 /proc/loadavg)"
}

measure_pages() {  # measure_pages PREFIX LOGINS_FILE
  for page in $pages; do
    if [[ $page == realtime ]]; then
      measure "${1}page $page" "/user/$page?site_ref=@REF@" "$2"
    else
      measure "${1}page $page, $DAYS days" "/user/$page?site_ref=@REF@&$range" "$2"
    fi
  done
}

echo "sites=$SITES events=$EVENTS days=$DAYS range=$first_day..$today connections=$CONNS duration=$DURATION cover=${COVER:-0} periods=${PERIODS:-1}"
measure "dashboard, $DAYS days" "/api/user/dashboard?site_ref=@REF@&day_from=$first_day&day_to=$today"
measure "dashboard, one day" "/api/user/dashboard?site_ref=@REF@&day=$yesterday"
measure "realtime" "/api/user/realtime?site_ref=@REF@"
measure_pages "" logins.txt
measure_pages "many pages: " logins.txt.many-pages
measure_pages "no custom events: " logins.txt.no-events
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=
echo
LC_ALL=C build-bench/bench/zb_bench_reports_fixture profile "$tmp/project/config.json" "$DAYS"

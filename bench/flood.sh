#!/usr/bin/env bash
# Floods of the public endpoints against the Release program, with the figures a site owner
# cares about: what the real visitors get while someone else floods.
#
# 1. /collect: real visitors (bench/collect.lua: 100 sites, 8 connections) alone, then again
#    beside a flood of made-up site keys from made-up client addresses (bench/flood.lua, 128
#    connections); for both, the visitors' accepted events, refusals by status and p50/p99.
# 2. Captcha: one client asks for pictures as fast as it can (bench/captcha_flood.lua); then
#    another client asks once (must get a picture) and the flooding client once more.
# 3. A /collect body of 19,000 nested "[" (must be a 400, and the program must still answer).
# The program runs on a private MariaDB (scripts/db) and is stopped with SIGTERM at the end.
#
# Settings (environment): DURATION (default 15s, whole seconds), FLOOD_CONNS (default 128),
# CONNS (default 8), WRK_THREADS (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-15s}
FLOOD_CONNS=${FLOOD_CONNS:-128}
CONNS=${CONNS:-8}
WRK_THREADS=${WRK_THREADS:-2}
SITES=100

for tool in wrk curl mariadb mariadbd python3; do
  command -v "$tool" >/dev/null || { echo "flood.sh: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
scripts/build build -DCMAKE_BUILD_TYPE=Release -DZB_TESTS=OFF >/dev/null

tmp=$(mktemp -d /tmp/zb-flood-bench.XXXXXX)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  scripts/db stop "$tmp/db" || true
  rm -rf "$tmp"
}
trap cleanup EXIT
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

db_port=$(free_port)
scripts/db start "$tmp/db" "$db_port"
scripts/db ensure "$tmp/db" zbbench zbbench zbbench-pass
sock=$tmp/db/mysqld.sock
mariadb --no-defaults --protocol=socket --socket="$sock" -uroot zbbench <install/database.sql
{
  echo "INSERT INTO zb_users (id, username, status, max_events_month) VALUES (1, 'owner', 1, 0);"
  for i in $(seq 0 $((SITES - 1))); do
    printf "INSERT INTO zb_sites (id, user_id, site_key, name, domain) VALUES (%d, 1, 'sk_bench_%02d', 'Shop %d', 'shop%02d.example');\n" \
      $((i + 1)) "$i" "$i" "$i"
  done
} | mariadb --no-defaults --protocol=socket --socket="$sock" -uroot zbbench

port=$(free_port)
mkdir -p "$tmp/project/cache"
for part in template static language install; do ln -s "$PWD/$part" "$tmp/project/$part"; done
echo installed >"$tmp/project/cache/install.lock"
cat >"$tmp/project/config.json" <<JSON
{"server":{"host":"127.0.0.1","port":$port,"trusted_proxies":["127.0.0.1"]},
 "database":{"host":"127.0.0.1","port":"$db_port","user":"zbbench","password":"zbbench-pass","database":"zbbench"},
 "admin":{"username":"admin","initial_password":"bench-only-password"},
 "ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}}
JSON
(cd "$tmp/project" && exec "$OLDPWD/build/zembrite" config.json) >"$tmp/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do
  grep -q "listening on" "$tmp/server.log" && break
  sleep 0.1
done
grep -q "listening on" "$tmp/server.log" || { cat "$tmp/server.log" >&2; exit 1; }
base=http://127.0.0.1:$port

visitors() {  # visitors OUT: bench/collect.lua for DURATION, then its figures
  local start seconds
  start=$(date +%s)
  seconds=$((${DURATION%s} - 1))
  wrk -t"$WRK_THREADS" -c"$CONNS" -d"$DURATION" -s bench/collect.lua "$base/collect" -- $((start + seconds)) >"$1"
  awk -v s="$seconds" '/^ACCEPTED/ {a=$2} /^REFUSED/ {r=$2} /^P50_MS/ {p50=$2} /^P99_MS/ {p99=$2}
    END { printf "  visitors: %d events accepted (%.0f/s), refused requests: %s, p50 %.2f ms, p99 %.2f ms\n", a, a / s, r, p50, p99 }' "$1"
}

echo "flood: $SITES sites; visitors on $CONNS connections, $DURATION each run"
echo "/collect, visitors alone:"
visitors "$tmp/alone.out"
echo "/collect, visitors beside a flood of made-up keys on $FLOOD_CONNS connections:"
flood_seconds=$((${DURATION%s} + 4))
wrk -t"$WRK_THREADS" -c"$FLOOD_CONNS" -d"${flood_seconds}s" -s bench/flood.lua "$base/collect" >"$tmp/flood.out" &
flood_pid=$!
sleep 2
visitors "$tmp/beside.out"
wait "$flood_pid"
awk '/^FLOOD_REPLIES/ {r=$2} /^FLOOD_RATE/ {n=$2} END { printf "  flood: %s requests/s, replies %s\n", n, r }' "$tmp/flood.out"
echo "  program RSS after the flood: $(awk '/^VmRSS/ {print $2 " " $3}' "/proc/$server_pid/status")"

echo "captcha: one client (203.0.113.7) asks as fast as it can for $DURATION on $FLOOD_CONNS connections:"
wrk -t"$WRK_THREADS" -c"$FLOOD_CONNS" -d"$DURATION" -s bench/captcha_flood.lua "$base/api/captcha" -- 203.0.113.7 >"$tmp/captcha.out"
awk '/^CAPTCHA_REPLIES/ {r=$2} /^CAPTCHA_RATE/ {n=$2} END { printf "  flooding client: %s requests/s, replies %s\n", n, r }' "$tmp/captcha.out"
other=$(curl -s -o /dev/null -w '%{http_code}' -H 'X-Forwarded-For: 198.51.100.20' "$base/api/captcha")
again=$(curl -s -o /dev/null -w '%{http_code}' -H 'X-Forwarded-For: 203.0.113.7' "$base/api/captcha")
echo "  then another client: $other; the flooding client again: $again"
echo "  log lines of the program during the run: $(wc -l <"$tmp/server.log")"

python3 -c 'import sys; sys.stdout.write("{\"site_key\":\"sk_bench_00\",\"events\":[{\"type\":\"custom\",\"event_name\":\"x\",\"props\":{\"a\":" + "[" * 19000 + "]" * 19000 + "}}]}")' >"$tmp/nested.json"
nested=$(curl -s -o "$tmp/nested.reply" -w '%{http_code}' -H 'Content-Type: text/plain' -H 'Origin: https://shop00.example' \
  --data-binary @"$tmp/nested.json" "$base/collect")
alive=$(curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: text/plain' -H 'Origin: https://shop00.example' \
  --data-binary '{"site_key":"sk_bench_00","events":[]}' "$base/collect")
echo "nested body of $(wc -c <"$tmp/nested.json") bytes: $nested $(head -c 120 "$tmp/nested.reply"); a batch after it: $alive"

kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=
echo "program exit status after SIGTERM: $status"

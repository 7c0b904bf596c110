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
# 4. One client (127.0.0.2) trickles 140 bodies it declared 1 MiB each (bench/client_abuse.py),
#    then one (127.0.0.3) opens 10,200 idle connections: beside each, the visitors of 1. and a
#    sign-in visitor (127.0.0.9: the page and a POST every 0.25 s); their success and p99, the
#    program's RSS and descriptors during and after.
# `bench/flood.sh clients` runs only 4.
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

signin() {  # signin OUT: the sign-in page and a failing sign-in from 127.0.0.9, for DURATION
  local end=$(($(date +%s) + ${DURATION%s}))
  : >"$1"
  while (($(date +%s) < end)); do
    curl -s -o /dev/null -w '%{http_code} %{time_total}\n' --interface 127.0.0.9 -m 10 "$base/login" >>"$1" || echo "000 10" >>"$1"
    curl -s -o /dev/null -w '%{http_code} %{time_total}\n' --interface 127.0.0.9 -m 10 \
      --data 'username=nobody&password=wrong' "$base/login" >>"$1" || echo "000 10" >>"$1"
    sleep 0.25
  done
  sort -k2 -g "$1" | awk '{t[NR]=$2; if ($1 != "000" && $1 != "503") ok++} END {
    printf "  sign-in visitor: %d of %d served, p99 %.1f ms\n", ok, NR, 1000 * t[int(NR * 0.99 + 0.999)] }'
}
program_state() {
  echo "RSS $(awk '/^VmRSS/ {print $2 " " $3}' "/proc/$server_pid/status"), descriptors $(ls "/proc/$server_pid/fd" | wc -l)"
}
clients() {  # one abusing client at a time beside the visitors
  local mode from label
  for mode in slow-bodies idle; do
    if [[ $mode == slow-bodies ]]; then
      from=127.0.0.2 label="140 bodies of 1 MiB trickled a byte every 4 s from $from"
    else
      from=127.0.0.3 label="10,200 idle connections from $from"
    fi
    echo "$label:"
    python3 bench/client_abuse.py "$mode" 127.0.0.1 "$port" $((${DURATION%s} + 4)) "$from" >"$tmp/$mode.out" &
    local abuse_pid=$!
    sleep 2
    signin "$tmp/$mode.signin" >"$tmp/$mode.signin.txt" &
    local signin_pid=$!
    visitors "$tmp/$mode.visitors"
    wait "$signin_pid"
    cat "$tmp/$mode.signin.txt"
    echo "  program during it: $(program_state)"
    wait "$abuse_pid"
    awk '/^HELD/ {h=$2} /^OPENED/ {o=$2} /^CLOSED/ {c=$2} END { printf "  abuser: %s open at its end, %s opened, %s closed by the program\n", h, o, c }' "$tmp/$mode.out"
    sleep 2
    echo "  program after it: $(program_state)"
  done
}

if [[ ${1:-} == clients ]]; then
  echo "clients: visitors on $CONNS connections, $DURATION each run"
  clients
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  server_pid=
  exit 0
fi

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

clients

kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=
echo "program exit status after SIGTERM: $status"

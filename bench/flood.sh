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
# 4. One abusing client at a time, each beside real visitors: the visitors of 1., a sign-in
#    visitor (the page and a captcha every 0.25 s, a failing sign-in POST every second) and a
#    single sign-on visitor (the whole flow through bench/fake_provider.py, every 0.5 s), each
#    run from an address of its own. The abuses:
#    - 140 bodies declared 1 MiB each, trickled a byte every 4 s, from one address (127.0.0.2);
#    - 256 such bodies from 16 addresses of 8 /24s (127.0.11-18.1-2), each within its shares,
#      together twice the memory budget;
#    - 10,200 idle connections from one address (127.0.0.3), renewed at 1,000 a second;
#    - captcha pictures as fast as they come from 1,600 IPv6 /64s of one /53 (bench/captcha_flood.lua);
#    - bogus sign-in callbacks from 1,000 addresses of one /64, then from 1,000 /64s of one /48,
#      each asking the provider (bench/sso_flood.lua);
#    - made-up events of one block (198.51.100.77) to a site whose owner may take 200,000 a month
#      (bench/quota_flood.lua), its visitors those of 1. on that owner's 100 sites;
#    and from 16 addresses of 4 /24s (127.0.41-44.1-4):
#    - 620 connections from each that send a request line and then a header byte every 2 s;
#    - 600 connections from each that pipeline 200 GET /login and never read the answers;
#    - 256 heads of up to 1 MiB that never end;
#    and, through the trusted loopback proxy, captcha pictures as fast as they come from 300
#    IPv6 /48s, one job waiting from each, beside a visitor asking for one every 0.25 s from a
#    /48 of its own that sorts after all of them (2a01:4f8:N::1, a fresh N each time).
#    For each: the visitors' success and p99, the program's RSS, descriptors and log lines during
#    and after.
# `bench/flood.sh clients [MODE...]` runs only 4 (modes: slow-bodies slow-networks idle captcha
# sso sso-one48 quota trickle-heads pipeline big-heads captcha-tie, and sso-spread, not run by
# default: 1,000 /64s of 63 /48s).
# The program runs on a private MariaDB (scripts/db) and is stopped with SIGTERM at the end.
#
# Settings (environment): DURATION (default 15s, whole seconds), FLOOD_CONNS (default 128),
# CONNS (default 8), WRK_THREADS (default 2), BUILD (the Release build directory, default build),
# KEEP_LOG (a file the program's log is copied to at the end).
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-15s}
FLOOD_CONNS=${FLOOD_CONNS:-128}
CONNS=${CONNS:-8}
WRK_THREADS=${WRK_THREADS:-2}
BUILD=${BUILD:-build}
SITES=100

for tool in wrk curl mariadb mariadbd python3; do
  command -v "$tool" >/dev/null || { echo "flood.sh: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
scripts/build "$BUILD" -DCMAKE_BUILD_TYPE=Release -DZB_TESTS=OFF >/dev/null

tmp=$(mktemp -d /tmp/zb-flood-bench.XXXXXX)
server_pid=
provider_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  [[ -n $provider_pid ]] && kill "$provider_pid" 2>/dev/null || true
  scripts/db stop "$tmp/db" || true
  [[ -n ${KEEP_LOG:-} ]] && cp "$tmp/server.log" "$KEEP_LOG"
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
  echo "INSERT INTO zb_users (id, username, status, max_events_month) VALUES (2, 'capped', 1, 200000);"
  for i in $(seq 0 $((SITES - 1))); do
    printf "INSERT INTO zb_sites (id, user_id, site_key, name, domain) VALUES (%d, 1, 'sk_bench_%02d', 'Shop %d', 'shop%02d.example');\n" \
      $((i + 1)) "$i" "$i" "$i"
    printf "INSERT INTO zb_sites (id, user_id, site_key, name, domain) VALUES (%d, 2, 'sk_quota_%02d', 'Quota %d', 'quota%02d.example');\n" \
      $((SITES + i + 1)) "$i" "$i" "$i"
  done
} | mariadb --no-defaults --protocol=socket --socket="$sock" -uroot zbbench

port=$(free_port)
provider_port=$(free_port)
python3 bench/fake_provider.py "$provider_port" >"$tmp/provider.log" 2>&1 &
provider_pid=$!
provider=http://127.0.0.1:$provider_port
for _ in $(seq 1 100); do
  grep -q "listening" "$tmp/provider.log" && break
  sleep 0.1
done
mkdir -p "$tmp/project/cache"
for part in template static language install; do ln -s "$PWD/$part" "$tmp/project/$part"; done
echo installed >"$tmp/project/cache/install.lock"
cat >"$tmp/project/config.json" <<JSON
{"server":{"host":"127.0.0.1","port":$port,"trusted_proxies":["127.0.0.1"]},
 "database":{"host":"127.0.0.1","port":"$db_port","user":"zbbench","password":"zbbench-pass","database":"zbbench"},
 "admin":{"username":"admin","initial_password":"bench-only-password"},
 "oauth2":{"enabled":true,"provider":"bench-sso","client_id":"zembrite","client_secret":"bench-secret",
   "authorize_url":"$provider/oauth/authorize","token_url":"$provider/oauth/token",
   "userinfo_url":"$provider/oauth/userinfo","redirect_uri":"http://127.0.0.1:$port/oauth/callback",
   "enable_local_login":true,"enable_local_register":true},
 "ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}}
JSON
(cd "$tmp/project" && exec "$OLDPWD/$BUILD/zembrite" config.json) >"$tmp/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do
  grep -q "listening on" "$tmp/server.log" && break
  sleep 0.1
done
grep -q "listening on" "$tmp/server.log" || { cat "$tmp/server.log" >&2; exit 1; }
base=http://127.0.0.1:$port

visitors() {  # visitors OUT [KEYS HOST]: bench/collect.lua for DURATION (on the sites KEYS), then its figures
  local start seconds
  start=$(date +%s)
  seconds=$((${DURATION%s} - 1))
  wrk -t"$WRK_THREADS" -c"$CONNS" -d"$DURATION" -s bench/collect.lua "$base/collect" -- $((start + seconds)) 10 \
    "${2:-bench}" "${3:-shop}" >"$1"
  awk -v s="$seconds" '/^ACCEPTED/ {a=$2} /^REFUSED/ {r=$2} /^P50_MS/ {p50=$2} /^P99_MS/ {p99=$2}
    END { printf "  visitors: %d events accepted (%.0f/s), refused requests: %s, p50 %.2f ms, p99 %.2f ms\n", a, a / s, r, p50, p99 }' "$1"
}

# What a visitor got, from lines "<status> <seconds>": a reply it could use is anything but no
# answer (000), a refusal for load (429) or a server error.
summary() {  # summary FILE LABEL
  sort -k2 -g "$1" | awk -v label="$2" '{t[NR] = $2; if ($1 != "000" && $1 != "429" && $1 < 500) ok++; else why[$3 != "" ? $3 : $1]++}
    END { printf "  %s: %d of %d served (%.1f %%), p99 %.1f ms", label, ok, NR, NR ? 100 * ok / NR : 0,
          1000 * t[int(NR * 0.99 + 0.999)]
          sep = "; not served: "; for (w in why) { printf "%s%s x%d", sep, w, why[w]; sep = ", " } print "" }'
}

captcha_visitor() {  # captcha_visitor OUT: a picture every 0.25 s, each time from a fresh /48 that sorts last
  local end=$(($(date +%s) + ${DURATION%s})) i=0
  : >"$1"
  while (($(date +%s) < end)); do
    curl -s -o /dev/null -w '%{http_code} %{time_total}\n' -m 10 -H "X-Forwarded-For: 2a01:4f8:$((++i)):1::1" \
      "$base/api/captcha" >>"$1" || echo "000 10" >>"$1"
    sleep 0.25
  done
  summary "$1" "captcha visitor from a fresh /48"
}

signin() {  # signin FROM OUT: the sign-in page and a captcha every 0.25 s, a failing sign-in every second
  local end=$(($(date +%s) + ${DURATION%s})) i=0
  local -a curl_from=(curl -s -o /dev/null -w '%{http_code} %{time_total}\n' --interface "$1" -m 10)
  : >"$2"
  while (($(date +%s) < end)); do
    "${curl_from[@]}" "$base/login" >>"$2" || echo "000 10" >>"$2"
    "${curl_from[@]}" "$base/api/captcha" >>"$2" || echo "000 10" >>"$2"
    if ((i++ % 4 == 0)); then
      "${curl_from[@]}" --data 'username=nobody&password=wrong' "$base/login" >>"$2" || echo "000 10" >>"$2"
    fi
    sleep 0.25
  done
  summary "$2" "sign-in visitor (page, captcha, POST)"
}

sso() {  # sso FROM OUT: a whole single sign-on every 0.5 s (start, provider, callback)
  local end=$(($(date +%s) + ${DURATION%s})) jar=$tmp/sso.jar start_ns status why to back where
  : >"$2"
  while (($(date +%s) < end)); do
    rm -f "$jar"
    start_ns=$(date +%s%N)
    # A step that gets no answer (a connection refused or reset) makes the whole sign-in fail.
    where="000 "
    if to=$(curl -s -o /dev/null -w '%{redirect_url}' --interface "$1" -m 10 -c "$jar" "$base/oauth/start") &&
      back=$(curl -s -o /dev/null -w '%{redirect_url}' -m 10 "$to"); then
      where=$(curl -s -o /dev/null -w '%{http_code} %{redirect_url}' --interface "$1" -m 40 -b "$jar" -c "$jar" \
        "$back") || where="000 "
    fi
    status=${where%% *} why=
    [[ $status == 302 && $where != *err=* ]] || { status=503 why=${where##*[?&]}; }
    echo "$status $((($(date +%s%N) - start_ns) / 1000))e-6 $why" >>"$2"
    sleep 0.5
  done
  summary "$2" "single sign-on visitor"
}

program_state() {
  echo "RSS $(awk '/^VmRSS/ {print $2 " " $3}' "/proc/$server_pid/status"), descriptors $(ls "/proc/$server_pid/fd" | wc -l), log lines $(wc -l <"$tmp/server.log")"
}

# The 16 addresses of 4 /24s the abuses of one small botnet come from.
sixteen=$(for n in 41 42 43 44; do for a in 1 2 3 4; do printf '127.0.%d.%d,' "$n" "$a"; done; done)
sixteen=${sixteen%,}

abuse() {  # abuse MODE OUT: starts one abusing client for DURATION + 4 s
  local seconds=$((${DURATION%s} + 4)) nets=
  case $1 in
    trickle-heads | pipeline | big-heads)
      python3 bench/client_abuse.py "$1" 127.0.0.1 "$port" "$seconds" "$sixteen" >"$2" ;;
    captcha-tie)
      wrk -t"$WRK_THREADS" -c400 -d"${seconds}s" -s bench/captcha_flood.lua "$base/api/captcha" -- x 300 48 >"$2" ;;
    slow-bodies | idle)
      python3 bench/client_abuse.py "$1" 127.0.0.1 "$port" "$seconds" "$( [[ $1 == idle ]] && echo 127.0.0.3 || echo 127.0.0.2)" >"$2" ;;
    slow-networks)
      for n in $(seq 11 18); do nets+="127.0.$n.1,127.0.$n.2,"; done
      python3 bench/client_abuse.py slow-bodies 127.0.0.1 "$port" "$seconds" "${nets%,}" 256 >"$2" ;;
    captcha)
      wrk -t"$WRK_THREADS" -c"$FLOOD_CONNS" -d"${seconds}s" -s bench/captcha_flood.lua "$base/api/captcha" -- x 1600 >"$2" ;;
    sso | sso-one48 | sso-spread)
      wrk -t"$WRK_THREADS" -c64 -d"${seconds}s" -s bench/sso_flood.lua "$base/oauth/callback" -- "${1#sso-}" >"$2" ;;
    quota)
      wrk -t"$WRK_THREADS" -c16 -d"${seconds}s" -s bench/quota_flood.lua "$base/collect" -- 198.51.100.77 sk_quota_00 \
        https://quota00.example >"$2" ;;
  esac
}

clients() {  # clients [MODE...]: one abusing client at a time beside the visitors (default: every one)
  local mode label run=20
  local -a modes=("$@")
  ((${#modes[@]})) || modes=(slow-bodies slow-networks idle captcha sso sso-one48 quota trickle-heads pipeline big-heads captcha-tie)
  for mode in "${modes[@]}"; do
    case $mode in
      slow-bodies) label="140 bodies of 1 MiB trickled a byte every 4 s from 127.0.0.2" ;;
      slow-networks) label="256 bodies of 1 MiB trickled a byte every 4 s from 16 addresses of 8 /24s" ;;
      idle) label="10,200 idle connections from 127.0.0.3" ;;
      captcha) label="captcha pictures as fast as they come from 1,600 IPv6 /64s" ;;
      sso) label="bogus sign-in callbacks from 1,000 addresses of one /64 (the provider refuses each)" ;;
      sso-one48) label="bogus sign-in callbacks from 1,000 /64s of one /48" ;;
      sso-spread) label="bogus sign-in callbacks from 1,000 /64s of 63 /48s" ;;
      quota) label="made-up events from one block to a site capped at 200,000 a month" ;;
      trickle-heads) label="620 connections from each of 16 addresses of 4 /24s sending a header byte every 2 s" ;;
      pipeline) label="600 connections from each of 16 addresses of 4 /24s pipelining 200 GET /login, never reading" ;;
      big-heads) label="256 unfinished heads of up to 1 MiB from 16 addresses of 4 /24s" ;;
      captcha-tie) label="captcha pictures as fast as they come from 300 IPv6 /48s, one job waiting from each" ;;
    esac
    echo "$label (load average $(cut -d' ' -f1-3 /proc/loadavg)):"
    abuse "$mode" "$tmp/$mode.out" &
    local abuse_pid=$!
    sleep 2
    run=$((run + 1))
    signin "127.0.$run.9" "$tmp/$mode.signin" >"$tmp/$mode.signin.txt" &
    local signin_pid=$!
    sso "127.0.$run.10" "$tmp/$mode.sso" >"$tmp/$mode.sso.txt" &
    local sso_pid=$! captcha_pid=
    : >"$tmp/$mode.captcha.txt"
    if [[ $mode == captcha-tie ]]; then
      captcha_visitor "$tmp/$mode.captcha" >"$tmp/$mode.captcha.txt" &
      captcha_pid=$!
    fi
    if [[ $mode == quota ]]; then visitors "$tmp/$mode.visitors" quota quota; else visitors "$tmp/$mode.visitors"; fi
    echo "  program during it: $(program_state)"
    wait "$signin_pid" "$sso_pid" $captcha_pid
    cat "$tmp/$mode.signin.txt" "$tmp/$mode.sso.txt" "$tmp/$mode.captcha.txt"
    wait "$abuse_pid"
    awk '/^HELD/ {h=$2} /^OPENED/ {o=$2} /^CLOSED/ {c=$2} /_REPLIES/ {r=$2} /_RATE/ {n=$2} /_ACCEPTED/ {a=" (" $2 " events accepted)"}
      END { if (r != "") printf "  abuser: %s requests/s, replies %s%s\n", n, r, a;
            else printf "  abuser: %s open at its end, %s opened, %s closed by the program\n", h, o, c }' "$tmp/$mode.out"
    sleep 2
    echo "  program after it: $(program_state)"
  done
}

if [[ ${1:-} == clients ]]; then
  echo "clients: visitors on $CONNS connections, $DURATION each run; program at start: $(program_state)"
  clients "${@:2}"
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

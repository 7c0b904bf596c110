#!/usr/bin/env bash
# Static-file throughput of our HTTP layer next to nginx on this machine, with wrk over
# keep-alive connections to a 1 KB style sheet. Prints requests/s of both, the CPU time (user and
# system, nginx's workers included) each spent a request, and the ratios.
#
# By default "ours" is the real program, build/zembrite (Release build), started on a project
# root of its own whose static/css/app.css is the file; every request passes the whole handler
# chain. MODE=layer measures the bare HTTP layer (bench/http_bench_server) instead.
#
# Settings (environment): THREADS (nginx worker processes and our I/O threads, default: the
# number of processors, which is what the program uses), DURATION (default 10s), CONNS (default
# 64), WRK_THREADS (default 2). SERVER_CMD replaces our server: a command line run with the
# placeholders @PORT@ and @ROOT@ replaced (the directory holding css/app.css), which must serve
# @ROOT@/css/app.css at URL_PATH (default /static/css/app.css).
set -euo pipefail
cd "$(dirname "$0")/.."

THREADS=${THREADS:-$(nproc)}
MODE=${MODE:-program}
DURATION=${DURATION:-10s}
CONNS=${CONNS:-64}
WRK_THREADS=${WRK_THREADS:-2}
URL_PATH=${URL_PATH:-/static/css/app.css}

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "http.sh: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

if [[ -z "${SERVER_CMD:-}" && $MODE == program ]]; then
  scripts/build build -DCMAKE_BUILD_TYPE=Release -DZB_TESTS=OFF >/dev/null
  SERVER_CMD="build/zembrite @PROJECT@/config.json"
elif [[ -z "${SERVER_CMD:-}" ]]; then
  if [[ ! -f build-bench/build.ninja ]]; then
    cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZB_BENCH=ON -DZB_TESTS=OFF >/dev/null
  fi
  cmake --build build-bench --target zb_http_bench_server >/dev/null
  SERVER_CMD="build-bench/bench/zb_http_bench_server --root @ROOT@ --port @PORT@ --io-threads $THREADS"
fi

tmp=$(mktemp -d /tmp/zb-http-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# A 1 KB style sheet.
mkdir -p "$tmp/www/css"
for i in $(seq 1 40); do printf '.c%02d{margin:0 auto;color:#333}\n' "$i"; done >"$tmp/www/css/app.css"
truncate -s 1024 "$tmp/www/css/app.css"
chmod -R a+rX "$tmp"

wait_ready() {
  local url=$1
  for _ in $(seq 1 100); do
    curl -fsS -o /dev/null "$url" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "http.sh: $url did not come up" >&2
  return 1
}

our_port=$(free_port)
# A project root for the program: configuration, one language pack, the style sheet.
mkdir -p "$tmp/project/static/css" "$tmp/project/language/en"
cp "$tmp/www/css/app.css" "$tmp/project/static/css/app.css"
echo '{"lang.pack.label":"English"}' >"$tmp/project/language/en/common.json"
cat >"$tmp/project/config.json" <<JSON
{"server":{"host":"127.0.0.1","port":$our_port},"database":{"port":"1"},
 "ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}}
JSON
cmd=${SERVER_CMD//@PROJECT@/$tmp/project}
cmd=${cmd//@PORT@/$our_port}
cmd=${cmd//@ROOT@/$tmp/www}
$cmd >"$tmp/ours.log" 2>&1 &
pids+=($!)
ours_pid=$!

nginx_port=$(free_port)
sed -e "s|@WORKERS@|$THREADS|" -e "s|@TMP@|$tmp|g" -e "s|@PORT@|$nginx_port|" -e "s|@ROOT@|$tmp/www|" \
  bench/nginx-bench.conf >"$tmp/nginx.conf"
nginx -c "$tmp/nginx.conf" -p "$tmp" 2>"$tmp/nginx-start.log" &
pids+=($!)
nginx_pid=$!

ours_url="http://127.0.0.1:$our_port$URL_PATH"
nginx_url="http://127.0.0.1:$nginx_port/static/css/app.css"
wait_ready "$ours_url"
wait_ready "$nginx_url"
if ! cmp -s <(curl -fsS "$ours_url") "$tmp/www/css/app.css"; then
  echo "http.sh: our server returned the wrong body" >&2
  exit 1
fi

# CPU time (clock ticks, user and system) of a process and its children (nginx's workers).
cpu_ticks() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
# "requests/s CPU-microseconds-per-request" of a wrk run against URL, the CPU that of PID.
measure() {
  local before after
  before=$(cpu_ticks "$2")
  wrk -t"$WRK_THREADS" -c"$CONNS" -d"$DURATION" "$1" >"$tmp/wrk.out"
  after=$(cpu_ticks "$2")
  awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" '/^Requests\/sec:/ { rps = $2 }
    /requests in/ { n = $1 } END { printf "%s %.1f\n", rps, t / hz * 1e6 / n }' "$tmp/wrk.out"
}

# Short warm-ups, then the measured runs.
wrk -t"$WRK_THREADS" -c"$CONNS" -d2s "$ours_url" >/dev/null
wrk -t"$WRK_THREADS" -c"$CONNS" -d2s "$nginx_url" >/dev/null
read -r ours ours_cpu < <(measure "$ours_url" "$ours_pid")
read -r theirs theirs_cpu < <(measure "$nginx_url" "$nginx_pid")

echo "mode=$MODE threads=$THREADS connections=$CONNS duration=$DURATION file=1024 bytes;" \
  "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf 'zembrite http: %12.0f requests/s, %6.1f us of CPU a request\n' "$ours" "$ours_cpu"
printf 'nginx:         %12.0f requests/s, %6.1f us of CPU a request\n' "$theirs" "$theirs_cpu"
awk -v a="$ours" -v b="$theirs" -v c="$ours_cpu" -v d="$theirs_cpu" \
  'BEGIN { printf "ratio ours/nginx: %.2f requests/s, %.2f CPU a request\n", a / b, c / d }'

#!/usr/bin/env bash
# Memory of the program under collection load, and whether it comes back: the Release program on
# its own MariaDB (bench/collect_env.sh) takes POST /collect from wrk, batches of 50 events
# (bench/collect.lua) over 256 connections, for a few cycles of load and idle. A sampler reads
# VmRSS from /proc/<pid>/status every 0.5 s; for each cycle the script prints the peak RSS during
# the load, the RSS when the load ended and a minute after it, the events accepted and how many of
# them were stored by the end of the idle time (the peak counts the storing after the load too). Aims: peak under 150 MB, under 100 MB a minute
# after the load.
#
# Settings (environment): CYCLES (default 3), LOAD (seconds of load a cycle, default 30), IDLE
# (seconds of idle after each, default 60), CONNS (default 256), BATCH (events a request,
# default 50), WRK_THREADS (default 2), and those of bench/collect_env.sh (SERVER_ENV=
# "MALLOC_ARENA_MAX=2" tries an allocator setting).
set -euo pipefail
cd "$(dirname "$0")/.."

CYCLES=${CYCLES:-3}
LOAD=${LOAD:-30}
IDLE=${IDLE:-60}
CONNS=${CONNS:-256}
BATCH=${BATCH:-50}
WRK_THREADS=${WRK_THREADS:-2}
source bench/collect_env.sh

# "<seconds since the epoch> <VmRSS kB>" every 0.5 s while the program runs.
(
  while [[ -r /proc/$server_pid/status ]]; do
    printf '%s %s\n' "$(date +%s.%N)" "$(awk '/^VmRSS/ {print $2}' "/proc/$server_pid/status" 2>/dev/null)"
    sleep 0.5
  done
) >"$tmp/rss.txt" &
bench_pids+=($!)
# The samples' peak and last value (MiB) between two times.
rss_between() {
  awk -v a="$1" -v b="$2" '$1 >= a && $1 <= b && $2 != "" { if ($2 > m) m = $2; last = $2 }
    END { printf "%.0f %.0f\n", m / 1024, last / 1024 }' "$tmp/rss.txt"
}

echo "collect memory: batches of $BATCH events, $CONNS connections, ${LOAD} s load then ${IDLE} s idle," \
  "$CYCLES cycles${SERVER_ENV:+, $SERVER_ENV}; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
sleep 2
printf '%-5s %9s %11s %14s %10s %10s\n' cycle peak_MiB at_end_MiB minute_after accepted stored_by
accepted_total=0
for cycle in $(seq 1 "$CYCLES"); do
  start=$(date +%s.%N)
  wrk -t"$WRK_THREADS" -c"$CONNS" -d"${LOAD}s" -s bench/collect.lua "http://127.0.0.1:$port/collect" \
    -- "$(awk -v s="$start" -v d="$((LOAD - 1))" 'BEGIN { printf "%d", s + d }')" "$BATCH" >"$tmp/wrk-$cycle.out"
  ended=$(date +%s.%N)
  accepted=$(awk '/^ACCEPTED/ {print $2}' "$tmp/wrk-$cycle.out")
  accepted_total=$((accepted_total + accepted))
  sleep "$IDLE"
  read -r _ at_end < <(rss_between "$start" "$ended")
  read -r peak _ < <(rss_between "$start" "$(date +%s.%N)")
  read -r _ after < <(rss_between "$ended" "$(date +%s.%N)")
  refused=$(awk '/^REFUSED/ {print $2}' "$tmp/wrk-$cycle.out")
  printf '%-5s %9s %11s %14s %10s %10s   refused: %s\n' "$cycle" "$peak" "$at_end" "$after" "$accepted" \
    "$(usage)" "$refused"
done
echo "RSS in MiB: peak of the cycle (load and the storing after it), the last sample of the load,"
echo "IDLE seconds after the load; stored_by counts"
echo "every event stored by then (all cycles so far)."
echo "accepted in all: $accepted_total. Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=
echo "program exit status after SIGTERM: $status"

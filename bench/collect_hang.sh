#!/usr/bin/env bash
# /collect while its database hangs: the Release program on its own MariaDB (bench/collect_env.sh)
# takes a paced load (bench/collect_paced: RATE requests a second of 10 events for 100 sites over
# CONNS kept-alive connections, latency counted from the time each request was due). Once the
# client's warm-up second has gone out, the database's process is stopped (SIGSTOP) for HANG
# seconds, the seconds the client counts, and then let go on (SIGCONT); each site has been sent one
# batch before, so that the server has read every site once. Prints the client's figures
# for the hang (statuses, p50/p90/p99/p99.9 and the largest latency), then waits until every
# accepted event is stored and prints accepted minus stored (must be 0), and the load average.
# The aim: p99 under 100 ms during a 30 s hang on a quiet machine.
#
# Settings (environment): HANG (seconds, default 30), RATE (default 500), CONNS (default 64), and
# those of bench/collect_env.sh but GALERA (one server only).
set -euo pipefail
cd "$(dirname "$0")/.."

HANG=${HANG:-30}
RATE=${RATE:-500}
CONNS=${CONNS:-64}
GALERA=0
source bench/collect_env.sh

db_pid=$(cat "$tmp/db/mysqld.pid")
# A database left stopped would hold its own stop at the exit.
trap 'kill -CONT "$db_pid" 2>/dev/null || true; cleanup' EXIT

# Every site read once before the hang: what the server keeps of a site is what a request goes by
# while the database does not answer (a site it never read is answered 503 then).
warm=0
for i in $(seq 0 $((SITES - 1))); do
  site=$(printf '%02d' "$i")
  for _ in $(seq 1 50); do
    code=$(curl -s -o /dev/null -w '%{http_code}' -H "Origin: https://shop$site.example" \
      --data "{\"site_key\":\"sk_bench_$site\",\"events\":[{\"type\":\"pageview\",\"path\":\"/\"}]}" \
      "http://127.0.0.1:$port/collect")
    if [[ $code == 200 ]]; then
      warm=$((warm + 1))
      break
    fi
    sleep 0.1
  done
done

build-bench/bench/zb_bench_collect_paced 127.0.0.1 "$port" "$RATE" "$HANG" "$CONNS" 10 "$SITES" 1 >"$tmp/paced.out" &
paced_pid=$!
bench_pids+=("$paced_pid")
sleep 1  # the warm-up second: connections open, the sites' lookups are read
kill -STOP "$db_pid"
hung_at=$(date +%s.%N)
sleep "$HANG"
kill -CONT "$db_pid"
awk -v a="$hung_at" -v b="$(date +%s.%N)" 'BEGIN { printf "database stopped for %.1f s\n", b - a }'
wait "$paced_pid" || true
load=$(cut -d' ' -f1-3 /proc/loadavg)
awk -v c="$CONNS" -v h="$HANG" '{
    for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "during the hang (%s requests/s of 10 events, %d connections, %d s): achieved %s requests/s, %s\n",
      v["target_rate"], c, h, v["achieved_rate"], v["statuses"]
    printf "  latency: p50 %s ms, p90 %s ms, p99 %s ms, p99.9 %s ms, max %s ms (%s sends late: %s with every connection busy, %s of the client waking late; %s errors)\n",
      v["p50_ms"], v["p90_ms"], v["p99_ms"], v["p999_ms"], v["max_ms"], v["late_sends"], v["late_busy"], v["late_wake"], v["errors"]
    printf "  latency from the send: p50 %s ms, p99 %s ms, p99.9 %s ms\n", v["reply_p50_ms"], v["reply_p99_ms"], v["reply_p999_ms"]
  }' "$tmp/paced.out"
accepted=$(sed -n 's/.*accepted_events=\([0-9]*\).*/\1/p' "$tmp/paced.out")
accepted=$((${accepted:-0} + warm))

# Wait until every accepted event is committed (or nothing moves for 60 s).
stored=$(usage)
moved=$(date +%s)
while ((stored < accepted)); do
  sleep 0.5
  now_stored=$(usage)
  if ((now_stored != stored)); then
    stored=$now_stored
    moved=$(date +%s)
  elif (($(date +%s) - moved > 60)); then
    echo "collect_hang.sh: the stored count stopped at $stored of $accepted" >&2
    break
  fi
done
echo "accepted: $accepted events; accepted minus stored: $((accepted - stored))"
grep -E '\[collect\] database (unavailable|available again)' "$tmp/server.log" | sed 's/^/server: /' || true
echo "load average at the end of the hang: $load"

kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=
echo "program exit status after SIGTERM: $status"

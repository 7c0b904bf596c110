#!/usr/bin/env bash
# Ingestion throughput of the collection endpoint against its ceiling on this machine.
#
# The Release program (build/zembrite), installed on a private MariaDB with durable settings
# (every commit flushed and synced, doublewrite on), takes POST /collect from wrk: batches of 10
# events for 100 sites and 50,000 visitors (bench/collect.lua). When wrk ends, the script waits
# until every accepted batch is stored (the usage rows count what is committed), then prints
# accepted events/s, stored events/s (stored over the time from the first request to the last
# commit), accepted minus stored (must be 0), p50/p99 latency, the program's peak RSS and its
# commits per second. Then the ceiling: the same number of event
# rows written straight into the same table by multi-row INSERTs from bench/collect_ceiling
# (10 rows a statement, one commit each, as many threads as the store pool), and the ratio
# server/ceiling; then the ceiling again with as many rows a statement as the server's commits
# held on average (the store pool commits the batches waiting in its queue together). Then the
# latency at half the accepted rate and at half the stored rate: bench/collect_paced sends a batch
# every 1/rate seconds over kept-alive connections and counts each request's latency from the
# time it was due (wrk cannot hold a rate). Finally the program is stopped with SIGTERM (it must exit 0).
#
# Settings (environment): DURATION (default 30s, whole seconds), CONNS (default 64), WRK_THREADS (default 2),
# CEILING_THREADS (default 8, the store pool's threads), BUFFER_POOL (default 2G), POOL_OPEN and
# POOL_IDLE (the program's database.max_open_conns and max_idle_conns, default 0: 30 and 10),
# GALERA=1 (a three-node Galera cluster of scripts/galera on this machine instead of one server:
# the program and the ceiling write through node 1; BUFFER_POOL is then each node's, default 1G),
# PACED_SECONDS (default 30), PACED_CONNS (default 64) and PACED_WARMUP (default 1: seconds sent
# at the rate before those counted, their latency printed apart) of the paced run.
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-30s}
CONNS=${CONNS:-64}
WRK_THREADS=${WRK_THREADS:-2}
CEILING_THREADS=${CEILING_THREADS:-8}
PACED_SECONDS=${PACED_SECONDS:-30}
PACED_CONNS=${PACED_CONNS:-64}
PACED_WARMUP=${PACED_WARMUP:-1}
source bench/collect_env.sh

ceiling() {  # ceiling ROWS [ROWS_PER_INSERT]
  build-bench/bench/zb_bench_collect_ceiling 127.0.0.1 "$db_port" zbbench zbbench-pass zbbench "$1" \
    "$CEILING_THREADS" "${2:-10}" "$SITES" 2>"$tmp/ceiling.err" | sed 's/.*rows_per_s=//' ||
    { grep -v 'MySQL connected' "$tmp/ceiling.err" >&2; echo 0; }
}
# The ceiling once before the server's run and once after it (the machine is shared: the mean of
# the two is the figure), each over as many rows as the server stores (the first guessed).
ceiling_before=$(ceiling 300000)
table=$(sql "SELECT table_name FROM information_schema.tables WHERE table_schema = 'zbbench' AND table_name LIKE 'zb\\_events\\_2%' ORDER BY table_name LIMIT 1")
rows_before=$(sql "SELECT COUNT(*) FROM \`$table\`")
commits() { sql "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'COM_COMMIT'"; }
commits_before=$(commits)
# The database's own counters of the server's run: statements, round trips, lock waits, syncs.
counters() {
  sql "SELECT VARIABLE_NAME, VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME IN
    ('COM_STMT_PREPARE', 'COM_STMT_EXECUTE', 'COM_STMT_CLOSE', 'QUESTIONS', 'INNODB_ROW_LOCK_WAITS',
     'INNODB_ROW_LOCK_TIME', 'INNODB_DATA_FSYNCS', 'INNODB_DEADLOCKS') ORDER BY VARIABLE_NAME"
}
counters >"$tmp/counters-before.txt"
# Batches until one second before wrk stops, then empty ones (see bench/collect.lua).
start=$(date +%s.%N)
seconds=$((${DURATION%s} - 1))
wrk -t"$WRK_THREADS" -c"$CONNS" -d"$DURATION" -s bench/collect.lua "http://127.0.0.1:$port/collect" \
  -- "$(awk -v s="$start" -v d="$seconds" 'BEGIN { printf "%d", s + d }')" >"$tmp/wrk.out"
accepted=$(awk '/^ACCEPTED/ {print $2}' "$tmp/wrk.out")

# Wait until every accepted event is committed (or nothing moves for 30 s).
stored=$(usage)
drained=$(date +%s.%N)  # the time the count last moved (to within 0.2 s)
while ((stored < accepted)); do
  sleep 0.2
  now_stored=$(usage)
  if ((now_stored != stored)); then
    stored=$now_stored
    drained=$(date +%s.%N)
  elif awk -v a="$(date +%s.%N)" -v b="$drained" 'BEGIN { exit !(a - b > 30) }'; then
    echo "collect.sh: the stored count stopped at $stored of $accepted" >&2
    break
  fi
done
rss=$(awk '/^VmHWM/ {print $2 " " $3}' "/proc/$server_pid/status")
rows=$(($(sql "SELECT COUNT(*) FROM \`$table\`") - rows_before))
commits_during=$(($(commits) - commits_before))
counters >"$tmp/counters-after.txt"

echo "collect: $SITES sites, batches of 10 events, $CONNS connections, $DURATION, durable commits," \
  "database pool open/idle $POOL_OPEN/$POOL_IDLE (0: 30/10)$([[ $GALERA == 1 ]] && echo ", three-node Galera cluster")"
grep '^REFUSED' "$tmp/wrk.out" | sed 's/^REFUSED/refused requests:/'
awk -v n="$accepted" -v s="$seconds" 'BEGIN { printf "accepted: %d events, %.0f events/s\n", n, n / s }'
awk -v n="$rows" -v a="$start" -v b="$drained" 'BEGIN { printf "stored:   %d events, %.0f events/s (%.1f s from the first request to the last commit)\n", n, n / (b - a), b - a }'
echo "accepted minus stored: $((accepted - rows)) (usage rows count $stored)"
awk '/^P50_MS/ {p50=$2} /^P99_MS/ {p99=$2} END { printf "latency: p50 %.2f ms, p99 %.2f ms\n", p50, p99 }' "$tmp/wrk.out"
echo "peak RSS of the program: $rss"
awk -v c="$commits_during" -v n="$rows" -v a="$start" -v b="$drained" \
  'BEGIN { printf "commits: %d, %.0f a second, %.1f events each\n", c, c / (b - a), n / c }'

awk -v c="$commits_during" 'NR == FNR { b[tolower($1)] = $2; next } { d[tolower($1)] = $2 - b[tolower($1)] }
  END { printf "database during the run, a commit: %.1f statements prepared, %.1f executed, %.1f closed, %.1f questions;",
          d["com_stmt_prepare"] / c, d["com_stmt_execute"] / c, d["com_stmt_close"] / c, d["questions"] / c
        printf " row lock waits %d (%d ms in all), deadlocks %d, InnoDB fsyncs %.2f a commit\n",
          d["innodb_row_lock_waits"], d["innodb_row_lock_time"], d["innodb_deadlocks"], d["innodb_data_fsyncs"] / c }' \
  "$tmp/counters-before.txt" "$tmp/counters-after.txt"
ceiling_after=$(ceiling "$rows")
echo "ceiling: $ceiling_before rows/s before the run, $ceiling_after after ($CEILING_THREADS threads, 10 rows an INSERT, one commit each)"
awk -v n="$rows" -v a="$start" -v b="$drained" -v c1="$ceiling_before" -v c2="$ceiling_after" \
  'BEGIN { printf "ratio server/ceiling: %.2f\n", (n / (b - a)) / ((c1 + c2) / 2) }'
# The store pool commits the batches waiting in its queue together: the ceiling with as many rows
# an INSERT (and a commit) as the server's commits held.
per_commit=$(awk -v c="$commits_during" -v n="$rows" 'BEGIN { printf "%d", (c > 0 ? n / c : 10) }')
ceiling_grouped=$(ceiling "$rows" "$per_commit")
echo "ceiling with $per_commit rows an INSERT: $ceiling_grouped rows/s"
awk -v n="$rows" -v a="$start" -v b="$drained" -v c="$ceiling_grouped" \
  'BEGIN { printf "ratio server/ceiling of the same commit size: %.2f\n", (n / (b - a)) / c }'

# Latency from a paced client (a request due every 1/rate seconds whatever the replies do;
# latency from the time it was due): at half the accepted rate, and at half the stored rate (the
# rate the program keeps up with for good: above it the journal fills until /collect refuses).
paced() {  # paced RATE WHAT
  build-bench/bench/zb_bench_collect_paced 127.0.0.1 "$port" "$1" "$PACED_SECONDS" "$PACED_CONNS" 10 "$SITES" \
    "$PACED_WARMUP" >"$tmp/paced.out" || true
  awk -v c="$PACED_CONNS" -v s="$PACED_SECONDS" -v what="$2" '{
      for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      printf "paced at %s (%s requests/s of 10 events, %d connections, %d s after %s s of warm-up): achieved %s requests/s, %s\n",
        what, v["target_rate"], c, s, v["warmup_s"], v["achieved_rate"], v["statuses"]
      printf "  latency: p50 %s ms, p90 %s ms, p99 %s ms, p99.9 %s ms, max %s ms (%s sends late: %s with every connection busy, %s of the client waking late; %s errors)\n",
        v["p50_ms"], v["p90_ms"], v["p99_ms"], v["p999_ms"], v["max_ms"], v["late_sends"], v["late_busy"], v["late_wake"], v["errors"]
      printf "  latency from the send: p50 %s ms, p99 %s ms, p99.9 %s ms\n", v["reply_p50_ms"], v["reply_p99_ms"], v["reply_p999_ms"]
      printf "  warm-up (%s requests): p99 %s ms, max %s ms\n", v["warmup_due"], v["warmup_p99_ms"], v["warmup_max_ms"]
    }' "$tmp/paced.out"
}
paced "$(awk -v n="$accepted" -v s="$seconds" 'BEGIN { printf "%.1f", n / s / 10 / 2 }')" "half the accepted rate"
paced "$(awk -v n="$rows" -v a="$start" -v b="$drained" 'BEGIN { printf "%.1f", n / (b - a) / 10 / 2 }')" \
  "half the stored rate"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=
echo "program exit status after SIGTERM: $status"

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
# held on average (the store pool commits the batches waiting in its queue together). Finally the
# program is stopped with SIGTERM (it must exit 0).
#
# Settings (environment): DURATION (default 30s, whole seconds), CONNS (default 64), WRK_THREADS (default 2),
# CEILING_THREADS (default 8, the store pool's threads), BUFFER_POOL (default 2G), POOL_OPEN and
# POOL_IDLE (the program's database.max_open_conns and max_idle_conns, default 0: 30 and 10),
# GALERA=1 (a three-node Galera cluster of scripts/galera on this machine instead of one server:
# the program and the ceiling write through node 1; BUFFER_POOL is then each node's, default 1G).
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-30s}
CONNS=${CONNS:-64}
WRK_THREADS=${WRK_THREADS:-2}
CEILING_THREADS=${CEILING_THREADS:-8}
GALERA=${GALERA:-0}
if [[ $GALERA == 1 ]]; then BUFFER_POOL=${BUFFER_POOL:-1G}; else BUFFER_POOL=${BUFFER_POOL:-2G}; fi
POOL_OPEN=${POOL_OPEN:-0}
POOL_IDLE=${POOL_IDLE:-0}
SITES=100

for tool in wrk curl mariadb mariadbd python3; do
  command -v "$tool" >/dev/null || { echo "collect.sh: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

scripts/build build -DCMAKE_BUILD_TYPE=Release -DZB_TESTS=OFF >/dev/null
if [[ ! -f build-bench/build.ninja ]]; then
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZB_BENCH=ON -DZB_TESTS=OFF >/dev/null
fi
cmake --build build-bench --target zb_bench_collect_ceiling >/dev/null

tmp=$(mktemp -d /tmp/zb-collect-bench.XXXXXX)
# The Galera nodes run as the mysql account, which must reach their folders under it.
[[ $GALERA != 1 ]] || chmod 755 "$tmp"
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  if [[ $GALERA == 1 ]]; then scripts/galera stop "$tmp/db" || true; else scripts/db stop "$tmp/db" || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
durable="--innodb-flush-log-at-trx-commit=1 --innodb-doublewrite=1 --sync-binlog=1
  --innodb-buffer-pool-size=$BUFFER_POOL"
if [[ $GALERA == 1 ]]; then
  db_port=$(scripts/galera free-base)
  ZB_DB_OPTIONS=$durable scripts/galera start "$tmp/db" "$db_port"
  scripts/galera ensure "$tmp/db" zbbench zbbench zbbench-pass
  sock=$(scripts/galera socket "$tmp/db")
else
  db_port=$(free_port)
  ZB_DB_OPTIONS=$durable scripts/db start "$tmp/db" "$db_port"
  scripts/db ensure "$tmp/db" zbbench zbbench zbbench-pass
  sock=$tmp/db/mysqld.sock
fi
sql() { mariadb --no-defaults --protocol=socket --socket="$sock" -uroot -N -B zbbench -e "$1"; }
mariadb --no-defaults --protocol=socket --socket="$sock" -uroot zbbench <install/database.sql
{
  echo "INSERT INTO zb_users (id, username, status, max_events_month) VALUES (1, 'owner', 1, 0);"
  for i in $(seq 0 $((SITES - 1))); do
    printf "INSERT INTO zb_sites (id, user_id, site_key, name, domain) VALUES (%d, 1, 'sk_bench_%02d', 'Shop %d', 'shop%02d.example');\n" \
      $((i + 1)) "$i" "$i" "$i"
  done
} >"$tmp/fixture.sql"
mariadb --no-defaults --protocol=socket --socket="$sock" -uroot zbbench <"$tmp/fixture.sql"

# An installed project root on the source tree's files.
port=$(free_port)
mkdir -p "$tmp/project/cache"
for part in template static language install; do ln -s "$PWD/$part" "$tmp/project/$part"; done
echo installed >"$tmp/project/cache/install.lock"
cat >"$tmp/project/config.json" <<JSON
{"server":{"host":"127.0.0.1","port":$port,"trusted_proxies":["127.0.0.1"]},
 "database":{"host":"127.0.0.1","port":"$db_port","user":"zbbench","password":"zbbench-pass","database":"zbbench",
   "max_open_conns":$POOL_OPEN,"max_idle_conns":$POOL_IDLE},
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

usage() { sql "SELECT COALESCE(SUM(event_count), 0) FROM zb_usage_monthly"; }
ceiling() {  # ceiling ROWS [ROWS_PER_INSERT]
  build-bench/bench/zb_bench_collect_ceiling 127.0.0.1 "$db_port" zbbench zbbench-pass zbbench "$1" \
    "$CEILING_THREADS" "${2:-10}" "$SITES" 2>/dev/null | sed 's/.*rows_per_s=//'
}
# The ceiling once before the server's run and once after it (the machine is shared: the mean of
# the two is the figure), each over as many rows as the server stores (the first guessed).
ceiling_before=$(ceiling 300000)
table=$(sql "SELECT table_name FROM information_schema.tables WHERE table_schema = 'zbbench' AND table_name LIKE 'zb\\_events\\_2%' ORDER BY table_name LIMIT 1")
rows_before=$(sql "SELECT COUNT(*) FROM \`$table\`")
commits() { sql "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'COM_COMMIT'"; }
commits_before=$(commits)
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

kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=
echo "program exit status after SIGTERM: $status"

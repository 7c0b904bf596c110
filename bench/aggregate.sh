#!/usr/bin/env bash
# Seconds of one aggregation pass as the data grows: fixtures of 1, 100 and 1,000 sites with 1k,
# 10k and 100k events each today (every pair up to 10 M events in all; 1,000 x 100k would be
# 100 M), each in a fresh database of a private MariaDB, loaded by bench/aggregate_bench, which
# then times a first pass (dimension history and session backfill due, as after a start), a
# steady pass with nothing changed (every site left alone), a steady pass after new events on
# one site in ten and one after new events on every site, and prints rows read per event, the
# bench's resident memory before each pass and its peak during it, and the seconds of each step.
# The aims: a pass over 10 M events of one day in under 60 s, and one that holds under 256 MB
# however many events one site has in its day (FIXTURES=1:10000000: one site, 10 M events today,
# loaded by every loader at once).
#
# Settings (environment): FIXTURES (default "1:1000 1:10000 1:100000 100:1000 100:10000
# 100:100000 1000:1000 1000:10000"), BUFFER_POOL (default 4G), THREADS (loaders, default 8),
# PASSES (the first this many of the four passes, default 4),
# CLUSTERED=1 (measure the event table clustered by site and time instead of its defined layout),
# GALERA=1 (a three-node Galera cluster of scripts/galera on this machine instead of one server,
# the bench on node 1; BUFFER_POOL is then each node's, default 1G).
set -euo pipefail
cd "$(dirname "$0")/.."

FIXTURES=${FIXTURES:-1:1000 1:10000 1:100000 100:1000 100:10000 100:100000 1000:1000 1000:10000}
GALERA=${GALERA:-0}
if [[ $GALERA == 1 ]]; then BUFFER_POOL=${BUFFER_POOL:-1G}; else BUFFER_POOL=${BUFFER_POOL:-4G}; fi
THREADS=${THREADS:-8}

for tool in mariadb mariadbd python3; do
  command -v "$tool" >/dev/null || { echo "aggregate.sh: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
if [[ ! -f build-bench/build.ninja ]]; then
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZB_BENCH=ON -DZB_TESTS=OFF >/dev/null
fi
cmake --build build-bench --target zb_bench_aggregate >/dev/null

tmp=$(mktemp -d /tmp/zb-aggregate-bench.XXXXXX)
# The Galera nodes run as the mysql account, which must reach their folders under it.
[[ $GALERA != 1 ]] || chmod 755 "$tmp"
cleanup() {
  if [[ $GALERA == 1 ]]; then scripts/galera stop "$tmp/db" || true; else scripts/db stop "$tmp/db" || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# Every right: the bench reads the server's status counters.
if [[ $GALERA == 1 ]]; then
  port=$(scripts/galera free-base)
  ZB_DB_OPTIONS="--innodb-buffer-pool-size=$BUFFER_POOL" scripts/galera start "$tmp/db" "$port"
  scripts/galera grant-all "$tmp/db" zbagg zbagg-pass
  sock=$(scripts/galera socket "$tmp/db")
else
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  ZB_DB_OPTIONS="--innodb-buffer-pool-size=$BUFFER_POOL" scripts/db start "$tmp/db" "$port"
  scripts/db grant-all "$tmp/db" zbagg zbagg-pass
  sock=$tmp/db/mysqld.sock
fi
root() { mariadb --no-defaults --protocol=socket --socket="$sock" -uroot "$@"; }

echo "aggregate: one pass per fixture, buffer pool $BUFFER_POOL$([[ $GALERA == 1 ]] && echo " on each of three Galera nodes")"
for f in $FIXTURES; do
  sites=${f%%:*}
  events=${f##*:}
  db="zbagg_${sites}_${events}"
  root -e "CREATE DATABASE \`$db\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"
  root "$db" <install/database.sql
  build-bench/bench/zb_bench_aggregate 127.0.0.1 "$port" zbagg zbagg-pass "$db" "$sites" "$events" "$THREADS" \
    2> >(grep -v '^\S* \S* \[db\] MySQL connected' >&2)
  root -e "DROP DATABASE \`$db\`"
done

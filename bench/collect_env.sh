# Sourced by the collection benches (bench/collect.sh, bench/collect_memory.sh): builds the
# Release program and the bench tools, starts a private MariaDB with durable settings (every
# commit flushed and synced, doublewrite on) holding 100 sites of one owner, and the program on
# an installed project root of the source tree's files. Leaves: $tmp (removed at exit),
# $db_port, $sock, $port (the program's), $server_pid, $SITES and the helpers sql and usage.
#
# Settings (environment): BUFFER_POOL (default 2G; 1G a node on Galera), POOL_OPEN and POOL_IDLE
# (the program's database.max_open_conns and max_idle_conns, default 0: 30 and 10), GALERA=1 (a
# three-node Galera cluster of scripts/galera on this machine instead of one server: the program
# writes through node 1), SERVER_ENV (assignments put before the program's command line, such as
# MALLOC_ARENA_MAX=2), JOURNAL_DIR (the program's collect.journal_dir, default: var/collect-journal
# of its project root, on the database's disk; a folder on another disk shows what the journal's
# syncs cost when the database's do not share their disk), IO_TIMEOUT (the program's
# database.io_timeout_sec, default: its own default).
GALERA=${GALERA:-0}
if [[ $GALERA == 1 ]]; then BUFFER_POOL=${BUFFER_POOL:-1G}; else BUFFER_POOL=${BUFFER_POOL:-2G}; fi
POOL_OPEN=${POOL_OPEN:-0}
POOL_IDLE=${POOL_IDLE:-0}
SERVER_ENV=${SERVER_ENV:-}
JOURNAL_DIR=${JOURNAL_DIR:-}
IO_TIMEOUT=${IO_TIMEOUT:-}
SITES=100

for tool in wrk curl mariadb mariadbd python3; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

scripts/build build -DCMAKE_BUILD_TYPE=Release -DZB_TESTS=OFF >/dev/null
if [[ ! -f build-bench/build.ninja ]]; then
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZB_BENCH=ON -DZB_TESTS=OFF >/dev/null
fi
cmake --build build-bench --target zb_bench_collect_ceiling zb_bench_collect_paced >/dev/null

tmp=$(mktemp -d /tmp/zb-collect-bench.XXXXXX)
# The Galera nodes run as the mysql account, which must reach their folders under it.
[[ $GALERA != 1 ]] || chmod 755 "$tmp"
server_pid=
bench_pids=()
cleanup() {
  for p in "${bench_pids[@]}"; do kill "$p" 2>/dev/null || true; done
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
journal_json=
[[ -z $JOURNAL_DIR ]] || journal_json=$(printf ',\n "collect":{"journal_dir":"%s"}' "$JOURNAL_DIR")
io_timeout_json=
[[ -z $IO_TIMEOUT ]] || io_timeout_json=$(printf ',"io_timeout_sec":%d' "$IO_TIMEOUT")
cat >"$tmp/project/config.json" <<JSON
{"server":{"host":"127.0.0.1","port":$port,"trusted_proxies":["127.0.0.1"]},
 "database":{"host":"127.0.0.1","port":"$db_port","user":"zbbench","password":"zbbench-pass","database":"zbbench",
   "max_open_conns":$POOL_OPEN,"max_idle_conns":$POOL_IDLE$io_timeout_json},
 "admin":{"username":"admin","initial_password":"bench-only-password"},
 "ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}$journal_json}
JSON
# shellcheck disable=SC2086 # SERVER_ENV is a list of assignments
(cd "$tmp/project" && exec env $SERVER_ENV "$OLDPWD/build/zembrite" config.json) >"$tmp/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do
  grep -q "listening on" "$tmp/server.log" && break
  sleep 0.1
done
grep -q "listening on" "$tmp/server.log" || { cat "$tmp/server.log" >&2; exit 1; }

usage() { sql "SELECT COALESCE(SUM(event_count), 0) FROM zb_usage_monthly"; }

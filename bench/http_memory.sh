#!/usr/bin/env bash
# Memory of the HTTP layer under load, with each allocator: resident set size (RSS) of
# bench/http_bench_server while 5,000 kept-alive connections sit idle and after they are gone,
# while 20 large bodies arrive at once and 5 s after they are answered (the worst of 3 rounds),
# with a declared length and chunked; and requests/s of a small
# file and of a worker-pool reply with wrk. Allocators are swapped in with LD_PRELOAD, which
# measures the same code a program linked against them runs.
#
# Settings (environment): ALLOCATORS (default "glibc jemalloc mimalloc"), BODY_MIB (default 4),
# BODIES (default 20), IDLE (default 5000), ROUNDS (body rounds, default 3), DURATION (wrk, 5s).
set -euo pipefail
cd "$(dirname "$0")/.."

ALLOCATORS=${ALLOCATORS:-glibc jemalloc mimalloc}
BODY_MIB=${BODY_MIB:-4}
BODIES=${BODIES:-20}
IDLE=${IDLE:-5000}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-5s}
THREADS=${THREADS:-$(nproc)}

declare -A preload=(
  [glibc]=""
  [jemalloc]=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2
  [mimalloc]=/usr/lib/x86_64-linux-gnu/libmimalloc.so.2
)
for a in $ALLOCATORS; do
  lib=${preload[$a]-missing}
  if [[ $lib == missing || (-n $lib && ! -f $lib) ]]; then
    echo "http_memory.sh: allocator $a is missing (scripts/setup installs libjemalloc2 and libmimalloc2.0)" >&2
    exit 1
  fi
done
command -v wrk >/dev/null || { echo "http_memory.sh: wrk is missing" >&2; exit 1; }

if [[ ! -f build-bench/build.ninja ]]; then
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZB_BENCH=ON -DZB_TESTS=OFF >/dev/null
fi
cmake --build build-bench --target zb_http_bench_server >/dev/null

tmp=$(mktemp -d /tmp/zb-http-memory.XXXXXX)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/www/css"
head -c 1024 /dev/zero | tr '\0' 'x' >"$tmp/www/css/app.css"
ulimit -n "$(ulimit -Hn)"

# The client: prints "label kB" lines read from /proc/PID/status.
cat >"$tmp/client.py" <<'PY'
import socket, sys, time
port, pid, body_mib, bodies, idle, rounds = (int(a) for a in sys.argv[1:7])

def rss_kb():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])

def connect():
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s

def read_reply(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(rest) < length:
        rest += s.recv(65536)
    return head

for _ in range(20):
    s = connect(); s.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"); read_reply(s); s.close()
time.sleep(0.5)
print("start", rss_kb())

conns = []
for _ in range(idle):
    s = connect()
    s.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")
    read_reply(s)
    conns.append(s)
time.sleep(0.5)
print("idle_open", rss_kb())
for s in conns:
    s.close()
time.sleep(2)
print("idle_after", rss_kb())
size = body_mib << 20
peak = 0
for r in range(rounds):
    conns = []
    for _ in range(bodies):
        s = connect()
        s.sendall(b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % size)
        s.sendall(b"b" * (size - 1))
        conns.append(s)
    time.sleep(1)
    peak = max(peak, rss_kb())
    refused = 0
    for s in conns:
        s.sendall(b"b")
        if b" 200 " not in read_reply(s).split(b"\r\n")[0] + b" ":
            refused += 1
        s.close()
    time.sleep(5)
print("bodies_held", peak)
print("bodies_after", rss_kb())
print("bodies_refused_last_round", refused)

# The same bodies chunked: no length up front, so each grows as it comes.
peak = 0
piece = b"10000\r\n" + b"c" * 0x10000 + b"\r\n"
for r in range(rounds):
    conns = []
    for _ in range(bodies):
        s = connect()
        s.sendall(b"POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
        s.sendall(piece * (size // 0x10000))
        conns.append(s)
    time.sleep(1)
    peak = max(peak, rss_kb())
    for s in conns:
        s.sendall(b"0\r\n\r\n")
        read_reply(s)
        s.close()
    time.sleep(5)
print("chunked_held", peak)
print("chunked_after", rss_kb())

PY

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
rps() {
  wrk -t2 -c64 -d"$DURATION" "$1" | awk '/^Requests\/sec:/ {print $2}'
}

printf '%-9s %6s %10s %11s %12s %13s %13s %14s %9s %10s\n' allocator start idle_open idle_after bodies_held bodies_after chunked_held chunked_after file_rps hello_rps
for a in $ALLOCATORS; do
  port=$(free_port)
  env ${preload[$a]:+LD_PRELOAD=${preload[$a]}} build-bench/bench/zb_http_bench_server --root "$tmp/www" \
    --port "$port" --io-threads "$THREADS" >"$tmp/server-$a.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 100); do
    curl -fsS -o /dev/null "http://127.0.0.1:$port/hello" 2>/dev/null && break
    sleep 0.1
  done
  python3 "$tmp/client.py" "$port" "$pid" "$BODY_MIB" "$BODIES" "$IDLE" "$ROUNDS" >"$tmp/mem-$a.txt"
  wrk -t2 -c64 -d2s "http://127.0.0.1:$port/static/css/app.css" >/dev/null
  file_rps=$(rps "http://127.0.0.1:$port/static/css/app.css")
  hello_rps=$(rps "http://127.0.0.1:$port/hello")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
  m() { awk -v k="$1" '$1 == k { printf "%.1f", $2 / 1024 }' "$tmp/mem-$a.txt"; }
  printf '%-9s %6s %10s %11s %12s %13s %13s %14s %9.0f %10.0f\n' "$a" "$(m start)" "$(m idle_open)" \
    "$(m idle_after)" "$(m bodies_held)" "$(m bodies_after)" "$(m chunked_held)" "$(m chunked_after)" \
    "$file_rps" "$hello_rps"
  refused=$(awk '$1 == "bodies_refused_last_round" { print $2 }' "$tmp/mem-$a.txt")
  [[ $refused == 0 ]] || echo "  ($a: $refused of $BODIES bodies refused by the memory budget)"
done
echo "RSS in MiB; bodies of $BODY_MIB MiB, $BODIES at once, $ROUNDS rounds; $IDLE idle connections"

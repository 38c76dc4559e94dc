#!/usr/bin/env bash
# Throughput of the worker's web server over a Unix socket against nginx on a Unix socket (HTTP/1.1,
# 16 keep-alive connections, h2load) on a route answering a small JSON body through the whole filter
# chain with a session cookie (bench/uds_server.cpp: the real application, router, session manager and
# security filters plus a JSON route; the worker itself registers no such route); idle memory, memory
# per idle keep-alive connection and start-up time of the worker. Prints the figures and the ratio;
# asserts nothing. Needs root (private /tmp per run).
# Usage: bench/web_uds_bench.sh [build dir]   (default: build); H1_THREADS sets h2load's threads (default 1)
set -euo pipefail
BUILD=$(realpath "${1:-build}")
if [ "${IN_NS:-}" != 1 ]; then
  exec unshare --mount --propagation private env IN_NS=1 "$0" "$BUILD"
fi
mount -t tmpfs tmpfs /tmp
N=${REQUESTS:-200000}
work=$(mktemp -d)

# ---- worker ----
t0=$(date +%s%N)
coproc MS { exec "$BUILD/bin/mastersim" --stderr "$work/worker.err" -- "$BUILD/bin/worker" -config= ; }
until [ -S /tmp/web_server.sock ] && curl -s -o /dev/null --unix-socket /tmp/web_server.sock http://localhost/; do sleep 0.001; done
t1=$(date +%s%N)
wpid=$(pgrep -n -f "^$BUILD/bin/worker -config=")
sleep 1
idle_kb=$(awk '/VmRSS/{print $2}' /proc/$wpid/status)

# 1000 idle keep-alive connections, each after one request, from 5 client addresses (per-IP limit 200).
python3 - "$wpid" <<'PY'
import os, socket, sys, time
pid = sys.argv[1]
os.makedirs("/tmp/fe", exist_ok=True)
def rss():
    return int([l for l in open("/proc/%s/status" % pid) if l.startswith("VmRSS")][0].split()[1])
before = rss()
conns = []
for i in range(1000):
    s = socket.socket(socket.AF_UNIX)
    name = "/tmp/fe/10.0.0.%d#%d#0#192.168.0.1#443" % (i // 200 + 1, 10000 + i)
    s.bind(name)
    s.connect("/tmp/web_server.sock")
    s.sendall(b"GET /bench HTTP/1.1\r\nHost: x\r\n\r\n")
    conns.append(s)
for s in conns:
    s.recv(65536)
time.sleep(1)
after = rss()
print("worker RSS growth with 1000 idle keep-alive connections: %d KiB (%.1f KiB per connection)" % (after - before, (after - before) / 1000.0))
PY
echo "send 0001" >&"${MS[1]}"
for _ in $(seq 100); do [ -d /proc/$wpid ] || break; sleep 0.1; done
kill "$MS_PID" 2>/dev/null || true

# ---- the web server with the JSON route ----
"$BUILD/bin/uds_server" /tmp/bench.sock 2>"$work/uds_server.err" &
spid=$!
until [ -S /tmp/bench.sock ] && curl -s -o /dev/null --unix-socket /tmp/bench.sock http://localhost/bench; do sleep 0.01; done
# One session for every request: the route answers through the whole filter chain with the cookie.
cookie=$(curl -s -D - -o /dev/null --unix-socket /tmp/bench.sock http://localhost/bench | sed -n 's/^Set-Cookie: \(SESSIONID=[^;]*\).*/\1/p')
body=$(curl -s -H "Cookie: $cookie" --unix-socket /tmp/bench.sock http://localhost/bench)
# h2load's sockets carry front-end peer names (bench/uds_peer_name.c), as the front end's always do.
w_out=$(LD_PRELOAD="$BUILD/bin/uds_peer_name.so" h2load --h1 -t "${H1_THREADS:-1}" -n "$N" -c 16 -m 1 -H "Cookie: $cookie" -B unix:/tmp/bench.sock http://localhost/bench 2>&1)
w_rps=$(echo "$w_out" | sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p')
w_status=$(echo "$w_out" | grep -E '^status codes' || true)
kill "$spid"; wait "$spid" 2>/dev/null || true

# ---- nginx, the same JSON body on a Unix socket ----
mkdir -p "$work/nginx/logs"
cat > "$work/nginx/nginx.conf" <<NGX
worker_processes 1;
daemon off;
error_log $work/nginx/logs/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  server {
    listen unix:/tmp/nginx.sock;
    default_type "application/json; charset=utf-8";
    location / { return 200 '$body'; }
  }
}
NGX
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
npid=$!
until [ -S /tmp/nginx.sock ]; do sleep 0.01; done
n_out=$(LD_PRELOAD="$BUILD/bin/uds_peer_name.so" h2load --h1 -t "${H1_THREADS:-1}" -n "$N" -c 16 -m 1 -H "Cookie: $cookie" -B unix:/tmp/nginx.sock http://localhost/bench 2>&1)
n_rps=$(echo "$n_out" | sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p')
n_status=$(echo "$n_out" | grep -E '^status codes' || true)
kill "$npid"; wait "$npid" 2>/dev/null || true

echo "JSON body: $body"
echo "worker: $w_rps req/s ($w_status)"
echo "nginx (1 worker process): $n_rps req/s ($n_status)"
awk -v w="$w_rps" -v n="$n_rps" 'BEGIN{printf "ratio worker/nginx: %.2f\n", w/n}'
echo "worker idle RSS: $idle_kb KiB"
echo "start-up (exec to the socket answering): $(( (t1 - t0) / 1000000 )) ms"
rm -rf "$work"

#!/usr/bin/env bash
# HTTP/1.1 over a Unix socket: the worker's web server (bench/uds_server.cpp: the real application,
# router, session manager and security filters plus a JSON route, one session cookie for every request)
# against nginx answering the same JSON body and, where Debian's Go toolchain is installed, a small Go
# net/http server doing the same cookie look-up (bench/goref). Every server runs on the first half of
# the CPUs the run may use (its affinity; SERVER_CPUS and CLIENT_CPUS override; nginx with one worker process per CPU, Go with GOMAXPROCS of that count), h2load
# on the other half. 16 and 190 keep-alive connections (at most 32 per session, as the worker allows);
# prints rates and ratios of the same run. A second nginx ("nginx, same fields") also sends the header
# fields of the worker's answer that nginx has no own form of (the security fields, Cache-Control), so
# that the two answers differ only in Server, Date and Connection: with h2load on as many CPUs as the
# servers, the load generator is often the limit, and it pays for every byte of an answer. Each rate
# comes with h2load's CPU time per request and the server's (user and system, all its processes; where
# h2load is the limit, the server's says more of its cost than the rate does). Four requests:
# "/bench", through the filters to the JSON route; "/user/bench", the same from a logged-in session,
# past the page rights; "/denied/x", refused before login by the page rights; "/raised/x", the same
# refusal thrown as a handler's Abort is (nginx answers both 404, Go its body).
# With BASE set to an earlier build's directory (bin/ and lib/), its uds_server runs in the same run
# as "before" and the ratio after/before is printed too. The cost of the heap sampling of the memory
# table: the same server with sampling off (TCMALLOC_SAMPLE_PARAMETER=0) on the same CPUs, its rate and
# resident memory against the sampled one's (builds with the profiling allocator).
# Last, a 4 MiB static page at 16 connections: the static page service (STATIC_REQUESTS requests, default
# 2000) against nginx sending the same file (sendfile on), with the same rows as above (but Go's).
# Then the worker itself under the simulated master: start-up (exec to the socket answering), idle
# memory, memory per idle keep-alive connection and threads with 10,000 idle connections.
# The worker's start waits for its AAA link: the run has a network namespace of its own with the
# simulated AAA service listening (bench/aaa.sh).
# Asserts nothing. Needs root (a private /tmp and network namespace per run).
# Usage: bench/web_uds_bench.sh [build dir]     REQUESTS (default 300000), RUNS (default 1),
#   SERVER_CPUS and CLIENT_CPUS (taskset lists; default the first and the second half), PATHS (default
#   "/bench /user/bench /denied/x /raised/x"), STATIC_REQUESTS (default 2000), BASE (none), RATES_ONLY=1 (skips
#   the worker's start-up, memory and threads)
set -euo pipefail
BUILD=$(realpath "${1:-build}")
ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ "${IN_NS:-}" != 1 ]; then
  exec unshare --mount --net --propagation private env IN_NS=1 "$0" "$BUILD"
fi
mount -t tmpfs tmpfs /tmp
N=${REQUESTS:-300000}
RUNS=${RUNS:-1}
PATHS=${PATHS:-/bench /user/bench /denied/x /raised/x}
BASE=${BASE:+$(realpath "$BASE")}
work=$(mktemp -d)
source "$ROOT/bench/cpus.sh"
SRV=${SERVER_CPUS:-$SRV}
CLI=${CLIENT_CPUS:-$CLI}
half=$(taskset -c "$SRV" nproc)
echo "servers on CPUs $SRV, h2load on CPUs $CLI ($half threads); load: $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- Go reference ----
GOREF=""
if command -v go >/dev/null; then
  mkdir -p "$work/gocache"
  if (cd "$ROOT/bench/goref" && GOCACHE="$work/gocache" GO111MODULE=off go build -o "$work/goref" main.go); then GOREF="$work/goref"; fi
fi

# ---- the worker's web server with the JSON route and the static page ----
pages="$work/pages"
mkdir -p "$pages/static"
head -c $((4 << 20)) /dev/urandom >"$pages/static/big.html"
chmod -R a+rX "$work"  # nginx's workers run as another user
taskset -c "$SRV" "$BUILD/bin/uds_server" /tmp/bench.sock "$pages" 2>"$work/uds_server.err" &
spid=$!
until [ -S /tmp/bench.sock ] && curl -s -o /dev/null --unix-socket /tmp/bench.sock http://localhost/bench; do sleep 0.01; done
cookie=$(curl -s -D - -o /dev/null --unix-socket /tmp/bench.sock http://localhost/bench | sed -n 's/^Set-Cookie: \(SESSIONID=[^;]*\).*/\1/p')
# The same server without heap sampling.
TCMALLOC_SAMPLE_PARAMETER=0 taskset -c "$SRV" "$BUILD/bin/uds_server" /tmp/bench0.sock "$pages" 2>"$work/uds_server0.err" &
s0pid=$!
until [ -S /tmp/bench0.sock ] && curl -s -o /dev/null --unix-socket /tmp/bench0.sock http://localhost/bench; do sleep 0.01; done
body=$(curl -s -H "Cookie: $cookie" --unix-socket /tmp/bench.sock http://localhost/bench)
bpid=""
if [ -n "$BASE" ]; then
  LD_LIBRARY_PATH="$BASE/lib" taskset -c "$SRV" "$BASE/bin/uds_server" /tmp/base.sock "$pages" 2>"$work/base_server.err" &
  bpid=$!
  until [ -S /tmp/base.sock ] && curl -s -o /dev/null --unix-socket /tmp/base.sock http://localhost/bench; do sleep 0.01; done
fi

# ---- nginx, the same JSON body; and the same with the worker's further header fields ----
# The worker's fields that nginx does not send of its own, as add_header lines (every answer, 404 too).
extra=$(curl -s -D - -o /dev/null -H "Cookie: $cookie" --unix-socket /tmp/bench.sock http://localhost/bench | tr -d '\r' |
  awk -F': ' 'NR > 1 && NF > 1 && tolower($1) !~ /^(date|content-length|content-type|connection|server|set-cookie)$/ {
    v = substr($0, length($1) + 3); gsub(/["\\$]/, "", v); printf "    add_header %s \"%s\" always;\n", $1, v }')
nginx_conf() {  # name socket add_header lines
  mkdir -p "$work/$1/logs"
  cat > "$work/$1/nginx.conf" <<NGX
worker_processes $half;
daemon off;
error_log $work/$1/logs/error.log;
pid $work/$1/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  sendfile on;
  server {
    listen unix:$2;
    default_type "application/json; charset=utf-8";
$3
    location / { return 200 '$body'; }
    location /user/ { return 200 '$body'; }
    location /denied/ { return 404; }
    location /raised/ { return 404; }
    location /static/ { root $pages; }
  }
}
NGX
}
nginx_conf nginx /tmp/nginx.sock ""
nginx_conf nginxf /tmp/nginxf.sock "$extra"
taskset -c "$SRV" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
npid=$!
taskset -c "$SRV" nginx -p "$work/nginxf" -c "$work/nginxf/nginx.conf" &
nfpid=$!
until [ -S /tmp/nginx.sock ] && [ -S /tmp/nginxf.sock ]; do sleep 0.01; done
gpid=""
if [ -n "$GOREF" ]; then
  GOMAXPROCS=$half taskset -c "$SRV" "$GOREF" -unix /tmp/go.sock -type "application/json; charset=utf-8" -body "$body" 2>"$work/goref.err" &
  gpid=$!
  until [ -S /tmp/go.sock ]; do sleep 0.01; done
fi

# h2load's sockets carry front-end peer names (bench/uds_peer_name.c), as the front end's always do.
# A session binds at most 32 connections: more connections come from several sessions, so a run with
# more than 32 is split over several h2load processes of at most 32 connections, each with a session
# of its own, and the rate is that of them all (below).
# Sessions are taken afresh for each measurement: a session that waits unused through the runs before
# its own ages out, and the requests on its cookie would then each open a new one.
cookies() {  # socket count path -> that many new session cookies, one per line (logged in for /user/...)
  for _ in $(seq "$2"); do
    local c
    c=$(curl -s -D - -o /dev/null --unix-socket "$1" http://localhost/bench | sed -n 's/^Set-Cookie: \(SESSIONID=[^;]*\).*/\1/p')
    case "$3" in /user/*) curl -s -o /dev/null -H "Cookie: $c" --unix-socket "$1" http://localhost/bench/login ;; esac
    echo "${c:-SESSIONID=none}"  # nginx sets none
  done
}
# The CPU time (clock ticks, user and system) the processes have used so far.
ticks() { for p in "$@"; do awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null; done | awk '{ t += $1 } END { print t + 0 }'; }
rate() {  # socket connections path server-pids... -> "req/s (status), h2load's and the server's CPU per request"
  local groups=$(( ($2 + 31) / 32 )) outs=() before
  before=$(ticks "${@:4}")
  local threads=$(( half / groups > 0 ? half / groups : 1 ))
  mapfile -t cks < <(cookies "$1" "$groups" "$3")
  for i in $(seq 0 $(( groups - 1 ))); do outs+=("$work/h2load.$i"); done
  # In a subshell of its own, whose only children are the h2load processes: `times` gives their CPU.
  (
    left=$2 i=0 pids=()
    while [ "$left" -gt 0 ]; do
      c=$(( left > 32 ? 32 : left ))
      UDS_PEER_PORT=$(( 20000 + 1000 * i )) LD_PRELOAD="$BUILD/bin/uds_peer_name.so" taskset -c "$CLI" h2load --h1 -t "$threads" \
        -n $(( N / groups )) -c "$c" -m 1 -H "Cookie: ${cks[$i]}" -B "unix:$1" "http://localhost$3" >"$work/h2load.$i" 2>&1 &
      pids+=($!)
      left=$(( left - c ))
      i=$(( i + 1 ))
    done
    wait "${pids[@]}"
    times >"$work/h2load.times"  # its own line, then its children's (not in a pipe: a pipe's side is a subshell)
  )
  local server=$(( $(ticks "${@:4}") - before ))
  # The rate of the whole load: the requests done by every process over the longest run. (Adding up
  # each process's own rate would count the end of a run, when the processes that finished early no
  # longer load the server, as if all were still running: a server that serves some connections ahead
  # of others would gain by it.)
  # `times` gives "1m2.345s 0m6.789s": the user and system time of the subshell's children.
  cat "${outs[@]}" | awk -v cpu="$(tail -n 1 "$work/h2load.times")" -v server="$server" -v hz="$(getconf CLK_TCK)" '
    function secs(t) {
      if (t ~ /us$/) return substr(t, 1, length(t) - 2) / 1e6
      if (t ~ /ms$/) return substr(t, 1, length(t) - 2) / 1e3
      return substr(t, 1, length(t) - 1) + 0
    }
    function mins(t, p) { split(t, p, "m"); return p[1] * 60 + secs(p[2]) }
    /^finished in/ { t = secs(substr($3, 1, length($3) - 1)); if (t > longest) longest = t }
    /^requests:/ { done += $6 }
    /^status codes:/ { ok += $3; other += $5 + $7 + $9 }
    END {
      split(cpu, c, " ")
      printf "%.0f (%d 2xx, %d other), h2load %.2f us CPU per request, server %.2f\n", (longest > 0 ? done / longest : 0), ok,
        other, (done > 0 ? (mins(c[1]) + mins(c[2])) * 1e6 / done : 0), (done > 0 ? server / hz * 1e6 / done : 0)
    }'
}
# One row: every server on one path and connection count (go: whether Go's server runs it too).
row() {  # path connections run go
  local path=$1 c=$2 run=$3 w b w0 n nf g
  rate /tmp/bench.sock "$c" "$path" >/dev/null  # warm-up of this connection count
  w=$(rate /tmp/bench.sock "$c" "$path" "$spid")
  b=""
  if [ -n "$bpid" ]; then
    rate /tmp/base.sock "$c" "$path" >/dev/null
    b=$(rate /tmp/base.sock "$c" "$path" "$bpid")
  fi
  rate /tmp/bench0.sock "$c" "$path" >/dev/null
  w0=$(rate /tmp/bench0.sock "$c" "$path" "$s0pid")
  n=$(rate /tmp/nginx.sock "$c" "$path" "$npid" $(pgrep -P "$npid"))
  nf=$(rate /tmp/nginxf.sock "$c" "$path" "$nfpid" $(pgrep -P "$nfpid"))
  g=""
  [ -n "$gpid" ] && [ "$4" = go ] && g=$(rate /tmp/go.sock "$c" "$path" "$gpid")
  echo "-- $path, $c connections, run $run"
  echo "worker: $w"
  echo "worker, heap sampling off: $w0"
  [ -n "$b" ] && echo "before: $b"
  echo "nginx : $n"
  echo "nginx, same fields: $nf"
  [ -n "$g" ] && echo "go    : $g"
  awk -v w="${w%% *}" -v n="${n%% *}" -v nf="${nf%% *}" -v g="${g%% *}" -v b="${b%% *}" 'BEGIN{printf "ratio worker/nginx: %.2f, worker/nginx same fields: %.2f", w/n, w/nf; if (g != "") printf ", worker/go: %.2f", w/g; if (b != "") printf ", worker/before: %.2f", w/b; printf "\n"}'
  awk -v w="${w##* }" -v n="${n##* }" -v nf="${nf##* }" -v g="${g##* }" 'BEGIN{printf "server CPU per request (us): worker %.2f, nginx %.2f, nginx same fields %.2f", w, n, nf; if (g != "") printf ", go %.2f", g; printf "; nginx/worker %.2f\n", n / w}'
  awk -v w="${w%% *}" -v z="${w0%% *}" 'BEGIN{printf "heap sampling: rate sampled/unsampled %.3f (%+.1f %%)\n", w/z, (w/z - 1) * 100}'
}
echo "JSON body: $body"
for path in $PATHS; do
  for c in 16 190; do
    for run in $(seq "$RUNS"); do row "$path" "$c" "$run" go; done
  done
done
for run in $(seq "$RUNS"); do N=${STATIC_REQUESTS:-2000} row /static/big.html 16 "$run" nogo; done
kb() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }
echo "uds_server after the runs: sampled RSS $(kb "$spid" VmRSS) KiB (peak $(kb "$spid" VmHWM)), unsampled RSS $(kb "$s0pid" VmRSS) KiB (peak $(kb "$s0pid" VmHWM))"
kill "$spid" "$s0pid" "$npid" "$nfpid" $gpid $bpid 2>/dev/null || true
wait 2>/dev/null || true
[ "${RATES_ONLY:-}" = 1 ] && { rm -rf "$work"; exit 0; }

# ---- the worker under its master: start-up, memory, threads ----
source "$ROOT/bench/aaa.sh" "$BUILD" "$work/aaa.events"
cat > "$work/worker.json" <<JSON
{"WebConf":{"SessionConf":{"SessionMaxNum":1000},"ListenConf":{"MaxSocketNum":20000,"ReadHeaderTimeOut":600,"IdleTimeout":600}},
 "ServiceConf":{},"Active":[]}
JSON
coproc MS { exec taskset -c "$SRV" "$BUILD/bin/mastersim" --stderr "$work/worker.err" -- "$BUILD/bin/worker" "-config=$work/worker.json" ; }
until [ -S /tmp/web_server.sock ] && curl -s -o /dev/null --unix-socket /tmp/web_server.sock http://localhost/; do sleep 0.01; done
wpid=$(pgrep -n -f "^$BUILD/bin/worker -config=")
sleep 1
python3 - "$wpid" <<'PY'
import os, re, resource, socket, sys, time
pid = sys.argv[1]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 20000), hard))
def status(key):
    return int([l for l in open("/proc/%s/status" % pid) if l.startswith(key)][0].split()[1])
print("worker idle RSS: %d KiB, %d threads" % (status("VmRSS"), status("Threads")))
os.makedirs("/tmp/fe", exist_ok=True)
before = status("VmRSS")
conns = []
# 10,000 keep-alive connections from 50 client addresses (200 each, the per-address limit), one
# request each, then idle. They come as browsers' do, in sessions: the first connection of every 32
# (the most a session not logged in binds) opens one, and the others carry its cookie. (A request
# without a cookie each would open 10,000 sessions, and ending the oldest of them, as the caps on
# sessions not logged in do, closes their connections: the figure would be of the few left open.)
answered = set()
cookie = b""
for i in range(10000):
    s = socket.socket(socket.AF_UNIX)
    s.bind("/tmp/fe/10.0.%d.%d#%d#0#192.168.0.1#443" % (i // 200 // 250, i // 200 % 250 + 1, 10000 + i))
    s.connect("/tmp/web_server.sock")
    if i % 200 % 32 == 0:
        s.sendall(b"GET /bench HTTP/1.1\r\nHost: x\r\n\r\n")
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(65536)
        m = re.search(rb"\r\nSet-Cookie: ([^;\r]*)", head, re.I)
        cookie = b"Cookie: " + m.group(1) + b"\r\n" if m else b""
        answered.add(i)
    else:
        s.sendall(b"GET /bench HTTP/1.1\r\nHost: x\r\n" + cookie + b"\r\n")
    conns.append(s)
for i, s in enumerate(conns):
    if i not in answered:
        s.recv(65536)
time.sleep(1)
def closed(s):
    try:
        return s.recv(1, socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
gone = sum(1 for s in conns if closed(s))
after = status("VmRSS")
print("10,000 idle keep-alive connections: RSS growth %d KiB (%.2f KiB per connection), %d threads; %d closed by the worker"
      % (after - before, (after - before) / 10000.0, status("Threads"), gone))
PY
echo "send 0001" >&"${MS[1]}"
for _ in $(seq 100); do [ -d /proc/$wpid ] || break; sleep 0.1; done
kill ${MS_PID:-} "$AAA_PID" 2>/dev/null || true  # the coprocess variable is gone once it ended
# Start-up: exec to the socket accepting, with the simulated AAA service listening (bench/startup_bench.sh).
cd /
rm -rf "$work"
CPUS="$SRV" STARTS=${STARTS:-20} IN_NS= "$ROOT/bench/startup_bench.sh" "$BUILD"

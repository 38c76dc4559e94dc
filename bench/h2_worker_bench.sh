#!/usr/bin/env bash
# HTTP/2 over TLS against the real worker: starts it under the simulated master with a TLS listener on a
# free port and a fresh self-signed certificate, takes one session cookie, and runs bench/h2_bench.sh
# (h2load, 10 connections x 10 streams) against it, against nginx with the same certificate and against
# the Go reference; then a 4 MiB static page (the worker's file service) at 16 connections of one stream
# each, against nginx serving the same file. The worker's start waits for its AAA link: the run has a
# network namespace of its own with the simulated AAA service listening (bench/aaa.sh). Needs root.
# H2_PAGE_REQUESTS: requests of the page's runs (default 2000).
#   bench/h2_worker_bench.sh [build dir]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(realpath "${1:-$ROOT/build}")
if [ "${IN_NET_NS:-}" != 1 ]; then
  exec unshare --net env IN_NET_NS=1 "$0" "$BUILD"
fi
DIR=$(mktemp -d /var/tmp/h2w.XXXXXX)
MASTER=""
AAA_PID=""
cleanup() {
  if [ -n "$MASTER" ]; then
    pkill -P "$MASTER" 2>/dev/null || true  # the worker, before its master goes
    kill "$MASTER" 2>/dev/null || true
  fi
  [ -n "$AAA_PID" ] && kill "$AAA_PID" 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT
source "$ROOT/bench/aaa.sh" "$BUILD" "$DIR/aaa.events"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -keyout "$DIR/key.pem" -out "$DIR/cert.pem" 2>/dev/null
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# The page, open before a login and without Referer or token; nothing else is a static page.
mkdir "$DIR/pages"
head -c $((4 << 20)) /dev/urandom > "$DIR/pages/page.html"
chmod 755 "$DIR" "$DIR/pages"  # nginx's workers read it as another user
cat > "$DIR/worker.json" <<JSON
{"WebConf":{"ListenConf":{"EnableOverUDS":false,"HTTPConf":{"Addr":"127.0.0.1","Port":$PORT,
 "TLSCertFile":"$DIR/cert.pem","TLSKeyFile":"$DIR/key.pem"}}},
 "ServiceConf":{"StaticFileService":{"StaticDir":"$DIR/pages","StaticFileList":["/page.html"]},
  "AdminAuthService":{"UnLoginURL":["/page.html"]},
  "SecurityService":{"ReferCheckExceptUrl":["^/page.html$"],"TokenCheckExceptUrl":["^/page.html$"]}},
 "Active":["StaticFileService"]}
JSON
# The worker on the first half of the CPUs, as the references in h2_bench.sh.
source "$ROOT/bench/cpus.sh"
# The simulated master ends the worker when its input ends: the input stays open as long as this script runs.
coproc MS { exec taskset -c "$SRV" "$BUILD/bin/mastersim" --stderr "$DIR/worker.err" -- "$BUILD/bin/worker" "-config=$DIR/worker.json" >"$DIR/events" 2>&1; }
MASTER=$MS_PID
for _ in $(seq 100); do
  curl -k -s --max-time 2 -o /dev/null "https://127.0.0.1:$PORT/" && break
  sleep 0.1
done
COOKIE=$(curl -k -s -D - -o /dev/null "https://127.0.0.1:$PORT/bench" | tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\).*/\1/p' | sed -n 1p)
H2_TARGET="https://127.0.0.1:$PORT/bench" H2_CERT="$DIR/cert.pem" H2_KEY="$DIR/key.pem" H2_HEADER="cookie: $COOKIE" \
  "$ROOT/bench/h2_bench.sh" "$BUILD"
H2_TARGET="https://127.0.0.1:$PORT/page.html" H2_CERT="$DIR/cert.pem" H2_KEY="$DIR/key.pem" H2_HEADER="cookie: $COOKIE" \
  H2_NGINX_ROOT="$DIR/pages" H2_REQUESTS=${H2_PAGE_REQUESTS:-2000} H2_CLIENTS=16 H2_STREAMS=1 H2_WARM=160 H2_GO=0 \
  H2_LABEL="4 MiB page" "$ROOT/bench/h2_bench.sh" "$BUILD"

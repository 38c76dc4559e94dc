#!/usr/bin/env bash
# HTTP/2 over TLS: h2load (10 connections x 10 concurrent streams) against our server, against nginx
# serving the same small body over HTTP/2 with the same certificate and, where Debian's Go toolchain is
# installed, against a small Go net/http server doing the same session cookie look-up (bench/goref), in
# the same run; prints the rates and the ratios. Every server runs on the first half of the CPUs the
# run may use (its affinity; nginx with one worker process per CPU, Go with GOMAXPROCS of that count),
# h2load on the other half.
#
#   bench/h2_bench.sh [build dir]            # our side: <build>/bin/h2_server (ServeHTTP2 over TLS)
#   H2_TARGET=https://127.0.0.1:8443/path H2_CERT=cert.pem H2_KEY=key.pem bench/h2_bench.sh
#                                             # our side: a running worker whose TLS listener uses
#                                             # that certificate (TLSCertFile/TLSKeyFile); nginx
#                                             # gets the same pair and serves the body of H2_BODY_URL's
#                                             # answer (H2_BODY, default "hello, world\n"), or with
#                                             # H2_NGINX_ROOT the files of that directory, at the path of
#                                             # H2_TARGET.
# Settings: H2_REQUESTS (default 200000), H2_CLIENTS (10), H2_STREAMS (10), H2_THREADS (half the CPUs),
# H2_RUNS (1), H2_WARM (requests of each warm-up, 2000), H2_GO (0: no Go reference), H2_LABEL (the
# rows' name, "h2"),
# H2_HEADER (one request header for both sides, e.g. "cookie: SESSIONID=..." so that the worker's
# requests reuse one session instead of opening one each).
set -euo pipefail
BUILD=${1:-${WORKER_BUILD:-$(cd "$(dirname "$0")/.." && pwd)/build}}
N=${H2_REQUESTS:-200000}
C=${H2_CLIENTS:-10}
M=${H2_STREAMS:-10}
source "$(dirname "$0")/cpus.sh"
T=${H2_THREADS:-$HALF}
RUNS=${H2_RUNS:-1}
WARM=${H2_WARM:-2000}
LABEL=${H2_LABEL:-h2}
BODY=${H2_BODY:-$'hello, world\n'}
# The path asked of every server: H2_TARGET's.
TPATH=/
[ -n "${H2_TARGET:-}" ] && TPATH=/${H2_TARGET#https://*/}
for tool in h2load nginx openssl; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
NGINX=$(command -v nginx)

DIR=$(mktemp -d /tmp/h2bench.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$DIR/nginx.pid" ] && kill "$(cat "$DIR/nginx.pid")" 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

CERT=${H2_CERT:-$DIR/cert.pem}
KEY=${H2_KEY:-$DIR/key.pem}
if [ -z "${H2_CERT:-}" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
    -keyout "$KEY" -out "$CERT" >/dev/null 2>&1
fi

# nginx: same certificate, same body, HTTP/2 over TLS.
NPORT=$(free_port)
mkdir -p "$DIR/tmp"
NGINX_BODY=$(printf '%s' "$BODY" | python3 -c 'import sys; print(sys.stdin.read().replace("\\","\\\\").replace("\"","\\\"").replace("\n","\\n"), end="")')
NGINX_SERVE="default_type text/plain; return 200 \"$NGINX_BODY\";"
[ -n "${H2_NGINX_ROOT:-}" ] && NGINX_SERVE="root $H2_NGINX_ROOT;"
cat > "$DIR/nginx.conf" <<CONF
worker_processes $HALF;
pid $DIR/nginx.pid;
error_log $DIR/nginx.err warn;
daemon on;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $DIR/tmp; proxy_temp_path $DIR/tmp; fastcgi_temp_path $DIR/tmp;
  uwsgi_temp_path $DIR/tmp; scgi_temp_path $DIR/tmp;
  server {
    listen 127.0.0.1:$NPORT ssl http2;
    ssl_certificate $CERT;
    ssl_certificate_key $KEY;
    ssl_protocols TLSv1.2 TLSv1.3;
    keepalive_requests 100000000;
    location / { $NGINX_SERVE }
  }
}
CONF
taskset -c "$SRV" "$NGINX" -c "$DIR/nginx.conf" -p "$DIR" -e "$DIR/nginx.err" 2>/dev/null || taskset -c "$SRV" "$NGINX" -c "$DIR/nginx.conf" -p "$DIR"

if [ -n "${H2_TARGET:-}" ]; then
  OURS=$H2_TARGET
else
  OPORT=$(free_port)
  taskset -c "$SRV" "$BUILD/bin/h2_server" "$OPORT" "$CERT" "$KEY" "$BODY" &
  PIDS+=($!)
  OURS="https://127.0.0.1:$OPORT/"
fi
GOURL=""
if [ "${H2_GO:-1}" != 0 ] && command -v go >/dev/null; then
  mkdir -p "$DIR/gocache"
  if (cd "$(dirname "$0")/goref" && GOCACHE="$DIR/gocache" GO111MODULE=off go build -o "$DIR/goref" main.go); then
    GPORT=$(free_port)
    GOMAXPROCS=$HALF taskset -c "$SRV" "$DIR/goref" -tls "127.0.0.1:$GPORT" -cert "$CERT" -key "$KEY" -body "$BODY" 2>"$DIR/goref.err" &
    PIDS+=($!)
    GOURL="https://127.0.0.1:$GPORT$TPATH"
  fi
fi
sleep 0.5

rate() {  # h2load's requests per second for a URL
  local out
  out=$(taskset -c "$CLI" h2load -n "$N" -c "$C" -m "$M" -t "$T" ${H2_HEADER:+-H "$H2_HEADER"} "$1" 2>&1) || { echo "$out" >&2; return 1; }
  grep -E "^status codes: " <<<"$out" >&2
  grep -E "^finished in" <<<"$out" | sed -E 's/.*, ([0-9.]+) req\/s.*/\1/'
}

echo "servers on CPUs $SRV, h2load on CPUs $CLI ($T threads): $C connections x $M streams, $N requests of $TPATH"
# Warm-up, with the header of the runs: without the session cookie each of its requests opens a session,
# and the worker, which keeps 64 sessions not logged in per address, ends the oldest: the runs' own, so
# that every request of theirs opened (and ended) a session too.
warm() { h2load -n "$WARM" -c "$C" -m "$M" ${H2_HEADER:+-H "$H2_HEADER"} "$1" >/dev/null 2>&1 || true; }
warm "https://127.0.0.1:$NPORT$TPATH"
warm "$OURS"
[ -n "$GOURL" ] && warm "$GOURL"
for run in $(seq "$RUNS"); do
  REF=$(rate "https://127.0.0.1:$NPORT$TPATH")
  OUR=$(rate "$OURS")
  GOR=""
  [ -n "$GOURL" ] && GOR=$(rate "$GOURL")
  echo "-- run $run"
  echo "nginx    $LABEL: $REF req/s"
  echo "worker   $LABEL: $OUR req/s"
  [ -n "$GOR" ] && echo "go       $LABEL: $GOR req/s"
  python3 -c "import sys; r=float(sys.argv[2])/float(sys.argv[1]); g=(', worker/go %.2f' % (float(sys.argv[2])/float(sys.argv[3]))) if len(sys.argv) > 3 and sys.argv[3] else ''; print(f'ratio    : worker/nginx {r:.2f}' + g)" "$REF" "$OUR" "$GOR"
done

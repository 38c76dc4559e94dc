#!/usr/bin/python3
"""A 200 MiB device file downloaded through a DownloadPath route of build/bin/worker-e2e (type
"downloadSysFile") on the worker's Unix socket, against nginx serving the same file on a Unix socket of its
own in the same run. One client for both: it sends the request and reads the whole answer, discarding it.
Prints MiB/s of both, their ratio (worker / nginx) and the worker's peak-memory growth (VmHWM) per download.

    sudo bench/download_bench.py [build dir]

The servers run on the first half of the CPUs (nginx with one worker process), the client on the other
half. Asserts nothing.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
os.environ["WORKER_BUILD"] = BUILD
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from master import Master  # noqa: E402
from qodb import QodbSim  # noqa: E402
from rpcsim import RpcSim  # noqa: E402
import test_wload as t  # noqa: E402
sys.path.insert(0, os.path.join(ROOT, "bench"))
from wload_bench import CLIENTS, SERVERS, pin_tree  # noqa: E402

MIB = 200
ROUNDS = 3


def fetch(s, request):
    """Seconds to send the request and read the whole answer (Content-Length) from the socket s."""
    start = time.perf_counter()
    s.sendall(request)
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(65536)
        assert chunk, head
        head += chunk
    head, _, rest = head.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), head
    length = [int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0]
    left = length - len(rest)
    buf = bytearray(1 << 20)
    while left > 0:
        n = s.recv_into(buf)
        assert n, left
        left -= n
    took = time.perf_counter() - start
    assert length == MIB << 20
    return took


def nginx(directory, docroot):
    conf = os.path.join(directory, "nginx.conf")
    sock = os.path.join(directory, "nginx.sock")
    os.makedirs(os.path.join(directory, "tmp"), exist_ok=True)
    with open(conf, "w") as f:
        f.write("""worker_processes 1;
user root;
pid %(d)s/nginx.pid;
error_log %(d)s/nginx.err warn;
daemon on;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path %(d)s/tmp; proxy_temp_path %(d)s/tmp; fastcgi_temp_path %(d)s/tmp;
  uwsgi_temp_path %(d)s/tmp; scgi_temp_path %(d)s/tmp;
  server {
    listen unix:%(s)s;
    location / { root %(r)s; default_type application/octet-stream; }
  }
}
""" % {"d": directory, "s": sock, "r": docroot})
    subprocess.run(["taskset", "-c", ",".join(map(str, sorted(SERVERS))), shutil.which("nginx"), "-c", conf, "-p",
                    directory, "-e", os.path.join(directory, "nginx.err")], check=True)
    return sock


def main():
    if not shutil.which("nginx"):
        print("download bench: nginx missing, skipped")
        return
    os.sched_setaffinity(0, CLIENTS)
    made = []

    def starter(cls):
        def start(*args, **kw):
            o = cls(*args, **kw)
            made.append(o)
            return o
        return start

    r = None
    work = tempfile.mkdtemp(prefix="download-bench-")
    try:
        r = t.Rig(starter(Master), starter(QodbSim), starter(RpcSim), wload={"DownloadPath": ["/downloadFile/*"]})
        pin_tree(r.h.pid, SERVERS)
        a = r.admin()
        home = r.root + "/opt/zuvv8/home"
        with open(home + "/big.bin", "wb") as f:
            piece = os.urandom(1 << 20)
            for _ in range(MIB):
                f.write(piece)
        # nginx serves the same file (the worker's tmpfs, reached through /proc/<pid>/root).
        sock = nginx(work, home)
        request = t.head(a, "GET", "/downloadFile/x?type=downloadSysFile&file=big.bin&language=1")
        plain = b"GET /big.bin HTTP/1.1\r\nHost: dev\r\n\r\n"
        for i in range(ROUNDS + 1):
            s = t.connect(a, timeout=600)
            before = t.hwm(r.h.pid)
            took = fetch(s, request)
            growth = t.hwm(r.h.pid) - before
            s.close()
            n = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            n.connect(sock)
            ref = fetch(n, plain)
            n.close()
            if i == 0:
                continue  # warm-up
            print("download %4d MiB  worker %8.1f MiB/s  nginx %8.1f MiB/s  ratio %.2f  VmHWM growth %.1f MiB"
                  % (MIB, MIB / took, MIB / ref, ref / took, growth / 1048576.0))
    finally:
        pid = os.path.join(work, "nginx.pid")
        if os.path.exists(pid):
            with open(pid) as f:
                subprocess.run(["kill", f.read().strip()])
        if r is not None:
            r.close()
        for o in reversed(made):
            o.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Uploads through the transfer service of build/bin/worker-e2e over HTTP/1.1 on its Unix socket: 20 MiB
and 200 MiB of one file into the upload directory (a tmpfs, then a directory on disk), against a
reference in the same run that reads the same bytes from a Unix-socket connection and writes them with
`cat > file` (cat reading the accepted connection itself) into the same kind of directory. Prints MiB/s
of both, their ratio (worker / reference) and the worker's peak-memory growth (VmHWM) per upload.

    sudo bench/wload_bench.py [build dir]

The worker runs on the first half of the CPUs, the client on the other half. Asserts nothing.
"""
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
os.environ["WORKER_BUILD"] = BUILD
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from master import Master  # noqa: E402
from qodb import QodbSim  # noqa: E402
from rpcsim import RpcSim  # noqa: E402
import test_wload as t  # noqa: E402

CPUS = sorted(os.sched_getaffinity(0))
HALF = max(1, len(CPUS) // 2)
SERVERS = set(CPUS[:HALF])
CLIENTS = set(CPUS[HALF:] or CPUS)
PIECE = b"\x5a" * (1 << 20)


def pin_tree(pid, cpus):
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            os.sched_setaffinity(int(task), cpus)
        except OSError:
            pass


def worker_upload(a, name, mib):
    total = mib << 20
    s = t.connect(a, timeout=600)
    start = time.perf_counter()
    body_len = len(t.part_head(name)) + total + len(t.TAIL)
    s.sendall(t.upload_head(a, t.query(type="uploadSysFile"), body_len) + t.part_head(name))
    for _ in range(mib):
        s.sendall(PIECE)
    s.sendall(t.TAIL)
    _, _, body = t.read_response(s)
    took = time.perf_counter() - start
    s.close()
    assert body == b"success", body
    return took


def reference_upload(directory, mib):
    path = os.path.join(directory, "ref.sock")
    out = os.path.join(directory, "ref.bin")
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path)
    srv.listen(1)
    done = {}

    def serve():
        conn, _ = srv.accept()
        with open(out, "wb") as f:
            p = subprocess.Popen(["cat"], stdin=conn.fileno(), stdout=f,
                                 preexec_fn=lambda: os.sched_setaffinity(0, SERVERS))
            conn.close()
            p.wait()
        done["end"] = time.perf_counter()

    th = threading.Thread(target=serve)
    th.start()
    c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    c.connect(path)
    start = time.perf_counter()
    for _ in range(mib):
        c.sendall(PIECE)
    c.close()
    th.join()
    srv.close()
    os.remove(path)
    assert os.path.getsize(out) == mib << 20
    os.remove(out)
    return done["end"] - start


def main():
    os.sched_setaffinity(0, CLIENTS)
    made = []

    def starter(cls):
        def start(*args, **kw):
            o = cls(*args, **kw)
            made.append(o)
            return o
        return start

    r = t.Rig(starter(Master), starter(QodbSim), starter(RpcSim))
    try:
        pin_tree(r.h.pid, SERVERS)
        a = r.admin()
        disk = tempfile.mkdtemp(prefix="wload-bench-", dir="/var/tmp")
        tmpfs = tempfile.mkdtemp(prefix="wload-bench-ref-")
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", tmpfs], check=True)
        try:
            worker_upload(a, "warm.bin", 4)
            for where in ("tmpfs", "disk"):
                if where == "disk":
                    r.in_worker("mount", "--bind", disk, t.UPLOAD)
                ref_dir = tmpfs if where == "tmpfs" else disk
                for mib in (20, 200):
                    before = t.hwm(r.h.pid)
                    took = worker_upload(a, "f%d.bin" % mib, mib)
                    growth = t.hwm(r.h.pid) - before
                    os.remove(r.root + t.UPLOAD + "/f%d.bin" % mib)
                    ref = reference_upload(ref_dir, mib)
                    print("%-5s %4d MiB  worker %8.1f MiB/s  reference %8.1f MiB/s  ratio %.2f  VmHWM growth %.1f MiB"
                          % (where, mib, mib / took, mib / ref, ref / took, growth / 1048576.0))
        finally:
            subprocess.run(["umount", tmpfs])
            os.rmdir(tmpfs)
            subprocess.run(["rm", "-rf", disk])
    finally:
        r.close()
        for o in reversed(made):
            o.close()


if __name__ == "__main__":
    main()

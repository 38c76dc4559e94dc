#!/usr/bin/python3
"""Uploads through the transfer service of build/bin/worker-e2e: 20 MiB and 200 MiB of one file into the
upload directory (a tmpfs, then a directory on disk), against a reference in the same run writing the same
bytes with `cat > file` into the same kind of directory.
- HTTP/1.1 on the worker's Unix socket; the reference's cat reads an accepted Unix-socket connection itself.
- HTTP/2 over TLS on 127.0.0.1, curl's multipart form; the reference is curl putting the same file over
  HTTP/1.1 to a TLS server of this script that reads the bytes from the TLS socket and pipes them into cat
  (both sides: same client, same certificate and key, the time curl reports).
Prints MiB/s of both, their ratio (worker / reference) and the worker's peak-memory growth (VmHWM) per upload.

    sudo bench/wload_bench.py [build dir]

The worker runs on the first half of the CPUs, the client on the other half. Asserts nothing.
"""
import os
import shutil
import socket
import ssl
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


def tls_reference(h2, directory, path, mib):
    """Seconds curl takes to put the file at path to a TLS server that pipes what it reads into `cat > file`."""
    out = os.path.join(directory, "ref.bin")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(h2.cert, h2.key)
    srv = socket.create_server(("127.0.0.1", 0))
    port = srv.getsockname()[1]
    got = {}

    def serve():
        conn, _ = srv.accept()
        os.sched_setaffinity(0, SERVERS)
        with ctx.wrap_socket(conn, server_side=True) as tls, open(out, "wb") as f:
            p = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=f,
                                 preexec_fn=lambda: os.sched_setaffinity(0, SERVERS))
            head = b""
            while b"\r\n\r\n" not in head:
                head += tls.recv(65536)
            head, _, first = head.partition(b"\r\n\r\n")
            length = [int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0]
            pipe = p.stdin.fileno()
            os.write(pipe, first)
            left = length - len(first)
            buf = bytearray(1 << 20)
            view = memoryview(buf)
            while left > 0:
                n = tls.recv_into(buf)
                if n == 0:
                    break
                os.write(pipe, view[:n])
                left -= n
            p.stdin.close()
            p.wait()
            got["left"] = left
            tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nsuccess")

    th = threading.Thread(target=serve)
    th.start()
    res = subprocess.run(["curl", "-k", "-s", "-S", "--http1.1", "--max-time", "300", "-H", "Expect:", "-T", path,
                          "-w", "\n%{time_total}", "https://127.0.0.1:%d/ref" % port], capture_output=True)
    th.join()
    srv.close()
    body, _, took = res.stdout.rpartition(b"\n")
    assert body == b"success" and got["left"] == 0, res
    assert os.path.getsize(out) == mib << 20
    os.remove(out)
    return float(took)


def report(proto, where, mib, took, ref, growth):
    print("%-8s %-5s %4d MiB  worker %8.1f MiB/s  reference %8.1f MiB/s  ratio %.2f  VmHWM growth %.1f MiB"
          % (proto, where, mib, mib / took, mib / ref, ref / took, growth / 1048576.0))


def main():
    os.sched_setaffinity(0, CLIENTS)
    made = []

    def starter(cls):
        def start(*args, **kw):
            o = cls(*args, **kw)
            made.append(o)
            return o
        return start

    def rig(**kw):
        return t.Rig(starter(Master), starter(QodbSim), starter(RpcSim), **kw)

    r = None
    disk = tempfile.mkdtemp(prefix="wload-bench-", dir="/var/tmp")
    tmpfs = tempfile.mkdtemp(prefix="wload-bench-ref-")
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", tmpfs], check=True)
    try:
        r = rig()
        pin_tree(r.h.pid, SERVERS)
        a = r.admin()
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
                report("HTTP/1.1", where, mib, took, reference_upload(ref_dir, mib), growth)
        r.close()
        r = None
        # The worker sees the host's /var/tmp, not its /tmp.
        keys = os.path.join(disk, "keys")
        os.mkdir(keys)
        h2 = t.H2(rig, keys)
        r = h2.r
        pin_tree(r.h.pid, SERVERS)
        src = os.path.join(tmpfs, "src.bin")
        t.write_file(src, 4)
        assert h2.upload(src, "warm.bin")[:2] == (b"success", "2")
        for where in ("tmpfs", "disk"):
            if where == "disk":
                r.in_worker("mount", "--bind", disk, t.UPLOAD)
            ref_dir = tmpfs if where == "tmpfs" else disk
            for mib in (20, 200):
                t.write_file(src, mib, b"\x5a")
                before = t.hwm(r.h.pid)
                body, version, took = h2.upload(src, "f%d.bin" % mib)
                growth = t.hwm(r.h.pid) - before
                assert (body, version) == (b"success", "2"), (body, version)
                assert os.path.getsize(r.root + t.UPLOAD + "/f%d.bin" % mib) == mib << 20
                os.remove(r.root + t.UPLOAD + "/f%d.bin" % mib)
                report("HTTP/2", where, mib, took, tls_reference(h2, ref_dir, src, mib), growth)
    finally:
        if r is not None:
            r.close()
        for o in reversed(made):
            o.close()
        subprocess.run(["umount", tmpfs])
        os.rmdir(tmpfs)
        shutil.rmtree(disk, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The JSON RPC gateway under load: one buffered fetch key through the whole chain of build/bin/worker-e2e
(logged-in session, rights from the session's cache, serialisation record, the call to build/bin/rpcsim),
driven by h2load over the Unix socket with the peer-name shim, 16 connections; against a minimal client of
the rpcsim wire making the same call with 16 outstanding, in the same run. Prints calls per second, p50
and p99 of both and their ratio; then a 64-key streamed request of local keys (each answering as
"getDefined") and the worker's resident-memory growth over 200,000 one-key requests.

    sudo bench/wrpc_bench.py [build dir]     REQUESTS (default 100000), GROWTH (default 200000)

The worker and rpcsim run on the first half of the CPUs, the clients on the other half. Asserts nothing.
"""
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
os.environ["WORKER_BUILD"] = BUILD
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import worker_e2e  # noqa: E402
from master import Master  # noqa: E402

N = int(os.environ.get("REQUESTS", "100000"))
GROWTH = int(os.environ.get("GROWTH", "200000"))
CONNS = 16
CPUS = sorted(os.sched_getaffinity(0))
HALF = max(1, len(CPUS) // 2)
SERVERS = ",".join(str(c) for c in CPUS[:HALF])
CLIENTS = ",".join(str(c) for c in (CPUS[HALF:] or CPUS))
KEY = "benchKey"
PARAM = {"funcName": KEY, "language": 1, "vsys": "public", "page": 1}


def frame(obj):
    b = json.dumps(obj, separators=(",", ":")).encode()
    return struct.pack("<I", len(b)) + b


def read_frame(s, buf):
    while len(buf) < 4:
        buf += s.recv(65536)
    n = struct.unpack("<I", bytes(buf[:4]))[0]
    while len(buf) < 4 + n:
        buf += s.recv(65536)
    obj = json.loads(bytes(buf[4:4 + n]))
    del buf[:4 + n]
    return obj


def percentile(sorted_us, q):
    return sorted_us[min(len(sorted_us) - 1, int(q * len(sorted_us)))] / 1000.0


def wire_reference(port, n):
    """16 links, one call outstanding on each: calls per second and the latencies (us)."""
    param = json.dumps(PARAM, separators=(",", ":"))
    lat = []
    lock = threading.Lock()

    def run(k, count):
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(frame({"op": "connect", "conn": k, "attrs": {}}) + frame({"op": "client", "client": 1, "name": "bench"}))
        buf = bytearray()
        mine = []
        for i in range(count):
            t0 = time.perf_counter()
            s.sendall(frame({"op": "call", "id": i + 1, "client": 1, "timeout": 180,
                             "req": {"mappingStr": KEY, "callbackType": -1, "requestParam": param, "fileQuery": "",
                                     "sessionIndex": -1, "globalId": -1, "asynExportSwitch": -1, "fileName": ""}}))
            r = read_frame(s, buf)
            assert r.get("op") == "result" and r.get("ok"), r
            mine.append((time.perf_counter() - t0) * 1e6)
        s.close()
        with lock:
            lat.extend(mine)

    threads = [threading.Thread(target=run, args=(k, n // CONNS)) for k in range(CONNS)]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return len(lat) / (time.perf_counter() - t0), sorted(lat)


def h2load(sock, cookies, n, path, body_file, log=None):
    """One h2load process per session (one connection each, as a page's requests of one session for one
    key run one after another), in parallel: the summed rate, the status line of each, the latencies."""
    env = dict(os.environ, LD_PRELOAD=os.path.join(BUILD, "bin", "uds_peer_name.so"),
               UDS_PEER_DIR=os.path.dirname(sock) + "/fe")
    procs = []
    for i, cookie in enumerate(cookies):
        cmd = ["taskset", "-c", CLIENTS, "h2load", "--h1", "-t", "1", "-n", str(n // len(cookies)), "-c", "1",
               "-m", "1", "-H", "Cookie: " + cookie, "-d", body_file, "-B", "unix:" + sock]
        if log:
            cmd += ["--log-file", "%s.%d" % (log, i)]
        env["UDS_PEER_PORT"] = str(20000 + 1000 * i)
        procs.append(subprocess.Popen(cmd + ["http://localhost" + path], stdout=subprocess.PIPE, text=True,
                                      env=dict(env)))
    rate, codes, lat = 0.0, [], []
    for i, proc in enumerate(procs):
        out = proc.communicate()[0]
        for line in out.splitlines():
            words = line.split()
            if line.startswith("finished in"):
                rate += float(words[words.index("req/s,") - 1])
            if line.startswith("status codes:"):
                codes.append(int(words[2].rstrip(",")))
        if log:
            lat += [int(line.split()[2]) for line in open("%s.%d" % (log, i))]
    return rate, "%d 2xx of %d" % (sum(codes), n // len(cookies) * len(cookies)), sorted(lat)


def rss(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(next(line for line in f if line.startswith("VmRSS")).split()[1])


def main():
    work = tempfile.mkdtemp(prefix="wrpc-bench-", dir="/var/tmp")
    sim_out = open(os.path.join(work, "rpcsim.out"), "w")
    sim = subprocess.Popen(["taskset", "-c", SERVERS, os.path.join(BUILD, "bin", "rpcsim")], stdin=subprocess.PIPE,
                           stdout=sim_out, text=True)
    sim.stdin.write('serve 0 {"regInf":[{"mapStr":"%s","taskName":"t","opType":8,"supportVsys":1}]}\n' % KEY)
    sim.stdin.flush()
    port = None
    while port is None:
        time.sleep(0.05)
        for line in open(sim_out.name):
            e = json.loads(line)
            if e["ev"] == "listening":
                port = e["port"]

    def start_master(**kw):
        kw["wrap"] = ["/usr/bin/taskset", "-c", SERVERS] + kw["wrap"]  # mastersim does not search PATH
        return Master(**kw)

    conf = {"WebRpcService": {"WRpcServePath": ["/rpc.cgi"]}}
    # The worker stays in this network namespace, where rpcsim and the reference client are; the
    # simulated AAA service its start waits for listens here too.
    h = worker_e2e.Harness(start_master, service_conf=conf, active=["WebRpcService"], device=True, debug=False,
                           env=dict(os.environ, QODB_HUB="wrpc_bench_nobody_listens"), netns=False, aaa=True)
    try:
        assert h.m.ask("RPC1" + json.dumps([{"server_ip": "127.0.0.1", "server_port": port,
                                               "server_name": "bench"}]))["Msg"] == "ok"
        clients = [h.client().login(vsysName="public", lang="zh_CN", fetcherMaps=True) for _ in range(CONNS)]
        assert clients[0].post("/rpc.cgi", {KEY: PARAM}) == {KEY: PARAM}
        cookies = [c.cookie for c in clients]
        body = os.path.join(work, "one.json")
        with open(body, "w") as f:
            json.dump({KEY: PARAM}, f, separators=(",", ":"))
        sock = h.w.sock_path
        # Warm-up, then the measured runs of the same size.
        h2load(sock, cookies, N // 10, "/rpc.cgi", body)
        wire_reference(port, N // 10)
        log = os.path.join(work, "h2load.log")
        w_rate, w_codes, w_lat = h2load(sock, cookies, N, "/rpc.cgi", body, log)
        r_rate, r_lat = wire_reference(port, N)
        print("one buffered key, %d connections (a session each), %d requests" % (CONNS, N))
        print("worker : %.0f calls/s, p50 %.2f ms, p99 %.2f ms (%s)"
              % (w_rate, percentile(w_lat, 0.5), percentile(w_lat, 0.99), w_codes))
        print("wire   : %.0f calls/s, p50 %.2f ms, p99 %.2f ms"
              % (r_rate, percentile(r_lat, 0.5), percentile(r_lat, 0.99)))
        print("ratio worker/wire: %.2f" % (w_rate / r_rate))
        # 64 local keys in one streamed request.
        many = {"e2eDefined%02d" % i: {"funcName": "e2eDefined%02d" % i, "language": 1, "vsys": "public",
                                       "typeList": ["t%d" % i]} for i in range(64)}
        body64 = os.path.join(work, "many.json")
        with open(body64, "w") as f:
            json.dump(many, f, separators=(",", ":"))
        rate64, codes64, _ = h2load(sock, cookies, max(1600, N // 20), "/rpc.cgi", body64)
        print("64 local keys, streamed: %.0f requests/s (%.0f keys/s) (%s)" % (rate64, rate64 * 64, codes64))
        # Memory over many requests.
        before = rss(h.pid)
        h2load(sock, cookies, GROWTH, "/rpc.cgi", body)
        after = rss(h.pid)
        print("RSS over %d requests: %d KiB -> %d KiB, growth %d KiB" % (GROWTH, before, after, after - before))
    finally:
        h.m.cmd("send 0001")
        h.m.wait_exit()
        h.m.close()
        h.close()
        sim.terminate()
        sim.wait()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()

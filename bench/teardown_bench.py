#!/usr/bin/python3
"""Fresh clients right after a mass teardown: the worker's TLS listener against openssl s_server in the same
network namespace, on the same two CPUs, asked by the same clients at the same moments. Each round opens the
zero-window attack of the hostile tests (240 HTTP/2 connections of 32 stalled streams, 42 to 45 MiB), closes it at
once, waits for the worker's health answer "0:0", makes the two CPUs busy as the black-box test does (both servers
at the lowest priority beside two busy loops per CPU at nice 5; "quiet" as argument 2 leaves them alone) and
then, at 0, 0.5, 1, 1.5, 2 and 5 s, starts four curl clients at once: HTTP/2 and HTTP/1.1 to the worker, the same
two to s_server (which answers HTTP/1.0 to both). Prints the distribution of the time each took (curl's
time_total) by moment and over all, for both servers, and how many took over 2 s.

    sudo bench/teardown_bench.py [build dir] [busy|quiet] [rounds]

The servers run on the first two CPUs of the first half of the CPUs, the clients on the other half. Asserts
nothing.
"""
import os
import shutil
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
BUSY = (sys.argv[2] if len(sys.argv) > 2 else "busy") == "busy"
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 18
os.environ["WORKER_BUILD"] = BUILD
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import isolated  # noqa: E402
import test_mass_teardown as mt  # noqa: E402
from master import Master  # noqa: E402
from test_hostile_clients import TLS_PORT  # noqa: E402
from test_hostile_h2 import KeptSession, client, page_worker  # noqa: E402
sys.path.insert(0, os.path.join(ROOT, "bench"))
from wload_bench import CLIENTS, SERVERS  # noqa: E402

MOMENTS = (0.0, 0.5, 1.0, 1.5, 2.0, 5.0)
CPUS = sorted(SERVERS)[:2]


def spread(values):
    v = sorted(values)
    if not v:
        return "-"
    return "p50 %5.2f  p90 %5.2f  max %5.2f  over 2 s %2d of %2d" % (
        v[len(v) // 2], v[min(len(v) - 1, len(v) * 9 // 10)], v[-1], sum(1 for x in v if x > 2.0), len(v))


def main():
    os.sched_setaffinity(0, CLIENTS)
    made = []

    def start_master(*args, **kw):
        m = Master(*args, **kw)
        made.append(m)
        return m

    work = isolated.files_dir()  # the worker's /tmp is a tmpfs of its own
    ref = None
    try:
        w, _ = page_worker(start_master, work, cpus=CPUS)
        ref = mt.reference_server(w, work, CPUS)
        w.wait_listening(mt.REF_PORT)
        busy = mt.Busy(w.pid, CPUS)
        rounds = []
        for n in range(ROUNDS):
            session = KeptSession(w)
            helper = client(w, "mass_teardown(%d, %r, %d, %d, '/big.html', %r)" % (
                TLS_PORT, mt.SOURCES, mt.CONNS, mt.STREAMS, session.cookie), module="test_mass_teardown")
            try:
                assert helper.stdout.readline().strip() == "open"
                helper.stdin.write("\n")
                helper.stdin.flush()
                helper.wait(timeout=120)
                assert w.m.wait_health("0:0") == "0:0"
                if BUSY:
                    busy.start()
                    # s_server as the worker: its priority with the worker's.
                    os.setpriority(os.PRIO_PROCESS, ref.pid, 19)
                rounds.append(mt.fresh_clients(w, time.monotonic(), MOMENTS, (("worker", TLS_PORT), ("s_server", mt.REF_PORT))))
            finally:
                busy.stop()
                os.setpriority(os.PRIO_PROCESS, ref.pid, 0)
                if helper.poll() is None:
                    helper.kill()
                    helper.wait()
            print("round %2d: %s" % (n, "  ".join(
                "%s %s@%g %.2f" % (srv[0], proto, at, s) for (srv, at, proto), (_, s) in sorted(rounds[-1].items())
                if srv == "worker" or proto == "http1.1")), flush=True)
        print("teardown bench: %s, %d rounds, %s CPUs %s; seconds each fresh client took:" % (
            os.path.basename(BUILD), ROUNDS, "busy" if BUSY else "quiet", CPUS))
        for at in MOMENTS + (None,):
            for server in ("worker", "s_server"):
                for proto in ("http2", "http1.1"):
                    got = [s for r in rounds for (srv, m, p), (_, s) in r.items()
                           if srv == server and p == proto and (at is None or m == at)]
                    print("  %-9s %-8s %-8s %s" % ("all" if at is None else "at %g s" % at, server, proto, spread(got)))
        bad = [(k, v) for r in rounds for k, v in r.items() if v[0] != "200"]
        if bad:
            print("  not answered 200: %s" % bad)
    finally:
        if ref is not None:
            ref.kill()
            ref.wait()
        for m in reversed(made):
            m.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

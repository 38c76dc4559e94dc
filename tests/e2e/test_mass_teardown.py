"""New clients right after a mass teardown. When many connections end at once (an attack's, its client gone)
the worker frees the most memory at once, and its memory scavenger hands that back to the system over the next
seconds; a new client that comes meanwhile, over HTTP/2 or HTTP/1.1, is answered as at any other time, also when
the worker's CPUs are busy.

On a loaded machine the thread that hands memory back gets little CPU: from each teardown until its new clients
have been answered, that thread has the lowest priority on one of the worker's two CPUs, beside busy loops of a
low priority (as a build beside the tests), which leave the tests beside this one their CPUs. It then has about
1 % of that CPU (a release of tens of MiB took seconds), and the worker's other threads about half of each.

What the machine itself costs a new client then (its loopback, its scheduler, the tests beside this one) is read
off an independent TLS server (openssl s_server) on the same CPUs in the same network namespace, asked by the same
clients at the same moments: a worker's client is answered within 2 s of the slower of that server's two.

Release tree only: the sanitizer trees keep their sanitizer's allocator (no scavenger), and under emulation the
worker's own pace, not the allocator, decides how long a handshake takes."""
import collections
import os
import struct
import subprocess
import sys
import threading
import time

import pytest

import isolated
from ceiling import ceiling
from master import EMULATED, HEAP_PROFILE, SANITIZED
from test_connection_core import files, frame  # noqa: F401 (files: a fixture)
from test_hostile_clients import TLS_PORT, h2_connect
from test_hostile_h2 import KeptSession, client, frames, get, page_worker, start_until_ready

pytestmark = [
    pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl"),
    pytest.mark.skipif(EMULATED or SANITIZED or not HEAP_PROFILE,
                       reason="the release tree's allocator and pace only (see the module's text)"),
]

ROUNDS = 10
# When the new clients come, in seconds after the worker has seen the last of the attack's connections end
# (its health answer "0:0"): each moment an HTTP/2 and an HTTP/1.1 client at once.
MOMENTS = (0.0, 0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 1.75, 2.0)
ANSWERED_WITHIN = 2.0
REF_PORT = 9443
# The attack of the zero-window test: 240 connections of 32 streams whose window never opens (42 to 45 MiB).
SOURCES, CONNS, STREAMS = ["127.0.0.%d" % i for i in (3, 4, 5, 6)], 60, 32
BUSY_LOOPS, BUSY_NICE = 6, 5


def mass_teardown(port, sources, conns, streams, path, cookie):
    """conns connections from each source address, each of streams requests for path whose window never opens:
    prints "open" once every stream has its answer's head or has been reset (a loaded worker may refuse some), then
    closes them all at once when a line comes. Fails unless every connection stayed open with its streams settled,
    and at least half of all the streams have their heads."""
    held, ready, lost = [], threading.Semaphore(0), collections.Counter()
    heads_of, resets, counting = [], collections.Counter(), threading.Lock()

    def count(counter, key):
        with counting:
            counter[key] += 1

    def one(i):
        heads = reset = 0
        try:
            s = h2_connect(port, sources[i % len(sources)])
            s.settimeout(ceiling(120))
            s.sendall(frame(4, 0, 0, struct.pack(">HI", 4, 0)) +
                      b"".join(get(path, 2 * k + 1, cookie) for k in range(streams)))
            for kind, flags, _, payload in frames(s):
                if kind == 4 and not flags & 1:
                    s.sendall(frame(4, 1, 0))
                elif kind == 1:
                    heads += 1
                elif kind == 3:
                    reset += 1
                    count(resets, int.from_bytes(payload[:4], "big"))
                elif kind == 7:
                    count(lost, "GOAWAY %d" % int.from_bytes(payload[4:8], "big"))
                if heads + reset == streams:
                    held.append(s)
                    heads_of.append(heads)
                    return
            count(lost, "ended with %d heads, %d resets" % (heads, reset))
        except Exception as e:  # noqa: BLE001 (told below, with the others)
            count(lost, "%s after %d heads: %s" % (type(e).__name__, heads, e))
        finally:
            ready.release()

    for t in start_until_ready(one, len(sources) * conns, ready):
        t.join()
    if resets:
        print("streams reset (by code): %s" % dict(resets), file=sys.stderr, flush=True)
    assert len(held) == len(sources) * conns, dict(lost)
    assert sum(heads_of) * 2 >= len(sources) * conns * streams, (sum(heads_of), dict(resets))
    print("open", flush=True)
    sys.stdin.readline()
    os._exit(0)  # every connection closes at once


def tasks(pid):
    """(thread id, name) of each of the process's threads."""
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                yield int(tid), f.read().strip()
        except OSError:
            pass  # a thread that has just ended


class Busy:
    """From start() to stop(): busy loops at a low priority on the first of the worker's CPUs, where the worker's
    thread that hands memory back to the system (its resident task "MemRelease", which does nothing else) runs
    too, at the lowest priority: it has about 1 % of that CPU, as on a loaded machine. The worker's other threads
    keep both CPUs."""

    def __init__(self, pid, cpus):
        self.pid, self.cpus, self.loops, self.watcher = pid, cpus, [], None
        self.over = threading.Event()

    def slow(self, tid, yes):
        try:
            os.setpriority(os.PRIO_PROCESS, tid, 19 if yes else 0)
            os.sched_setaffinity(tid, {self.cpus[0]} if yes else set(self.cpus))
        except OSError:
            pass  # a thread that has just ended

    def watch(self):
        slowed = set()
        while not self.over.wait(0.001):
            for tid, name in tasks(self.pid):
                if (name == "MemRelease") != (tid in slowed):
                    self.slow(tid, tid not in slowed)
                    slowed ^= {tid}

    def start(self):
        self.over.clear()
        self.watcher = threading.Thread(target=self.watch)
        self.watcher.start()
        for _ in range(BUSY_LOOPS):
            self.loops.append(subprocess.Popen(["nice", "-n", str(BUSY_NICE), "taskset", "-c", str(self.cpus[0]),
                                                "/bin/sh", "-c", "while :; do :; done"]))

    def stop(self):
        self.over.set()
        if self.watcher:
            self.watcher.join()
            self.watcher = None
        for p in self.loops:
            p.kill()
            p.wait()
        self.loops = []
        for tid, _ in tasks(self.pid):
            self.slow(tid, False)


FUTEX = {"x86_64": 202, "aarch64": 98}.get(os.uname().machine)


class Threads:
    """What the worker's threads do from start() to stop(), read every 10 ms from /proc, for a round whose clients
    came late: the memory-release thread's CPU time and its time waiting for a CPU (schedstat), and how often the
    pool's threads ("HttpWorker", parked ones among them) were seen runnable or waiting on a futex, the allocator's
    page-heap lock or another, of how many looks."""

    def __init__(self, pid):
        self.pid, self.over, self.thread, self.lock = pid, threading.Event(), None, None

    def page_heap_lock(self):
        """The address of the allocator's page-heap lock in the worker (its library's load address and the
        symbol's dynamic value); 0 where it cannot be told."""
        for line in self.read(self.pid, "maps").splitlines():
            f = line.split()
            if len(f) >= 6 and "libtcmalloc" in f[5] and int(f[2], 16) == 0:
                nm = subprocess.run(["nm", "-D", "--defined-only", f[5]], capture_output=True, text=True).stdout
                for sym in nm.splitlines():
                    if sym.endswith("pageheap_lock_E"):
                        return int(f[0].split("-")[0], 16) + int(sym.split()[0], 16)
        return 0

    def read(self, tid, name):
        try:
            with open("/proc/%d/task/%d/%s" % (self.pid, tid, name)) as f:
                return f.read()
        except OSError:
            return ""  # a thread that has just ended

    def look(self):
        for tid, name in tasks(self.pid):
            if name == "MemRelease":
                sched = self.read(tid, "schedstat").split()
                if len(sched) >= 2:
                    now = (int(sched[0]), int(sched[1]))
                    self.release[tid] = self.release.get(tid, now)[:2] + now
            elif name == "HttpWorker":
                stat = self.read(tid, "stat")
                state = stat[stat.rfind(")") + 2:][:1]
                call = self.read(tid, "syscall").split()
                self.loops["looks"] += 1
                if state == "R":
                    self.loops["runnable"] += 1
                elif len(call) > 1 and call[0] == str(FUTEX):
                    self.loops["allocator" if int(call[1], 16) == self.lock else "futex"] += 1

    def watch(self):
        while not self.over.wait(0.01):
            self.look()

    def start(self):
        self.release, self.loops = {}, collections.Counter()
        if self.lock is None:
            self.lock = self.page_heap_lock()
        self.over.clear()
        self.thread = threading.Thread(target=self.watch)
        self.thread.start()

    def stop(self):
        """What was seen since start() (once; later calls only make sure the watch has ended)."""
        self.over.set()
        if not self.thread:
            return None
        self.thread.join()
        self.thread = None
        self.look()
        return (sum(v[-2] - v[0] for v in self.release.values()) / 1e6,
                sum(v[-1] - v[1] for v in self.release.values()) / 1e6,
                self.loops["looks"], self.loops["allocator"], self.loops["futex"], self.loops["runnable"])

    @staticmethod
    def told(seen):
        return "MemRelease: %.1f ms of CPU, %.1f ms waiting for one; pool threads: %d looks, %d on the page heap's " \
            "lock, %d on another futex, %d runnable" % seen


def fetch(w, port, proto, out, key):
    """One fresh client's request (curl; a stall may show its length up to 20 s): out[key] = (status, seconds)."""
    r = w.run(["curl", "-k", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", "--max-time", "20",
               "--interface", "127.0.0.2", proto, "https://127.0.0.1:%d/login.html" % port], timeout=60)
    status, took = r.stdout.decode().split()
    out[key] = (status, float(took))


def fresh_clients(w, t0, moments=MOMENTS, servers=(("worker", TLS_PORT),)):
    """The fresh clients of the moments after t0 (time.monotonic()), to each server (name, port) of the worker's
    network namespace: {(server, moment, protocol): (status, seconds)}."""
    out, threads = {}, []
    for at in moments:
        time.sleep(max(0.0, t0 + at - time.monotonic()))
        for server, port in servers:
            for proto in ("--http2", "--http1.1"):
                t = threading.Thread(target=fetch, args=(w, port, proto, out, (server, at, proto[2:])))
                t.start()
                threads.append(t)
    for t in threads:
        t.join()
    return out


def reference_server(w, files, cpus):
    """An independent TLS server (openssl s_server, with the worker's certificate) on REF_PORT in the worker's
    network namespace, on the given CPUs."""
    return subprocess.Popen(["nsenter", "--net=/proc/%d/ns/net" % w.pid, "taskset", "-c", ",".join(map(str, cpus)),
                             "openssl", "s_server", "-accept", "127.0.0.1:%d" % REF_PORT, "-cert",
                             os.path.join(files, "cert.pem"), "-key", os.path.join(files, "key.pem"), "-www", "-quiet"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def test_fresh_clients_are_answered_right_after_a_mass_teardown(start_master, files, request):
    cpus = sorted(os.sched_getaffinity(0))[-2:]
    w, _ = page_worker(start_master, files, cpus=cpus)
    ref = reference_server(w, files, cpus)
    busy, threads = Busy(w.pid, cpus), Threads(w.pid)
    rounds, seen = [], []
    try:
        w.wait_listening(REF_PORT)
        for _ in range(ROUNDS):
            # The streams share one session: a new session per stream would measure the session table instead.
            session = KeptSession(w)
            helper = client(w, "mass_teardown(%d, %r, %d, %d, '/big.html', %r)" % (
                TLS_PORT, SOURCES, CONNS, STREAMS, session.cookie), module="test_mass_teardown")
            try:
                assert helper.stdout.readline().strip() == "open"
                busy.start()
                threads.start()
                helper.stdin.write("\n")
                helper.stdin.flush()
                assert helper.wait(timeout=ceiling(30)) == 0
                # Once the worker counts no connection, it has let go of what they held; the scavenger hands
                # that back over the next seconds.
                assert w.m.wait_health("0:0") == "0:0"
                rounds.append(fresh_clients(w, time.monotonic(), servers=(("worker", TLS_PORT), ("s_server", REF_PORT))))
                seen.append(threads.stop())
            finally:
                busy.stop()
                threads.stop()
                if helper.poll() is None:
                    helper.kill()
                    helper.wait()
    finally:
        busy.stop()
        ref.kill()
        ref.wait()

    def took(server):
        return sorted(s for got in rounds for (srv, _, _), (_, s) in got.items() if srv == server)

    def machine(n, at):
        """What the independent server's clients of that moment took, the slower of the two."""
        return max(s for (srv, m, _), (_, s) in rounds[n].items() if srv == "s_server" and m == at)

    worker, reference = took("worker"), took("s_server")
    slowest = sorted(((s, machine(n, at), n, at, proto) for n, got in enumerate(rounds)
                      for (srv, at, proto), (_, s) in got.items() if srv == "worker"), reverse=True)
    request.node.user_properties.append(("summary", "mass teardown: %d fresh clients after %d teardowns: median %.2f s, "
                                         "90th percentile %.2f s (the independent server's %.2f s, %.2f s); the slowest "
                                         "(seconds, the independent server's, round, moment, protocol): %s" % (
                                             len(worker), len(rounds), worker[len(worker) // 2],
                                             worker[len(worker) * 9 // 10], reference[len(reference) // 2],
                                             reference[len(reference) * 9 // 10],
                                             ", ".join("%.2f %.2f %d %g %s" % x for x in slowest[:5])) +
                                         "; the round whose memory-release thread waited longest for a CPU: %s" %
                                         Threads.told(max(seen, key=lambda x: x[1]))))
    late = [(n, at, proto, status, s, machine(n, at)) for n, got in enumerate(rounds)
            for (srv, at, proto), (status, s) in sorted(got.items())
            if srv == "worker" and (status != "200" or s > ANSWERED_WITHIN + machine(n, at))]
    assert not late, "(round, moment, protocol, status, seconds, the independent server's) answered late or not at all: " \
        "%s; the worker's threads from each teardown to its clients' answers, in those rounds: %s" % (
            late, "; ".join("round %d: %s" % (n, Threads.told(seen[n])) for n in sorted({x[0] for x in late})))
    refused = [(n, at, proto, status) for n, got in enumerate(rounds) for (srv, at, proto), (status, _) in got.items()
               if srv == "s_server" and status != "200"]
    assert not refused, "the independent server's clients (round, moment, protocol, status): %s" % refused

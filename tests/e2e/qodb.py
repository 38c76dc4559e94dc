"""Drives the simulated configuration-database service (build/bin/qodbsim) on a hub name of its own."""
import json
import os
import queue
import subprocess
import threading
import time
import uuid

from master import BUILD

QODBSIM = os.path.join(BUILD, "bin", "qodbsim")


def unique_hub():
    return "e2e_qodb_" + uuid.uuid4().hex[:12]


class QodbSim:
    def __init__(self, hub=None, script=(), prefix=()):
        """Starts qodbsim on the hub (a fresh name by default) and applies the script's commands; the
        prefix (such as a network namespace's enter()) runs it where the worker will reach it."""
        self.hub = hub or unique_hub()
        self.events = []
        self._cv = threading.Condition()
        self.proc = subprocess.Popen(list(prefix) + [QODBSIM, "--hub", self.hub], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()
        self.wait(lambda e: e["ev"] == "ready")
        for line in script:
            self.cmd(line)

    def _read(self):
        for line in self.proc.stdout:
            with self._cv:
                self.events.append(json.loads(line))
                self._cv.notify_all()

    def env(self, **extra):
        """An environment that points the library at this service."""
        e = dict(os.environ, QODB_HUB=self.hub)
        e.update({k: str(v) for k, v in extra.items()})
        return e

    def cmd(self, line):
        """Sends a command and waits until it has been applied."""
        n = len(self.of("ok", "error"))
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        ev = self.wait(lambda e: e["ev"] in ("ok", "error"), after=n)
        assert ev["ev"] == "ok", ev
        return ev

    def of(self, *kinds):
        with self._cv:
            return [e for e in self.events if e["ev"] in kinds]

    def wait(self, pred, timeout=10.0, after=0):
        deadline = time.time() + timeout
        with self._cv:
            while True:
                hits = [e for e in self.events if pred(e)]
                if len(hits) > after:
                    return hits[after]
                left = deadline - time.time()
                if left <= 0:
                    raise AssertionError("qodbsim: timed out; last events: %s" % self.events[-8:])
                self._cv.wait(left)

    def received(self, op=None, role=None):
        """The frames received, as (connection, role, message)."""
        return [(e["conn"], e["role"], e["msg"]) for e in self.of("recv")
                if (op is None or e["msg"].get("op") == op) and (role is None or e["role"] == role)]

    def wait_recv(self, op, role=None, count=1, timeout=10.0):
        deadline = time.time() + timeout
        while len(self.received(op, role)) < count:
            if time.time() > deadline:
                raise AssertionError("qodbsim: no %s from %s; events: %s" % (op, role, self.events[-8:]))
            time.sleep(0.02)
        return self.received(op, role)

    def closed(self, role):
        return [e for e in self.of("close") if e["role"] == role]

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        try:
            self.proc.stdin.close()
        except Exception:
            pass

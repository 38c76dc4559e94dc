"""Drives the simulated configuration-database service (build/bin/qodbsim) on a hub name of its own."""
import os
import time
import uuid

from master import HOST_BUILD
from simproc import SimProcess
from ceiling import ceiling

QODBSIM = os.path.join(HOST_BUILD, "bin", "qodbsim")


def unique_hub():
    return "e2e_qodb_" + uuid.uuid4().hex[:12]


class QodbSim(SimProcess):
    def __init__(self, hub=None, script=(), prefix=()):
        """Starts qodbsim on the hub (a fresh name by default) and applies the script's commands; the
        prefix (such as a network namespace's enter()) runs it where the worker will reach it."""
        self.hub = hub or unique_hub()
        super().__init__(list(prefix) + [QODBSIM, "--hub", self.hub], "qodbsim")
        self.wait(lambda e: e["ev"] == "ready")
        for line in script:
            self.cmd(line)

    def env(self, **extra):
        """An environment that points the library at this service."""
        e = dict(os.environ, QODB_HUB=self.hub)
        e.update({k: str(v) for k, v in extra.items()})
        return e

    def received(self, op=None, role=None):
        """The frames received, as (connection, role, message)."""
        return [(e["conn"], e["role"], e["msg"]) for e in self.of("recv")
                if (op is None or e["msg"].get("op") == op) and (role is None or e["role"] == role)]

    def wait_recv(self, op, role=None, count=1, timeout=10.0):
        deadline = time.time() + ceiling(timeout)
        while len(self.received(op, role)) < count:
            if time.time() > deadline:
                raise AssertionError("qodbsim: no %s from %s; events: %s" % (op, role, self.events[-8:]))
            time.sleep(0.02)
        return self.received(op, role)

    def closed(self, role):
        return [e for e in self.of("close") if e["role"] == role]

    def hsec_rows(self):
        """The host-security rows the service holds now, in insertion order."""
        n = len(self.of("hsec"))
        self.cmd("hsec rows")
        return self.wait(lambda e: e["ev"] == "hsec", after=n)["hsec"]

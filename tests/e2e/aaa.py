"""Drives the simulated AAA service (aaasim of the build of this machine) and the network namespace it
shares with the worker (its usage text, `aaasim --help`, documents its events and commands)."""
import json
import os
import shutil
import subprocess

from master import HOST_BUILD
from simproc import SimProcess

AAASIM = os.path.join(HOST_BUILD, "bin", "aaasim")

# The fixed addresses of the AAA link.
AAA_PORT = 20103
WORKER_PORT = 22399

# Message identifiers on the wire.
IDS = {
    "AdminAuthenReq": 0x51A70001, "AdminAuthenAck": 0x9C1FB6C3, "UserInteractReq": 0xD0FC8435,
    "UserInteractAck": 0x51A70002, "AdminDownReq": 0x85208559, "AdminDownAck": 0x0CDC4D96,
    "AdminDefaultUserCreateReq": 0x51A70003, "AdminDefaultUserCreateAck": 0x44719F38,
    "AdminReconciliation": 0x568C386E,
}


def namespaces_usable():
    return os.geteuid() == 0 and all(shutil.which(p) for p in ("unshare", "nsenter", "ip"))


class Netns:
    """A network namespace of its own with only the loopback interface up, held by a small process
    until close(). Programs enter it through the prefix enter()."""

    def __init__(self):
        self.proc = subprocess.Popen(
            [shutil.which("unshare") or "/usr/bin/unshare", "--net", "/bin/sh", "-c",
             "ip link set lo up && echo up && exec cat"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if line.strip() != "up":
            self.close()
            raise AssertionError("network namespace not made")
        self.path = "/proc/%d/ns/net" % self.proc.pid

    def enter(self):
        return [shutil.which("nsenter") or "/usr/bin/nsenter", "--net=" + self.path, "--"]

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(5)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


class AaaSim(SimProcess):
    def __init__(self, prefix=(), port=AAA_PORT, args=()):
        """Starts aaasim (under the prefix, such as a Netns's enter()) and waits until it listens."""
        super().__init__(list(prefix) + [AAASIM, "--port", str(port)] + list(args), "aaasim")
        self.port = self.wait(lambda e: e["ev"] == "listening")["port"]

    def rule(self, **rule):
        return self.cmd("rule " + json.dumps(rule))

    def conns(self):
        return self.of("conn")

    def wait_conn(self, count=1, timeout=10.0):
        """The count-th connection (from 1)."""
        return self.wait(lambda e: e["ev"] == "conn", timeout=timeout, after=count - 1)

    def received(self, msg=None):
        """The frames received (recv events), of one message name or all, up to a command answered now."""
        self.sync()
        return [e for e in self.of("recv") if msg is None or e["msg"] == msg]

    def sent(self, msg=None):
        return [e for e in self.of("send") if msg is None or e["msg"] == msg]

    def wait_recv(self, msg, count=1, timeout=10.0):
        return self.wait(lambda e: e["ev"] == "recv" and e["msg"] == msg, timeout=timeout, after=count - 1)

"""Drives the simulated RPC fetch servers (rpcsim of the build of this machine)."""
import json
import os

from master import HOST_BUILD
from simproc import SimProcess

RPCSIM = os.path.join(HOST_BUILD, "bin", "rpcsim")


class RpcSim(SimProcess):
    def __init__(self, prefix=()):
        """Starts rpcsim (prefix: a command that runs it, such as nsenter into a namespace)."""
        super().__init__(list(prefix) + [RPCSIM], "rpcsim")

    def serve(self, port=0, reglist=None):
        """A server; returns its port."""
        n = len(self.of("listening"))
        self.cmd("serve %d%s" % (port, "" if reglist is None else " " + json.dumps(reglist)))
        return self.wait(lambda e: e["ev"] == "listening", after=n)["port"]

    def answer(self, port, key, result):
        """The result object of the key's calls (the default after queued ones)."""
        self.cmd("answer %d %s %s" % (port, key, json.dumps(result)))

    def queue(self, port, key, *results):
        """Result objects used once each, in order, by the key's next calls."""
        for r in results:
            self.cmd("queue %d %s %s" % (port, key, json.dumps(r)))

    def frames(self, port, op):
        return [e["frame"] for e in self.of("recv") if e["port"] == port and e["frame"].get("op") == op]

    def wait_frames(self, port, op, count=1, timeout=30.0):
        self.wait(lambda e: e["ev"] == "recv" and e["port"] == port and e["frame"].get("op") == op, timeout,
                  after=count - 1)
        return self.frames(port, op)

    def accepts(self, port):
        return [e for e in self.of("accept") if e["port"] == port]

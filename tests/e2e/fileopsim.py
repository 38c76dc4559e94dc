"""Drives the simulated file service (build/bin/fileopsim) of a network namespace."""
import os

from master import HOST_BUILD
from simproc import SimProcess

FILEOPSIM = os.path.join(HOST_BUILD, "bin", "fileopsim")


class FileOpSim(SimProcess):
    def __init__(self, prefix=(), root=None):
        """Starts fileopsim (prefix: a command that runs it in the worker's network namespace)."""
        super().__init__(list(prefix) + [FILEOPSIM] + (["--root", root] if root else []), "fileopsim")
        self.wait(lambda e: e["ev"] == "ready")

    def requests(self, operation=None):
        """The requests received so far. An answered command first: the simulator has then written every
        request that reached it before the command (a worker's answer may reach the test before the
        simulator's output does)."""
        self.sync()
        return [e["req"] for e in self.of("recv") if operation is None or e["req"]["operation"] == operation]

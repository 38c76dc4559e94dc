"""Drives the simulated RPC fetch servers (build/bin/rpcsim)."""
import json
import os
import subprocess
import threading
import time

from master import BUILD

RPCSIM = os.path.join(BUILD, "bin", "rpcsim")


class RpcSim:
    def __init__(self, prefix=()):
        """Starts rpcsim (prefix: a command that runs it, such as nsenter into a namespace)."""
        self.events = []
        self._cv = threading.Condition()
        self.proc = subprocess.Popen(list(prefix) + [RPCSIM], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self._cv:
                self.events.append(json.loads(line))
                self._cv.notify_all()

    def cmd(self, line):
        """Sends a command and waits until it has been applied."""
        n = len(self.of("ok", "error"))
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        ev = self.wait(lambda e: e["ev"] in ("ok", "error"), after=n)
        assert ev["ev"] == "ok", ev
        return ev

    def serve(self, port=0, reglist=None):
        """A server; returns its port."""
        n = len(self.of("listening"))
        self.cmd("serve %d%s" % (port, "" if reglist is None else " " + json.dumps(reglist)))
        return self.wait(lambda e: e["ev"] == "listening", after=n)["port"]

    def of(self, *kinds):
        with self._cv:
            return [e for e in self.events if e["ev"] in kinds]

    def wait(self, pred, timeout=30.0, after=0):
        deadline = time.time() + timeout
        with self._cv:
            while True:
                hits = [e for e in self.events if pred(e)]
                if len(hits) > after:
                    return hits[after]
                left = deadline - time.time()
                if left <= 0:
                    raise AssertionError("rpcsim: timed out; last events: %s" % self.events[-8:])
                self._cv.wait(left)

    def frames(self, port, op):
        return [e["frame"] for e in self.of("recv") if e["port"] == port and e["frame"].get("op") == op]

    def wait_frames(self, port, op, count=1, timeout=30.0):
        self.wait(lambda e: e["ev"] == "recv" and e["port"] == port and e["frame"].get("op") == op, timeout,
                  after=count - 1)
        return self.frames(port, op)

    def accepts(self, port):
        return [e for e in self.of("accept") if e["port"] == port]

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

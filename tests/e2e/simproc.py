"""A simulated device service driven as the tests drive them all: commands on its standard input, one a
line, each answered by an "ok" or "error" event; events as JSON objects on its standard output, one a
line."""
import json
import subprocess
import threading
import time
from ceiling import ceiling


class SimProcess:
    def __init__(self, argv, name):
        self.name = name
        self.events = []
        self._cv = threading.Condition()
        self.proc = subprocess.Popen(list(argv), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self._cv:
                self.events.append(json.loads(line))
                self._cv.notify_all()
        with self._cv:
            self.events.append({"ev": "eof"})
            self._cv.notify_all()

    def cmd(self, line, ok=True):
        """Sends a command and waits until it has been applied; returns its "ok" (or, with ok False, its
        "error") event."""
        n = len(self.of("ok", "error"))
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        ev = self.wait(lambda e: e["ev"] in ("ok", "error"), after=n)
        if ok:
            assert ev["ev"] == "ok", ev
        return ev

    def sync(self):
        """Returns once the simulator has answered a command: every event it wrote before reading it (a
        frame it received, say) has then been read here. A simulator that has ended is left alone."""
        if self.proc.poll() is not None:
            return
        try:
            self.cmd("sync", ok=False)
        except (AssertionError, OSError, ValueError):
            pass

    def of(self, *kinds):
        with self._cv:
            return [e for e in self.events if e["ev"] in kinds]

    def wait(self, pred, timeout=10.0, after=0):
        """The after-th event (counting from 0) for which pred holds."""
        deadline = time.time() + ceiling(timeout)
        with self._cv:
            while True:
                hits = [e for e in self.events if pred(e)]
                if len(hits) > after:
                    return hits[after]
                if self.events and self.events[-1]["ev"] == "eof":
                    raise AssertionError("%s ended; last events: %s" % (self.name, self.events[-8:]))
                left = deadline - time.time()
                if left <= 0:
                    raise AssertionError("%s: timed out; last events: %s" % (self.name, self.events[-8:]))
                self._cv.wait(left)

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

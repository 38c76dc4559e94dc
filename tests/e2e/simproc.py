"""A simulator run as a child process: commands on its standard input, JSON events on its standard
output, each command acknowledged by {"ev":"ok"} or {"ev":"error"}."""
import json
import subprocess
import threading
import time


class SimProcess:
    def __init__(self, cmd, name):
        self.name = name
        self.events = []
        self._cv = threading.Condition()
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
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

    def of(self, *kinds):
        with self._cv:
            return [e for e in self.events if e["ev"] in kinds]

    def wait(self, pred, timeout=10.0, after=0):
        """The after-th event (from 0) for which pred holds."""
        deadline = time.time() + timeout
        with self._cv:
            while True:
                hits = [e for e in self.events if pred(e)]
                if len(hits) > after:
                    return hits[after]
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

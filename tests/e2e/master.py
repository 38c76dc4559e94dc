"""Drives the simulated master (build/bin/mastersim), which starts the worker and records what it sends."""
import json
import os
import queue
import shlex
import shutil
import subprocess
import tempfile
import threading
import time
from ceiling import ceiling

# WORKER_BUILD: the build whose worker is tested. WORKER_HOST_BUILD: the build whose simulators run on this
# machine (default: the same). WORKER_EMULATOR: the command that runs a program of the worker's build when
# it is made for another architecture, such as "qemu-aarch64" for build-arm64 (default: none).
BUILD = os.environ.get("WORKER_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
HOST_BUILD = os.environ.get("WORKER_HOST_BUILD", BUILD)
WORKER = os.path.join(BUILD, "bin", "worker")
MASTERSIM = os.path.join(HOST_BUILD, "bin", "mastersim")
EMULATOR = shlex.split(os.environ.get("WORKER_EMULATOR", ""))
if EMULATOR:
    EMULATOR[0] = shutil.which(EMULATOR[0]) or EMULATOR[0]  # mastersim runs its argument 1 without a PATH search
EMULATED = bool(EMULATOR)
# The command that starts the worker (and its arguments follow).
WORKER_CMD = EMULATOR + [WORKER]


def is_worker(argv, program=b"/worker"):
    """Whether a command line (the NUL-separated fields of /proc/<pid>/cmdline) runs the worker (or the
    program of the worker's build whose path ends with program)."""
    n = len(EMULATOR)
    return len(argv) > n and [os.fsencode(a) for a in EMULATOR] == argv[:n] and argv[n].endswith(program)


def _cache_value(key):
    """The value of a setting in the tested build's CMakeCache.txt, or None."""
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return None


def _time_scale():
    """Test builds may divide every fixed duration of the worker (WORKER_TIME_SCALE); tests that wait
    for a duration scale their expectations by it."""
    try:
        return int(_cache_value("WORKER_TIME_SCALE") or 1)
    except ValueError:
        return 1


TIME_SCALE = _time_scale()
# Whether the worker runs on the profiling allocator (WORKER_HEAP_PROFILE; the sanitizer builds do not),
# which keeps the sampled heap profile of the memory table.
HEAP_PROFILE = (_cache_value("WORKER_HEAP_PROFILE") or "OFF").upper() in ("ON", "1", "TRUE", "YES")
# Whether the worker is built with AddressSanitizer: its memory holds the sanitizer's shadow and quarantine,
# and its globals carry redzones.
SANITIZED = (_cache_value("WORKER_SANITIZE") or "OFF").upper() in ("ON", "1", "TRUE", "YES")
# Two CPUs or fewer for this run: CI then runs eight black-box runs and a build on them.
FEW_CPUS = len(os.sched_getaffinity(0)) <= 2

# Marks every process a test starts (in its environment), so that the end of the run can tell its own
# processes from any other run's.
RUN_MARK = "WORKER_E2E_RUN=%d" % os.getpid()


def processes_marked(mark):
    """The processes (not zombies) but this one whose environment holds mark ("NAME=value"): (pid, program)."""
    found = []
    mark = mark.encode()
    for p in os.listdir("/proc"):
        if not p.isdigit() or int(p) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % p, "rb") as f:
                if mark not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/stat" % p) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            exe = os.readlink("/proc/%s/exe" % p)
        except OSError:
            continue
        if state != "Z":
            found.append((int(p), exe))
    return found


class Master:
    def __init__(self, worker_args=None, ack="auto", env=None, wrap=None, program=None, aaa=None, netns=None,
                 hold=False):
        """Starts the simulated master, which starts the program (the worker by default) under wrap.

        The worker runs in a network namespace of its own (netns True, the default for the worker; a
        Netns to share one; False: the test's), so the fixed ports of the AAA link are private to the
        test. For the worker, the simulated AAA service (self.aaa) is started there first, so the
        worker's start-up finds it at once; aaa=False starts none (start_aaa() starts one later).
        hold: a second process keeps the master's socket ends open after the master dies."""
        self.tmp = tempfile.mkdtemp(prefix="e2e-")
        self.stderr_path = os.path.join(self.tmp, "worker.stderr")
        self._own_netns = None
        # The worker and its test harness (the worker plus test routes) bring the AAA link up at start.
        worker_like = program is None or os.path.basename(program) == "worker-e2e"
        if netns is None:
            netns = worker_like
        from aaa import Netns, namespaces_usable  # aaa takes its paths from here

        if netns is True:
            netns = self._own_netns = Netns() if namespaces_usable() else None
        self.netns = netns or None
        self.aaa = None
        if aaa is None:
            aaa = worker_like
        if aaa:
            self.start_aaa()
        cmd = [MASTERSIM, "--ack", ack, "--stderr", self.stderr_path] + (["--hold"] if hold else []) + ["--"]
        # "-config=" is what mastersim puts first when the worker gets no argument: given here, since
        # mastersim cannot tell the worker's arguments from an emulator's.
        cmd += (self.netns.enter() if self.netns else []) + (wrap or []) + EMULATOR + [program or WORKER]
        cmd += worker_args or ["-config="]
        self.events = []
        self._q = queue.Queue()
        self._cv = threading.Condition()
        env = dict(os.environ if env is None else env)
        env.update([RUN_MARK.split("=", 1)])
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True, bufsize=1)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            ev = json.loads(line)
            with self._cv:
                self.events.append(ev)
                self._cv.notify_all()
        with self._cv:
            self.events.append({"ev": "eof"})
            self._cv.notify_all()

    def start_aaa(self, **kw):
        """Starts the simulated AAA service in the program's network namespace."""
        from aaa import AaaSim

        self.aaa = AaaSim(prefix=self.netns.enter() if self.netns else (), **kw)
        return self.aaa

    def run(self, args, **kw):
        """Runs a client program in the program's network namespace."""
        return subprocess.run((self.netns.enter() if self.netns else []) + list(args), **kw)

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def send(self, text):
        """One write of text on the control socket (escapes: \\0 \\n \\xHH)."""
        self.cmd("send " + text)

    def ask(self, text, timeout=10.0):
        """Sends one command and returns the control message that answers it."""
        n = len(self.of("control"))
        self.send(text)
        return json.loads(self.wait(lambda e: True, after=n, kind="control", timeout=timeout)["data"])

    def health(self):
        n = len(self.of("health"))
        self.cmd("health")
        return self.wait(lambda e: e["ev"] == "health", after=n)["data"]

    def wait_health(self, want, timeout=30):
        """Asks until the health answer is `want` (connections close on the worker's own time); returns
        the last answer."""
        deadline = time.time() + ceiling(timeout)
        got = self.health()
        while got != want and time.time() < deadline:
            time.sleep(0.05)
            got = self.health()
        return got

    def of(self, kind):
        with self._cv:
            return [e for e in self.events if e["ev"] == kind]

    def wait(self, pred, timeout=10.0, after=0, kind=None):
        """The first event (counting from the after-th of its kind) for which pred holds."""
        deadline = time.time() + ceiling(timeout)
        with self._cv:
            while True:
                seen = 0
                for e in self.events:
                    if kind and e["ev"] != kind:
                        continue
                    if pred(e):
                        if seen >= after:
                            return e
                        seen += 1
                if any(e["ev"] == "eof" for e in self.events):
                    raise AssertionError("worker ended before the event: %s" % self.events[-5:])
                left = deadline - time.time()
                if left <= 0:
                    raise AssertionError("timed out; last events: %s" % self.events[-8:])
                self._cv.wait(left)

    def controls(self):
        return [json.loads(e["data"]) for e in self.of("control")]

    def logs(self):
        return [json.loads(e["data"]) for e in self.of("log")]

    def wait_control(self, pred, timeout=10.0):
        return json.loads(self.wait(lambda e: e["ev"] == "control" and pred(json.loads(e["data"])), timeout)["data"])

    def wait_log(self, substring, timeout=10.0):
        return json.loads(self.wait(lambda e: e["ev"] == "log" and substring in e["data"], timeout)["data"])

    def written(self):
        """Every line the worker wrote: its standard error, then the records its log service sent to the
        master once it runs (from then on, lines of the error level go there instead)."""
        return self.stderr() + "".join(r.get("Content", "") + "\n" for r in self.logs())

    def wait_written(self, substring, timeout=10.0):
        """Waits for a line written before or after the log service started (see written)."""
        deadline = time.time() + ceiling(timeout)
        while substring not in self.written():
            if time.time() >= deadline:
                raise AssertionError("the worker never wrote %r:\n%s" % (substring, self.written()))
            time.sleep(0.02)
        return self.written()

    def wait_exit(self, timeout=None):
        if timeout is None:  # under emulation, a worker with hundreds of threads takes longer to end
            timeout = 60.0 if EMULATED else 20.0
        e = self.wait(lambda e: e["ev"] in ("exit", "signal"), timeout)
        return e.get("status", -e.get("signal", 0))

    def stderr(self):
        try:
            with open(self.stderr_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:  # the child has not opened it yet
            return ""

    def wait_stderr(self, substring, timeout=10.0):
        deadline = time.time() + ceiling(timeout)
        while time.time() < deadline:
            if substring in self.stderr():
                return self.stderr()
            time.sleep(0.02)
        raise AssertionError("stderr lacks %r:\n%s" % (substring, self.stderr()))

    def close(self):
        if self.proc.poll() is None:
            try:
                self.cmd("signal 9")
            except (BrokenPipeError, ValueError):
                pass
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        try:
            self.proc.stdin.close()
        except Exception:
            pass
        if self.aaa:
            self.aaa.close()
        if self._own_netns:
            self._own_netns.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

"""A worker in namespaces of its own, started with a configuration file.

The worker gets a private mount namespace with a tmpfs over /tmp (its fixed socket path is private);
the simulated master (master.Master) gives it a private network namespace with only the loopback
interface up, shared with the simulated AAA service (fixed TCP ports never collide with another test
or another program). Clients reach its Unix socket through /proc/<pid>/root and its TCP ports by
running under nsenter in its network namespace. Configuration and certificate files live
under /var/tmp, since the worker's /tmp is the empty tmpfs.
"""
import json
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import time

from aaa import AAA_PORT
from master import EMULATOR, MASTERSIM, WORKER, is_worker
from ceiling import ceiling

# Puts an empty tmpfs over /tmp. What the tests hand the worker from the clone (its builds, the demo pages,
# fixtures) must stay reachable at its own path: when the clone, or a build the tests use, lies under /tmp,
# each such tree is carried over into the new /tmp through a bind mount kept outside /tmp.
def _trees():
    """The trees under /tmp to carry over: the clone's root and the builds in use, less those within
    another."""
    here = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
    builds = [os.path.dirname(os.path.dirname(os.path.realpath(p))) for p in (WORKER, MASTERSIM)]
    trees = []
    for t in sorted({here, *builds}, key=len):
        if (t + "/").startswith("/tmp/") and not any((t + "/").startswith(k + "/") for k in trees):
            trees.append(t)
    return trees


def private_tmp(trees):
    """The shell text that puts the tmpfs over /tmp and carries the trees over (each to its own path)."""
    steps = []
    for i, t in enumerate(trees):
        steps.append("mkdir -p /var/tmp/e2e-keep.$$.%d && mount --bind %s /var/tmp/e2e-keep.$$.%d" % (i, shlex.quote(t), i))
    steps.append("mount -t tmpfs tmpfs /tmp")
    for i, t in enumerate(trees):
        steps.append("mkdir -p %s && mount --bind /var/tmp/e2e-keep.$$.%d %s && "
                     "{ umount /var/tmp/e2e-keep.$$.%d && rmdir /var/tmp/e2e-keep.$$.%d || true; }"
                     % (shlex.quote(t), i, shlex.quote(t), i, i))
    return " && ".join(steps)


PRIVATE_TMP = private_tmp(_trees())

# Under emulation the kernel cannot run a program of the worker's build that the worker starts by itself
# (bin/worker-symbolize, which names the memory table's frames): in the worker's mount namespace the
# program's path is covered by a script that starts it under the emulator.
if EMULATOR:
    _program = os.path.join(os.path.dirname(WORKER), "worker-symbolize")
    _start = shlex.join(EMULATOR + ["/tmp/.emulated/program"]) + ' "$@"'
    PRIVATE_TMP += (
        ' && if [ -e %(p)s ]; then mkdir -p /tmp/.emulated && : >/tmp/.emulated/program && '
        'mount --bind %(p)s /tmp/.emulated/program && printf "%%s\\n" "#!/bin/sh" %(s)s >/tmp/.emulated/start && '
        'chmod 755 /tmp/.emulated/start && mount --bind /tmp/.emulated/start %(p)s; fi'
        % {"p": shlex.quote(_program), "s": shlex.quote("exec " + _start)})


def wrap():
    """The command that starts the worker in a private mount namespace (the network namespace comes
    from the simulated master)."""
    unshare = [shutil.which("unshare") or "/usr/bin/unshare", "--mount"]
    return unshare + ["--propagation", "private", "/bin/sh", "-c", PRIVATE_TMP + ' && exec "$0" "$@"']


WRAP = wrap()


def usable():
    return os.geteuid() == 0 and all(shutil.which(p) for p in ("unshare", "nsenter", "ip", "openssl"))


def files_dir():
    return tempfile.mkdtemp(prefix="e2e-", dir="/var/tmp")


def worker_pid(m, timeout=60.0, program=b"/worker"):
    """unshare and sh exec the worker (or the program named; under its emulator when there is one), so it
    is the simulated master's own child. (On 2 CPUs shared with 8 test runs and a build, starting it has taken
    over 30 s.)"""
    deadline = time.time() + ceiling(timeout)
    while time.time() < deadline:
        for p in os.listdir("/proc"):
            if not p.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % p, "rb") as f:
                    argv = f.read().split(b"\0")
                with open("/proc/%s/status" % p) as f:
                    ppid = int(re.search(r"PPid:\s+(\d+)", f.read()).group(1))
            except OSError:
                continue
            if is_worker(argv, program) and ppid == m.proc.pid:
                return int(p)
        time.sleep(0.05)
    raise AssertionError("worker not found")


class Worker:
    def __init__(self, m, pid):
        self.m = m
        self.pid = pid
        self.root = "/proc/%d/root" % pid
        self.sock_path = self.root + "/tmp/web_server.sock"

    def run(self, args, stdin=b"", timeout=None):
        """Runs a client program in the worker's network namespace, killed after `timeout` seconds (by default
        what a loaded machine may take for a handshake: on 2 CPUs shared with 8 test runs and a build, one
        has taken over 15 s)."""
        return subprocess.run(["nsenter", "--net=/proc/%d/ns/net" % self.pid] + list(args), input=stdin,
                              capture_output=True, timeout=timeout or ceiling(60))

    def listening(self):
        """The TCP ports the worker listens on in its network namespace (the simulated AAA service's
        port there left out)."""
        ports = set()
        for name in ("tcp", "tcp6"):
            try:
                with open("/proc/%d/net/%s" % (self.pid, name)) as f:
                    for line in f.readlines()[1:]:
                        fields = line.split()
                        if fields[3] == "0A":
                            ports.add(int(fields[1].rsplit(":", 1)[1], 16))
            except OSError:
                pass
        return ports - {AAA_PORT}

    def wait_listening(self, *ports, timeout=10.0):
        deadline = time.time() + ceiling(timeout)
        while not set(ports) <= self.listening():
            if time.time() > deadline:
                raise AssertionError("ports %s not listening; log:\n%s" % (ports, self.m.stderr()[-2000:]))
            time.sleep(0.02)

    def wait_socket(self, timeout=10.0):
        deadline = time.time() + ceiling(timeout)
        while not os.path.exists(self.sock_path):
            if time.time() > deadline:
                raise AssertionError("socket not made; log:\n%s" % self.m.stderr()[-2000:])
            time.sleep(0.02)


def start(start_master, conf, directory, cpus=None, **master_kw):
    """Starts the worker with conf (a dict) as its configuration file; returns the Worker once the
    application has started (its reconciliation message went out). cpus: the CPUs the worker may run on
    (all of the test's when None)."""
    path = os.path.join(directory, "worker.json")
    with open(path, "w") as f:
        json.dump(conf, f)
    pin = ["taskset", "-c", ",".join(map(str, sorted(cpus)))] if cpus else []
    m = start_master(worker_args=["-config=" + path], wrap=pin + WRAP, **master_kw)
    w = Worker(m, worker_pid(m))
    m.wait_control(lambda c: c["Msg"] == "CfgReconciliation", timeout=30)
    return w


def web_conf(listen=None, http=None, session=None):
    """A configuration file with the given ListenConf, HTTPConf and SessionConf keys."""
    lc = dict(listen or {})
    if http is not None:
        lc["HTTPConf"] = http
    wc = {"ListenConf": lc}
    if session is not None:
        wc["SessionConf"] = session
    return {"WebConf": wc, "ServiceConf": {}, "Active": []}

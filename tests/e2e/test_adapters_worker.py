"""The worker's process initialisation against the simulated database service and the hot-patch
platform: what the service records, what the worker logs, and that the worker starts and serves
whatever the database does."""
import os
import re
import shutil
import socket
import subprocess
import time

import pytest

import isolated
from master import BUILD, SANITIZED, WORKER
from ceiling import ceiling

pytestmark = pytest.mark.skipif(not (os.geteuid() == 0 and shutil.which("unshare")), reason="needs root and unshare")

# A private /tmp for the worker's socket; qodbsim listens in the worker's network namespace.
PRIVATE = isolated.wrap()
HELLO = {"locator": "shm:unix_qodbhub", "user": "yvd"}


def enter(ns):
    return ns.enter() if ns else ()


def start_worker(start_master, env, ns=True):
    m = start_master(worker_args=["-config="], wrap=PRIVATE, env=env, netns=ns)
    m.wait_control(lambda c: c["Msg"] == "CfgReconciliation", timeout=30)
    return m, isolated.worker_pid(m)


def serves(pid):
    """The worker answers HTTP on its Unix socket (404: no route is registered)."""
    path = "/proc/%d/root/tmp/web_server.sock" % pid
    deadline = time.time() + ceiling(10)
    while not os.path.exists(path) and time.time() < deadline:
        time.sleep(0.02)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    s.connect(path)
    s.sendall(b"GET / HTTP/1.1\r\nHost: dev\r\n\r\n")
    head = s.recv(64)
    s.close()
    return head.startswith(b"HTTP/1.1 404")


def threads(pid):
    names = []
    for t in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, t)) as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


def test_worker_registers_heartbeat_pool_and_subscription(start_master, start_qodbsim, netns):
    q = start_qodbsim(prefix=enter(netns))
    m, pid = start_worker(start_master, q.env(), netns)
    hellos = q.received("hello")
    assert [(role, msg) for _, role, msg in hellos] == [
        ("hb", dict(op="hello", role="hb", **HELLO)),
        ("pool", dict(op="hello", role="pool", **HELLO)),
        ("sub", dict(op="hello", role="sub", **HELLO)),
    ]
    hb = hellos[0][0]
    assert [(c, msg) for c, _, msg in q.received("hbreg")] == [(hb, {"op": "hbreg", "seq": 1})]
    assert [msg for _, _, msg in q.received("pool")] == [
        {"op": "pool", "seq": 1, "type": 0, "min": 1, "max": 30, "ival": 0, "async": False}]
    # The order of the set-up, before the command line is read.
    err = m.written()
    order = ["go run added, FuncName: common/omsyslog.handleOmsys", "[patch]init success",
             "[plugin]load so=libdb_fwd.so success", "[qodb]init start", "RandomAlgorithm Init By FireWall"]
    assert [err.index(line) for line in order] == sorted(err.index(line) for line in order)
    assert "[qodb]" not in err.replace("[qodb]init start", "")  # no step failed
    # The event thread answers pings, several at once too.
    assert "tolv-qodb" in threads(pid)
    q.cmd("ping hb 7")
    q.cmd("ping hb 8")
    pongs = q.wait_recv("pong", "hb", count=2)
    assert [(c, msg) for c, _, msg in pongs] == [(hb, {"op": "pong", "n": 7}), (hb, {"op": "pong", "n": 8})]
    # A bad frame on the heartbeat connection: the worker drops that connection, never reopens it,
    # and goes on serving.
    q.cmd("raw hb 00000000")
    q.wait(lambda e: e["ev"] == "close" and e["role"] == "hb")
    q.cmd("drop sub")
    assert serves(pid)
    assert m.wait_health("0:0") == "0:0"
    time.sleep(1.5)
    assert len(q.received("hello")) == 3


# Each case: the service's script (None: no service), extra environment, lines the worker must log and
# lines it must not, and whether the event thread runs.
CASES = {
    "no service": (None, {}, [
        "[qodb]heartbeat register err, code=180001",
        "[qodb]db create connection pool error, code=180001",
        "[qodb]create sub connect error, code=180001",
        "[qodb]create sub connect err=db_create_sub_connect failed, and ret=180001",
    ], [], False),
    "no heartbeat needed": (["fail hbreg 180015"], {}, [
        # the subscription descriptor goes to the closed event descriptor, which refuses it
        "[qodb]create sub connect error, code=180004",
    ], ["heartbeat register err", "pool error"], False),
    "pool refused": (["fail pool 7"], {}, [
        "[qodb]db create connection pool error, code=7",
    ], ["heartbeat register err", "create sub connect"], True),
    "subscription refused": (["fail hello/sub 9"], {}, [
        "[qodb]create sub connect err=db_create_sub_connect failed, and ret=9",
    ], ["heartbeat register err", "pool error"], True),
    "silent heartbeat": (["silent hello/hb"], {}, [
        "[qodb]heartbeat register err, code=180003",
        "[qodb]create sub connect error, code=180004",  # no event descriptor to watch it
    ], ["pool error"], False),
    "dead-loop monitor refuses": ([], {"KVET_DEADLOOP_FAIL": 9}, [
        "[qodb]register dead loop monitor err, code=9",
    ], ["heartbeat register err", "pool error", "create sub connect"], False),
}


@pytest.mark.parametrize("case", list(CASES))
def test_worker_starts_and_serves_whatever_the_database_does(start_master, start_qodbsim, netns, case):
    script, extra, want, unwanted, thread = CASES[case]
    if script is None:
        env = dict(os.environ, QODB_HUB="e2e_qodb_nobody_listens")
        q = None
    else:
        q = start_qodbsim(script=script, prefix=enter(netns))
        env = q.env(**extra)
    m, pid = start_worker(start_master, env, netns)
    # Some lines come from the database's event thread, which may still be starting (and may write them
    # after the log service took over the worker's lines).
    for line in want:
        m.wait_written(line)
    err = m.written()
    for text in unwanted:
        assert text not in err, text
    assert serves(pid)
    deadline = time.time() + ceiling(10)  # a thread that ends at once may still be leaving
    while ("tolv-qodb" in threads(pid)) != thread and time.time() < deadline:
        time.sleep(0.02)
    assert ("tolv-qodb" in threads(pid)) == thread
    if q is not None and q.received("hbreg"):
        # Pings are answered only while the event thread serves the heartbeat connection.
        if q.closed("hb"):
            return
        q.cmd("ping hb 3")
        if thread:
            q.wait_recv("pong", "hb")
        else:
            time.sleep(1)
            assert q.received("pong") == []


def test_hot_patch_symbols_and_no_link_to_the_forwarding_library():
    nm = subprocess.run(["nm", "-D", "-S", "--defined-only", WORKER], capture_output=True, text=True, check=True).stdout
    syms = {f[3]: (f[2], int(f[1], 16)) for f in (l.split() for l in nm.splitlines()) if len(f) == 4}
    for hook in ("tolv_m_PAT_C2HSyncHookFunc", "tolvvekt_base_PAT_C2HSyncHookFunc", "tolvutils_PAT_C2HSyncHookFunc"):
        assert syms[hook][0] == "T", hook
    for buf in ("g_tolv_m_pat_buf", "g_tolvvekt_base_pat_buf", "g_tolvutils_pat_buf"):
        kind, size = syms[buf]
        # AddressSanitizer pads every global with a redzone, counted in its symbol's size.
        assert kind == "B" and (size >= 4096 if SANITIZED else size == 4096), (buf, syms[buf])
    dyn = subprocess.run(["readelf", "-d", WORKER], capture_output=True, text=True, check=True).stdout
    needed = re.findall(r"\(NEEDED\).*\[(.*)\]", dyn)
    assert "libdb_fwd.so" not in needed
    assert {"libpatch_talex.so", "libtumo_sched.so", "libpatch_appcall.so", "libqodbwrap.so"} <= set(needed)


FWD = "restore " + os.path.realpath(os.path.join(BUILD, "lib", "libdb_fwd.so"))
RECORD = "module 746f6c76" + "0" * 56  # "tolv" and 28 zero bytes
PATCH_CASES = {
    "registered": (None, ["talex", RECORD, FWD], "[patch]init success"),
    "talex fails": ("talex=5", ["talex", FWD], "[patch]talex patch init fail, ret=5"),
    "module fails": ("module=7", ["talex", RECORD, FWD], "[patch]tumo patch module init fail, ret=7"),
}


@pytest.mark.parametrize("case", list(PATCH_CASES))
def test_hot_patch_registration(start_master, case):
    fail, trace, line = PATCH_CASES[case]
    d = isolated.files_dir()  # outside /tmp, which is the worker's own
    env = dict(os.environ, QODB_HUB="e2e_qodb_nobody_listens", TUMO_PAT_TRACE=os.path.join(d, "trace"))
    if fail:
        env["TUMO_PAT_FAIL"] = fail
    try:
        m, pid = start_worker(start_master, env)
        with open(os.path.join(d, "trace")) as f:
            got = [("restore " + os.path.realpath(l[8:])) if l.startswith("restore ") else l for l in f.read().splitlines()]
    finally:
        shutil.rmtree(d, ignore_errors=True)
    assert got == trace
    assert line in m.stderr()
    assert serves(pid)

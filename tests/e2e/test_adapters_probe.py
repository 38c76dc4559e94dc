"""The platform adapters driven through the probe (build/bin/adapterprobe), which the simulated master
starts in place of the worker: operation-log records on the log channel, virtual-system look-ups and
the first-login flag against the simulated database service, the mesh client against a peer in the
probe's own network namespace, and subscriptions."""
import ctypes
import json
import os
import shlex
import shutil
import socket
import struct
import threading
import time

import pytest

import isolated
from master import BUILD
from ceiling import ceiling, eventually

PROBE = os.path.join(BUILD, "bin", "adapterprobe")
NOBODY = "e2e_qodb_nobody_listens"

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter and ip")


def start_probe(start_master, env=None, wrap=None, ack="auto", netns=False):
    env = env or dict(os.environ, QODB_HUB=NOBODY)
    m = start_master(worker_args=["-config="], env=env, wrap=wrap, program=PROBE, ack=ack, netns=netns)
    m.wait_stderr("adapterprobe ready")
    return m


def ask(m, code, msg=None):
    """Sends a command and returns its answer's "Msg" as an object."""
    # mastersim reads escapes (backslash-n, backslash-0, ...) in what it sends: the JSON's own backslashes are doubled.
    answer = m.ask(code + ("" if msg is None else json.dumps(msg).replace("\\", "\\\\")))
    assert answer["MsgType"] == code and answer["Initiative"] == 0, answer
    return json.loads(answer["Msg"])


def oplogs(m):
    return [e["data"] for e in m.of("oplog")]


# ---- operation log ----

OP = {"username": "admin", "ipv4": "10.1.1.1", "ipv6": "", "vsysid": 3}
OPJ = '{"username":"admin","ipv4":"10.1.1.1","ipv6":"","vsysid":3}'
EMPTY = '{"username":"","ipv4":"","ipv6":"","vsysid":0}'


def text(s):
    return '{"msgType":0,"msgString":%s,"msgInt":0}' % s


def num(n):
    return '{"msgType":1,"msgString":"","msgInt":%d}' % n


OPLOG_CASES = [
    ({"mnemonic": "UNLOCK_IP", "pattern": "%s", "args": ["10.1.1.1"], "option": OP},
     '{"logType":2,"infoId":252776480,"msgOption":%s,"msgContent":[%s]}' % (OPJ, text('"10.1.1.1"'))),
    ({"mnemonic": "LOGINSUCC", "pattern": "%s %s", "args": [], "option": OP},
     '{"logType":2,"infoId":252776473,"msgOption":%s,"msgContent":[]}' % OPJ),
    ({"mnemonic": "WEB_MAX_USERS", "pattern": "%s %s", "args": [-5, 4294967296, "x"], "option": OP},
     '{"logType":1,"infoId":252776478,"msgOption":%s,"msgContent":[%s,%s,%s]}' % (OPJ, num(-5), num(4294967296), text('"x"'))),
    ({"mnemonic": "LOGINFAIL", "pattern": "%s %s %s", "args": ["a\r\nb", "n\u0000u\u001bl\u007f\t", "\\\\\\"], "option": OP},
     '{"logType":2,"infoId":252776470,"msgOption":%s,"msgContent":[%s,%s,%s]}'
     % (OPJ, text('"a__b"'), text('"n_u_l__"'), text('"_\\\\"'))),
    ({"mnemonic": "ILLEGAL_SESSION", "pattern": "%s %s", "args": ["<a&b>", "\u4e2d\u6587 \u2028"], "option": OP},
     '{"logType":1,"infoId":252776462,"msgOption":%s,"msgContent":[%s,%s]}'
     % (OPJ, text('"\\u003ca\\u0026b\\u003e"'), text('"\u4e2d\u6587 \\u2028"'))),
    ({"mnemonic": "CUTDOWN", "pattern": "%s %s", "args": ["u", "10.0.0.9"],
      "session": {"userName": "u", "sourceIp": "10.0.0.9", "vsysID": 7}},
     '{"logType":2,"infoId":252776469,"msgOption":{"username":"u","ipv4":"10.0.0.9","ipv6":"","vsysid":7},'
     '"msgContent":[%s,%s]}' % (text('"u"'), text('"10.0.0.9"'))),
    ({"mnemonic": "SESSION_TIMEOUT", "pattern": "%s %s", "args": [], "session": {"sourceIp": "fe80::1"}},
     '{"logType":2,"infoId":252776481,"msgOption":{"username":"unknown","ipv4":"","ipv6":"fe80::1","vsysid":0},'
     '"msgContent":[]}'),
    # Without "sourceIp" the operator is empty, user name included.
    ({"mnemonic": "LOCK_IP", "pattern": "%s %s", "args": ["1.2.3.4", 300], "session": {"userName": "admin"}},
     '{"logType":2,"infoId":252776479,"msgOption":%s,"msgContent":[%s,%s]}' % (EMPTY, text('"1.2.3.4"'), num(300))),
    ({"mnemonic": "WEB_USER_LOGOUT", "pattern": "%s %s", "args": ["a"], "session": None},
     '{"logType":2,"infoId":252776475,"msgOption":%s,"msgContent":[%s]}' % (EMPTY, text('"a"'))),
]


def test_operation_log_records_are_byte_exact(start_master):
    m = start_probe(start_master)
    for req, want in OPLOG_CASES:
        n = len(oplogs(m))
        assert ask(m, "OPLG", req) == {}
        got = m.wait(lambda e: True, kind="oplog", after=n)["data"]
        assert got == want, req
    assert "nil Session" in m.stderr()


def test_bad_operation_log_calls_are_dropped_with_their_lines(start_master):
    m = start_probe(start_master)
    bad = [
        ({"mnemonic": "NO_SUCH", "pattern": "%s", "args": ["x"], "option": OP}, "mnemonic not register"),
        ({"mnemonic": "LOCK_IP", "pattern": "%s %s", "args": ["x", OP, "y"], "option": OP}, "omsys unknown data type."),
        ({"mnemonic": "LOCK_IP", "pattern": "%s %s", "args": ["x", "y"]}, "omsys option set fail"),
        ({"mnemonic": "LOCK_IP", "pattern": "%s %s"}, "omsys option set fail"),
    ]
    for req, line in bad:
        assert ask(m, "OPLG", req) == {}
        m.wait_stderr(line)
    # The sender goes on in order: once a good record is here, a bad one would have come before it.
    assert ask(m, "OPLG", {"mnemonic": "UNLOCK_IP", "pattern": "%s", "args": ["ok"], "option": OP}) == {}
    m.wait(lambda e: True, kind="oplog")
    assert len(oplogs(m)) == 1 and '"ok"' in oplogs(m)[0]


def test_stalled_log_channel_never_holds_up_print(start_master):
    m = start_probe(start_master)
    m.cmd("stall log")
    big = "x" * 1000
    req = {"mnemonic": "IMPORTSUCC", "pattern": "%s %s %s %s", "args": [big, "a", "b", 1], "option": OP, "repeat": 5000}
    assert ask(m, "OPLG", req) == {}  # answered while nothing can be written to the master
    err = m.wait_stderr("channel is full.")
    m.cmd("resume log")
    want = '{"logType":2,"infoId":252776458,"msgOption":%s,"msgContent":[%s,%s,%s,%s]}' % (
        OPJ, text('"%s"' % big), text('"a"'), text('"b"'), num(1))
    deadline = time.time() + ceiling(60)
    while True:
        dropped = m.stderr().count("channel is full.")
        got = oplogs(m)
        if len(got) + dropped == 5000:
            break
        assert time.time() < deadline, (len(got), dropped)
        time.sleep(0.1)
    assert dropped > 0 and all(g == want for g in got)
    time.sleep(0.3)
    assert len(oplogs(m)) == len(got)


# ---- look-ups and the first-login flag ----

NAME31 = "n" * 31
NAME32 = "m" * 32
VRFS = [
    {"vrf_id": 3, "vrf_name": "red"},
    {"vrf_id": 4, "vrf_name": " \tblue \n"},
    {"vrf_id": 5, "vrf_name": NAME32},
    {"vrf_id": 6, "vrf_name": NAME31},
    {"vrf_id": 65543, "vrf_name": "wide"},  # the id keeps its low 16 bits: 7
]
NOT_FOUND = "GetVsysIdByVsysName error! "


def filter_hex(name):
    return "00000000" + (name.encode() + b"\0" * (32 - len(name))).hex()


def test_lookups_against_the_database(start_master, start_qodbsim):
    q = start_qodbsim(script=["vrf " + json.dumps(r) for r in VRFS])
    m = start_probe(start_master, env=q.env())
    for name, want, asked in [
        ("public", {"id": 0, "err": ""}, False),
        ("red", {"id": 3, "err": ""}, True),
        ("wide", {"id": 7, "err": ""}, True),
        (NAME31, {"id": 6, "err": ""}, True),
        ("nosuch", {"id": 0, "err": NOT_FOUND}, True),
        (NAME32, {"id": 0, "err": NOT_FOUND}, False),
        ("public\u0000x", {"id": 0, "err": NOT_FOUND}, False),
    ]:
        n = len(q.received("iter"))
        assert ask(m, "VSID", {"name": name}) == want, name
        iters = (q.wait_recv("iter", count=n + 1) if asked else q.received("iter"))[n:]
        assert len(iters) == (1 if asked else 0), name
        if asked:
            msg = iters[0][2]
            assert (msg["table"], msg["mode"], msg["desc"], msg["filter"]) == ("vrf", 5, 0x01090024, filter_hex(name))
    for vid, want, asked in [
        (0, {"name": "public", "err": ""}, False),
        (3, {"name": "red", "err": ""}, True),
        (4, {"name": "blue", "err": ""}, True),
        (6, {"name": NAME31, "err": ""}, True),
        (5, {"name": "", "err": "GetVsysNameByVsysId error"}, True),
        (9, {"name": "", "err": "GetVsysNameByVsysId error"}, True),
    ]:
        n = len(q.received("read"))
        assert ask(m, "VSNM", {"id": vid}) == want, vid
        reads = (q.wait_recv("read", count=n + 1) if asked else q.received("read"))[n:]
        assert len(reads) == (1 if asked else 0), vid
        if asked:
            msg = reads[0][2]
            assert (msg["table"], msg["mode"], msg["keydesc"], msg["key"]) == (
                "vrf", 3, "08000100" + "0" * 24, "00000000" + struct.pack("<I", vid).hex())
    for name, exists in [("public", True), ("red", True), ("nosuch", False), (NAME32, False), ("", False)]:
        assert ask(m, "VSEX", {"name": name}) == {"exists": exists}, name
    m.wait_stderr("The VSYS named red is existen")


def test_first_login_flag(start_master, start_qodbsim):
    q = start_qodbsim()
    m = start_probe(start_master, env=q.env())
    for row, want in [("none", {"flag": False, "err": "failure to get first login"}),
                      ("1", {"flag": True, "err": ""}),
                      ("0", {"flag": False, "err": ""}),
                      ("2", {"flag": False, "err": ""}),
                      ("255", {"flag": False, "err": ""})]:
        q.cmd("firstlogin " + row)
        assert ask(m, "FRST") == want, row
    read = q.received("read")[-1][2]
    assert (read["table"], read["mode"], read["keydesc"], read["key"]) == (
        "aaa_navigator_firstlogin", 3, "04000100" + "0" * 24, "aa3c3401")
    m.wait_stderr("failure to get first login, ret=110012")
    m.wait_stderr("get aaa navigator first login=255")
    # Every call ran InitQodb again; the set-up happened once.
    assert [role for _, role, _ in q.received("hello")] == ["hb", "pool", "sub"]


def test_first_login_flag_when_the_service_misbehaves(start_master, start_qodbsim):
    q = start_qodbsim(script=["firstlogin 1", "fail pool 7 1"])
    m = start_probe(start_master, env=q.env())
    m.wait_stderr("[qodb]db create connection pool error, code=7")
    # The refused pool is registered again on the next connection, before the call.
    q.cmd("fail read 4242 1")
    assert ask(m, "FRST") == {"flag": False, "err": "failure to get first login"}
    m.wait_stderr("failure to get first login, ret=4242")
    # The simulator's records come from its own reader, which may trail the answer.
    assert len(q.wait_recv("pool", count=2)) == 2
    q.cmd("drop pool")  # lost while idle: replaced at the next call
    assert ask(m, "FRST") == {"flag": True, "err": ""}
    hellos = eventually(lambda: [role for _, role, _ in q.received("hello")] if len(q.received("hello")) >= 5 else None,
                        what=lambda: q.received("hello"))
    assert hellos == ["hb", "pool", "sub", "pool", "pool"]
    assert len(q.received("pool")) == 2


def lib_variant(replacement):
    """A copy of the build's library directory with libdb_fwd.so replaced (None: removed)."""
    d = isolated.files_dir()
    lib = os.path.join(d, "lib")
    shutil.copytree(os.path.join(BUILD, "lib"), lib)
    os.remove(os.path.join(lib, "libdb_fwd.so"))
    if replacement:
        shutil.copy(replacement, os.path.join(lib, "libdb_fwd.so"))
    return d, lib


def with_libs(lib):
    """Starts the program in a mount namespace where lib stands in for the build's library directory."""
    script = "mount --bind %s %s && exec \"$0\" \"$@\"" % (shlex.quote(lib), shlex.quote(os.path.realpath(os.path.join(BUILD, "lib"))))
    return [shutil.which("unshare"), "--mount", "--propagation", "private", "/bin/sh", "-c", script]


@pytest.mark.parametrize("variant", ["absent", "lacking a call"])
def test_without_a_usable_forwarding_library_everything_is_public(start_master, start_qodbsim, variant):
    q = start_qodbsim(script=["vrf " + json.dumps(VRFS[0])])
    fixture = None if variant == "absent" else os.path.join(BUILD, "fixtures", "libdb_fwd_noid.so")
    d, lib = lib_variant(fixture)
    try:
        trace = os.path.join(d, "trace")
        m = start_probe(start_master, env=q.env(TUMO_PAT_TRACE=trace), wrap=with_libs(lib))
        m.wait_stderr("[plugin]failure to load so=libdb_fwd.so")
        assert ask(m, "VSID", {"name": "red"}) == {"id": 0, "err": ""}
        assert ask(m, "VSNM", {"id": 3}) == {"name": "public", "err": ""}
        assert ask(m, "VSEX", {"name": "public"}) == {"exists": False}
        assert ask(m, "SUBV") == {"sub": 0, "err": "libdb_fwd.so is not loaded"}
        with open(trace) as f:
            assert not any(l.startswith("restore") for l in f.read().splitlines())
    finally:
        shutil.rmtree(d, ignore_errors=True)
    assert q.received("iter") == [] and q.received("read") == []


def test_subscription_reports_deleted_virtual_systems(start_master, start_qodbsim):
    q = start_qodbsim(script=["vrf " + json.dumps(r) for r in VRFS[:2]])
    m = start_probe(start_master, env=q.env())
    assert ask(m, "SUBV") == {"sub": 1, "err": ""}
    sub_conn = q.wait_recv("hello", "sub")[0][0]
    # qodbsim's record of the frame may come after the probe's answer (they travel on two pipes).
    msg = q.wait_recv("sub")[0][2]
    assert {k: msg[k] for k in ("conn", "table", "events", "push")} == {
        "conn": sub_conn, "table": "vrf", "events": [4], "push": 0x4000}
    q.cmd("delvrf 3")
    m.wait_stderr("vrf deleted name=red")
    q.cmd("delvrf 4")
    m.wait_stderr("vrf deleted name= \tblue \n")


def test_subscription_without_a_subscription_connection(start_master, start_qodbsim):
    q = start_qodbsim(script=["fail hello/sub 5"])
    m = start_probe(start_master, env=q.env())
    assert ask(m, "SUBV") == {"sub": 0, "err": "sub_conn is nil"}
    m.wait_stderr("[qodb]create sub connect err=db_create_sub_connect failed, and ret=5")


# ---- mesh ----

libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


def in_netns(pid, fn):
    """Runs fn on a thread that has entered the network namespace of pid (sockets it makes stay there)."""
    out = {}

    def run():
        fd = os.open("/proc/%d/ns/net" % pid, os.O_RDONLY)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            out["v"] = fn()
        except BaseException as e:  # handed to the caller
            out["e"] = e
        finally:
            os.close(fd)

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if "e" in out:
        raise out["e"]
    return out["v"]


def frame(mid, payload):
    return struct.pack("<II", mid, len(payload)) + payload


class Peer:
    """The mesh server at 127.0.0.1:20103 in the probe's network namespace; records every connection."""

    def __init__(self, pid):
        def listen():
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", 20103))
            s.listen(8)
            return s
        self.lsock = in_netns(pid, listen)
        self.conns = []  # (socket, peer port)
        self.cv = threading.Condition()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, addr = self.lsock.accept()
            except OSError:
                return
            c.settimeout(10)
            with self.cv:
                self.conns.append((c, addr[1]))
                self.cv.notify_all()

    def wait_conns(self, n, timeout=15.0):
        with self.cv:
            assert self.cv.wait_for(lambda: len(self.conns) >= n, timeout), len(self.conns)
            return list(self.conns)

    def last(self):
        with self.cv:
            return self.conns[-1][0]

    def read_frames(self, sock, n):
        frames, data = [], b""
        while len(frames) < n:
            while len(data) >= 8 and len(data) >= 8 + struct.unpack("<II", data[:8])[1]:
                mid, ln = struct.unpack("<II", data[:8])
                frames.append((mid, data[8:8 + ln]))
                data = data[8 + ln:]
            if len(frames) >= n:
                break
            chunk = sock.recv(1 << 20)
            assert chunk, "closed"
            data += chunk
        return frames

    def close(self):
        self.lsock.close()
        with self.cv:
            for c, _ in self.conns:
                c.close()


@pytest.fixture
def mesh(start_master):
    m = start_probe(start_master, wrap=isolated.WRAP, netns=True)
    peer = Peer(isolated.worker_pid(m, program=b"/adapterprobe"))
    yield m, peer
    peer.close()


def test_mesh_echo_of_single_batched_split_and_oversize_frames(mesh):
    m, peer = mesh
    st = ask(m, "MESH", {"port": 22399, "server": 20103})
    assert st["err"] == "" and st["connected"] and st["fd"] >= 0
    assert ask(m, "MSST") == {"fd": st["fd"], "connected": True}
    (s, port), = peer.wait_conns(1)
    assert port == 22399
    s.sendall(frame(0x9C1FB6C3, b"one"))
    assert peer.read_frames(s, 1) == [(0x9C1FB6C3, b"one")]
    m.wait_stderr("mesh frame id=%d len=3" % 0x9C1FB6C3)
    batch = [(i, bytes([65 + i]) * i) for i in range(1, 40)]
    s.sendall(b"".join(frame(i, p) for i, p in batch))
    assert peer.read_frames(s, len(batch)) == batch
    whole = frame(77, b"split payload")
    s.sendall(whole[:5])
    time.sleep(0.2)
    s.sendall(whole[5:11])
    time.sleep(0.2)
    s.sendall(whole[11:])
    assert peer.read_frames(s, 1) == [(77, b"split payload")]
    # A frame longer than the 65536-byte buffer is skipped, the largest that fits is echoed.
    s.sendall(frame(88, b"z" * 65537) + frame(89, b"y" * 65536) + frame(90, b"after"))
    assert peer.read_frames(s, 2) == [(89, b"y" * 65536), (90, b"after")]
    m.wait_stderr("mesh frame too long")
    assert "mesh frame id=88" not in m.stderr()
    assert len(peer.wait_conns(1)) == 1


def test_mesh_reconnects_once_from_the_same_port(mesh):
    m, peer = mesh
    assert ask(m, "MESH", {"port": 22399, "server": 20103})["connected"]
    s, _ = peer.wait_conns(1)[0]
    # The server hangs up: one reconnection, from port 22399, with the echo callback kept.
    s.close()
    conns = peer.wait_conns(2)
    assert conns[1][1] == 22399
    m.wait_stderr("Mesh server hup. mesh client:")
    deadline = time.time() + ceiling(10)
    while not ask(m, "MSST")["connected"]:
        assert time.time() < deadline
        time.sleep(0.05)
    s2 = peer.last()
    s2.sendall(frame(5, b"again"))
    assert peer.read_frames(s2, 1) == [(5, b"again")]
    # Two reconnections asked at once give one.
    assert ask(m, "MSRC", {"times": 2}) == {}
    conns = peer.wait_conns(3)
    assert conns[2][1] == 22399
    time.sleep(2.5)  # a second reconnection task would have connected by now
    assert len(peer.wait_conns(3)) == 3
    st = ask(m, "MSST")
    assert st["connected"] and st["fd"] >= 0
    s3 = peer.last()
    s3.sendall(frame(6, b"third"))
    assert peer.read_frames(s3, 1) == [(6, b"third")]


def test_mesh_without_a_server(start_master):
    m = start_probe(start_master, wrap=isolated.WRAP, netns=True)
    st = ask(m, "MESH", {"port": 22399, "server": 20103})
    assert st == {"fd": st["fd"], "connected": False, "err": "connect failed"} and st["fd"] >= 0
    m.wait_stderr("connect failed, ret=111")  # refused
    # The owner retries on the same socket once the server is there.
    peer = Peer(isolated.worker_pid(m, program=b"/adapterprobe"))
    try:
        st = ask(m, "MESH", {"port": 22399, "server": 20103})
        assert st["err"] == "" and st["connected"]
        assert peer.wait_conns(1)[0][1] == 22399
    finally:
        peer.close()

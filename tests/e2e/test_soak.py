"""A day's use of a device's web interface in a few minutes: several administrators at once, over HTTP/1.1
and HTTP/2 (both over TLS through the worker's Unix socket), send display commands, gateway calls (RPC
fetch keys of build/bin/rpcsim, NETCONF reads of build/bin/fexsim), command-line commands, console lines,
downloads, uploads and configuration exports, while others log in and out through the simulated AAA service
(some of them cut off by it, some left to age out), visitors fill the session table's part for sessions not
logged in, and the master sends its commands all through the run. Every answer is checked whole; the worker
must never end; and once the run is over, its resident memory, heap in use, threads, descriptors and the
sizes of what it keeps across operations (the harness's /__e2e/tables) must be back near what they were
after the first tenth of the run: nothing may grow with the number of operations. A line of the counts, the
rates and the figures goes to the run's report.

SOAK_DISPLAY=N runs it longer (or shorter) by hand: every count is scaled so that N display commands are
sent (SOAK_DISPLAY=10000 runs two days)."""
import contextlib
import io
import itertools
import json
import os
import random
import shutil
import ssl
import struct
import subprocess
import threading
import time
import traceback
import urllib.parse
import zipfile

import pytest

import isolated
from ceiling import ceiling, eventually
from fexsim import CONSOLE_LOGIN, MARKER, UNKNOWN, VERSION, get_reply, output
from master import EMULATED, HEAP_PROFILE, SANITIZED, TIME_SCALE
from test_connection_core import frame, hpack_literal
from test_hostile_clients import MIB
from test_hostile_readers import status_field
from test_login import AUTH, oplogs
from test_login_life import HEARTBEAT as PLAIN_HEARTBEAT, request_from, verdict
from test_wcli import form
from test_wcon import LOST
from test_wload import BOUNDARY, RIGHTS, TAIL, UPLOAD, Rig, part_head, query
from test_wrpc import NF, p, reglist
from worker_e2e import read_response

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl")

# The day, in operations. The logins (each followed by a heartbeat and the logout, or by the AAA service's
# cut: one in FORCED_EVERY) run one after another: the worker lets one login at a time reach the AAA
# service, and another waits a second for its turn. The console lines run on one page at a time: a console
# connect ends the lines of other pages idle for 30 s (3 s in a tree whose durations are scaled down), and
# the test cannot know for how long another page's line has been idle. The configuration exports run one
# after another too (the worker runs one at a time, and refuses another that waits a second for it). The
# rest run on the working sessions at once.
DAY = {"display": 5000, "gateway": 2000, "cli": 500, "console": 300, "login": 800, "download": 200, "upload": 100,
       "export": 100}
FORCED_EVERY = 10
# Besides the day, in each of the two parts of the run (see FIRST_SHARE): logins left to age out (their browsers
# go away without a logout), made while the master has set a login time-out of one minute ("0512"); and
# visitors, each a request without a session cookie from one of a few addresses, more than the session table
# keeps for sessions not logged in. Both are made at the part's start; each part ends once they have aged out.
# (The session lifetimes are fixed in whole minutes and seconds, not scaled down in any tree.)
LEFT = (2, 8)
# SessionMaxNum: sessions not logged in may take three quarters of it, the rest is left to the logged-in ones and
# the logins in progress (which the AAA service's 32 online administrators of AUTH keep within it).
SESSION_MAX = 160
SESSIONS_NOT_LOGGED_IN = SESSION_MAX - SESSION_MAX // 4
VISITORS, VISITOR_ADDRESSES = 150, 5
LOGIN_TIME_OUT, SHORT_TIME_OUT = "10", "1"  # minutes: as configured, and while logins are left to age out
AGED_OUT = 60 + 30  # seconds: a part's sessions not logged in, and those left, have aged out by then
# The slow trees run a shorter day, to spare the CPUs that CI's other runs share there (it still goes well
# past the 1,024 places of task labels that once ran out at about the 1,000th display command).
SLOW_SHARE = 0.3 if EMULATED else 0.4 if SANITIZED else 1.0
# Working sessions on each protocol, each on a thread of its own. An HTTP/2 session sends two requests at
# once, so at most nine display commands run at once: the worker runs ten of a group at once and refuses a
# command with a cmdId that finds none free (the answer "3").
H1_SESSIONS = H2_SESSIONS = 3
H2_AT_ONCE = 2
# A browser's connection carries this many requests, then it is closed and a new one is made.
H1_RENEW, H2_RENEW = 25, 150
HEARTBEAT_EVERY = 15  # seconds between the kept sessions' requests to be kept, within the short login time-out
# The share of the run done before the figures that the end is compared with.
FIRST_SHARE = 0.1

# The figures, read at rest: once the threads parked without a task for 10 s have ended (but those the
# timers' tasks keep busy), and the allocator has handed back what lay free at two of its looks a second
# apart. Nothing runs then but the worker's resident tasks; its connections are closed.
RESTING_PARKED = 2
SCAVENGED = 3.0 / TIME_SCALE
# A session keeps for its next requests the channel it took from each pool (the command line's, the NETCONF
# relay's), until it has stayed unused for 300 s. A session takes one of each pool in the first share of the
# run (it never runs two operations of a pool at once), so their number is the same at both readings. A
# channel holds a reader thread of the channel library and two descriptors (its socket and its wake-up
# event): the threads and descriptors are counted without those of the pooled channels, shown apart.
POOLED = "pooledChannels"
CHANNEL_THREADS, CHANNEL_DESCRIPTORS = 1, 2
# How far above its figures after the first share the worker may be at the end, by name: the harness's
# tables (a name not listed gets DEFAULT_MARGIN), the heap the allocator counts in use (the master's memory
# table; not in the sanitizer trees), and resident memory, threads and descriptors from /proc. The release
# tree's figures (start / first share / end) over several runs of a day, and of two, four and eight days
# (SOAK_DISPLAY=10000, 20000, 40000):
#   resident   21.5-21.9 / 29.4-36.7 / 36.0-42.0 MiB: the allocator's shared free lists fill up over a few
#              days, then stay (42.0 and 41.7 MiB after four and eight days); 5.0 to 8.4 MiB above the
#              first share
#   heapInUse  1.3 / 2.4-2.7 / 2.7-2.8 MiB: 0.1 to 0.4 MiB above the first share
#   threads 29-30, descriptors 35, parkedThreads 1-2, sessions 8, onlineUsers 7, taskLabels 19, tasks 26,
#   timers 3, and every other table of the harness the same at both readings.
# A thread, descriptor, task or table entry left behind by one in twenty operations of the least frequent
# kind (90 uploads or configuration exports after the first share) breaks these margins; so do 400 bytes
# left by each display command in the release tree (4,500 after the first share: 1.72 MiB, above the heap's
# margin of 1.25 MiB; such a leak made the heap 1.9 MiB larger at the end), and a descriptor left by every
# hundredth login at the slow trees' share (0.3: 240 logins, 216 after the first share, two descriptors
# kept, above the margin of 1). Under emulation the resident size is the emulator's too (its translated code
# and its threads' allocation arenas grew from 137 to 521 MiB in a run in which the worker's heap stayed at
# 2.5 MiB), and under the sanitizers freed memory stays in their quarantine: resident memory is not
# compared there.
MARGINS = {
    "resident": 16 * MIB,
    "heapInUse": 5 * MIB // 4,
    "threads": 4,
    "descriptors": 1,
    "taskLabels": 4,
    "tasks": 2,
    "parkedThreads": 4,
}
DEFAULT_MARGIN = 4
IN_BYTES = ("resident", "heapInUse")
UNCOMPARED = {POOLED} | ({"resident"} if EMULATED or SANITIZED else set())

SECURITY = {"TokenCheckExceptUrl": ["^/login$", "^/logout$", "^/heartbeat/$"]}
# The heartbeat's answer: with the module service (the configuration export's), the device data fetchers'
# "commit" too ({}: no server serves the engine's commit state).
HEARTBEAT = dict(PLAIN_HEARTBEAT, commit={})
FORM = [("Content-Type", "application/x-www-form-urlencoded")]
WORKING_KINDS = ("display", "gateway", "cli", "download", "upload")
PORTS = itertools.count()
REQUESTS = itertools.count()


def peer_port():
    """A client port for a front-end connection's peer name (names are reused, never at once)."""
    return 20000 + next(PORTS) % 40000


def client_context(alpn):
    """A TLS client's context offering one protocol, the worker's certificate not checked (made once: a
    context of the system's defaults reads its whole store of certificates)."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols([alpn])
    return ctx


CONTEXTS = {alpn: client_context(alpn) for alpn in ("http/1.1", "h2")}


def tls_connect(fe, ip, alpn):
    """A TLS connection through the front end from ip, its protocol agreed."""
    s = CONTEXTS[alpn].wrap_socket(fe.connect(ip=ip, port=peer_port()), server_hostname="localhost")
    s.settimeout(ceiling(60))
    assert s.selected_alpn_protocol() == alpn
    return s


# ---- transports: HTTP/1.1 and HTTP/2, each over TLS through the front end ----

class Transport:
    """Requests of one client address on a connection kept for `renew` requests (then a new one)."""

    def __init__(self, fe, ip, renew):
        self.fe, self.ip, self.renew = fe, ip, renew
        self.s, self.used = None, 0

    def close(self):
        if self.s:
            self.s.close()
            self.s = None


class H1(Transport):
    """HTTP/1.1, one request after another."""

    def requests(self, reqs):
        out = []
        for method, path, headers, body in reqs:
            if self.s is None:
                self.s, self.used = tls_connect(self.fe, self.ip, "http/1.1"), 0
            self.used += 1
            next(REQUESTS)
            hdrs = [("Host", "dev")] + list(headers)
            if body or method == "POST":
                hdrs.append(("Content-Length", str(len(body))))
            self.s.sendall(("%s %s HTTP/1.1\r\n" % (method, path) + "".join("%s: %s\r\n" % kv for kv in hdrs) +
                            "\r\n").encode() + body)
            status, h, data = read_response(self.s)
            if self.used >= self.renew or "close" in ",".join(h.get("connection", [])).lower():
                self.close()
            out.append((status, h, data))
        return out


# The statuses an answer's head gives as an indexed field of HPACK's static table.
STATIC_STATUS = {0x88: 200, 0x89: 204, 0x8A: 206, 0x8B: 304, 0x8C: 400, 0x8D: 404, 0x8E: 500}
WINDOW = (1 << 31) - 1


class H2(Transport):
    """HTTP/2: several requests go out at once, on streams of their own. A status outside the static table
    is given as the head's bytes."""

    def _open(self):
        self.close()
        self.s = tls_connect(self.fe, self.ip, "h2")
        # The largest windows: the client takes whatever comes (the connection's window is opened again by
        # what each DATA frame carried).
        self.s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, struct.pack(">HI", 4, WINDOW)) +
                       frame(8, 0, 0, struct.pack(">I", WINDOW - 65535)))
        self.buf, self.next_id, self.used = b"", 1, 0
        self.conn_window, self.stream_window, self.max_frame = 65535, 65535, 16384

    def _frame(self):
        while len(self.buf) < 9 or len(self.buf) < 9 + int.from_bytes(self.buf[:3], "big"):
            data = self.s.recv(65536)
            if not data:
                raise AssertionError("the worker closed the HTTP/2 connection")
            self.buf += data
        n = int.from_bytes(self.buf[:3], "big")
        f = self.buf[3], self.buf[4], int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF, self.buf[9:9 + n]
        self.buf = self.buf[9 + n:]
        return f

    def requests(self, reqs):
        if self.s is None:
            self._open()
        self.used += len(reqs)
        streams, out = {}, b""
        for method, path, headers, body in reqs:
            next(REQUESTS)
            sid, self.next_id = self.next_id, self.next_id + 2
            fields = [(":method", method), (":scheme", "https"), (":path", path), (":authority", "dev")]
            fields += [(k.lower(), v) for k, v in headers]
            if body or method == "POST":
                fields.append(("content-length", str(len(body))))
            block = b"".join(hpack_literal(k.encode(), v.encode()) for k, v in fields)
            out += frame(1, 0x4 | (0 if body else 0x1), sid, block)  # END_HEADERS, END_STREAM without a body
            streams[sid] = {"left": body, "window": self.stream_window, "status": None, "data": [], "done": False}
        self.s.sendall(out)
        while True:
            out = b""
            for sid, st in streams.items():
                while st["left"] and st["window"] > 0 and self.conn_window > 0:
                    n = min(len(st["left"]), st["window"], self.conn_window, self.max_frame)
                    piece, st["left"] = st["left"][:n], st["left"][n:]
                    st["window"] -= n
                    self.conn_window -= n
                    out += frame(0, 0 if st["left"] else 0x1, sid, piece)
            if out:
                self.s.sendall(out)
            if all(st["done"] for st in streams.values()):
                if self.used >= self.renew:
                    self.close()
                return [(st["status"], {}, b"".join(st["data"])) for st in streams.values()]
            kind, flags, sid, payload = self._frame()
            if kind == 4 and not flags & 1:  # SETTINGS
                for i in range(0, len(payload), 6):
                    key, value = struct.unpack(">HI", payload[i:i + 6])
                    if key == 4:
                        for st in streams.values():
                            st["window"] += value - self.stream_window
                        self.stream_window = value
                    elif key == 5:
                        self.max_frame = value
                self.s.sendall(frame(4, 1, 0))
            elif kind == 6 and not flags & 1:  # PING
                self.s.sendall(frame(6, 1, 0, payload))
            elif kind == 8:  # WINDOW_UPDATE
                more = int.from_bytes(payload, "big") & 0x7FFFFFFF
                if sid == 0:
                    self.conn_window += more
                elif sid in streams:
                    streams[sid]["window"] += more
            elif kind == 7:
                raise AssertionError("GOAWAY: %s" % payload.hex())
            elif sid in streams:
                st = streams[sid]
                if kind == 3:
                    raise AssertionError("stream reset: %s" % payload.hex())
                if kind == 1 and st["status"] is None:
                    at = (1 if flags & 0x8 else 0) + (5 if flags & 0x20 else 0)  # past padding and priority
                    st["status"] = STATIC_STATUS.get(payload[at], payload.hex())
                elif kind == 0:
                    st["data"].append(payload)
                    if payload:
                        self.s.sendall(frame(8, 0, 0, struct.pack(">I", len(payload))))
                if flags & 1:
                    st["done"] = True


class Browser:
    """An administrator's browser: its address, session cookie and token; its pages' requests go over
    `t` (HTTP/1.1 or HTTP/2), its logins over HTTP/1.1 on a connection of their own (the cookie comes
    in the answer's head)."""

    def __init__(self, fe, ip, proto="h1", renew=None):
        self.ip = ip
        self.cookie = self.token = None
        self.login_t = H1(fe, ip, 1)
        self.t = self.login_t if proto == "login" else H1(fe, ip, renew or H1_RENEW) if proto == "h1" else \
            H2(fe, ip, renew or H2_RENEW)

    def headers(self, extra=()):
        h = [("Referer", "http://dev/")]
        if self.cookie:
            h.append(("Cookie", self.cookie))
        if self.token:
            h.append(("token", self.token))
        return h + list(extra)

    def requests(self, reqs, via=None):
        """reqs: (method, path, extra headers, body); [(status, headers, body)] in their order."""
        got = (via or self.t).requests([(m, path, self.headers(extra), body) for m, path, extra, body in reqs])
        for _, h, _ in got:
            for c in h.get("set-cookie", []):
                pair = c.split(";")[0]
                if pair.startswith("SESSIONID="):
                    self.cookie = None if pair == "SESSIONID=deleted" else pair
        return got

    def call(self, method, path, body=b"", extra=(), via=None):
        return self.requests([(method, path, extra, body)], via)[0]

    def login(self):
        status, _, data = self.call("POST", "/login", json.dumps({"username": "admin", "password": "Admin@123"}).encode(),
                                    via=self.login_t)
        assert status == 200, (status, data)
        answer = json.loads(data)
        assert answer["code"] == "" and len(answer["kroyToken"]) == 44, answer
        self.token = answer["kroyToken"]
        return self

    def close(self):
        self.t.close()
        self.login_t.close()


# ---- the operations: each a request and the check of its answer ----

GET = '<rpc message-id="%d" xmlns="urn:ietf:params:xml:ns:netconf:base:1.0"><get/></rpc>'
# The device's files to download, by name: empty, small, a few frames, many frames.
FILES = {"d0.bin": b"", "d1.bin": os.urandom(1000), "d2.bin": os.urandom(65536 + 17), "d3.bin": os.urandom(300000)}
DEVICE_HOME = "/opt/zuvv8/home"


def compact(obj):
    return json.dumps(obj, separators=(",", ":")).encode()


def display_op(i):
    """Mostly the page's "display version"; outputs of other sizes, an unknown command, a view and a cmdId."""
    k = i % 20
    if k < 15:
        return {"cmd": "display version"}, b"display version\r\n" + VERSION.encode() + b"<sim>\n0"
    if k < 18:
        n = 1 + i * 7919 % 40000
        return {"cmd": "display output %d" % n}, b"display output %d\r\n" % n + output(n) + b"<sim>\n0"
    if k == 18:
        return {"cmd": "display nothing"}, b"display nothing\r\n" + UNKNOWN.encode() + b"<sim>\n0"
    return ({"cmd": "display version", "view": " system-view/x ", "cmdId": "c%d" % i, "operation": "start"},
            b"display version\r\n" + VERSION.encode() + b"[sim]\n0")


def gateway_op(i):
    """A fetch key (its parameter comes back as the answer), two keys (streamed), or a NETCONF read (its
    answer as an object: the relay's member ends with a line break)."""
    k = i % 10
    if k < 7:
        body = compact({"soakRead": p("soakRead", n=i)})
        return "/rpc.cgi", body, body
    if k < 9:
        body = compact({"soakRead": p("soakRead", n=i), "soakOther": p("soakOther", n=i, v="x" * (i % 300))})
        return "/rpc.cgi", body, body
    body = compact({"getNetConfData": [{"funcName": "g%d" % i, "xmlRequest": GET % i}]})
    return "/common.html", body, {"g%d" % i: get_reply(str(i))[:-len(MARKER)]}


def cli_op(i):
    """One echo, or two in a view entered on the way."""
    if i % 5:
        return form("echo c%d" % i), b"1\r\necho c%d\r\nc%d\r\n<sim>" % (i, i)
    a, b = "a%d" % i, "b%d" % i
    return (form({"cmd": "echo " + a, "view": "system-view?AAA"}, {"cmd": "echo " + b, "view": "system-view?AAA"}),
            ("1\r\necho %s\r\n%s\r\n[sim-AAA]echo %s\r\n%s\r\n[sim-AAA]" % (a, a, b, b)).encode())


def pooled(kind, i):
    """Whether the operation takes a channel that a pool keeps for its session's next one: the command
    line's, or the NETCONF relay's."""
    return kind == "cli" or kind == "gateway" and i % 10 == 9


def upload_data(i):
    """A file of 1 byte to 64 KiB, or (one in four) of 64 KiB to 800 KiB."""
    n = 1 + i * 3571 % 65000 if i % 4 else (64 << 10) + 1 + i * 7919 % (736 << 10)
    return (bytes(range(256)) * (n // 256 + 1))[:n]


# The running configuration that the command line writes for an export.
RUNNING_CONFIG = "#\nsysname soak\n#\ninterface GE0/0/1\n undo shutdown\n#\nreturn\n"
EXPORT = compact({"generateCurrentCfg": {"funcName": "generateCurrentCfg", "language": 1}})
EXPORTED = {"generateCurrentCfg": {"fileName": "zuvcfg.zip", "errCode": 0, "errExtend": 0}}

# The master's commands, in turn: displays (answered with their code) and settings that leave the run as it
# is (answered "ok"), among them a slow one ("2557", the memory table). The master acknowledges each answer at
# once, mostly in the same write as its next command, one in ACK_ALONE on its own first; never so for the
# command after the slow one.
OK = {"MsgType": "0000", "Initiative": 2, "Msg": "ok"}
MASTER = ["255B", "2510", "2514", "2563", "2557", "2558", "255D", "2556", "250C", "2DA6", "250E", "2cc5",
          '055f{"retryInterval":10,"retryTime":3,"blockTime":1,"enableLock":0}', "2561" "32",
          'DEBU{"debug_process":0,"debug_staticfile":0}', "RPC1%s"]
SETTINGS = ("055f", "2561", "DEBU", "RPC1")
ACK_ALONE = 4
assert len(MASTER) % ACK_ALONE == 0 and MASTER.index("2557") % ACK_ALONE != ACK_ALONE - 2


class MasterLine:
    """The master's side of the control channel, as the device's master works it: it sends a command once the
    last one is answered, and acknowledges an answer at once, in the same write as its next command when it
    has one ("9999" and the command: the worker may read both at once). While a run lasts the test
    acknowledges, not build/bin/mastersim (see run)."""

    def __init__(self, m):
        self.m = m
        self.lock = threading.Lock()
        self.unacknowledged = False
        # The simulated master's time of each answer (its events' "t", in ms from its start) and the time (the
        # test's clock) its acknowledgement went out; the least difference between an answer's arrival here and its
        # "t" maps the one clock onto the other.
        self.answered, self.acks, self.offset = 0.0, [], float("inf")

    def ask(self, command, alone=False):
        """The answer to one command; alone: the last answer is acknowledged in a write of its own before it."""
        with self.lock:
            if alone:
                self._acknowledge()
            n = len(self.m.of("control"))
            now = time.monotonic()
            self.m.send(("9999" if self.unacknowledged else "") + command)
            self._acknowledged(now)
            e = self.m.wait(lambda e: True, after=n, kind="control", timeout=60)
            self.answered = e["t"] / 1000
            self.offset = min(self.offset, time.monotonic() - self.answered)
            self.unacknowledged = True
            return json.loads(e["data"])

    def acknowledge(self):
        with self.lock:
            self._acknowledge()

    def _acknowledge(self):
        if self.unacknowledged:
            now = time.monotonic()
            self.m.cmd("ack")  # one write, read on its own
            self._acknowledged(now)

    def _acknowledged(self, now):
        if self.unacknowledged:
            self.acks.append((self.answered, now))
        self.unacknowledged = False

    def slowest(self):
        """The longest an answer waited for its acknowledgement to go out (seconds)."""
        return max((sent - self.offset - answered for answered, sent in self.acks), default=0.0)

    @contextlib.contextmanager
    def run(self):
        """The test acknowledges while this lasts; at its end the last answer is acknowledged."""
        self.m.cmd("ackmode never")
        try:
            yield self
        finally:
            self.acknowledge()
            self.m.cmd("ackmode auto")


def keep(browsers):
    """Each browser's session is used now (its login time-out starts again)."""
    for b in browsers:
        assert b.call("GET", "/keepalive", via=b.login_t)[0] == 200


class Day:
    """The run: what was done so far, the logins the AAA service cut off, and the failures (the first stops
    every session)."""

    def __init__(self, rig, server):
        self.r = rig
        self.server = server  # the RPC server's announcement
        self.line = MasterLine(rig.h.m)
        self.done = dict({k: 0 for k in DAY}, master=0, left=0, visitor=0)
        self.forced = 0  # the logins the AAA service cut off
        self.ended = []  # the browsers of sessions that have ended (cut off, or logged out), with their cookies
        self.lock = threading.Lock()
        self.failures = []
        self.stop = threading.Event()
        self.over = threading.Event()  # the jobs of a part are over (the master's go on until then)

    def count(self, kind):
        with self.lock:
            self.done[kind] += 1

    def request(self, kind, i):
        """The request of a working session's operation, and what its answer must be."""
        if kind == "display":
            q, want = display_op(i)
            return ("POST", "/display.cgi", (), compact(q)), want
        if kind == "gateway":
            path, body, want = gateway_op(i)
            return ("POST", path, (), body), want
        if kind == "cli":
            fields, want = cli_op(i)
            return ("POST", "/webcli.cgi", FORM, urllib.parse.urlencode(fields).encode()), want
        if kind == "download":
            name = sorted(FILES)[i % len(FILES)]
            return ("GET", "/downloadFile/x?type=downloadSysFile&file=%s&language=1" % name, (), b""), FILES[name]
        data = upload_data(i)
        body = part_head("up%d.bin" % i) + data + TAIL
        return (("POST", "/uploadFile?" + query(type="uploadSysFile", timeFlag="u%d" % i),
                 [("Content-Type", "multipart/form-data; boundary=" + BOUNDARY)], body), (b"success", data))

    def check(self, b, kind, i, got, want):
        """An answer is the one wanted; an uploaded file is on the device as sent."""
        status, _, body = got
        if kind == "upload":
            want, data = want
        if isinstance(want, dict):
            body = json.loads(body)
        assert (status, body) == (200, want), (kind, i, b.ip, status, body[-300:], len(body), len(want))
        if kind == "upload":
            with open(self.r.root + UPLOAD + "/up%d.bin" % i, "rb") as f:
                assert f.read() == data, (kind, i)

    def working(self, b, ops):
        """A working session's share. HTTP/2 sends H2_AT_ONCE operations at once, as a page does, but never two
        that take a pooled channel: a session's pooled channels then stay one of each pool."""
        at = 0
        while at < len(ops) and not self.stop.is_set():
            part = ops[at:at + 1]
            while isinstance(b.t, H2) and len(part) < H2_AT_ONCE and at + len(part) < len(ops) and \
                    not (pooled(*ops[at + len(part)]) and any(pooled(*op) for op in part)):
                part.append(ops[at + len(part)])
            at += len(part)
            made = [self.request(kind, i) for kind, i in part]
            got = b.requests([req for req, _ in made])
            for (kind, i), (_, want), answer in zip(part, made, got):
                self.check(b, kind, i, answer, want)
                self.count(kind)

    def console(self, b, lines, h1, h2):
        """The console's lines, ten on a page (a line of its own, over each protocol in turn)."""
        for at in range(0, len(lines), 10):
            if self.stop.is_set():
                return
            via = h1 if at // 10 % 2 else h2
            fields = {"vsys": "public", "timeFlag": "t%d" % lines[at], "language": "1"}
            poll = ("GET", "/webconsole.cgi?" + urllib.parse.urlencode(fields), (), b"")

            def post(**more):
                return b.call("POST", "/webconsole.cgi", urllib.parse.urlencode(dict(fields, **more)).encode(), FORM, via)

            def until_prompt():
                """The text of the polls' answers up to one that ends at the prompt."""
                texts = []
                while not texts or texts[-1][:1] != b"0":
                    status, _, a = b.requests([poll], via)[0]
                    assert status == 200 and a[:1] in b"0145", (status, a)
                    if len(a) > 1:
                        texts.append(a)
                    else:
                        time.sleep(0.005)
                return b"".join(t[1:] for t in texts)

            assert post(act="connect")[::2] == (200, b"0Connected.")
            assert until_prompt() == CONSOLE_LOGIN.encode()
            for i in lines[at:at + 10]:
                cmd, want = ("display version", b"\r\n" + VERSION.encode()) if i % 4 == 0 else \
                    ("echo l%d" % i, b"\r\nl%d\r\n" % i)
                assert post(act="cmdsub", cmd=cmd + "\r")[::2] == (200, b"0")
                got = until_prompt()
                assert got == cmd.encode() + b"\r" + want + b"<sim>", (i, got)
                self.count("console")
            assert post(act="disconnect")[::2] == (200, LOST)

    def logins(self, fe, indexes, part):
        """Logins one after another, each from an address of its own: a heartbeat, then the logout, or the
        AAA service cuts the login off. Whether such a session is gone is asked at the end (a request with a
        cookie of no session gets a session of its own, which stays for a minute), of the cut ones and of
        one logout in FORCED_EVERY. First the part's logins left to age out (LEFT), under the short login
        time-out."""
        aaa = self.r.h.m.aaa
        assert self.line.ask("0512" + SHORT_TIME_OUT) == OK
        try:
            for k in range(LEFT[part]):
                b = Browser(fe, "10.8.%d.%d" % (200 + part, k + 1), "h1" if k % 2 else "h2", renew=1).login()
                status, _, data = b.call("GET", "/heartbeat/?language=0")
                assert (status, json.loads(data)) == (200, HEARTBEAT), (part, k, status, data)
                b.close()  # gone without a logout
                self.count("left")
        finally:
            assert self.line.ask("0512" + LOGIN_TIME_OUT) == OK
        for i in indexes:
            if self.stop.is_set():
                return
            ip = "10.8.%d.%d" % (i // 250, i % 250 + 1)
            b = Browser(fe, ip, "h1" if i % 2 else "h2", renew=1).login()
            status, _, data = b.call("GET", "/heartbeat/?language=0")
            assert (status, json.loads(data)) == (200, HEARTBEAT), (i, status, data)
            if i % FORCED_EVERY == FORCED_EVERY - 1:
                aaa.cmd("cut %d" % verdict(aaa, request_from(aaa, ip))["source_index"])
                with self.lock:
                    self.ended.append(b)
                    self.forced += 1
            else:
                cookie = b.cookie
                status, h, _ = b.call("GET", "/logout", via=b.login_t)
                assert (status, h["location"], b.cookie) == (302, ["/login.html?lang=zh_CN"], None), (i, status, h)
                if i % FORCED_EVERY == 0:
                    b.cookie = cookie
                    with self.lock:
                        self.ended.append(b)
            b.close()
            self.count("login")

    def exports(self, b, h2, indexes):
        """Configuration exports one after another, over HTTP/1.1 and HTTP/2 in turn: the running configuration
        written into a zip in the session's download directory, then downloaded (once)."""
        for i in indexes:
            if self.stop.is_set():
                return
            via = h2 if i % 2 else b.t
            status, _, data = b.call("POST", "/rpc.cgi", EXPORT, via=via)
            assert (status, json.loads(data)) == (200, EXPORTED), (i, status, data)
            status, _, data = b.call("GET", "/directDownload?type=currentCfg&file=zuvcfg.zip", via=via)
            assert status == 200, (i, status, data[:300])
            with zipfile.ZipFile(io.BytesIO(data)) as z:
                assert z.namelist() == ["zuvcfg.cfg"] and z.read("zuvcfg.cfg") == RUNNING_CONFIG.encode(), i
            self.count("export")

    def visitors(self, fe, part):
        """VISITORS requests without a session cookie, from VISITOR_ADDRESSES addresses in turn (a page of an ended
        session asks its heartbeat): each gets a session of its own, not logged in; once those fill their part of
        the session table, each new one ends the oldest of the address holding the most, and the table never
        holds more than its part."""
        probe = Browser(fe, "10.6.%d.100" % part, "login")
        started = time.monotonic()
        for k in range(VISITORS):
            if self.stop.is_set():
                return
            b = Browser(fe, "10.6.%d.%d" % (part, k % VISITOR_ADDRESSES + 1), "login")
            status, h, _ = b.call("GET", "/heartbeat/?language=0")
            assert (status, h["location"]) == (507, ["/login.html"]) and b.cookie, (k, status, h)
            b.close()
            self.count("visitor")
        now = tables(probe)["sessionsNotLoggedIn"]
        # The probes' own sessions are among them. The part is full unless a machine so slow that the first
        # visitors' sessions aged out (a minute without a request) before the last came; it is never exceeded
        # but for a login in progress (its session, given a new id, is no longer counted as a visitor's) and
        # the count going through the table while the logins go on (one that began and one that ended on the
        # way may both be seen).
        assert now <= SESSIONS_NOT_LOGGED_IN + 2, now
        if time.monotonic() - started < 50:
            assert SESSIONS_NOT_LOGGED_IN - 4 <= now, now
        probe.close()

    def master(self):
        """The master's commands (MASTER, in turn) until the part's other jobs are over."""
        k = 0
        while not self.over.is_set() and not self.stop.is_set():
            command = MASTER[k % len(MASTER)]
            if command.startswith("RPC1"):
                command %= self.server
            answer = self.line.ask(command, alone=k % ACK_ALONE == ACK_ALONE - 1)
            if command[:4] in SETTINGS:
                assert answer == OK, (command, answer)
            else:
                assert (answer["MsgType"], answer["Initiative"]) == (command, 0), (command, answer)
            self.count("master")
            k += 1

    def heartbeats(self, kept):
        """The kept sessions' pages ask for their session to be kept now and then, as a browser's page does, until
        the part's other jobs are over. The part's logins left to age out shorten the login time-out of every
        session logged in by then, and a longer one set again holds for later logins only: a kept session whose
        work ended before the part's (where the machine is slow, minutes before) would age out with them."""
        while not self.over.wait(HEARTBEAT_EVERY) and not self.stop.is_set():
            keep(kept)

    def run(self, jobs, beside=()):
        """Runs the jobs (functions) on threads of their own, and those beside them until the jobs are over; the
        first failure stops the others."""
        def guarded(job):
            try:
                job()
            except BaseException:  # noqa: B902 - reported by the test
                self.failures.append(traceback.format_exc())
                self.stop.set()

        self.over.clear()
        threads = [threading.Thread(target=guarded, args=(job,)) for job in jobs]
        besides = [threading.Thread(target=guarded, args=(job,)) for job in beside]
        for t in threads + besides:
            t.start()
        for t in threads:
            t.join()
        self.over.set()
        for t in besides:
            t.join()


# ---- the rig and the figures ----

def self_signed(directory):
    """A fresh self-signed certificate and its key: (certificate file, key file)."""
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "2", "-subj", "/CN=localhost", "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


@contextlib.contextmanager
def tls_rig(start_master, start_qodbsim, start_rpcsim, web=None, files=None, **kw):
    """A Rig of test_wload (with kw) whose worker serves HTTP/1.1 and HTTP/2 over TLS on its Unix socket, with a
    fresh certificate (web: more of WebConf), and the device's files to download (files: name -> its bytes, or its
    size for a file of zero bytes)."""
    keys = isolated.files_dir()
    r = None
    try:
        cert, key = self_signed(keys)
        conf = {"ListenConf": {"EnableTLS": True, "IdleTimeout": 600,
                               "HTTPConf": {"Addr": "/tmp/web_server.sock", "TLSCertFile": cert, "TLSKeyFile": key}}}
        r = Rig(start_master, start_qodbsim, start_rpcsim, web_conf=dict(conf, **(web or {})), **kw)
        os.makedirs(r.root + DEVICE_HOME, exist_ok=True)
        for name, data in (files or {}).items():
            with open(r.root + DEVICE_HOME + "/" + name, "wb") as f:
                if isinstance(data, int):
                    f.truncate(data)
                else:
                    f.write(data)
        yield r
    finally:
        if r:
            r.close()
        shutil.rmtree(keys, ignore_errors=True)


@pytest.fixture
def rig(start_master, start_qodbsim, start_rpcsim):
    """The worker with every service of the day on its Unix socket with TLS (HTTP/1.1 and HTTP/2), the
    simulated device (AAA, database, NETCONF, command line, console, files, an RPC server of the keys
    "soakRead" and "soakOther", whose announcement is r.server) and the device's files to download."""
    # Sessions cut off by the AAA service end at the next ageing pass.
    web = {"SessionConf": {"SessionGCInterval": 1, "SessionMaxNum": SESSION_MAX}}
    services = {"WCLIService": {"WCliServePath": ["/webcli.cgi"]},
                "WconService": {"WconURLList": ["/webconsole.cgi"], "WconMaxLineNum": 4},
                "AdminAuthService": AUTH, "SecurityService": SECURITY}
    wrpc = {"WRpcServePath": ["/rpc.cgi", "/common.html"], "CmdFetcherPath": ["/display.cgi"], "NFConfig": NF}
    # The configuration export's task right.
    rights = RIGHTS + ((1, "tolvdiagnose", 3),)
    with tls_rig(start_master, start_qodbsim, start_rpcsim, web=web, files=FILES,
                 wload={"DownloadPath": ["/downloadFile/*"], "UploadMaxNum": 64, "DownloadMaxNum": 64},
                 wrpc=wrpc, services=services, more_active=["WCLIService", "WconService", "ModService"],
                 rights=rights, debug=False) as r:
        r.fex.cmd("running-config " + RUNNING_CONFIG.replace("\n", "\\n"))
        port = r.rpc.serve(reglist=reglist(("soakRead", 8), ("soakOther", 8)))
        r.server = json.dumps([{"server_ip": "127.0.0.1", "server_port": port, "server_name": "soak"}])
        assert r.h.m.ask("RPC1" + r.server)["Msg"] == "ok"
        r.rpc.wait_frames(port, "reglist")
        yield r


def tables(probe):
    """The harness's tables ({} from a harness without them)."""
    status, _, data = probe.call("POST", "/__e2e/tables", b"{}")
    assert status in (200, 404), (status, data)
    return json.loads(data) if status == 200 else {}


def figures(r, probe, online):
    """The worker's figures, each read once every connection but the reading's own is closed (and only the
    working administrators are online): the harness's tables (which leave the reading's own part out), the
    channels the pools keep, then resident memory, threads, descriptors and the heap in use."""
    closed = "0:%d" % online
    assert r.h.m.wait_health(closed) == closed
    got = tables(probe)
    status, _, data = probe.call("POST", "/__e2e/fex/pools", b"{}")
    assert status == 200, (status, data)
    pooled = sum(p["openCount"] for p in json.loads(data).values())
    assert r.h.m.wait_health(closed) == closed
    got["resident"] = status_field(r.h.pid, "VmRSS:") * 1024
    got["threads"] = status_field(r.h.pid, "Threads:") - CHANNEL_THREADS * pooled
    got["descriptors"] = len(os.listdir("/proc/%d/fd" % r.h.pid)) - CHANNEL_DESCRIPTORS * pooled
    got[POOLED] = pooled
    if HEAP_PROFILE:
        rows = json.loads(r.h.m.ask("2557", timeout=60)["Msg"])
        got["heapInUse"] = round(float(rows[0]["flatPer"][:-len("MB")]) * MIB)
    return got


def at_rest(r, probe, online):
    """The figures at rest (see RESTING_PARKED)."""
    eventually(lambda: tables(probe).get("parkedThreads", 0) <= RESTING_PARKED, timeout=30, interval=0.5,
               what=lambda: "the parked threads do not end: %s" % tables(probe))
    time.sleep(SCAVENGED)
    return figures(r, probe, online)


def grown(first, now):
    """The figures that are more than their margin above their value after the first share of the run."""
    out = {}
    for name, value in now.items():
        if name in UNCOMPARED:
            continue
        if value > first.get(name, 0) + MARGINS.get(name, DEFAULT_MARGIN):
            out[name] = (first.get(name), value)
    return out


def scaled_day():
    """The counts of this run: the day, scaled by SOAK_DISPLAY (the display commands wanted) or, on the slow
    trees, by SLOW_SHARE."""
    given = os.environ.get("SOAK_DISPLAY")
    share = int(given) / DAY["display"] if given else SLOW_SHARE
    return {k: max(FORCED_EVERY, round(n * share)) for k, n in DAY.items()}


# The kinds done one after another, each by a job of its own.
IN_TURN = ("console", "login", "export")


def phases(counts, sessions):
    """The first share of every kind, then the rest: for each, the working sessions' operations (the kinds
    dealt out in turn, each session's shuffled the same way in every run), and the indexes of each kind
    IN_TURN. Every working session does every kind in the first share, and takes one channel of
    each pool there: what the worker keeps for a session's next operations is there at both readings."""
    rnd = random.Random(72)
    first = {}
    for kind, n in counts.items():
        many = sessions if kind in WORKING_KINDS else 1
        first[kind] = set(range(max(many, round(n * FIRST_SHARE))))
        first[kind] |= set([i for i in range(n) if pooled(kind, i)][:many])
    out = []
    for later in (False, True):
        def span(kind):
            return sorted(set(range(counts[kind])) - first[kind]) if later else sorted(first[kind])

        shares = [[] for _ in range(sessions)]
        for kind in WORKING_KINDS:
            # Those that take a pooled channel first, so that every session has one of each pool.
            for n, i in enumerate(sorted(span(kind), key=lambda i: not pooled(kind, i))):
                shares[n % sessions].append((kind, i))
        for share in shares:
            rnd.shuffle(share)
        out.append((shares, {kind: span(kind) for kind in IN_TURN}))
    return out


def summary(day, busy, requests, figs):
    """One line of the counts, the rates and the figures at the start, after the first share and at the end."""
    own = ["resident", "heapInUse", "threads", "descriptors", POOLED]
    names = [n for n in own if n in figs[-1]] + sorted(set(figs[-1]) - set(own))

    def shown(f, name):
        v = f.get(name)
        return "-" if v is None else "%.1f" % (v / MIB) if name in IN_BYTES else str(v)

    return "soak: %s in %.1f s (%.0f requests/s, %.0f display commands/s); %s (start/%d%%/end)" % (
        ", ".join("%d %s" % (n, k) for k, n in day.done.items()), busy, requests / busy, day.done["display"] / busy,
        ", ".join("%s%s %s" % (n, " MiB" if n in IN_BYTES else "", "/".join(shown(f, n) for f in figs))
                  for n in names), FIRST_SHARE * 100)


def ended(m, wait=0.0):
    """How the worker ended (the master's exit or signal event; waited for up to `wait` seconds), or None
    while it runs."""
    try:
        return m.wait(lambda e: e["ev"] in ("exit", "signal"), timeout=wait)
    except AssertionError:
        return None


def test_a_days_use(rig, request):
    r, m, fe = rig, rig.h.m, rig.h.fe
    counts = scaled_day()
    day = Day(r, r.server)
    working = [Browser(fe, "10.7.0.%d" % (k + 1), "h1" if k < H1_SESSIONS else "h2").login()
               for k in range(H1_SESSIONS + H2_SESSIONS)]
    pages = Browser(fe, "10.7.1.1", "h1").login()  # the console's
    pages_h2 = H2(fe, pages.ip, H2_RENEW)
    exporter = Browser(fe, "10.7.3.1", "h1").login()  # the configuration exports'
    exporter_h2 = H2(fe, exporter.ip, H2_RENEW)
    kept = working + [pages, exporter]
    online = len(kept)
    probe = Browser(fe, "10.7.2.1", "login")  # the harness's routes, on a session of its own
    figs = [figures(r, probe, online)]
    busy, requests = 0.0, next(REQUESTS)
    for n, (shares, turns) in enumerate(phases(counts, len(working))):
        # The kept sessions were used just now: the short login time-out of the part's start leaves them.
        keep(kept)
        jobs = [lambda b=b, s=s: day.working(b, s) for b, s in zip(working, shares)]
        jobs += [lambda c=turns["console"]: day.console(pages, c, pages.t, pages_h2),
                 lambda g=turns["login"], n=n: day.logins(fe, g, n),
                 lambda e=turns["export"]: day.exports(exporter, exporter_h2, e),
                 lambda n=n: day.visitors(fe, n)]
        t0 = time.monotonic()
        with day.line.run():
            day.run(jobs, beside=[day.master, lambda: day.heartbeats(kept)])
        busy += time.monotonic() - t0
        if not day.failures:
            keep(kept)  # used last after the part's logins left, which age out first
        for b in kept:
            b.close()
        pages_h2.close()
        exporter_h2.close()
        if day.failures:
            how = ended(m, wait=5)  # a worker that ended is reported a little after its connections
            raise AssertionError("%s after %s:\n%s\nthe worker's last lines:\n%s" % (
                "the worker ended (%s)" % how if how else "a wrong answer", day.done, day.failures[0],
                m.stderr()[-3000:]))
        # The visitors' sessions and the logins left have aged out: the table holds what it held at the start.
        aged = lambda: (tables(probe)["sessions"], len(oplogs(m, "SESSION_TIMEOUT")))
        want = (figs[0]["sessions"], day.done["left"])
        eventually(lambda: aged() == want, timeout=AGED_OUT, interval=0.5,
                   what=lambda: ("not aged out: (sessions, time-outs)", aged(), want))
        if n == 0:
            figs.append(at_rest(r, probe, online))
    requests = next(REQUESTS) - requests
    # Every login, logout, cut and time-out was recorded, and every logout and time-out went to the AAA service
    # (and every administrator but the kept ones is offline: the figures' health answers).
    recorded = lambda: [len(oplogs(m, k)) for k in ("LOGINSUCC", "WEB_USER_LOGOUT", "CUTDOWN")] + [
        len(m.aaa.received("AdminDownReq"))]
    want = [counts["login"] + online + day.done["left"], counts["login"] - day.forced, day.forced,
            counts["login"] - day.forced + day.done["left"]]
    eventually(lambda: recorded() == want, timeout=30, what=lambda: (recorded(), want))
    # Every master command was answered at once: no answer waited for an acknowledgement past its time (3 s; where
    # durations are scaled down, less than a loaded machine may take to carry an answer and its acknowledgement).
    # On a machine so loaded that the test itself sent an acknowledgement 2 s or more after its answer had come, the
    # line is no fault of the worker's.
    slowest = day.line.slowest()
    if TIME_SCALE == 1 and slowest < 2.0:
        assert "[channel]without finish response" not in m.written()
    print("master: the slowest acknowledgement went out %.2f s after its answer" % slowest)
    # Back at rest, within the margins of the figures after the first share.
    last = []

    def settled():
        last[:] = [figures(r, probe, online) if last else at_rest(r, probe, online)]
        return not grown(figs[1], last[0])

    try:
        eventually(settled, timeout=30, interval=0.5, what=lambda: "grown since the first share (then, now): %s; "
                   "now: %s" % (grown(figs[1], last[0]), last[0]))
    finally:
        request.node.user_properties.append(("summary", summary(day, busy, requests, figs + last)))
    assert "taskLabels" in figs[1], "the harness answers no tables (/__e2e/tables): %s" % figs[1]
    # The sessions cut off or logged out are gone (those cut off at the ageing pass after the cut).
    for b in day.ended:
        eventually(lambda: b.call("GET", "/heartbeat/?language=0", via=b.login_t)[0] == 507, timeout=30)
    assert ended(m) is None

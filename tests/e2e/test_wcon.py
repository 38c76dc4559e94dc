"""The web console through the worker (build/bin/worker-e2e for its session route) and the simulated
console (build/bin/fexsim): connect and the login text, input and polls with their answer classes,
questions, paging, the locked terminal and banner input, the flags of a single key, the line limit,
idle lines, disconnect and logout, and the request checks."""
import json
import struct
import threading
import time
import urllib.parse

import pytest

import isolated
from aaa import Netns
from fexsim import CONSOLE_LOGIN, VERSION, FexSim
from master import TIME_SCALE
from worker_e2e import Harness, read_response
from ceiling import ceiling

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl")

URL = "/webconsole.cgi"
LOST = b"2\r\n\r\nConnection lost."
TOO_MANY = b"1\r\n\r\nToo many concurrent connections."
ALREADY = b"0\r\nAlready connected."
BANNER = (b"If you want to enter more than this, use banner file instead.Input banner text, and quit with the "
          b"character '%'.")
PORT = [48000]


def conf(max_lines=2):
    c = {"WconURLList": [URL, "/webconsole2.cgi"]}
    if max_lines is not None:
        c["WconMaxLineNum"] = max_lines
    # The console's own refusal of a session that is not logged in is reached through an open page right.
    return {"WconService": c, "AdminAuthService": {"UnLoginURL": [URL]}}


@pytest.fixture
def rig(start_master, start_qodbsim):
    """start(max_lines) -> (harness, fexsim); the worker runs in a network namespace of its own with a
    configuration database that knows the virtual systems "vs1" (id 3) and "vs2" (id 4)."""
    made = []

    def start(max_lines=2, **kw):
        netns = Netns()
        db = start_qodbsim(prefix=netns.enter())
        db.cmd('vrf {"vrf_id":3,"vrf_name":"vs1"}')
        db.cmd('vrf {"vrf_id":4,"vrf_name":"vs2"}')
        h = Harness(start_master, service_conf=conf(max_lines), active=["WconService"], env=db.env(), netns=netns,
                    **kw)
        sim = FexSim(h.fex_dir)
        made.append((h, sim, netns))
        return h, sim

    yield start
    for h, sim, netns in made:
        sim.close()
        h.close()
        h.m.close()
        netns.close()


def admin(h, **values):
    v = {"vsysName": "public", "lang": "en"}
    v.update(values)
    return h.client().login(**v)


class Page:
    """One console page of a browser: its timeFlag, the fields every request carries."""

    def __init__(self, client, time_flag="1", vsys="public", language="0", path=URL):
        self.c = client
        self.fields = {"vsys": vsys, "timeFlag": time_flag, "language": language}
        self.path = path

    def request(self, method, fields=None, timeout=60):
        f = dict(self.fields)
        f.update(fields or {})
        q = urllib.parse.urlencode({k: v for k, v in f.items() if v is not None})
        path, body = (self.path + "?" + q, b"") if method == "GET" else (self.path, q.encode())
        hdrs = {"Host": "dev", "Referer": "http://dev/", "Content-Length": str(len(body)),
                "Content-Type": "application/x-www-form-urlencoded"}
        if self.c.cookie:
            hdrs["Cookie"] = self.c.cookie
        if self.c.token:
            hdrs["token"] = self.c.token
        PORT[0] += 1
        s = self.c.h.fe.connect(ip=self.c.ip, port=PORT[0])
        s.settimeout(timeout)
        try:
            s.sendall(("%s %s HTTP/1.1\r\n" % (method, path) + "".join("%s: %s\r\n" % kv for kv in hdrs.items()) +
                       "\r\n").encode() + body)
            status, h, data = read_response(s)
        finally:
            s.close()
        return status, h, data

    def post(self, **fields):
        status, h, data = self.request("POST", fields)
        assert status == 200, (status, data)
        assert h["content-type"] == ["text/plain; charset=utf-8"], h
        return data

    def connect(self):
        return self.post(act="connect")

    def send(self, cmd):
        return self.post(act="cmdsub", cmd=cmd)

    def disconnect(self):
        return self.post(act="disconnect")

    def poll(self):
        status, h, data = self.request("GET")
        assert status == 200, (status, data)
        return data

    def poll_until(self, pred, timeout=30.0):
        """Polls until an answer satisfies pred; returns the answers that carried text, in order."""
        got = []
        deadline = time.time() + ceiling(timeout)
        while True:
            a = self.poll()
            if len(a) > 1:
                got.append(a)
            if pred(a):
                return got
            assert time.time() < deadline, got
            time.sleep(0.02)

    def output_until(self, first, timeout=30.0):
        """The answers with text up to and including one that starts with the class first."""
        return self.poll_until(lambda a: len(a) > 1 and a[:1] == first, timeout)


def console_chan(sim, n=1):
    e = sim.wait_open(n)
    assert e["service"] == "console"
    return e["chan"]


def test_a_console_session(rig):
    h, sim = rig()
    p = Page(admin(h))
    assert p.connect() == b"0Connected."
    chan = console_chan(sim)
    assert p.poll() == b"0" + CONSOLE_LOGIN.encode()
    assert p.poll() == b"1"
    # A command: its echo, then the output ending at the prompt.
    assert p.send("display version\r") == b"0"
    texts = p.output_until(b"0")
    assert texts[0] == b"5display version\r"
    assert b"".join(t[1:] for t in texts) == b"display version\r\r\n" + VERSION.encode() + b"<sim>"
    assert sim.recvs(chan) == ["display version\r"]
    # Questions, paging, the locked terminal.
    for cmd, want in (("confirm\r", b"[Y/N]"), ("display more\r", b"---- More ----"),
                      ("lock\r", b"Info: The terminal is locked.")):
        assert p.send(cmd) == b"0"
        texts = p.output_until(b"1")
        assert want in texts[-1], (cmd, texts)
        assert p.poll() == b"1"
        assert p.send("y\r" if cmd == "confirm\r" else " " if cmd == "display more\r" else "\r") == b"0"
        p.output_until(b"0")
    # Banner text: the question, then empty polls "1" while the text is awaited, until a line ends "%".
    assert p.send("banner\r") == b"0"
    texts = p.output_until(b"1")
    assert BANNER in texts[-1]
    assert p.poll() == b"1"
    # An empty banner line after a single key (which clears the flags): still "1", not "4".
    assert p.send("\r") == b"0"
    p.poll_until(lambda a: a == b"5\r\n")
    assert p.poll() == b"1"
    assert p.send("hello\r") == b"0"
    p.poll_until(lambda a: a == b"5\r\n")
    assert p.poll() == b"1"
    assert p.send("world%\r") == b"0"
    p.output_until(b"0")
    # Output that goes on: "5" with the text.
    assert p.send("display endless\r") == b"0"
    texts = p.poll_until(lambda a: a.startswith(b"5") and b"endless line 2" in a)
    assert all(t[:1] == b"5" for t in texts)
    # A disconnect closes the channel; the line is gone.
    assert p.disconnect() == LOST
    assert sim.wait_close(chan) == "client"
    assert p.poll() == LOST
    assert p.send("display version\r") == LOST
    assert p.disconnect() == LOST


def test_a_single_key_clears_the_flags(rig):
    h, sim = rig()
    p = Page(admin(h))
    assert p.connect() == b"0Connected."
    chan = console_chan(sim)
    assert p.poll()[:1] == b"0"
    assert p.poll() == b"1"
    # Input that is no single key leaves the flags: polls without output answer "1".
    assert p.send("display slow 3000\r") == b"0"
    p.poll_until(lambda a: a == b"5display slow 3000\r")
    while True:
        a = p.poll()
        if len(a) == 1:
            assert a == b"1"
            break
        assert a == b"5\r\n"  # the line's end, before the output
    assert p.output_until(b"0")[-1] == b"0slow done\r\n<sim>"
    # A single key clears them: until new output comes, polls answer "0". (The key that goes on with
    # a paged display is not echoed; the continuation comes after the delay.)
    assert p.send("display more\r") == b"0"
    p.output_until(b"1")
    sim.cmd("delay 3000")
    assert p.send("\r") == b"0"
    assert p.poll() == b"0"
    texts = p.output_until(b"0")
    assert texts == [b"0\r\nmore line 2\r\n<sim>"]
    assert p.poll() == b"1"
    assert sim.recvs(chan) == ["display slow 3000\r", "display more\r", "\r"]


def test_lines_limits_and_their_ends(rig):
    h, sim = rig(max_lines=2)
    a = admin(h)
    p1, p2 = Page(a, "t1"), Page(a, "t2", path="/webconsole2.cgi")
    assert p1.connect() == b"0Connected."
    assert p1.connect() == ALREADY
    assert p2.connect() == b"0Connected."
    # The limit counts the pool's open channels.
    b = admin(h)
    p3 = Page(b, "t1")
    assert p3.connect() == TOO_MANY
    sim.sync()
    assert len(sim.of("open")) == 2
    # The service ends a line: its next poll says so, and the room is free again.
    c1 = console_chan(sim, 1)
    c2 = console_chan(sim, 2)
    p1.output_until(b"0")
    sim.cmd("quit %d bye" % c1)
    p1.poll_until(lambda a: a == b"2")
    assert p1.poll() == LOST
    assert p3.connect() == b"0Connected."
    # Logout closes the session's channels: its lines' next polls say "2".
    p2.output_until(b"0")
    assert a.post("/__e2e/logout") == {"error": ""}
    assert sim.wait_close(c2) == "client"
    p2.poll_until(lambda a: a == b"2")
    assert p2.poll() == LOST


def test_concurrent_connects_of_one_page_open_one_channel(rig):
    h, sim = rig(max_lines=5)
    p = Page(admin(h), "race")
    answers = []
    threads = [threading.Thread(target=lambda: answers.append(p.connect())) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert sorted(answers) == sorted([b"0Connected."] + [ALREADY] * 5), answers
    sim.sync()
    assert len(sim.of("open")) == 1


def test_polls_racing_a_disconnect(rig):
    h, sim = rig()
    p = Page(admin(h))
    for n in range(3):
        assert p.connect() == b"0Connected."
        chan = console_chan(sim, n + 1)
        p.output_until(b"0")
        assert p.send("display endless\r") == b"0"
        stop = threading.Event()

        # Each poller keeps its own answers in order (answers to several pollers reach them in any order)
        # and polls until it is told the line is lost.
        def poll(mine):
            while not stop.is_set():
                mine.append(p.poll())
                if mine[-1] == LOST:
                    return

        per = [[] for _ in range(4)]
        threads = [threading.Thread(target=poll, args=(mine,)) for mine in per]
        for t in threads:
            t.start()
        time.sleep(0.3)
        assert p.disconnect() == LOST
        for t in threads:
            t.join(ceiling(60))
        stop.set()
        assert sim.wait_close(chan) == "client"
        assert all(mine and mine[-1] == LOST for mine in per), per
        answers = [a for mine in per for a in mine]
        assert all(a[:1] in (b"5", b"1", b"4") or a in (b"2", LOST) for a in answers), answers
    assert p.poll() == LOST


def test_no_line_at_all_without_a_limit(rig):
    h, sim = rig(max_lines=None)
    p = Page(admin(h))
    assert p.connect() == TOO_MANY
    sim.sync()
    assert not sim.of("open")


def test_idle_lines_end_at_the_next_connect(rig):
    h, sim = rig(max_lines=2)
    a = admin(h)
    idle, busy = Page(a, "idle"), Page(a, "busy")
    assert idle.connect() == b"0Connected."
    chan = console_chan(sim)
    idle.output_until(b"0")
    assert busy.connect() == b"0Connected."
    busy.output_until(b"0")
    # The busy page keeps polling; the idle one is left for the idle time, then another page connects.
    deadline = time.time() + ceiling(30.0 / TIME_SCALE + 2)
    while time.time() < deadline:
        assert busy.poll() == b"1"
        time.sleep(0.2)
    other = Page(admin(h), "late")
    assert other.connect() == b"0Connected."
    assert sim.wait_close(chan) == "client"
    assert idle.poll() == LOST
    assert busy.poll() == b"1"


def test_request_checks(rig):
    h, sim = rig(max_lines=5, web_conf={"PostMaxMemory": 4 << 20})  # room for a cmd of more than 1 MiB
    a = admin(h)
    # (fields changed, session values, answer text)
    cases = [
        ({"cmd": "x" * (1048576 + 1), "act": "cmdsub"}, {}, b"invalid cmd length"),
        ({"timeFlag": ""}, {}, b"empty sessionId or timeFlag"),
        ({"vsys": ""}, {}, b"failure to get vsys from req"),
        ({"language": "x"}, {}, b"invalid language"),
        ({"language": "2"}, {}, b"invalid language"),
        ({"language": "1"}, {"lang": "en"}, b"invalid language"),
        ({"language": "0"}, {"lang": "zh_CN"}, b"invalid language"),
        ({"act": "open"}, {}, b"invalid act"),
    ]
    for fields, values, text in cases:
        c = admin(h, **values) if values else a
        status, _, data = Page(c, language=fields.pop("language", "1" if values.get("lang") == "zh_CN" else "0"))\
            .request("POST", dict({"act": "connect"}, **fields))
        assert (status, data) == (400, text), (fields, values)
        h.m.wait_log("[webconsole]parse err=" + text.decode())
    # Virtual systems: an unknown name; another system than the session's, refused unless the
    # session's is "public"; the channel is opened in the named system.
    status, _, data = Page(a, vsys="nope").request("POST", {"act": "connect"})
    assert (status, data) == (400, b"without vsysId, vsys=nope")
    b = admin(h, vsysName="vs1")
    status, _, data = Page(b, vsys="vs2").request("POST", {"act": "connect"})
    assert (status, data) == (400, b"invalid vsys")
    assert Page(b, vsys="vs1").connect() == b"0Connected."
    assert Page(a, "pub", vsys="vs2").connect() == b"0Connected."
    vpns = [dict(FexSim.options(e)).get(0x316) for e in sim.opens()]
    assert vpns[-2:] == [struct.pack("<I", 3), struct.pack("<I", 4)], vpns
    # A session without a vsysName, and one that has not completed its login.
    c = admin(h, vsysName=None)
    status, _, data = Page(c).request("POST", {"act": "connect"})
    assert (status, data) == (400, b"failure to get vsys from session")
    d = admin(h, loginStatus=0)
    status, _, data = Page(d).request("POST", {"act": "connect"})
    assert (status, data) == (501, b"")
    # The refusals counted by exit point of "WCON" (the master's display "250C").
    stats = json.loads(h.m.ask("250C")["Msg"])
    assert {s["ExitPoint"]: s["HitTime"] for s in stats if s["FuncName"] == "WCON"} == \
        {1: 2, 2: 1, 3: 1, 4: 1, 5: 1, 6: 1, 7: 1}, stats
    # A cmd of exactly 1 MiB is taken.
    p = Page(a)
    assert p.connect() == b"0Connected."
    assert p.send("x" * 1048576) == b"0"
    # Other methods and an empty act get an empty answer; an empty cmd is "0".
    assert p.post() == b""
    assert p.send("") == b"0"

"""Management-object channels through the worker (build/bin/worker-e2e, its test routes) and the simulated
device services (build/bin/fexsim): the OPEN records and the client hello, reuse, eviction, lifetime and
waiting, every error the services can provoke, command-line and console answers, the logout clean-up,
streamed answers and their limits, and the master's display "2510"."""
import json
import os
import socket
import struct
import threading
import time

import pytest

import isolated
from fexsim import (CLI_BANNER, CONSOLE_LOGIN, MARKER, UNKNOWN, VERSION, FexSim, get_reply, get_request, output,
                    rpc_reply, tlv)
from worker_e2e import Harness, read_response
from ceiling import eventually

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl")

NETCONF, CLI, CONSOLE = 0, 1, 2
HELLO = ('<?xml version="1.0" encoding="utf-8"?><hello xmlns="urn:ietf:params:xml:ns:netconf:base:1.0">'
         '<capabilities><capability>urn:ietf:params:netconf:base:1.0</capability></capabilities></hello>]]>]]>')
OK = {"error": ""}


def errno(code, msg):
    return json.dumps({"errorCode": code, "errorMsg": msg}, separators=(",", ":"))


E7000 = errno("7000", "pool was initialized")
E7001 = errno("7001", "pool not initialized")
E7002 = errno("7002", "unable to get available conn, the total number of connections has reached the maximum")
E7003 = errno("7003", "unable to get available conn, get connection timeout")
E7005 = errno("7005", "failure to new conn, recv connected timeout")
E7006 = errno("7006", "failure to new conn, recv unexpected msg")
E7007 = errno("7007", "failure to new conn, netconf not enable")
E7008 = errno("7008", "failure to new conn, cli not enable")
E7009 = errno("7009", "failure to new conn, invalid ctx")
E7011 = errno("7011", "failure to send, recv timeout")
E7015 = errno("7015", "conn was closed")
E7017_SIZE = errno("7017", "over chunked total size")
E7017_MSG = errno("7017", "recv unexpected msg")


@pytest.fixture
def rig(start_master):
    """start(fex=True, **Harness options) -> (harness, fexsim or None); everything ends with the test."""
    made = []

    def start(fex=True, **kw):
        h = Harness(start_master, **kw)
        sim = FexSim(h.fex_dir) if fex else None
        made.append((h, sim))
        return h, sim

    yield start
    for h, sim in made:
        if sim:
            sim.close()
        h.close()


def init(c, t, **model):
    body = {"type": t}
    if model:
        body["model"] = model
    return c.post("/__e2e/fex/init", body)


def send(c, t, content, **kw):
    body = {"type": t, "content": content}
    body.update(kw)
    return c.post("/__e2e/fex/send", body)


def conn(c, cid, op, **kw):
    body = {"id": cid, "op": op}
    body.update(kw)
    return c.post("/__e2e/fex/conn", body)


def open_conn(c, t, **kw):
    body = {"type": t}
    body.update(kw)
    r = c.post("/__e2e/fex/open", body)
    assert r["error"] == "", r
    return r["id"]


def ok(answer):
    return {"answer": answer, "error": "", "mapped": None}


def failed(err, mapped=None):
    return {"answer": {"text": ""}, "error": err, "mapped": mapped}


def cli(display, code, lines):
    return ok({"Display": display, "CmdResult": [{"Type": 70, "Length": 8, "Value": "%016x" % code},
                                                 {"Type": 71, "Length": 4, "Value": "%08x" % lines}], "code": code})


def u32(v):
    return struct.pack("<I", v)


def ip4(a, b, c, d):
    return struct.pack("<I", a << 24 | b << 16 | c << 8 | d) + bytes(20)


def ip6_loopback():
    return bytes(4) + bytes(15) + b"\x01" + b"\x01" + bytes(3)


def background(fn, *args, **kw):
    """Runs fn on a thread; .result() waits for what it returned."""
    box = {}

    def run():
        box["r"] = fn(*args, **kw)

    t = threading.Thread(target=run, daemon=True)
    t.start()

    class Result:
        def result(self, timeout=60):
            t.join(timeout)
            assert "r" in box, "no result"
            return box["r"]

    return Result()


def test_open_records_channel_ids_client_hello_and_the_channel_display(rig):
    h, sim = rig()
    a = h.client().login(remoteIP="::1", userName="alice", userLevel=2, userGroupId=4, destIndex=99)
    assert h.channels() == []
    for t in (NETCONF, CLI, CONSOLE):
        assert init(a, t) == OK
    assert send(a, NETCONF, get_request("1"), timeoutMs=10000) == ok({"text": get_reply("1")})
    assert send(a, CLI, "display version\n", vpnId=5) == cli("display version\r\n" + VERSION + "<sim>", 0, 1)
    open_conn(a, CONSOLE, vpnId=6)
    opens = sim.opens()
    assert [o["service"] for o in opens] == ["netconf", "cli", "console"]
    common = lambda path, cid: [  # noqa: E731
        (0, b"TOLV_FEX"), (0x301, u32(0)), (0x302, path), (0x310, u32(600000)), (0x304, u32(0)), (0x305, u32(0)),
        (0x306, u32(cid)), (2, u32(2)), (0x308, u32(4)), (0x309, u32(99)), (0x30A, b"alice"),
        (0x30B, ip4(127, 0, 0, 1)), (0x401, ip6_loopback())]
    assert FexSim.options(opens[0]) == common(b"/mnt/tmpfs/fex/netconf.sock", 0x80008020)
    assert FexSim.options(opens[1]) == common(b"/mnt/tmpfs/fex/cli.sock", 0x80008040) + [(0x316, u32(5)), (0x31A, u32(8))]
    assert FexSim.options(opens[2]) == common(b"/mnt/tmpfs/fex/cli.sock", 0x80010060) + [(0x316, u32(6))]
    # The client hello, as it stands, then the request.
    assert sim.recvs(1) == [HELLO, get_request("1")]
    assert len(HELLO.encode()) == 193
    # Another administrator from an IPv4 address.
    b = h.client().login(remoteIP="127.0.0.1", userName="bob")
    assert send(b, CLI, "display version\n")["error"] == ""
    assert FexSim.options(sim.wait_open(4))[12] == (0x401, ip4(127, 0, 0, 1))
    # The master's display: every open channel, latest update first.
    rows = h.channels()
    assert [r["LastUpdateTime"] for r in rows] == sorted([r["LastUpdateTime"] for r in rows], reverse=True)
    assert sorted((r["ChannelType"], r["ChannelId"], r["ChannelState"], r["UserName"]) for r in rows) == [
        ("NetConf", 0x80008020, "Idle", "alice"), ("WebCLI", 0x80008040, "Idle", "alice"),
        ("WebCLI", 0x80008080, "Idle", "bob"), ("WebConsole", 0x80010060, "Connected", "alice")]
    assert all(len(r["UserSessionId"]) == 32 and r["UserSessionId"].count("*") == 26 for r in rows)
    h.m.wait_log("[wcfg] WcfgDisChannel start.")


def test_reuse_eviction_and_the_newest_waiter_first(rig):
    h, sim = rig()
    a, b, c, d, e, f = (h.client().login() for _ in range(6))
    assert init(a, CLI, MaxConnSize=2, MaxWaitSize=2, WaitTimeout=30000, RecvConnTimeout=10000,
                ReadTimeOut=10000) == OK
    assert init(a, CLI) == {"error": E7000}
    for x in (a, a, b):
        assert send(x, CLI, "display version\n")["error"] == ""
    assert len(sim.opens()) == 2  # a's channel served both of its requests
    assert h.pools(a)["1"] == {"openCount": 2, "idle": 2, "waiting": 0}
    # Full with idle channels of others: the one released longest ago goes.
    assert send(c, CLI, "display version\n")["error"] == ""
    assert sim.wait_close(1) == "client"
    assert sim.closed(2) == []
    # Both channels busy: d waits, then e; f finds the wait list full.
    slow_b = background(send, b, CLI, "display slow 1500\n")
    slow_c = background(send, c, CLI, "display slow 4000\n")  # b's channel frees first
    eventually(lambda: len(sim.of("recv")) == 6)
    waiting_d = background(send, d, CLI, "display version\n", vpnId=11)
    eventually(lambda: h.pools(a)["1"]["waiting"] == 1)
    waiting_e = background(send, e, CLI, "display version\n", vpnId=12)
    eventually(lambda: h.pools(a)["1"]["waiting"] == 2)
    assert send(f, CLI, "display version\n") == failed(E7002)
    for r in (slow_b, slow_c, waiting_d, waiting_e):
        assert r.result()["error"] == ""
    vpns = [dict(FexSim.options(o)).get(0x316) for o in sim.opens()[3:]]
    assert vpns == [u32(12), u32(11)]  # the newest waiter first
    h.m.wait_log("[fex]both pool and wait queue are full")


def test_an_idle_channel_is_closed_by_the_first_get_after_its_lifetime(rig):
    h, sim = rig()
    a, b = h.client().login(), h.client().login()
    assert init(a, NETCONF, LifeTime=2000) == OK
    life = 2

    def now():
        return a.post("/__e2e/uptime")["now"]

    def wait_second(t):
        while now() < t:
            time.sleep(0.02)

    for _attempt in range(5):
        # a's channel released at a known second T.
        t0 = now()
        assert send(a, NETCONF, get_request("1"))["error"] == ""
        if now() != t0:
            continue
        sim.sync()
        a_chan = sim.of("recv")[-1]["chan"]
        wait_second(t0 + life)
        assert send(b, NETCONF, get_request("2"))["error"] == ""  # a get at T + LifeTime keeps it
        if now() != t0 + life:
            continue
        assert sim.closed(a_chan) == []
        wait_second(t0 + life + 1)
        assert send(b, NETCONF, get_request("3"))["error"] == ""  # the first get after it closes it
        assert sim.wait_close(a_chan) == "client"
        return
    pytest.fail("no attempt stayed within its second")


def test_every_error_the_services_can_provoke(rig):
    h, sim = rig(fex=False)
    a = h.client().login()
    no_group = h.client().login(userGroupId=None)
    assert send(a, CLI, "display version\n") == failed(E7001)
    assert init(a, CLI, RecvConnTimeout=500) == OK
    assert init(a, NETCONF, RecvConnTimeout=500) == OK
    assert init(a, CONSOLE, MaxConnSize=1, MaxWaitSize=1, WaitTimeout=3000, RecvConnTimeout=500) == OK
    # No service sockets yet.
    assert send(a, CLI, "display version\n") == failed(E7008)
    assert send(a, NETCONF, get_request("1")) == failed(E7007)
    sim = FexSim(h.fex_dir)
    try:
        assert send(no_group, CLI, "display version\n") == failed(E7009)
        assert sim.opens() == []
        # Handshakes that fail: no prompt, no ACCEPT, the library's time-out notice, no server hello.
        sim.cmd("prompt none")
        assert send(a, CLI, "x\n") == failed(E7005)
        sim.cmd("prompt on")
        sim.cmd("accept none")
        assert a.post("/__e2e/fex/open", {"type": CONSOLE}) == {"id": 0, "error": E7005}
        sim.cmd("accept text timeout")
        assert send(a, CLI, "x\n") == failed(E7005)
        sim.cmd("accept text connected")
        sim.cmd("hello none")
        assert send(a, NETCONF, get_request("1")) == failed(E7005)
        # The service quits during the handshake.
        n = len(sim.opens())
        pending = background(send, a, NETCONF, get_request("1"))
        chan = sim.wait_open(n + 1)["chan"]
        sim.cmd("quit %d bye" % chan)
        assert pending.result() == failed(E7006)
        sim.cmd("hello text <hello/>]]>]]>")  # any text is a server hello
        assert send(a, NETCONF, get_request("2")) == ok({"text": get_reply("2")})
        # The pool of the console: one channel, one waiter.
        held = open_conn(a, CONSOLE)
        waiter = background(a.post, "/__e2e/fex/open", {"type": CONSOLE})
        eventually(lambda: h.pools(a)["2"]["waiting"] == 1)
        assert a.post("/__e2e/fex/open", {"type": CONSOLE}) == {"id": 0, "error": E7002}
        assert waiter.result() == {"id": 0, "error": E7003}
        assert conn(a, held, "close") == OK
        # A silent service: 7011, and the pooled channel that failed is closed.
        assert send(a, CLI, "display version\n")["error"] == ""
        sim.sync()
        chan = sim.of("recv")[-1]["chan"]
        assert send(a, CLI, "display slow 3000\n", timeoutMs=300) == failed(E7011, 2)
        assert sim.wait_close(chan) == "client"
        # A send on a kept channel closed meanwhile.
        kept = open_conn(a, CLI)
        kept_chan = sim.opens()[-1]["chan"]
        sim.cmd("drop %d" % kept_chan)
        eventually(lambda: conn(a, kept, "state") == {"state": "Closed"})
        assert conn(a, kept, "send", content="display version\n") == failed(E7015)
        # Undecodable records and a NETCONF control piece are answers, not errors.
        assert send(a, CLI, "display tlv truncated\n") == ok({"text": "failure to send, invalid tlv"})
        nc = open_conn(a, NETCONF)
        nc_chan = sim.opens()[-1]["chan"]
        sim.cmd("delay 1000")
        pending = background(conn, a, nc, "send", content=get_request("3"))
        sim.wait_recv(nc_chan, 2)
        sim.cmd("piece %d control 0046" % nc_chan)
        assert pending.result() == ok({"text": "failure to send, recv unexpected msg"})
        sim.cmd("delay 0")
        # A stale socket: its file gone (2), nobody listening (111); the next failure's rescan finds the
        # service under a new name.
        os.link(os.path.join(h.fex_dir, "cli.sock"), os.path.join(h.fex_dir, "keep"))
        os.unlink(os.path.join(h.fex_dir, "cli.sock"))
        assert send(h.client().login(), CLI, "x\n")["error"] == errno("7004", "failure to new conn, err=2")
        stale = socket.socket(socket.AF_UNIX)
        stale.bind(os.path.join(h.fex_dir, "b_cli.sock"))
        stale.close()
        assert send(h.client().login(), CLI, "x\n")["error"] == errno("7004", "failure to new conn, err=2")
        assert send(h.client().login(), CLI, "x\n")["error"] == errno("7004", "failure to new conn, err=111")
        os.link(os.path.join(h.fex_dir, "keep"), os.path.join(h.fex_dir, "c_cli.sock"))
        assert send(h.client().login(), CLI, "x\n")["error"] == errno("7004", "failure to new conn, err=111")
        assert send(h.client().login(), CLI, "display version\n")["error"] == ""
        h.m.wait_log("[fex]failure to new conn, ret=111")
        assert h.m.health() is not None
    finally:
        sim.close()


def test_command_line_answers_and_console_pieces(rig):
    h, sim = rig()
    a = h.client().login()
    assert init(a, CLI) == OK
    assert init(a, CONSOLE) == OK
    prompt = "<sim>"
    cases = [
        ("display version\nfoo\ndisplay output 5\n",
         cli("display version\r\n" + VERSION + prompt + "foo\r\n" + UNKNOWN + prompt + "display output 5\r\n01234" + prompt,
             1, 3)),
        ("confirm\ny\n", cli("confirm\r\nContinue? [Y/N]:y\r\nInfo: confirmed.\r\n" + prompt, 0, 2)),
        ("confirm\r\nn\r\n", cli("confirm\r\nContinue? [Y/N]:n\r\nInfo: cancelled.\r\n" + prompt, 2, 2)),
        ("system-view\nreturn\n",
         cli("system-view\r\nEnter system view, return user view with return command.\r\n[sim]return\r\n" + prompt, 0, 2)),
        ("display tlv two\n", ok({"Display": "display tlv two\r\n" + prompt, "CmdResult": [
            {"Type": 70, "Length": 8, "Value": "%016x" % 5}, {"Type": 70, "Length": 8, "Value": "%016x" % 0},
            {"Type": 71, "Length": 4, "Value": "%08x" % 1}], "code": 5})),
        # A control piece without a result record, or an empty one, leaves the answer open.
        ("display tlv none\n", cli("display tlv none\r\n" + prompt + "Info: more\r\n" + prompt, 0, 1)),
        ("display tlv empty\n", cli("display tlv empty\r\n" + prompt, 0, 1)),
        # A result record shorter than 8 bytes ends the answer; it gives no code.
        ("display tlv short\n", ok({"Display": "display tlv short\r\n" + prompt, "CmdResult": [
            {"Type": 70, "Length": 4, "Value": "00000000"}, {"Type": 71, "Length": 4, "Value": "00000001"}],
            "code": None})),
        # The device's time-out notice is an answer; the channel is closed, so a reply still under way
        # cannot become the answer of its next request.
        ("display timeout\n", ok({"text": "timeout"})),
    ]
    for content, want in cases:
        assert send(a, CLI, content) == want, content
    assert sim.wait_close(sim.opens()[0]["chan"]) == "client"
    # A control piece beyond 65,535 bytes: every record decoded.
    big = send(a, CLI, "display tlv big\n")["answer"]
    assert big["code"] == 0 and len(big["CmdResult"]) == 72
    assert sum(4 + r["Length"] for r in big["CmdResult"][:70]) >= 70000
    # A user-view "quit" ends the channel: the answer is the close notice.
    assert send(a, CLI, "quit\n") == ok({"text": "close"})

    # The console: each piece is one value of the channel's queue.
    con = open_conn(a, CONSOLE)
    chan = sim.opens()[-1]["chan"]
    assert sim.opens()[-1]["service"] == "console"
    assert conn(a, con, "recv", timeoutMs=10000) == {"value": {"text": CONSOLE_LOGIN}}
    assert conn(a, con, "async", content="display version\r") == OK
    assert conn(a, con, "recv", timeoutMs=10000) == {"value": {"text": "display version\r"}}
    assert conn(a, con, "recv", timeoutMs=10000) == {"value": {"text": "\r\n" + VERSION + prompt}}
    sim.cmd("piece %d control 0102" % chan)
    assert conn(a, con, "recv", timeoutMs=10000) == {"value": {"bytes": "0102"}}
    assert conn(a, con, "recv", timeoutMs=100) == {"value": None}
    assert conn(a, con, "state") == {"state": "Used"}  # a console channel never finishes an exchange
    assert conn(a, con, "async", content="display endless\r") == OK
    lines = []
    while len(lines) < 3:
        v = conn(a, con, "recv", timeoutMs=10000)["value"]["text"]
        if v.startswith("endless"):
            lines.append(v)
    assert lines == ["endless line 1\r\n", "endless line 2\r\n", "endless line 3\r\n"]
    assert conn(a, con, "close") == OK
    assert sim.wait_close(chan) == "client"
    assert sim.wait_close(sim.opens()[1]["chan"]) == "sim"  # the channel that quit


def test_logout_and_destruction_close_only_that_sessions_channels(rig):
    h, sim = rig()
    a, b, c, d = (h.client().login() for _ in range(4))
    d.login(loginStatus=2)  # not logged in
    assert init(a, CLI) == OK
    chans = {}
    for name, x in (("a", a), ("b", b), ("c", c), ("d", d)):
        assert send(x, CLI, "display version\n")["error"] == ""
        open_conn(x, CLI)
        chans[name] = [o["chan"] for o in sim.opens()[-2:]]
    assert h.pools(a)["1"]["openCount"] == 8
    assert a.post("/__e2e/logout") == OK
    for ch in chans["a"]:
        assert sim.wait_close(ch) == "client"
    assert h.pools(a)["1"]["openCount"] == 6
    # The session opens nothing more after its logout.
    opens = len(sim.opens())
    assert send(a, CLI, "display version\n") == failed(E7009)
    assert len(sim.opens()) == opens
    # Destroying a logged-in session closes its channels; a session that is not logged in keeps them.
    c.destroy()
    d.destroy()
    for ch in chans["c"]:
        assert sim.wait_close(ch) == "client"
    eventually(lambda: h.pools(b)["1"]["openCount"] == 4)
    for ch in chans["b"] + chans["d"]:
        assert sim.closed(ch) == []


def test_streamed_netconf_replies_are_one_json_string(rig):
    h, sim = rig()
    a = h.client().login()
    assert init(a, NETCONF, ReadTimeOut=10000) == OK
    size = 57  # 1-, 2-, 3- and 4-byte characters, cut at every position by the small pieces
    for n, chunk in enumerate((1, 2, 3, 5, 7, 4096)):
        sim.cmd("chunk %d" % chunk)
        mid = "m%d" % n
        body, outcome = a.streamed("/__e2e/fex/send", {"type": NETCONF, "content": get_request(mid, size),
                                                      "chunked": True})
        assert outcome == ok({"empty": True}), chunk
        assert body.endswith(b"\n")
        assert json.loads(body) == get_reply(mid, size)[:-len(MARKER)], chunk
    # A reply in one piece counts against the limit too.
    body, outcome = a.streamed("/__e2e/fex/send", {"type": NETCONF, "content": get_request("big", size), "chunked": True,
                                                  "limit": 100})
    assert outcome == {"answer": {"text": ""}, "error": E7017_SIZE, "mapped": 1} and body == b""
    # An empty first piece opens the string once.
    sim.cmd("chunk 11")
    nc = open_conn(a, NETCONF)
    chan = sim.opens()[-1]["chan"]
    sim.cmd("delay 500")
    pending = background(a.streamed, "/__e2e/fex/conn", {"id": nc, "op": "chunked", "content": get_request("e", size)})
    sim.wait_recv(chan, 2)
    sim.cmd("piece %d text " % chan)
    body, outcome = pending.result()
    assert outcome == ok({"empty": True})
    assert json.loads(body) == get_reply("e", size)[:-len(MARKER)]
    # A control piece inside a stream fails it (7017, 5).
    pending = background(a.streamed, "/__e2e/fex/conn", {"id": nc, "op": "chunked", "content": get_request("f", 500)})
    sim.wait_recv(chan, 3)
    sim.cmd("piece %d text <partial" % chan)
    sim.cmd("piece %d control 00" % chan)
    body, outcome = pending.result()
    assert outcome == {"answer": {"text": ""}, "error": E7017_MSG, "mapped": 5}
    sim.cmd("delay 0")
    # A marker split over pieces ends nothing: the read time-out does (2).
    sim.cmd("split-marker on")
    body, outcome = a.streamed("/__e2e/fex/send", {"type": NETCONF, "content": get_request("s", size), "chunked": True,
                                                  "timeoutMs": 1000})
    assert outcome == {"answer": {"text": ""}, "error": E7011, "mapped": 2}
    assert get_reply("s", size).encode().startswith(json.loads(body + b'"').encode())


def test_streamed_command_line_output_is_byte_exact_within_its_limit(rig):
    h, sim = rig()
    a = h.client().login()
    assert init(a, CLI) == OK
    sim.cmd("chunk 1000")
    n = 100000
    full = b"display output %d\r\n" % n + output(n) + b"<sim>"
    body, outcome = a.streamed("/__e2e/fex/send", {"type": CLI, "content": "display output %d\n" % n, "chunked": True})
    assert outcome == ok({"empty": True})
    assert body == full
    # A limit equal to the output passes; one byte less fails with 7017 after a prefix within it.
    body, outcome = a.streamed("/__e2e/fex/send", {"type": CLI, "content": "display output %d\n" % n, "chunked": True,
                                                  "limit": len(full)})
    assert outcome == ok({"empty": True}) and body == full
    body, outcome = a.streamed("/__e2e/fex/send", {"type": CLI, "content": "display output %d\n" % n, "chunked": True,
                                                  "limit": len(full) - 1})
    assert outcome == {"answer": {"text": ""}, "error": E7017_SIZE, "mapped": 1}
    assert len(body) <= len(full) - 1 and full.startswith(body)
    # A stream that times out: nothing reaches that response afterwards, and the channel answers a
    # later plain exchange normally.
    kept = open_conn(a, CLI)
    body, outcome = a.streamed("/__e2e/fex/conn", {"id": kept, "op": "chunked", "content": "display slow 1500\n",
                                                  "timeoutMs": 300})
    assert outcome == {"answer": {"text": ""}, "error": E7011, "mapped": 2}
    assert body == b"display slow 1500\r\n"
    eventually(lambda: len([r for r in h.m.logs() if "[fex]chunked piece dropped" in r["Content"]]) >= 2)
    assert conn(a, kept, "send", content="display version\n") == cli("display version\r\n" + VERSION + "<sim>", 0, 1)
    # The browser goes away mid-stream: the exchange fails and its channel is closed.
    before = len(sim.opens())
    gone = h.client().login()
    s = h.fe.connect(ip=gone.ip, port=47000)
    body = json.dumps({"type": CLI, "content": "display output 30000000\n", "chunked": True}).encode()
    s.sendall(b"POST /__e2e/fex/send HTTP/1.1\r\nHost: dev\r\nReferer: http://dev/\r\nCookie: %s\r\n"
              b"Content-Length: %d\r\n\r\n" % (gone.cookie.encode(), len(body)) + body)
    s.recv(65536)
    s.close()
    chan = sim.wait_open(before + 1)["chan"]
    assert sim.wait_close(chan, timeout=60) == "client"
    assert send(a, CLI, "display version\n")["error"] == ""


def test_peer_texts_with_percent_signs_are_logged_as_text(rig):
    h, sim = rig()
    a = h.client().login()
    assert init(a, CLI) == OK
    kept = open_conn(a, CLI)
    chan = sim.opens()[-1]["chan"]
    sim.cmd("quit %d 100%%s%%d%%n down" % chan)
    assert sim.wait_close(chan) == "sim"
    rec = h.m.wait_log("quit: 100%s%d%n down")
    assert rec["Level"] == "Info"
    eventually(lambda: conn(a, kept, "state") == {"state": "Closed"})
    assert h.pools(a)["1"]["openCount"] == 0

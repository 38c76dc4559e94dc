"""The web command line through the worker (build/bin/worker-e2e for its session route): the scripts
that reach the simulated command-line service (build/bin/fexsim), the replies, grouped sending, the
request checks and the limits; virtual systems are rows of the simulated database (build/bin/qodbsim)."""
import json
import threading
import time
import urllib.parse

import pytest

import isolated
from aaa import Netns
from fexsim import FexSim
from master import TIME_SCALE
from worker_e2e import Harness, read_response

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl")

PATH = "/webcli.cgi"
RULES = {"echo": "session", "display": 1}
ADMIN = {"vsysName": "public", "lang": "zh_CN"}
VRFS = ['vrf {"vrf_id":3,"vrf_name":"red"}', 'vrf {"vrf_id":4,"vrf_name":"blue"}']


def errno_json(code, msg):
    return json.dumps({"errorCode": code, "errorMsg": msg}, separators=(",", ":")).encode()


class Rig:
    """A worker with the web command line (and the gateway, which sets its virtual-system switch), the
    database simulator with two virtual systems, and fexsim."""

    def __init__(self, start_master, start_qodbsim, wcli=None, gateway=True, fexsim=True):
        self.netns = Netns()
        self.db = start_qodbsim(prefix=self.netns.enter(), script=VRFS)
        conf = {"WCLIService": dict({"WCliServePath": [PATH], "ReplaceCmdMap": RULES}, **(wcli or {})),
                # The command line's own refusal of a login still under way is reached through an
                # open page right.
                "AdminAuthService": {"ChallengeURLList": [PATH]}}
        active = ["WCLIService"]
        if gateway:
            conf["WebRpcService"] = {"CheckVsysEnable": False}
            active.append("WebRpcService")
        self.h = Harness(start_master, service_conf=conf, active=active, env=self.db.env(), netns=self.netns)
        self.fx = FexSim(self.h.fex_dir) if fexsim else None

    def admin(self, **values):
        v = dict(ADMIN)
        v.update(values)
        return self.h.client().login(**v)

    def recv_count(self):
        self.fx.sync()
        return len(self.fx.of("recv"))

    def close(self):
        if self.fx:
            self.fx.close()
        self.h.close()
        self.h.m.close()
        self.netns.close()


@pytest.fixture
def rig(start_master, start_qodbsim):
    made = []

    def start(**kw):
        r = Rig(start_master, start_qodbsim, **kw)
        made.append(r)
        return r

    yield start
    for r in made:
        r.close()


_port = [47000]


def send_form(c, fields, path=PATH, query=""):
    """Posts the fields (a list of pairs, or a dict) form-encoded as a page does; returns the open socket."""
    body = urllib.parse.urlencode(fields).encode()
    hdrs = {"Host": "dev", "Referer": "http://dev/", "Content-Length": str(len(body)),
            "Content-Type": "application/x-www-form-urlencoded"}
    if c.cookie:
        hdrs["Cookie"] = c.cookie
    if c.token:
        hdrs["token"] = c.token
    _port[0] += 1
    s = c.h.fe.connect(ip=c.ip, port=_port[0])
    s.settimeout(120)
    s.sendall(("POST %s%s HTTP/1.1\r\n" % (path, query) + "".join("%s: %s\r\n" % kv for kv in hdrs.items()) +
               "\r\n").encode() + body)
    return s


def post(c, fields, **kw):
    """(status, body) of one request."""
    s = send_form(c, fields, **kw)
    try:
        status, hdrs, body = read_response(s)
    finally:
        s.close()
    if status in (200, 400, 570, 572) and body:
        assert hdrs["content-type"] == ["text/html; charset=utf-8"], hdrs
    return status, body


def form(*cmds, count=None, lang="1", vsys="public", **extra):
    """The fields of a request: cmds are texts or dicts of the command's fields ("cmd", "view", "viewtpl",
    "vsys", "excepterr", "confirm" list)."""
    f = {"_count": str(len(cmds)) if count is None else count, "_lang": lang}
    if vsys is not None:
        f["_vsys"] = vsys
    for i, c in enumerate(cmds):
        c = {"cmd": c} if isinstance(c, str) else c
        for k, v in c.items():
            if k == "confirm":
                for j, a in enumerate(v):
                    f["_confirm%d_%d" % (i, j)] = a
            else:
                f["_%s%d" % (k, i)] = v
    f.update(extra)
    return f


def test_scripts_as_the_service_receives_them(rig):
    r = rig()
    root = r.admin(loginExtendData={"uid": "alice"})
    red = r.admin(vsysName="red", vsysID=3)
    cases = [
        ("one view for two commands", root,
         form({"cmd": "echo a", "view": "system-view?AAA"}, {"cmd": "echo b", "view": "system-view?AAA"}),
         "return\nsystem-view\nAAA\necho a\necho b\n", b"1\r\necho a\r\na\r\n[sim-AAA]echo b\r\nb\r\n[sim-AAA]"),
        ("another virtual system", root,
         form({"cmd": "echo a", "view": "aaa"}, "echo b", {"cmd": "echo c", "view": "system-view"}, vsys="red"),
         "return\nsystem\nswitch vsys red\nsystem-view\nAAA\necho a\necho b\n"
         "return\nsystem\nswitch vsys red\nsystem-view\necho c\n", None),
        ("a view entered by the previous command", root,
         form({"cmd": "AAA", "view": "system-view"}, {"cmd": "echo b", "view": "system-view?AAA"}),
         "return\nsystem-view\nAAA\necho b\n", b"1\r\nAAA\r\n[sim-AAA]echo b\r\nb\r\n[sim-AAA]"),
        ("templates", root,
         form({"cmd": "echo a", "view": "aaa"}, {"cmd": "echo b", "view": "diagnose"}),
         "return\nsystem-view\nAAA\necho a\nreturn\nsystem-view\ndiagnose\necho b\n", None),
        ("an empty slot keeps the inherited view", root,
         form({"cmd": "echo a", "view": "aaa"}, {"cmd": " ", "view": "diagnose"}, "  echo c"),
         "return\nsystem-view\nAAA\necho a\necho c\n", None),
        ("confirmation answers", root,
         form({"cmd": "confirm", "confirm": ["y", "", "n"]}, "echo b"), "return\nconfirm\ny\necho b\n",
         b"1\r\nconfirm\r\nContinue? [Y/N]:y\r\nInfo: confirmed.\r\n<sim>echo b\r\nb\r\n<sim>"),
        ("placeholders", root,
         form("echo <placeholder>uid</placeholder>", "echo <placeholder>nobody</placeholder>",
              "display <placeholder>uid</placeholder>"),
         "return\necho alice\necho <placeholder>nobody</placeholder>\ndisplay <placeholder>uid</placeholder>\n",
         (b"0\r\necho alice\r\nalice\r\n<sim>echo <placeholder>nobody</placeholder>\r\n",)),
        ("the diagnose template outside public", red,
         form({"cmd": "echo a", "view": "diagnose"}, vsys="red"), "return\nsystem-view\ndiagnose\necho a\n",
         b"1\r\necho a\r\na\r\n[sim-diagnose]"),
    ]
    for name, c, fields, script, reply in cases:
        n = r.recv_count()
        status, body = post(c, fields)
        assert status == 200, (name, status, body)
        assert r.fx.wait(lambda e: e["ev"] == "recv", after=n)["text"] == script, name
        assert r.recv_count() == n + 1, name
        if isinstance(reply, tuple):  # a beginning
            assert body.startswith(reply[0]), (name, body)
        elif reply is not None:
            assert body == reply, (name, body)
        else:
            assert body.startswith(b"1\r\necho "), (name, body)


def test_replies(rig):
    r = rig()
    a = r.admin()
    n = r.recv_count()
    assert post(a, form("", " ", count="2")) == (200, b"1")
    assert post(a, form(count="0")) == (200, b"1")
    assert r.recv_count() == n
    assert post(a, form({"cmd": "echo hello", "view": "aaa"})) == (200, b"1\r\necho hello\r\nhello\r\n[sim-AAA]")
    assert post(a, form("echo a", "fail 2 bad", "echo c")) == (
        200, b"0\r\necho a\r\na\r\n<sim>fail 2 bad\r\nbad\r\n<sim>echo c\r\nc\r\n<sim>")
    assert post(a, form("display cursor")) == (200, b"1\r\ndisplay cursor\r\ncursor\r\n<sim>")
    # The output of the script before the first command (the return, views) is cut off.
    assert post(a, form({"cmd": "echo x", "view": "system-view"}, vsys="red"))[1] == b"1\r\necho x\r\nx\r\n[sim]"
    # Commands that end the device session close their pooled channel after the answer.
    n = r.recv_count()
    assert post(a, form("ftp"))[1] == b"1\r\nftp\r\nInfo: ftp client ready.\r\n<sim>"
    chan = r.fx.wait(lambda e: e["ev"] == "recv", after=n)["chan"]
    assert r.fx.wait_close(chan) == "client"
    n = r.recv_count()
    assert post(a, form("echo a", "ftp "))[1].startswith(b"0\r\n")
    chan = r.fx.wait(lambda e: e["ev"] == "recv", after=n)["chan"]
    assert post(a, form("echo b"))[1] == b"1\r\necho b\r\nb\r\n<sim>"
    assert r.fx.wait(lambda e: e["ev"] == "recv", after=n + 1)["chan"] == chan  # the same channel, reused
    assert r.fx.closed(chan) == []
    for cmd in ("cd slave#flash:/", "rsa peer-public-key k1"):
        n = r.recv_count()
        assert post(a, form(cmd))[1].startswith(b"1\r\n" + cmd.encode())
        assert r.fx.wait_close(r.fx.wait(lambda e: e["ev"] == "recv", after=n)["chan"]) == "client"


def group_recvs(r, n):
    """The scripts received on the channel of the n-th open (from 1), with their times."""
    chan = r.fx.wait_open(n)["chan"]
    assert r.fx.wait_close(chan) == "client"  # the kept channel is closed at the end
    return [(e["text"], e["ms"]) for e in r.fx.of("recv") if e["chan"] == chan]


def test_grouped_sending(rig):
    r = rig()
    a = r.admin()
    head = b"echo a\r\na\r\n<sim>\nfail 3 boom\r\nboom\r\n<sim>\n"
    opens = len(r.fx.opens())
    for excepterr, reply, sent in (
            ('["*"]', b"1\r\n" + head + b"echo c\r\nc\r\n<sim>\n", 3),
            ('["boom"]', b"1\r\n" + head + b"echo c\r\nc\r\n<sim>\n", 3),
            ('["nomatch"]', b"0\r\n" + head, 2),
            ("[]", b"0\r\n" + head, 2)):
        status, body = post(a, form("echo a", {"cmd": "fail 3 boom", "excepterr": excepterr}, "echo c"))
        assert (status, body) == (200, reply), excepterr
        opens += 1
        got = group_recvs(r, opens)
        assert [t for t, _ in got] == ["return\necho a\n", "fail 3 boom\n", "echo c\n"][:sent], excepterr
        for (_, before), (_, after) in zip(got, got[1:]):
            assert after - before >= 200 / TIME_SCALE, got
    # A failure without a list of its own stops the sending.
    status, body = post(a, form("fail 4 x", {"cmd": "echo b", "excepterr": '["*"]'}))
    assert (status, body) == (200, b"0\r\nfail 4 x\r\nx\r\n<sim>\n")
    opens += 1
    assert [t for t, _ in group_recvs(r, opens)] == ["return\nfail 4 x\n"]
    # A view and answers go with their group; a group that fails with a bad answer ends the sending with
    # the channel's error, and the channel is closed all the same.
    status, body = post(a, form({"cmd": "confirm", "view": "aaa", "confirm": ["y"], "excepterr": '["*"]'},
                                {"cmd": "display timeout", "excepterr": '["*"]'}, "echo c"))
    assert (status, body) == (572, errno_json("7011", "failure to send, recv timeout"))
    opens += 1
    assert [t for t, _ in group_recvs(r, opens)] == ["return\nsystem-view\nAAA\n", "confirm\ny\n", "display timeout\n"]


def test_request_checks(rig):
    r = rig()
    root = r.admin()
    en = r.admin(lang="en")
    red = r.admin(vsysName="red", vsysID=3)
    novsys = r.admin(lang="en", vsysID=None)
    not_a_number = b"The '_count' filed of the request param is not a number"
    exceeds = b"The '_count' filed exceeds max number"
    lines = "\n".join(["echo a"] * 2500)
    cases = [
        ("no _count", root, {"_lang": "1", "_vsys": "public", "_cmd0": "echo a"}, 400, not_a_number),
        ("_count not a number", root, form("echo a", count="1x"), 400, not_a_number),
        ("_count -1", root, form("echo a", count="-1"), 400, exceeds),
        ("_count 2501", root, form("echo a", count="2501"), 400, exceeds),
        ("_count 2500", root, form("echo a", count="2500"), 200, None),
        ("_count with a sign", root, form("echo a", count="+1"), 200, None),
        ("2500 lines in one command", root, form(lines), 200, None),
        ("2500 lines and one more", root, form(lines, "echo b"), 400, exceeds),
        ("2501 lines in one command", root, form(lines + "\necho b"), 400, exceeds),
        ("_lang not a number", root, form("echo a", lang="zh"), 400,
         b"The '_lang' filed of the request param is not a number"),
        ("unknown _vsys", root, form("echo a", vsys="nosuch"), 400, b"Get vsysId by vsysName error"),
        ("no _vsys: public while the gateway's switch is off", root, form("echo a", vsys=None), 200,
         b"1\r\necho a\r\na\r\n<sim>"),
        ("language", en, form("echo a"), 400, b"The value of the request parameter field Lang is illegal!\r\n"),
        ("language and more", en, form({"cmd": "dis th", "view": "hidecmd"}), 400,
         b"The value of the request parameter field Lang is illegal!\r\n"
         b"The value of the request parameter field cmd is not support dis this!"
         b"The value of the request parameter field view is not support hidecmd! and cmd is:dis th\r\n"),
        ("english page", en, form("echo a", lang="0"), 200, None),
        ("another virtual system", red, form("echo a", vsys="blue"), 400,
         b"The value of the request parameter field vsys is illegal!\r\n"),
        ("a command's unknown virtual system", root, form("echo a", {"cmd": "echo b", "vsys": "nosuch"}), 400,
         b"The value of the request parameter field cmd vsys is not exist! and cmd is:echo b\r\n"),
        ("a command's other virtual system", red,
         form({"cmd": "echo b", "vsys": "blue"}, {"cmd": "echo c", "vsys": "nosuch"}, vsys="red"), 400,
         b"The value of the request parameter field vsys is illegal! and cmd is:echo b\r\n"),
        ("a root session may act for any", root, form({"cmd": "echo b", "vsys": "blue"}, vsys="red"), 200, None),
        ("display this", root, form("echo a", "d th"), 400,
         b"The value of the request parameter field cmd is not support dis this!"),
        ("display this and more words", root, form("display this interface"), 200, None),
        ("display this with two blanks", root, form("display  this"), 200, None),
        ("hidecmd view", root, form({"cmd": "echo a", "view": "hidecmd"}, {"cmd": "echo b", "view": "hidecmd"}), 400,
         b"The value of the request parameter field view is not support hidecmd! and cmd is:echo a\r\n"
         b"The value of the request parameter field view is not support hidecmd! and cmd is:echo b\r\n"),
        ("hidecmd template field", root, form({"cmd": "echo a", "viewtpl": "hidecmd"}), 400,
         b"The value of the request parameter field viewtpl is not support hidecmd! and cmd is:echo a\r\n"),
        ("the diagnose template outside public", red, form({"cmd": "echo a", "view": "diagnose"}, vsys="red"), 200, None),
        ("a NUL in a command", root, form("echo a\0b"), 400,
         b"The value of the request parameter field cmd is illegal!\r\n"),
        ("a NUL in an answer, after the other messages", en, form({"cmd": "confirm", "confirm": ["y\0"]}), 400,
         b"The value of the request parameter field Lang is illegal!\r\n"
         b"The value of the request parameter field cmd is illegal!\r\n"),
        ("a NUL in a view", root, form({"cmd": "echo a", "view": "system-view\0x"}), 400,
         b"The value of the request parameter field cmd is illegal!\r\n"),
        ("no vsysID in the session", novsys, form({"cmd": "d th", "view": "hidecmd"}), 400, b"nil value to key"),
    ]
    for name, c, fields, status, body in cases:
        n = r.recv_count()
        got = post(c, fields)
        assert got[0] == status, (name, got)
        if body is not None:
            assert got[1] == body, (name, got)
        if status == 400:
            assert r.recv_count() == n, name
    # A login still under way (status 3): as without a session.
    assert post(r.admin(loginStatus=3), form("echo a")) == (571, b"")
    assert post(root, form("echo a")) == (200, b"1\r\necho a\r\na\r\n<sim>")


def test_channel_errors(rig):
    r = rig(fexsim=False)
    a = r.admin()
    # No command-line service: the channel's error as JSON.
    assert post(a, form("echo a")) == (572, errno_json("7008", "failure to new conn, cli not enable"))
    r.fx = FexSim(r.h.fex_dir)
    assert post(a, form("display timeout")) == (572, errno_json("7011", "failure to send, recv timeout"))
    # An answer that is no command-line answer.
    assert post(a, form("display tlv truncated")) == (572, b"failure to parse response")
    r.h.m.wait_log("[webcli]failure to parse response, original=text")
    # The channel closed while the answer is awaited.
    n = r.recv_count()
    s = send_form(a, form("display slow 600000"))
    chan = r.fx.wait(lambda e: e["ev"] == "recv", after=n)["chan"]
    r.fx.cmd("drop %d" % chan)
    status, _, body = read_response(s)
    s.close()
    assert (status, body) == (572, errno_json("7015", "conn was closed"))
    assert post(a, form("echo a")) == (200, b"1\r\necho a\r\na\r\n<sim>")


def test_flow_limit(rig):
    r = rig(wcli={"MaxConcurrency": 1}, gateway=False)
    a = r.admin()
    # Without the gateway the virtual-system switch stays on: the request must name its system.
    assert post(a, form("echo a", vsys=None)) == (400, b"Get vsysId by vsysName error")
    assert post(a, form("echo a", vsys=None, _vsys="public")) == (200, b"1\r\necho a\r\na\r\n<sim>")
    # An aborted request gives its permit back.
    assert post(r.admin(loginStatus=3), form("echo a")) == (571, b"")
    n = r.recv_count()
    slow = send_form(a, form("display slow 600000"))
    chan = r.fx.wait(lambda e: e["ev"] == "recv", after=n)["chan"]
    started = time.monotonic()
    assert post(r.admin(), form("echo b")) == (570, b"")
    assert time.monotonic() - started >= 15 / TIME_SCALE - 0.5
    r.h.m.wait_log("[webcli]flow limit")
    r.fx.cmd("drop %d" % chan)
    assert read_response(slow)[0] == 572
    slow.close()
    assert post(a, form("echo c")) == (200, b"1\r\necho c\r\nc\r\n<sim>")


def test_pool_limit(rig):
    r = rig(wcli={"MaxConcurrency": 100})
    a = r.admin()
    # The 32 channels of the pool kept by the test, 50 requests waiting: the next finds no room.
    kept = [a.post("/__e2e/fex/open", {"type": 1}) for _ in range(32)]
    assert all(k["error"] == "" for k in kept), kept
    results = []
    # A session has at most 32 connections: each waiting request is another administrator's.
    waiters = [threading.Thread(target=lambda c: results.append(post(c, form("echo w"))), args=(r.admin(),))
               for _ in range(50)]
    for t in waiters:
        t.start()
    deadline = time.monotonic() + 60
    while r.h.pools(a)["1"]["waiting"] < 50:
        assert time.monotonic() < deadline, r.h.pools(a)
        time.sleep(0.01)
    assert post(a, form("echo x")) == (570, errno_json(
        "7002", "unable to get available conn, the total number of connections has reached the maximum"))
    for k in kept:
        assert a.post("/__e2e/fex/conn", {"id": k["id"], "op": "close"}) == {"error": ""}
    for t in waiters:
        t.join()
    # Each waiter runs once a channel is free, unless its wait for one (60 s, scaled in test builds)
    # ran out first.
    timed_out = (572, errno_json("7003", "unable to get available conn, get connection timeout"))
    assert len(results) == 50 and set(results) <= {(200, b"1\r\necho w\r\nw\r\n<sim>"), timed_out}, results
    assert post(a, form("echo y")) == (200, b"1\r\necho y\r\ny\r\n<sim>")

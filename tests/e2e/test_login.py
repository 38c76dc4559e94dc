"""Administrator login end to end: a browser (the front-end client) posts its credentials, the worker
relays them to the simulated AAA service and answers from its verdict; the security filters (Referer,
token, client address) and the captcha guard the way there. Assertions are on the answers, on what the
AAA service received and on the operation-log and log records the master received."""
import base64
import itertools
import json
import shutil
import struct
import threading
import time
import zlib

import pytest

import isolated
from master import EMULATED, TIME_SCALE
from test_auth_state import EVERY_FIELD
from test_web import FrontEnd, request
from ceiling import eventually

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl")

PAVO = '<html><script>var msgFlag = ""; var pwdChange = 0;</script></html>'
# Before a login a browser reaches only the login, cloud, captcha and account routes; a challenge
# pending only its answer, a password change pending only the change; the logout is open in all.
WHITE_LISTS = dict(UnLoginURL=["/login.html", "/login", "/qzlogin", "/default.html", "/cloud", "/captche/",
                               "/initaccount", "/logout.html", "/logout"],
                   ChallengeURLList=["/challenge", "/logout.html", "/logout"],
                   FirstLoginURL=["/modifypwd", "/logout.html", "/logout"])
AUTH = dict(EVERY_FIELD, PavolinePage=PAVO, TotalMaxOnlineNum=0, **WHITE_LISTS,
            LoginPermRule={"WhitelistEnable": False, "LevelWhitelist": [], "UgWhitelist": [],
                           "BlacklistEnable": True, "LevelBlacklist": ["0"], "UgBlacklist": []})
SECURITY = {
    # The login routes, the captcha and the cloud entry need no token; "/modify..." neither, but for the
    # password change, which always needs it (whatever the letter case of the request).
    "TokenCheckExceptUrl": ["^/login$", "^/captche/$", "^/qzlogin$", "^/default.html$", "^/cloud$", "^/modify"],
    "HitWhiteListButNeedCheck": ["/ModifyPwd"],
}
OPLOG = {"LOGINSUCC": 252776473, "LOGINFAIL": 252776470, "LOCK_IP": 252776479, "ILLEGAL_SESSION": 252776462,
         "WEB_USER_LOGOUT": 252776475, "CUTDOWN": 252776469, "SESSION_TIMEOUT": 252776481, "WEB_MAX_USERS": 252776478}
PORTS = itertools.count(41000)


def ipv4(text):
    return struct.unpack(">I", bytes(int(x) for x in text.split(".")))[0]


@pytest.fixture
def files():
    d = isolated.files_dir()
    yield d
    shutil.rmtree(d, ignore_errors=True)


def start(start_master, files, auth=None, **master_kw):
    conf = {"WebConf": {}, "ServiceConf": {"AdminAuthService": auth or AUTH, "SecurityService": SECURITY},
            "Active": []}
    w = isolated.start(start_master, conf, files, **master_kw)
    w.wait_socket()
    assert w.m.ask('DEBU{"debug_process":1,"debug_staticfile":0}')["Msg"] == "ok"
    return w


class Browser:
    """One browser: its client address and VPN, its session cookie and token."""

    def __init__(self, w, ip="10.1.1.1", vpn=0, devip="192.168.0.1", devport=443):
        self.fe = FrontEnd(w.root)
        self.ip, self.vpn = ip, vpn
        self.devip, self.devport = devip, devport
        self.cookie = self.token = None

    def send(self, path, method="POST", body=b"", headers=None, timeout=60):
        h = {"Cookie": self.cookie, "token": self.token}
        h.update(headers or {})
        s = self.fe.connect(ip=self.ip, port=next(PORTS), vpn=self.vpn, devip=self.devip, devport=self.devport)
        s.settimeout(timeout)
        try:
            got = request(s, path, method, h, body)
        finally:
            s.close()
        if got is None:  # closed without an answer
            return None, {}, b""
        status, hdrs, data = got
        for c in hdrs.get("set-cookie", []):
            pair = c.split(";")[0]
            if pair.startswith("SESSIONID="):
                self.cookie = None if pair == "SESSIONID=deleted" else pair
        return status, hdrs, data

    def login(self, user="admin", password="Admin@123", path="/login", timeout=60, **more):
        status, hdrs, data = self.send(path, body=json.dumps(dict(username=user, password=password, **more)).encode(),
                                       timeout=timeout)
        answer = json.loads(data) if status == 200 and data else data
        if isinstance(answer, dict) and answer.get("kroyToken"):
            self.token = answer["kroyToken"]
        return status, answer


def oplogs(m, name):
    """The texts of every operation-log record of the mnemonic, in order."""
    out = []
    for e in m.of("oplog"):
        rec = json.loads(e["data"])
        if rec["infoId"] == OPLOG[name]:
            out.append([c["msgString"] for c in rec["msgContent"]])
    return out


def wait_oplog(m, name, want, timeout=10.0):
    eventually(lambda: want in oplogs(m, name), timeout, what=lambda: (name, want, oplogs(m, name)))


def logins(aaa, user=None):
    return [e["fields"] for e in aaa.received("AdminAuthenReq") if user is None or e["fields"]["user_name"] == user]


def wait_logins(aaa, n, timeout=30):
    """The requests of the first n logins the AAA service received."""
    aaa.wait_recv("AdminAuthenReq", count=n, timeout=timeout)
    return logins(aaa)


def acks(aaa, user):
    """The verdicts the AAA service sent for the user (once the first was sent)."""
    aaa.wait(lambda e: e["ev"] == "send" and e["msg"] == "AdminAuthenAck" and e["fields"]["user_name"] == user)
    return [e["fields"] for e in aaa.sent("AdminAuthenAck") if e["fields"]["user_name"] == user]


def everything(m):
    """Every text the worker gave the master (records, answers, log lines) and its standard error."""
    return m.stderr() + "".join(e.get("data", "") for e in list(m.events))


def session_row(m, ip):
    """The master's session display row of the (only) session of the client address."""
    rows = [r for r in json.loads(m.ask("2DA6")["Msg"]) if r["SourceIp"] == ip]
    assert len(rows) == 1, rows
    return rows[0]


def oplog_option(m, name, want):
    """The operator ("msgOption") of the first operation-log record of the mnemonic with those texts."""
    for e in m.of("oplog"):
        rec = json.loads(e["data"])
        if rec["infoId"] == OPLOG[name] and [c["msgString"] for c in rec["msgContent"]] == want:
            return rec["msgOption"]
    raise AssertionError((name, want, oplogs(m, name)))


def link_down(m, timeout=10.0):
    """Waits until the worker saw the AAA link end: by the hang-up or by the end of its stream,
    whichever of its two watchers comes first."""
    eventually(lambda: any(line in m.written() for line in ("Mesh server hup", "[auth] mesh connection brocken")),
               timeout, what=m.written)


def downs(aaa):
    return [e["fields"] for e in aaa.received("AdminDownReq")]


def test_pass_new_session_and_cloud_entry(start_master, files):
    w = start(start_master, files)
    b = Browser(w, vpn=7)
    status, hdrs, _ = b.send("/cloud", "GET")
    assert (status, hdrs["location"]) == (302, ["/cloudredirect"])
    before = b.cookie
    assert before
    status, answer = b.login()
    assert status == 200
    assert list(answer) == ["kroyToken", "pwdChange", "code", "message"]
    assert answer["pwdChange"] == 0 and answer["code"] == "" and answer["message"] == ""
    assert len(answer["kroyToken"]) == 44 and answer["kroyToken"].isalnum()
    assert b.cookie != before
    req = wait_logins(w.m.aaa, 1)[0]
    assert (req["user_name"], req["password"], req["ipv4_addr"], req["vpn_id"]) == ("admin", "Admin@123",
                                                                                    ipv4("10.1.1.1"), 7)
    assert (req["port_type"], req["access_type"], req["dest_index"], req["is_support_vsys"]) == (5, 20, 0xFFFFFFFF, 1)
    assert req["line_index"] == req["source_index"]
    wait_oplog(w.m, "LOGINSUCC", ["admin", "10.1.1.1"])
    assert b.send("/cloud", "GET")[1]["location"] == ["/clouddefault"]
    old = Browser(w, vpn=7)
    old.cookie = before
    assert old.send("/cloud", "GET")[1]["location"] == ["/cloudredirect"]
    # The password change's entry check: refused in the logged-in state, nothing sent.
    sent = len(w.m.aaa.received())
    status, _, data = b.send("/modifypwd", body=b"{}")
    assert (status, json.loads(data)) == (200, {"kroyToken": "", "pwdChange": 0, "code": "501", "message": "fail"})
    assert len(w.m.aaa.received()) == sent
    # The logged-in session used from another address: 404, and it is gone (logged out, reason 5).
    ack = acks(w.m.aaa, "admin")[0]
    thief = Browser(w, ip="10.6.6.6", vpn=7)
    thief.cookie, thief.token = b.cookie, b.token
    assert thief.send("/modifypwd", body=b"{}")[0] == 404
    down = w.m.aaa.wait_recv("AdminDownReq")["fields"]
    assert (down["down_reason"], down["dest_index"], down["source_index"]) == (5, ack["source_index"],
                                                                                 req["source_index"])
    assert b.send("/cloud", "GET")[1]["location"] == ["/cloudredirect"]


def test_wrong_password_and_the_lock_out(start_master, files):
    w = start(start_master, files)
    aaa = w.m.aaa
    b = Browser(w, ip="10.2.2.2")
    status, answer = b.login(password="wrong")
    assert (status, answer["code"]) == (200, "508")
    wait_oplog(w.m, "LOGINFAIL", ["admin", "10.2.2.2", "Incorrect username or password"])
    # Reason 136 is written but does not count towards the lock-out.
    aaa.rule(user="admin", do="refuse", reason=136)
    assert b.login()[1]["code"] == "508"
    wait_oplog(w.m, "LOGINFAIL", ["admin", "10.2.2.2", "Account is being locked"])
    for _ in range(14):
        assert b.login(password="wrong")[1]["code"] == "508"
    assert oplogs(w.m, "LOCK_IP") == []
    assert b.login(password="wrong")[1]["code"] == "508"  # the 16th counted failure
    wait_oplog(w.m, "LOCK_IP", ["10.2.2.2", "5 minute(s)"])
    sent = len(logins(aaa))
    assert b.login()[1]["code"] == "508"
    wait_oplog(w.m, "LOGINFAIL", ["admin", "10.2.2.2", "IP is being locked"])
    assert len(logins(aaa)) == sent
    # Another address still reaches the AAA service.
    assert Browser(w, ip="10.2.2.3").login()[1]["code"] == ""
    assert len(wait_logins(aaa, sent + 1)) == sent + 1


def test_failed_attempt_leaves_a_logged_in_session_as_it_was(start_master, files):
    w = start(start_master, files)
    m, aaa = w.m, w.m.aaa
    b = Browser(w, ip="10.2.5.1")
    assert b.login("audit", "Audit@123", language="en")[1]["code"] == ""
    req = wait_logins(aaa, 1)[0]
    ack = acks(aaa, "audit")[0]
    cookie, token = b.cookie, b.token
    # Another administrator's name and a wrong password, from the logged-in session.
    assert b.login("admin", "wrong", language="zh_CN")[1]["code"] == "508"
    wait_oplog(m, "LOGINFAIL", ["admin", "10.2.5.1", "Incorrect username or password"])
    assert oplog_option(m, "LOGINFAIL", ["admin", "10.2.5.1", "Incorrect username or password"])["username"] == "audit"
    assert (b.cookie, b.token) == (cookie, token)
    row = session_row(m, "10.2.5.1")
    assert (row["Status"], row["UserName"]) == ("Logined", "audit")
    assert row["LeftTime"] > 120  # its logged-in lifetime, not the 60 s of a login under way
    # Its logout: its own user, language and index.
    status, hdrs, _ = b.send("/logout", "GET")
    assert (status, hdrs["location"]) == (302, ["/login.html?lang=en"])
    wait_oplog(m, "WEB_USER_LOGOUT", ["audit", "10.2.5.1"])
    down = aaa.wait_recv("AdminDownReq")["fields"]
    assert (down["down_reason"], down["source_index"], down["dest_index"]) == (1, req["source_index"],
                                                                               ack["source_index"])
    # A session that never logged in keeps no user either; its records name the one who tried.
    c = Browser(w, ip="10.2.5.2")
    assert c.login("admin", "wrong")[1]["code"] == "508"
    wait_oplog(m, "LOGINFAIL", ["admin", "10.2.5.2", "Incorrect username or password"])
    assert oplog_option(m, "LOGINFAIL", ["admin", "10.2.5.2", "Incorrect username or password"])["username"] == "admin"
    assert session_row(m, "10.2.5.2")["UserName"] == ""


def test_concurrent_logins_keep_the_online_limit_and_the_lock_out(start_master, files):
    """Logins waiting side by side for slow verdicts: never more passes than TotalMaxOnlineNum, never more
    failed attempts of one address than the lock-out allows."""
    w = start(start_master, files)
    m, aaa = w.m, w.m.aaa
    assert m.ask("25611")["Msg"] == "ok"  # TotalMaxOnlineNum 1
    aaa.rule(user="admin", do="answer", delay_ms=int(2500 / TIME_SCALE), times=0)  # as slow as the worker's waits
    answers = {}

    def run(b, key, kw=None):
        answers[key] = b.login(timeout=120, **(kw or {}))

    def all_at_once(jobs):
        threads = [threading.Thread(target=run, args=job, daemon=True) for job in jobs]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        return [answers[job[1]][1]["code"] for job in jobs]

    codes = all_at_once([(Browser(w, ip="10.2.6.%d" % n), n) for n in (1, 2, 3)])
    assert sorted(codes) == ["", "508", "508"], codes
    wait_oplog(m, "WEB_MAX_USERS", ["admin", "10.2.6.%d" % (codes.index("508") + 1)])
    assert m.health().endswith(":1")
    assert len(oplogs(m, "LOGINSUCC")) == 1

    # The lock-out after one failure: two wrong passwords sent together from one address (the second
    # let in by the limiter while the first still waits for its verdict) reach the AAA service once; the
    # second is refused as locked.
    assert m.ask("25610")["Msg"] == "ok"  # no online limit
    assert m.ask('055f{"retryInterval":10,"retryTime":1,"blockTime":1,"enableLock":1}')["Msg"] == "ok"
    codes = all_at_once([(Browser(w, ip="10.2.6.9"), "f%d" % n, {"password": "wrong"}) for n in range(2)])
    assert codes == ["508"] * 2
    wait_oplog(m, "LOCK_IP", ["10.2.6.9", "1 minute(s)"])
    assert len([r for r in logins(aaa) if r["ipv4_addr"] == ipv4("10.2.6.9")]) == 1
    # The record goes to the master on its own, after the answer.
    wait_oplog(m, "LOGINFAIL", ["admin", "10.2.6.9", "IP is being locked"])
    assert oplogs(m, "LOGINFAIL").count(["admin", "10.2.6.9", "IP is being locked"]) == 1


def test_verdicts_challenge_permission_other_results_and_the_link(start_master, files):
    w = start(start_master, files)
    aaa = w.m.aaa
    # A challenge: "308", a new cookie and token, no success record.
    aaa.rule(user="admin", do="challenge")
    b = Browser(w, ip="10.3.3.1")
    b.send("/cloud", "GET")
    first = b.cookie
    status, answer = b.login()
    assert (status, answer["code"]) == (200, "308")
    assert b.cookie != first and len(answer["kroyToken"]) == 44
    # A refused permission: a failure with "No permission" and a logout of that login (indexes swapped).
    aaa.cmd('account {"name":"guest","password":"Guest@123","level":0,"group":4}')
    status, answer = Browser(w, ip="10.3.3.2").login("guest", "Guest@123")
    assert answer["code"] == "508"
    wait_oplog(w.m, "LOGINFAIL", ["guest", "10.3.3.2", "No permission"])
    ack = acks(aaa, "guest")[0]
    down = aaa.wait_recv("AdminDownReq")["fields"]
    assert (down["down_reason"], down["source_index"], down["dest_index"]) == (1, ack["dest_index"],
                                                                               ack["source_index"])
    # Another result: a redirect to the login page.
    aaa.rule(user="admin", do="accept", fields={"result": 7})
    status, hdrs, _ = Browser(w, ip="10.3.3.3").send("/login", body=b'{"username":"admin","password":"Admin@123"}')
    assert (status, hdrs["location"]) == (302, ["/login.html"])
    # A prompt of no known kind: answered like an unknown answer.
    aaa.cmd('account {"name":"old","password":"Old@12345","level":3,"group":1,"state":"expired"}')
    aaa.rule(user="old", do="expired", fields={"interact_prompt": "Welcome."})
    assert Browser(w, ip="10.3.3.4").login("old", "Old@12345")[1]["code"] == "508"
    wait_oplog(w.m, "LOGINFAIL", ["old", "10.3.3.4", "Authentication time out"])
    # The verdict's values: its index is what the logout of the session names.
    aaa.rule(user="admin", do="accept",
             fields={"source_index": 777, "user_level": 3, "user_group_id": 1, "idle_timeout": 900, "authen_method": 3})
    c = Browser(w, ip="10.3.3.5")
    assert c.login()[1]["code"] == ""
    downs_before = len(downs(aaa))
    assert c.send("/modifypwd", headers={"Referer": "http://evil/"}, body=b"{}")[0] == 400
    down = aaa.wait_recv("AdminDownReq", count=downs_before + 1)["fields"]
    assert (down["down_reason"], down["dest_index"]) == (5, 777)
    # The link down: 500 at once.
    aaa.cmd("unlisten")
    aaa.cmd("close")
    link_down(w.m)
    sent = len(logins(aaa))
    assert Browser(w, ip="10.3.3.6").login()[0] == 500
    assert len(logins(aaa)) == sent


def test_late_missing_and_orphaned_verdicts(start_master, files):
    """A verdict 70 s late still logs in (the session may not age out meanwhile), none at all gives "508"
    after 110 s, and a pass whose session was destroyed meanwhile is refused and logged out. The two long
    waits are left out of the emulated run, which runs the same code more slowly."""
    slow = not EMULATED
    w = start(start_master, files)
    aaa = w.m.aaa
    aaa.cmd('account {"name":"late","password":"Late@123","level":3,"group":1}')
    aaa.cmd('account {"name":"gone","password":"Gone@123","level":3,"group":1}')
    aaa.rule(user="late", do="answer", delay_ms=int(70000 / TIME_SCALE))
    aaa.rule(user="none", do="silent")
    aaa.rule(user="gone", do="answer", delay_ms=int(3000 / TIME_SCALE) + 2000)
    results = {}
    browsers = {"late": Browser(w, ip="10.4.4.1"), "none": Browser(w, ip="10.4.4.2"), "gone": Browser(w, ip="10.4.4.3")}
    for b in browsers.values():
        b.send("/cloud", "GET")  # a session before the login

    def run(user, password):
        results[user] = browsers[user].send("/login", body=json.dumps({"username": user, "password": password}).encode(),
                                            timeout=200)

    runs = ((("late", "Late@123"), ("none", "None@123")) if slow else ()) + (("gone", "Gone@123"),)
    threads = [threading.Thread(target=run, args=a, daemon=True) for a in runs]
    for n, t in enumerate(threads, 1):
        if n > 1:
            # The limiter lets the next login in once the last one holds it more than a whole second; its
            # own wait of 20 s may be shorter than that in a test build.
            time.sleep(2.1)
        t.start()
        wait_logins(aaa, n)
    # The session of "gone" is destroyed by a foreign Referer while it waits.
    assert browsers["gone"].send("/cloud", "GET", headers={"Referer": "https://evil.example/"})[0] == 400
    for t in threads:
        t.join(200)
    if slow:
        assert json.loads(results["late"][2])["code"] == ""
        assert json.loads(results["none"][2])["code"] == "508"
        wait_oplog(w.m, "LOGINFAIL", ["none", "10.4.4.2", "Authentication time out"])
        wait_oplog(w.m, "LOGINSUCC", ["late", "10.4.4.1"])
    # Its pass fails (500), but the destroy also closed the session's connections, this one among them.
    assert results["gone"][0] in (500, None)
    gone_ack = acks(aaa, "gone")[0]
    down = aaa.wait_recv("AdminDownReq")["fields"]
    assert (down["down_reason"], down["dest_index"]) == (1, gone_ack["source_index"])
    assert ["gone", "10.4.4.3"] not in oplogs(w.m, "LOGINSUCC")


def png_chunks(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, chunks = 8, {}
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        assert struct.unpack(">I", data[pos + 8 + n:pos + 12 + n])[0] == zlib.crc32(kind + body)
        chunks.setdefault(kind, []).append(body)
        pos += 12 + n
    return chunks


def test_captcha(start_master, files):
    w = start(start_master, files)
    b = Browser(w, ip="10.5.5.1")
    status, _, data = b.send("/captche/", "GET")
    assert (status, json.loads(data)) == (200, {"image": ""})
    assert w.m.ask('0563{"captEnable":1}')["Msg"] == "ok"
    status, _, data = b.send("/captche/", "GET")
    image = base64.b64decode(json.loads(data)["image"], validate=True)
    chunks = png_chunks(image)
    width, height, depth, kind = struct.unpack(">IIBB", chunks[b"IHDR"][0][:10])
    assert (width, height, depth, kind) == (200, 60, 8, 3)
    assert len(chunks[b"PLTE"][0]) == 60
    assert chunks[b"tRNS"][0][0] == 0
    assert b.send("/captche/", "GET")[2] != data  # a new image every time
    # No captcha, a wrong one: "404", nothing sent.
    sent = len(logins(w.m.aaa))
    assert b.login()[1]["code"] == "404"
    assert b.login(captcha="22222")[1]["code"] == "404"
    w.m.wait_written("[auth] get captcha err.")
    assert len(logins(w.m.aaa)) == sent
    assert w.m.ask('0563{"captEnable":0}')["Msg"] == "ok"
    assert b.login()[1]["code"] == ""


def test_referer_and_token_refusals(start_master, files):
    w = start(start_master, files)
    b = Browser(w, ip="10.7.7.1")
    assert b.login()[1]["code"] == ""
    for headers in ({"Referer": None}, {"Referer": "dev/x"}, {"Referer": "http://dev:80/"}, {"Host": ""},
                    {"Referer": "http://other/"}):
        c = Browser(w, ip="10.7.7.2")
        c.send("/cloud", "GET")
        assert c.cookie
        status, hdrs, _ = c.send("/cloud", "GET", headers=headers)
        assert status == 400, headers
        if "Host" not in headers:
            assert any(v.startswith("SESSIONID=deleted") for v in hdrs.get("set-cookie", [])), headers
    # A must-check path needs the token, whatever the letter case of the request.
    assert b.send("/MODIFYPWD", body=b"{}", headers={"token": None})[0] == 401
    wait_oplog(w.m, "ILLEGAL_SESSION", ["admin", "10.7.7.1"])
    down = w.m.aaa.wait_recv("AdminDownReq")["fields"]
    assert down["down_reason"] == 5
    c = Browser(w, ip="10.7.7.3")
    assert c.login()[1]["code"] == ""
    assert c.send("/modifypwd", body=b"{}", headers={"token": "x" * 44})[0] == 401
    # The session is gone with the refusal: a browser that is not logged in.
    assert c.send("/modifypwd", body=b"{}")[0] == 404


def test_security_manager_page_login(start_master, start_qodbsim, files, netns):
    q = start_qodbsim(prefix=netns.enter() if netns else ())
    w = start(start_master, files, env=q.env(), netns=netns)
    form = {"Content-Type": "application/x-www-form-urlencoded"}
    b = Browser(w, ip="10.8.8.1")
    status, _, page = b.send("/qzlogin", body=b"username=admin&password=Admin@123", headers=form)
    assert (status, page.decode()) == (200, PAVO)
    wait_oplog(w.m, "LOGINSUCC", ["admin", "10.8.8.1"])
    status, _, page = Browser(w, ip="10.8.8.2").send("/qzlogin", body=b"username=admin&password=no", headers=form)
    assert (status, page.decode()) == (200, PAVO.replace('msgFlag = ""', 'msgFlag = "508"'))
    q.cmd("firstlogin 1")
    sent = len(logins(w.m.aaa))
    status, hdrs, page = Browser(w, ip="10.8.8.3").send("/qzlogin", body=b"username=admin&password=Admin@123",
                                                         headers=form)
    assert (status, hdrs["location"]) == (302, ["/login.html"])
    assert b"pwdChange" not in page
    time.sleep(0.2)
    assert len(logins(w.m.aaa)) == sent


def test_bad_input_and_no_password_in_any_record(start_master, files):
    w = start(start_master, files)
    aaa = w.m.aaa
    secret = "Pw7SecretWord"
    aaa.cmd('account {"name":"admin","password":"%s","level":3,"group":1}' % secret)
    b = Browser(w, ip="10.9.9.1")
    cases = [
        (b'{"username":"admin","password":"%s"' % secret.encode(), 200, b""),  # not a JSON object
        (b'["admin","%s"]' % secret.encode(), 200, b""),
        (b'{"user":"admin","password":"%s"}' % secret.encode(), 200, b""),
        (b'{"username":"admin","password":7}', 200, b""),
        (b'{"username":"admin","password":""}', 400, b"bad request"),
        (b'{"username":"","password":"%s"}' % secret.encode(), 400, b"bad request"),
        (b'{"username":"admin","password":"%s\\u0000x"}' % secret.encode(), 400, b"bad request"),
    ]
    for body, status, text in cases:
        got = b.send("/login", body=body)
        assert (got[0], got[2].strip()) == (status, text), body
    assert logins(aaa) == []
    assert b.login(password=secret + "x")[1]["code"] == "508"
    assert b.login(password=secret)[1]["code"] == ""
    # The login on the default page: 200 and no body, on a pass and on a failure.
    for password in (secret, "wrong"):
        status, _, data = Browser(w, ip="10.9.9.2").send(
            "/default.html", body=json.dumps({"username": "admin", "password": password}).encode())
        assert (status, data) == (200, b"")
    wait_oplog(w.m, "LOGINSUCC", ["admin", "10.9.9.2"])
    assert len(wait_logins(aaa, 4)) == 4
    # A "%" that begins no escape: the body's decoding error names its offset, never the bytes; a valid
    # escape is decoded before the password goes out.
    assert b.login(password="Se%zQcret")[1]["code"] == "508"
    assert b.login(password="Se%41cret")[1]["code"] == "508"
    assert [r["password"] for r in wait_logins(aaa, 6)[4:]] == ["Se%zQcret", "SeAcret"]
    w.m.wait_written("Parse error:invalid URL escape at offset ")
    records = everything(w.m)
    assert "[auth request]vsysId=0" in records  # the debug lines are there
    # "%zQ", not "zQ": a masked session id may show those two letters
    assert secret not in records and "%zQ" not in records

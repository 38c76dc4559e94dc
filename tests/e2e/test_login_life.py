"""The life of a web login after the login itself, end to end against the simulated AAA service: the
logout, the answer to a challenge, the heartbeat and keep-alive of logged-in pages, the expiry of an
idle session, the AAA service's forced logout, and the first administrator account of a new device
(with its automatic login and console set-up at the simulated command-line service). Assertions are
on the answers, on what the simulators received and on the records the master received."""
import json
import shutil
import threading
import time

import pytest

import isolated
from fexsim import FexSim
from master import TIME_SCALE
from test_login import AUTH, Browser, downs, ipv4, link_down, logins, oplogs, wait_oplog
from worker_e2e import Harness
from ceiling import ceiling, eventually

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl")

# The pages that come before a login, the challenge answer (whose form carries the token), and the
# heartbeat and keep-alive (whose refusals are the action's own) need no token; the others need the
# session's. A passed challenge renews the token without telling it: the test's browser cannot know it.
SECURITY = {"TokenCheckExceptUrl": ["^/login$", "^/logout.html$", "^/challenge$", "^/heartbeat/$", "^/keepalive$",
                                    "^/initaccount$"]}
HEARTBEAT = {"healthChecking": "idle", "upgrade": {"av": "", "ips": "", "sa": "", "engine": ""}}
FORM = {"Content-Type": "application/x-www-form-urlencoded"}


@pytest.fixture
def files():
    d = isolated.files_dir()
    yield d
    shutil.rmtree(d, ignore_errors=True)


def start(start_master, files, session=None, **master_kw):
    web = {"SessionConf": session} if session else {}
    conf = {"WebConf": web, "ServiceConf": {"AdminAuthService": AUTH, "SecurityService": SECURITY}, "Active": []}
    w = isolated.start(start_master, conf, files, **master_kw)
    w.wait_socket()
    assert w.m.ask('DEBU{"debug_process":1,"debug_staticfile":0}')["Msg"] == "ok"
    return w


def sync(aaa):
    """Every event of what the AAA service did so far has been read once this returns."""
    aaa.cmd("online")


def request_from(aaa, ip, n=1):
    """The n-th login request (or challenge answer) from the client address."""
    return aaa.wait(lambda e: e["ev"] == "recv" and e["msg"] == "AdminAuthenReq" and
                    e["fields"]["ipv4_addr"] == ipv4(ip), after=n - 1)["fields"]


def verdict(aaa, req):
    """The first verdict on the login of the request."""
    return aaa.wait(lambda e: e["ev"] == "send" and e["msg"] == "AdminAuthenAck" and
                    e["fields"]["dest_index"] == req["source_index"])["fields"]


def logins_from(aaa, ip):
    return [f for f in logins(aaa) if f["ipv4_addr"] == ipv4(ip)]


def online(m):
    """The health answer's second number: the online administrators."""
    return int(m.health().split(":")[1])


def wait_online(m, n, timeout=30.0):
    eventually(lambda: online(m) == n, timeout, what=m.health)


def heartbeat(b, query="?language=0"):
    return b.send("/heartbeat/" + query, "GET")


def wait_heartbeat_507(b, timeout=30.0):
    deadline = time.time() + ceiling(timeout)
    while True:
        status, hdrs, _ = heartbeat(b)
        if status == 507:
            assert hdrs["location"] == ["/login.html"]
            return
        assert time.time() < deadline, status
        time.sleep(0.2)


def with_cookie(w, cookie, ip):
    """A browser holding someone's (former) session cookie."""
    b = Browser(w, ip=ip)
    b.cookie = cookie
    return b


def challenge(b, code):
    return b.send("/challenge", body=("Token=%s&verificationcode=%s" % (b.token, code)).encode(), headers=FORM)


def test_logout(start_master, files):
    w = start(start_master, files)
    m, aaa = w.m, w.m.aaa
    numbers = set()
    for n, (path, lang) in enumerate((("/logout.html", "zh_CN"), ("/logout", "en")), 1):
        b = Browser(w, ip="10.20.0.%d" % n)
        assert b.login(language=lang)[1]["code"] == ""
        req = request_from(aaa, b.ip)
        ack = verdict(aaa, req)
        wait_online(m, 1)
        status, _, data = heartbeat(b)
        assert (status, json.loads(data)) == (200, HEARTBEAT)
        cookie = b.cookie
        status, hdrs, _ = b.send(path, "GET")
        assert (status, hdrs["location"]) == (302, ["/login.html?lang=" + lang])
        assert b.cookie is None  # expired
        down = aaa.wait_recv("AdminDownReq", count=n)["fields"]
        assert (down["down_reason"], down["trans_id"], down["source_index"], down["dest_index"], down["vsys_id"]) == (
            1, 0, req["source_index"], ack["source_index"], ack["vsys_id"])
        assert down["trans_number"] not in numbers | {req["trans_number"]}
        numbers.add(down["trans_number"])
        wait_oplog(m, "WEB_USER_LOGOUT", ["admin", b.ip])
        assert online(m) == 0
        assert heartbeat(with_cookie(w, cookie, b.ip))[0] == 507

    # A challenge pending: nothing goes to the AAA service; the session ends all the same.
    aaa.rule(user="admin", do="challenge")
    b = Browser(w, ip="10.20.0.3")
    assert b.login()[1]["code"] == "308"
    cookie = b.cookie
    assert heartbeat(b)[0] == 200
    status, hdrs, _ = b.send("/logout", "GET")
    assert (status, hdrs["location"]) == (302, ["/login.html?lang=zh_CN"])
    assert heartbeat(with_cookie(w, cookie, b.ip))[0] == 507
    # A session that never logged in: logged out all the same.
    status, hdrs, _ = Browser(w, ip="10.20.0.4").send("/logout.html", "GET")
    assert (status, hdrs["location"]) == (302, ["/login.html?lang=zh_CN"])
    assert len(downs(aaa)) == 2

    # The AAA service silent: the answer comes after its 20 s wait, the session ends.
    aaa.rule(on="logout", do="silent")
    b = Browser(w, ip="10.20.0.5")
    assert b.login()[1]["code"] == ""
    cookie = b.cookie
    status, hdrs, _ = b.send("/logout", "GET", timeout=120)
    assert (status, hdrs["location"]) == (302, ["/login.html?lang=zh_CN"])
    m.wait_written("[auth] error proc logout msg:wait timeout")
    assert heartbeat(with_cookie(w, cookie, b.ip))[0] == 507
    wait_oplog(m, "WEB_USER_LOGOUT", ["admin", "10.20.0.5"])
    # No session ended by a logout sent a second one (reason 5).
    assert [d["down_reason"] for d in downs(aaa)] == [1, 1, 1]

    # The link down: a bare 500, but the session is gone and recorded as logged out.
    b = Browser(w, ip="10.20.0.6")
    assert b.login()[1]["code"] == ""
    wait_online(m, 1)
    cookie = b.cookie
    aaa.cmd("unlisten")
    aaa.cmd("close")
    link_down(m)
    status, hdrs, data = b.send("/logout", "GET")
    assert (status, "location" in hdrs) == (500, False)
    assert b.cookie is None
    wait_oplog(m, "WEB_USER_LOGOUT", ["admin", "10.20.0.6"])
    assert online(m) == 0
    assert heartbeat(with_cookie(w, cookie, b.ip))[0] == 507
    assert len(downs(aaa)) == 3


def test_challenge_heartbeat_keepalive_expiry_and_forced_logout(start_master, files):
    w = start(start_master, files, session={"SessionGCInterval": 1})
    m, aaa = w.m, w.m.aaa
    # A passed challenge: 301 to the start page under a new cookie, logged in.
    aaa.rule(user="admin", do="challenge", code="654321")
    a = Browser(w, ip="10.30.0.1")
    assert a.login()[1]["code"] == "308"
    first = request_from(aaa, a.ip)
    first_verdict = verdict(aaa, first)
    status, _, data = heartbeat(a)  # a challenge pending has its heartbeat
    assert (status, json.loads(data)) == (200, HEARTBEAT)
    pending = a.cookie
    status, hdrs, _ = challenge(a, "654321")
    assert (status, hdrs["location"]) == (301, ["/default.html"])
    assert a.cookie != pending
    answer = request_from(aaa, a.ip, 2)
    assert (answer["password"], answer["source_index"], answer["dest_index"], answer["trans_id"]) == (
        "654321", first_verdict["dest_index"], first_verdict["source_index"], first_verdict["trans_id"])
    wait_oplog(m, "LOGINSUCC", ["admin", "10.30.0.1"])
    wait_online(m, 1)
    # Logged in now: a second answer is sent to the login page, nothing goes out.
    status, hdrs, _ = challenge(a, "654321")
    assert (status, hdrs["location"]) == (301, ["/login.html"])
    idle_since = time.time()  # the heartbeat does not renew the session's access time

    # A wrong code: back to the login page in the session's language.
    aaa.rule(user="admin", do="challenge", code="111111")
    b = Browser(w, ip="10.30.0.2")
    assert b.login(language="en")[1]["code"] == "308"
    status, hdrs, _ = challenge(b, "222222")
    assert (status, hdrs["location"]) == (302, ["/login.html#/login?msgFlag=510&lang=en"])
    wait_oplog(m, "LOGINFAIL", ["admin", "10.30.0.2", "Challenge check fail"])
    # An empty code: the error page, nothing sent.
    aaa.rule(user="admin", do="challenge")
    c = Browser(w, ip="10.30.0.3")
    assert c.login(language="en")[1]["code"] == "308"
    status, hdrs, _ = challenge(c, "")
    assert (status, hdrs["location"]) == (302, ["/error.html?msgFlag=510&lang=en"])
    # A locked address: refused without asking the AAA service.
    assert m.ask('055f{"retryInterval":10,"retryTime":3,"blockTime":1,"enableLock":1}')["Msg"] == "ok"
    for _ in range(3):
        assert Browser(w, ip="10.30.0.3").login(password="wrong")[1]["code"] == "508"
    wait_oplog(m, "LOCK_IP", ["10.30.0.3", "1 minute(s)"])
    status, hdrs, _ = challenge(c, "123456")
    assert (status, hdrs["location"]) == (302, ["/login.html#/login?msgFlag=510&lang=en"])
    wait_oplog(m, "LOGINFAIL", ["admin", "10.30.0.3", "IP is being locked"])
    sync(aaa)
    # From a and c only their logins and a's answer went out: the others were refused in the worker.
    assert [len(logins_from(aaa, ip)) for ip in ("10.30.0.1", "10.30.0.3")] == [2, 4]
    assert m.ask('055f{"enableLock":0}')["Msg"] == "ok"

    # The heartbeat's language field: an integer of at most 1.
    for query in ("", "?language=2", "?language=x"):
        assert heartbeat(a, query)[0] == 400, query
    assert heartbeat(Browser(w, ip="10.30.0.4"))[0] == 507  # never logged in

    # An idle time-out of 3 s: aged out, logged out at the AAA service with reason 5.
    aaa.cmd('account {"name":"idle","password":"Idle@1234","level":3,"group":1,"idle_timeout":3}')
    aaa.cmd('account {"name":"kept","password":"Kept@1234","level":3,"group":1,"idle_timeout":6}')
    e = Browser(w, ip="10.30.0.5")
    assert e.login("idle", "Idle@1234")[1]["code"] == ""
    e_login = request_from(aaa, e.ip)
    e_ack = verdict(aaa, e_login)
    k = Browser(w, ip="10.30.0.6")
    assert k.login("kept", "Kept@1234")[1]["code"] == ""
    kept_since = time.time()
    down = aaa.wait(lambda ev: ev["ev"] == "recv" and ev["msg"] == "AdminDownReq" and
                    ev["fields"]["down_reason"] == 5, timeout=60)["fields"]
    assert (down["source_index"], down["dest_index"], down["vsys_id"]) == (e_login["source_index"],
                                                                           e_ack["source_index"], 0)
    wait_oplog(m, "SESSION_TIMEOUT", ["idle", "10.30.0.5"])
    assert heartbeat(e)[0] == 507
    # The keep-alive renews the access time: twice the idle time-out later, still logged in.
    while time.time() < kept_since + 14:
        status, hdrs, data = k.send("/keepalive", "GET")
        assert (status, data) == (200, b"")
        assert hdrs["x-frame-options"] and hdrs["x-content-type-options"]
        time.sleep(1)
    assert heartbeat(k)[0] == 200

    # The AAA service cuts a login off: "CUTDOWN", the session gone, no logout goes back.
    f = Browser(w, ip="10.30.0.7")
    assert f.login()[1]["code"] == ""
    index = verdict(aaa, request_from(aaa, f.ip))["source_index"]
    aaa.cmd("cut %d" % index)
    wait_oplog(m, "CUTDOWN", ["admin", "10.30.0.7"])
    wait_heartbeat_507(f)

    # After more than a minute idle, the session of the passed challenge is still logged in.
    time.sleep(max(0.0, idle_since + 65 - time.time()))
    status, _, data = heartbeat(a)
    assert (status, json.loads(data)) == (200, HEARTBEAT)
    # Only the two idle sessions were logged out (reason 5), once each; the cut one was not.
    kept = verdict(aaa, request_from(aaa, k.ip))["source_index"]
    assert sorted((d["down_reason"], d["dest_index"]) for d in downs(aaa)) == sorted([(5, e_ack["source_index"]),
                                                                                      (5, kept)])
    # No verification code reached a log line.
    assert not any(code in m.written() for code in ("654321", "222222"))


def test_forced_logout_is_final(start_master, files):
    """A login cut off by the AAA service while its challenge answer waits for the verdict: its session
    is gone at once, with its connections (the one of the waiting answer is shut: no answer comes), and
    the late pass does not bring it back."""
    w = start(start_master, files, session={"SessionGCInterval": 60})
    m, aaa = w.m, w.m.aaa
    aaa.rule(user="admin", do="challenge", code="654321")
    a = Browser(w, ip="10.31.0.1")
    assert a.login()[1]["code"] == "308"
    index = verdict(aaa, request_from(aaa, a.ip))["source_index"]
    pending = a.cookie
    aaa.rule(on="challenge", do="answer", delay_ms=3000)
    got = {}
    answering = threading.Thread(target=lambda: got.update(answer=challenge(a, "654321")), daemon=True)
    answering.start()
    request_from(aaa, a.ip, 2)  # the answer waits at the AAA service
    aaa.cmd("cut %d" % index)
    wait_oplog(m, "CUTDOWN", ["admin", "10.31.0.1"])
    assert heartbeat(with_cookie(w, pending, a.ip))[0] == 507
    answering.join(60)
    assert got["answer"] == (None, {}, b"")
    # The late verdict, taken after the cut, finds the session gone.
    m.wait_log("[auth] process aaa res data failed: session ended during the login", timeout=30)
    assert heartbeat(with_cookie(w, pending, a.ip))[0] == 507
    sync(aaa)
    assert ["admin", "10.31.0.1"] not in oplogs(m, "LOGINSUCC") and online(m) == 0


def script(name):
    return ("return\nsystem\naaa\nlocal-user %s service-type http terminal\nq\nuser-interface console 0\n"
            "authentication-mode aaa\n" % name)


def test_first_account(start_master, start_qodbsim, netns):
    q = start_qodbsim(prefix=netns.enter() if netns else ())
    h = Harness(start_master, service_conf={"AdminAuthService": AUTH, "SecurityService": SECURITY}, env=q.env(),
                netns=netns)
    sim = FexSim(h.fex_dir)
    try:
        aaa = h.m.aaa
        assert h.client().post("/__e2e/fex/init", {"type": 1}) == {"error": ""}
        b = Browser(h.w, ip="10.40.0.1")

        def submit(body, timeout=60):
            raw = body if isinstance(body, bytes) else json.dumps(body).encode()
            status, _, data = b.send("/initaccount", body=raw, timeout=timeout)
            return status, data.strip()

        account = {"username": "first", "password": "First@123", "passwordAgain": "First@123"}
        forbidden = b"not first login, submit account is forbidden."
        q.cmd("firstlogin 0")
        assert submit(account) == (403, forbidden)
        q.cmd("firstlogin none")
        assert submit(account) == (403, forbidden)
        q.cmd("firstlogin 1")
        for bad in (b'{"username":"x","password":"P","passwordAgain":"P"', b'["x"]', b'{"username":"x"}',
                    b'{"username":"x","password":"P","passwordAgain":7}'):
            assert submit(bad) == (403, b""), bad
        assert aaa.received("AdminDefaultUserCreateReq") == []

        # The flags: service type and the forced password change.
        cases = [({}, 0x200, 0), ({"forceChangePwd": True}, 0x200, 0), ({"forceChangePwd": False}, 0x200, 1),
                 ({"forceChangePwd": "no"}, 0x200, 0), ({"createTerminal": False}, 0x200, 0)]
        for n, (flags, service, force) in enumerate(cases, 1):
            name = "user%d" % n
            assert submit(dict(username=name, password="Pw@12345", passwordAgain="Pw@12345", **flags)) == (200, b"")
            got = aaa.received("AdminDefaultUserCreateReq")[-1]["fields"]
            assert (got["user_name"], got["password"], got["password_confirm"]) == (name, "Pw@12345", "Pw@12345")
            assert (got["service_type"], got["isForceChangePwd"]) == (service, force), flags
        numbers = [e["fields"]["trans_number"] for e in aaa.received("AdminDefaultUserCreateReq")]
        assert len(set(numbers)) == len(numbers)
        assert logins(aaa) == [] and sim.opens() == []

        # Refused by the AAA service, and no answer at all.
        assert submit(dict(account, passwordAgain="Other@123")) == (403, b"nac return failed, submit init account failed.")
        aaa.rule(on="create", do="silent")
        assert submit(account, timeout=120) == (403, b"submit init account failed.")
        h.m.wait_written("[auth] submit init account failed, err is wait timeout")

        # With the console: the same request logs in as the new account and sets the console up.
        status, data = submit({"username": "admin2", "password": "Admin2@123", "passwordAgain": "Admin2@123",
                               "forceChangePwd": False, "createTerminal": True, "language": "en"})
        assert (status, data) == (200, b"")
        got = aaa.received("AdminDefaultUserCreateReq")[-1]["fields"]
        assert (got["service_type"], got["isForceChangePwd"]) == (0x202, 1)
        login = logins(aaa, "admin2")
        assert len(login) == 1 and login[0]["password"] == "Admin2@123"
        assert sim.wait_recv(sim.wait_open()["chan"]) == script("admin2")
        assert sim.wait_close(sim.opens()[0]["chan"]) == "client"
        status, _, data = heartbeat(b)  # the browser is logged in as the new account
        assert status == 200

        # A name that would add its own lines to the script: the account is made, nothing more.
        for name in ("evil\nundo local-user admin2", "two words"):
            c = Browser(h.w, ip="10.40.0.2")
            status, _, data = c.send("/initaccount", body=json.dumps(
                {"username": name, "password": "Evil@1234", "passwordAgain": "Evil@1234", "createTerminal": True}).encode())
            assert (status, data) == (200, b"")
            aaa.wait(lambda e: e["ev"] == "recv" and e["msg"] == "AdminDefaultUserCreateReq" and
                     e["fields"]["user_name"] == name)
            assert [e for e in aaa.sent("AdminDefaultUserCreateAck")][-1]["fields"]["result"] == 0
            assert logins(aaa, name) == []
            assert heartbeat(c)[0] == 507
        assert len(sim.opens()) == 1

        # One creation at a time: a second request waits for the first.
        # The first answer comes after half the worker's wait.
        aaa.rule(on="create", do="answer", delay_ms=int(10000 / TIME_SCALE))
        results = []
        runs = [threading.Thread(target=lambda u=u: results.append(submit(dict(account, username=u))), daemon=True)
                for u in ("one", "two")]
        sent = len(aaa.received("AdminDefaultUserCreateReq"))
        runs[0].start()
        aaa.wait_recv("AdminDefaultUserCreateReq", count=sent + 1)
        before = len(aaa.received("AdminDefaultUserCreateReq"))
        runs[1].start()
        time.sleep(0.3)
        assert len(aaa.received("AdminDefaultUserCreateReq")) == before
        for t in runs:
            t.join(ceiling(60))
        assert sorted(results) == [(200, b""), (200, b"")]
        # No password of any account reached a log line.
        assert not any(pw in h.m.written() for pw in ("First@123", "Pw@12345", "Admin2@123", "Evil@1234"))
    finally:
        sim.close()
        h.close()

"""The password dialogue of the AAA service as a web dialogue, the reconciliation of the login lists
with the AAA service, the page rights of browsers that are not logged in and the redirects by login
status, end to end against the simulated AAA service. Assertions are on the answers, on what the AAA
service received and on the records the master received."""
import json
import shutil
import threading
import time

import pytest

import isolated
from master import TIME_SCALE
from test_login import AUTH, PAVO, Browser, downs, wait_oplog
from ceiling import ceiling, eventually

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl")

SECURITY = {"TokenCheckExceptUrl": ["^/login$", "^/qzlogin$", "^/cloud$", "^/challenge$", "^/heartbeat/$",
                                    "^/keepalive$", "^/common.html$"]}
FORM = {"Content-Type": "application/x-www-form-urlencoded"}
CHANGE = {"isChange": True, "oldPwd": "Old@12345", "newPwd": "New@12345", "confirmNewPwd": "New@12345"}


@pytest.fixture
def files():
    d = isolated.files_dir()
    yield d
    shutil.rmtree(d, ignore_errors=True)


def start(start_master, files, auth=None):
    conf = {"WebConf": {}, "ServiceConf": {"AdminAuthService": auth or AUTH, "SecurityService": SECURITY},
            "Active": []}
    w = isolated.start(start_master, conf, files)
    w.wait_socket()
    assert w.m.ask('DEBU{"debug_process":1,"debug_staticfile":0}')["Msg"] == "ok"
    return w


def account(aaa, name, state):
    aaa.cmd('account {"name":"%s","password":"Old@12345","level":3,"group":1,"state":"%s"}' % (name, state))


def interact_acks(aaa, trans_id):
    return [e["fields"] for e in aaa.received("UserInteractAck") if e["fields"]["trans_id"] == trans_id]


def wait_acks(aaa, trans_id, n):
    """The answers to the prompts of the login, once the n-th was recorded (records come behind answers)."""
    aaa.wait(lambda e: e["ev"] == "recv" and e["msg"] == "UserInteractAck" and e["fields"]["trans_id"] == trans_id,
             after=n - 1)
    return interact_acks(aaa, trans_id)


def prompts(aaa, trans_id):
    return [e["fields"] for e in aaa.sent("UserInteractReq") if e["fields"]["trans_id"] == trans_id]


def modify(b, body):
    status, _, data = b.send("/modifypwd", body=json.dumps(body).encode() if not isinstance(body, bytes) else body,
                             timeout=120)
    assert status == 200, (status, data)
    return json.loads(data)


def opened(w, b, user, ip_path="/login"):
    """Logs the user in into a pending change; (answer, the login's trans_id)."""
    before = b.cookie
    status, answer = b.login(user, "Old@12345", path=ip_path)
    assert status == 200
    assert answer["pwdChange"] == 1 and answer["code"] == "" and answer["message"] == ""
    assert len(answer["kroyToken"]) == 44 and b.cookie != before
    req = w.m.aaa.wait(lambda e: e["ev"] == "recv" and e["msg"] == "AdminAuthenReq" and
                       e["fields"]["user_name"] == user)["fields"]
    return answer, req["trans_id"]


FAIL = {"kroyToken": "", "pwdChange": 0, "code": "501", "message": "fail"}
SUCCESS = {"kroyToken": "", "pwdChange": 0, "code": "", "message": "success"}


def test_change_of_an_expired_and_an_initial_password(start_master, files):
    w = start(start_master, files)
    aaa = w.m.aaa
    account(aaa, "exp", "expired")
    b = Browser(w, ip="10.11.1.1")
    b.send("/cloud", "GET")
    _, tid = opened(w, b, "exp")
    # Pending: only the change (and the heartbeat) is reachable.
    assert b.send("/cloud", "GET")[0] == 404
    assert modify(b, CHANGE) == SUCCESS
    acks = wait_acks(aaa, tid, 5)
    asked = prompts(aaa, tid)
    assert [a["user_input"] for a in acks] == ["", "Y", "Old@12345", "New@12345", "New@12345"]
    assert [a["trans_number"] for a in acks] == [p["trans_number"] for p in asked[:5]]
    for a, p in zip(acks, asked):
        assert (a["source_index"], a["dest_index"], a["result"]) == (p["dest_index"], p["source_index"], 0)
    down = aaa.wait_recv("AdminDownReq")["fields"]
    assert (down["down_reason"], down["trans_number"], down["dest_index"]) == (1, down["trans_id"],
                                                                                asked[0]["source_index"])
    # Status 0 afterwards: the change is refused without a word to the AAA service.
    sent = len(aaa.received())
    assert b.send("/modifypwd", body=json.dumps(CHANGE).encode())[0] == 404
    assert len(aaa.received()) == sent
    assert b.login("exp", "New@12345")[1]["code"] == ""
    # The initial password on the security manager's page: the page says "pwdChange = 1".
    account(aaa, "init", "initial")
    c = Browser(w, ip="10.11.1.2")
    status, hdrs, page = c.send("/qzlogin", body=b"username=init&password=Old@12345", headers=FORM)
    assert (status, page.decode()) == (200, PAVO.replace("pwdChange = 0", "pwdChange = 1"))
    assert "content-encoding" not in hdrs


def test_change_failures(start_master, files):
    w = start(start_master, files)
    aaa = w.m.aaa
    cases = [
        ("wrong old password", dict(CHANGE, oldPwd="Bad@12345"), None,
         {"code": "501", "message": "Error: The old password is incorrect."}, 5),
        ("mismatch", dict(CHANGE, confirmNewPwd="Other@123"), None, FAIL, 1),
        ("NUL", dict(CHANGE, newPwd="New@1\u00002345", confirmNewPwd="New@1\u00002345"), None, FAIL, 1),
        ("empty", dict(CHANGE, oldPwd=""), None, FAIL, 1),
        ("not a JSON object", b"[1]", None, FAIL, 0),
        ("isChange missing", {"oldPwd": "x"}, None, SUCCESS, 1),
        ("isChange false", {"isChange": False, "oldPwd": 7}, None, SUCCESS, 1),
        ("isChange not a boolean", {"isChange": "true"}, None, SUCCESS, 1),
        ("silent after the confirmation", CHANGE, dict(do="silent", stage=4), FAIL, 5),
        ("another type after Y", CHANGE, dict(do="verdict", stage=1), FAIL, 2),
    ]
    for n, (name, body, rule, want, answers) in enumerate(cases):
        user = "u%d" % n
        account(aaa, user, "expired")
        b = Browser(w, ip="10.11.2.%d" % (n + 1))
        _, tid = opened(w, b, user)
        if rule:
            aaa.rule(on="interact", user=user, **rule)
        downs_before = len(downs(aaa))
        t0 = time.time()
        got = modify(b, body)
        assert got == dict(FAIL, **want) if want is not SUCCESS else got == SUCCESS, name
        # The refusal is queued without waiting for it: its record may come after the answer.
        deadline = time.time() + ceiling(10)
        while len(interact_acks(aaa, tid)) < answers and time.time() < deadline:
            time.sleep(0.02)
        time.sleep(0.2)
        acks = interact_acks(aaa, tid)
        assert len(acks) == answers, (name, acks)
        if got == SUCCESS:
            assert (acks[0]["result"], acks[0]["user_input"]) == (4, ""), name
        if name == "silent after the confirmation":
            assert time.time() - t0 >= 20 / TIME_SCALE - 0.5
            w.m.wait_written("[auth] wait last res err")
        time.sleep(0.2)
        assert len(downs(aaa)) == downs_before, name
        written = w.m.written()
        for secret in ("Old@12345", "New@12345", "Bad@12345", "Other@123"):
            assert secret not in written, name
    w.m.wait_written("[auth] input error.")


def test_two_changes_run_one_after_the_other(start_master, files):
    w = start(start_master, files)
    aaa = w.m.aaa
    browsers = []
    for n in range(2):
        account(aaa, "s%d" % n, "initial")
        b = Browser(w, ip="10.11.3.%d" % (n + 1))
        browsers.append((b, opened(w, b, "s%d" % n)[1]))
    aaa.rule(on="interact", user="s0", stage=2, delay_ms=1500)
    results = {}
    threads = [threading.Thread(target=lambda i=i: results.__setitem__(i, modify(browsers[i][0], CHANGE)))
               for i in range(2)]
    threads[0].start()
    aaa.wait(lambda e: e["ev"] == "recv" and e["msg"] == "UserInteractAck" and e["fields"]["trans_id"] ==
             browsers[0][1])
    threads[1].start()
    for t in threads:
        t.join(120)
    assert results == {0: SUCCESS, 1: SUCCESS}
    wait_acks(aaa, browsers[1][1], 5)
    order = [e["fields"]["trans_id"] for e in aaa.received("UserInteractAck")]
    assert order == [browsers[0][1]] * 5 + [browsers[1][1]] * 5


def test_expiry_warning_and_unknown_prompt(start_master, files):
    w = start(start_master, files)
    aaa = w.m.aaa
    account(aaa, "soon", "expiring")
    aaa.rule(user="soon", do="expiring",
             fields={"interact_prompt": "Warning: The password will expire in 5 days. Change it soon."})
    b = Browser(w, ip="10.11.4.1")
    status, answer = b.login("soon", "Old@12345")
    assert (status, answer["pwdChange"], answer["code"]) == (200, 2, "")
    tid = aaa.wait(lambda e: e["ev"] == "recv" and e["msg"] == "AdminAuthenReq" and
                   e["fields"]["user_name"] == "soon")["fields"]["trans_id"]
    assert [a["user_input"] for a in wait_acks(aaa, tid, 2)] == ["", "N"]
    wait_oplog(w.m, "LOGINSUCC", ["soon", "10.11.4.1"])
    # The warning's answer unanswered: the login fails with 500 after the wait, its session destroyed.
    account(aaa, "mute", "expiring")
    aaa.rule(on="interact", user="mute", stage=0, do="silent")
    m = Browser(w, ip="10.11.4.3")
    m.send("/cloud", "GET")
    cookie = m.cookie
    assert m.send("/login", body=b'{"username":"mute","password":"Old@12345"}', timeout=120)[0] == 500
    w.m.wait_written("[auth] send pwd will expire error=wait timeout")
    m.cookie = cookie
    assert m.send("/cloud", "GET")[1]["location"] == ["/cloudredirect"]
    assert m.cookie != cookie  # a new session
    account(aaa, "odd", "expired")
    aaa.rule(user="odd", do="expired", fields={"interact_prompt": "Something else entirely"})
    assert Browser(w, ip="10.11.4.2").login("odd", "Old@12345")[1]["code"] == "508"
    wait_oplog(w.m, "LOGINFAIL", ["odd", "10.11.4.2", "Authentication time out"])


def test_reconciliation_lists_of_the_aaa_service(start_master, files):
    w = start(start_master, files)
    aaa = w.m.aaa
    unknown = {"vsys_id": 2, "task_id": 33, "source_index": 70000, "dest_index": 123, "trans_id": 5,
               "access_type": 0x200}
    b = Browser(w, ip="10.11.5.1")
    assert b.login()[1]["code"] == ""
    aaa.wait(lambda e: e["ev"] == "send" and e["msg"] == "AdminAuthenAck")
    live = aaa.sent("AdminAuthenAck")[-1]["fields"]["source_index"]
    ack = aaa.sent("AdminAuthenAck")[-1]["fields"]
    mine = dict(unknown, source_index=live, dest_index=ack["dest_index"], task_id=ack["task_id"])
    aaa.cmd("recon " + json.dumps([mine, unknown]))
    down = aaa.wait_recv("AdminDownReq", timeout=30)["fields"]
    assert (down["down_reason"], down["trans_id"], down["source_index"], down["dest_index"], down["vsys_id"],
            down["task_id"]) == (1, 0, 123, 70000, 2, 33)
    # A list that follows the pass verdict in the same write does not log that login out.
    aaa.rule(user="admin", do="accept", recon_after=True)
    assert Browser(w, ip="10.11.5.2").login()[1]["code"] == ""
    fresh = aaa.wait(lambda e: e["ev"] == "send" and e["msg"] == "AdminAuthenAck", after=1)["fields"]["source_index"]
    # The worker may still be checking the list that came with that login: a list that comes meanwhile is
    # discarded (and logged as such), and is then sent again.
    for _ in range(20):
        discarded = w.m.written().count("recv recon msg, but discard")
        aaa.cmd("recon " + json.dumps([dict(unknown, source_index=70001)]))
        eventually(lambda: len(downs(aaa)) >= 2 or w.m.written().count("recv recon msg, but discard") > discarded,
                   timeout=30, what=lambda: ("no logout, no discard", aaa.events[-8:]))
        if len(downs(aaa)) >= 2:
            break
    # The discard seen may have been that of the login's own list while this one was taken: sent again, it
    # logs the same login out once more.
    got = [d["dest_index"] for d in downs(aaa)]
    assert got[:2] == [70000, 70001] and set(got[2:]) <= {70001}, got
    assert live not in got and fresh != live
    # A second list while the first waits for its logout: discarded.
    aaa.rule(on="logout", do="silent")
    aaa.cmd("recon " + json.dumps([dict(unknown, source_index=70002)]))
    aaa.wait_recv("AdminDownReq", count=len(got) + 1, timeout=30)
    aaa.cmd("recon " + json.dumps([dict(unknown, source_index=70003)]))
    w.m.wait_written("recv recon msg, but discard")


@pytest.mark.skipif(TIME_SCALE < 10, reason="waits 300 s unless durations are scaled")
def test_periodic_reconciliation_from_the_worker(start_master, files):
    w = start(start_master, files)
    aaa = w.m.aaa
    started = time.time()
    for n in range(3):
        assert Browser(w, ip="10.11.6.%d" % (n + 1)).login()[1]["code"] == ""
    aaa.wait(lambda e: e["ev"] == "send" and e["msg"] == "AdminAuthenAck", after=2)
    acks = [e["fields"] for e in aaa.sent("AdminAuthenAck")]
    got = aaa.wait(lambda e: e["ev"] == "recv" and e["msg"] == "AdminReconciliation", timeout=300 / TIME_SCALE + 30)
    assert time.time() - started >= 300 / TIME_SCALE - 5
    rec = got["fields"]
    assert rec["vr_id"] == 0
    assert [(u["source_index"], u["dest_index"], u["access_type"]) for u in rec["users"]] == [
        (a["dest_index"], a["source_index"], 0x200) for a in acks]


PAGES = dict(AUTH, UnLoginURL=["/login.action", "/js/*", "/img*", "", "/login", "/cloud", "/keepalive"],
             ChallengeURLList=["/challenge", "/cloud"], FirstLoginURL=["/modifypwd", "/cloud"],
             LoginPage="/cloud", RootPage="/heartbeat/", DefaultPage="/keepalive", MailDecodePage="")


def refusals(w, path, status):
    return w.m.written().count("rightCheckBeforeLogin default 404: %s, status: %d" % (path, status))


def settled(w, b, status):
    """Every refusal line of the browser's requests so far has been written (a refused sentinel's is)."""
    settled.n = getattr(settled, "n", 0) + 1
    path = "/sentinel%d" % settled.n
    b.send(path, "GET")
    w.m.wait_written("default 404: %s, status: %d" % (path, status))


def test_page_rights(start_master, files):
    w = start(start_master, files, PAGES)
    b = Browser(w, ip="10.11.7.1")
    b.send("/login.action", "GET")
    table = (("/login.action", True), ("/js/app.js", True), ("/JS/app.js", True), ("/js//x/y.css", True),
             ("/img", True), ("/jsx", False), ("/login.action/x", False), ("/js/../x.action", False),
             ("/js/%2e%2e/x.action", False), ("/other", False))
    for path, _ in table:
        assert b.send(path + "?q=/login.action", "GET")[0] == 404, path
    settled(w, b, 0)
    decoded = [(p.lower().replace("%2e", "."), passes) for p, passes in table]
    for path, passes in decoded:
        # "/js/%2e%2e/x.action" is "/js/../x.action" once decoded.
        assert refusals(w, path, 0) == (0 if passes else sum(p == path for p, _ in decoded)), path
    assert b.send("/heartbeat/?language=1", "GET")[0] != 404
    # The non-existent-URL policy: an empty 200 instead, with the warning line.
    assert w.m.ask("05111")["Msg"] == "ok"
    status, _, data = b.send("/policy", "GET")
    assert (status, data) == (200, b"")
    settled(w, b, 0)
    assert refusals(w, "/policy", 0) == 1
    assert w.m.ask("05110")["Msg"] == "ok"
    # Status 3: its list, the common exception with exactly one member, the heartbeat.
    w.m.aaa.rule(user="admin", do="challenge")
    c = Browser(w, ip="10.11.7.2")
    assert c.login()[1]["code"] == "308"
    assert c.send("/login", body=b"{}")[0] == 404
    bodies = ((b'{"getDeviceBasicData":{}}', True), (b'{"getDeviceBasicData":{},"x":1}', False),
              (b'{"getDeviceBasicData":{},"getDeviceBasicData":{}}', False), (b"[]", False),
              (b'{"getDeviceBasicData":{}} x', False))
    for n, (body, passes) in enumerate(bodies):
        c.send("/common.html", body=body)
        settled(w, c, 3)
        assert refusals(w, "/common.html", 3) == sum(not p for _, p in bodies[:n + 1]), body
    assert c.send("/heartbeat/", "GET")[0] != 404
    # Logged in: never stopped.
    d = Browser(w, ip="10.11.7.3")
    assert d.login()[1]["code"] == ""
    d.send("/nowhere/at/all", "GET")
    settled(w, b, 0)
    assert "/nowhere/at/all" not in w.m.written()


def test_redirects_by_login_status(start_master, files):
    w = start(start_master, files, PAGES)
    new = Browser(w, ip="10.11.8.1")
    logged = Browser(w, ip="10.11.8.2")
    assert logged.login()[1]["code"] == ""
    w.m.aaa.rule(user="admin", do="challenge")
    pending = Browser(w, ip="10.11.8.3")
    assert pending.login()[1]["code"] == "308"
    rows = [
        # LoginPage (/cloud): logged in -> default page unless "cloud" is asked; not logged in: served.
        (logged, "/cloud", "GET", 302, "/keepalive"),
        (logged, "/cloud?cloud=1", "GET", 302, "/clouddefault"),
        (logged, "/cloud?pavo=1", "GET", 302, "/clouddefault"),
        (new, "/cloud", "GET", 302, "/cloudredirect"),
        # RootPage (/heartbeat/): logged in -> default page, else the login page.
        (logged, "/heartbeat/", "GET", 302, "/keepalive"),
        (new, "/heartbeat/", "GET", 302, "/cloud"),
        # DefaultPage (/keepalive): not logged in, GET -> the login page; logged in: served.
        (new, "/keepalive", "GET", 302, "/cloud"),
        (logged, "/keepalive", "GET", 200, None),
        (logged, "/keepalive", "POST", 302, "/keepalive"),
    ]
    for b, path, method, status, location in rows:
        got, hdrs, _ = b.send(path, method)
        assert got == status, (path, method, got)
        assert hdrs.get("location", [None])[0] == location, (path, method)
    # A challenge pending that opens the login page drops back to status 0 (the page is served).
    got, hdrs, _ = pending.send("/cloud", "GET")
    assert (got, hdrs["location"]) == (302, ["/cloudredirect"])
    assert pending.send("/challenge", body=b"Token=x&verificationcode=1", headers=FORM)[0] == 404

"""Login from an e-mailed deployment link: the link's entry, the decode with the typed code through the
stand-in decipher library (build/lib/libvelmora.so), the account made on a first-login device, the
login and the parameters shown afterwards."""
import json
import os
import shutil
import subprocess
import threading
import time

import pytest

import isolated
from master import HOST_BUILD, TIME_SCALE, BUILD
from test_auth_state import EVERY_FIELD
from test_login import Browser, wait_oplog

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl")

ZTPLINK = os.path.join(HOST_BUILD, "bin", "ztplink")
CODE = "Open-Sesame-42"
PASSWORD = "Mail@12345"
PLAIN = ("https://deploy.example/cfg?web_user=mailadmin&web_password=" + PASSWORD +
         "&zyq_token=tok9&link_password1=lp&zyq_ssh_password=sp&hostname=dev1")
AUTH = dict(EVERY_FIELD, MailClientIp="", TotalMaxOnlineNum=0,
            UnLoginURL=["/login.html", "/mailportal", "/maildecode", "/maildecode.html"],
            LoginPermRule={"WhitelistEnable": False, "LevelWhitelist": [], "UgWhitelist": [],
                           "BlacklistEnable": False, "LevelBlacklist": [], "UgBlacklist": []})
SECURITY = {"TokenCheckExceptUrl": ["^/mailportal$", "^/maildecode$", "^/login$"]}


@pytest.fixture
def files():
    d = isolated.files_dir()
    yield d
    shutil.rmtree(d, ignore_errors=True)


def ztp(plain=PLAIN, code=CODE):
    return subprocess.run([ZTPLINK, code, plain], check=True, capture_output=True, text=True).stdout.strip()


class Mail:
    def __init__(self, start_master, start_qodbsim, files, netns, auth=AUTH, setup=None):
        self.q = start_qodbsim(prefix=netns.enter() if netns else ())
        self.trace = os.path.join(files, "velmora.trace")
        conf = {"WebConf": {}, "ServiceConf": {"AdminAuthService": auth, "SecurityService": SECURITY}, "Active": []}
        env = self.q.env(VELMORA_TRACE=self.trace)
        if setup:
            # isolated.start with shell commands run in the worker's mount namespace first.
            wrap = isolated.WRAP[:-1] + [isolated.WRAP[-1].replace(' && exec "$0" "$@"', " && " + setup + ' && exec "$0" "$@"')]
            path = os.path.join(files, "worker.json")
            with open(path, "w") as f:
                json.dump(conf, f)
            m = start_master(worker_args=["-config=" + path], wrap=wrap, env=env, netns=netns)
            self.w = isolated.Worker(m, isolated.worker_pid(m))
            m.wait_control(lambda c: c["Msg"] == "CfgReconciliation")
        else:
            self.w = isolated.start(start_master, conf, files, env=env, netns=netns)
        self.w.wait_socket()
        self.m, self.aaa = self.w.m, self.w.m.aaa

    def browser(self, ip="10.1.1.1"):
        return Browser(self.w, ip=ip)

    def portal(self, b, lang="zh", value=None):
        return b.send("/mailportal?url_lang=%s&ztp=%s" % (lang, value or ztp()), "GET")

    def decode(self, b, code=CODE, raw=None):
        body = raw if raw is not None else json.dumps({"code": code}).encode()
        status, _, data = b.send("/maildecode", body=body)
        assert status == 200, (status, data)
        answer = json.loads(data)
        assert list(answer) == ["url", "errorCode", "errorExtend", "status", "kroyToken"]
        return answer

    def traces(self):
        try:
            with open(self.trace) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []


def test_link_entry_decode_account_and_login(start_master, start_qodbsim, files, netns):
    mail = Mail(start_master, start_qodbsim, files, netns)
    q, aaa = mail.q, mail.aaa
    q.cmd("firstlogin 1")
    b = mail.browser()
    value = ztp()
    status, hdrs, _ = mail.portal(b, "zh?x=1", value)
    assert (status, hdrs["location"]) == (302, ["/maildecode.html?url_lang=zh&first_login=1"])
    for lang, want in (("en", "en"), ("fr", "en")):
        status, hdrs, _ = mail.portal(mail.browser("10.1.1.2"), lang, value)
        assert hdrs["location"] == ["/maildecode.html?url_lang=%s&first_login=1" % want]
    answer = mail.decode(b)
    # The account request, then the login as that account.
    create = aaa.received("AdminDefaultUserCreateReq")[-1]["fields"]
    assert (create["user_name"], create["password"], create["password_confirm"]) == ("mailadmin", PASSWORD, PASSWORD)
    assert (create["service_type"], create["isForceChangePwd"]) == (0x200, 1)
    login = aaa.received("AdminAuthenReq")[-1]["fields"]
    assert (login["user_name"], login["password"]) == ("mailadmin", PASSWORD)
    assert answer["url"] == {"hostname": "dev1", "isFirstLogin": True,
                             "link_password1": "<placeholder>link_password1</placeholder>",
                             "zyq_ssh_password": "<placeholder>zyq_ssh_password</placeholder>"}
    assert list(answer["url"]) == sorted(answer["url"])
    assert (answer["errorCode"], answer["errorExtend"], answer["status"]) == (0, 0, 0)
    assert len(answer["kroyToken"]) == 44
    b.token = answer["kroyToken"]
    # What the library was given: the link as received, the client and device addresses.
    calls = mail.traces()
    assert [c["op"] for c in calls] == ["decipher", "postproc"]
    d = calls[0]
    url = "/mailportal?url_lang=zh?x=1&ztp=" + value
    assert (d["url"], d["urlLen"], d["codeLen"], d["client"], d["server"], d["err"]) == (
        url, len(url), len(CODE), "0a010101", "c0a80001", 0)
    assert calls[1] == {"op": "postproc", "held": True}
    # The logged-in page sees the same parameters (without the password, which left the session).
    status, _, data = b.send("/mailparams", "GET")
    assert status == 200
    again = json.loads(data)
    assert again["url"] == answer["url"] and again["kroyToken"] == answer["kroyToken"]
    # Not logged in: nothing (whatever else may refuse the request before it).
    status, _, data = mail.browser("10.1.1.3").send("/mailparams", "GET")
    assert b"dev1" not in data and b"errorCode" not in data
    wait_oplog(mail.m, "LOGINSUCC", ["mailadmin", "10.1.1.1"])
    # No record holds the code or the decoded password.
    written = mail.m.written() + json.dumps([e for e in mail.m.events if e["ev"] in ("oplog", "log")])
    assert CODE not in written and PASSWORD not in written


def test_decode_failures(start_master, start_qodbsim, files, netns):
    mail = Mail(start_master, start_qodbsim, files, netns)
    q, aaa = mail.q, mail.aaa
    # Not a first-login device: no account, the decoded account logs in.
    q.cmd("firstlogin 0")
    aaa.cmd('account {"name":"mailadmin","password":"%s","level":3,"group":1}' % PASSWORD)
    b = mail.browser("10.2.0.1")
    mail.portal(b)
    answer = mail.decode(b)
    assert (answer["errorCode"], answer["status"], answer["url"]["isFirstLogin"]) == (0, 0, False)
    assert aaa.received("AdminDefaultUserCreateReq") == []

    # A wrong code: the library's 2; input errors: 21.
    c = mail.browser("10.2.0.2")
    mail.portal(c)
    assert mail.decode(c, code="wrong") == {"url": {}, "errorCode": 2, "errorExtend": 0, "status": 2, "kroyToken": ""}
    for raw in (b"not json", b'{"code":""}', b'{"code":7}', b"{}"):
        got = mail.decode(c, raw=raw)
        assert (got["errorCode"], got["status"]) == (21, 2), raw
    # A link whose text is no URL with parameters the library can give back: no user (-4).
    mail.portal(c, value=ztp("https://deploy.example/cfg?hostname=x"))
    got = mail.decode(c)
    assert (got["errorCode"], got["errorExtend"]) == (20, -4)
    mail.portal(c, value=ztp("https://deploy.example/cfg?web_user=u"))
    assert mail.decode(c)["errorExtend"] == -5
    # The account refused (-8) on a first-login device.
    q.cmd("firstlogin 1")
    aaa.rule(on="create", do="answer", result=1)
    mail.portal(c)
    got = mail.decode(c)
    assert (got["url"], got["errorCode"], got["errorExtend"]) == ({"isFirstLogin": True}, 20, -8)
    # The device address is no IPv4 address (-3).
    v6 = Browser(mail.w, ip="10.2.0.3", devip="fd00::2")
    mail.portal(v6)
    got = mail.decode(v6)
    assert (got["errorCode"], got["errorExtend"]) == (22, -3)
    # Each decipher call was followed by one post-processing call, and no record holds the code.
    ops = [t["op"] for t in mail.traces()]
    assert ops == ["decipher", "postproc"] * (len(ops) // 2)
    assert CODE not in mail.m.written()


def test_one_decode_at_a_time_and_the_lock_out(start_master, start_qodbsim, files, netns):
    mail = Mail(start_master, start_qodbsim, files, netns)
    q, aaa = mail.q, mail.aaa
    q.cmd("firstlogin 1")
    # Answered late, but within the account creation's wait of 20 s (scaled).
    aaa.rule(on="create", do="answer", delay_ms=int(12000 / TIME_SCALE))
    a, b = mail.browser("10.3.0.1"), mail.browser("10.3.0.2")
    mail.portal(a)
    mail.portal(b)
    first = {}
    t = threading.Thread(target=lambda: first.update(mail.decode(a)))
    t.start()
    aaa.wait_recv("AdminDefaultUserCreateReq", timeout=30)
    assert mail.decode(b) == {"url": None, "errorCode": 22, "errorExtend": 0, "status": 1, "kroyToken": ""}
    t.join(60)
    assert first["errorCode"] == 0
    # The flag is free again.
    assert mail.decode(b, code="wrong")["errorCode"] == 2

    # Wrong codes count towards the lock-out; a locked address gets no decipher call and no login.
    c = mail.browser("10.3.0.3")
    mail.portal(c)
    for _ in range(16):
        assert mail.decode(c, code="wrong")["errorCode"] == 2
    wait_oplog(mail.m, "LOCK_IP", ["10.3.0.3", "5 minute(s)"])
    calls, logins = len(mail.traces()), len(aaa.received("AdminAuthenReq"))
    got = mail.decode(c)
    assert (got["errorCode"], got["errorExtend"], got["status"], got["kroyToken"]) == (20, -9, 2, "")
    wait_oplog(mail.m, "LOGINFAIL", ["", "10.3.0.3", "IP is being locked"])
    assert len(mail.traces()) == calls and len(aaa.received("AdminAuthenReq")) == logins


@pytest.mark.skipif(TIME_SCALE < 10, reason="needs a build with scaled durations")
def test_the_last_link_serves_a_fresh_session_for_60_seconds(start_master, start_qodbsim, files, netns):
    mail = Mail(start_master, start_qodbsim, files, netns)
    mail.q.cmd("firstlogin 0")
    mail.aaa.cmd('account {"name":"mailadmin","password":"%s","level":3,"group":1}' % PASSWORD)
    mail.portal(mail.browser("10.4.0.1"))
    entered = time.time()
    fresh = mail.browser("10.4.0.2")
    time.sleep(max(0.0, entered + 30 / TIME_SCALE - time.time()))
    assert mail.decode(fresh)["errorCode"] == 0  # the other browser's link
    later = mail.browser("10.4.0.3")
    time.sleep(max(0.0, entered + 90 / TIME_SCALE - time.time()))
    assert mail.decode(later) == {"url": {}, "errorCode": 23, "errorExtend": 0, "status": 2, "kroyToken": ""}


def test_library_missing_or_incomplete(start_master, start_qodbsim, files, netns):
    lib = os.path.realpath(os.path.join(BUILD, "lib", "libvelmora.so"))
    nopost = os.path.realpath(os.path.join(BUILD, "lib", "velmora-nopost", "libvelmora.so"))
    for source in ("/dev/null", nopost):
        mail = Mail(start_master, start_qodbsim, files, netns, setup="mount --bind %s %s" % (source, lib))
        b = mail.browser("10.5.0.1")
        mail.portal(b)
        assert mail.decode(b) == {"url": {}, "errorCode": 22, "errorExtend": -6, "status": 2, "kroyToken": ""}
        assert mail.traces() == []
        mail.m.close()


def test_the_configured_client_address_replaces_the_session_one(start_master, start_qodbsim, files, netns):
    mail = Mail(start_master, start_qodbsim, files, netns, auth=dict(AUTH, MailClientIp="127.0.0.1"))
    b = mail.browser("10.6.0.1")
    mail.portal(b)
    assert mail.decode(b, code="wrong")["errorCode"] == 2
    assert [(t["client"], t["server"]) for t in mail.traces() if t["op"] == "decipher"] == [("7f000001", "c0a80001")]
    # A configured address that is no IPv4 address fails the decode before the library (-2).
    mail.m.close()
    mail2 = Mail(start_master, start_qodbsim, files, netns, auth=dict(AUTH, MailClientIp="fd00::1"))
    c = mail2.browser("10.6.0.2")
    mail2.portal(c)
    got = mail2.decode(c)
    assert (got["errorCode"], got["errorExtend"]) == (22, -2)

"""Authentication state seen from the master and the browser: the configuration record, the root-CA
download, the online-administrator and lock-out displays, the lock-out policy and its clean-up job,
the CA names and the snapshot's steps that reach them."""
import json
import shutil
import threading
import time

import pytest

import isolated
from master import TIME_SCALE
from test_web import FrontEnd, request

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl")

OK = {"MsgType": "0000", "Initiative": 2, "Msg": "ok"}
ASK_CA = {"MsgType": "2", "Initiative": 1, "Msg": "GET_ROOT_CA"}

EVERY_FIELD = {
    "LoginPage": "/login.html", "RootPage": "/", "DefaultPage": "/default.html", "LoginURL": "/login",
    "CloudPage": "/cloud", "CloudRedirectPage": "/cloudredirect", "CloudDefaultPage": "/clouddefault",
    "ModifyPwdPage": "/modifypwd.html", "ModifyPwdReq": "/modifypwd", "ChallengeCodePage": "/challenge",
    "LogOutPage": "/logout.html", "LogOutURL": "/logout", "HeartBeatURL": "/heartbeat/",
    "GetRootCAFileURL": "/rootca", "DefaultMaxOnlineNum": 32, "TotalMaxOnlineNum": 16,
    "ChallengeURLList": ["/challenge.html"], "FirstLoginURL": ["/first.html"],
    "UnLoginURL": ["/login.html", "/rootca"],
    "CaCertNames": ["ca.pem"], "ServerCertName": "server.pem", "WarningInfoEnDefault": "Authorised use only",
    "WarningInfoChDefault": "zh", "WarningInfoEn": "", "WarningInfoCh": "", "WarningEnable": False,
    "SubMitInitAccountURL": "/initaccount", "GetPwdRuleURL": "/pwdrule", "QZLoginUrl": "/qzlogin",
    "PavolinePage": "<html></html>", "MailDecode": "/maildecode", "MailPortal": "/mailportal",
    "LoginPermRule": {"WhitelistEnable": False, "LevelWhitelist": [], "UgWhitelist": [],
                      "BlacklistEnable": True, "LevelBlacklist": ["0"], "UgBlacklist": ["visit-ug"]},
    "MailDecodePage": "/maildecode.html", "MailClientIp": "127.0.0.1", "GetMailParamsURL": "/mailparams",
}


def cert(body):
    return "-----BEGIN CERTIFICATE-----\n%s\n-----END CERTIFICATE-----" % body


def escaped(text):
    """A control message as a mastersim "send" line."""
    return text.replace("\\", "\\\\").replace("\n", "\\n")


@pytest.fixture
def files():
    d = isolated.files_dir()
    yield d
    shutil.rmtree(d, ignore_errors=True)


def start(start_master, files, section):
    # The root-CA download needs no token (it is open before a login).
    conf = {"WebConf": {}, "ServiceConf": {"AdminAuthService": section,
                                          "SecurityService": {"TokenCheckExceptUrl": ["^/rootca$"]}}, "Active": []}
    w = isolated.start(start_master, conf, files)
    w.wait_socket()
    return w, FrontEnd(w.root)


class Download:
    """A GET of the root CA on a thread of its own."""
    port = 45000

    def __init__(self, fe, path="/rootca"):
        self.result = None
        Download.port += 1
        self.t = threading.Thread(target=self._run, args=(fe, path, Download.port), daemon=True)
        self.t.start()

    def _run(self, fe, path, port):
        s = fe.connect(port=port)
        s.settimeout(60)
        self.result = request(s, path)
        s.close()

    def wait(self, timeout=60):
        self.t.join(timeout)
        assert self.result is not None, "no answer"
        return self.result

    def done(self):
        return not self.t.is_alive()


def asks(m):
    return [c for c in m.controls() if c == ASK_CA]


def wait_ask(m, n):
    """Waits until the worker has asked the master for the root CA n times."""
    m.wait_control(lambda c: c == ASK_CA and len(asks(m)) >= n, timeout=30)


def test_configuration_names_every_field_and_unknown_fields_refuse_it(start_master, files):
    w, fe = start(start_master, files, EVERY_FIELD)
    err = w.m.stderr()
    assert "[Assign Configuration] Success assign AdminAuthService" in err
    assert "config error" not in err
    # The record is in force: the root-CA route answers (here with the master's refusal).
    d = Download(fe)
    wait_ask(w.m, 1)
    w.m.send("CERTERR")
    status, _, body = d.wait()
    assert (status, body) == (200, b"get root ca file failed.")
    assert w.m.wait_health("0:0") == "0:0"  # the download's connection closes on the worker's own time
    w.m.close()

    section = dict(EVERY_FIELD, Bogus=1)
    w, fe = start(start_master, files, section)
    assert ("[Assign Configuration] Assign service(AdminAuthService) config error:non-support config item : Bogus"
            in w.m.stderr())
    # The built-in values stay in force: no route, so no request to the master.
    s = fe.connect()
    assert request(s, "/rootca")[0] == 404
    assert asks(w.m) == []


def test_root_ca_download(start_master, files):
    # The root-CA download is open before a login.
    w, fe = start(start_master, files, {"GetRootCAFileURL": "/rootca", "UnLoginURL": ["/rootca"]})
    m = w.m
    chain = cert("ROOT-A") + "\n" + cert("MID-B") + "\n" + cert("ROOT-C") + "\n"
    # Two answers with no download waiting are both acknowledged at once; they are late answers that
    # the next download drops.
    assert m.ask("CERT" + escaped(cert("LATE-1"))) == OK
    assert m.ask("CERT" + escaped(cert("LATE-2"))) == OK

    d = Download(fe)
    wait_ask(m, 1)
    m.send("CERT" + escaped(chain))
    status, hdrs, body = d.wait()
    assert status == 200
    assert hdrs["content-type"] == ["application/x-x509-ca-cert"]
    assert body.decode() == "\n" + cert("ROOT-C")

    # An empty answer: 200 with an empty body.
    d = Download(fe)
    wait_ask(m, 2)
    m.send("CERT")
    status, _, body = d.wait()
    assert (status, body) == (200, b"")

    # No answer within 20 s: 500. A second download started meanwhile waits for the first, then sends
    # its own request.
    first = Download(fe)
    wait_ask(m, 3)
    second = Download(fe)
    time.sleep(2 / TIME_SCALE)  # well inside the first one's 20 s (scaled in test builds)
    assert len(asks(m)) == 3 and not second.done()
    status, _, body = first.wait()
    assert (status, body) == (500, b"get ca timeout.")
    wait_ask(m, 4)
    m.send("CERT" + escaped(cert("ONLY")))
    status, _, body = second.wait()
    assert (status, body.decode()) == (200, cert("ONLY"))


def debug_on(m):
    assert m.ask('DEBU{"debug_process":1,"debug_staticfile":0}') == OK


def contents(m):
    return [json.loads(e["data"])["Content"] for e in m.of("log")]


def mark(m, tag):
    """A line that later lines follow: every line logged before it has arrived once it has."""
    m.ask("M" + tag[:3])
    m.wait_log("[wcfg] work recv msg: M" + tag[:3])


def test_displays_policy_and_ca_name_commands(start_master):
    m = start_master()
    m.wait_control(lambda c: c["Msg"] == "CfgReconciliation")
    debug_on(m)
    assert m.ask("2556") == {"MsgType": "2556", "Initiative": 0, "Msg": "[]"}
    assert m.ask("255D") == {"MsgType": "255D", "Initiative": 0, "Msg": "[]"}
    assert m.ask("2558") == {"MsgType": "2558", "Initiative": 0, "Msg": "null"}
    assert m.health() == "0:0"

    # The clean-up job starts once however often the policy enables it, and stops when it is disabled.
    assert m.ask('055f{"retryInterval":15,"retryTime":16,"blockTime":5,"enableLock":1}') == OK
    m.wait_log("cron job is started")
    assert m.ask('055f{"retryInterval":10,"retryTime":3,"blockTime":1,"enableLock":1}') == OK
    mark(m, "one")
    assert sum("cron job is started" in c for c in contents(m)) == 1
    assert m.ask('055f{"enableLock":0}') == OK
    assert m.wait_log("cron job is stopped")["Level"] == "Info"
    assert m.ask('055f{"enableLock":"1"}') == OK  # refused whole
    m.wait_log("[wcfg] failure to parse json, err=")
    mark(m, "two")
    assert sum("cron job is started" in c for c in contents(m)) == 1

    # CA names: a name added twice is held once; deleting an unknown name warns.
    assert m.ask('2566{"optType":0,"caCertName":"ca1"}') == OK
    m.wait_log("[certificate] add ca file ca1 .")
    assert m.ask('2566{"optType":0,"caCertName":"ca1"}') == OK
    m.wait_log("[certificate] add ca cert exist: ca1")
    assert m.ask('2566{"optType":1,"caCertName":"unknown"}') == OK
    assert m.wait_log("[certificate] delete ca cert unknown not find.")["Level"] == "Warn"

    # Bad input: a clear log line, nothing lost.
    assert m.ask("2561abc") == OK
    assert m.wait_log("strconv atoi fail")["Level"] == "Error"
    assert m.ask('050F{"warnEnable":1,"warningEn":"not base64!","warningCh":""}') == OK
    assert m.wait_log("[wcfg] base64 decode fail")["Level"] == "Error"
    assert m.ask('050F{"warnEnable":"1"}') == OK
    assert m.ask('0000{"http_user_max_num":8,"http_worker_strategy":2}') == OK
    m.wait_log("[wcfg] set http_worker_strategy 2")
    assert m.ask("2558") == {"MsgType": "2558", "Initiative": 0, "Msg": "null"}
    assert m.health() == "0:0"


def test_snapshot_applies_maximum_banner_ca_names_and_lock_policy_in_order(start_master):
    m = start_master()
    m.wait_control(lambda c: c["Msg"] == "CfgReconciliation")
    snapshot = {
        "maxUserNum": 8, "timeOut": 10, "warnEnable": 1, "warningEn": "V2FybmluZw==", "warningCh": "",
        "caCertList": [{"caCertName": "c1"}, {"caCertName": "c2"}], "captEnable": 0,
        "retryInterval": 15, "retryTime": 16, "blockTime": 5, "enableLock": 1, "processLogSwitch": True,
    }
    assert m.ask("0E9D" + json.dumps(snapshot)) == OK
    m.wait_log("cron job is started")
    order = ["[wcfg] recv reconciliation", "[wcfg] warning cn=, en=Warning", "[wcfg] warning banner enable=1",
             "[wcfg] CaCertName:c1", "[certificate] add ca file c1 .", "[wcfg] CaCertName:c2",
             "[wcfg] CaptEnable:0", "[wcfg] RetryInterval:15, RetryTime:16, BlockTime:5, EnableLock:1",
             "[lockip]enable", "cron job is started"]
    lines = contents(m)
    at = [next(i for i, c in enumerate(lines) if c.endswith(line)) for line in order]
    assert at == sorted(at), lines
    # The snapshot only adds CA names: sent again, they are held once.
    assert m.ask("0E9D" + json.dumps(snapshot)) == OK
    m.wait_log("[certificate] add ca cert exist: c2")
    assert m.health() == "0:0"

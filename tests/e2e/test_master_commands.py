"""The master's whole command table through the simulated master: every code's answer, the strict
decoding of the JSON payloads, the server-source lists, the page-file, session, task and memory
displays."""
import json
import os
import re
import shutil
import time

import pytest

import isolated
from master import HEAP_PROFILE
from test_memory_table import check_rows
from test_web import FrontEnd, request
from ceiling import ceiling

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl")

OK = {"MsgType": "0000", "Initiative": 2, "Msg": "ok"}
IFACES = "GE0/0/1=5,ge0/0/1=5,GE0/0/2=6,GE0/0/3=7,GE0/0/4=8,ALL=9"
# mtimes of the page-file fixture (UTC)
T1, T2 = 1700000000, 1600000000  # 2023-11-14 22:13:20, 2020-09-13 12:26:40


def display(code, msg):
    return {"MsgType": code, "Initiative": 0, "Msg": msg}


@pytest.fixture
def files():
    d = isolated.files_dir()
    yield d
    shutil.rmtree(d, ignore_errors=True)


def page_tree(root):
    """<root>/basic_service with b.js, a/{x.html, in.png}, c/x.html and a link loop."""
    b = os.path.join(root, "basic_service")
    for d in (b, os.path.join(b, "a"), os.path.join(b, "c")):
        os.makedirs(d)
    for rel, size, t in (("b.js", 3, T1), ("a/x.html", 10, T2), ("a/in.png", 0, T1), ("c/x.html", 7, T2)):
        p = os.path.join(b, rel)
        with open(p, "w") as f:
            f.write("x" * size)
        os.utime(p, (t, t))
    os.symlink(".", os.path.join(b, "a", "loop"))
    os.utime(os.path.join(b, "a", "loop"), (T1, T1), follow_symlinks=False)


def start(start_master, files, env=None, **master_kw):
    """The worker with a static directory, the interface names above and TZ=UTC; debug lines on."""
    static = os.path.join(files, "static")
    page_tree(static)
    conf = {"WebConf": {}, "ServiceConf": {"StaticFileService": {"StaticDir": static}}, "Active": ["StaticFileService"]}
    env = dict(env or os.environ, TZ="UTC", IF_INTF_INDEX_MAP=IFACES)
    env.setdefault("QODB_HUB", "e2e_qodb_nobody_listens")
    w = isolated.start(start_master, conf, files, env=env, **master_kw)
    w.wait_socket()
    assert w.m.ask('DEBU{"debug_process":1,"debug_staticfile":0}') == OK
    return w


def wait_content(m, text, timeout=10.0):
    """The log record whose content contains text (quotes and all)."""
    return json.loads(m.wait(lambda e: e["ev"] == "log" and text in json.loads(e["data"])["Content"], timeout)["data"])


def contents(m):
    return [json.loads(e["data"])["Content"] for e in m.of("log")]


def mark(m, tag):
    """Every line logged before this call has arrived once it returns (tag: three characters, so the
    code "Z<tag>" is an unknown code of four)."""
    assert len(tag) == 3
    m.ask("Z" + tag)
    m.wait_log("[wcfg] work recv msg: Z" + tag)


def lines_since(m, tag):
    """The log lines after the mark tag (written by mark)."""
    lines = contents(m)
    at = max(i for i, c in enumerate(lines) if c.endswith("[wcfg] work recv msg: Z" + tag))
    return lines[at + 1:]


def ending(lines, suffix):
    return [l for l in lines if l.endswith(suffix)]


PAGE_ROWS = [
    {"DateTime": "2023-11-14 22:13:20", "FileSize": 0, "FileType": "Origin", "FileName": "in.png"},
    {"DateTime": "2023-11-14 22:13:20", "FileSize": 1, "FileType": "Origin", "FileName": "loop"},
    {"DateTime": "2020-09-13 12:26:40", "FileSize": 10, "FileType": "Origin", "FileName": "x.html"},
    {"DateTime": "2023-11-14 22:13:20", "FileSize": 3, "FileType": "Origin", "FileName": "b.js"},
    {"DateTime": "2020-09-13 12:26:40", "FileSize": 7, "FileType": "Origin", "FileName": "x.html"},
]


def check_memory_rows(rows):
    """The memory table ("2557"): null on a build without the profiling allocator."""
    if not HEAP_PROFILE:
        assert rows is None
        return
    check_rows(rows)


def check_task_rows(rows):
    assert rows[0]["name"] == "total" and rows[0]["state"] == "Running" and rows[0]["count"] >= 2
    running = [r for r in rows[1:] if r["state"] == "Running"]
    ended = [r for r in rows[1:] if r["state"] == "Terminated"]
    assert rows[1:] == running + ended
    assert [(-r["count"], r["name"]) for r in running] == sorted((-r["count"], r["name"]) for r in running)
    assert {"name": "ChanMsgControl", "state": "Running", "count": 1} in running
    names = {r["name"] for r in running}
    # The registry's names that no task carries are shown as ended.
    for n in ("AAAReconciliation", "ChanHealthCheck", "GcMonitor", "CfgReconciliation"):
        assert (n in names) != ({"name": n, "state": "Terminated", "count": 0} in ended), n
    assert all(r["count"] == 0 for r in ended)


def test_every_code_of_the_table_in_one_run(start_master, files):
    w = start(start_master, files)
    m = w.m
    snapshot = {"maxUserNum": 8, "timeOut": 10, "processLogSwitch": True, "captEnable": 0}
    # (code, payload, answer or a check of it, a line the command logs)
    rows = [
        ("2561", "8", OK, "[wcfg] set max user num  :8 len:1"),
        ("6100", "", OK, "[wcfg] WcfgResetStaticInfos start."),
        ("0567", '{"contentLen":10000,"payloadLen":50,"packetNum":10}', OK,
         '[wcfg] recv: {"contentLen":10000,"payloadLen":50,"packetNum":10}'),
        ("0511", "0", OK, "[wcfg] WcfgNoExistUrlPolicy :0"),
        ("050F", '{"warnEnable":1,"warningEn":"SGk=","warningCh":""}', OK, "[wcfg] warning banner enable=1"),
        ("0512", "15", OK, "[wcfg] msgType 0512 set timeout :15 "),
        ("055E", '{"optType":0,"vpnId":0,"ipAddress":"10.0.0.1","vpnInstance":"public"}', OK,
         "[AddIp] address item 10.0.0.1 vsys public"),
        ("0560", '{"optType":0,"interfaceName":"GE0/0/1"}', OK, "AddInterface=GE0/0/1"),
        ("2562", '{"verifyPeerCert":1}', OK, "[wcfg] VerifyPeerCert:1."),
        ("255C", '{"optType":0,"servreCert":"srv"}', OK, "[wcfg] serverCertName:srv, optType:0."),
        ("2566", '{"optType":0,"caCertName":"ca1"}', OK, "[wcfg] caCertName:ca1, optType:0."),
        ("0563", '{"captEnable":0}', OK, "[wcfg] WcfgCaptchaEnable CaptEnable: 0"),
        ("2DA7", '{"fileType":5,"fileName":""}', display("2DA7", json.dumps(PAGE_ROWS, separators=(",", ":"))),
         "[wcfg] WcfgDisPageFile start.input.fileTye=5,fileName= "),
        ("2556", "", display("2556", "[]"), "[wcfg] WcfgDisplayUsers start."),
        ("250C", "", display("250C", "null"), "[wcfg] wcfg display statistics  start."),
        ("250E", "", display("250E", "[]"), "[wcfg] WcfgDisRpcInfo start."),
        ("255D", "", display("255D", "[]"), "[wcfg] WcfgDisUserBrief start."),
        ("2510", "", display("2510", "[]"), "[wcfg] WcfgDisChannel start."),
        ("2514", "", lambda a: a["MsgType"] == "2514" and a["Initiative"] == 0 and
         list(json.loads(a["Msg"])) == ["DbName", "MaxRecord", "CurRecord", "FileSize"], "[wcfg] WcfgDisDbStatus start."),
        ("2DA6", "", display("2DA6", "[]"), "[wcfg] WcfgSessionStatus start."),
        ("2563", "", display("2563", "[]"), "[wcfg] WcfgSessionConnStatus start."),
        ("255B", "", display("255B", '{"SessionNum":0,"ConnectionNum":0}'), "[wcfg] WcfgSessionBrief start."),
        ("0E9D", json.dumps(snapshot), OK, "[wcfg] recv reconciliation"),
        ("2557", "", lambda a: a["MsgType"] == "2557" and a["Initiative"] == 0 and check_memory_rows(json.loads(a["Msg"])) is None,
         "[monitor]current goroutine="),
        ("055f", '{"retryInterval":10,"retryTime":3,"blockTime":1,"enableLock":0}', OK,
         "[wcfg] setLockIp retryInterval:10, retryTime:3, blockTime:1, enableLock:0"),
        ("2558", "", display("2558", "null"), "[wcfg] WcfgDisLockIp recv: "),
        ("2cc5", "", lambda a: a["MsgType"] == "2cc5" and a["Initiative"] == 0 and check_task_rows(json.loads(a["Msg"])) is None,
         "[monitor]task table start"),
        ("0000", '{"http_user_max_num":-1,"http_upload_max_num":2,"http_worker_strategy":2}', OK,
         "[wcfg] set http_worker_strategy 2"),
        ("DEBU", '{"debug_process":1,"debug_staticfile":0}', OK, "worker receive debug switch 1 0"),
        ("CERT", "", OK, "[wcfg] work recv msg: CERT"),
        ("EXPT", '{"moduleName":"X","point":3}', OK, "[wcfg] work recv msg: EXPT"),
        ("RPC1", "[]", OK, "[wcfg] work recv msg: RPC1"),
        ("RPC2", '{"msg_type":0,"msg":"","server_ip":"127.0.0.1","server_port":1,"server_name":"x"}', OK,
         "[wcfg] work recv msg: RPC2"),
    ]
    for code, payload, want, line in rows:
        got = m.ask(code + payload)
        if callable(want):
            assert want(got), (code, got)
        else:
            assert got == want, code
        wait_content(m, line)
    # "2cc5" and "2557" log their start lines at info level, the task table's own line after it.
    assert m.wait_log("[wcfg] mgmt/wcfg/worker/cfg.WcfgDisTaskTable begins")["Level"] == "Info"
    assert m.wait_log("[wcfg] WcfgDisMemUsage start.")["Level"] == "Info"
    assert m.ask("250C") == display("250C", '[{"FuncName":"X","ExitPoint":3,"HitTime":1}]')

    # Codes in another letter case are unknown: "ok", nothing changes.
    mark(m, "cs1")
    for code in ("055F", "2CC5", "debu", "0e9d", "2da7"):
        assert m.ask(code + '{"debug_process":0,"processLogSwitch":false}') == OK, code
    mark(m, "ce1")
    assert ending(lines_since(m, "cs1"), "[wcfg] work recv msg: 0e9d")  # the debug switch is still on

    # "0001" last: the worker ends with status 0.
    assert 34 == len(rows) + 1
    m.send("0001")
    assert m.wait_exit() == 0


# (code, payload, the parse line): every one refused whole.
BAD = [
    ("0567", '{"contentLen":1.0}', "[tolv_w-wcfg]failure to parse json, err="),
    ("0567", '{"contentLen":1e2}', "[tolv_w-wcfg]failure to parse json, err="),
    ("055E", '{"optType":0,"vpnId":-1,"ipAddress":"10.9.9.1"}', "failure to parse json, err="),
    ("055E", '{"optType":0,"vpnId":4294967296,"ipAddress":"10.9.9.1"}', "failure to parse json, err="),
    ("055E", '{"optType":"0","ipAddress":"10.9.9.1"}', "failure to parse json, err="),
    ("0560", '{"optType":0,"interfaceName":5}', "failure to parse json, err="),
    ("0560", 'null', "failure to parse json, err="),
    ("2562", '{"verifyPeerCert":"1"}', "[wcfg] failure to parse json, err="),
    ("255C", '[{"optType":0}]', "[wcfg] failure to parse json, err="),
    ("2566", '{"optType":0,"caCertName":"c"} x', "[wcfg] failure to parse json, err="),
    ("0563", '{"captEnable":true}', "[wcfg] failure to parse json, err="),
    ("050F", '{"warnEnable":1,"warningEn":"\\xff"}', "[wcfg] failure to parse json, err="),
    ("055f", '"text"', "[wcfg] failure to parse json, err="),
    ("2DA7", '{"fileType":5.5}', "[wcfg] failure to parse json, err="),
    ("DEBU", '', "unmarshal fail"),
    ("0000", '{"http_worker_strategy":9223372036854775808}', "unmarshal fail"),
    ("EXPT", '{"moduleName":1,"point":1}', "[exception] failure to parse json, err="),
    ("0E9D", '{"processLogSwitch":1}', "[wcfg] failure to parse json, err="),
    ("0E9D", '{"ipList":[{"address":"10.9.9.1","vsysId":-1}],"processLogSwitch":false}', "[wcfg] failure to parse json, err="),
    ("0E9D", '{"interfaceList":[{"interfaceName":"GE0/0/2"}, 5],"processLogSwitch":false}', "[wcfg] failure to parse json, err="),
    ("0E9D", '{"caCertList":{"caCertName":"c"},"processLogSwitch":false}', "[wcfg] failure to parse json, err="),
]


def test_decoding_refuses_bad_payloads_whole(start_master, files):
    w = start(start_master, files)
    m = w.m
    for i, (code, payload, line) in enumerate(BAD):
        mark(m, "b%02d" % i)
        assert m.ask(code + payload) == OK, (code, payload)
        mark(m, "e%02d" % i)
        got = lines_since(m, "b%02d" % i)
        assert any(line in l for l in got), (code, payload, got)
        # Nothing after the refusal: no handler step ran (no list, policy or debug line).
        assert not any("[AddIp]" in l or "AddInterface=" in l or "recv reconciliation" in l or "VerifyPeerCert:" in l
                       or "serverCertName:" in l or "caCertName:" in l or "set http_" in l or "debug switch" in l
                       or "WcfgDisPageFile start" in l for l in got), (code, payload, got)
    assert m.ask('2DA7{"fileType":5,"fileName":"x.html"}')["Msg"] == json.dumps(
        [r for r in PAGE_ROWS if r["FileName"] == "x.html"], separators=(",", ":"))
    assert m.ask('2DA7{"fileType":0,"fileName":"none"}') == display("2DA7", "[]")
    # A repeated member: the last counts; unknown and case-changed members are ignored.
    mark(m, "rep")
    assert m.ask('2562{"verifyPeerCert":1,"VerifyPeerCert":5,"verifyPeerCert":2,"x":[]}') == OK
    m.wait_log("[wcfg] VerifyPeerCert:2.")
    # A message longer than one read fails to decode and changes nothing; its tail is a message of
    # its own ("ok" for its unknown code); the loop goes on.
    mark(m, "lg1")
    n = len(m.of("control"))
    m.send('255C{"optType":0,"servreCert":"%s"}' % ("n" * 6000))
    assert json.loads(m.wait(lambda e: True, after=n + 1, kind="control")["data"]) == OK
    mark(m, "lg2")
    got = lines_since(m, "lg1")
    assert any("[wcfg] failure to parse json, err=" in l for l in got), got
    assert not any("serverCertName:" in l for l in got), got
    assert ending(got, "[wcfg] work recv msg: nnnn")
    assert m.ask("255B") == display("255B", '{"SessionNum":0,"ConnectionNum":0}')
    m.send("0001")
    assert m.wait_exit() == 0


def test_an_acknowledgement_and_the_next_command_in_one_read(start_master, files):
    """The master acknowledges an answer and sends its next command at once, so the worker may read both in one
    piece: the command is answered, 20 times in 20, whether the gate was free when it came (the answer before it
    acknowledged on its own) or the answer before it waited for that acknowledgement, which released the gate
    (never the 3 s watcher)."""
    w = start(start_master, files)
    m = w.m
    m.cmd("ackmode never")
    commands = [("255B", display("255B", '{"SessionNum":0,"ConnectionNum":0}')), ("2561" "8", OK),
                ("2510", display("2510", "[]")), ("0512" "15", OK), ("2563", display("2563", "[]")),
                ("255D", display("255D", "[]")), ("RPC1[]", OK)]

    def answer(text):
        n = len(m.of("control"))
        m.send(text)
        return json.loads(m.wait(lambda e: True, after=n, kind="control")["data"])

    for gate in ("free", "held"):
        m.cmd("ack")  # one write, read on its own
        for i in range(20):
            command, want = commands[i % len(commands)]
            assert answer("9999" + command) == want, (gate, i, command)
            if gate == "free":
                m.cmd("ack")
    m.cmd("ack")
    m.cmd("ackmode auto")
    assert m.ask("255B") == display("255B", '{"SessionNum":0,"ConnectionNum":0}')
    assert "[channel]without finish response" not in m.written()
    m.send("0001")
    assert m.wait_exit() == 0


def test_server_source_lists(start_master, files):
    w = start(start_master, files)
    m = w.m
    ip = lambda opt, a, vpn=0, inst="": m.ask("055E" + json.dumps({"optType": opt, "ipAddress": a, "vpnId": vpn, "vpnInstance": inst}))
    ifc = lambda opt, name: m.ask("0560" + json.dumps({"optType": opt, "interfaceName": name}))
    mark(m, "ll1")
    for step in (lambda: ip(0, "10.0.0.1"), lambda: ip(0, "10.0.0.1", 1, "v1"), lambda: ip(0, "::ffff:10.0.0.1"),
                 lambda: ip(0, "300.1.1.1"), lambda: ip(1, "300.1.1.1"), lambda: ip(1, "10.0.0.1", 1, "other"),
                 lambda: ip(1, "10.0.0.1", 1), lambda: ip(0, "10.0.0.2"), lambda: ip(0, "10.0.0.3"),
                 lambda: ip(0, "10.0.0.4"), lambda: ip(0, "10.0.0.5"), lambda: ip(0, "10.0.0.6"),
                 lambda: ifc(0, "GE0/0/1"), lambda: ifc(0, "ge0/0/1"), lambda: ifc(0, "nosuch"),
                 lambda: ifc(0, "ALL"), lambda: ifc(0, "GE0/0/2"), lambda: ifc(0, "GE0/0/3"),
                 lambda: ifc(1, "ge0/0/1"), lambda: ifc(1, "ge0/0/1"), lambda: ifc(0, "GE0/0/3"),
                 lambda: ifc(0, "GE0/0/4"), lambda: ifc(0, "all"), lambda: ifc(1, "all")):
        assert step() == OK
    mark(m, "ll2")
    errors = [l.split("error:")[-1] for l in lines_since(m, "ll1") if "source ip error" in l or "source interface error" in l]
    assert errors == [
        "address item already exists",   # the IPv4-mapped form of a held address
        "Illegal IP address", "Illegal IP address",
        "address item not found",        # deleted already under another instance name
        "Maximum limit exceeded:5",      # a sixth address
        "interface already exists",      # another spelling of index 5
        "getIfIndexByFullName error",
        "Maximum limit exceeded:3",      # a fourth ("ALL" is a name)
        "interface item not found",      # deleted already by its other spelling
        "Maximum limit exceeded:3",
    ]

    # The snapshot adds what is missing, in the order of its steps; sent again it adds nothing.
    full = {
        "maxUserNum": 8, "timeOut": 10, "contentLen": 10000, "payloadLen": 50, "packetNum": 10, "noUrlEnable": 0,
        "warnEnable": 1, "warningEn": "SGk=", "warningCh": "",
        "ipList": [{"address": "10.0.0.2", "vsysId": 0, "vsysName": ""}, None],
        "interfaceList": [{"interfaceName": "GE0/0/2"}, {"interfaceName": "nosuch"}],
        "allInterface": 1, "verifyPeerCert": 1, "servreCertName": "srv.pem",
        "caCertList": [{"caCertName": "c1"}], "captEnable": 0, "retryInterval": 10, "retryTime": 3, "blockTime": 1,
        "enableLock": 0, "rpcServerInfo": [], "processLogSwitch": True,
    }
    for name in ("GE0/0/3", "ALL", "GE0/0/2"):
        assert ifc(1, name) == OK
    assert ip(1, "10.0.0.2") == OK and ip(1, "10.0.0.3") == OK
    mark(m, "ss1")
    assert m.ask("0E9D" + json.dumps(full)) == OK
    mark(m, "ss2")
    got = lines_since(m, "ss1")
    order = ["[wcfg] recv reconciliation", "[wcfg] warning banner enable=1", "AddInterface=GE0/0/2",
             "[wcfg] InterfaceName:GE0/0/2", "AddInterface=nosuch", "[wcfg] InterfaceName:nosuch",
             "[AddIp] address item 10.0.0.2 vsys ", "[AddIp] address item  vsys ", "[wcfg] ServerCertName:srv.pem",
             "[wcfg] CaCertName:c1", "[wcfg] CaptEnable:0", "[wcfg] RetryInterval:10, RetryTime:3, BlockTime:1, EnableLock:0",
             "[wcfg] wrpc:[]"]
    at = [next(i for i, l in enumerate(got) if l.endswith(o)) for o in order]
    assert at == sorted(at), got
    assert not any("source ip error" in l or "interface error" in l for l in got)  # "0E9D" reports no refusal
    assert m.ask("0E9D" + json.dumps(full)) == OK
    mark(m, "ss3")
    again = lines_since(m, "ss2")
    assert ending(again, "[listenstatus] interface GE0/0/2 already exists")
    assert ending(again, "[listenstatus] address item 10.0.0.2 already exists")
    # Nothing was removed: deleting them now succeeds.
    assert ifc(1, "GE0/0/2") == OK and ip(1, "10.0.0.2") == OK
    mark(m, "ss4")
    assert not any("error:" in l for l in lines_since(m, "ss3"))

    # A snapshot refused by one bad entry applies nothing.
    bad = dict(full, interfaceList=[{"interfaceName": "GE0/0/2"}, {"interfaceName": 7}])
    assert m.ask("0E9D" + json.dumps(bad)) == OK
    mark(m, "ss5")
    got = lines_since(m, "ss4")
    assert any("[wcfg] failure to parse json, err=" in l for l in got)
    assert not any("AddInterface=" in l or "recv reconciliation" in l for l in got)
    m.send("0001")
    assert m.wait_exit() == 0


def masked(sid):
    return sid[:3] + "*" * (len(sid) - 6) + sid[-3:]


def cookie_of(answer):
    return answer[1]["set-cookie"][0].split(";")[0]


def test_session_displays(start_master, start_qodbsim, netns, files):
    q = start_qodbsim(script=["vrf " + json.dumps({"vrf_id": 7, "vrf_name": "red"})],
                      prefix=netns.enter() if netns else ())
    w = start(start_master, files, env=q.env(), netns=netns or True)
    m = w.m
    fe = FrontEnd(w.root)
    # Session A on two connections (ports 50001, 50002), session B (VPN 7) on one, and one connection
    # that sent nothing.
    a1 = fe.connect(port=50001)
    a = request(a1, "/x")
    assert a[0] == 404
    ca = cookie_of(a)
    a2 = fe.connect(port=50002)
    assert request(a2, "/x", headers={"Cookie": ca})[0] == 404
    b1 = fe.connect(ip="10.7.7.7", port=50003, vpn=7, devip="192.168.7.1", devport=8443)
    cb = cookie_of(request(b1, "/x"))
    b2 = fe.connect(ip="10.7.7.8", port=50004, vpn=7)
    assert request(b2, "/x", headers={"Cookie": cb})[0] == 404
    idle = fe.connect(port=50005)
    sa, sb = ca.split("=", 1)[1], cb.split("=", 1)[1]

    reads = len(q.received("read"))
    rows = json.loads(m.ask("2DA6")["Msg"])
    by = {r["SessionId"]: r for r in rows}
    assert set(by) == {masked(sa), masked(sb)}
    ra, rb = by[masked(sa)], by[masked(sb)]
    assert 55 <= ra["LeftTime"] <= 60 and 55 <= rb["LeftTime"] <= 60
    assert dict(ra, LeftTime=0) == {"SessionId": masked(sa), "SourceIp": "10.1.1.1", "SourcePort": 50002,
                                    "Status": "Created", "LeftTime": 0, "UserName": "", "ConnNum": 2,
                                    "VpnInstance": "public"}
    assert dict(rb, LeftTime=0) == {"SessionId": masked(sb), "SourceIp": "10.7.7.8", "SourcePort": 50004,
                                    "Status": "Created", "LeftTime": 0, "UserName": "", "ConnNum": 2,
                                    "VpnInstance": "red"}

    conn = json.loads(m.ask("2563")["Msg"])
    strip = lambda r: {k: v for k, v in r.items() if k != "LeftTime"}
    got = sorted((strip(r) for r in conn), key=lambda r: r["Sport"])
    common_a = {"SessionId": masked(sa), "SourceIp": "10.1.1.1", "SourcePort": 50002, "Status": "Created",
                "UserName": "", "ConnNum": 2, "VpnInstance": "public"}
    common_b = {"SessionId": masked(sb), "SourceIp": "10.7.7.8", "SourcePort": 50004, "Status": "Created",
                "UserName": "", "ConnNum": 2, "VpnInstance": "red"}
    assert got == [
        dict(common_a, Sip="10.1.1.1", Sport=50001, Dip="192.168.0.1", Dport=443),
        dict(common_a, Sip="10.1.1.1", Sport=50002, Dip="192.168.0.1", Dport=443),
        dict(common_b, Sip="10.7.7.7", Sport=50003, Dip="192.168.7.1", Dport=8443),
        dict(common_b, Sip="10.7.7.8", Sport=50004, Dip="192.168.0.1", Dport=443),
    ]
    assert all(list(r) == ["SessionId", "Sip", "Sport", "Dip", "Dport", "SourceIp", "SourcePort", "Status", "LeftTime",
                           "UserName", "ConnNum", "VpnInstance"] for r in conn)
    assert m.ask("255B") == display("255B", '{"SessionNum":2,"ConnectionNum":5}')
    # One look-up of id 7 per display (two sessions of it), none of id 0. qodbsim records a frame on
    # a pipe of its own, so its record may come after the answer.
    got_reads = q.wait_recv("read", count=reads + 2)[reads:]
    assert [msg["table"] for _, _, msg in got_reads] == ["vrf", "vrf"]

    # Closed connections: no rows of theirs, and B counts none.
    b1.close()
    b2.close()
    deadline = time.time() + ceiling(30)
    while time.time() < deadline:
        conn = json.loads(m.ask("2563")["Msg"])
        if all(r["SessionId"] == masked(sa) for r in conn):
            break
        time.sleep(0.05)
    assert sorted(r["Sport"] for r in conn) == [50001, 50002]
    rows = {r["SessionId"]: r for r in json.loads(m.ask("2DA6")["Msg"])}
    assert rows[masked(sb)]["ConnNum"] == 0
    assert m.ask("255B") == display("255B", '{"SessionNum":2,"ConnectionNum":3}')
    for s in (a1, a2, idle):
        s.close()
    m.send("0001")
    assert m.wait_exit() == 0

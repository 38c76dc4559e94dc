"""The JSON RPC gateway through the worker (build/bin/worker-e2e for its session route): byte-exact
envelopes, the request checks and refusals, asynchronous keys, per-session serialisation, the NETCONF
relay (build/bin/fexsim) and the customisation store (its file read through /proc/<pid>/root, deletions
pushed by build/bin/qodbsim), with RPC fetch servers of build/bin/rpcsim."""
import json
import os
import shutil
import sqlite3
import threading

import pytest

import isolated
from aaa import Netns
from fexsim import MARKER, FexSim, get_reply, rpc_reply
from worker_e2e import STORE_DIR, Harness, closing_all, read_response
from test_web import read_head

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl")

OK = {"MsgType": "0000", "Initiative": 2, "Msg": "ok"}
TYPE = "application/x-www-form-urlencoded; charset=utf-8"
NF = {"YangWhiteList": ["urn:public:yang:system"], "XPathList": [r"<vsys-name>([^<]*)</vsys-name>"],
      "XPathVsysIndexes": ["1"], "DefNfFetchList": {"a": [1, {"b": None}]}}
CONF = {"WebRpcService": {"WRpcServePath": ["/common.html", "/submitconfig.html", "/rpc.cgi"],
                          "PreLoginPath": "/prelogin.html", "BlockList": ["blocked"], "NFConfig": NF},
        # The pre-login data is asked for before there is a session, so before there is a token.
        "SecurityService": {"TokenCheckExceptUrl": ["^/prelogin.html$"]},
        # The pre-login data is open before a login; so are the gateway's paths here, so that its own
        # refusals of sessions that are not logged in stay reachable.
        "AdminAuthService": {"UnLoginURL": ["/prelogin.html", "/common.html", "/submitconfig.html", "/rpc.cgi"],
                             "ChallengeURLList": ["/common.html", "/submitconfig.html", "/rpc.cgi"]}}
ADMIN = {"vsysName": "public", "lang": "zh_CN", "fetcherMaps": True}
E7011 = json.dumps({"errorCode": "7011", "errorMsg": "failure to send, recv timeout"}, separators=(",", ":"))


def reglist(*entries):
    """Entries (key, opType) or (key, opType, async, interval, expire)."""
    out = []
    for e in entries:
        key, op, asyn, interval, expire = (tuple(e) + (0, 0, 0))[:5]
        out.append({"mapStr": key, "MID": 0, "SID": 0, "fTypBmp": 0, "noDelTmp": 0, "isAsyn": asyn,
                    "intervalTime": interval, "expireTime": expire, "supportVsys": 1, "taskName": "t_" + key,
                    "opType": op})
    return {"regInf": out}


class Rig:
    """A worker with the gateway, the store's directories and a database simulator; RPC servers on demand."""

    def __init__(self, start_master, start_qodbsim, start_rpcsim, conf=CONF, db_file=None):
        # The worker runs in a network namespace of its own (with the simulated AAA service); the database
        # (an abstract socket) and the RPC servers are started in it first.
        self.netns = Netns()
        self.db = start_qodbsim(prefix=self.netns.enter())
        self.h = Harness(start_master, service_conf=conf, active=["WebRpcService"], env=self.db.env(), device=True,
                         db_file=db_file, netns=self.netns)
        self.sim = start_rpcsim(prefix=self.netns.enter())
        self.store = self.h.w.root + STORE_DIR + "/tolvuserinfo.db"

    def server(self, *entries):
        port = self.sim.serve(reglist=reglist(*entries))
        assert self.h.m.ask("RPC1" + json.dumps([{"server_ip": "127.0.0.1", "server_port": port,
                                                  "server_name": "s%d" % port}])) == OK
        self.sim.wait_frames(port, "reglist")
        return port

    def admin(self, **values):
        v = dict(ADMIN)
        v.update(values)
        return self.h.client().login(**v)

    def calls(self, port, key=None):
        self.sim.sync()  # what the simulator received before answering has been read here
        return [f["req"] for f in self.sim.frames(port, "call") if key is None or f["req"]["mappingStr"] == key]

    def rows(self):
        # SQLite follows the /proc/<pid>/root link to this namespace's root: it reads a copy.
        copy = os.path.join(self.h.files, "store-copy.db")
        shutil.copyfile(self.store, copy)
        with sqlite3.connect(copy) as c:
            rows = c.execute("SELECT username,vsys,type,languange,data FROM TolvCustomized ORDER BY rowid").fetchall()
        os.remove(copy)
        return rows

    def close(self):
        self.h.close()
        self.h.m.close()
        self.netns.close()


@pytest.fixture
def rig(start_master, start_qodbsim, start_rpcsim):
    with closing_all(lambda **kw: Rig(start_master, start_qodbsim, start_rpcsim, **kw)) as make:
        yield make


def request_bytes(c, path, body, method="POST"):
    """One request of the client c as a browser sends it: Referer, session cookie and token."""
    hdrs = {"Host": "dev", "Referer": "http://dev/", "Content-Length": str(len(body))}
    if c.cookie:
        hdrs["Cookie"] = c.cookie
    if c.token:
        hdrs["token"] = c.token
    return ("%s %s HTTP/1.1\r\n" % (method, path) + "".join("%s: %s\r\n" % kv for kv in hdrs.items()) +
            "\r\n").encode() + body


def exchange(c, path, body, method="POST"):
    """(status, headers, body) of one request with raw body bytes."""
    s = c.h.fe.connect(ip=c.ip, port=next_port())
    s.settimeout(60)
    try:
        s.sendall(request_bytes(c, path, body, method))
        return read_response(s)
    finally:
        s.close()


_port = [45000]


def next_port():
    _port[0] += 1
    return _port[0]


def p(key, **extra):
    """A parameter object of the key for a root administrator with the language zh_CN."""
    d = {"funcName": key, "language": 1}
    d.update(extra)
    return d


def post(c, obj, path="/rpc.cgi"):
    status, hdrs, body = exchange(c, path, json.dumps(obj, separators=(",", ":")).encode())
    assert status == 200, (status, body)
    return body


def test_envelopes_are_byte_exact(rig):
    r = rig()
    port = r.server(("k1", 8), ("k2", 8), ("empty", 8), ("getNetConfData", 8))
    r.sim.answer(port, "empty", {"ok": True, "errno": 0, "getDataResult": ""})
    a = r.admin()
    status, hdrs, body = exchange(a, "/rpc.cgi", b"{}")
    assert (status, body, hdrs["content-length"]) == (200, b"{}", ["2"])
    # One key: one piece; the parameter's bytes reach the server and come back unchanged.
    param = b'{"funcName":"k1" ,"language":1, "x" : "\\u00e9 \xc3\xa9\\n"}'
    status, hdrs, body = exchange(a, "/rpc.cgi", b'{ "k1" : ' + param + b' }')
    assert status == 200 and body == b'{"k1":' + param + b"}"
    assert hdrs["content-length"] == [str(len(body))] and hdrs["content-type"] == [TYPE]
    assert r.calls(port, "k1")[-1]["requestParam"] == param.decode()
    assert post(a, {"empty": p("empty")}) == b'{"empty":""}'
    # Several keys stream; a repeated key runs once, at its place, with its last value.
    status, hdrs, body = exchange(a, "/rpc.cgi", b'{"k2":{"funcName":"k2","language":1},"k1":' + param +
                                  b',"k2":{"funcName":"k2","language":1,"v":2}}')
    assert "chunked" in hdrs["transfer-encoding"][0]
    assert body == b'{"k2":{"funcName":"k2","language":1,"v":2},"k1":' + param + b"}"
    # Member names are JSON strings of the worker's writer.
    assert json.loads(post(a, {'a"b': p('a"b')})) == {'a"b': "no server found"}
    # Bodies that are not one object: 571 with no body.
    for bad in (b"", b"null", b"[]", b"{", b"{} {}", b'{"k1":}'):
        status, _, body = exchange(a, "/rpc.cgi", bad)
        assert (status, body) == (571, b""), bad
    # 65 keys are refused as a whole; 64 and the relay's member on its page pass.
    keys = {"k%02d" % i: p("k%02d" % i) for i in range(65)}
    assert post(a, keys) == b"{request reached 64 maximum limit"
    del keys["k64"]
    keys["getNetConfData"] = []
    assert len(json.loads(post(a, keys, "/common.html"))) == 64
    # Elsewhere "getNetConfData" is a fetch key: an array is not its parameter object.
    assert post(a, {"getNetConfData": [], "k1": p("k1")}) == b"{json unmarshal error"
    # The pre-login data: the key for everybody, through its route.
    status, _, body = exchange(r.h.client(), "/prelogin.html", b"", method="GET")
    assert (status, body) == (200, b'"no server found"')


def send_only(c, obj, path="/rpc.cgi"):
    """Sends a request and returns its socket, the answer unread."""
    s = c.h.fe.connect(ip=c.ip, port=next_port())
    s.settimeout(60)
    s.sendall(request_bytes(c, path, json.dumps(obj, separators=(",", ":")).encode()))
    return s


def test_each_member_goes_out_before_the_next_key_is_called(rig):
    r = rig()
    fast = r.server(("fast", 8))
    held = r.server(("held", 8))
    r.sim.cmd("hold %d 2" % held)  # its calls are answered once two wait
    a, b = r.admin(), r.admin()
    s = send_only(a, {"fast": p("fast"), "held": p("held")})
    status, hdrs, rest = read_head(s)
    assert status == 200 and "chunked" in hdrs["transfer-encoding"][0]
    while b'"fast"' not in rest:
        rest += s.recv(65536)
    # The first member arrived while the second key's call waits; another session's call releases it.
    assert len(r.sim.wait_frames(held, "call")) == 1 and len(r.calls(fast)) == 1
    assert json.loads(post(b, {"held": p("held")})) == {"held": p("held")}
    while not rest.endswith(b"0\r\n\r\n"):
        rest += s.recv(65536)
    s.close()


def test_checks_refusals_and_the_refresh(rig):
    r = rig()
    port = r.server(("k1", 8), ("getDeviceBasicData", 8), ("blocked", 8), ("job_state", 8, 1))
    # A key registered after the first rights check is checked again by its own rights.
    reader = r.admin(userLevel=1)
    known = (("k1", 8), ("getDeviceBasicData", 8), ("blocked", 8), ("job_state", 8, 1))
    r.sim.cmd("reglist %d %s" % (port, json.dumps(reglist(*known, ("late", 2), ("lateRead", 8)))))
    assert json.loads(post(reader, {"late": p("late")})) == {"late": "rpc has no authentication"}
    assert r.calls(port, "late") == []
    assert json.loads(post(reader, {"lateRead": p("lateRead")})) == {"lateRead": p("lateRead")}
    # No more re-reading within 300 s.
    r.sim.cmd("reglist %d %s" % (port, json.dumps(reglist(*known, ("later", 8)))))
    assert json.loads(post(reader, {"later": p("later")})) == {"later": "no server found"}
    assert len(r.sim.frames(port, "reglist")) == 2

    a = r.admin()
    cases = [
        ({"k1": p("k1"), "k2": p("K2")}, b'{"k1":' + json.dumps(p("k1"), separators=(",", ":")).encode() +
         b"funcName check failed"),
        ({"k1": p("k1", language=0)}, b"{language not matched"),
        ({"k1": {"funcName": "k1"}}, b"{language is empty"),
        ({"blocked": p("blocked")}, b'{"blocked":"Is on the blacklist and does not allow access"}'),
        ({"job_state": p("job_state")}, b'{"job_state":"invalid request"}'),
    ]
    for obj, want in cases:
        assert post(a, obj) == want, obj
    # The device data pass no language check; the worker completes them from the session.
    got = json.loads(post(a, {"getDeviceBasicData": {"funcName": "getDeviceBasicData"}}))["getDeviceBasicData"]
    assert (got["kroyToken"], got["loginUser"]) == (a.token, "admin")
    en = r.admin(lang="en")
    assert json.loads(post(en, {"k1": p("k1", language=0)}))["k1"]["language"] == 0
    # Another virtual system must name its own; the switch is off, so "public" need not.
    red = r.admin(vsysName="red", vsysID=3)
    assert post(red, {"k1": p("k1")}) == b"{vsys is empty"
    assert post(red, {"k1": p("k1", vsys="blue")}) == b"{vsys check failed"
    assert json.loads(post(red, {"k1": p("k1", vsys="red")})) == {"k1": p("k1", vsys="red")}
    # The block list comes after the rights.
    nobody = r.admin(userLevel=None, userGroupId=None)
    assert json.loads(post(nobody, {"blocked": p("blocked")})) == {"blocked": "rpc has no authentication"}
    # A login not complete (a challenge pending) gets nothing but the keys its pages need.
    pending = r.admin(loginStatus=3)
    assert json.loads(post(pending, {"k1": p("k1")})) == {"k1": "rpc has no authentication"}
    assert json.loads(post(pending, {"getDeviceBasicData": {"funcName": "getDeviceBasicData"}}))[
        "getDeviceBasicData"]["kroyToken"] == pending.token


def test_asynchronous_keys(rig):
    r = rig()
    port = r.server(("job", 8, 1, 1, 30), ("job_state", 8, 1), ("job_result", 8, 1), ("bad", 8, 1, 1, 30),
                    ("bad_state", 8, 1), ("gone", 8, 1, 1, 30), ("gone_state", 8, 1), ("slow", 8, 1, 1, 2),
                    ("slow_state", 8, 1))
    transnum = {"ok": True, "errno": 0, "getDataResult": '{"transnum":7}'}
    running = {"ok": True, "errno": 0, "getDataResult": '{"result":2}'}
    r.sim.queue(port, "job", transnum)
    r.sim.queue(port, "job_state", running, running, {"ok": True, "errno": 0, "getDataResult": '{"result":1}'})
    r.sim.answer(port, "job_result", {"ok": True, "errno": 0, "getDataResult": '{"rows":[1,2]}'})
    a = r.admin()
    assert json.loads(post(a, {"job": p("job")})) == {"job": {"rows": [1, 2]}}
    states = r.calls(port, "job_state")
    assert [s["requestParam"] for s in states] == ['{"transnum":7}'] * 3
    assert r.calls(port, "job_result")[0]["requestParam"] == '{"transnum":7}'
    # A failed state, a state that never ends, a client that leaves: "".
    r.sim.answer(port, "bad_state", {"ok": True, "errno": 0, "getDataResult": '{"result":3}'})
    assert post(a, {"bad": p("bad")}) == b'{"bad":""}'
    r.sim.answer(port, "slow_state", running)
    assert post(a, {"slow": p("slow")}) == b'{"slow":""}'
    r.h.m.wait_log("[wrpc]fetch async timeout")
    r.sim.answer(port, "gone_state", running)
    n = len(r.calls(port, "gone_state"))
    s = send_only(a, {"gone": p("gone")})
    r.sim.wait(lambda e: e["ev"] == "recv" and e["frame"].get("req", {}).get("mappingStr") == "gone_state", after=n)
    s.close()
    r.h.m.wait_log("[wrpc]conn was closed func = gone", timeout=30)


def test_requests_of_one_session_for_one_key_run_one_after_another(rig):
    r = rig()
    port = r.server(("k", 8), ("engineconfigcommit", 8))
    a, b = r.admin(), r.admin()
    for key in ("k", "engineconfigcommit"):
        r.sim.cmd("hold %d 2" % port)
        done = []
        calls = len(r.sim.frames(port, "call"))  # counted before the first call can arrive
        first = threading.Thread(target=lambda: done.append(post(a, {key: p(key, n=1)})))
        first.start()
        r.sim.wait_frames(port, "call", calls + 1)
        second = threading.Thread(target=lambda: done.append(post(a, {key: p(key, n=2)})))
        second.start()
        if key == "k":
            # The second waits in the worker; another session's call goes ahead of it.
            r.h.m.wait_log("[wrpc]same fetcher queuing, key=k")
            third = threading.Thread(target=lambda: done.append(post(b, {key: p(key, n=3)})))
            third.start()
            third.join()
            first.join()
            second.join()
            order = [json.loads(c["requestParam"])["n"] for c in r.calls(port, key)]
            assert order == [1, 3, 2]
        else:
            first.join()  # the exempt key does not wait: its two calls release each other
            second.join()
        assert len(done) == (3 if key == "k" else 2)


def test_netconf_relay(rig):
    r = rig()
    nf = FexSim(r.h.fex_dir)
    try:
        root = r.admin()
        get = '<rpc message-id="1" xmlns="urn:ietf:params:xml:ns:netconf:base:1.0"><get/></rpc>'
        edit = '<rpc message-id="2"><edit-config><target/></edit-config></rpc>' + MARKER
        body = post(root, {"getNetConfData": [{"funcName": "a", "xmlRequest": get},
                                              {"funcName": "b", "xmlRequest": edit}]}, "/common.html")
        assert json.loads(body) == {"a": get_reply("1")[:-len(MARKER)], "b": rpc_reply("2", "<ok/>")[:-len(MARKER)]}
        nf.sync()
        sent = [e["text"] for e in nf.of("recv")]
        assert get + MARKER in sent and edit in sent and edit + MARKER not in sent
        # The relay's member and a fetch key: one connector.
        assert json.loads(post(root, {"submitNetConf": {"funcName": "c", "xmlRequest": get},
                                      "x": p("x")}, "/submitconfig.html")) == {"c": get_reply("1")[:-len(MARKER)],
                                                                                "x": "no server found"}
        assert post(root, {"getNetConfData": [], "x": p("x")}, "/common.html") == b'{"x":"no server found"}'
        # A second message inside a request is refused for everybody.
        assert post(root, {"getNetConfData": {"funcName": "a", "xmlRequest": get + MARKER + get}},
                    "/common.html") == b"{invalid params"
        # Another virtual system: reads only, of its own system, or of the white list.
        red = r.admin(vsysName="red", vsysID=3)
        own = '<rpc message-id="1"><get><filter><vsys-name>red</vsys-name></filter></get></rpc>'
        cases = [
            (edit, "operation without permission"),
            ('<rpc message-id="1"><get/></rpc><rpc><edit-config/></rpc>', "operation without permission"),
            ('<rpc message-id="1"><get><vsys-name>blue</vsys-name></get></rpc>', "vsys name verification failed"),
            ('<rpc message-id="1"><get><vsys-name>red</vsys-name><vsys-name>blue</vsys-name></get></rpc>',
             "vsys name verification failed"),
            ('<rpc message-id="1"><get><!-- <vsys-name>blue</vsys-name> --><vsys-name>red</vsys-name></get></rpc>',
             "vsys name verification failed"),
            ('<rpc message-id="1"><get><other/></get></rpc>', "check yang whitelist fail"),
        ]
        for xml, err in cases:
            body = post(red, {"getNetConfData": [{"funcName": "ok", "xmlRequest": own},
                                                 {"funcName": "no", "xmlRequest": xml}]}, "/common.html")
            assert body.startswith(b'{"ok":') and body.endswith(b"," + err.encode()), (xml, body)
            assert json.loads(body[:-len(err) - 1] + b"}")["ok"] == get_reply("1")[:-len(MARKER)]
        wl = '<rpc message-id="1"><get><filter xmlns="URN:PUBLIC:YANG:SYSTEM"/></get></rpc>'
        assert json.loads(post(red, {"getNetConfData": {"funcName": "w", "xmlRequest": wl}}, "/common.html")) == {
            "w": get_reply("1")[:-len(MARKER)]}
        pending = r.admin(loginStatus=3)
        assert post(pending, {"getNetConfData": {"funcName": "a", "xmlRequest": get}},
                    "/common.html") == b"{session is not logged in"
        # The device's time-out notice: 7011, and the next request gets a channel of its own.
        nf.cmd("delay 600000")
        nf.sync()
        n = len(nf.of("recv"))
        s = send_only(root, {"getNetConfData": {"funcName": "t", "xmlRequest": get}}, "/common.html")
        chan = nf.wait(lambda e: e["ev"] == "recv", after=n)["chan"]
        nf.cmd("piece %d text timeout" % chan)
        assert read_response(s)[2] == b'{"t":' + E7011.encode()
        s.close()
        assert nf.wait_close(chan) == "client"
        nf.cmd("delay 0")
        opens = len(nf.opens())
        assert json.loads(post(root, {"getNetConfData": {"funcName": "u", "xmlRequest": get}}, "/common.html")) == {
            "u": get_reply("1")[:-len(MARKER)]}
        assert len(nf.opens()) == opens + 1
    finally:
        nf.close()


def test_customization_store(rig):
    # A store with 4,998 records of another administrator, made before the start.
    prepared = os.path.join(isolated.files_dir(), "tolvuserinfo.db")  # outside /tmp, which the worker does not see
    with sqlite3.connect(prepared) as c:
        c.execute("CREATE TABLE IF NOT EXISTS TolvCustomized(username TEXT,vsys TEXT,type TEXT,languange INT,data BLOB);")
        c.executemany("INSERT INTO TolvCustomized VALUES('u','red',?,1,'1')", [("t%d" % i,) for i in range(4998)])
    r = rig(db_file=prepared)
    shutil.rmtree(os.path.dirname(prepared))
    a = r.admin(userName="bob")

    def set_(c, **req):
        return json.loads(post(c, {"setDefined": p("setDefined", vsys="public", **req)}))["setDefined"]

    def get(c, types, **req):
        return json.loads(post(c, {"getDefined": p("getDefined", vsys="public", typeList=types, **req)}))["getDefined"]

    # The stored text comes back compacted, its numbers and escapes as they were.
    status, _, body = exchange(a, "/rpc.cgi", b'{"setDefined":{"funcName":"setDefined","language":1,"vsys":"public",'
                                              b'"type":"cols","adminName":"eve","data":{ "w" : [1.50, "\\u00e9<"] }}}')
    assert body == b'{"setDefined":"[succeed]"}'
    assert post(a, {"getDefined": p("getDefined", vsys="public", typeList=["cols", "none", "cols"])}) == (
        b'{"getDefined":{"cols":{"result":"succeed","data":{"w":[1.50,"\\u00e9\\u003c"]}},'
        b'"none":{"result":"inexistent","data":{}},"cols":{"result":"succeed","data":{"w":[1.50,"\\u00e9\\u003c"]}}}}')
    assert set_(a, type="sh", share=True, data="for all") == "[succeed]"
    sql = "x'); DROP TABLE TolvCustomized;--"
    # 4,998 + 2 = 5,000: a new key is refused, an existing one changes, a shared write adds nothing.
    full = "[error]the table is full, cannot continue inserting"
    assert set_(a, type=sql, data=1) == full
    assert set_(a, type="cols", share=True, data=1) == full
    assert set_(a, type="cols", data=2) == "[succeed]"
    eve = r.admin(userName="eve")
    assert set_(eve, type="sh", share=True, data="changed") == "[succeed]"
    assert get(eve, ["sh"], share=True) == {"sh": {"result": "succeed", "data": "changed"}}
    assert get(eve, ["cols"]) == {"cols": {"result": "inexistent", "data": {}}}
    info = json.loads(r.h.m.ask("2514")["Msg"])
    assert info == {"DbName": "TolvCustomized", "MaxRecord": 5000, "CurRecord": 5000,
                    "FileSize": os.path.getsize(r.store)}
    # The device deletes the administrator "u": its records go.
    r.db.cmd('row aaa_lam_user {"szUserName":"u"}')
    r.db.cmd('delrow aaa_lam_user {"szUserName":"u"}')
    r.h.m.wait_log("[customized]end to delete admin cb, userName=u", timeout=30)
    assert json.loads(r.h.m.ask("2514")["Msg"])["CurRecord"] == 2
    # Limits, and a type of SQL text is a text.
    assert set_(a, type="t" * 128, data="d" * 9998) == "[succeed]"
    assert get(a, ["t" * 128]) == {"t" * 128: {"result": "succeed", "data": "d" * 9998}}
    assert set_(a, type="t" * 129, data=1) == "[error]data length error"
    assert set_(a, type="d", data="d" * 9999) == "[error]data length error"
    assert set_(a, type=sql, data=[sql]) == "[succeed]"
    assert get(a, [sql]) == {sql: {"result": "succeed", "data": [sql]}}
    # The device deletes a virtual system: its records go, of every administrator.
    red = r.admin(userName="bob", vsysName="red", vsysID=3)
    assert json.loads(post(red, {"setDefined": p("setDefined", vsys="red", type="r", data=1)})) == {
        "setDefined": "[succeed]"}
    r.db.cmd('vrf {"vrf_id":3,"vrf_name":"red"}')
    r.db.cmd("delvrf 3")
    r.h.m.wait_log("[customized]end to delete vsys, vsysName=red", timeout=30)
    assert [row[2] for row in r.rows()] == ["cols", "sh", "t" * 128, sql]
    # The file deleted while running: the next use makes it anew, empty.
    os.remove(r.store)
    assert get(a, ["cols"]) == {"cols": {"result": "inexistent", "data": {}}}
    assert r.rows() == []
    # Requests while the file is deleted under them: each answered, the worker stays.
    stop = threading.Event()

    def deleter():
        while not stop.is_set():
            try:
                os.remove(r.store)
            except FileNotFoundError:
                pass

    d = threading.Thread(target=deleter)
    d.start()
    try:
        for i in range(20):
            assert set_(a, type="c%d" % (i % 3), data=i) in ("[succeed]", full, "[error]write database failed")
            assert "c0" in get(a, ["c0"])
    finally:
        stop.set()
        d.join()
    assert r.h.m.health() is not None

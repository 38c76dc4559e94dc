"""RPC fetch servers through the master's commands: the worker links the announced servers of the
simulated RPC servers (build/bin/rpcsim), reads their registration lists, lists the fetch functions,
withdraws keys and reconnects a server that went away."""
import json
import os
import shutil

import pytest

import isolated
from master import BUILD, TIME_SCALE

pytestmark = pytest.mark.skipif(not (os.geteuid() == 0 and shutil.which("unshare")), reason="needs root and unshare")

# A private /tmp for the worker's socket; rpcsim listens in the worker's network namespace, on ports of
# its own choice.
PRIVATE = isolated.wrap()
OK = {"MsgType": "0000", "Initiative": 2, "Msg": "ok"}
FIXTURES = os.path.realpath(os.path.join(BUILD, "fixtures"))
ATTRS = {"1": 65536, "2": 66060288, "3": 31457280, "14": 1}


def reglist(*entries):
    return {"regInf": [dict({"mapStr": k, "MID": 0, "SID": 0, "fTypBmp": 0, "noDelTmp": 0, "isAsyn": 0,
                             "intervalTime": 0, "expireTime": 0, "supportVsys": 1, "taskName": "t_" + k,
                             "opType": op}) for k, op in entries]}


def announce(*ports, ip="127.0.0.1"):
    return json.dumps([{"server_ip": ip, "server_port": p, "server_name": "srv%d" % p} for p in ports])


@pytest.fixture
def files():
    d = isolated.files_dir()
    yield d
    shutil.rmtree(d, ignore_errors=True)


def enter(ns):
    return ns.enter() if ns else ()


def start_worker(start_master, files, active, service_conf=None, ns=True):
    path = os.path.join(files, "worker.json")
    with open(path, "w") as f:
        json.dump({"WebConf": {}, "ServiceConf": service_conf or {}, "Active": active}, f)
    m = start_master(worker_args=["-config=" + path], wrap=PRIVATE, env=dict(os.environ, QODB_HUB="e2e_qodb_nobody_listens"),
                     netns=ns)
    m.wait_control(lambda c: c["Msg"] == "CfgReconciliation", timeout=30)
    assert m.ask('DEBU{"debug_process":1,"debug_staticfile":0}') == OK
    return m


def rows(m):
    answer = m.ask("250E")
    assert answer["MsgType"] == "250E" and answer["Initiative"] == 0, answer
    return sorted(json.loads(answer["Msg"]), key=lambda r: r["FuncName"])


def test_announced_servers_are_linked_once_and_their_keys_listed(start_master, start_rpcsim, files):
    conf = {"WebRpcService": {"LocalFetcherPath": [os.path.join(FIXTURES, "libwrpcmod_demo.so"), "",
                                                   os.path.join(FIXTURES, "libwrpcmod_fail.so")]}}
    m = start_worker(start_master, files, ["WebRpcService"], conf)
    sim = start_rpcsim(prefix=enter(m.netns))
    a = sim.serve(reglist=reglist(("k1", 8), ("shared", 1)))
    b = sim.serve(reglist=reglist(("shared", 2)))
    # A repeated port and a foreign address: one link to 127.0.0.1 at that port.
    assert m.ask("RPC1" + json.dumps([{"server_ip": "10.1.2.3", "server_port": a, "server_name": "x"},
                                      {"server_ip": "127.0.0.1", "server_port": a, "server_name": "y"}])) == OK
    connect = sim.wait_frames(a, "connect")
    assert connect[0]["attrs"] == ATTRS
    client = sim.wait_frames(a, "client")[0]
    assert client["name"] == "tolv_wrpc"
    lists = sim.wait_frames(a, "reglist")
    assert [(r["timeout"], r["marker"], r["client"]) for r in lists] == [(300 // TIME_SCALE, 1465012291,
                                                                           client["client"])]
    assert len(sim.accepts(a)) == 1
    m.wait_log("[wrpc]connect server=%d success" % a)
    assert m.ask("RPC1" + announce(b)) == OK
    sim.wait_frames(b, "reglist")
    # Remote keys by server port (a key of two servers belongs to the later list), module keys and the
    # customisation store's keys with 0.
    assert rows(m) == [
        {"FuncName": "getDefined", "ServerType": 0, "TaskName": "tolvfetcher", "OpType": 0, "SupportVsys": 1},
        {"FuncName": "k1", "ServerType": a, "TaskName": "t_k1", "OpType": 0, "SupportVsys": 1},
        {"FuncName": "modEcho", "ServerType": 0, "TaskName": "modtask", "OpType": 0, "SupportVsys": 1},
        {"FuncName": "modNull", "ServerType": 0, "TaskName": "NULL", "OpType": 0, "SupportVsys": 0},
        {"FuncName": "modWrite", "ServerType": 0, "TaskName": "modtask", "OpType": 0, "SupportVsys": 0},
        {"FuncName": "setDefined", "ServerType": 0, "TaskName": "tolvfetcher", "OpType": 0, "SupportVsys": 1},
        {"FuncName": "shared", "ServerType": b, "TaskName": "t_shared", "OpType": 0, "SupportVsys": 1},
    ]
    # The master withdraws a key; bad payloads are logged and answered all the same.
    assert m.ask('RPC2{"msg_type":2,"msg":"k1","server_ip":"127.0.0.1","server_port":%d,"server_name":"x"}' % a) == OK
    assert "k1" not in [r["FuncName"] for r in rows(m)]
    assert m.ask("RPC1") == OK
    m.wait_log("failure to unmarshal server info, err=")
    assert m.ask('RPC1{"server_port":1}') == OK
    assert m.ask("RPC2[]") == OK
    m.wait_log("failure to unmarshal msg, err=")
    assert len(sim.accepts(a)) == 1 and len(sim.accepts(b)) == 1
    assert len(sim.frames(a, "reglist")) == 1
    # The modules load while the services start, before the log service.
    m.wait_stderr("local so=libwrpcmod_fail.so ret=dlsym %s error: exec wrpc_mod_init err=5"
                  % os.path.join(FIXTURES, "libwrpcmod_fail.so"))


def test_a_server_that_quits_is_reconnected_every_ten_seconds(start_master, start_rpcsim, files):
    m = start_worker(start_master, files, ["WebRpcService"])
    sim = start_rpcsim(prefix=enter(m.netns))
    a = sim.serve(reglist=reglist(("k1", 8)))
    assert m.ask("RPC1" + announce(a)) == OK
    sim.wait_frames(a, "reglist")
    sim.cmd("quit %d" % a)
    m.wait_log("[wrpc]begin to reconnect to server=%d, count=0" % a)
    m.wait_log("[wrpc]reconnect server=%d failed, count=0" % a)
    m.wait_log("[wrpc]begin to reconnect to server=%d, count=1" % a, timeout=30)
    sim.cmd("restart %d" % a)
    m.wait_log("[wrpc]reconnect server=%d success" % a, timeout=30)
    connects = sim.wait_frames(a, "connect", 2)
    assert connects[0]["conn"] == connects[1]["conn"]
    clients = sim.wait_frames(a, "client", 2)
    assert clients[0] == clients[1]
    assert len(sim.frames(a, "reglist")) == 1  # the list is not read again
    logs = [l["Content"] for l in m.logs()]
    first = next(i for i, c in enumerate(logs) if "count=0" in c and "begin to reconnect" in c)
    second = next(i for i, c in enumerate(logs) if "count=1" in c and "begin to reconnect" in c)
    t = [e["t"] for e in m.of("log")]
    assert t[second] - t[first] >= 9500 / TIME_SCALE  # ten seconds apart


def test_nothing_links_until_a_calling_service_is_active(start_master, start_rpcsim, files, netns):
    idle = start_rpcsim(prefix=enter(netns))
    a = idle.serve(reglist=reglist(("k1", 8)))
    m = start_worker(start_master, files, [], ns=netns)
    assert m.ask("RPC1" + announce(a)) == OK
    assert rows(m) == []  # answered after the announcement was handled: no link was made
    assert idle.accepts(a) == []
    # The transfer service starts the client too, and the snapshot's servers are linked (each worker
    # has a network namespace of its own: the AAA link's fixed ports).
    files2 = isolated.files_dir()
    try:
        m2 = start_worker(start_master, files2, ["WebWloadService"])
    finally:
        shutil.rmtree(files2, ignore_errors=True)
    sim = start_rpcsim(prefix=enter(m2.netns))
    assert sim.serve(a, reglist=reglist(("k1", 8))) == a
    assert m2.ask('0E9D{"processLogSwitch":true,"rpcServerInfo":%s}' % announce(a)) == OK
    sim.wait_frames(a, "reglist")
    m2.wait_log("[wcfg] wrpc:[{")
    assert any(l["Content"].endswith("[wcfg] wrpc:" + announce(a).replace(" ", "")) for l in m2.logs())
    assert [r["FuncName"] for r in rows(m2)] == ["k1"]
    # A snapshot without servers hands an empty text over, which is refused.
    assert m2.ask('0E9D{"processLogSwitch":true}') == OK
    m2.wait_log("failure to unmarshal server info, err=")
    assert len(sim.accepts(a)) == 1
    assert idle.accepts(a) == []

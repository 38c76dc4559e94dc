"""The memory throttle starts with the application, before any service, with the configured limit."""
import json
import os
import re

STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[\d+\] line \[\d+\]: "


def start_line(err):
    found = re.findall(
        "^" + STAMP + r"\[throttle\]memory limit=(-?\d+), request threshold (-?\d+) \(80%\), "
        r"5s GC threshold (-?\d+) \(60%\)$", err, re.M)
    return [tuple(int(x) for x in f) for f in found]


def test_default_limit_logged_before_services(start_master):
    m = start_master()
    m.wait_control(lambda c: c["Msg"] == "CfgReconciliation")
    err = m.wait_stderr("go run added, FuncName: common/debuglog.handleLog")
    assert start_line(err) == [(157286400, 125829120, 94371840)]
    assert err.index("[throttle]memory limit=") < err.index("[application start service]")
    m.send("0001")
    assert m.wait_exit() == 0


def test_configured_limit(start_master, tmp_path):
    path = os.path.join(str(tmp_path), "worker.json")
    with open(path, "w") as f:
        json.dump({"WebConf": {"Monitor": {"MemGCThreshold": 200, "MemIdleLimit": 5}},
                   "ServiceConf": {}, "Active": []}, f)
    m = start_master(worker_args=["-config=" + path])
    m.wait_control(lambda c: c["Msg"] == "CfgReconciliation")
    err = m.wait_stderr("go run added, FuncName: common/debuglog.handleLog")
    assert start_line(err) == [(209715200, 167772160, 125829120)]
    m.send("0001")
    assert m.wait_exit() == 0

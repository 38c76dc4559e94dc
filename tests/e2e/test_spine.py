"""Start-up, master channels, logging and shutdown, seen from the master's side."""
import json
import re
import subprocess
import time

import isolated
from master import TIME_SCALE, WORKER_CMD

STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def started(m):
    m.wait_control(lambda c: c["Msg"] == "Capset")
    return m


def test_startup_lines_capset_reconciliation_and_shutdown(start_master):
    m = started(start_master())
    m.wait_control(lambda c: c["Msg"] == "CfgReconciliation")
    ctl = m.controls()
    assert ctl[0] == {"MsgType": "3", "Initiative": 1, "Msg": "Capset"}
    assert ctl[1] == {"MsgType": "1", "Initiative": 1, "Msg": "CfgReconciliation"}
    # Lines go to standard error until the log service starts (it starts last); later ones go to the
    # master, and with the debug switch off only errors are sent.
    err = m.wait_stderr("go run added, FuncName: common/debuglog.handleLog")
    for text in [
        r"\[\d+\] line \[\d+\]: RandomAlgorithm Init By FireWall",
        r"\[\d+\] line \[\d+\]: web-manager talex init=0",
        r"\[\d+\] line \[\d+\]: \[add service\] add PluginService",
        r"\[\d+\] line \[\d+\]: tolv worker begin to start",
        r"\[\d+\] line \[\d+\]: web-manager application start \.\.\. ",
        r"\[\d+\] line \[\d+\]: \[application start service\] start WebCfgService success",
        r"\[\d+\] line \[\d+\]: \[application start service\] start AdminAuthService success",
    ]:
        assert re.search("^" + STAMP + text + "$", err, re.M), text
    # Only the always-active services start on the defaults; tolvLog starts last.
    started_names = re.findall(r"start (\w+) success", err)
    assert started_names == ["WebCfgService", "KeeperService", "SecurityService", "AdminAuthService"]
    assert "wait exit" not in err
    assert m.health() == "0:0"
    m.send("0001")
    assert m.wait_exit() == 0
    assert re.search("^" + STAMP + "web-manager application quit$", m.stderr(), re.M)


def test_reconciliation_waits_three_seconds_without_ack(start_master):
    m = start_master(ack="never")
    capset = m.wait(lambda e: e["ev"] == "control" and "Capset" in e["data"])
    recon = m.wait(lambda e: e["ev"] == "control" and "CfgReconciliation" in e["data"], timeout=10)
    # The 3 s watcher, divided in a scaled build, counted from the Capset's arrival: on a loaded machine
    # that arrival (not the worker's send) may come late, and the upper bound leaves room as well.
    waited = (recon["t"] - capset["t"]) / 1000.0
    assert 2.7 / TIME_SCALE - 0.1 <= waited <= 3.0 / TIME_SCALE + 1.5
    rec = m.wait_log("[channel]without finish response")
    assert rec["Level"] == "Error"


def test_debug_switch_turns_module_records_on_and_off(start_master):
    m = started(start_master())
    m.wait_control(lambda c: c["Msg"] == "CfgReconciliation")
    ok = {"MsgType": "0000", "Initiative": 2, "Msg": "ok"}
    # Like the real master, every command waits for its answer: the worker reads each write as one
    # message, so a command sent on top of an unread one would be lost.
    assert m.ask('DEBU{"debug_process":1,"debug_staticfile":0}') == ok
    # The switch is set after its own log line, so the first record is the answer's.
    rec = m.wait_log("send msg=ok to master")
    assert rec["VsysId"] == 0 and rec["Level"] == "Debug"
    assert re.fullmatch(r"\[process\]\[\d+\] line \[\d+\]: send msg=ok to master", rec["Content"])
    assert m.ask('DEBU{"debug_process":1,"debug_staticfile":0}') == ok
    info = m.wait_log("worker receive debug switch 1 0")
    assert info["Level"] == "Info"
    assert m.ask("XYZW") == ok  # unknown code: empty answer
    m.wait_log("[wcfg] work recv msg: XYZW")
    assert m.ask('DEBU{"debug_process":0,"debug_staticfile":0}') == ok
    assert m.ask("ABCD") == ok
    # Log records keep their order: once a later debug line has arrived, ABCD's would have too.
    assert m.ask('DEBU{"debug_process":1,"debug_staticfile":0}') == ok
    assert m.ask("EFGH") == ok
    m.wait_log("[wcfg] work recv msg: EFGH")
    assert all("ABCD" not in l["Content"] for l in m.logs())


def test_short_messages_are_ignored_and_unknown_codes_answered_ok(start_master):
    m = started(start_master())
    m.wait_control(lambda c: c["Msg"] == "CfgReconciliation")
    before = len(m.of("control"))
    m.send("ab")
    m.send("QQQQpayload")
    c = m.wait_control(lambda c: c["MsgType"] == "0000")
    assert c == {"MsgType": "0000", "Initiative": 2, "Msg": "ok"}
    time.sleep(0.3)
    assert len(m.of("control")) == before + 1  # the short message got no answer


def test_master_closing_its_sockets_does_not_spin(start_master):
    m = started(start_master())
    for s in ("health", "log"):
        m.cmd("close " + s)
    time.sleep(0.5)
    pid = isolated.worker_pid(m)
    def cpu():
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    a = cpu()
    time.sleep(1.0)
    assert cpu() - a < 20  # clock ticks: a spinning loop would use about 100
    # The end of the control channel is the master going away: the worker ends.
    m.cmd("close control")
    assert m.wait_exit() == 0


def run_worker(args, **kw):
    return subprocess.run(WORKER_CMD + args, capture_output=True, text=True, timeout=20, **kw)


RUNTIME_LINE = re.compile(r"\]: (go run added, FuncName: |GoRun begin to call handle:|start go run manager$)")


def test_command_line_errors():
    r = run_worker(["-h"])
    assert r.returncode == 0 and "Input Config File Path" in r.stderr
    r = run_worker(["-bogus", "3", "4", "5"])
    assert r.returncode == 2 and "flag provided but not defined: -bogus" in r.stderr
    r = run_worker(["-config"])
    assert r.returncode == 2
    r = run_worker(["-config=", "x", "4", "5"])
    assert r.returncode == 0
    assert "master parameter error=transfer fd to int error" in r.stderr
    assert "web-manager application start error: transfer fd to int error" in r.stderr
    # Quitting is the last thing the application does; the task runtime's own lines about the tasks
    # started at load may still come from their threads.
    after = r.stderr.split("web-manager application quit", 1)[1].splitlines()
    assert all(not line or RUNTIME_LINE.search(line) for line in after), after
    r = run_worker(["-config=", "0", "4", "5"], stdin=subprocess.DEVNULL)
    assert r.returncode == 0 and "master parameter error=transfer fd to Conn error" in r.stderr

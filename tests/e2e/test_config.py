"""The configuration file at start-up, and the master's slow-attack, snapshot and statistics commands."""
import json
import os
import re
import time

STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
ALWAYS = ["WebCfgService", "KeeperService", "SecurityService", "AdminAuthService"]


def write_config(m_tmp, conf, name="worker.json"):
    path = os.path.join(m_tmp, name)
    with open(path, "w") as f:
        f.write(conf if isinstance(conf, str) else json.dumps(conf))
    return path


def start_with(start_master, tmp_path, conf):
    path = write_config(str(tmp_path), conf)
    m = start_master(worker_args=["-config=" + path])
    m.wait_control(lambda c: c["Msg"] == "CfgReconciliation")
    return m, m.wait_stderr("go run added, FuncName: common/debuglog.handleLog")


def ask(m, text):
    """Sends one command and returns its answer."""
    return m.ask(text)


def started_services(err):
    return re.findall(r"start (\w+) success", err)


def test_listed_optional_service_starts(start_master, tmp_path):
    m, err = start_with(start_master, tmp_path, {
        "WebConf": {"ListenConf": {"IdleTimeout": 60, "EnableTLS": "Off"}},
        "ServiceConf": {"ModService": {}, "NotAService": {"x": 1}},
        "Active": ["ModService"],
        "Comment": "keys outside the three sections are ignored",
    })
    assert started_services(err) == ALWAYS + ["ModService"]
    assert "[Assign Configuration] ModService config from Configuration is nil" in err
    assert "config error" not in err and "Assign Active config error" not in err


def test_refused_files_print_their_error_and_keep_defaults(start_master, tmp_path):
    cases = [
        ({"WebConf": {"ListenConf": {"EnableTLS": 1}}, "ServiceConf": {}, "Active": ["ModService"]},
         "[Assign Configuration] assign web server config error:wrong config item value : EnableTLS"),
        ({"WebConf": {"enableSession": True}, "ServiceConf": {}, "Active": ["ModService"]},
         "[Assign Configuration] assign web server config error:non-support config item : enableSession"),
        ({"WebConf": {}, "ServiceConf": {"AdminAuthService": {"Bogus": 1}}, "Active": ["ModService"]},
         "[Assign Configuration] Assign service(AdminAuthService) config error:non-support config item : Bogus"),
        ({"WebConf": {}, "ServiceConf": {"PluginService": {"LoadTypes": [0]}}, "Active": ["ModService"]},
         "[Assign Configuration] Assign service(PluginService) config error:non-support config object field : LoadTypes type is 5"),
        ({"WebConf": {}, "ServiceConf": {}},
         "Assign Active config error:non-existent config item : Active"),
        ('{"WebConf": {', "[Assign Configuration] New Config from "),
    ]
    for i, (conf, line) in enumerate(cases):
        sub = tmp_path / str(i)
        sub.mkdir()
        m, err = start_with(start_master, sub, conf)
        assert re.search("^" + STAMP + r"\[\d+\] line \[\d+\]: " + re.escape(line), err, re.M), (line, err[-2000:])
        # The defaults stay in force: only the always-active services start.
        assert started_services(err) == ALWAYS, conf
        m.close()


def test_snapshot_sets_debug_switch_and_slow_attack_command_is_accepted(start_master, tmp_path):
    m, _ = start_with(start_master, tmp_path, {"WebConf": {}, "ServiceConf": {}, "Active": []})
    ok = {"MsgType": "0000", "Initiative": 2, "Msg": "ok"}
    # With the debug switch off, debug lines do not reach the master.
    assert ask(m, '0567{"contentLen":0,"payloadLen":1,"packetNum":2}') == ok
    assert not any("[wcfg] recv:" in l["Content"] for l in m.logs())
    assert ask(m, '0E9D{"processLogSwitch":true,"contentLen":10000,"payloadLen":50,"packetNum":10}') == ok
    rec = m.wait_log("[wcfg] recv reconciliation")
    assert rec["Level"] == "Debug" and rec["Content"].startswith("[process]")
    assert ask(m, '0567{"contentLen":5,"payloadLen":6,"packetNum":7}') == ok
    m.wait(lambda e: e["ev"] == "log" and json.loads(e["data"])["Content"].endswith(
        '[wcfg] recv: {"contentLen":5,"payloadLen":6,"packetNum":7}'))
    assert ask(m, '0567{"contentLen":"5"}') == ok
    assert m.wait_log("[tolv_w-wcfg]failure to parse json, err=")["Level"] == "Error"
    assert ask(m, '0E9D{"processLogSwitch":1}') == ok
    assert m.wait_log("[wcfg] failure to parse json, err=")["Level"] == "Error"
    assert ask(m, '0E9D{"processLogSwitch":false}') == ok
    assert ask(m, '0567{"contentLen":11,"payloadLen":1,"packetNum":1}') == ok
    # Log records keep their order: once this later line has arrived, the 0567 line would have too.
    assert ask(m, 'DEBU{"debug_process":1,"debug_staticfile":0}') == ok
    assert ask(m, "XXXX") == ok
    m.wait_log("[wcfg] work recv msg: XXXX")
    assert all('"contentLen":11' not in l["Content"] for l in m.logs())


def test_exit_point_statistics_list_and_reset(start_master, tmp_path):
    m, _ = start_with(start_master, tmp_path, {"WebConf": {}, "ServiceConf": {}, "Active": []})
    ask(m, "6100")
    ask(m, '{"moduleName":"X","point":3}'.join(["EXPT", ""]))
    ask(m, 'EXPT{"moduleName":"Y","point":25}')
    ask(m, 'EXPT{"moduleName":"Z","point":"1"}')
    c = ask(m, "250C")
    assert c == {"MsgType": "250C", "Initiative": 0, "Msg": '[{"FuncName":"X","ExitPoint":3,"HitTime":1}]'}
    assert json.loads(c["Msg"]) == [{"FuncName": "X", "ExitPoint": 3, "HitTime": 1}]
    ask(m, "6100")
    assert ask(m, "250C") == {"MsgType": "250C", "Initiative": 0, "Msg": "null"}

"""The worker's link to the AAA service, seen from the simulated AAA service and the master: the
start-up waits for it, it is rebuilt when it breaks, and bad input on it is logged and skipped."""
import re
import struct
import time

import pytest

from aaa import IDS, WORKER_PORT, namespaces_usable
from master import TIME_SCALE

pytestmark = pytest.mark.skipif(not namespaces_usable(), reason="needs root, unshare, nsenter and ip")

OK = {"MsgType": "0000", "Initiative": 2, "Msg": "ok"}
RETRY = "[auth] connect with nac via mesh failed, reconnecting ..."
STAMP = r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[\d+\] line \[\d+\]: "


def frame(msg_id, payload):
    return struct.pack("<II", msg_id, len(payload)) + payload


def cut_payload(src, dest=0, reason=3):
    """A forced logout (AdminDownReq): vr, vsys, task, trans number, source, dest, reason, trans id."""
    return struct.pack("<8I", 0, 0, 0, 0, src, dest, reason, 0)


def raw(sim, data):
    sim.cmd("raw " + data.hex())


def started(m):
    m.wait_control(lambda c: c["Msg"] == "CfgReconciliation")  # sent right after "Capset"
    assert m.ask('DEBU{"debug_process":1,"debug_staticfile":0}') == OK  # every level reaches the master
    return m


def cut_logged(m, src, timeout=10.0):
    """The worker handled a forced logout of src (the next valid frame after whatever came before)."""
    return m.wait_log("[auth] receive cut src=%d, dest=0" % src, timeout=timeout)


def test_start_up_connects_from_the_fixed_port_before_capset(start_master):
    m = start_master()
    m.wait_control(lambda c: c["Msg"] == "Capset")
    conn = m.aaa.wait_conn()
    assert (conn["peer"], conn["port"]) == ("127.0.0.1", WORKER_PORT)
    err = m.stderr()
    # The link stands before the service's start ends, and the listeners and "Capset" come after it.
    assert err.index("connect mesh server success.") < err.index(
        "[application start service] start AdminAuthService success")
    assert RETRY not in err
    assert m.controls()[0] == {"MsgType": "3", "Initiative": 1, "Msg": "Capset"}
    assert m.aaa.received() == []  # nothing to say yet
    m.send("0001")
    assert m.wait_exit() == 0


def test_start_up_waits_for_the_aaa_service_and_serves_the_master_meanwhile(start_master):
    started = time.time()
    m = start_master(aaa=False)
    m.wait_stderr(RETRY)
    # The control loop, health and settings work during the wait; "0001" is refused (not yet running).
    assert m.health() == "0:0"
    assert m.ask("2556") == {"MsgType": "2556", "Initiative": 0, "Msg": "[]"}
    assert m.ask('055f{"retryInterval":15,"retryTime":16,"blockTime":5,"enableLock":1}') == OK
    m.wait_stderr("cron job is started")
    assert m.ask("0001") == OK
    m.wait_stderr("[Application Close] current state is not running, can not close")
    begin = time.time()
    while time.time() - begin < 4:
        assert m.health() == "0:0"
        time.sleep(0.2)
    assert not [c for c in m.controls() if c["Msg"] == "Capset"]
    # About one attempt a second (scaled in test builds): the retry warning is written once per failed
    # attempt since the start.
    waited = time.time() - started
    retries = m.stderr().count(RETRY)
    assert 2 <= retries <= waited * TIME_SCALE + 3, (retries, waited)
    sim = m.start_aaa()
    before = m.stderr().count(RETRY)
    assert sim.wait_conn(timeout=10)["port"] == WORKER_PORT
    m.wait_control(lambda c: c["Msg"] == "CfgReconciliation")
    # It connected at the next attempt after the service listened (at most one more failure, when an
    # attempt was under way at that moment).
    assert m.stderr().count(RETRY) - before <= 1
    assert re.search(STAMP + re.escape("connect mesh server success.") + "$", m.stderr(), re.M)
    # The settings sent during the wait are in force: the clean-up job of the lock-out policy runs.
    assert m.ask('DEBU{"debug_process":1,"debug_staticfile":0}') == OK
    assert m.ask('055f{"enableLock":0}') == OK
    m.wait_log("cron job is stopped")
    m.send("0001")
    assert m.wait_exit() == 0


def test_a_closed_connection_is_replaced_by_exactly_one_from_the_fixed_port(start_master):
    m = started(start_master())
    sim = m.aaa
    sim.wait_conn()
    sim.cmd("close")
    conn = sim.wait_conn(2)
    assert conn["port"] == WORKER_PORT
    m.wait_log("Mesh server hup. mesh client:")
    sim.cmd("cut 501")
    cut_logged(m, 501)
    time.sleep(2.5)  # a second reconnection task would have connected by now
    assert len(sim.conns()) == 2
    # Stopping the listener as well: the worker tries every second and comes back once it listens.
    sim.cmd("unlisten")
    sim.cmd("close")
    m.wait_log("Mesh reconnect failed : connect failed")
    assert m.health() == "0:0"
    sim.cmd("listen")
    assert sim.wait_conn(3)["port"] == WORKER_PORT
    sim.cmd("cut 502")
    cut_logged(m, 502)
    assert len(sim.conns()) == 3


def test_bad_frames_are_logged_and_the_next_one_is_handled(start_master):
    m = started(start_master())
    sim = m.aaa
    sim.wait_conn()
    cases = [
        ("unknown identifier", frame(0x12345678, b"abc"), "[auth] recv unknow AAA msg"),
        ("short verdict", frame(IDS["AdminAuthenAck"], b"abc"), "[auth] unpack AAA msg failed, id=9c1fb6c3, len=3"),
        ("forced logout with a byte too many", frame(IDS["AdminDownReq"], cut_payload(7) + b"x"),
         "[auth] unpack AAA msg failed, id=85208559, len=33"),
        ("oversize frame", frame(IDS["AdminAuthenAck"], b"z" * 65537), "[auth] recv AAA msg too long, skipped"),
    ]
    for n, (name, bad, line) in enumerate(cases, start=1):
        raw(sim, bad + frame(IDS["AdminDownReq"], cut_payload(600 + n)))
        rec = cut_logged(m, 600 + n)
        assert rec["Level"] == "Info", name
        assert m.wait_log(line)["Level"] == "Error", name
    assert "[auth] receive cut src=7," not in " ".join(r["Content"] for r in m.logs())
    # A frame split across writes is handled once whole.
    whole = frame(IDS["AdminDownReq"], cut_payload(700))
    for part in (whole[:3], whole[3:17], whole[17:]):
        raw(sim, part)
    cut_logged(m, 700)
    # Forty frames in one write: every one handled.
    raw(sim, b"".join(frame(IDS["AdminDownReq"], cut_payload(800 + i)) for i in range(40)))
    for i in range(40):
        cut_logged(m, 800 + i)
    assert m.health() == "0:0"


def test_forced_logout_and_unawaited_answers_send_nothing_back(start_master):
    m = started(start_master())
    sim = m.aaa
    sim.wait_conn()
    sim.cmd("cut 4242 3")
    cut_logged(m, 4242)
    sim.cmd('send AdminAuthenAck {"trans_id":31337,"result":0}')
    assert m.wait_log("[auth] recv channel not exist, transId=31337")["Level"] == "Warn"
    sim.cmd('send AdminDownAck {"trans_number":31338}')
    m.wait_log("[auth] recv channel not exist, transId=31338")
    time.sleep(1)
    assert sim.received() == []
    # A reconciliation list naming a login unknown here: that login alone is logged out.
    sim.cmd('recon [{"vsys_id":0,"task_id":1,"source_index":2,"dest_index":3,"trans_id":4,"access_type":512}]')
    m.wait_log("[auth] TOLV Server recv form AAA AdminReconciliationMsg msg.")
    down = sim.wait_recv("AdminDownReq")["fields"]
    assert (down["dest_index"], down["source_index"], down["down_reason"]) == (2, 3, 1)
    time.sleep(1)
    assert len(sim.received()) == 1


def test_random_bytes_leave_the_worker_up_and_a_new_connection_recovers_the_stream(start_master):
    m = started(start_master())
    sim = m.aaa
    sim.wait_conn()
    # Bytes that read as a frame header announcing far more than follows: the stream is out of step.
    raw(sim, bytes.fromhex("deadbeef") + struct.pack("<I", 0x7FFFFFF0) + b"\x01\x02garbage")
    sim.cmd("cut 900")
    time.sleep(1)
    assert "[auth] receive cut src=900," not in " ".join(r["Content"] for r in m.logs())
    assert m.health() == "0:0"
    # The AAA service reconnects: a fresh stream, handled again.
    sim.cmd("close")
    sim.wait_conn(2)
    sim.cmd("cut 901")
    cut_logged(m, 901)
    m.send("0001")
    assert m.wait_exit() == 0


"""Host-security records of logged-in web sessions: what the worker writes to and removes from the
simulated configuration database's host-security table as administrators log in and out."""
import shutil
import time

import pytest

import isolated
from test_login import AUTH, Browser
from ceiling import ceiling

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl")

SECURITY = {"TokenCheckExceptUrl": ["^/login$"]}
Z24 = "0" * 24
# vpn 7, client 10.1.1.1, device 192.168.0.1:443, "https".
EXAMPLE = {"vrfid": 7, "srcIp": "0101010a" + Z24, "dstIp": "0100a8c0" + Z24, "srcPort": 0, "dstPort": 443,
           "protocol": 6, "appProtoId": 502, "msgType": 0}
EXAMPLE_KEY = "07000000" + "0101010a" + Z24 + "0100a8c0" + Z24 + "0000" + "bb01" + "06" + "f601"


@pytest.fixture
def files():
    d = isolated.files_dir()
    yield d
    shutil.rmtree(d, ignore_errors=True)


def start(start_master, start_qodbsim, files, netns):
    q = start_qodbsim(prefix=netns.enter() if netns else ())
    conf = {"WebConf": {}, "ServiceConf": {"AdminAuthService": AUTH, "SecurityService": SECURITY}, "Active": []}
    w = isolated.start(start_master, conf, files, env=q.env(), netns=netns)
    w.wait_socket()
    return w, q


def wait_rows(q, want, timeout=30):
    """Waits until the table holds exactly the rows (in any order)."""
    deadline = time.time() + ceiling(timeout)
    key = lambda r: sorted(r.items())  # noqa: E731
    while True:
        got = q.hsec_rows()
        if sorted(map(key, got)) == sorted(map(key, want)):
            return got
        assert time.time() < deadline, (got, want)
        time.sleep(0.05)


def row(src, dst="192.168.0.1", port=443, vpn=0):
    def hexip(ip):
        return "".join("%02x" % int(x) for x in reversed(ip.split("."))) + Z24
    return {"vrfid": vpn, "srcIp": hexip(src), "dstIp": hexip(dst), "srcPort": 0, "dstPort": port, "protocol": 6,
            "appProtoId": 502, "msgType": 0}


def logout(b):
    status, _, _ = b.send("/logout", "GET")
    assert status == 302


def test_rows_follow_logins_and_logouts(start_master, start_qodbsim, files, netns):
    w, q = start(start_master, start_qodbsim, files, netns)
    aaa = w.m.aaa
    # The example row, removed by its key.
    a = Browser(w, ip="10.1.1.1", vpn=7)
    assert a.login()[1]["code"] == ""
    wait_rows(q, [EXAMPLE])
    logout(a)
    wait_rows(q, [])
    removes = [msg for _, _, msg in q.received("remove")]
    assert [(m["table"], m["mode"], m["keydesc"], m["key"]) for m in removes] == [
        ("hsec_linkup_sub_session", 4, 65579, EXAMPLE_KEY)]
    assert [m["mode"] for _, _, m in q.received("write")] == [0]

    # Two sessions of one client to one device port share the row until both have logged out.
    b1, b2 = Browser(w, ip="10.1.2.1"), Browser(w, ip="10.1.2.1")
    assert b1.login()[1]["code"] == "" and b2.login()[1]["code"] == ""
    wait_rows(q, [row("10.1.2.1")])
    logout(b1)
    # A later login's row shows that the logout has been worked on; the shared row is still there.
    c = Browser(w, ip="10.1.2.9")
    assert c.login()[1]["code"] == ""
    wait_rows(q, [row("10.1.2.1"), row("10.1.2.9")])
    logout(b2)
    logout(c)
    wait_rows(q, [])

    # An IPv6 device address gives an IPv6 row (the client's IPv4 text is no IPv6 address: zero).
    v6 = Browser(w, ip="10.1.3.1", devip="fd00::2", devport=8443)
    assert v6.login()[1]["code"] == ""
    wait_rows(q, [{"vrfid": 0, "srcIp": "0" * 32, "dstIp": "000000fd000000000000000002000000", "srcPort": 0,
                   "dstPort": 8443, "protocol": 6, "appProtoId": 502, "msgType": 1}])
    logout(v6)
    wait_rows(q, [])

    # Used through another device address after the login, and logged in twice: the logout removes
    # what the logins wrote.
    d = Browser(w, ip="10.1.4.1")
    assert d.login()[1]["code"] == ""
    d.devip, d.devport = "192.168.0.2", 8443
    assert d.login()[1]["code"] == ""
    d.devip = "192.168.0.3"
    wait_rows(q, [row("10.1.4.1"), row("10.1.4.1", "192.168.0.2", 8443)])
    logout(d)
    wait_rows(q, [])

    # Twenty quick login-logout pairs leave nothing.
    for i in range(20):
        e = Browser(w, ip="10.1.5.%d" % (i % 3))
        assert e.login()[1]["code"] == ""
        logout(e)
    wait_rows(q, [])
    assert len(aaa.received("AdminDownReq")) >= 20


def test_ageing_and_forced_logout_remove_the_row(start_master, start_qodbsim, files, netns):
    w, q = start(start_master, start_qodbsim, files, netns)
    aaa = w.m.aaa
    aaa.cmd('account {"name":"idle","password":"Idle@1234","level":3,"group":1,"idle_timeout":3}')
    a = Browser(w, ip="10.2.1.1")
    assert a.login("idle", "Idle@1234")[1]["code"] == ""
    b = Browser(w, ip="10.2.1.2")
    assert b.login()[1]["code"] == ""
    wait_rows(q, [row("10.2.1.1"), row("10.2.1.2")])
    # The idle session ages out.
    wait_rows(q, [row("10.2.1.2")], timeout=60)
    # The AAA service cuts the other login off.
    req = aaa.wait(lambda e: e["ev"] == "recv" and e["msg"] == "AdminAuthenReq" and
                   e["fields"]["user_name"] == "admin")["fields"]
    ack = aaa.wait(lambda e: e["ev"] == "send" and e["msg"] == "AdminAuthenAck" and
                   e["fields"]["dest_index"] == req["source_index"])["fields"]
    aaa.cmd("cut %d" % ack["source_index"])
    wait_rows(q, [])


def test_a_silent_or_failing_database_does_not_stop_logins(start_master, start_qodbsim, files, netns):
    w, q = start(start_master, start_qodbsim, files, netns)
    q.cmd("silent write")
    q.cmd("fail remove 180003")
    a = Browser(w, ip="10.3.1.1")
    assert a.login()[1]["code"] == ""
    logout(a)
    b = Browser(w, ip="10.3.1.2")
    assert b.login()[1]["code"] == ""
    q.wait_recv("remove", timeout=30)
    q.cmd("clear")
    logout(b)
    # Once the database answers again, rows come and go as before.
    c = Browser(w, ip="10.3.1.3")
    assert c.login()[1]["code"] == ""
    wait_rows(q, [row("10.3.1.3")], timeout=60)
    logout(c)
    wait_rows(q, [], timeout=30)

"""Limits one client cannot use to lock others out: sessions not logged in per client address, and the
connection records of connections that have closed."""
import shutil

import pytest

import isolated
from test_web import FrontEnd, request

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl")


def answers(f, n):
    """The next n answers read from the connection's file: (status, header names) each."""
    out = []
    for _ in range(n):
        status = int(f.readline().split()[1])
        names, length = set(), 0
        for line in iter(f.readline, b"\r\n"):
            k, v = line.decode("latin-1").split(":", 1)
            names.add(k.strip().lower())
            if k.strip().lower() == "content-length":
                length = int(v)
        f.read(length)
        out.append((status, names))
    return out


@pytest.fixture
def web_worker(start_master):
    dirs = []

    def start():
        d = isolated.files_dir()
        dirs.append(d)
        w = isolated.start(start_master, isolated.web_conf(), d)
        w.wait_socket()
        return w, FrontEnd(w.root)

    yield start
    for d in dirs:
        shutil.rmtree(d, ignore_errors=True)


def test_anonymous_flood_from_one_address_leaves_room_for_others(web_worker):
    w, fe = web_worker()
    m = w.m
    m.ask('DEBU{"debug_process":1,"debug_staticfile":0}')
    # 2,000 requests without a cookie from one address (pipelined in batches on two connections),
    # each making a session; the store admits 400.
    statuses = set()
    for port in (52001, 52002):
        s = fe.connect(ip="10.66.0.1", port=port)
        f = s.makefile("rb")
        for _ in range(20):
            batch = 50
            s.sendall(b"GET /flood HTTP/1.1\r\nHost: dev\r\n\r\n" * batch)
            for status, names in answers(f, batch):
                statuses.add(status)
                assert "set-cookie" in names
        f.close()
        s.close()
    assert statuses == {404}
    rec = m.wait_log("[sessionSecurity] sessions not logged in from 10.66.0.1 beyond 64, end session=")
    assert rec["Level"] == "Warn"
    # Another client still gets a session.
    other = fe.connect(ip="10.66.0.2", port=52003)
    status, hdrs, _ = request(other, "/x")
    assert status == 404
    assert hdrs["set-cookie"][0].startswith("SESSIONID=")
    other.close()
    assert all("session total beyond limit" not in l["Content"] for l in m.logs())
    m.send("0001")
    assert m.wait_exit() == 0


def test_records_of_closed_connections_are_gone(web_worker):
    w, fe = web_worker()
    m = w.m
    socks = [fe.connect(ip="10.67.%d.%d" % (i // 200, i % 200), port=53000 + i) for i in range(300)]
    for s in socks[:3]:
        assert request(s, "/x")[0] == 404
    # The health answer's first number is the number of connection records.
    assert m.wait_health("300:0") == "300:0"
    for s in socks:
        s.close()
    assert m.wait_health("0:0") == "0:0"
    m.send("0001")
    assert m.wait_exit() == 0

"""Session settings from the configuration file, seen through the front-end client on the Unix socket:
the session ceiling and the session cookie's attributes."""
import email.utils
import json
import shutil

import pytest

import isolated
from test_web import FrontEnd, request
from worker_e2e import Harness, read_response

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl")


@pytest.fixture
def web_worker(start_master):
    """start(**SessionConf keys) -> (worker, front end) on the Unix socket."""
    dirs = []

    def start(**session):
        d = isolated.files_dir()
        dirs.append(d)
        w = isolated.start(start_master, isolated.web_conf(session=session), d)
        w.wait_socket()
        return w, FrontEnd(w.root)

    yield start
    for d in dirs:
        shutil.rmtree(d, ignore_errors=True)


def new_session(fe, port):
    s = fe.connect(ip="10.5.5.5", port=port)
    try:
        return request(s, "/x")
    finally:
        s.close()


def test_sessions_not_logged_in_never_fill_the_store(web_worker):
    w, fe = web_worker(SessionMaxNum=3)
    # Sessions not logged in take at most their part of SessionMaxNum (here all 3): beyond it a new
    # visitor takes the place of the oldest, and is never turned away.
    cookies = []
    for i in range(5):
        status, hdrs, _ = new_session(fe, 51000 + i)
        assert status == 404
        cookies.append(hdrs["set-cookie"][0].split(";")[0])
    assert len(set(cookies)) == 5
    for i, cookie in reversed(list(enumerate(cookies))):  # (a visitor whose session ended gets a new one)
        s = fe.connect(ip="10.5.5.5", port=51200 + i)
        status, hdrs, _ = request(s, "/x", headers={"Cookie": cookie})
        s.close()
        assert ("set-cookie" in hdrs) == (i < 2), i  # the two oldest ended
    w.m.send("0001")
    assert w.m.wait_exit() == 0


def test_sessions_beyond_session_max_num_get_503(start_master):
    h = Harness(start_master, web_conf={"SessionConf": {"SessionMaxNum": 3}})
    try:
        # The store admits a new session while it holds no more than SessionMaxNum: 3 + 1 logged-in
        # sessions (nothing ends those to make room), then no more.
        clients = [h.client().login() for _ in range(4)]
        for _ in range(3):
            c = h.client()
            status, _ = c.request("/x")
            assert status == 503 and c.cookie is None
        rec = h.m.wait_log("[sessionSecurity] session total beyond limit 4")
        assert rec["Level"] == "Error"
        # A request of an existing session is still served.
        assert clients[0].post("/__e2e/session", {}) == {"error": ""}
        h.m.send("0001")
        assert h.m.wait_exit() == 0
    finally:
        h.close()


def test_a_connection_beyond_the_sessions_limit_gets_its_answer_then_the_close(start_master):
    """A logged-in session is served on at most 32 connections: the first request of one more is answered
    whole, its body as the service wrote it, and then that connection is closed; the others serve on."""
    h = Harness(start_master)
    kept = []
    try:
        c = h.client().login()

        def ask(s, size):
            body = json.dumps({"size": size}).encode()
            s.sendall(b"POST /__e2e/body HTTP/1.1\r\nHost: dev\r\nReferer: http://dev/\r\nCookie: %s\r\n"
                      b"Content-Length: %d\r\n\r\n%s" % (c.cookie.encode(), len(body), body))
            return read_response(s)

        for i in range(32):
            kept.append(h.fe.connect(ip=c.ip, port=46000 + i))
            assert ask(kept[-1], 10)[::2] == (200, b"b" * 10), i
        over = h.fe.connect(ip=c.ip, port=46100)
        kept.append(over)
        status, hdrs, body = ask(over, 1000)
        assert (status, body, hdrs["connection"]) == (200, b"b" * 1000, ["close"])
        assert over.recv(1) == b""
        assert h.m.wait_log("close socket for no lasting ")["Level"] == "Error"
        assert ask(kept[0], 5)[::2] == (200, b"b" * 5)
        h.m.send("0001")
        assert h.m.wait_exit() == 0
    finally:
        for s in kept:
            s.close()
        h.close()


def cookie_attributes(text):
    name_value, *attrs = [p.strip() for p in text.split(";")]
    name, value = name_value.split("=", 1)
    parsed = {}
    for a in attrs:
        k, _, v = a.partition("=")
        assert k not in parsed, text  # every attribute at most once
        parsed[k] = v
    return name, value, parsed


@pytest.mark.parametrize("session,name,expected", [
    ({}, "SESSIONID", {"Path": "/", "HttpOnly": "", "Secure": "", "SameSite": "Strict"}),
    ({"CookieName": "WEBSID", "CookieSecure": False, "CookieHTTPOnly": False, "CookieSameSite": 2},
     "WEBSID", {"Path": "/", "SameSite": "Lax"}),
    ({"CookieSameSite": 4, "CookieDomain": "device.example"},
     "SESSIONID", {"Path": "/", "Domain": "device.example", "HttpOnly": "", "Secure": "", "SameSite": "None"}),
    # Mode 1 is the browser's default: no SameSite attribute.
    ({"CookieSameSite": 1, "CookieHTTPOnly": False},
     "SESSIONID", {"Path": "/", "Secure": ""}),
    ({"CookieLifeTime": 3600},
     "SESSIONID", {"Path": "/", "Max-Age": "3600", "Expires": None, "HttpOnly": "", "Secure": "", "SameSite": "Strict"}),
])
def test_session_cookie_carries_the_configured_attributes(web_worker, session, name, expected):
    w, fe = web_worker(**session)
    s = fe.connect(ip="10.6.6.6", port=52000)
    status, hdrs, _ = request(s, "/x")
    assert status == 404
    assert len(hdrs["set-cookie"]) == 1
    got_name, value, attrs = cookie_attributes(hdrs["set-cookie"][0])
    assert got_name == name and len(value) == 32 and value.isalnum()
    if "Expires" in expected:
        # Expires is the answer's date plus the lifetime, in GMT.
        expires = email.utils.parsedate_to_datetime(attrs["Expires"])
        date = email.utils.parsedate_to_datetime(hdrs["date"][0])
        assert attrs["Expires"].endswith(" GMT")
        assert abs((expires - date).total_seconds() - 3600) <= 2, (attrs["Expires"], hdrs["date"])
        expected = dict(expected, Expires=attrs["Expires"])
    assert attrs == expected, hdrs["set-cookie"][0]
    # The cookie, sent back under its configured name, keeps the session.
    status, hdrs, _ = request(s, "/x", headers={"Cookie": "%s=%s" % (name, value)})
    assert status == 404 and "set-cookie" not in hdrs

"""Session settings from the configuration file, seen through the front-end client on the Unix socket:
the session ceiling and the session cookie's attributes."""
import email.utils
import shutil

import pytest

import isolated
from test_web import FrontEnd, request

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


def test_sessions_beyond_session_max_num_get_503(web_worker):
    w, fe = web_worker(SessionMaxNum=3)
    # The store admits a new session while it holds no more than SessionMaxNum: 3 + 1 sessions.
    cookies = []
    for i in range(4):
        status, hdrs, _ = new_session(fe, 51000 + i)
        assert status == 404
        cookies.append(hdrs["set-cookie"][0].split(";")[0])
    assert len(set(cookies)) == 4
    for i in range(3):
        status, hdrs, _ = new_session(fe, 51100 + i)
        assert status == 503 and "set-cookie" not in hdrs
    rec = w.m.wait_log("[sessionSecurity] session total beyond limit 4")
    assert rec["Level"] == "Error"
    # A request of an existing session is still served.
    s = fe.connect(ip="10.5.5.5", port=51200)
    status, hdrs, _ = request(s, "/x", headers={"Cookie": cookies[0]})
    assert status == 404 and "set-cookie" not in hdrs
    w.m.send("0001")
    assert w.m.wait_exit() == 0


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

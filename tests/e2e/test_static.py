"""Static pages through the front-end client: the override directory, traversal refusals, conditional and
range requests, the index redirect and the joined script files; the vendor page package read at start from
the simulated flash (build/lib/libflashio.so, its areas in FLASHIO_DIR); the pre-login and device data the
worker completes, with RPC fetch servers of build/bin/rpcsim and the first-login flag of build/bin/qodbsim."""
import base64
import gzip
import io
import json
import os
import shutil
import socket
import threading
import time
import zipfile

import pytest

import isolated
from aaa import Netns
from master import BUILD
from test_web import read_head
from worker_e2e import Harness, closing_all, read_response
from ceiling import ceiling

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl")

OK = {"MsgType": "0000", "Initiative": 2, "Msg": "ok"}
OVERRIDE = "/run/mirado_restrict/web"
VENDOR_ZIP = "/var/mirado_restrict/tolv/vendor.zip"
# The pages need neither Referer nor token, as on the device; the gateway's page always needs the token.
OPEN = ["^/"]
SECURITY = {"ReferCheckExceptUrl": OPEN, "TokenCheckExceptUrl": OPEN, "HitWhiteListButNeedCheck": ["/common.html"]}
CAPSET = {"http_socket_max_num": -1, "http_session_max_num": -1, "http_user_max_num": -1, "http_upload_max_num": -1,
          "http_upload_file_cache_size": -1, "http_download_max_num": -1, "http_download_file_cache_size": -1,
          "http_worker_strategy": 1}
_ports = [47000]


def next_port():
    _ports[0] += 1
    return _ports[0]


def reglist(*keys):
    return {"regInf": [{"mapStr": k, "MID": 0, "SID": 0, "fTypBmp": 0, "noDelTmp": 0, "isAsyn": 0, "intervalTime": 0,
                        "expireTime": 0, "supportVsys": 1, "taskName": "t_" + k, "opType": 8} for k in keys]}


def result(obj):
    return {"ok": True, "errno": 0, "getDataResult": obj if isinstance(obj, str) else json.dumps(obj)}


def make_zip(entries):
    """A package: entries (name, bytes) or (name, bytes, external attributes)."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for e in entries:
            info = zipfile.ZipInfo(e[0])
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3
            info.external_attr = (e[2] if len(e) > 2 else 0o100644) << 16
            z.writestr(info, e[1])
    return buf.getvalue()


def bad_checksum(data):
    """The package with the stored checksum of its first entry changed (local header and directory)."""
    out = bytearray(data)
    for sig, off in ((b"PK\x03\x04", 14), (b"PK\x01\x02", 16)):
        at = out.find(sig)
        out[at + off] ^= 0xFF
    return bytes(out)


class Rig:
    """A worker with the static page service and the gateway; its static directory <files>/web/webpages,
    its flash areas in <files>/flash."""

    def __init__(self, start_master, start_qodbsim, start_rpcsim, static=None, flash=None, setup=None,
                 db_script=(), pages=None):
        self.dir = isolated.files_dir()
        self.parent = os.path.join(self.dir, "web")
        self.static = os.path.join(self.parent, "webpages")
        self.flash = os.path.join(self.dir, "flash")
        os.makedirs(self.static)
        os.makedirs(self.flash)
        for name, data in (pages or {}).items():
            self.write(os.path.join(self.static, name), data)
        for name, data in (flash or {}).items():
            self.write(os.path.join(self.flash, name), data)
        conf = {"StaticFileService": dict({"StaticDir": self.static, "StaticFileList": ["/*"], "IndexPathList": ["/"],
                                           "MultiFilePathList": ["/multi.js"], "LockLimit": 4}, **(static or {})),
                "WebRpcService": {"WRpcServePath": ["/common.html"], "PreLoginPath": "/prelogin.html"},
                "SecurityService": SECURITY,
                # The pages and the pre-login data are open before a login.
                "AdminAuthService": {"UnLoginURL": ["/*"]}}
        self.netns = Netns()
        self.db = start_qodbsim(prefix=self.netns.enter(), script=db_script)
        self.h = Harness(start_master, service_conf=conf, active=["StaticFileService", "WebRpcService"],
                         env=self.db.env(FLASHIO_DIR=self.flash), device=True, netns=self.netns, setup=setup)
        self.m = self.h.m
        self.root = self.h.w.root
        self.sim = start_rpcsim(prefix=self.netns.enter())
        self.c = self.h.client()

    @staticmethod
    def write(path, data):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())

    def get(self, target, headers=None, client=None):
        """(status, headers, body) of one GET through the front-end client."""
        c = client or self.c
        s = self.h.fe.connect(ip=c.ip, port=next_port())
        s.settimeout(60)
        h = {"Host": "dev", "Referer": "http://dev/"}
        if c.cookie:
            h["Cookie"] = c.cookie
        if c.token:
            h["token"] = c.token
        h.update(headers or {})
        try:
            s.sendall(("GET %s HTTP/1.1\r\n" % target + "".join("%s: %s\r\n" % kv for kv in h.items()) +
                       "\r\n").encode())
            return read_response(s)
        finally:
            s.close()

    def server(self, answers):
        """An RPC server registering the keys of answers (key -> result text or object)."""
        port = self.sim.serve(reglist=reglist(*answers))
        for key, a in answers.items():
            self.sim.answer(port, key, result(a))
        assert self.m.ask("RPC1" + json.dumps([{"server_ip": "127.0.0.1", "server_port": port,
                                                "server_name": "s%d" % port}])) == OK
        self.sim.wait_frames(port, "reglist")
        return port

    def prelogin(self, headers=None):
        status, _, body = self.get("/prelogin.html", headers)
        assert status == 200, (status, body)
        return json.loads(body)

    def exits(self):
        """The exit points counted (display "250C")."""
        a = self.m.ask("250C")
        return json.loads(a["Msg"]) or []

    def listing(self):
        out = []
        for base, dirs, files in os.walk(self.parent):
            out += [os.path.relpath(os.path.join(base, n), self.parent) for n in dirs + files]
        return sorted(out)

    def close(self):
        self.h.close()
        self.m.close()
        self.netns.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def rig(start_master, start_qodbsim, start_rpcsim):
    with closing_all(lambda **kw: Rig(start_master, start_qodbsim, start_rpcsim, **kw)) as make:
        yield make


def records(m, part):
    return [r for r in m.logs() if part in r.get("Content", "")]


# ---- single files and the index ----

def test_single_files(rig):
    r = rig(pages={"a.js": "static a", "b.js": "var b = 1;", "Upper.js": "upper", "notes": "plain words\n",
                   "sub/c.css": "c {}"})
    r.write(r.root + OVERRIDE + "/a.js", "override a")
    assert r.get("/a.js")[2] == b"override a"
    status, hdrs, body = r.get("/b.js")
    assert (status, body) == (200, b"var b = 1;")
    assert hdrs["cache-control"] == ["no-cache"] and "javascript" in hdrs["content-type"][0]
    for h in ("x-frame-options", "x-content-type-options", "content-security-policy", "last-modified"):
        assert h in hdrs, h
    # Sniffed when the name has no extension; the letter case of the file name counts.
    got = r.get("/notes")
    assert got[1].get("content-type") == ["text/plain; charset=utf-8"], got
    assert r.get("/Upper.js")[2] == b"upper"
    assert r.get("/upper.js")[2] == b""
    assert r.get("/sub//c.css")[2] == b"c {}"
    # Conditional and range requests.
    assert r.get("/b.js", {"If-Modified-Since": hdrs["last-modified"][0]})[:1] == (304,)
    status, hdrs, body = r.get("/b.js", {"Range": "bytes=4-4"})
    assert (status, body, hdrs["content-range"]) == (206, b"b", ["bytes 4-4/10"])
    # Traversal in any spelling is refused: by the page rights before a login (a dot segment fits no
    # open prefix), by the service after it; an absolute path stays below the static directory.
    admin = r.h.client().login()
    for target in ("/./b.js", "/sub/../b.js", "/%2e%2e/b.js", "/sub/%2E/c.css", "/..%2fb.js"):
        assert r.get(target, client=admin)[0] == 403, target
        assert r.get(target)[0] in (403, 404), target
    # (A file not found writes nothing: the framework's answer to an action that wrote nothing.)
    assert r.get("/etc/passwd")[2] == b""
    # Index paths go to the login page beside them.
    status, hdrs, body = r.get("/")
    assert (status, hdrs["location"]) == (302, ["/login.html"]) and hdrs["content-type"] == ["text/html; charset=utf-8"]


def test_methods_not_served_are_answered_405_with_the_methods_served(rig):
    """The router serves GET and POST alone: any other method, of a page or not, is answered 405 with an
    empty body and no session, and a route that serves neither of them says so in plain text; each 405
    names the methods served in Allow."""
    r = rig(pages={"login.html": "<html></html>"})

    def ask(method, target):
        s = r.h.fe.connect(ip=r.c.ip, port=next_port())
        s.settimeout(60)
        try:
            s.sendall(("%s %s HTTP/1.1\r\nHost: dev\r\nReferer: http://dev/\r\n\r\n" % (method, target)).encode())
            status, hdrs, rest = read_head(s)
            if method == "HEAD":
                return status, hdrs, rest
            n = int(hdrs.get("content-length", ["0"])[0])
            while len(rest) < n:
                rest += s.recv(65536)
            return status, hdrs, rest
        finally:
            s.close()

    assert ask("GET", "/login.html")[::2] == (200, b"<html></html>")
    for method, target in (("HEAD", "/login.html"), ("OPTIONS", "/"), ("get", "/login.html"), ("PUT", "/x")):
        status, hdrs, body = ask(method, target)
        assert (status, hdrs.get("allow"), body) == (405, ["GET, POST"], b""), (method, hdrs)
        # Nothing else: no session, no type, a length of 0 unless the request was HEAD.
        assert sorted(hdrs) == sorted(["allow", "date"] + ([] if method == "HEAD" else ["content-length"])), hdrs
    # A route whose controller serves POST only.
    status, hdrs, body = ask("GET", "/__e2e/uptime")
    assert (status, hdrs.get("allow"), body) == (405, ["GET, POST"], b"Method Not Allowed\n"), hdrs
    assert (hdrs["content-type"], hdrs["x-content-type-options"]) == (["text/plain; charset=utf-8"], ["nosniff"])


def test_missing_files_are_recorded_only_when_asked(rig):
    r = rig(pages={"a.js": "a"})
    r.get("/var/mirado_restrict/tolv/silent.js")
    assert r.m.ask('DEBU{"debug_process":1,"debug_staticfile":1}')["Msg"] == "ok"
    r.get("/var/mirado_restrict/tolv/loud.js")
    got = r.m.wait_log("[staticfile]find file=")
    # The device's directory prefixes are replaced by their short words.
    assert got == {"VsysId": 0, "Level": "Debug",
                   "Content": "[staticfile]find file=tolv/loud.js error=tolv/loud.js not found"}
    assert not records(r.m, "silent")
    # A file that cannot be opened (a socket): an error record and exit point 2 of "staticfile", whatever
    # the switch.
    assert r.m.ask('DEBU{"debug_process":1,"debug_staticfile":0}')["Msg"] == "ok"
    sock = socket.socket(socket.AF_UNIX)
    try:
        sock.bind(r.static + "/sock.js")
        r.get("/sock.js")
    finally:
        sock.close()
    rec = r.m.wait_log("[staticfile]open file=")
    assert rec["Level"] == "Error" and "sock.js" in rec["Content"]
    assert {"FuncName": "staticfile", "ExitPoint": 2, "HitTime": 1} in r.exits()


# ---- joined script files ----

def test_multi_file(rig):
    big = bytes(range(256)) * 256  # 64 KiB
    r = rig(pages={"a.js": "A", "b.js": "B", "big.js": big, "secret": "secret"})

    def multi(query, headers=None):
        return r.get("/multi.js?" + query, headers)

    status, hdrs, body = multi("v=1&file=a.js&file=b.js")
    assert (status, body) == (200, b"A\r\nB\r\n")
    assert hdrs["content-type"] == ["text/javascript; charset=utf-8"] and hdrs["cache-control"] == ["no-cache"]
    status, hdrs, body = multi("v=1&file=a.js&file=b.js", {"Accept-Encoding": "gzip, deflate"})
    assert hdrs["content-encoding"] == ["gzip"] and gzip.decompress(body) == b"A\r\nB\r\n"
    cases = [
        ("v=1&file=a.js&file=nope.js", 200, b"A\r\n"),
        ("v=1&file=a.js&file=&file=b.js", 200, b"A\r\nB\r\n"),
        ("file=a.js", 500, None),
        ("v=1&file=a.js&file=./b.js", 403, None),
        ("v=1&file=a.js&file=x/../b.js", 403, None),
        # Names are taken as sent: an escaped "../" is a name that does not exist.
        ("v=1&file=%2e%2e%2fsecret", 200, b""),
        ("v=1&file=/etc/passwd&file=//etc/passwd", 200, b""),
        ("v=1&file=sub&file=a.js", 200, b"A\r\n"),
    ]
    os.makedirs(r.static + "/sub")
    for query, want_status, want_body in cases:
        status, _, body = multi(query)
        assert status == want_status, query
        if want_body is not None:
            assert body == want_body, query
    # A long list of a large file is streamed, plain or compressed.
    query = "v=1" + "&file=big.js" * 300
    status, hdrs, body = multi(query)
    assert status == 200 and len(body) == 300 * (len(big) + 2) and body[:len(big) + 2] == big + b"\r\n"
    status, hdrs, body = multi(query, {"Accept-Encoding": "gzip"})
    assert gzip.decompress(body) == (big + b"\r\n") * 300


def test_multi_file_permits(rig):
    r = rig(static={"LockLimit": 1}, pages={"a.js": "A"})
    fifo = r.static + "/held.js"
    os.mkfifo(fifo)
    first = {}
    t = threading.Thread(target=lambda: first.update(answer=r.get("/multi.js?v=1&file=held.js&file=a.js")))
    t.start()
    # The first request holds the permit once it has opened the pipe for reading.
    deadline = time.time() + ceiling(30)
    while True:
        try:
            w = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError:
            assert time.time() < deadline, "the first request never opened the pipe"
            time.sleep(0.02)
    try:
        assert r.get("/multi.js?v=1&file=a.js")[0] == 500
    finally:
        os.write(w, b"H")
        os.close(w)
    t.join(60)
    assert first["answer"][0] == 200 and first["answer"][2] == b"H\r\nA\r\n"
    # The permit came back.
    assert r.get("/multi.js?v=1&file=a.js")[2] == b"A\r\n"


def test_no_permits(rig):
    r = rig(static={"LockLimit": -1}, pages={"a.js": "A"})
    assert r.get("/multi.js?v=1&file=a.js")[0] == 500
    assert r.get("/a.js")[2] == b"A"
    r.m.wait_written("LockLimit -1 is negative")


# ---- the vendor page package ----

PACKAGE = [("pkg/webpages/new.js", b"new page"), ("pkg/webpages/b.js", b"vendor b"),
           ("pkg/webpages/css/v.css", b"v {}"), ("pkg/readme.txt", b"not a page")]
PRELOGIN = {"getPreLoginData": {"logotype": "L", "charset": "utf-8"}}


def assert_unpacked(r):
    assert r.get("/new.js")[2] == b"new page"
    assert r.get("/b.js")[2] == b"vendor b"
    assert r.get("/css/v.css")[2] == b"v {}"
    assert not os.path.exists(r.parent + "/readme.txt") and not os.path.exists(r.parent + "/pkg")
    assert not [n for n in r.listing() if n.startswith(".oem")]
    assert not os.path.exists(r.root + VENDOR_ZIP)
    r.server(PRELOGIN)
    assert r.prelogin()["oem"] is True


def test_vendor_package_from_flash(rig):
    r = rig(pages={"b.js": "old b", "keep.js": "keep"}, flash={"oem": make_zip(PACKAGE)})
    assert_unpacked(r)
    assert r.get("/keep.js")[2] == b"keep"
    r.m.wait_written("[oem]load so=libflashio.so success")
    r.m.wait_written("[oem]success to read NorFlash oem file, size=%d" % len(make_zip(PACKAGE)))


def test_vendor_package_from_the_backup_area(rig):
    # The first area fails and reports no length: the backup is read with the whole buffer again.
    r = rig(pages={"b.js": "old b"}, flash={"oem.rc": "5 0", "oem_bak": make_zip(PACKAGE)})
    assert_unpacked(r)


FAULTY = {
    "not a zip": b"this is no archive",
    "escaping name": make_zip(PACKAGE + [("x/webpages/../../evil.js", b"evil")]),
    "symbolic link": make_zip(PACKAGE + [("pkg/webpages/link.js", b"/etc/passwd", 0o120777)]),
    "bad checksum": bad_checksum(make_zip([("pkg/webpages/first.js", b"first page")] + PACKAGE)),
    "too big": make_zip(PACKAGE + [("pkg/webpages/huge.js", bytes(21 * 1024 * 1024))]),
}


@pytest.mark.parametrize("name", sorted(FAULTY))
def test_faulty_vendor_package_changes_nothing(rig, name):
    assert len(FAULTY[name]) < 130048
    r = rig(pages={"b.js": "old b"}, flash={"oem": FAULTY[name]})
    r.m.wait_written("[oem]unzip err")
    assert r.listing() == ["webpages", "webpages/b.js"]
    assert not os.path.exists(r.dir + "/evil.js")
    assert r.get("/b.js")[2] == b"old b"
    assert not os.path.exists(r.root + VENDOR_ZIP)
    assert {"FuncName": "oem", "ExitPoint": 3, "HitTime": 1} in r.exits()
    r.server(PRELOGIN)
    assert r.prelogin()["oem"] is False


@pytest.mark.parametrize("flash", [{}, {"oem": b""}, {"oem.rc": "0 0", "oem_bak.rc": "0 0"},
                                   {"oem.rc": "0 200000", "oem_bak.rc": "3 10"}])
def test_empty_or_failing_areas(rig, flash):
    r = rig(pages={"b.js": "old b"}, flash=flash)
    r.m.wait_written("[oem]without oem file 2")
    assert r.listing() == ["webpages", "webpages/b.js"]
    assert not os.path.exists(r.root + VENDOR_ZIP)


def flash_library():
    return os.path.realpath(os.path.join(BUILD, "lib", "libflashio.so"))


@pytest.mark.parametrize("replacement", ["/dev/null", "libflashio_nosym.so"])
def test_missing_or_incomplete_flash_library(rig, replacement):
    lib = flash_library()
    src = replacement if replacement.startswith("/") else os.path.join(os.path.dirname(lib), replacement)
    r = rig(pages={"b.js": "old b"}, flash={"oem": make_zip(PACKAGE)}, setup="mount --bind %s %s" % (src, lib))
    r.m.wait_written("[oem]failure to load so=libflashio.so")
    assert {"FuncName": "oem", "ExitPoint": 1, "HitTime": 1} in r.exits()
    assert r.get("/b.js")[2] == b"old b"
    r.server(PRELOGIN)
    assert r.prelogin()["oem"] is False


# ---- pre-login and device data ----

PRELOGIN_KEYS = ["logotype", "charset", "isAlertOn", "alertEn", "alertZh", "langfrombrows", "copyright", "companylog",
                 "companyNameZh", "companyNameEn", "companybrandZh", "companybrandEn", "oem", "cerpath", "isFirstLogin",
                 "isStartupOnDemand"]
DEVICE_KEYS = ["version", "diskExist", "sysname", "spaceName", "logotype", "charset", "isConfigLock", "isCloud", "isQv",
               "isRussia", "language", "kroyToken", "vfwName", "loginUser", "isAudit", "companylog", "copyName",
               "copyFullName", "site", "copyright", "mailAddress", "oem", "oemCloudSandboxEnable", "oemProxyEnable",
               "loginfail", "loginIp", "loginFailCount", "loginTime", "authenMode", "UserGroupName", "UserLevel"]


def test_pre_login_data(rig):
    r = rig(db_script=["firstlogin 1"])
    port = r.server({"getPreLoginData": {"logotype": "L", "charset": "utf-8", "isAlertOn": True, "oem": True,
                                         "unknown": 1, "cerpath": True}})
    before = r.prelogin({"Accept-Language": "zh-CN,zh;q=0.9"})
    r.sim.sync()  # what the simulator received before answering has been read here
    assert r.sim.frames(port, "call")[-1]["req"]["requestParam"] == '{"language":1,"funcName":"getPreLoginData"}'
    assert list(before) == PRELOGIN_KEYS
    assert (before["logotype"], before["charset"], before["langfrombrows"]) == ("L", "utf-8", "zh_CN")
    assert (before["isAlertOn"], before["oem"], before["cerpath"], before["isStartupOnDemand"]) == (False,) * 4
    assert before["isFirstLogin"] is True and before["companylog"]
    en, zh = "Authorised use <only> & logged", "仅限授权"
    assert r.m.ask("050F" + json.dumps({"warnEnable": 1, "warningEn": base64.b64encode(en.encode()).decode(),
                                        "warningCh": base64.b64encode(zh.encode()).decode()})) == OK
    assert r.m.ask("0000" + json.dumps(CAPSET)) == OK
    status, _, body = r.get("/prelogin.html", {"Accept-Language": "en-US"})
    after = json.loads(body)
    assert (after["isAlertOn"], after["alertEn"], after["alertZh"]) == (True, en, zh)
    assert b"\\u003conly\\u003e \\u0026" in body
    assert (after["langfrombrows"], after["isStartupOnDemand"]) == ("en", True)
    assert r.m.ask("0000" + json.dumps(dict(CAPSET, http_worker_strategy=2))) == OK
    assert r.prelogin()["isStartupOnDemand"] is False
    # An answer that does not parse (a refusal among them) passes unchanged.
    for text in ['"failure to execute, err=0X1F"', '{"logotype":5}', "[1,2]"]:
        r.sim.answer(port, "getPreLoginData", result(text))
        assert r.get("/prelogin.html")[2] == text.encode(), text


def test_device_basic_data(rig):
    r = rig()
    answer = {"version": "V1", "diskExist": True, "sysname": "dev", "spaceName": {"used": 1.50, "list": ["<a>"]},
              "isCloud": True, "isQv": True, "loginfail": False, "loginIp": "9.9.9.9", "loginFailCount": 0,
              "authenMode": "fetched", "site": "s", "extra": [1]}
    # The exact bytes of "spaceName", compacted.
    text = json.dumps(answer).replace('"used": 1.5', '"used" : 1.50')
    port = r.server({"getDeviceBasicData": text})

    def fetch(c):
        s = r.h.fe.connect(ip=c.ip, port=next_port())
        s.settimeout(60)
        body = json.dumps({"getDeviceBasicData": {"funcName": "getDeviceBasicData"}}).encode()
        s.sendall(("POST /common.html HTTP/1.1\r\nHost: dev\r\nReferer: http://dev/\r\nCookie: %s\r\ntoken: %s\r\n"
                   "Content-Length: %d\r\n\r\n" % (c.cookie, c.token, len(body))).encode() + body)
        status, _, data = read_response(s)
        s.close()
        assert status == 200, data
        return data

    full = r.h.client().login(vsysName="public", lang="en", userGroupName="admins", LastLoginFailedIp="7.7.7.7",
                              LastLoginFailedCount=3, LastLoginFailedTime=1700000000, LastAuthMethod="local")
    raw = fetch(full)
    assert b'"spaceName":{"used":1.50,"list":["\\u003ca\\u003e"]}' in raw
    d = json.loads(raw)["getDeviceBasicData"]
    assert list(d) == DEVICE_KEYS
    assert (d["isCloud"], d["isQv"], d["isConfigLock"], d["isRussia"], d["isAudit"]) == (False,) * 5
    assert (d["kroyToken"], d["language"], d["vfwName"], d["loginUser"]) == (full.token, "en", "public", "admin")
    assert (d["loginfail"], d["loginIp"], d["loginFailCount"], d["loginTime"], d["authenMode"]) == (
        True, "7.7.7.7", 3, 1700000000, "local")
    assert (d["UserGroupName"], d["UserLevel"], d["version"], d["site"], d["oem"]) == ("admins", 3, "V1", "s", False)
    zh = r.h.client().login(vsysName="public", lang="zh_CN")
    dz = json.loads(fetch(zh))["getDeviceBasicData"]
    assert dz["copyName"] != d["copyName"] and dz["copyFullName"] != d["copyFullName"]
    # Without the last-login values the fetcher's members stay.
    assert (dz["loginfail"], dz["loginIp"], dz["loginFailCount"], dz["loginTime"], dz["authenMode"]) == (
        False, "9.9.9.9", 0, 0, "fetched")
    refusal = '"failure to execute, err=0X1F"'
    r.sim.answer(port, "getDeviceBasicData", result(refusal))
    assert fetch(zh) == b'{"getDeviceBasicData":' + refusal.encode() + b"}"

"""Downloads through the transfer service (build/bin/worker-e2e): device files of the NETCONF kinds (the
platform's export and delete through build/bin/fileopsim), files exported by business servers of
build/bin/rpcsim, asynchronous exports and their stop."""
import json
import os
import hashlib
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import pytest

import isolated
from master import TIME_SCALE
from ceiling import ceiling, eventually
from test_hostile_h2 import client
from test_web import read_head
from test_wload import H2, Rig, connect, get, head, ok_body, reglist, DOWNLOADFAIL, DOWNLOADSUCC
from worker_e2e import closing_all, read_response

CANCEL = 8  # RST_STREAM's error code

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl")

HOME = "/opt/zuvv8/home"
KIV = HOME + "/kiv/download"
ROUTES = {"DownloadPath": ["/downloadFile/*", "/exportCfg/*"]}
# Task rights of group 1: the business download types of the tests.
RIGHTS = ((1, "upgrade", 3), (1, "t_sys_system", 3), (1, "t_downloadCert", 3), (1, "t_pkttrace", 3))


@pytest.fixture
def rig(start_master, start_qodbsim, start_rpcsim):
    with closing_all(lambda **kw: Rig(start_master, start_qodbsim, start_rpcsim,
                                      **dict({"wload": ROUTES, "rights": RIGHTS}, **kw))) as make:
        yield make


def fetch(c, path, extra=()):
    s = connect(c)
    try:
        s.sendall(head(c, "GET", path, extra))
        return read_response(s)
    finally:
        s.close()


def dl(c, name, kind="downloadSysFile", extra=(), **q):
    q.setdefault("language", 1)
    qs = "&".join("%s=%s" % kv for kv in q.items())
    return fetch(c, "/downloadFile/x?type=%s&file=%s&%s" % (kind, name, qs), extra)


def seed(r, rel, data):
    path = r.root + rel
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return path


# How late what a handler left for the end of its answer (a download's token) runs, where a test asks it
# (durations scaled down as the worker's are, so that it stays well within the wait for a token).
ANSWER_END_DELAY = 500 // TIME_SCALE

DOWNLOAD_HEADERS = {"content-description": "File Transfer", "content-type": "application/octet-stream",
                    "content-transfer-encoding": "binary", "expires": "0", "cache-control": "must-revalidate",
                    "pragma": "public", "x-content-type-options": "nosniff", "x-frame-options": "SAMEORIGIN",
                    "x-download-options": "noopen"}


def test_netconf_download(rig):
    r = rig()
    a = r.admin()
    data = os.urandom(1000)
    seed(r, HOME + "/sys.bin", data)
    status, hdrs, body = dl(a, "sys.bin")
    assert (status, body) == (200, data)
    assert hdrs["content-disposition"] == ["attachment; filename=sys.bin"]
    for k, v in DOWNLOAD_HEADERS.items():
        assert hdrs[k] == [v], k
    assert hdrs["content-length"] == ["1000"]
    r.h.m.wait(lambda e: e["ev"] == "oplog" and DOWNLOADSUCC in e["data"] and '"msgString":"sys.bin"' in e["data"])
    # Ranges and conditions.
    status, hdrs, body = dl(a, "sys.bin", extra=[("Range", "bytes=100-199")])
    assert (status, hdrs["content-range"], body) == (206, ["bytes 100-199/1000"], data[100:200])
    assert dl(a, "sys.bin", extra=[("Range", "bytes=5000-")])[0] == 416
    last = dl(a, "sys.bin")[1]["last-modified"][0]
    assert dl(a, "sys.bin", extra=[("If-Modified-Since", last)])[0] == 304
    assert dl(a, "sys.bin", extra=[("If-Match", '"x"')])[0] == 412
    # A name with spaces around it is served under the trimmed name.
    status, hdrs, body = dl(a, "%20%20sys.bin%20")
    assert (status, hdrs["content-disposition"], body) == (200, ["attachment; filename=sys.bin"], data)
    # Names, missing files, directories, links out of the directory.
    os.makedirs(r.root + HOME + "/adir", exist_ok=True)
    outside = seed(r, "/etc/secret.bin", b"secret")
    os.symlink("/etc/secret.bin", r.root + HOME + "/out.bin")
    os.symlink("sys.bin", r.root + HOME + "/in.bin")
    cases = [("..", 404, b"download file name is invalid"), ("%20%20", 404, b"download file name is invalid"),
             (".hidden", 404, b"download file name is invalid"), ("none.bin", 404, b"the file does not exist or can not visit"),
             ("adir", 404, b"can not download dir"), ("out.bin", 404, b"the file does not exist or can not visit"),
             ("in.bin", 200, data)]
    for name, want_status, want_body in cases:
        status, _, body = dl(a, name)
        assert (status, body) == (want_status, want_body), name
    r.h.m.wait(lambda e: e["ev"] == "oplog" and DOWNLOADFAIL in e["data"] and '"msgString":"none.bin"' in e["data"])
    assert os.path.exists(outside)
    # The other routes and kinds: the directory of the compliance files.
    seed(r, HOME + "/$_install_mod/m.MOD", b"mod")
    assert fetch(a, "/exportCfg/m.MOD?type=downloadIndustryComplianceFile&language=1")[::2] == (200, b"mod")


def test_netconf_download_sizes(rig):
    """0 and 1 byte, and a sparse file of 4 GiB and 3 bytes (sizes and offsets past 32 bits), read as it
    comes."""
    r = rig()
    a = r.admin()
    for name, data in (("empty.bin", b""), ("one.bin", b"1")):
        seed(r, HOME + "/" + name, data)
        status, hdrs, body = dl(a, name)
        assert (status, hdrs["content-length"], body) == (200, [str(len(data))], data), name
    size = (4 << 30) + 3
    marks = {0: ord("a"), (1 << 31) + 5: ord("b"), (1 << 32) + 1: ord("c"), size - 1: ord("d")}
    with open(seed(r, HOME + "/sparse.bin", b""), "r+b") as f:
        f.truncate(size)
        for at, byte in marks.items():
            f.seek(at)
            f.write(bytes([byte]))
    s = connect(a, timeout=ceiling(60))
    try:
        s.sendall(head(a, "GET", "/downloadFile/x?type=downloadSysFile&file=sparse.bin&language=1"))
        status, hdrs, rest = read_head(s)
        assert (status, hdrs["content-length"]) == (200, [str(size)])
        buf = bytearray(rest)
        pos = 0
        while True:
            # The piece is all zeros but for the marks within it.
            inside = [at for at in marks if pos <= at < pos + len(buf)]
            assert [buf[at - pos] for at in inside] == [marks[at] for at in inside], pos
            assert buf.count(0) == len(buf) - len(inside), pos
            pos += len(buf)
            if pos >= size:
                break
            buf = bytearray(min(1 << 20, size - pos))
            n = s.recv_into(buf)
            assert n > 0, "closed at %d of %d" % (pos, size)
            del buf[n:]
        assert pos == size
    finally:
        s.close()


def test_current_config_is_exported_then_deleted(rig):
    r = rig()
    a = r.admin()
    os.makedirs(r.root + KIV)
    r.fileop.cmd("export-content running\\n")
    status, hdrs, body = dl(a, "vrpcfg.zip", kind="currentconfig")
    assert (status, body) == (200, b"running\n")
    eventually(lambda: len(r.fileop.requests()) >= 2)
    ops = [(q["operation"], q["type"], q["file"]) for q in r.fileop.requests()]
    assert ops == [("export", "currentconfig", "vrpcfg.zip"), ("delete", "currentconfig", "vrpcfg.zip")]
    assert not os.path.exists(r.root + KIV + "/vrpcfg.zip")
    # Exported but not servable (a directory stands in its place): the delete is still asked.
    os.makedirs(r.root + KIV + "/d.cfg")
    assert dl(a, "d.cfg", kind="currentconfig")[::2] == (404, b"can not download dir")
    eventually(lambda: len(r.fileop.requests()) >= 4)
    assert [q["operation"] for q in r.fileop.requests()][2:] == ["export", "delete"]
    # The platform refuses the export: nothing to delete.
    r.fileop.cmd("code export 5")
    assert dl(a, "x.cfg", kind="currentconfig")[::2] == (404, b"downLoad file failed, business export failed")
    eventually(lambda: len(r.fileop.requests()) >= 5)
    r.fileop.cmd("delay 0")  # its answer comes after every earlier event
    assert [q["operation"] for q in r.fileop.requests()][4:] == ["export"]


def test_download_token(rig):
    r = rig(wload=dict(ROUTES, DownloadMaxNum=1))
    a = r.admin()
    seed(r, HOME + "/big.bin", b"\0" * (64 << 20))
    seed(r, HOME + "/small.bin", b"small")
    # A download whose client does not read holds the one token.
    s = connect(a)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(head(a, "GET", "/downloadFile/x?type=downloadSysFile&file=big.bin&language=1"))
    eventually(lambda: s.recv(1, socket.MSG_PEEK))
    assert dl(a, "small.bin")[::2] == (503, b"503")
    r.h.m.wait(lambda e: e["ev"] == "oplog" and DOWNLOADFAIL in e["data"] and '"msgString":"small.bin"' in e["data"])
    s.close()
    # The token comes back after the first ends, and after a failure.
    eventually(lambda: dl(a, "small.bin")[::2] == (200, b"small"))
    assert dl(a, "none.bin")[0] == 404
    assert dl(a, "small.bin")[::2] == (200, b"small")
    # A client that has read its whole answer asks at once for the next download, here while the token
    # of the one before comes back late (as on a slow device): the next waits for it, never refused.
    a.post("/__e2e/answer-end-delay", {"ms": ANSWER_END_DELAY})
    assert dl(a, "small.bin")[::2] == (200, b"small")
    assert dl(a, "none.bin")[0] == 404
    assert dl(a, "small.bin")[::2] == (200, b"small")


def h2_get(h2, name, *args):
    """(status, body) of a download over HTTP/2 by curl, in the session of h2."""
    got = h2.r.h.w.run(h2.curl + ["-H", "token: " + h2.token, "-o", "-", "-w", "\n%{http_code} %{http_version}"] +
                       list(args) + [h2.base + "/downloadFile/x?type=downloadSysFile&language=1&file=" + name],
                       timeout=ceiling(120))
    body, _, tail = got.stdout.rpartition(b"\n")
    code, version = tail.decode().split()
    assert version == "2", got
    return int(code), body


def test_downloads_over_http2(rig):
    """Over HTTP/2 (TLS, ALPN h2) a download goes out byte for byte: 0 and 1 byte, a file larger than every
    window, a range past 4 GiB of a sparse file; and its token is held until its answer is out, not only
    until its handler has handed the file over."""
    keys = tempfile.mkdtemp(prefix="e2e-dl-tls-", dir="/var/tmp")
    slow = None
    try:
        h2 = H2(lambda **kw: rig(wload=dict(ROUTES, DownloadMaxNum=1), **kw), keys)
        r = h2.r

        def get2(name, *args):
            return h2_get(h2, name, *args)

        big = os.urandom(3 << 20)
        for name, data in (("empty.bin", b""), ("one.bin", b"1"), ("big.bin", big)):
            seed(r, HOME + "/" + name, data)
            code, body = get2(name)
            assert (code, len(body), hashlib.sha256(body).digest()) == (200, len(data), hashlib.sha256(data).digest()), name
        size = (4 << 30) + 3
        with open(seed(r, HOME + "/sparse.bin", b""), "r+b") as f:
            f.truncate(size)
            f.seek(size - 2)
            f.write(b"yz")
        assert get2("sparse.bin", "--range", "%d-%d" % (size - 6, size - 1)) == (206, b"\0\0\0\0yz")
        # A client that takes the answer slowly holds the one token until it has taken all or gone: also
        # once its handler has handed the file over and returned (its first MiB has come).
        seed(r, HOME + "/slow.bin", b"\0" * (64 << 20))
        got = os.path.join(keys, "slow.out")
        slow = subprocess.Popen(["nsenter", "--net=/proc/%d/ns/net" % r.h.pid] + h2.curl +
                                ["-H", "token: " + h2.token, "-o", got, "--limit-rate", "1M",
                                 h2.base + "/downloadFile/x?type=downloadSysFile&language=1&file=slow.bin"])
        eventually(lambda: os.path.exists(got) and os.path.getsize(got) >= 1 << 20, timeout=60)
        assert get2("one.bin")[0] == 503
        slow.kill()
        slow.wait()
        eventually(lambda: get2("one.bin") == (200, b"1"), timeout=30)
        # A client that has had its whole answer asks at once for the next download, while the token of the
        # one before comes back late: the next waits for it, never refused.
        r.h.w.run(h2.curl + ["--data-binary", json.dumps({"ms": ANSWER_END_DELAY}), h2.base + "/__e2e/answer-end-delay"],
                  timeout=30)
        assert get2("one.bin") == (200, b"1")
        assert get2("none.bin")[0] == 404
        assert get2("one.bin") == (200, b"1")
    finally:
        if slow and slow.poll() is None:
            slow.kill()
            slow.wait()
        shutil.rmtree(keys, ignore_errors=True)


def test_write_time_out_ends_a_trickled_download_over_http2(rig):
    """With WriteTimeout set, a download over HTTP/2 whose client opens its window by 100 bytes every 0.2 s (so
    that it never stays shut for the idle time-out) holds its token only until the time-out has passed since
    its request: its stream is reset (RST_STREAM CANCEL), the token comes back and the next download is
    served."""
    write = 6  # seconds; long enough for the download asked meanwhile under emulation
    keys = tempfile.mkdtemp(prefix="e2e-dl-tls-", dir="/var/tmp")
    slow = None
    try:
        h2 = H2(lambda **kw: rig(wload=dict(ROUTES, DownloadMaxNum=1), **kw), keys,
                listen={"WriteTimeout": write, "IdleTimeout": 60})
        r = h2.r
        seed(r, HOME + "/slow.bin", b"\0" * (4 << 20))
        seed(r, HOME + "/one.bin", b"1")
        fields = [["cookie", h2.cookie()], ["token", h2.token], ["referer", h2.base + "/"]]
        call = "trickle(%d, %r, %s, %r)" % (h2.port, "/downloadFile/x?type=downloadSysFile&language=1&file=slow.bin",
                                            json.dumps(fields), write + ceiling(30))
        script = "import sys; sys.path.insert(0, %r); import test_hostile_h2 as t; t.%s" % (os.path.dirname(__file__), call)
        slow = subprocess.Popen(["nsenter", "--net=/proc/%d/ns/net" % r.h.pid, "/usr/bin/python3", "-c", script],
                                stdout=subprocess.PIPE, text=True)
        assert slow.stdout.readline().strip() == "head"
        assert h2_get(h2, "one.bin")[0] == 503  # the trickled download holds the one token
        got, took, end = json.loads(slow.stdout.readline())
        assert end == "reset %d" % CANCEL, (got, took, end)
        assert 0 < got < 4 << 20
        assert write <= took < write + ceiling(10)
        eventually(lambda: h2_get(h2, "one.bin") == (200, b"1"), timeout=30)
    finally:
        if slow and slow.poll() is None:
            slow.kill()
        if slow:
            slow.wait()
        shutil.rmtree(keys, ignore_errors=True)


def test_write_time_out_ends_an_unread_download_over_http2(rig):
    """With WriteTimeout set, a download over HTTP/2 whose client reads nothing at all (windows of 2^30, the
    socket full) holds its token only until the time-out, with an idle time-out longer than the test's waits
    and without one: the token comes back, the next download is served, and the unread connection ends (its
    reset could not reach the client in time): once the client reads again, it finds the connection gone."""
    write = 6  # seconds; long enough for the download asked meanwhile under emulation
    for idle in (120, 0):
        keys = tempfile.mkdtemp(prefix="e2e-dl-tls-", dir="/var/tmp")
        stalled = None
        try:
            h2 = H2(lambda **kw: rig(wload=dict(ROUTES, DownloadMaxNum=1), **kw), keys,
                    listen={"WriteTimeout": write, "IdleTimeout": idle})
            r = h2.r
            seed(r, HOME + "/big.bin", b"\0" * (16 << 20))
            seed(r, HOME + "/one.bin", b"1")
            fields = [["cookie", h2.cookie()], ["token", h2.token], ["referer", h2.base + "/"]]
            stalled = client(r.h, "unread(%d, %r, %s, %r)" % (
                h2.port, "/downloadFile/x?type=downloadSysFile&language=1&file=big.bin", json.dumps(fields), ceiling(30)))
            assert stalled.stdout.readline().strip() == "head", idle
            assert h2_get(h2, "one.bin")[0] == 503, idle  # the unread download holds the one token
            eventually(lambda: h2_get(h2, "one.bin") == (200, b"1"), timeout=30)
            stalled.stdin.write("\n")
            stalled.stdin.flush()
            got, end = json.loads(stalled.stdout.readline())
            assert end == "gone", (idle, got, end)
        finally:
            if stalled and stalled.poll() is None:
                stalled.kill()
            if stalled:
                stalled.wait()
            shutil.rmtree(keys, ignore_errors=True)


def answer(port, key, cb, *objs):
    return "answer-cb %d %s %d %s" % (port, key, cb, " ".join(json.dumps(o) for o in objs))


def result(obj, **extra):
    return dict({"ok": True, "errno": 0, "getDataResult": json.dumps(obj)}, **extra)


def test_query_secrets_never_logged(rig):
    """The debug lines of a transfer show its query with every secret masked, even one whose value holds
    an encoded "&"; the servers still get the query as it came."""
    r = rig()
    a = r.admin()
    port = r.server("downloadCert")
    fp = seed(r, HOME + "/exp/c.pem", b"cert")
    r.rpc.cmd(answer(port, "downloadCert", 17, result({"result": 1, "filePath": fp}, fileTypeBitMap=0xFFFFFFFF)))
    assert dl(a, "c.pem", kind="downloadCert", vsys="public", pkiPwd="Hunter2%26tail%3DSECRETPART", pkiFormat="pem",
              certType="local")[0] == 200
    assert "pkiPwd=Hunter2&tail=SECRETPART" in r.calls(port, 17)[0]["fileQuery"]
    seed(r, HOME + "/sys.bin", b"sys")
    assert dl(a, "sys.bin", Token=a.token, newPassword="Pass%40word9")[::2] == (200, b"sys")
    r.h.m.wait_written("[wrpc]RpcCallWloadJson begin")
    r.h.m.wait_written("fileQuery:type=downloadSysFile&file=sys.bin&Token=******, urlPath:")
    records = r.h.m.stderr() + "".join(e.get("data", "") for e in list(r.h.m.events))
    for secret in ("Hunter2", "SECRETPART", a.token, "Pass@word9", "Pass%40word9"):
        assert secret not in records, secret


def test_business_download(rig):
    r = rig()
    a = r.admin()
    port = r.server("sys_system", "downloadCert")
    data = os.urandom(5000)
    seed(r, HOME + "/exp/out.zip", data)
    fp = HOME + "/exp/out.zip"
    r.rpc.cmd(answer(port, "sys_system", 17, result({"result": 1, "filePath": fp, "index": 1}, fileTypeBitMap=0xFFFFFFFF)))
    status, hdrs, body = dl(a, "%20report.zip", kind="sys_system", vsys="public", reserve="rsv")
    assert (status, body) == (200, data)
    assert hdrs["content-disposition"] == ["attachment; filename=report.zip"]
    calls = r.calls(port)
    assert [c["callbackType"] for c in calls] == [17, 19]
    start = json.loads(calls[0]["requestParam"])
    assert list(start) == ["language", "vsys", "type", "fileName", "index", "action", "reserve", "reserve2", "reserve3"]
    assert start == {"language": 1, "vsys": "public", "type": "sys_system", "fileName": "report.zip",
                     "index": start["index"], "action": "start", "reserve": "rsv", "reserve2": "", "reserve3": ""}
    assert 0 <= start["index"] <= 999999
    assert json.loads(calls[1]["requestParam"]) == {"index": start["index"]}
    assert all(c["sessionIndex"] == 24 and c["mappingStr"] == "sys_system" for c in calls)
    # A certificate carries its password, format and type in the reserve fields.
    r.rpc.cmd(answer(port, "downloadCert", 17, result({"result": 1, "filePath": fp}, fileTypeBitMap=0xFFFFFFFF)))
    assert dl(a, "c.pem", kind="downloadCert", vsys="public", pkiPwd="pw", pkiFormat="pem", certType="local")[0] == 200
    cert = json.loads(r.calls(port, 17)[-1]["requestParam"])
    assert (cert["reserve"], cert["reserve2"], cert["reserve3"]) == ("pw", "pem", "local")

    def run(*cmds, notice=False):
        for c in cmds:
            r.rpc.cmd(c)
        seen = len(r.calls(port))
        got = dl(a, "report.zip", kind="sys_system", vsys="public")
        if notice:  # the finish notice may follow the download's answer
            eventually(lambda: any(c["callbackType"] == 19 for c in r.calls(port)[seen:]))
        return got, [c["callbackType"] for c in r.calls(port)[seen:]]

    failed = b"downLoad file failed, business export failed"
    # Still running, then ready: polled at the given interval.
    poll = result({"index": 1, "result": 2})
    done = result({"index": 1, "result": 1, "filePath": fp})
    t0 = time.monotonic()
    got, cbs = run(answer(port, "sys_system", 17, result({"result": 2, "intervalTime": 2, "expireTime": 60},
                                                         fileTypeBitMap=0xFFFFFFFF)),
                   answer(port, "sys_system", 18, poll, poll, done), notice=True)
    assert (got[0], got[2], cbs) == (200, data, [17, 18, 18, 18, 19])
    assert time.monotonic() - t0 >= 4.0 / TIME_SCALE
    # Cancelled by the server, failed, or never done by the deadline: no finish notice.
    for last in ({"index": 1, "result": 3}, {"index": 1, "result": 0}, {"index": 1, "result": 9}):
        got, cbs = run(answer(port, "sys_system", 18, result(last)))
        assert (got[0], got[2], cbs) == (404, failed, [17, 18]), last
    got, cbs = run(answer(port, "sys_system", 17, result({"result": 2, "intervalTime": 1, "expireTime": 3},
                                                         fileTypeBitMap=0xFFFFFFFF)),
                   answer(port, "sys_system", 18, poll))
    assert (got[0], got[2]) == (404, failed) and cbs[0] == 17 and set(cbs[1:]) == {18} and len(cbs) >= 3
    # Refusals of the export start.
    cases = [
        (result({"result": 0, "errCode": 3}), 501, b"501", [17]),
        (result({"result": 0}), 404, failed, [17]),
        (result({"result": 7}), 404, failed, [17]),
        (result({"result": 1, "filePath": ""}, fileTypeBitMap=0xFFFFFFFF), 404, b"download file name is invalid", [17, 19]),
        (result({"result": 1, "filePath": "exp/out.zip"}, fileTypeBitMap=0xFFFFFFFF), 404,
         b"download file name is invalid", [17, 19]),
        (result({"result": 1, "filePath": fp}, fileTypeBitMap=0), 404,
         b"download file does not exist or download file is not supported", [17, 19]),
        (result({"result": 1, "filePath": HOME + "/exp"}, fileTypeBitMap=0xFFFFFFFF), 404, b"can not download dir",
         [17, 19]),
        ({"ok": True, "errno": 0, "getDataResult": "<x>"}, 404, b"parse json error", [17]),
        ({"ok": True, "errno": 0, "getDataResult": ""}, 404, failed, [17]),
    ]
    for obj, want_status, want_body, want_cbs in cases:
        got, cbs = run(answer(port, "sys_system", 17, obj))
        assert (got[0], got[2], cbs) == (want_status, want_body, want_cbs), obj
    # No server: its own text.
    r.rpc.cmd("quit %d" % port)
    assert dl(a, "report.zip", kind="sys_system", vsys="public")[::2] in (
        (404, b"no server found for key=sys_system"), (404, failed), (404, b"parse json error"))


def test_async_and_cancel(rig):
    r = rig(wload={"DownloadPath": ["/downloadFile/*", "/asynchronousExport/*", "/get_asynchronous_export_state/*"]})
    a = r.admin()
    port = r.server("sys_system")

    def req(kind, **q):
        q.setdefault("language", 1)
        q.setdefault("type", "sys_system")
        q.setdefault("vsys", "public")
        q.setdefault("file", "f")
        return fetch(a, "/%s/x?%s" % (kind, "&".join("%s=%s" % kv for kv in q.items())))

    for state, want in ((21, b"[succeed]"), (23, b"[continue]"), (7, b"downLoad file failed, and error message is:7")):
        r.rpc.cmd(answer(port, "sys_system", 21, {"ok": True, "errno": 0, "fileState": state}))
        r.rpc.cmd(answer(port, "sys_system", 22, {"ok": True, "errno": 0, "fileState": state}))
        status, hdrs, body = req("asynchronousExport", method="start")
        assert (status, body) == (200, want), state
        assert hdrs["x-download-options"] == ["noopen"]
        assert req("get_asynchronous_export_state")[::2] == (200, want), state
    calls = r.calls(port)
    assert [(c["callbackType"], c["asynExportSwitch"], c.get("requestParam", "")) for c in calls[:2]] == [(21, 0, ""), (22, 22, "")]
    req("asynchronousExport", method="stop")
    assert r.calls(port)[-1]["asynExportSwitch"] == 1
    # Stop.
    seen = len(r.calls(port))
    assert ok_body(fetch(a, "/cancelExport?type=sys_system&language=1&vsys=public&file=f.zip")) == "success"
    stop = r.calls(port)[seen:]
    assert [c["callbackType"] for c in stop] == [17]
    assert json.loads(stop[0]["requestParam"]) == {"language": 1, "vsys": "public", "type": "sys_system", "fileName": "f.zip",
                                                   "index": 0, "action": "stop", "reserve": "", "reserve2": "",
                                                   "reserve3": ""}
    # A bad language, or a session without the right: "error", nothing sent.
    for c, q in ((a, "type=sys_system&language=x&vsys=public"),
                 (r.admin(userLevel=65535, userGroupId=4), "type=sys_system&language=1&vsys=public")):
        seen = len(r.calls(port))
        assert ok_body(fetch(c, "/cancelExport?" + q)) == "error", q
        assert len(r.calls(port)) == seen
    # No server for the type (its server does not serve virtual systems): an empty answer.
    port2 = r.server("pkttrace", support_vsys=0)
    r.db.cmd('vrf {"vrf_id":3,"vrf_name":"vs1"}')
    a = r.admin(vsysName="vs1", vsysID=3)
    assert req("asynchronousExport", method="start", type="pkttrace", vsys="vs1")[::2] == (200, b"")
    assert r.calls(port2) == []

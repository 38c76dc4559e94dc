"""Uploads through the transfer service (build/bin/worker-e2e): the request checks and rights, the device
kinds announced to build/bin/fileopsim and signature-checked by build/bin/fexsim, the business kinds
handled by RPC servers of build/bin/rpcsim, tokens, limits, the upload status and the clean-up. The
device's directories are private to the worker; the simulators reach them through /proc/<pid>/root."""
import hashlib
import json
import os
import socket
import stat
import subprocess
import tempfile
import threading
import time

import pytest

import isolated
from aaa import Netns
from fexsim import FexSim
from fileopsim import FileOpSim
from master import BUILD, TIME_SCALE
from worker_e2e import Harness, read_response
from ceiling import eventually

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl")

UPLOAD = "/opt/zuvv8/home/tolv/upload"
DOWNLOAD = "/opt/zuvv8/home/tolv/download"
SECURITY = [("x-content-type-options", "nosniff"), ("x-frame-options", "SAMEORIGIN"),
            ("x-xss-protection", "1;mode=block"), ("strict-transport-security", "max-age=31536000; includeSubDomains"),
            ("x-download-options", "noopen")]
IMPORTSUCC, IMPORTFAIL = '"infoId":252776458', '"infoId":252776459'
DOWNLOADSUCC, DOWNLOADFAIL = '"infoId":252776456', '"infoId":252776452'
BOUNDARY = "e2eBoundary7MA4YWxkTrZu0gW"
ADMIN = {"vsysName": "public", "lang": "zh_CN", "fetcherMaps": True}
# Task rights of group 1: the device kinds and the business types of the tests.
RIGHTS = ((1, "upgrade", 3), (1, "patch", 3), (1, "t_importISPFile", 3), (1, "t_uploadCert", 3))


def reglist(*keys, support_vsys=1):
    return {"regInf": [{"mapStr": k, "MID": 0, "SID": 0, "fTypBmp": 0, "noDelTmp": 0, "isAsyn": 0, "intervalTime": 0,
                        "expireTime": 0, "supportVsys": support_vsys, "taskName": "t_" + k, "opType": 1}
                       for k in keys]}


class Rig:
    """A worker with the transfer service in a network namespace of its own, with the file service, the
    database (task rights), the NETCONF service and RPC servers; the upload directory made."""

    def __init__(self, start_master, start_qodbsim, start_rpcsim, wload=None, rights=RIGHTS,
                 wrpc=None, fexsim_args=(), web_conf=None, device_root=None, more_active=()):
        self.netns = Netns()
        self.db = start_qodbsim(prefix=self.netns.enter(), script=["right %d %s %d" % r for r in rights])
        self.fileop = FileOpSim(prefix=self.netns.enter())
        self.files = tempfile.mkdtemp(prefix="e2e-wload-", dir="/var/tmp")
        self.fex_dir = os.path.join(self.files, "fex")
        os.makedirs(self.fex_dir)
        self.fex = FexSim(self.fex_dir)
        for a in fexsim_args:
            self.fex.cmd(a)
        self.rpc = start_rpcsim(prefix=self.netns.enter())
        conf = {"WebWloadService": dict(wload or {})}
        active = ["WebWloadService"] + list(more_active)
        if wrpc is not None:
            conf["WebRpcService"] = wrpc
            active.insert(0, "WebRpcService")
        self.h = Harness(start_master, fex_dir=self.fex_dir, service_conf=conf, active=active, env=self.db.env(),
                         device=True, netns=self.netns, web_conf=web_conf, device_root=device_root)
        self.root = self.h.w.root
        os.makedirs(self.root + UPLOAD, exist_ok=True)
        os.makedirs(self.root + DOWNLOAD, exist_ok=True)
        for sim in (self.fileop, self.fex, self.rpc):
            sim.cmd("root " + self.root)

    def admin(self, **values):
        v = dict(ADMIN)
        v.update(values)
        return self.h.client().login(**v)

    def server(self, *keys, support_vsys=1):
        port = self.rpc.serve(reglist=reglist(*keys, support_vsys=support_vsys))
        ok = self.h.m.ask("RPC1" + json.dumps([{"server_ip": "127.0.0.1", "server_port": port,
                                                 "server_name": "s%d" % port}]))
        assert ok["Msg"] == "ok", ok
        self.rpc.wait_frames(port, "reglist")
        return port

    def calls(self, port, cb=None):
        self.rpc.sync()  # what the simulator received before answering has been read here
        return [f["req"] for f in self.rpc.frames(port, "call") if cb is None or f["req"]["callbackType"] == cb]

    def in_worker(self, *argv):
        """Runs a command in the worker's mount namespace."""
        return subprocess.run(["nsenter", "--mount=/proc/%d/ns/mnt" % self.h.pid] + list(argv), capture_output=True,
                              check=True)

    def uploads(self):
        return sorted(os.listdir(self.root + UPLOAD))

    def close(self):
        self.h.close()
        self.h.m.close()
        self.fex.close()
        self.fileop.close()
        self.netns.close()
        subprocess.run(["rm", "-rf", self.files])


@pytest.fixture
def rig(start_master, start_qodbsim, start_rpcsim):
    made = []

    def start(**kw):
        r = Rig(start_master, start_qodbsim, start_rpcsim, **kw)
        made.append(r)
        return r

    yield start
    for r in made:
        r.close()


_port = [47000]


def head(c, method, path, extra=()):
    """A request head as the browser sends it: Referer, cookie, token."""
    hdrs = [("Host", "dev"), ("Referer", "http://dev/")] + list(extra)
    if c.cookie:
        hdrs.append(("Cookie", c.cookie))
    if c.token:
        hdrs.append(("token", c.token))
    return ("%s %s HTTP/1.1\r\n" % (method, path) + "".join("%s: %s\r\n" % kv for kv in hdrs) + "\r\n").encode()


def connect(c, timeout=60):
    _port[0] += 1
    s = c.h.fe.connect(ip=c.ip, port=_port[0])
    s.settimeout(timeout)
    return s


def query(**q):
    q.setdefault("language", 1)
    q.setdefault("overlayFile", 1)
    return "&".join("%s=%s" % kv for kv in q.items())


def part_head(name, form="file"):
    return ("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" % (BOUNDARY, form, name)).encode()


TAIL = ("\r\n--%s--\r\n" % BOUNDARY).encode()


def upload_head(c, q, length=None, path="/uploadFile"):
    extra = [("Content-Type", "multipart/form-data; boundary=" + BOUNDARY)]
    extra.append(("Content-Length", str(length)) if length is not None else ("Transfer-Encoding", "chunked"))
    return head(c, "POST", path + "?" + q, extra)


def upload(c, name, data, path="/uploadFile", **q):
    """(status, headers, body) of one upload of data as the file name."""
    body = part_head(name) + data + TAIL
    s = connect(c)
    try:
        try:
            s.sendall(upload_head(c, query(**q), len(body), path) + body)
        except OSError:
            pass  # a refused body is not read to its end: the answer came first
        return read_response(s)
    finally:
        s.close()


def get(c, path):
    s = connect(c)
    try:
        s.sendall(head(c, "GET", path))
        return read_response(s)
    finally:
        s.close()


def error_code(c, flag):
    status, _, body = get(c, "/get_error_code?timeFlag=%s" % flag)
    assert status == 200
    return body.decode()


def ok_body(resp):
    status, hdrs, body = resp
    assert status == 200, resp
    return body.decode()


def test_system_file_upload(rig):
    r = rig()
    a = r.admin()
    data = os.urandom(300000) + b"\r\n--not-the-boundary\r\n"
    status, hdrs, body = upload(a, "x.bin", data, type="uploadSysFile", timeFlag="111")
    assert (status, body) == (200, b"success")
    for name, value in SECURITY:
        assert hdrs[name] == [value], name
    path = r.root + UPLOAD + "/x.bin"
    with open(path, "rb") as f:
        assert f.read() == data
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o660
    req = r.fileop.requests("upload")
    assert len(req) == 1 and req[0]["type"] == "uploadSysFile" and req[0]["file"] == "x.bin"
    assert 0 <= req[0]["index"] <= 999999
    r.h.m.wait(lambda e: e["ev"] == "oplog" and IMPORTSUCC in e["data"] and '"msgString":"x.bin"' in e["data"])
    assert error_code(a, "111") == "515"
    assert error_code(a, "never") == "[continue]"
    # No temporary file is left, and the connection of a refused upload stays usable.
    assert r.uploads() == ["x.bin"]
    s = connect(a)
    try:
        body = part_head("x.BIN") + b"abc" + TAIL
        for _ in range(2):
            s.sendall(upload_head(a, query(type="uploadSysFile"), len(body)) + body)
            assert read_response(s)[2] == b"the file suffix of this file does not meet the requirements, please check"
    finally:
        s.close()


def test_file_service_refusing_or_absent(rig):
    r = rig()
    a = r.admin()
    r.fileop.cmd("code upload 5")
    assert ok_body(upload(a, "r.bin", b"d", type="uploadSysFile", timeFlag="r1")) == "file upload error"
    assert error_code(a, "r1") == "517"
    r.fileop.cmd("code upload 0")
    r.fileop.cmd("silent upload on")
    assert ok_body(upload(a, "s.bin", b"d", type="uploadSysFile")) == "file upload error"
    r.fileop.close()
    assert ok_body(upload(a, "t.bin", b"d", type="uploadSysFile")) == "file upload error"
    # The files were saved before the file service was asked; they stay.
    assert r.uploads() == ["r.bin", "s.bin", "t.bin"]


SUFFIX = "the file suffix of this file does not meet the requirements, please check"
BADNAME = "the file name invalid, please check"


def test_names_and_suffixes(rig):
    r = rig()
    a = r.admin()
    cases = [
        ("uploadSysFile", "y.bin", "success"), ("uploadSysFile", "y.BIN", SUFFIX), ("uploadSysFile", "y.cc", "success"),
        ("uploadPatchFile", "p.PAT", "success"), ("uploadPatchFile", "q.pat", "success"),
        ("uploadPatchFile", "p.Pat", SUFFIX),
        ("uploadConfigFile", "c.cfg", "success"), ("uploadConfigFile", "c.dat", "success"),
        ("uploadConfigFile", "c.zip", "success"), ("uploadConfigFile", "c.bin", SUFFIX),
        ("uploadContentSecFile", "s.ccx", "success"),
        ("uploadSysFile", "C:\\\\Users\\\\me\\\\w.bin", "success"), ("uploadSysFile", "dir/sub/z.bin", "success"),
        ("uploadSysFile", ".x.bin", BADNAME), ("uploadSysFile", "x.bin%00.cfg", BADNAME),
        ("uploadSysFile", "a" * 253 + ".bin", BADNAME), ("uploadSysFile", "a" * 200 + ".bin", "success"),
    ]
    for kind, name, want in cases:
        # The name goes in the part's header as sent: %00 stands for a NUL byte.
        raw = name.replace("%00", "\0")
        assert ok_body(upload(a, raw, b"data", type=kind)) == want, (kind, name)
    names = r.uploads()
    for want in ("y.bin", "y.cc", "p.PAT", "q.pat", "c.cfg", "s.ccx", "w.bin", "z.bin", "a" * 200 + ".bin"):
        assert want in names
    assert not [n for n in names if "uploadtemp" in n or n.startswith("x.bin")]


def test_request_checks_and_rights(rig):
    r = rig(rights=((1, "upgrade", 3), (2, "upgrade", 1), (5, "upgrade", 3)))
    a = r.admin()
    lang = "the value of the request parameter field Lang is not supported"
    cases = [
        (dict(language="", type="uploadSysFile"), 400, lang),
        (dict(language="x1", type="uploadSysFile"), 400, lang),
        (dict(language=2, type="uploadSysFile"), 400, lang),
        (dict(language=0, type="uploadSysFile"), 400, "the value of the request parameter field Lang is illegal"),
        (dict(type="uploadSysFile", overlayFile=""), 400, "the overlayFile field in the request param is empty"),
        (dict(type=""), 400, "the business type field in the request param is empty"),
        (dict(type="noSuchType"), 400, "the business type is not supported"),
    ]
    for q, status, text in cases:
        got = upload(a, "x.bin", b"d", **q)
        assert (got[0], got[2].decode()) == (status, text), q
    # Recorded as the upload's status.
    upload(a, "x.bin", b"d", type="noSuchType", timeFlag="77")
    assert error_code(a, "77") == "517"
    # A session of another virtual system may not upload device files.
    v = r.admin(vsysName="vs1")
    assert upload(v, "x.bin", b"d", type="uploadSysFile")[2] == b"this operation is only available in public"
    # Task rights: level 3 is group 1 (write); group 2 only reads; no level and group 5 has the right.
    cases = [
        (dict(userLevel=3, userGroupId=1), b"success"),
        (dict(userLevel=2, userGroupId=1), b"rpc has no authentication"),
        (dict(userLevel=65535, userGroupId=5), b"success"),
        (dict(userLevel=3, userGroupId=None), b"rpc has no authentication"),
    ]
    for ident, want in cases:
        assert upload(r.admin(**ident), "x.bin", b"d", type="uploadSysFile")[2] == want, ident


def test_rights_by_level(rig):
    r = rig(wrpc={"CheckPermissionByTask": False})
    cases = [
        (dict(userLevel=3, userGroupId=1), b"success"),
        (dict(userLevel=2, userGroupId=1), b"rpc has no authentication"),
        (dict(userLevel=3, userGroupId=None), b"rpc has no authentication"),
        (dict(userLevel=65535, userGroupId=1), b"success"),
        (dict(userLevel=65535, userGroupId=2), b"rpc has no authentication"),
        # 4 - 5 wraps around: no right either.
        (dict(userLevel=65535, userGroupId=5), b"rpc has no authentication"),
    ]
    for ident, want in cases:
        assert upload(r.admin(**ident), "x.bin", b"d", type="uploadSysFile")[2] == want, ident


def test_download_request_checks(rig):
    r = rig(wload={"DownloadPath": ["/downloadFile/*"]})
    a = r.admin()
    status, _, body = get(a, "/downloadFile/x.cfg")
    assert (status, body) == (400, b"the value of the request parameter field Lang is not supported")


def test_direct_download_of_an_unknown_type(rig):
    r = rig()
    a = r.admin()
    for kind in ("nosuch", ""):
        status, _, body = get(a, "/directDownload?type=%s&file=x" % kind)
        assert (status, body) == (200, b"the file type does not support"), kind
    r.h.m.wait(lambda e: e["ev"] == "oplog" and DOWNLOADFAIL in e["data"] and '"msgString":"."' in e["data"])


def held_upload(c, name, flag, kind="uploadSysFile", total=10 << 20, sent=0):
    """An upload whose body stops after sent bytes of the file; returns the socket."""
    body_len = len(part_head(name)) + total + len(TAIL)
    s = connect(c)
    s.sendall(upload_head(c, query(type=kind, timeFlag=flag), body_len) + part_head(name) + b"\0" * sent)
    return s, total - sent


def finish(s, left):
    s.sendall(b"\0" * left + TAIL)
    try:
        return read_response(s)
    finally:
        s.close()


def test_tokens_progress_and_capacity(rig):
    r = rig()
    a = r.admin()
    held = [held_upload(a, "h%d.bin" % i, "f%d" % i, sent=(3 << 20) + (1 << 19) if i == 0 else 0) for i in range(4)]
    eventually(lambda: len([n for n in r.uploads() if "uploadtemp" in n]) == 4)
    eventually(lambda: error_code(a, "f0") == "[upload progress]3/10")
    assert ok_body(upload(a, "five.bin", b"d", type="uploadSysFile", timeFlag="f5")) == \
        "upload tasks exceeds limit, please try again later"
    assert error_code(a, "f5") == "580"
    for s, left in held:
        assert finish(s, left)[2] == b"success"
    # The tokens came back, also from failures.
    for _ in range(5):
        assert ok_body(upload(a, "x.BIN", b"d", type="uploadSysFile")) == SUFFIX
    assert ok_body(upload(a, "again.bin", b"d", type="uploadSysFile")) == "success"
    caps = {"http_socket_max_num": -1, "http_session_max_num": -1, "http_user_max_num": -1, "http_upload_max_num": 1,
            "http_upload_file_cache_size": 64, "http_download_max_num": -1, "http_download_file_cache_size": -1,
            "http_worker_strategy": -1}
    assert r.h.m.ask("0000" + json.dumps(caps))["Msg"] == "ok"
    s, left = held_upload(a, "one.bin", "g1")
    eventually(lambda: any(n.startswith("one.bin.uploadtemp") for n in r.uploads()))
    assert ok_body(upload(a, "two.bin", b"d", type="uploadSysFile")) == \
        "upload tasks exceeds limit, please try again later"
    assert finish(s, left)[2] == b"success"


def test_limits_and_disk_space(rig):
    r = rig()
    a = r.admin()
    port = r.server("importISPFile")
    # A declared length over the limit is answered before any of the file is sent.
    over = 838860800 + 1
    s = connect(a)
    try:
        s.sendall(upload_head(a, query(type="uploadSysFile", timeFlag="big"), over) + part_head("big.bin"))
        assert read_response(s)[2] == b"the file size exceeds the requirements"
    finally:
        s.close()
    assert error_code(a, "big") == "513"
    # A chunked body over a business limit of 2 MiB is stopped once it passes it.
    r.rpc.cmd("answer-cb %d importISPFile 1 %s" % (port, json.dumps(
        {"ok": True, "errno": 0, "getDataResult": "", "fileTypeSizeLimit": [2 << 20], "fileTypeBitMap": 0xFFFFFFFF})))
    s = connect(a)
    try:
        s.sendall(upload_head(a, query(type="importISPFile", vsys="public")))
        chunk = part_head("isp.dat") + b"\1" * (1 << 20)
        got = None
        for _ in range(8):
            try:
                s.sendall(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            except OSError:
                break
            chunk = b"\1" * (1 << 20)
        got = read_response(s)
        assert got[2] == b"the file size exceeds the requirements"
    finally:
        s.close()
    assert not [n for n in r.uploads() if "uploadtemp" in n]
    # An 8 MiB file system: a declared 10 MiB is refused at once, an undeclared one while it is written.
    r.in_worker("mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", UPLOAD)
    data = b"\2" * (10 << 20)
    assert ok_body(upload(a, "full.bin", data, type="uploadSysFile", timeFlag="d1")) == \
        "the device has insufficient disk space"
    assert error_code(a, "d1") == "513"
    body = part_head("full.bin") + data + TAIL
    s = connect(a)
    try:
        s.sendall(upload_head(a, query(type="uploadSysFile", timeFlag="d2")))
        for i in range(0, len(body), 1 << 20):
            piece = body[i:i + (1 << 20)]
            try:
                s.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
            except OSError:
                break
        else:
            s.sendall(b"0\r\n\r\n")
        assert read_response(s)[2] == b"the device has insufficient disk space"
    finally:
        s.close()
    assert error_code(a, "d2") == "513"
    assert r.uploads() == []


def test_client_gone_and_stalled_body_leave_nothing(rig):
    # A body that sends nothing for 3 s ends its read.
    r = rig(web_conf={"ListenConf": {"IdleTimeout": 3}})
    a = r.admin()
    s, left = held_upload(a, "gone.bin", "c1", sent=1 << 20)
    eventually(lambda: any("uploadtemp" in n for n in r.uploads()))
    s.close()
    eventually(lambda: error_code(a, "c1") == "517")
    eventually(lambda: r.uploads() == [])
    # The client is still there but its body stalls: a read failure, not a closed request.
    s, left = held_upload(a, "stalled.bin", "c2", sent=1 << 20)
    try:
        assert read_response(s)[2] == b"failed to write file content to the target file"
    finally:
        s.close()
    assert error_code(a, "c2") == "517"
    assert r.uploads() == []


def test_chunked_upload_of_100_mib(rig):
    # Chunks of sizes that cut the reads anywhere, some with extensions, the last one with trailers: the
    # file arrives byte for byte.
    r = rig()
    a = r.admin()
    total = 100 << 20
    pattern = bytes(range(251)) * ((2 << 20) // 251 + 2)
    digest = hashlib.sha256()
    s = connect(a, timeout=300)
    try:
        s.sendall(upload_head(a, query(type="uploadSysFile", timeFlag="ch")))
        first = part_head("chunked.bin")
        s.sendall(b"%x;part=head\r\n%s\r\n" % (len(first), first))
        off, i = 0, 0
        while off < total:
            n = min(total - off, (1 << 20) - 4093 * (i % 7) + i % 3)
            piece = pattern[off % 251:off % 251 + n]
            digest.update(piece)
            ext = b";n=%d;q=\"x y\"" % i if i % 4 == 0 else b""
            s.sendall(b"%x%s\r\n%s\r\n" % (n, ext, piece))
            off, i = off + n, i + 1
        s.sendall(b"%x\r\n%s\r\n0;end\r\nX-Checksum: %s\r\n\r\n" % (len(TAIL), TAIL, digest.hexdigest().encode()))
        assert read_response(s)[2] == b"success"
    finally:
        s.close()
    assert error_code(a, "ch") == "515"
    path = r.root + UPLOAD + "/chunked.bin"
    assert os.path.getsize(path) == total
    with open(path, "rb") as f:
        got = hashlib.sha256()
        for block in iter(lambda: f.read(1 << 20), b""):
            got.update(block)
    assert got.hexdigest() == digest.hexdigest()


def signed(payload, key):
    """payload | DER signature | u32 length | "CODESIG1" (signed with openssl)."""
    with tempfile.NamedTemporaryFile() as f:
        f.write(payload)
        f.flush()
        sig = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key, f.name], capture_output=True,
                             check=True).stdout
    return payload + sig + len(sig).to_bytes(4, "little") + b"CODESIG1"


def make_key(directory, name):
    key = os.path.join(directory, name + ".pem")
    pub = os.path.join(directory, name + ".pub")
    subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key], check=True)
    subprocess.run(["openssl", "ec", "-in", key, "-pubout", "-out", pub], check=True, capture_output=True)
    return key, pub


def test_code_signature(rig):
    r = rig()
    key, pub = make_key(r.files, "k")
    other, _ = make_key(r.files, "o")
    r.fex.cmd("codesign-key " + pub)
    a = r.admin()
    good = signed(os.urandom(5000), key)
    assert ok_body(upload(a, "u.ccx", good, type="uploadUrlFile", timeFlag="s1")) == "success"
    assert error_code(a, "s1") == "515"
    ev = r.fex.wait(lambda e: e["ev"] == "codesign")
    assert (ev["name"], ev["result"]) == ("u.ccx", "ok")
    sent = r.fex.wait(lambda e: e["ev"] == "recv" and "check-software" in e["text"])["text"]
    mid = sent.split('message-id="')[1].split('"')[0]
    assert sent == ('<?xml version="1.0" encoding="UTF-8"?><rpc xmlns="urn:ietf:params:xml:ns:netconf:base:1.0" '
                    'message-id="%s"><codesign:check-software xmlns:codesign="urn:norvex:yang:norvex-codesign">'
                    '<codesign:name>u.ccx</codesign:name></codesign:check-software></rpc>]]>]]>' % mid)
    assert "u.ccx" in r.uploads()
    changed = bytearray(good)
    changed[10] ^= 1
    cases = [("bad.ccx", bytes(changed), "bad signature"), ("plain.ccx", b"no signature at all", "unsigned"),
             ("other.ccx", signed(b"payload", other), "bad signature")]
    for i, (name, data, why) in enumerate(cases):
        assert ok_body(upload(a, name, data, type="uploadUkwFile", timeFlag="b%d" % i)) == "file is invalid"
        assert error_code(a, "b%d" % i) == "599"
        assert r.fex.wait(lambda e: e["ev"] == "codesign" and e["name"] == name)["result"] == why
        assert name not in r.uploads()
    # The compliance kind is checked under its install directory's name.
    assert ok_body(upload(a, "m.MOD", signed(b"mod", key), type="uploadIndustryComplianceFile")) == "success"
    assert r.fex.wait(lambda e: e["ev"] == "codesign" and e["name"] == "$_install_mod/m.MOD")["result"] == "ok"
    # Names that XML would take apart arrive whole.
    name = "a&b]]>]]>c.ccx"
    assert ok_body(upload(a, name, signed(b"amp", key), type="uploadUrlFile")) == "success"
    assert r.fex.wait(lambda e: e["ev"] == "codesign" and e["name"] == name)["result"] == "ok"
    # The NETCONF service gone: the channel's error, and the file removed.
    r.fex.close()
    got = ok_body(upload(a, "late.ccx", signed(b"late", key), type="uploadUrlFile", timeFlag="n1"))
    assert got.startswith('{"errorCode":"70'), got
    assert error_code(a, "n1") == "517"
    assert "late.ccx" not in r.uploads()


def test_business_upload(rig):
    r = rig()
    a = r.admin()
    port = r.server("importISPFile", "uploadCertOther")
    srv_dir = "/opt/zuvv8/home/tolv/isp"
    os.makedirs(r.root + srv_dir)
    r.rpc.cmd("answer-cb %d importISPFile 1 %s" % (port, json.dumps(
        {"ok": True, "errno": 0, "getDataResult": json.dumps({"filePath": srv_dir}), "fileTypeBitMap": 0x200})))
    r.rpc.cmd("answer-cb %d importISPFile 2 %s" % (port, json.dumps(
        {"ok": True, "errno": 0, "getDataResult": json.dumps({"index": 1, "result": 2, "errCode": 0, "errMsg": ""})})))
    r.rpc.cmd("answer-cb %d importISPFile 3 %s %s" % (port, json.dumps(
        {"ok": True, "errno": 0, "getDataResult": json.dumps({"index": 1, "result": 2})}), json.dumps(
        {"ok": True, "errno": 0, "getDataResult": json.dumps({"index": 1, "result": 1})})))
    data = os.urandom(200000)
    result = {}
    th = threading.Thread(target=lambda: result.update(got=upload(a, "isp.dat", data, type="importISPFile",
                                                                  vsys="public", typeState="t1", timeFlag="i1")))
    th.start()
    # While the server processes it, the file waits in the server's directory, for the servers' group.
    eventually(lambda: os.path.exists(r.root + srv_dir + "/isp.dat"))
    st = os.stat(r.root + srv_dir + "/isp.dat")
    assert (stat.S_IMODE(st.st_mode), st.st_gid) == (0o660, 2001)
    th.join()
    assert ok_body(result["got"]) == "success"
    assert error_code(a, "i1") == "515"
    calls = r.calls(port)
    assert [c["callbackType"] for c in calls] == [1, 2, 3, 3]
    assert all(c["sessionIndex"] == 24 and c["mappingStr"] == "importISPFile" for c in calls)
    assert json.loads(calls[0]["requestParam"]) == {"type": "importISPFile"}
    notice = json.loads(calls[1]["requestParam"])
    assert list(notice) == ["filePath", "index", "language", "vsys", "type", "typeState"]
    assert notice["filePath"] == srv_dir + "/isp.dat"
    assert (notice["language"], notice["vsys"], notice["type"], notice["typeState"]) == (1, "public", "importISPFile", "t1")
    for c in calls[2:]:
        assert json.loads(c["requestParam"]) == {"index": notice["index"]}
    # The server read the whole file, in the group of the business servers; afterwards it is gone.
    ev = [e for e in r.rpc.of("recv") if e["frame"].get("op") == "call" and e["frame"]["req"]["callbackType"] == 2][0]
    assert ev["file"] == {"size": len(data), "sha256": hashlib.sha256(data).hexdigest()}
    assert not os.listdir(r.root + srv_dir)
    # Relative or unclean directories are refused before anything is written; an empty one is the upload directory.
    for fp, want in [("isp", "the file path does not exist, please check"),
                     ("/opt/zuvv8/../etc", "the file path does not exist, please check"), ("", "success")]:
        r.rpc.cmd("answer-cb %d importISPFile 1 %s" % (port, json.dumps(
            {"ok": True, "errno": 0, "getDataResult": json.dumps({"filePath": fp}), "fileTypeBitMap": 0x200})))
        r.rpc.cmd("answer-cb %d importISPFile 2 %s" % (port, json.dumps(
            {"ok": True, "errno": 0, "getDataResult": json.dumps({"index": 1, "result": 1})})))
        assert ok_body(upload(a, "isp.dat", b"x", type="importISPFile", vsys="public")) == want, fp
    assert json.loads(r.calls(port, 2)[-1]["requestParam"])["filePath"] == UPLOAD + "/isp.dat"
    assert r.uploads() == []
    # The server refuses the file.
    r.rpc.cmd("answer-cb %d importISPFile 2 %s" % (port, json.dumps(
        {"ok": True, "errno": 0, "getDataResult": json.dumps({"index": 1, "result": 0})})))
    assert ok_body(upload(a, "isp.dat", b"x", type="importISPFile", vsys="public")) == "file upload error"
    # A registered type outside the business upload types has no rights row.
    assert upload(a, "isp.dat", b"x", type="uploadCertOther", vsys="public")[:3:2] == (400, b"rpc has no authentication")
    # An answer to the notice that is not its record.
    r.rpc.cmd("answer-cb %d importISPFile 2 %s" % (port, json.dumps({"ok": True, "errno": 0, "getDataResult": "<x>"})))
    assert ok_body(upload(a, "isp.dat", b"x", type="importISPFile", vsys="public")) == "file upload error"
    assert r.uploads() == []


def test_business_server_missing_or_failing(rig):
    """No server registered the type: the request is refused as an unknown type. One that does not serve
    virtual systems, asked by a virtual system's session: "no server found for key=". A server gone, answering
    garbage, closing its link mid-call or silent: the file goes to the upload directory and the failed notice
    is "file upload error". Nothing stays behind."""
    r = rig()
    a = r.admin()
    assert upload(a, "isp.dat", b"x", type="importISPFile", vsys="public")[:3:2] == \
        (400, b"the business type is not supported")
    nf = "no server found for key=importISPFile"
    port = r.server("importISPFile", support_vsys=0)
    r.db.cmd('vrf {"vrf_id":3,"vrf_name":"vs1"}')
    v = r.admin(vsysName="vs1", vsysID=3)
    assert ok_body(upload(v, "isp.dat", b"x", type="importISPFile", vsys="vs1", timeFlag="n1")) == nf
    assert error_code(v, "n1") == "517"
    assert r.calls(port) == []
    path_answer = {"ok": True, "errno": 0, "getDataResult": "", "fileTypeBitMap": 0x200}
    notice_answer = {"ok": True, "errno": 0, "getDataResult": json.dumps({"index": 1, "result": 1})}
    r.rpc.cmd("answer-cb %d importISPFile 1 %s" % (port, json.dumps(path_answer)))
    r.rpc.cmd("answer-cb %d importISPFile 2 %s" % (port, json.dumps(notice_answer)))
    assert ok_body(upload(a, "isp.dat", b"x", type="importISPFile", vsys="public")) == "success"
    # A failed path request admits no suffix; a failed notice is an upload error.
    late = dict(notice_answer, chunks=["x"], chunkDelayMs=600000)
    cases = [
        # (what, rpcsim commands, the callback type whose call the server answers by closing its link, answer)
        ("closing at the path request", ["delay %d 600000" % port], 1, SUFFIX),
        ("closing at the notice", ["delay %d 0" % port,
                                   "answer-cb %d importISPFile 2 %s" % (port, json.dumps(late))], 2, "file upload error"),
        ("garbage", ["answer-cb %d importISPFile 2 %s" % (port, json.dumps(notice_answer)),
                     "garbage %d 7b7b7b0a" % port], None, SUFFIX),
        ("gone", ["quit %d" % port], None, SUFFIX),
    ]
    # A silent server costs the call its whole time-out: only where durations are scaled down.
    if TIME_SCALE >= 10:
        cases.insert(3, ("silent", ["silent %d on" % port], None, SUFFIX))
        cases[4][1].insert(0, "silent %d off" % port)

    def reconnected():
        return sum(1 for x in r.h.m.logs() if "[wrpc]reconnect server=%d success" % port in x.get("Content", ""))

    linked = None
    for i, (what, cmds, drop_at, want) in enumerate(cases):
        for c in cmds:
            r.rpc.cmd(c)
        seen = len(r.calls(port))
        got = {}
        th = threading.Thread(target=lambda: got.update(resp=upload(a, "isp.dat", b"x" * 1000, type="importISPFile",
                                                                    vsys="public", timeFlag="f%d" % i)))
        th.start()
        while th.is_alive():
            calls = r.calls(port)
            if drop_at and any(c["callbackType"] == drop_at for c in calls[seen:]):
                linked = reconnected()
                r.rpc.cmd("drop %d" % port)
                drop_at = None
            th.join(0.05)
        assert drop_at is None, what
        if linked is not None:  # the next case begins on a link made again
            eventually(lambda: reconnected() > linked, what=lambda: what)
            linked = None
        assert ok_body(got["resp"]) == want, what
        assert error_code(a, "f%d" % i) == "517", what
        assert r.uploads() == [], what


def test_one_name_two_uploads(rig):
    r = rig()
    a, b = r.admin(), r.admin()
    s, left = held_upload(a, "same.bin", "t1", total=2 << 20, sent=1 << 20)
    eventually(lambda: any("uploadtemp" in n for n in r.uploads()))
    # Another session: refused at once.
    assert ok_body(upload(b, "same.bin", b"d", type="uploadSysFile", timeFlag="t2")) == \
        "the device already has the same name file. Please change the name and try again"
    assert error_code(b, "t2") == "518"
    # The same session again: the newer upload wins, the older one fails.
    assert ok_body(upload(a, "same.bin", b"newer", type="uploadSysFile")) == "success"
    assert finish(s, left)[2] == b"the file path does not exist, please check"
    with open(r.root + UPLOAD + "/same.bin", "rb") as f:
        assert f.read() == b"newer"
    assert r.uploads() == ["same.bin"]


@pytest.mark.parametrize("end", ["destroy", "logout"])
def test_session_end_cleans_up(rig, end):
    """A session's end removes its uploads' files and its download directory: its announced end, and a
    logout alone, which is all a session forced out by the AAA service has (it ends silently)."""
    r = rig()
    a = r.admin()
    s, left = held_upload(a, "t.bin", "e1", sent=1 << 20)
    eventually(lambda: any("uploadtemp" in n for n in r.uploads()))
    sid = a.cookie.split("=", 1)[1]
    os.makedirs(r.root + DOWNLOAD + "/" + sid + "/sub")
    if end == "destroy":
        a.destroy()
    else:
        assert a.post("/__e2e/logout") == {"error": ""}
    eventually(lambda: not any("uploadtemp" in n for n in r.uploads()))
    eventually(lambda: not os.path.exists(r.root + DOWNLOAD + "/" + sid))
    s.close()


def test_start_cleans_the_transfer_directories(rig):
    root = tempfile.mkdtemp(prefix="e2e-wload-root-", dir="/var/tmp")
    try:
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", root], check=True)
        for d in ("/opt/zuvv8/home/tolv", UPLOAD, DOWNLOAD + "/oldsession/sub", "/var/mirado_restrict",
                  "/run/mirado_restrict"):
            os.makedirs(root + d, exist_ok=True)
        files = {"kept.bin": b"k", "x.bin.uploadtemp123": b"t", "y.cfg.uploadtemp9": b"t"}
        for name, data in files.items():
            with open(root + UPLOAD + "/" + name, "wb") as f:
                f.write(data)
        os.makedirs(root + UPLOAD + "/dir.uploadtemp1")
        with open(root + DOWNLOAD + "/oldsession/sub/f", "wb") as f:
            f.write(b"f")
        os.symlink("/var/mirado_restrict", root + DOWNLOAD + "/link")
        r = rig(device_root=root)
        # Temporary uploads and every download directory went; other files, directories and what a link
        # points to stay.
        assert r.uploads() == ["dir.uploadtemp1", "kept.bin"]
        assert os.listdir(r.root + DOWNLOAD) == []
        assert os.path.isdir(root + "/var/mirado_restrict")
        assert ok_body(upload(r.admin(), "n.bin", b"n", type="uploadSysFile")) == "success"
        with open(root + UPLOAD + "/n.bin", "rb") as f:
            assert f.read() == b"n"
    finally:
        subprocess.run(["umount", "-l", root])
        os.rmdir(root)


def test_password_never_logged(rig):
    r = rig()
    a = r.admin()
    port = r.server("uploadCert")
    r.rpc.cmd("answer-cb %d uploadCert 2 %s" % (port, json.dumps(
        {"ok": True, "errno": 0, "getDataResult": json.dumps({"index": 1, "result": 1})})))
    got = upload(a, "c.pem", b"cert", type="uploadCert", vsys="public", pkiPwd="Top%26Secret9", pkiFormat="pem")
    assert got[0] == 200
    # The server still gets the query as it was.
    assert "pkiPwd=Top&Secret9" in r.calls(port)[0]["fileQuery"]
    r.h.m.wait_written("[wload]upload result:")
    assert "Secret9" not in r.h.m.written()


def sanitized():
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            return any(l.startswith("WORKER_SANITIZE:BOOL=ON") for l in f)
    except OSError:
        return False


def hwm(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


@pytest.mark.skipif(sanitized(), reason="memory of a sanitized build says nothing")
def test_memory_does_not_grow_with_the_file(rig):
    r = rig()
    a = r.admin()
    assert ok_body(upload(a, "warm.bin", b"w" * (4 << 20), type="uploadSysFile")) == "success"
    before = hwm(r.h.pid)
    total = 200 << 20
    s = connect(a, timeout=300)
    try:
        body_len = len(part_head("big.bin")) + total + len(TAIL)
        s.sendall(upload_head(a, query(type="uploadSysFile"), body_len) + part_head("big.bin"))
        piece = b"\3" * (1 << 20)
        for _ in range(total // len(piece)):
            s.sendall(piece)
        s.sendall(TAIL)
        assert read_response(s)[2] == b"success"
    finally:
        s.close()
    assert os.path.getsize(r.root + UPLOAD + "/big.bin") == total
    growth = hwm(r.h.pid) - before
    assert growth < (24 << 20), growth


class H2:
    """A worker of the rig serving HTTP/2 over TLS on 127.0.0.1:port of its namespace (with listen: more of its
    ListenConf), a session made for curl through /__e2e/session; upload() sends a file with curl's multipart
    form."""

    def __init__(self, rig, keys, port=18443, listen=None):
        self.cert, self.key = os.path.join(keys, "cert.pem"), os.path.join(keys, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=localhost", "-keyout", self.key, "-out", self.cert],
                       check=True, capture_output=True)
        web = {"ListenConf": dict(listen or {}, EnableOverUDS=False,
                                  HTTPConf={"Addr": "127.0.0.1", "Port": port, "TLSCertFile": self.cert,
                                            "TLSKeyFile": self.key})}
        self.r = rig(web_conf=web)
        self.port = port
        self.base = "https://127.0.0.1:%d" % port
        self.jar = jar = os.path.join(keys, "jar")
        self.token = "h2Token0123456789abcdefghijklmnopqrstuvwxyz0"
        ident = dict(ADMIN, userName="admin", remoteIP="127.0.0.1", destIndex=7, userLevel=3, userGroupId=1,
                     vsysID=0, loginStatus=1, token=self.token)
        self.curl = ["curl", "-k", "-s", "-S", "--http2", "--max-time", "300", "-c", jar, "-b", jar,
                     "-H", "Referer: %s/" % self.base]
        got = self.r.h.w.run(self.curl + ["--data-binary", json.dumps(ident), self.base + "/__e2e/session"],
                             timeout=30)
        assert json.loads(got.stdout) == {"error": ""}, got

    def cookie(self):
        """The session's Cookie field, from curl's jar."""
        pairs = []
        with open(self.jar) as f:
            for line in f:
                if line.startswith("#HttpOnly_"):
                    line = line[len("#HttpOnly_"):]
                elif line.startswith("#") or not line.strip():
                    continue
                parts = line.rstrip("\n").split("\t")
                pairs.append("%s=%s" % (parts[5], parts[6]))
        return "; ".join(pairs)

    def upload(self, path, name):
        """(body, HTTP version, seconds curl took) of one upload of the file at path as name."""
        got = self.r.h.w.run(self.curl + ["-H", "token: " + self.token, "-w", "\n%{http_version} %{time_total}",
                                          "-F", "file=@%s;filename=%s" % (path, name),
                                          self.base + "/uploadFile?" + query(type="uploadSysFile")], timeout=320)
        body, _, tail = got.stdout.rpartition(b"\n")
        assert got.returncode == 0 and tail, got
        version, took = tail.decode().split()
        return body, version, float(took)


def write_file(path, mib, byte=b"\4"):
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(byte * (1 << 20))


@pytest.mark.skipif(sanitized(), reason="memory of a sanitized build says nothing")
def test_memory_does_not_grow_with_the_file_over_http2(rig):
    keys = tempfile.mkdtemp(prefix="e2e-wload-tls-", dir="/var/tmp")
    try:
        h2 = H2(rig, keys)
        r = h2.r
        data = os.path.join(keys, "big.bin")
        write_file(data, 4)
        assert h2.upload(data, "warm.bin")[:2] == (b"success", "2")
        before = hwm(r.h.pid)
        write_file(data, 200)
        assert h2.upload(data, "big.bin")[:2] == (b"success", "2")
        assert os.path.getsize(r.root + UPLOAD + "/big.bin") == 200 << 20
        growth = hwm(r.h.pid) - before
        assert growth < (24 << 20), growth
    finally:
        subprocess.run(["rm", "-rf", keys])

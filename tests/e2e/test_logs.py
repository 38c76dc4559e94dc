"""The log pages and the device data pages through the worker (build/bin/worker-e2e): the log-file tree
and its download-all queue through the gateway, "debuglog" downloads through "/directDownload", the
device data, task-group and password-rule fetchers over build/bin/qodbsim and the heartbeat's commit over
build/bin/rpcsim. The device's directories come from a root the test makes (files, links, loops)."""
import gzip
import json
import os
import socket
import subprocess
import tempfile
import threading
import time

import pytest

import isolated
from aaa import Netns
from ceiling import ceiling
from master import TIME_SCALE
from test_web import read_head
from worker_e2e import Harness, read_response

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl")

OK = {"MsgType": "0000", "Initiative": 2, "Msg": "ok"}
ADMIN = {"vsysName": "public", "lang": "zh_CN", "fetcherMaps": True}
AUTH = {"GetPwdRuleURL": "/pwdrule.html", "HeartBeatURL": "/heartbeat.html", "WarningEnable": True,
        "WarningInfoEn": "Authorised <staff> only", "WarningInfoCh": "\u4ec5\u9650", "TotalMaxOnlineNum": 7,
        "DefaultMaxOnlineNum": 5}
CONF = {"WebRpcService": {"WRpcServePath": ["/rpc.cgi"]}, "WebWloadService": {}, "AdminAuthService": AUTH}
ACTIVE = ["WebRpcService", "WebWloadService", "ModService"]
HOME = "/opt/zuvv8/home"
FAIL_DIRS = {"code": 0, "msg": "failure to get dirs", "data": None}
FAIL_FILES = {"code": 0, "msg": "failure to get files", "totalCount": 0, "data": None}
QUEUE_FAIL = "failure to download all files by selected folder"


def write(path, size=0, mtime=None, data=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        if data is not None:
            f.write(data)
        else:
            f.truncate(size)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


class Rig:
    """A worker with the gateway, the transfer and the module service over a device root of the test's
    own (tmpfs), the database and RPC simulators in its network namespace."""

    def __init__(self, start_master, start_qodbsim, start_rpcsim, seed, db_script=(), web_conf=None):
        self.root = tempfile.mkdtemp(prefix="e2e-logs-", dir="/var/tmp")
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", self.root], check=True)
        self.netns = None
        try:
            for d in (HOME + "/tolv/upload", HOME + "/tolv/download", "/var/mirado_restrict", "/run/mirado_restrict"):
                os.makedirs(self.root + d, exist_ok=True)
            seed(self.root)
            self.netns = Netns()
            self.db = start_qodbsim(prefix=self.netns.enter(), script=list(db_script))
            self.rpc = start_rpcsim(prefix=self.netns.enter())
            self.h = Harness(start_master, service_conf=CONF, active=ACTIVE, env=self.db.env(), device=True,
                             netns=self.netns, device_root=self.root, web_conf=web_conf)
        except BaseException:
            # A rig that failed to start leaves neither its namespace nor its mount behind.
            self._release()
            raise

    def admin(self, **values):
        v = dict(ADMIN)
        v.update(values)
        return self.h.client().login(**v)

    def close(self):
        self.h.close()
        self.h.m.close()
        self._release()

    def _release(self):
        if self.netns:
            self.netns.close()
        subprocess.run(["umount", "-l", self.root])
        os.rmdir(self.root)


@pytest.fixture
def rig(start_master, start_qodbsim, start_rpcsim):
    made = []

    def start(seed=lambda root: None, **kw):
        r = Rig(start_master, start_qodbsim, start_rpcsim, seed, **kw)
        made.append(r)
        return r

    yield start
    for r in made:
        r.close()


_port = [52000]


def connect(c, devport=443, wait=60):
    _port[0] += 1
    s = c.h.fe.connect(ip=c.ip, port=_port[0], devport=devport)
    s.settimeout(ceiling(wait))
    return s


def get_head(c, path, extra=()):
    hdrs = [("Host", "dev"), ("Referer", "http://dev/")] + list(extra)
    if c.cookie:
        hdrs.append(("Cookie", c.cookie))
    if c.token:
        hdrs.append(("token", c.token))
    return ("GET %s HTTP/1.1\r\n" % path + "".join("%s: %s\r\n" % kv for kv in hdrs) + "\r\n").encode()


def get(c, path, extra=(), devport=443, wait=60):
    s = connect(c, devport, wait)
    try:
        s.sendall(get_head(c, path, extra))
        return read_response(s)
    finally:
        s.close()


def gateway_text(c, key, devport=443, **params):
    """The raw member text of one fetch key."""
    p = {"funcName": key, "vsys": "public", "language": 1}
    p.update(params)
    body = json.dumps({key: p}).replace("%", "%25").encode()
    s = connect(c, devport)
    try:
        hdrs = {"Host": "dev", "Referer": "http://dev/", "Content-Length": str(len(body)), "Cookie": c.cookie,
                "token": c.token}
        s.sendall(("POST /rpc.cgi HTTP/1.1\r\n" + "".join("%s: %s\r\n" % kv for kv in hdrs.items() if kv[1]) +
                   "\r\n").encode() + body)
        status, _, data = read_response(s)
    finally:
        s.close()
    assert status == 200, (status, data)
    prefix = b'{"%s":' % key.encode()
    assert data.startswith(prefix) and data.endswith(b"}"), data
    return data[len(prefix):-1].decode()


def gateway(c, key, **params):
    return json.loads(gateway_text(c, key, **params))


# ---- the log-file tree ----

def seed_tree(root):
    log, lf, kk = root + "/opt/zuvv8/var/log", root + HOME + "/logfile", root + HOME + "/key_kpi"
    write(log + "/syslog", 10, 1000)
    write(lf + "/App.LOG", 300, 3000)
    write(lf + "/b.txt", 100, 1000)
    write(lf + "/c.log", 200, 2000)
    write(lf + "/zeta/deep.log", 5, 500)
    write(lf + "/alpha/x.log", 7, 700)
    write(lf + "/alpha/sub/y.log", 8, 800)
    os.symlink("c.log", lf + "/link_in")           # inside: the target's figures
    write(root + "/var/mirado_restrict/secret", 4096, 4242)
    os.symlink("/var/mirado_restrict/secret", lf + "/link_out")       # leads out: its own figures
    os.symlink("/var/mirado_restrict", lf + "/dir_out")             # a folder outside
    os.symlink("../../../../var/mirado_restrict", lf + "/alpha/up_out")
    os.makedirs(kk)


def test_log_folders(rig):
    r = rig(seed_tree)
    a = r.admin()
    assert gateway(a, "getLogDirList", path="") == {"code": 1, "msg": "", "data": ["log", "logfile", "key_kpi"]}
    assert gateway(a, "getLogDirList", path="/logfile") == {"code": 1, "msg": "", "data": ["alpha", "zeta"]}
    assert gateway(a, "getLogDirList", path="/key_kpi") == {"code": 1, "msg": "", "data": None}
    for bad in ("logfile", "/nope", "/logfile/", "/logfile/../logfile", "/logfile/a\u0000b", "/logfile/c.log"):
        assert gateway(a, "getLogDirList", path=bad) == FAIL_DIRS, bad
    for missing in ("/full_kpi", "/logfile/none", "/logfile/dir_out", "/logfile/dir_out/x"):
        assert gateway(a, "getLogDirList", path=missing) == {"code": 0, "msg": "dir not exist", "data": None}, missing
    assert gateway(a, "getLogDirList", path=1) == FAIL_DIRS
    assert gateway(a, "getLogDirList")["data"] == ["log", "logfile", "key_kpi"]
    # Without the top level, both listings answer the folder failure.
    low = r.admin(userLevel=2)
    assert gateway_text(low, "getLogDirList", path="") == '{"code":0,"msg":"failure to get dirs","data":null}'
    assert gateway(low, "getLogFileList", path="/logfile", sort="name", order="asc", pageIndex=1, pageSize=10) == FAIL_DIRS
    # No root at all: null.
    r2 = rig()
    assert gateway(r2.admin(), "getLogDirList", path="") == {"code": 1, "msg": "", "data": None}


def files(c, **q):
    p = {"path": "/logfile", "sort": "name", "order": "asc", "pageIndex": 1, "pageSize": 100, "beginTime": 0,
         "endTime": 0, "query": ""}
    p.update(q)
    return gateway(c, "getLogFileList", **p)


def test_log_files(rig):
    r = rig(seed_tree)
    a = r.admin()
    got = files(a)
    assert got["code"] == 1 and got["msg"] == "" and got["totalCount"] == 6
    rows = {f["fileName"]: (f["fileSize"], f["updateTime"]) for f in got["data"]}
    assert [f["fileName"] for f in got["data"]] == ["App.LOG", "b.txt", "c.log", "dir_out", "link_in", "link_out"]
    assert rows["link_in"] == (200, 2000)  # the target's figures
    dir_out = os.lstat(r.root + HOME + "/logfile/dir_out")  # a linked folder outside: a file, its own figures
    assert rows["dir_out"] == (dir_out.st_size, int(dir_out.st_mtime))
    link_out = os.lstat(r.root + HOME + "/logfile/link_out")
    assert rows["link_out"] == (link_out.st_size, int(link_out.st_mtime))  # its own, never the outside file's
    # Filters, sorts, orders, pages.
    names = lambda **q: [f["fileName"] for f in files(a, **q)["data"]]
    cases = [
        (dict(query="  log "), ["App.LOG", "c.log"]),
        (dict(query="LOG", sort="size", order="desc"), ["App.LOG", "c.log"]),
        (dict(beginTime=1000, endTime=2000), ["b.txt", "c.log", "link_in"]),
        (dict(beginTime=0, endTime=1000), ["b.txt"]),
        (dict(sort="time", order="desc", query="."), ["App.LOG", "c.log", "b.txt"]),
        (dict(sort="size", query=".", order="asc"), ["b.txt", "c.log", "App.LOG"]),
        (dict(pageIndex=2, pageSize=2), ["c.log", "dir_out"]),
        (dict(pageIndex=3, pageSize=4), []),
        (dict(pageIndex=2, pageSize=4), ["link_in", "link_out"]),
    ]
    for q, want in cases:
        assert names(**q) == want, q
    assert files(a, pageIndex=4, pageSize=2) == {"code": 1, "msg": "", "totalCount": 6, "data": []}
    assert files(a, pageIndex=2147483647, pageSize=100)["data"] == []
    bad = [dict(order="ASC"), dict(sort="Name"), dict(pageIndex=0), dict(pageSize=101), dict(pageSize=0),
           dict(query="q" * 129), dict(beginTime=5, endTime=4), dict(pageIndex="1"), dict(path=""),
           dict(path="/logfile/"), dict(path="/x"), dict(path="/logfile/c.log"), dict(pageIndex=2147483648)]
    for q in bad:
        assert files(a, **q) == FAIL_FILES, q
    assert files(a, query="q" * 128)["totalCount"] == 0
    assert files(a, path="/logfile/missing") == {"code": 0, "msg": "dir not exist", "data": None}
    assert files(a, path="/logfile/dir_out") == {"code": 0, "msg": "dir not exist", "data": None}
    # 10,000 files in a folder.
    big = r.root + HOME + "/logfile/many"
    os.makedirs(big)
    for i in range(10000):
        open("%s/f%05d" % (big, i), "wb").close()
    got = files(a, path="/logfile/many", pageIndex=100, pageSize=100, order="desc")
    assert got["totalCount"] == 10000 and got["data"][-1]["fileName"] == "f00000"


# ---- downloads ----

def seed_downloads(root):
    seed_tree(root)
    write(root + HOME + "/diagnostic_information.zip", data=b"PK diag")
    write(root + HOME + "/logfile/data.bin", data=bytes(range(256)) * 4)


def test_debuglog_downloads(rig):
    r = rig(seed_downloads)
    a = r.admin()
    status, hdrs, body = get(a, "/directDownload?type=debuglog&file=/logfile/data.bin")
    assert status == 200 and body == bytes(range(256)) * 4
    assert hdrs["content-disposition"] == ["attachment; filename=data.bin"]
    status, hdrs, body = get(a, "/directDownload?type=debuglog&file=/logfile/data.bin", [("Range", "bytes=10-19")])
    assert status == 206 and body == bytes(range(10, 20))
    assert get(a, "/directDownload?type=debuglog&file=/logfile/link_in")[2] == b"\0" * 200
    status, _, body = get(a, "/directDownload?type=debuglog&file=diagnostic_information.zip")
    assert (status, body) == (200, b"PK diag")
    # Through a linked folder leading out, a link leading out, or not a regular file (a FIFO no one
    # writes to, a folder): refused as a missing file, at once.
    os.mkfifo(r.root + HOME + "/logfile/pipe")
    for out in ("/logfile/dir_out/secret", "/logfile/link_out", "/logfile/alpha/up_out/secret", "/logfile/pipe",
                "/logfile/alpha"):
        status, _, body = get(a, "/directDownload?type=debuglog&file=" + out)
        assert status == 200 and b"no such file or directory" in body, (out, body)
        assert b"\0" * 16 not in body
    for bad in ("/logfile/../x", "x", "/etc/passwd"):
        assert get(a, "/directDownload?type=debuglog&file=" + bad)[2] == b"downLoad file failed", bad
    # The top level and the key's right are both needed.
    for level in (2, 1):
        assert get(r.admin(userLevel=level), "/directDownload?type=debuglog&file=/logfile/data.bin")[2] == \
            b"downLoad file failed"


def hold(c, path):
    """A download whose body is not read (it waits for the client): the socket after the answer's head."""
    s = connect(c)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(get_head(c, path))
    got = read_head(s)
    assert got is not None
    return s, got[0]


@pytest.mark.skipif(TIME_SCALE < 10, reason="waits the 600 s of a big slot, scaled")
def test_big_downloads_share_two_slots(rig):
    def seed(root):
        for n in "abc":
            write(root + HOME + "/logfile/big_%s" % n, 11 << 20)
        write(root + HOME + "/logfile/small", 10485760)
    # The held downloads' clients take nothing for longer than the idle time-out, which would close them.
    r = rig(seed, web_conf={"ListenConf": {"IdleTimeout": 3600}})
    a = r.admin()
    held = [hold(a, "/directDownload?type=debuglog&file=/logfile/big_%s" % n) for n in "ab"]
    assert [h[1] for h in held] == [200, 200]
    try:
        # A file of at most 10 MiB takes a normal slot while the big ones are busy.
        status, _, body = get(a, "/directDownload?type=debuglog&file=/logfile/small")
        assert status == 200 and len(body) == 10485760
        # A third big file waits for a big slot and gives up when none frees: the answer comes after the
        # worker's whole wait (600 s, scaled), which the read must outlast.
        status, _, body = get(a, "/directDownload?type=debuglog&file=/logfile/big_c", wait=600 / TIME_SCALE + 60)
        assert status == 503
    finally:
        for s, _ in held:
            s.close()
    # The slots came back.
    status, _, body = get(a, "/directDownload?type=debuglog&file=/logfile/big_c")
    assert status == 200 and len(body) == 11 << 20


# ---- the download-all queue ----

def begin(c, paths, child=True):
    return gateway_text(c, "downloadAllLogFilesBegin", paths=paths, includeChild=child)


def query(c, f):
    return gateway_text(c, "queryDownloadFileState", file=f)


def resp(code, f=""):
    return json.dumps({"code": code, "file": f}, separators=(",", ":"))


def test_download_all_queue(rig):
    def seed(root):
        seed_tree(root)
        os.makedirs(root + HOME + "/key_kpi/empty")
        os.symlink(".", root + HOME + "/key_kpi/self")
        write(root + HOME + "/key_kpi/k.log", 1)
    r = rig(seed)
    a, b = r.admin(), r.admin()
    lf = "/logfile"
    order = ["/logfile/App.LOG", "/logfile/alpha/sub/y.log", "/logfile/alpha/up_out", "/logfile/alpha/x.log",
             "/logfile/b.txt", "/logfile/c.log", "/logfile/dir_out", "/logfile/link_in", "/logfile/link_out",
             "/logfile/zeta/deep.log"]
    assert begin(a, [lf]) == resp(1, order[0])
    assert begin(b, [lf]) == resp(4)  # another session owns it
    assert query(b, order[0]) == '"%s"' % QUEUE_FAIL
    assert query(a, order[0]) == resp(2, order[0])  # not downloaded yet
    assert get(a, "/directDownload?type=debuglog&file=" + order[0])[0] == 200
    assert query(a, order[0]) == resp(1, order[1])
    assert get(a, "/directDownload?type=debuglog&file=" + order[1])[0] == 200
    # Links leading out stay in the queue as files, their downloads fail and the head is skipped as missing.
    assert query(a, order[1]) == resp(1, order[3])
    os.remove(r.root + HOME + "/logfile/b.txt")  # the next head vanishes
    assert get(a, "/directDownload?type=debuglog&file=" + order[3])[0] == 200
    assert query(a, order[3]) == resp(1, order[5])
    last, seen = order[5], [order[5]]
    get(a, "/directDownload?type=debuglog&file=" + last)
    while True:
        ans = json.loads(query(a, last))
        if ans["code"] == 3:  # finished, released
            break
        assert ans["code"] == 1, ans
        last = ans["file"]
        seen.append(last)
        assert get(a, "/directDownload?type=debuglog&file=" + last)[0] == 200
    assert seen == ["/logfile/c.log", "/logfile/link_in", "/logfile/zeta/deep.log"]
    assert query(a, order[-1]) == '"%s"' % QUEUE_FAIL
    # Without subfolders; a link to its own folder is one file; an empty folder finishes at once.
    assert begin(b, ["/key_kpi"], child=False) == resp(1, "/key_kpi/k.log")
    get(b, "/directDownload?type=debuglog&file=/key_kpi/k.log")
    assert query(b, "/key_kpi/k.log") == resp(1, "/key_kpi/self")
    assert begin(b, ["/key_kpi/empty"]) == resp(3)
    # Taken over after 3 s without a query (scaled), not before.
    assert begin(a, ["/key_kpi"]) == resp(1, "/key_kpi/k.log")
    assert begin(b, ["/key_kpi"]) == resp(4)
    time.sleep(3.5 / TIME_SCALE)
    assert begin(b, ["/key_kpi"]) == resp(1, "/key_kpi/k.log")
    assert query(a, "") == '"%s"' % QUEUE_FAIL
    # Failures release the queue.
    assert begin(b, []) == '"empty paths"'
    assert begin(a, ["/full_kpi"]) == resp(5)
    assert begin(a, ["/logfile/none"]) == resp(5)
    assert begin(a, ["logfile"]) == '"%s"' % QUEUE_FAIL
    assert gateway_text(a, "downloadAllLogFilesBegin", paths="/logfile") == '"%s"' % QUEUE_FAIL
    assert begin(r.admin(userLevel=2), [lf]) == '"%s"' % QUEUE_FAIL
    assert begin(a, ["/key_kpi"]) == resp(1, "/key_kpi/k.log")
    # The other registrations answer as the query does.
    assert gateway_text(a, "directDownloadDebugLog", file="/key_kpi/k.log") == resp(2, "/key_kpi/k.log")
    assert gateway_text(a, "directDownloadDiagnostic", file="x") == resp(1, "/key_kpi/k.log")


# ---- the device data pages ----

NORTH = ('{"certificate":"","configLock":false,"connectionTTL":90,"httpPort":80,"httpServer":false,"httpsPort":8443,'
         '"httpsServer":false,"netconf":false,"netconfPort":830,"restconf":false}')


def device_data(alert, en, zh, ca, cert_enable, port, local, max_web, max_range, web_timeout, all_if, ifs, ips,
                captcha, lock):
    return ('{"alertEnable":%s,"alertInfoen":%s,"alertInfozh":%s,"authTimeOut":60,"authTimes":3,"caCertificate":%s,'
            '"certEnable":%s,"ftpState":false,"httpsPort":%d,"httpsState":true,"keyTimeInternal":0,'
            '"localCertificate":%s,"lockTime":30,"loginCount":3,"maxWebNumber":%d,"maxWebNumberRange":%d,'
            '"minLength":30,"northAPI":%s,"passwordManage":false,"passwordMaxValid":999,"passwordValidDays":90,'
            '"sftpStateIpv4":false,"sftpStateIpv6":false,"sshPortIpv4":22,"sshPortIpv6":22,'
            '"stelnetStateIpv4":false,"stelnetStateIpv6":false,"telnetState":false,"userLevel":0,"webTimeOut":%d,'
            '"bindAllInterface":%s,"bindInterface":%s,"bindIp":%s,"captchaEnable":%s,"lockIpCfg":%s}') % (
        alert, en, zh, ca, cert_enable, port, local, max_web, max_range, NORTH, web_timeout, all_if, ifs, ips, captcha,
        lock)


def test_device_service_data(rig):
    r = rig()
    a = r.admin()
    m = r.h.m
    assert m.ask("0512" + "10") == OK
    got = gateway_text(a, "getDeviceServiceData")
    assert got == device_data("true", '"Authorised \\u003cstaff\\u003e only"', '"\u4ec5\u9650"', "[]", "false", 443,
                              '""', 7, 5, 10, "false", '[""]', "[]", "false",
                              '{"enable":true,"retryInterval":15,"retryTime":16,"blockTime":5}'), got
    # The port of the device side of the connection.
    assert json.loads(gateway_text(a, "getDeviceServiceData", devport=8080))["httpsPort"] == 8080
    # What the master sets shows.
    for cmd in ("2561" + "9", '050F{"warnEnable":0,"warningEn":"SGk=","warningCh":""}',
                '055f{"retryInterval":10,"retryTime":4,"blockTime":2,"enableLock":1}', '0563{"captEnable":1}',
                '2562{"verifyPeerCert":1}', '255C{"optType":0,"servreCert":"srv"}',
                '2566{"optType":0,"caCertName":"ca1"}', '2566{"optType":0,"caCertName":"ca2"}',
                '055E{"optType":0,"vpnId":0,"ipAddress":"10.0.0.1","vpnInstance":"public"}',
                '055E{"optType":0,"vpnId":3,"ipAddress":"2001:db8::1","vpnInstance":"v3"}',
                '0560{"optType":0,"interfaceName":"lo"}'):
        assert m.ask(cmd) == OK, cmd
    got = json.loads(gateway_text(a, "getDeviceServiceData"))
    assert (got["alertEnable"], got["alertInfoen"], got["maxWebNumber"]) == (False, "Hi", 9)
    assert got["lockIpCfg"] == {"enable": True, "retryInterval": 10, "retryTime": 4, "blockTime": 2}
    assert (got["captchaEnable"], got["certEnable"], got["localCertificate"]) == (True, True, "srv")
    assert got["caCertificate"] == ["ca1", "ca2"]
    assert got["bindIp"] == [{"ip": "10.0.0.1", "vpnInstance": "public"}, {"ip": "2001:db8::1", "vpnInstance": "v3"}]
    assert got["bindInterface"] == ["lo"]


def test_task_groups_and_password_rule(rig):
    name33 = "n" * 33
    groups = [{"id": 1, "name": "tg-a", "access": 3}, {"id": 2, "name": name33 + "x", "access": 1}]
    rel = [{"id": 1, "name": "tg-a", "target_id": 2, "target_name": "tg-b", "access": 1, "target_access": 2,
            "action": 0}]
    r = rig(db_script=["taskgroups 1 " + json.dumps(groups), "taskgroups 9 " + json.dumps([groups[0]] * 8193),
                       "tgrelations " + json.dumps(rel), "pwdrule 0 8 1 0", "pwdrule 3 12 2 1"])
    a = r.admin()
    assert gateway_text(a, "getCurUserTaskGroups") == json.dumps(
        [{"tgName": "tg-a", "access": 3}, {"tgName": name33, "access": 1}], separators=(",", ":"))
    assert gateway_text(a, "getRelationsOfTaskGroups") == json.dumps(
        [{"tgName": "tg-a", "access": 1, "relatedTgName": "tg-b", "relatedAccess": 2}], separators=(",", ":"))
    assert gateway_text(r.admin(userGroupId=9), "getCurUserTaskGroups") == '""'
    # (A session without "userGroupId" is refused by the gateway's rights check before the fetcher runs.)
    r.db.cmd("fail cfg_get_taskgroup_info 2 1")
    assert gateway_text(a, "getCurUserTaskGroups") == '""'
    # The password rule of the session's virtual system, compressed when accepted.
    status, hdrs, body = get(a, "/pwdrule.html", [("Accept-Encoding", "gzip")])
    assert status == 200 and hdrs["content-encoding"] == ["gzip"]
    assert gzip.decompress(body) == b'{"similar_check":0,"complex_type":1,"min_pwd_len":8}'
    status, _, body = get(r.admin(vsysID=3), "/pwdrule.html")
    assert body == b'{"similar_check":1,"complex_type":2,"min_pwd_len":12}'
    assert get(r.admin(vsysID=None), "/pwdrule.html")[2] == b'{"similar_check":0,"complex_type":1,"min_pwd_len":8}'
    assert get(r.admin(vsysID=4), "/pwdrule.html")[2] == b"{}"


def test_heartbeat_commit(rig):
    r = rig()
    a = r.admin()
    path = "/heartbeat.html?language=1&vsys=public&commitFlag=%s"
    status, _, body = get(a, path % "true")
    assert status == 200 and json.loads(body)["commit"] == {}  # no server serves the key
    port = r.rpc.serve(reglist={"regInf": [{"mapStr": "engineconfigcommit", "MID": 0, "SID": 0, "fTypBmp": 0,
                                            "noDelTmp": 0, "isAsyn": 0, "intervalTime": 0, "expireTime": 0,
                                            "supportVsys": 1, "taskName": "t", "opType": 8}]})
    assert r.h.m.ask("RPC1" + json.dumps([{"server_ip": "127.0.0.1", "server_port": port, "server_name": "s"}])) == OK
    r.rpc.wait_frames(port, "reglist")
    for flag, sent in (("true", "true"), ("TRUE", "false"), ("", "false")):
        status, _, body = get(a, path % flag)
        assert status == 200
        # The server's answer is the call's body.
        commit = body.decode().split('"commit":', 1)[1]
        want = ('{"language":1,"funcName":"engineconfigcommit","vsys":"public","commitFlag":"%s","IsAuditUser":"false"}'
                % sent)
        assert commit.startswith(want), body
    assert get(a, "/heartbeat.html?language=x&vsys=public")[0] == 400

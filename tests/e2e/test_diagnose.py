"""The diagnostic export through the asynchronous transfer requests of the type "diagnose" and its one
download through "/directDownload": the device's directories seeded by the test, the device's own zip
written by build/bin/fexsim's command line."""
import io
import os
import time
import zipfile

import pytest

import isolated
from test_download import fetch, RIGHTS
from master import TIME_SCALE
from ceiling import eventually
from test_wload import Rig
from worker_e2e import closing_all

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl")

HOME = "/opt/zuvv8/home"
ARCHIVE_DIR = "/var/mirado_restrict/tolv/download"
ROUTES = {"DownloadPath": ["/asynchronousExport/*", "/get_asynchronous_export_state/*"]}
DISPLAY = "display diagnostic-information flash:/display_diagnostic.zip\n"
DELETE = "delete /unreserved /quiet flash:/display_diagnostic.zip\n"


@pytest.fixture
def rig(start_master, start_qodbsim, start_rpcsim):
    with closing_all(lambda **kw: Rig(start_master, start_qodbsim, start_rpcsim, wload=ROUTES, rights=RIGHTS,
                                      more_active=["ModService"], **kw)) as make:
        yield make


def req(c, what, method=None):
    q = "type=diagnose&language=1" + ("&method=" + method if method else "")
    path = "/asynchronousExport/x?" + q if what == "export" else "/get_asynchronous_export_state/x?" + q
    status, _, body = fetch(c, path)
    assert status == 200, (status, body)
    return body.decode()


def state(c):
    return req(c, "state")


def seed(r):
    """Log files by modification time (the newest six of each pattern count), key indicators; no security
    log directory."""
    files = {}
    for d, names in (("logfile", ["log_%d.zip" % i for i in range(8)] + ["log.log", "diag.log", "diaglog_1.zip",
                                                                        "other.log"]),
                     ("key_kpi", ["wqj_cpu_1.csv", "wqj_cpu.csv", "wqj_iface_1.csv"])):
        os.makedirs(r.root + HOME + "/" + d, exist_ok=True)
        for i, n in enumerate(names):
            path = r.root + HOME + "/" + d + "/" + n
            with open(path, "w") as f:
                f.write(n)
            os.utime(path, (1700000000 + i * 10, 1700000000 + i * 10))
            files[n] = n.encode()
    return files


def download(c):
    return fetch(c, "/directDownload?type=diagnose&file=whatever")


def download_whole(c):
    """Downloads the archive and waits until the export says the download has ended: the worker gives the
    export back once the answer has gone out, which may be after the client has read it, and a start before
    then is busy."""
    got = download(c)
    assert got[0] == 200, got
    eventually(lambda: state(c) == "[download finish]", what=lambda: state(c))
    return got


def entries(body):
    with zipfile.ZipFile(io.BytesIO(body)) as z:
        return {n: z.read(n) for n in z.namelist()}


def test_export_and_download(rig):
    r = rig()
    seed(r)
    a = r.admin(userName="diagadmin", vsysID=0)
    b = r.admin()
    assert state(a) == "unauthorized"  # before any start
    assert req(a, "export", "start") == "[continue]"
    eventually(lambda: state(a) != "[continue]")
    assert state(a) == "[succeed]"
    assert state(b) == "unauthorized"
    # The command line was asked by a channel of the starting session.
    opens = r.fex.opens()
    assert opens and all((e["user"], e["vpn"]) == ("diagadmin", 0) for e in opens)
    cmds = [t for e in opens for t in r.fex.recvs(e["chan"])]
    assert DISPLAY in cmds
    assert not os.path.exists(r.root + HOME + "/display_diagnostic.zip")  # cleaned after the archive
    assert download(b)[::2] == (200, b"downLoad file failed")
    status, hdrs, body = download(a)
    assert status == 200 and hdrs["content-disposition"] == ["attachment; filename=diagnose.zip"]
    got = entries(body)
    want_logs = ["log.log", "other.log"][:1] + ["log_%d.zip" % i for i in range(7, 2, -1)]
    assert sorted(got) == sorted(want_logs + ["diag.log", "diaglog_1.zip", "wqj_cpu_1.csv", "wqj_cpu.csv",
                                              "wqj_iface_1.csv", "display_diagnostic.zip"])
    assert got["log.log"] == b"log.log"
    with zipfile.ZipFile(io.BytesIO(got["display_diagnostic.zip"])) as inner:
        assert inner.namelist() == ["diagnostic.txt"]
    # A download ends (its permit goes, its state is set) once its answer is out: the client may ask first.
    eventually(lambda: state(a) == "[download finish]", what=lambda: state(a))
    # Once only.
    assert download(a)[0] == 404
    eventually(lambda: state(a) == "[download finish]", what=lambda: state(a))
    assert os.listdir(r.root + ARCHIVE_DIR) == []


def test_busy_stop_and_failures(rig):
    r = rig()
    seed(r)
    a, b = r.admin(), r.admin()
    # A slow display: another session is refused, the owner stops it.
    r.fex.cmd("cmd-delay display\\x20diagnostic 60000")
    t0 = time.monotonic()
    assert req(a, "export", "start") == "[continue]"
    started = time.monotonic()  # the export began before this
    assert req(b, "export", "start") == "[busy]"
    assert req(b, "export", "stop") == "unauthorized"
    assert download(a)[::2] == (200, b"[busy]")
    # A stop within the first 5 s (scaled) waits as long as the export has run.
    while time.monotonic() < t0 + 2.0 / TIME_SCALE:
        time.sleep(0.01)
    stopped = time.monotonic()
    assert req(a, "export", "stop") == "[succeed]"
    assert time.monotonic() - stopped >= stopped - started
    assert state(a) == "[error]canceled"
    assert download(a)[::2] == (200, b"downLoad file failed")
    # A stop after the end answers at once (no 30 s wait).
    r.fex.cmd("cmd-clear")
    assert req(a, "export", "start") == "[continue]"
    eventually(lambda: state(a) == "[succeed]")
    t1 = time.monotonic()
    assert req(a, "export", "stop") == "[succeed]"
    assert time.monotonic() - t1 < 20
    # A failing display command is reported in error.txt (its output from the last "Error:" on, the prompt
    # included); the rest is archived.
    r.fex.cmd("cmd-fail display\\x20diagnostic 3 Error: The device is busy.")
    assert req(a, "export", "start") == "[continue]"
    eventually(lambda: state(a) == "[succeed]")
    got = entries(download_whole(a)[2])
    assert got["error.txt"].decode() == ("some diagnostic information fails to be collected: \n"
                                         "1\u3001display diagnostic-information collect with error: "
                                         "Error: The device is busy.\r\n<sim>\n")
    assert "display_diagnostic.zip" not in got and "log.log" in got
    # A device zip over 100 MiB is left out, without an error entry.
    r.fex.cmd("cmd-clear")
    r.fex.cmd("diag-size 104857601")
    assert req(a, "export", "start") == "[continue]"
    eventually(lambda: state(a) == "[succeed]")
    got = entries(download_whole(a)[2])
    assert "display_diagnostic.zip" not in got and "error.txt" not in got
    # A file system without room for the files: no archive.
    r.fex.cmd("diag-size 3000000")
    r.in_worker("mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", "/var/mirado_restrict")
    assert req(a, "export", "start") == "[continue]"
    eventually(lambda: state(a) != "[continue]")
    assert state(a) == "[error]no space left on device"
    assert os.listdir(r.root + "/var/mirado_restrict/tolv/download") == []


def test_rights_and_session_end(rig):
    r = rig()
    seed(r)
    # Level 0 and, without a level, the groups other than 1 to 3 (5 only in separation mode) are refused.
    for ident in (dict(userLevel=0), dict(userLevel=65535, userGroupId=0), dict(userLevel=65535, userGroupId=4),
                  dict(userLevel=65535, userGroupId=5)):
        assert req(r.admin(**ident), "export", "start") == "unauthorized", ident
    g3 = r.admin(userLevel=65535, userGroupId=3)
    assert req(g3, "export", "start") == "[continue]"
    eventually(lambda: state(g3) == "[succeed]")
    a = r.admin()
    assert req(a, "export", "start") == "[continue]"
    eventually(lambda: state(a) == "[succeed]")
    assert os.listdir(r.root + ARCHIVE_DIR) == ["diagnose.zip"]
    # The owner's session ends: nobody may have its archive.
    a.destroy()
    eventually(lambda: os.listdir(r.root + ARCHIVE_DIR) == [])


@pytest.mark.skipif(TIME_SCALE < 10, reason="waits the 20 s after which an export counts as abandoned")
def test_take_over_of_an_abandoned_export(rig):
    r = rig()
    a, b = r.admin(), r.admin()
    r.fex.cmd("cmd-delay display\\x20diagnostic 600000")
    assert req(a, "export", "start") == "[continue]"
    assert req(b, "export", "start") == "[busy]"
    time.sleep(21.0 / TIME_SCALE)
    # Nobody asked for 20 s: the export is stopped and b's starts.
    assert req(b, "export", "start") == "[continue]"
    assert state(a) == "unauthorized"
    assert state(b) == "[continue]"
    r.fex.cmd("cmd-clear")
    assert req(b, "export", "stop") == "[succeed]"

"""The running-configuration export: the local fetcher "generateCurrentCfg" (through the gateway) has
build/bin/fexsim's command line write the configuration, packs it as zuvcfg.zip in the session's download
directory, and "/directDownload" with the type "currentCfg" serves it once."""
import io
import json
import os
import re
import threading
import zipfile

import pytest

import isolated
from test_download import fetch, RIGHTS
from ceiling import eventually
from test_wload import Rig, connect, head, DOWNLOAD, DOWNLOADSUCC
from test_wrpc import exchange
from worker_e2e import closing_all

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl")

HOME = "/opt/zuvv8/home"
WRPC = {"WRpcServePath": ["/rpc.cgi"]}
CONFIG = "#\nsysname dev-a\n#\nreturn\n"


@pytest.fixture
def rig(start_master, start_qodbsim, start_rpcsim):
    def start(**kw):
        kw.setdefault("rights", RIGHTS + ((1, "tolvdiagnose", 3), (2, "tolvdiagnose", 3)))
        r = Rig(start_master, start_qodbsim, start_rpcsim, wrpc=WRPC, more_active=["ModService"], **kw)
        r.fex.cmd("running-config " + CONFIG.replace("\n", "\\n"))
        return r

    with closing_all(start) as make:
        yield make


def generate(c):
    status, _, body = exchange(c, "/rpc.cgi", json.dumps({"generateCurrentCfg": {"funcName": "generateCurrentCfg",
                                                                                 "language": 1}}).encode())
    assert status == 200, body
    return json.loads(body)["generateCurrentCfg"]


def session_dir(r, c):
    return r.root + DOWNLOAD + "/" + c.cookie.split(";")[0].split("=", 1)[1]


def outputs(r):
    return [n for n in os.listdir(r.root + HOME) if re.fullmatch(r"\d+\.cfg", n)]


OK = {"fileName": "zuvcfg.zip", "errCode": 0, "errExtend": 0}


def test_export_and_download_once(rig):
    r = rig()
    a = r.admin(userName="cfgadmin", vsysID=0)
    assert generate(a) == OK
    cmds = [t for t in (r.fex.recvs(e["chan"]) for e in r.fex.opens()) for t in t]
    assert len(cmds) == 1 and re.fullmatch(r"display current-configuration > \d{13}\.cfg\n", cmds[0]), cmds
    assert [(e["user"], e["vpn"]) for e in r.fex.opens()] == [("cfgadmin", 0)]
    assert outputs(r) == []
    assert sorted(os.listdir(session_dir(r, a))) == ["zuvcfg.zip"]
    status, hdrs, body = fetch(a, "/directDownload?type=currentCfg&file=zuvcfg.zip")
    assert status == 200 and hdrs["content-disposition"] == ["attachment; filename=zuvcfg.zip"]
    with zipfile.ZipFile(io.BytesIO(body)) as z:
        assert z.namelist() == ["zuvcfg.cfg"]
        assert z.read("zuvcfg.cfg").decode() == CONFIG
    r.h.m.wait(lambda e: e["ev"] == "oplog" and DOWNLOADSUCC in e["data"] and '"msgString":"zuvcfg.zip"' in e["data"])
    # Served once.
    assert os.listdir(session_dir(r, a)) == []
    assert fetch(a, "/directDownload?type=currentCfg&file=zuvcfg.zip")[0] == 404
    # Only the session directory's files.
    for name in ("../zuvcfg.zip", "a/../../x", ""):
        assert fetch(a, "/directDownload?type=currentCfg&file=" + name)[::2] == (200, b"downLoad file failed"), name


def test_refusals(rig):
    r = rig()
    # Level 2 is refused, no level with group 1 passes; the download needs the top level too.
    low = r.admin(userLevel=2, userGroupId=2)
    assert generate(low) == {"fileName": "", "errCode": 3, "errExtend": 0}
    g1 = r.admin(userLevel=65535, userGroupId=1)
    assert generate(g1) == OK
    assert fetch(low, "/directDownload?type=currentCfg&file=zuvcfg.zip")[::2] == (200, b"downLoad file failed")
    a = r.admin()
    # The command fails, or the channel closes while it runs: no output file left.
    r.fex.cmd("cmd-fail display\\x20current 5 Error: busy")
    assert generate(a) == {"fileName": "", "errCode": 1, "errExtend": 2}
    r.fex.cmd("cmd-clear")
    r.fex.cmd("cmd-delay display\\x20current 60000")
    got = {}
    th = threading.Thread(target=lambda: got.update(v=generate(a)))
    th.start()
    opened = len(r.fex.opens())
    eventually(lambda: len(outputs(r)) == 1)
    chan = r.fex.opens()[-1]["chan"]
    r.fex.cmd("drop %d" % chan)
    th.join()
    # The channel's close notice is its answer: not a command-line answer.
    assert got["v"] == {"fileName": "", "errCode": 1, "errExtend": 2}
    assert outputs(r) == []
    # A second export waits 1 s for the first, then gives up.
    th = threading.Thread(target=lambda: got.update(first=generate(a)))
    th.start()
    eventually(lambda: len(outputs(r)) == 1)
    assert generate(r.admin()) == {"fileName": "", "errCode": 2, "errExtend": 0}
    r.fex.cmd("drop %d" % r.fex.opens()[-1]["chan"])
    th.join()
    # The client goes away while the command runs.
    s = connect(a)
    body = json.dumps({"generateCurrentCfg": {"funcName": "generateCurrentCfg", "language": 1}}).encode()
    s.sendall(head(a, "POST", "/rpc.cgi", [("Content-Length", str(len(body)))]) + body)
    eventually(lambda: len(outputs(r)) == 1)
    s.close()
    r.fex.cmd("cmd-clear")
    r.fex.cmd("drop %d" % r.fex.opens()[-1]["chan"])
    eventually(lambda: outputs(r) == [])
    assert opened > 0


def test_free_space(rig):
    r = rig()
    a = r.admin()
    # The command line's directory and the download directory on one file system of that size.
    r.in_worker("mount", "-t", "tmpfs", "-o", "size=106700800", "tmpfs", HOME)
    r.in_worker("mkdir", "-p", DOWNLOAD)
    r.in_worker("dd", "if=/dev/zero", "of=" + DOWNLOAD + "/fill", "bs=4096", "count=1")
    assert generate(a) == {"fileName": "", "errCode": 4, "errExtend": 0}
    r.in_worker("rm", DOWNLOAD + "/fill")
    assert generate(a) == OK

"""The worker and its master: the worker ends when its master goes away, whichever way it goes."""
import os
import shutil
import time

import pytest

import isolated
from ceiling import ceiling

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl")


def gone(pid):
    """True once the process has ended (a zombie nobody has reaped yet counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return True


def wait_gone(pid, timeout=30.0):
    deadline = time.time() + ceiling(timeout)
    while not gone(pid):
        if time.time() > deadline:
            return False
        time.sleep(0.02)
    return True


@pytest.fixture
def files():
    d = isolated.files_dir()
    yield d
    shutil.rmtree(d, ignore_errors=True)


def test_end_of_control_channel_closes_the_application(start_master, files):
    w = isolated.start(start_master, isolated.web_conf(), files)
    w.wait_socket()
    m = w.m
    m.ask('DEBU{"debug_process":1,"debug_staticfile":0}')
    m.cmd("close control")
    # As on "0001": the application closes and the process ends with status 0, saying why.
    assert m.wait_exit() == 0
    rec = m.wait_log("master gone (the master closed the control channel), the application closes")
    assert rec["Level"] == "Info"
    assert "web-manager application quit" in m.stderr()


def test_killed_master_takes_its_worker_along(start_master, files):
    w = isolated.start(start_master, isolated.web_conf(), files)
    w.wait_socket()
    w.m.proc.kill()
    w.m.proc.wait()
    assert wait_gone(w.pid)


def test_death_of_the_parent_ends_the_worker_while_its_channels_stay_open(start_master, files):
    # A second process keeps the master's socket ends open: only the parent's death signal can tell the
    # worker that its master has gone.
    w = isolated.start(start_master, isolated.web_conf(), files, hold=True)
    w.wait_socket()
    holder = w.m.wait(lambda e: e["ev"] == "holder")["pid"]
    w.m.proc.kill()
    w.m.proc.wait()
    assert wait_gone(w.pid)
    assert not gone(holder)
    # The holder goes once the master's input ends (closing the master below).

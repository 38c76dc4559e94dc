import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from master import RUN_MARK, Master  # noqa: E402
from qodb import QodbSim  # noqa: E402


@pytest.fixture
def start_master():
    made = []

    def start(*args, **kw):
        m = Master(*args, **kw)
        made.append(m)
        return m

    yield start
    for m in made:
        m.close()


@pytest.fixture
def start_qodbsim():
    made = []

    def start(*args, **kw):
        q = QodbSim(*args, **kw)
        made.append(q)
        return q

    yield start
    for q in made:
        q.close()



def _left_behind():
    """Processes (not zombies) that a test of this run started and that still run."""
    found = []
    mark = RUN_MARK.encode()
    for p in os.listdir("/proc"):
        if not p.isdigit() or int(p) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % p, "rb") as f:
                if mark not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/stat" % p) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            exe = os.readlink("/proc/%s/exe" % p)
        except OSError:
            continue
        if state != "Z":
            found.append((int(p), exe))
    return found


def pytest_sessionfinish(session, exitstatus):
    """No test leaves a process behind."""
    import time

    deadline = time.time() + 15
    left = _left_behind()
    while left and time.time() < deadline:
        time.sleep(0.1)
        left = _left_behind()
    if left:
        for pid, _ in left:
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        sys.stderr.write("\nprocesses left behind by the tests: %s\n" % left)
        session.exitstatus = 1

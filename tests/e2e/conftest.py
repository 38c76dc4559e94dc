import os
import platform
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from aaa import AAASIM, Netns, namespaces_usable  # noqa: E402
from master import EMULATOR, HOST_BUILD, MASTERSIM, RUN_MARK, WORKER, Master, processes_marked  # noqa: E402
from qodb import QODBSIM, QodbSim  # noqa: E402
from rpcsim import RPCSIM, RpcSim  # noqa: E402
from fexsim import FEXSIM  # noqa: E402
from ceiling import ceiling

# ELF machine numbers of the architectures we build for, by the names platform.machine() gives.
ELF_MACHINES = {0x3E: "x86_64", 0xB7: "aarch64"}


def elf_machine(path):
    """The architecture an ELF program is made for ("x86_64", "aarch64"), or None."""
    try:
        with open(path, "rb") as f:
            head = f.read(20)
    except OSError:
        return None
    if head[:4] != b"\x7fELF":
        return None
    return ELF_MACHINES.get(int.from_bytes(head[18:20], "little" if head[5] == 1 else "big"), "other")


def pytest_report_header(config):
    arch = elf_machine(WORKER)
    how = " under " + " ".join(EMULATOR) if EMULATOR else ""
    return "worker: %s (%s)%s; simulators: %s" % (WORKER, arch, how, HOST_BUILD)


def pytest_sessionstart(session):
    here = platform.machine()
    arch = elf_machine(WORKER)
    if arch and arch != here and not EMULATOR:
        pytest.exit("%s is made for %s and this machine is %s: set WORKER_EMULATOR (qemu-%s) and "
                    "WORKER_HOST_BUILD (a build of this machine for the simulators)" % (WORKER, arch, here, arch),
                    returncode=4)
    for sim in (MASTERSIM, QODBSIM, RPCSIM, FEXSIM, AAASIM):
        arch = elf_machine(sim)
        if arch and arch != here:
            pytest.exit("%s is made for %s: set WORKER_HOST_BUILD to a build of this machine (%s)" % (sim, arch, here),
                        returncode=4)


def pytest_collection_modifyitems(session, config, items):
    """E2E_SHARD=K/N keeps every N-th test from the K-th on (K counted from 0), so N runs side by side
    share the suite; each test already runs in namespaces of its own."""
    shard = os.environ.get("E2E_SHARD")
    if not shard:
        return
    k, n = (int(x) for x in shard.split("/"))
    keep = [item for i, item in enumerate(items) if i % n == k]
    dropped = [item for i, item in enumerate(items) if i % n != k]
    if dropped:
        config.hook.pytest_deselected(items=dropped)
    items[:] = keep


def _started(cls):
    """A starter of cls objects for one test; each is closed when the test ends."""
    made = []

    def start(*args, **kw):
        obj = cls(*args, **kw)
        made.append(obj)
        return obj

    yield start
    for obj in made:
        obj.close()


@pytest.fixture
def start_master():
    yield from _started(Master)


@pytest.fixture
def start_qodbsim():
    yield from _started(QodbSim)


@pytest.fixture
def start_rpcsim():
    yield from _started(RpcSim)


@pytest.fixture
def netns():
    """A network namespace of its own (None where namespaces cannot be made) for a test that puts
    several programs into one."""
    ns = Netns() if namespaces_usable() else None
    yield ns
    if ns:
        ns.close()


def _left_behind():
    """Processes (not zombies) that a test of this run started and that still run."""
    return processes_marked(RUN_MARK)


def pytest_sessionfinish(session, exitstatus):
    """No test leaves a process behind."""
    import time

    deadline = time.time() + ceiling(15)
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

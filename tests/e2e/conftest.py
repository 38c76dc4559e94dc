import os
import platform
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from master import EMULATOR, HOST_BUILD, MASTERSIM, WORKER, Master  # noqa: E402
from qodb import QODBSIM, QodbSim  # noqa: E402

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
    for sim in (MASTERSIM, QODBSIM):
        arch = elf_machine(sim)
        if arch and arch != here:
            pytest.exit("%s is made for %s: set WORKER_HOST_BUILD to a build of this machine (%s)" % (sim, arch, here),
                        returncode=4)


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

import os
import platform
import sys

import pytest
from _pytest.runner import runtestprotocol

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
    share the suite; each test already runs in namespaces of its own. With E2E_QUEUE (a directory the
    runs share) every run keeps the whole suite, longest tests first, and takes the next test nobody has
    taken yet, so runs that draw short tests go on with the others'."""
    if os.environ.get("E2E_QUEUE"):
        items.sort(key=lambda item: -LONG.get(item.nodeid.rsplit("/", 1)[-1].split("[")[0], 0))
        return
    shard = os.environ.get("E2E_SHARD")
    if not shard:
        return
    k, n = (int(x) for x in shard.split("/"))
    keep = [item for i, item in enumerate(items) if i % n == k]
    dropped = [item for i, item in enumerate(items) if i % n != k]
    if dropped:
        config.hook.pytest_deselected(items=dropped)
    items[:] = keep


# Tests that take far longer than most (seconds on one quiet CPU of the release build, roughly), started
# first so that no run is left with one of them at the end.
LONG = {
    "test_soak.py::test_a_days_use": 135,
    "test_login.py::test_late_missing_and_orphaned_verdicts": 114,
    "test_mass_teardown.py::test_fresh_clients_are_answered_right_after_a_mass_teardown": 110,
    "test_wcon.py::test_idle_lines_end_at_the_next_connect": 66,
    "test_login_life.py::test_challenge_heartbeat_keepalive_expiry_and_forced_logout": 66,
    "test_login_life.py::test_first_account": 31,
    "test_pwd_change.py::test_change_failures": 26,
    "test_body_shares.py::test_a_body_within_its_share_is_answered_while_attackers_fill_the_budget": 24,
    "test_body_shares.py::test_a_slow_body_within_its_share_is_never_given_up": 21,
    "test_rpc.py::test_a_server_that_quits_is_reconnected_every_ten_seconds": 21,
    "test_pwd_change.py::test_expiry_warning_and_unknown_prompt": 21,
    "test_login_life.py::test_logout": 21,
    "test_auth_state.py::test_root_ca_download": 21,
    "test_display.py::test_permits_by_command_group": 18,
    "test_download.py::test_write_time_out_ends_an_unread_download_over_http2": 17,
    "test_wcli.py::test_flow_limit": 17,
    "test_tls.py::test_tls_version_setting": 17,
    "test_adapters_worker.py::test_worker_starts_and_serves_whatever_the_database_does": 15,
    "test_run.py::test_banner_commands_work_as_printed_with_runs_side_by_side": 14,
    "test_mail.py::test_one_decode_at_a_time_and_the_lock_out": 14,
    "test_demo_pages.py::test_demo_pages_in_a_browser": 14,
    "test_tls.py::test_only_the_listed_suites_are_accepted_in_the_servers_order": 12,
    "test_hsec.py::test_a_silent_or_failing_database_does_not_stop_logins": 12,
    "test_hostile_clients.py::test_stalled_http2_streams": 12,
    "test_download.py::test_business_download": 10,
    "test_config.py::test_refused_files_print_their_error_and_keep_defaults": 10,
}

_taken = set()  # positions in the suite this run has taken


def _take(i):
    """Takes the i-th test of the shared queue for this run; False when another run has it."""
    if i not in _taken:
        try:
            os.close(os.open(os.path.join(os.environ["E2E_QUEUE"], str(i)), os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        except FileExistsError:
            return False
        _taken.add(i)
    return True


class _Following:
    """The test this run goes on with, settled only when the current test's teardown asks (then it is the
    next one nobody has taken), so that the teardown keeps exactly the fixtures the two share."""

    def __init__(self, items, i):
        self.items, self.i, self.item, self.settled = items, i, None, False

    def listchain(self):
        if not self.settled:
            self.settled = True
            self.item = next((self.items[j] for j in range(self.i + 1, len(self.items)) if _take(j)), None)
        return self.item.listchain() if self.item else []


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    """A run of the shared queue runs only the tests it takes."""
    if not os.environ.get("E2E_QUEUE"):
        return None
    items = item.session.items
    i = items.index(item)
    if not _take(i):
        return True
    item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
    runtestprotocol(item, nextitem=_Following(items, i))
    item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
    return True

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


def pytest_terminal_summary(terminalreporter):
    """The lines tests left as their property "summary" (the figures of a long run), so that a log of a run
    whose output is captured shows them."""
    for kind in ("passed", "failed"):
        for report in terminalreporter.stats.get(kind, []):
            for name, value in getattr(report, "user_properties", ()):
                if name == "summary" and report.when == "call":
                    terminalreporter.write_line(value)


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

"""The worker hands the memory that a burst leaves free back to the system: a few seconds after large
answers its resident size is back near its idle size (the memory throttle, which acts only near its limit,
is never reached here), and a command-line answer at the channel's size limit is held once while it is
combined, not once more in the earlier sizes of a growing buffer."""
import threading

import pytest

import isolated
from ceiling import eventually
from fexsim import output
from master import EMULATED, SANITIZED
from test_hostile_clients import MIB, Memory
from test_wcli import errno_json, form, post, rig  # noqa: F401 (rig: a fixture)

pytestmark = [
    pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl"),
    pytest.mark.skipif(SANITIZED, reason="freed memory stays in the sanitizer's quarantine"),
]

LIMIT = 30 * MIB  # the largest command-line answer a channel combines
# How far above its size before an answer at the limit the worker may grow while making it: one copy of
# the answer and a little. Under emulation the resident size is the emulator's too: its translated code
# grows as new paths run.
PEAK = LIMIT + (32 if EMULATED else 16) * MIB
# How far above its idle size the worker may stay once a burst has ended, and how long it may take to
# get there.
SETTLED = (24 if EMULATED else 16) * MIB
SETTLE_WAIT = 5.0


def settle(mem, what):
    """Waits until the resident size is back within SETTLED of the size mem started from."""
    def above():
        return mem.field("VmRSS:") - mem.base

    eventually(lambda: above() < SETTLED, timeout=SETTLE_WAIT,
               what=lambda: "%s: still %.1f MiB above the idle size" % (what, above() / MIB))
    print("%s: settled %.1f MiB above the idle size %.1f MiB" % (what, above() / MIB, mem.base / MIB))


def command_line(rig):
    """A worker with the command line, after one answer of 2 MiB (the first answer's one-time costs)."""
    r = rig(gateway=False)
    a = r.admin()
    status, body = post(a, form("display output %d" % (2 * MIB)))
    assert status == 200 and len(body) > 2 * MIB
    return r, a


def test_answer_at_the_limit_is_held_once(rig):
    r, a = command_line(rig)
    # The largest answer the channel takes, and one just past it (refused: nothing of it stays).
    for n, status in ((LIMIT - 4096, 200), (LIMIT + 4096, 572)):
        mem = Memory(r.h.pid)
        got, body = post(a, form("display output %d" % n))
        peak = mem.field("VmHWM:") - mem.base
        print("%d bytes: %.1f MiB at the peak" % (n, peak / MIB))
        if status == 200:
            assert got == 200 and body == b"1\r\n" + b"display output %d\r\n" % n + output(n) + b"<sim>"
        else:
            assert (got, body) == (572, errno_json("7017", "over chunked total size"))
        assert peak < PEAK, "%d bytes: grew %.1f MiB at the peak" % (n, peak / MIB)
        settle(mem, "%d bytes" % n)


def test_burst_of_large_answers_is_handed_back(rig):
    r, _ = command_line(rig)
    mem = Memory(r.h.pid)
    # Four administrators, each with two answers of 8 MiB one after the other, all at once.
    admins = [r.admin() for _ in range(4)]
    failed = []

    def fetch(b):
        for _ in range(2):
            got, body = post(b, form("display output %d" % (8 * MIB)))
            if got != 200 or len(body) < 8 * MIB:
                failed.append(got)

    threads = [threading.Thread(target=fetch, args=(b,)) for b in admins]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failed
    print("burst: %.1f MiB at the peak" % ((mem.field("VmHWM:") - mem.base) / MIB))
    settle(mem, "burst")

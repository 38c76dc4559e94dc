"""Ceilings of the tests' waits.

Every wait of these tests is a wait for an event; its ceiling only says when to give up. The ceilings are
written for a native release worker on an idle machine and stretched here, once for the whole run, for set-ups
where everything takes longer: a worker under emulation, a sanitizer build, few CPUs for several runs side by
side. E2E_CEILING_SCALE, when set, is the factor itself."""

import os
import time


def _factor():
    given = os.environ.get("E2E_CEILING_SCALE")
    if given:
        return float(given)
    factor = 1.0
    if os.environ.get("WORKER_EMULATOR"):
        factor *= 3
    try:
        with open(os.path.join(os.environ.get("WORKER_BUILD", ""), "CMakeCache.txt")) as f:
            cache = f.read()
    except OSError:
        cache = ""
    if "WORKER_SANITIZE:BOOL=ON" in cache or "WORKER_TSAN:BOOL=ON" in cache:
        factor *= 2
    if len(os.sched_getaffinity(0)) < 4:
        factor *= 2
    return factor


FACTOR = _factor()


def ceiling(seconds):
    """The ceiling of a wait written as `seconds` on this set-up."""
    return seconds * FACTOR


def eventually(cond, timeout=30.0, what=None, interval=0.02):
    """Polls cond until it gives a true value and returns that value. Past the stretched ceiling it fails with
    what() (or the last value) as the message."""
    deadline = time.time() + ceiling(timeout)
    while True:
        got = cond()
        if got:
            return got
        assert time.time() < deadline, what() if what else ("the condition never held", got)
        time.sleep(interval)

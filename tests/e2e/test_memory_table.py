"""The per-function memory table of the master's display "2557" on a running worker (the test harness
build/bin/worker-e2e, whose route /__e2e/heap holds memory from one known function): the general row
follows the allocator, the function rows come from the sampled heap profile (named by the program
build/bin/worker-symbolize, also while the worker is busy), and the memory throttle logs the same table. A build without the profiling allocator (the sanitizer builds) answers null."""
import json
import re

import pytest

import isolated
from master import EMULATED, HEAP_PROFILE, TIME_SCALE
from worker_e2e import Harness

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl")

KEYS = ["flat", "flatPer", "sumPer", "cum", "cumPer", "func"]
MB = re.compile(r"\d+\.\d\dMB")
PER = re.compile(r"\d+\.\d\d%")
HELD_BY = "cmd::worker_e2e::(anonymous_namespace)::HeldBlock"
BLOCK = 8 << 20
NO_PROFILE = "built without the profiling allocator (a sanitizer owns malloc): no heap profile"


@pytest.fixture
def harness(start_master):
    """Starts the test harness with the WebConf section given; its files go with the test."""
    made = []

    def start(web_conf=None):
        made.append(Harness(start_master, web_conf=web_conf))
        return made[-1]
    yield start
    for h in made:
        h.close()


def table(h):
    a = h.m.ask("2557", timeout=60)
    assert a["MsgType"] == "2557" and a["Initiative"] == 0, a
    return json.loads(a["Msg"])


def mb(text):
    return float(text[:-2])


def check_rows(rows):
    """The shape of a table: the general row, function rows largest first with running sums, "others"
    last; every share adds up to 100 %."""
    assert rows and all(list(r) == KEYS for r in rows)
    general = rows[0]
    assert re.fullmatch(r"\d+", general["flat"]), general
    assert MB.fullmatch(general["flatPer"]) and MB.fullmatch(general["sumPer"]), general
    assert general["cum"] == general["cumPer"] == general["func"] == ""
    if len(rows) == 1:
        return
    total = 0.0
    for r in rows[1:]:
        assert MB.fullmatch(r["flat"]) and MB.fullmatch(r["cum"]), r
        assert PER.fullmatch(r["flatPer"]) and PER.fullmatch(r["sumPer"]) and PER.fullmatch(r["cumPer"]), r
        assert r["func"] and not re.search(r"\s", r["func"]), r
        total += float(r["flatPer"][:-1])
        assert abs(float(r["sumPer"][:-1]) - total) <= 0.01 * len(rows), (r, total)
    functions = [r for r in rows[1:] if r["func"] != "others"]
    assert [mb(r["flat"]) for r in functions] == sorted((mb(r["flat"]) for r in functions), reverse=True)
    assert rows[-1]["sumPer"] == "100.00%"
    assert abs(total - 100.0) <= 0.01 * len(rows), total


@pytest.mark.skipif(not HEAP_PROFILE, reason=NO_PROFILE)
def test_known_allocation_site_in_the_table(harness):
    h = harness()
    c = h.client()
    before = table(h)
    check_rows(before)

    assert c.post("/__e2e/heap", {"blocks": 3}) == {"held": 3 * BLOCK}
    rows = table(h)
    check_rows(rows)
    general = rows[0]
    # The allocator's heap in use grew by the blocks and as many bytes again in small pieces.
    assert mb(general["flatPer"]) >= mb(before[0]["flatPer"]) + 40, (before[0], general)
    assert int(general["flat"]) > 0
    assert mb(general["sumPer"]) >= 24, general  # the profile's in-use bytes hold every block
    held = [r for r in rows if r["func"] == HELD_BY]
    assert len(held) == 1, rows
    assert mb(held[0]["flat"]) >= 24.0 and mb(held[0]["cum"]) >= 24.0, held
    # The small pieces, each far below 0.5 %, are among "others".
    assert rows[-1]["func"] == "others", rows
    # Every other row names a function of the worker too.
    assert any(r["func"].startswith(("ziv::", "common::", "service::", "mgmt::", "cmd::", "std::")) for r in rows[1:]
               if r["func"] not in (HELD_BY, "others")) or len(rows) <= 3, rows

    # Let go: the heap and the profile shrink, the function's row goes.
    assert c.post("/__e2e/heap", {"blocks": 0}) == {"held": 0}
    after = table(h)
    check_rows(after)
    assert mb(after[0]["flatPer"]) <= mb(general["flatPer"]) - 40, (general, after[0])
    assert not [r for r in after if r["func"] == HELD_BY], after


@pytest.mark.skipif(not HEAP_PROFILE, reason=NO_PROFILE)
def test_named_while_tasks_allocate_and_unwind(harness):
    """The table asked again and again while tasks of the worker allocate and unwind in a loop (the
    allocator takes their stacks, the loader's lock is taken and given back all the time): every answer
    names the known allocation site, none waits out the symbolising program's ceiling."""
    h = harness()
    c = h.client()
    assert c.post("/__e2e/heap", {"blocks": 3}) == {"held": 3 * BLOCK}
    assert c.post("/__e2e/churn", {"tasks": 4}) == {"tasks": 4}
    try:
        for _ in range(3 if EMULATED else 8):
            rows = table(h)
            check_rows(rows)
            assert [r for r in rows if r["func"] == HELD_BY], rows
    finally:
        assert c.post("/__e2e/churn", {"tasks": 0}) == {"tasks": 0}


@pytest.mark.skipif(not HEAP_PROFILE, reason=NO_PROFILE)
def test_throttle_logs_the_same_table(harness):
    # A limit of 1 MiB: the first check (after 5 s, scaled in test builds) finds the worker above 80 %.
    h = harness({"Monitor": {"MemGCThreshold": 1}})
    written = h.m.wait_written("[throttle]current goroutine=", timeout=30 + 10 / TIME_SCALE)
    lines = re.findall(r"\[throttle\](\S+) (\S+) (\S+) (\S*) (\S*) (\S*)$", written, re.M)
    assert lines, written
    rows = [dict(zip(KEYS, line)) for line in lines]
    # The first check's record: the general row first, the table in the display's shape.
    first = [i for i, r in enumerate(rows) if re.fullmatch(r"\d+", r["flat"]) and r["func"] == ""][0]
    end = next((i for i in range(first + 1, len(rows)) if rows[i]["func"] == ""), len(rows))
    check_rows(rows[first:end])
    h.m.wait_written("[throttle]FreeOsMemory ")  # the release follows the record


@pytest.mark.skipif(HEAP_PROFILE, reason="the worker keeps a heap profile")
def test_without_a_profile_null_and_the_failure_line(harness):
    h = harness()
    a = h.m.ask("2557", timeout=60)
    assert a == {"MsgType": "2557", "Initiative": 0, "Msg": "null"}
    rec = h.m.wait_log("pprof lookup heap info fail, err=")
    assert rec["Level"] == "Error"
    assert rec["Content"].endswith(
        "pprof lookup heap info fail, err=no heap profile: the worker is built without the profiling allocator"), rec

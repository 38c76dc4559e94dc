"""The display-command fetcher through the worker (build/bin/worker-e2e for its session route) and the
simulated command line (build/bin/fexsim): streamed output and its result line, views, permits by
command group, stops, the ends of a stream, the request checks, and the permits all back afterwards."""
import json
import threading
import time

import pytest

import isolated
from fexsim import VERSION, FexSim, output
from master import TIME_SCALE
from worker_e2e import Harness, read_response
from ceiling import ceiling, eventually

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl")

PATH = "/display.cgi"
CONF = {"WebRpcService": {"CmdFetcherPath": [PATH, "/display2.cgi"]},
        # The fetcher's own refusal of a session that is not logged in is reached through an open page right.
        "AdminAuthService": {"UnLoginURL": [PATH]}}
DIAG = "display diagnostic-information"
CHANGES = "display configuration changes file"
LIMIT = 31457280


@pytest.fixture
def rig(start_master):
    """start(**Harness options) -> (harness, fexsim, a logged-in client)."""
    made = []

    def start(**kw):
        h = Harness(start_master, service_conf=CONF, active=["WebRpcService"], **kw)
        sim = FexSim(h.fex_dir)
        made.append((h, sim))
        return h, sim, h.client().login()

    yield start
    for h, sim in made:
        sim.close()
        h.close()


def display(c, timeout=120, path=PATH, **body):
    """(status, body bytes) of one request."""
    return c.post_raw(path, body, timeout=timeout)


def run(c, **body):
    status, data = display(c, **body)
    assert status == 200, (status, data)
    return data


def background(fn, *args, **kw):
    """Runs fn on a thread; the returned function joins it and gives its result (or raises its error)."""
    box = {}

    def target():
        try:
            box["r"] = fn(*args, **kw)
        except BaseException as e:  # noqa: B902 - handed to the joiner
            box["e"] = e

    t = threading.Thread(target=target, daemon=True)
    t.start()

    def join(timeout=180):
        t.join(timeout)
        assert not t.is_alive(), "the request did not end"
        if "e" in box:
            raise box["e"]
        return box["r"]

    return join


def command_channel(sim, cmd, after=0):
    """The channel that received the command line (the after-th such, from 0)."""
    return sim.wait(lambda e: e["ev"] == "recv" and e["text"] == cmd + "\n", timeout=60, after=after)["chan"]


def burst_of_ten(c):
    """Ten commands of the default group at once all run: every permit is back."""
    joins = [background(run, c, cmd="display version") for _ in range(10)]
    for j in joins:
        assert j().endswith(b"<sim>\n0")


def test_a_command_streams_its_output_after_its_views(rig):
    h, sim, a = rig()
    assert run(a, cmd="display version") == b"display version\r\n" + VERSION.encode() + b"<sim>\n0"
    chan = command_channel(sim, "display version")
    assert sim.wait_close(chan) == "client"
    opened = [e for e in sim.opens() if e["chan"] == chan][0]
    assert opened["service"] == "cli"
    # The views go first, on the same channel, their answer dropped; then the command.
    assert run(a, cmd="display version", view=" system-view/x ", cmdId="v1", operation="start",
               path="/display2.cgi") == b"display version\r\n" + VERSION.encode() + b"[sim]\n0"
    chan = command_channel(sim, "display version", after=1)
    assert sim.recvs(chan) == ["system-view\nx\n", "display version\n"]
    # An unknown command is output like any other: the result line tells the stream's end, not the
    # command's.
    assert run(a, cmd="display nothing").endswith(b"Error: Unrecognized command found at '^' position.\r\n<sim>\n0")
    # A large output arrives whole and in order.
    n = 3000000
    assert run(a, cmd="display output %d" % n) == b"display output %d\r\n" % n + output(n) + b"<sim>\n0"


def test_requests_refused_with_their_reasons(rig):
    h, sim, a = rig()
    cases = [
        ('{"cmd":', 571, None),
        ('["display version"]', 571, None),
        ('{"cmd":7}', 571, None),
        ('{"cmd":"  "}', 571, b"invalid input"),
        ('{}', 571, b"invalid input"),
        ('{"cmd":"display version\\nreboot"}', 571, b"invalid input"),
        ('{"cmd":"display version\\r"}', 571, b"invalid input"),
        ('{"cmd":"display version","cmdId":"1"}', 571, b"invalid input"),
        ('{"cmd":"display version","operation":"start"}', 571, b"invalid input"),
        ('{"cmd":"display version","cmdId":"1","operation":"begin"}', 571, b"invalid input"),
    ]
    for body, status, text in cases:
        got, data = a.request(PATH, body.encode())
        assert got == status, (body, got, data)
        if text is not None:
            assert data == text, (body, data)
        else:
            assert data, body
    # Sessions that cannot run commands: no login yet, no virtual system, no channel identity.
    b = h.client().login(loginStatus=0)
    assert display(b, cmd="display version") == (571, b"session is not logged in")
    c = h.client().login(vsysID=None)
    assert display(c, cmd="display version") == (571, b"failure to get vsys id")
    d = h.client().login(destIndex=None)
    assert display(d, cmd="display version") == (572, b"failure to new conn, invalid ctx")
    # A stop of a run that does not exist closes nothing.
    assert display(a, cmd="display version", cmdId="none", operation="stop") == (200, b"4")
    h.m.wait_log("[display]without cmd, cmdId=none")
    sim.sync()
    assert not sim.of("open")
    # The command text is not logged by the fetcher.
    assert run(a, cmd="display version") .endswith(b"\n0")
    assert "[display]cmd={Cmd:****** View:****** CmdId: Operation:}" in h.m.wait_written("[display]cmd=")
    burst_of_ten(a)


def test_the_ends_of_a_stream(rig):
    h, sim, a = rig()
    # The library gives up: the notice ends the stream with code 2.
    assert run(a, cmd="display timeout") == b"\n2"
    # The service quits, drops the channel or sends garbage mid-stream: the output so far, then 5.
    for i, how in enumerate(("quit %d user gone", "drop %d", "raw %d ff00000000")):
        join = background(run, a, cmd="display endless")
        chan = command_channel(sim, "display endless", after=i)
        sim.wait(lambda e: e["ev"] == "recv" and e["chan"] == chan)
        time.sleep(0.3)
        sim.cmd(how % chan)
        data = join()
        assert data.startswith(b"display endless\r\n") and data.endswith(b"\n5"), (how, data[-100:])
        assert b"endless line 1\r\n" in data, how
    # quit in the user view: the service ends the channel after the echo (which the close may overtake).
    data = run(a, cmd="quit")
    assert data.endswith(b"\n5") and data[:-2] in (b"", b"quit\r\n"), data
    # The 30 MiB limit: exactly the limit passes, one byte more ends with 1.
    head = len(b"display output 31457200\r\n") + len(b"<sim>")
    n = LIMIT - head
    data = run(a, cmd="display output %d" % n)
    assert len(data) == LIMIT + 2 and data.endswith(b"<sim>\n0")
    data = run(a, cmd="display output %d" % (n + 1))
    assert data.endswith(b"\n1") and len(data) <= LIMIT + 2
    burst_of_ten(a)


def test_permits_by_command_group(rig):
    h, sim, a = rig()
    sim.cmd("busy 600000")
    b = h.client().login()
    # One diagnostic command at a time, over all sessions; the second is refused at once either way.
    first = background(run, a, cmd=DIAG, cmdId="d1", operation="start")
    diag_chan = command_channel(sim, DIAG)
    assert display(b, cmd=DIAG) == (200, b"3")
    assert display(b, cmd=DIAG + " all", cmdId="d2", operation="start") == (200, b"3")
    h.m.wait_log("[display]flow limit")
    # Three configuration-change commands; a fourth with cmdId is refused at once, without one it
    # waits for a permit and runs when one comes back.
    joins = [background(run, b, cmd=CHANGES + " %d" % i) for i in range(3)]
    chans = [command_channel(sim, CHANGES + " %d" % i) for i in range(3)]
    assert display(a, cmd=CHANGES, cmdId="c4", operation="start") == (200, b"3")
    sim.cmd("busy 0")
    fourth = background(run, a, cmd=CHANGES)
    eventually(lambda: sum("[display]lockName=display configuration changes file, available=0" in r["Content"]
                           for r in h.m.logs()) >= 2)
    time.sleep(0.2)
    sim.cmd("drop %d" % chans[0])
    assert joins[0]().endswith(b"\n5")
    assert fourth() == CHANGES.encode() + b"\r\n<sim>\n0"
    for c in chans[1:] + [diag_chan]:
        sim.cmd("drop %d" % c)
    for j in joins[1:] + [first]:
        assert j().endswith(b"\n5")
    # With no permit coming back in its wait, the command is refused.
    sim.cmd("busy 600000")
    joins = [background(run, b, cmd=CHANGES + " %d" % i) for i in range(3)]
    chans = [command_channel(sim, CHANGES + " %d" % i, after=1) for i in range(3)]
    assert display(a, cmd=CHANGES) == (200, b"3")
    for c in chans:
        sim.cmd("drop %d" % c)
    for j in joins:
        assert j().endswith(b"\n5")
    burst_of_ten(a)


def test_stops(rig):
    h, sim, a = rig()
    # A stop right after the start waits as long as the command has run, closes its channel, and the
    # stopped request ends with 5.
    join = background(run, a, cmd="display endless", cmdId="s1", operation="start")
    chan = command_channel(sim, "display endless")
    assert display(a, cmd="display endless", cmdId="s1", operation="stop") == (200, b"4")
    rec = h.m.wait_log("[display]cancel too fast, wait ")
    assert rec["Content"].rstrip()[-1] in "012", rec
    # The worker closes the channel; the simulator, busy writing endless output, may see the socket's end
    # before it reads the close frame.
    assert sim.wait_close(chan) in ("client", "eof")
    data = join()
    # What the channel had sent but the stream had not yet written may be lost with the close.
    assert data.endswith(b"\n5") and (data == b"\n5" or data.startswith(b"display endless\r\n")), data
    h.m.wait_log("[display]canceled cmdId=s1")
    # A finished run, or another session's run of the same cmdId, is not stopped.
    assert run(a, cmd="display version", cmdId="s2", operation="start").endswith(b"\n0")
    assert display(a, cmd="display version", cmdId="s2", operation="stop") == (200, b"4")
    join = background(run, a, cmd="display endless", cmdId="s3", operation="start")
    chan = command_channel(sim, "display endless", after=1)
    other = h.client().login()
    assert display(other, cmd="display endless", cmdId="s3", operation="stop") == (200, b"4")
    time.sleep(0.5)
    assert sim.closed(chan) == []
    # Two runs under one cmdId: the first's end leaves the second stoppable.
    second = background(run, a, cmd="display endless", cmdId="s3", operation="start")
    chan2 = command_channel(sim, "display endless", after=2)
    sim.cmd("drop %d" % chan)
    assert join().endswith(b"\n5")
    assert display(a, cmd="display endless", cmdId="s3", operation="stop") == (200, b"4")
    assert sim.wait_close(chan2) in ("client", "eof")  # as the first stop's: it may see the end first
    assert second().endswith(b"\n5")
    burst_of_ten(a)


def test_the_page_leaving_mid_stream_gives_everything_back(rig):
    h, sim, a = rig()
    sim.cmd("busy 600000")
    s = h.fe.connect(ip=a.ip, port=47100)
    body = json.dumps({"cmd": DIAG, "cmdId": "g1", "operation": "start"}).encode()
    s.sendall(b"POST %s HTTP/1.1\r\nHost: dev\r\nReferer: http://dev/\r\nCookie: %s\r\ntoken: %s\r\n"
              b"Content-Length: %d\r\n\r\n" % (PATH.encode(), a.cookie.encode(), a.token.encode(), len(body)) + body)
    s.settimeout(60)
    assert s.recv(65536)
    chan = command_channel(sim, DIAG)
    sim.wait(lambda e: e["ev"] == "recv" and e["chan"] == chan)
    s.close()
    assert sim.wait_close(chan, timeout=60) == "client"
    # The permit (one for the group) and the record are back.
    sim.cmd("busy 300")
    deadline = time.time() + ceiling(30)
    while True:
        data = run(a, cmd=DIAG, cmdId="g1", operation="start")
        if data != b"3" or time.time() > deadline:
            break
        time.sleep(0.1)
    assert data.startswith(DIAG.encode() + b"\r\nbusy line 1\r\n") and data.endswith(b"<sim>\n0")
    assert display(a, cmd=DIAG, cmdId="g1", operation="stop") == (200, b"4")
    h.m.wait_log("[display]without cmd, cmdId=g1")


@pytest.mark.skipif(TIME_SCALE < 10, reason="the receive time-outs are 600 s and 1800 s unscaled")
def test_receive_time_outs_by_group(rig):
    h, sim, a = rig()
    default = 600.0 / TIME_SCALE
    sim.cmd("busy %d" % int((default + 5) * 1000))
    long_one = background(run, a, cmd=CHANGES)
    slow = background(run, a, cmd="display slow %d" % int((default + 5) * 1000))
    data = slow()
    assert data == b"display slow %d\r\n\n2" % int((default + 5) * 1000)
    data = long_one()
    assert data.startswith(CHANGES.encode() + b"\r\nbusy line 1\r\n") and data.endswith(b"<sim>\n0")

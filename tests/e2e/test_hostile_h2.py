"""HTTP/2 clients that ask for large static pages and never take them: SETTINGS_INITIAL_WINDOW_SIZE 0 and no
WINDOW_UPDATE, on many connections. The answers are read from the file only as the window opens, so the
worker holds neither the pages nor a thread for them; the streams are reset once their window has stayed
shut for the idle time-out, and their connections sent away. Clients that read, however slowly, get every
byte: 0-byte, 1-byte, 4 MiB and multi-gigabyte (sparse) files, and a window that opens one byte at a time."""
import hashlib
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

import pytest

import isolated
from ceiling import ceiling
from master import EMULATED, SANITIZED
from test_connection_core import files, frame, hpack_literal, threads, tls_connect  # noqa: F401 (files: a fixture)
from test_hostile_clients import BACK, GROWTH, MIB, TLS_PORT, Memory, back_to_idle, fresh_curl, h2_connect, session_cookie, stop, tls_worker

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl")

GIB = 1 << 30
BIG = 4 * MIB
HUGE = 4 * GIB + 3  # a sparse file past 32-bit sizes and offsets
SMALL = 1500
CANCEL, ENHANCE_YOUR_CALM = 8, 11
# Streams reset for a window shut for the idle time-out after which their connection is sent away.
STALLED_BEFORE_GOAWAY = 8


def pattern(n, seed):
    cycle = bytes((i * 131 + seed) % 251 for i in range(251))
    return (cycle * (n // 251 + 1))[:n]


def page_worker(start_master, files, idle=600, cpus=None):
    """A worker whose TLS listener serves the static pages of <files>/pages: login.html, big.html (4 MiB),
    small.html, one.html (1 byte), empty.html and huge.bin (sparse, with marks at 2 and 4 GiB); on the given
    CPUs (all when None)."""
    pages = os.path.join(files, "pages")
    os.makedirs(pages)
    for name, data in (("login.html", b"<html>login</html>\n"), ("big.html", pattern(BIG, 1)),
                       ("small.html", pattern(SMALL, 2)), ("one.html", b"1"), ("empty.html", b"")):
        with open(os.path.join(pages, name), "wb") as f:
            f.write(data)
    with open(os.path.join(pages, "huge.bin"), "wb") as f:
        f.truncate(HUGE)
        for at, mark in ((2 * GIB - 3, b"past 2 GiB"), (HUGE - 9, b"the end\n")):
            f.seek(at)
            f.write(mark)
    # The pages are open before a login and need neither Referer nor token.
    services = {"ServiceConf": {"StaticFileService": {"StaticDir": pages, "StaticFileList": ["/*"]},
                                "AdminAuthService": {"UnLoginURL": ["/*"]},
                                "SecurityService": {"ReferCheckExceptUrl": ["^/"], "TokenCheckExceptUrl": ["^/"]}},
                "Active": ["StaticFileService"]}
    return tls_worker(start_master, files, idle=idle, services=services, cpus=cpus), pages


# ---- clients (run in the worker's network namespace) ----

def frames(s, end=None):
    """The frames the peer sends, (type, flags, stream, payload), until the connection ends; with end (an
    Event), until it is set as well (a read that times out then waits again)."""
    buf = b""
    while end is None or not end.is_set():
        while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
            n = int.from_bytes(buf[:3], "big")
            yield buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF, buf[9:9 + n]
            buf = buf[9 + n:]
        try:
            data = s.recv(65536)
        except socket.timeout:
            if end is None:
                return
            continue
        except (ConnectionResetError, ssl.SSLError, OSError):
            return
        if not data:
            return
        buf += data


def get(path, stream, cookie=""):
    fields = [(b":method", b"GET"), (b":scheme", b"https"), (b":path", path.encode()), (b":authority", b"dev")]
    if cookie:
        fields.append((b"cookie", cookie.encode()))
    return frame(1, 0x5, stream, b"".join(hpack_literal(n, v) for n, v in fields))  # END_STREAM | END_HEADERS


def shut_window(port, source, streams, path, cookie, heads):
    """One connection asking streams times for path (in the session of cookie) with a stream window of 0,
    never opened. Calls heads() once every answer's head has come; returns (streams reset with CANCEL,
    GOAWAY code or None, DATA bytes, statuses)."""
    s = h2_connect(port, source)
    s.settimeout(ceiling(120))
    s.sendall(frame(4, 0, 0, struct.pack(">HI", 4, 0)) + b"".join(get(path, 2 * i + 1, cookie) for i in range(streams)))
    answered, cancelled, data, goaway, statuses = 0, 0, 0, None, set()
    for kind, flags, sid, payload in frames(s):
        if kind == 4 and not flags & 1:
            s.sendall(frame(4, 1, 0))
        elif kind == 1:
            statuses.add(payload[:1])  # an indexed :status (0x88: 200)
            answered += 1
            if answered == streams:
                heads()
        elif kind == 0:
            data += len(payload)
        elif kind == 3 and int.from_bytes(payload, "big") == CANCEL:
            cancelled += 1
        elif kind == 7:
            goaway = int.from_bytes(payload[4:8], "big")
    s.close()
    return cancelled, goaway, data, sorted(x.hex() for x in statuses)


def start_until_ready(target, n, ready):
    """Starts n threads running target(i) and waits until each has released ready once (or the ceiling
    has passed); returns the threads."""
    workers = [threading.Thread(target=target, args=(i,)) for i in range(n)]
    for t in workers:
        t.start()
    for _ in workers:
        if not ready.acquire(timeout=ceiling(120)):
            break
    return workers


def zero_window_attack(port, sources, conns, streams, path, cookie):
    """conns connections from each source address, each of streams requests for path whose window never
    opens. Prints "open" once every answer's head has come, then, once every connection has ended, how
    each ended (shut_window's result)."""
    results = [None] * (len(sources) * conns)
    ready = threading.Semaphore(0)

    def one(i):
        results[i] = shut_window(port, sources[i % len(sources)], streams, path, cookie, ready.release)

    workers = start_until_ready(one, len(results), ready)
    print("open", flush=True)
    for t in workers:
        t.join()
    print(json.dumps(results), flush=True)


def window_by_byte(port, path):
    """Asks for path on a stream whose window opens one byte at a time; prints the body's size, its
    SHA-256, the largest DATA frame and how the stream ended."""
    s = h2_connect(port, "127.0.0.2")
    s.settimeout(ceiling(60))
    s.sendall(frame(4, 0, 0, struct.pack(">HI", 4, 0)) + get(path, 1) + frame(8, 0, 1, struct.pack(">I", 1)))
    body, largest, end = b"", 0, "none"
    for kind, flags, sid, payload in frames(s):
        if kind == 4 and not flags & 1:
            s.sendall(frame(4, 1, 0))
        elif kind == 0 and sid == 1:
            body += payload
            largest = max(largest, len(payload))
            if flags & 1:
                end = "end"
                break
            s.sendall(frame(8, 0, 1, struct.pack(">I", len(payload))) + frame(8, 0, 0, struct.pack(">I", len(payload))))
        elif kind == 1 and sid == 1 and flags & 1:
            end = "end"
            break
        elif kind in (3, 7):
            end = "reset %d" % kind
            break
    s.close()
    print(json.dumps([len(body), hashlib.sha256(body).hexdigest(), largest, end]), flush=True)


def trickle(port, path, fields, limit):
    """Asks for path (with the header fields, [[name, value], ...]) on a stream whose window is 100 bytes and
    opens by 100 bytes every 0.2 s, the connection's with it: never shut for long. Prints "head" once the
    answer's head has come, then [body bytes, seconds from the request to the stream's end (or to limit), how
    it ended]."""
    s = h2_connect(port, "127.0.0.1")
    s.settimeout(0.05)
    head = [(b":method", b"GET"), (b":scheme", b"https"), (b":path", path.encode()),
            (b":authority", b"127.0.0.1:%d" % port)] + [(n.encode(), v.encode()) for n, v in fields]
    t0 = time.monotonic()
    s.sendall(frame(4, 0, 0, struct.pack(">HI", 4, 100)) + frame(1, 0x5, 1, b"".join(hpack_literal(n, v) for n, v in head)))
    buf, body, headed, end, opens = b"", 0, False, "none", t0
    while end == "none" and time.monotonic() < t0 + limit:
        if headed and time.monotonic() >= opens:
            s.sendall(frame(8, 0, 1, struct.pack(">I", 100)) + frame(8, 0, 0, struct.pack(">I", 100)))
            opens = time.monotonic() + 0.2
        try:
            data = s.recv(65536)
        except socket.timeout:
            continue
        except (ConnectionResetError, ssl.SSLError, OSError):
            end = "gone"
            break
        if not data:
            end = "gone"
            break
        buf += data
        while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
            n = int.from_bytes(buf[:3], "big")
            kind, flags, sid, payload = buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF, buf[9:9 + n]
            buf = buf[9 + n:]
            if kind == 4 and not flags & 1:
                s.sendall(frame(4, 1, 0))
            elif kind == 1 and sid == 1 and not headed:
                headed = True
                print("head", flush=True)
            elif kind == 0 and sid == 1:
                body += len(payload)
                if flags & 1:
                    end = "end"
            elif kind == 3 and sid == 1:
                end = "reset %d" % int.from_bytes(payload, "big")
            elif kind == 7:
                end = "goaway"
    s.close()
    print(json.dumps([body, time.monotonic() - t0, end]), flush=True)


def ended(s):
    """How a connection stands that frames() has let go of: "gone" once it has ended, "open" when frames() only
    waited too long."""
    try:
        return "open" if s.recv(1) else "gone"
    except socket.timeout:
        return "open"
    except (ConnectionResetError, ssl.SSLError, OSError):
        return "gone"


def unread(port, path, fields, limit):
    """Asks for path (with the header fields, [[name, value], ...]) with windows of 2^30 and a small receive buffer,
    reads until the answer's head has come and prints "head"; then reads nothing until a line on its input, then
    everything until the connection ends (or nothing comes for limit seconds), and prints [DATA bytes of the
    stream (or how it was reset), how the connection stands (ended)]."""
    s = tls_connect(port, "h2", rcvbuf=16384)
    s.settimeout(limit)
    head = [(b":method", b"GET"), (b":scheme", b"https"), (b":path", path.encode()),
            (b":authority", b"127.0.0.1:%d" % port)] + [(n.encode(), v.encode()) for n, v in fields]
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, struct.pack(">HI", 4, 1 << 30)) +
              frame(8, 0, 0, struct.pack(">I", 1 << 30)) +
              frame(1, 0x5, 1, b"".join(hpack_literal(n, v) for n, v in head)))
    body, headed = 0, False
    for kind, flags, sid, payload in frames(s):
        if kind == 4 and not flags & 1:
            s.sendall(frame(4, 1, 0))
        elif kind == 1 and sid == 1 and not headed:
            headed = True
            print("head", flush=True)
            sys.stdin.readline()
        elif kind == 0 and sid == 1:
            body += len(payload)
        elif kind == 3 and sid == 1:
            body = "reset %d after %d" % (int.from_bytes(payload, "big"), body)
    print(json.dumps([body, ended(s)]), flush=True)
    s.close()


def client(w, call, module="test_hostile_h2"):
    """Runs call (a function of the module, with its arguments) in the worker's network namespace."""
    script = "import sys; sys.path.insert(0, %r); import %s as t; t.%s" % (os.path.dirname(__file__), module, call)
    return subprocess.Popen(["nsenter", "--net=/proc/%d/ns/net" % w.pid, "/usr/bin/python3", "-c", script],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def digest(path, start=0, length=None):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        f.seek(start)
        left = os.path.getsize(path) - start if length is None else length
        while left > 0:
            chunk = f.read(min(left, 1 << 22))
            h.update(chunk)
            left -= len(chunk)
    return h.hexdigest()


# ---- the attack ----

class Peak(threading.Thread):
    """The worker's largest thread count while it runs."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.most, self.done = pid, threads(pid), threading.Event()
        self.start()

    def run(self):
        while not self.done.wait(0.02):
            try:
                self.most = max(self.most, threads(self.pid))
            except (OSError, AssertionError):
                return

    def stop(self):
        self.done.set()
        self.join()
        return self.most


class KeptSession:
    """A session before login (its cookie) that a request every few seconds keeps from keep() to let_go():
    such a session ends a minute after its last request, and its end resets the streams still sending its
    answers (a long download, streams held back by their windows)."""

    def __init__(self, w):
        self.w = w
        self.cookie = session_cookie(w)
        self.over = threading.Event()
        self.keeper = threading.Thread(target=self.run)

    def run(self):
        while not self.over.wait(5):
            self.w.run(["curl", "-k", "-s", "-o", "/dev/null", "--max-time", "20", "--interface", "127.0.0.2",
                        "--http1.1", "-b", self.cookie, "https://127.0.0.1:%d/one.html" % TLS_PORT], timeout=60)

    def keep(self):
        self.keeper.start()

    def let_go(self):
        self.over.set()
        if self.keeper.is_alive():
            self.keeper.join()


def test_streams_whose_window_never_opens(start_master, files):
    # The idle time-out is long enough for the checks below to run while the whole attack holds, and
    # for the attack to open: the first of its connections wait from then on (opening them all took
    # 16 to 21 s with eight such tests at once on eight CPUs).
    idle = int(ceiling(40))
    w, _ = page_worker(start_master, files, idle=idle)
    # The streams share one session: a new session per stream would measure the session table instead.
    session = KeptSession(w)
    base_threads = threads(w.pid)
    mem = Memory(w.pid)
    peak = Peak(w.pid)
    sources, conns, streams = ["127.0.0.%d" % i for i in (3, 4, 5, 6)], 25 if EMULATED else 60, 32
    # Where everything runs slowly the attack outlasts the session's minute: its streams must end by their
    # own time-outs, not by their session's end.
    session.keep()
    helper = client(w, "zero_window_attack(%d, %r, %d, %d, '/big.html', %r)" % (
        TLS_PORT, sources, conns, streams, session.cookie))
    try:
        assert helper.stdout.readline().strip() == "open"
        # Every stream has its answer's head and holds its 4 MiB unsent; the worker serves on.
        for _ in range(3):
            assert fresh_curl(w, "--http2") == "200"
            assert fresh_curl(w, "--http1.1") == "200"
        grown = (mem.field("VmHWM:") - mem.base, mem.field("VmRSS:") - mem.base)
        most = peak.stop()
        assert int(w.m.health().split(":")[0]) >= len(sources) * conns  # all of it held meanwhile
        print("worker grew %.1f MiB at the peak, %.1f MiB now; threads: %d before, %d at the most"
              % (grown[0] / MIB, grown[1] / MIB, base_threads, most))
        if not SANITIZED:
            assert max(grown) < (GROWTH if EMULATED else 64 * MIB)
        # A stalled stream holds no thread (one each would be hundreds); the burst of requests may hand
        # a few handlers off (those busy 20 ms), more of them where everything runs slower.
        assert most - base_threads <= (100 if EMULATED or SANITIZED else 24)
        # After the idle time-out the streams are reset, and their connections sent away.
        out, _ = helper.communicate(timeout=ceiling(idle + 120))
    finally:
        session.let_go()
        if helper.poll() is None:
            helper.kill()
            helper.wait()
    ended = json.loads(out.splitlines()[-1])
    assert len(ended) == len(sources) * conns
    for cancelled, goaway, data, statuses in ended:
        assert STALLED_BEFORE_GOAWAY <= cancelled <= streams
        assert (goaway, data, statuses) == (ENHANCE_YOUR_CALM, 0, ["88"])
    assert w.m.wait_health("0:0") == "0:0"
    assert fresh_curl(w, "--http2") == "200"
    # What the attack made the worker hold is handed back: of the 42-45 MiB it grew, 13-17 MiB stay with
    # the allocator, as much 20 s later (a hold that grows with the attack would be near the 42).
    back_to_idle(mem, max(BACK, 24 * MIB))
    stop(w.m)


# ---- clients that read ----

def curl_digest(w, path, *args):
    """(status, size, SHA-256) of path's body fetched over HTTP/2, streamed through the hash."""
    url = "https://127.0.0.1:%d%s" % (TLS_PORT, path)
    script = ("import hashlib, subprocess, sys\n"
              "p = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE)\n"
              "h, n = hashlib.sha256(), 0\n"
              "for chunk in iter(lambda: p.stdout.read(1 << 20), b''):\n"
              "    h.update(chunk)\n"
              "    n += len(chunk)\n"
              "print(p.wait(), n, h.hexdigest())\n")
    r = w.run(["/usr/bin/python3", "-c", script, "curl", "-k", "-s", "--http2", "--fail", "--interface", "127.0.0.2"] +
              list(args) + [url], timeout=ceiling(300))
    code, size, sha = r.stdout.decode().split()
    return int(code), int(size), sha


def test_pages_of_every_size_go_out_whole(start_master, files):
    w, pages = page_worker(start_master, files)
    for name in ("empty.html", "one.html", "small.html", "big.html"):
        path = os.path.join(pages, name)
        assert curl_digest(w, "/" + name) == (0, os.path.getsize(path), digest(path)), name
    huge = os.path.join(pages, "huge.bin")
    # Ranges past 2 and 4 GiB; the whole of it where the worker runs natively.
    for start, length in ((2 * GIB - 100, 200), (HUGE - 1000, 1000)):
        got = curl_digest(w, "/huge.bin", "--range", "%d-%d" % (start, start + length - 1))
        assert got == (0, length, digest(huge, start, length)), start
    if not (EMULATED or SANITIZED):
        # Where everything runs slowly the whole of it takes longer than a session before login lives.
        session = KeptSession(w)
        session.keep()
        try:
            assert curl_digest(w, "/huge.bin", "-b", session.cookie) == (0, HUGE, digest(huge))
        finally:
            session.let_go()
    # A window that opens one byte at a time: every byte comes, one per frame.
    helper = client(w, "window_by_byte(%d, '/small.html')" % TLS_PORT)
    out, _ = helper.communicate(timeout=ceiling(120))
    small = os.path.join(pages, "small.html")
    assert json.loads(out) == [SMALL, digest(small), 1, "end"]
    stop(w.m)

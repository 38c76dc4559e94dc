"""The AAA service's forced logout (its cut of a logged-in session) against downloads of that session, over
HTTP/1.1 and HTTP/2 (both over TLS through the worker's Unix socket, build/bin/worker-e2e): as a logout does,
the cut stops the download at once (the HTTP/1.1 connection is shut, the HTTP/2 stream reset) and the
download's permit comes back, while the cut stays silent towards the AAA service (no logout goes back)."""
import json
import ssl
import struct

import pytest

import isolated
from ceiling import ceiling, eventually
from test_connection_core import frame, hpack_literal
from test_hostile_h2 import ended, frames
from test_login import AUTH, oplogs
from test_login_life import HEARTBEAT, request_from, verdict
from test_soak import SECURITY, STATIC_STATUS, Browser, tables, tls_connect, tls_rig
from test_soak import ended as worker_ended

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl")

BIG = 64 << 20
DOWNLOAD = "/downloadFile/x?type=downloadSysFile&file=big.bin&language=1"
CANCEL = 8  # RST_STREAM's error code
# What a download's client reads before it stops reading (over HTTP/2 the stream's first window: the worker then
# waits for the client to open it).
FIRST = 65535


@pytest.fixture
def rig(start_master, start_qodbsim, start_rpcsim):
    """The worker with the transfer service and the login, TLS on its Unix socket, the device's file big.bin
    (64 MiB) to download."""
    with tls_rig(start_master, start_qodbsim, start_rpcsim, files={"big.bin": BIG},
                 wload={"DownloadPath": ["/downloadFile/*"]},
                 services={"AdminAuthService": AUTH, "SecurityService": SECURITY}, debug=False) as r:
        yield r


class Download:
    """A download of big.bin in the browser's session on a connection of its own, which reads the first FIRST
    bytes of the file and then nothing until on()."""

    def __init__(self, fe, b, proto):
        self.proto = proto
        self.s = tls_connect(fe, b.ip, "h2" if proto == "h2" else "http/1.1")
        heads = [("Cookie", b.cookie), ("Referer", "http://dev/"), ("token", b.token)]
        self.got = 0
        if proto == "h2":
            fields = [(":method", "GET"), (":scheme", "https"), (":path", DOWNLOAD), (":authority", "dev")]
            fields += [(k.lower(), v) for k, v in heads]
            # The windows stay as they are (65535): the file waits for the reader after its first window.
            self.s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0) +
                           frame(1, 0x5, 1, b"".join(hpack_literal(k.encode(), v.encode()) for k, v in fields)))
            self.frames = frames(self.s)
            self.status = None
            for kind, flags, sid, payload in self.frames:
                if kind == 4 and not flags & 1:
                    self.s.sendall(frame(4, 1, 0))
                elif kind == 1 and sid == 1:
                    at = (1 if flags & 0x8 else 0) + (5 if flags & 0x20 else 0)  # past padding and priority
                    self.status = STATIC_STATUS.get(payload[at], payload.hex())
                elif kind == 0 and sid == 1:
                    self.got += len(payload)
                    if self.got >= FIRST:
                        break
                elif kind in (3, 7):
                    raise AssertionError("the download ended at once: frame %d %s" % (kind, payload.hex()))
        else:
            self.s.sendall(("GET %s HTTP/1.1\r\nHost: dev\r\n" % DOWNLOAD +
                            "".join("%s: %s\r\n" % kv for kv in heads) + "\r\n").encode())
            buf = b""
            while b"\r\n\r\n" not in buf:
                buf += self.s.recv(65536)
            head, body = buf.split(b"\r\n\r\n", 1)
            self.status = int(head.split()[1])
            self.got = len(body)
            while self.got < FIRST:
                self.got += len(self.s.recv(65536))
        assert self.status == 200, self.status

    def on(self):
        """Reads on until the answer ends: (the body's bytes, how it ended: "whole", "gone" (the connection), or
        "reset <code>" (the stream))."""
        self.s.settimeout(ceiling(5))
        if self.proto == "h2":
            # From here on the windows open wide: what the worker still sends comes.
            self.s.sendall(frame(8, 0, 1, struct.pack(">I", 1 << 30)) + frame(8, 0, 0, struct.pack(">I", 1 << 30)))
            for kind, flags, sid, payload in self.frames:
                if kind == 0 and sid == 1:
                    self.got += len(payload)
                    if flags & 1:
                        return self.got, "whole"
                elif kind == 3 and sid == 1:
                    return self.got, "reset %d" % int.from_bytes(payload, "big")
                elif kind == 7:
                    return self.got, "goaway"
            return self.got, ended(self.s)
        while self.got < BIG:
            try:
                data = self.s.recv(1 << 20)
            except (ConnectionResetError, ssl.SSLError, OSError):
                data = b""
            if not data:
                return self.got, "gone"
            self.got += len(data)
        return self.got, "whole"

    def close(self):
        self.s.close()


@pytest.mark.parametrize("proto", ["h1", "h2"])
def test_a_cut_ends_the_sessions_downloads_at_once(rig, proto):
    m, fe = rig.h.m, rig.h.fe
    aaa = m.aaa
    probe = Browser(fe, "10.7.2.1", "login")  # the harness's routes, on a session of its own
    ip = "10.8.0.1"
    b = Browser(fe, ip, proto).login()
    status, _, data = b.call("GET", "/heartbeat/?language=0")
    assert (status, json.loads(data)) == (200, HEARTBEAT)
    d = Download(fe, b, proto)
    try:
        assert tables(probe)["transferPermits"] == 1
        aaa.cmd("cut %d" % verdict(aaa, request_from(aaa, ip))["source_index"])
        # Within a second of the cut the download has let go of its permit (its client reads nothing).
        eventually(lambda: tables(probe)["transferPermits"] == 0, timeout=1,
                   what=lambda: ("the cut download holds its permit", tables(probe)))
        got, end = d.on()
    finally:
        d.close()
        b.close()
    assert got < BIG and end == ("gone" if proto == "h1" else "reset %d" % CANCEL), (got, end)
    # The session is gone, and the worker serves on.
    status, hdrs, _ = b.call("GET", "/heartbeat/?language=0", via=b.login_t)
    assert (status, hdrs["location"]) == (507, ["/login.html"])
    b.close()
    eventually(lambda: oplogs(m, "CUTDOWN"), timeout=10, what=lambda: "no CUTDOWN operation log")
    assert len(oplogs(m, "CUTDOWN")) == 1
    # Silent otherwise: no logout went back to the AAA service.
    assert aaa.received("AdminDownReq") == []
    assert worker_ended(m) is None

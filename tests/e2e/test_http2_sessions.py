"""HTTP/2 streams and the end of their session (build/bin/worker-e2e over its TLS listener): a request that ends
its own session still gets its answer, and a session's end cuts every answer of it still going out, a file being
sent after its handler has returned too, as it shuts an HTTP/1.1 connection."""
import json
import os
import shutil
import subprocess

import pytest

import isolated
from ceiling import ceiling, eventually
from worker_e2e import IDENTITY, Harness

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl")

PORT = 18444
CANCEL = 8  # RST_STREAM's error code
BIG = 25 << 20


class Tls:
    """worker-e2e serving over TLS on 127.0.0.1:PORT of its namespace, with the logout route and the static pages of
    <files>/pages (big.bin, 25 MiB); curl() runs curl there with a cookie jar of its own."""

    def __init__(self, start_master):
        self.keys = isolated.files_dir()
        cert, key = os.path.join(self.keys, "cert.pem"), os.path.join(self.keys, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        pages = os.path.join(self.keys, "pages")
        os.makedirs(pages)
        with open(os.path.join(pages, "big.bin"), "wb") as f:
            f.truncate(BIG)
        # A window that stays shut is the test's doing, not an idle client's.
        web = {"ListenConf": {"EnableOverUDS": False, "IdleTimeout": 600,
                              "HTTPConf": {"Addr": "127.0.0.1", "Port": PORT, "TLSCertFile": cert, "TLSKeyFile": key}}}
        services = {"AdminAuthService": {"LoginPage": "/login.html", "LogOutURL": "/logout"},
                    "StaticFileService": {"StaticDir": pages, "StaticFileList": ["/big.bin"]}}
        self.h = Harness(start_master, web_conf=web, service_conf=services, active=["StaticFileService"])
        self.base = "https://127.0.0.1:%d" % PORT
        self.jars = 0

    def jar(self):
        self.jars += 1
        return os.path.join(self.keys, "jar%d" % self.jars)

    def curl(self, jar, proto, *requests):
        """(status, Set-Cookie values, curl's exit status) of the last of the requests ([method, path, more curl
        arguments...] each), sent one after another on one connection."""
        args = []
        for method, path, *more in requests:
            if args:
                args.append("--next")
            args += ["-k", "-s", "-S", proto, "--max-time", str(ceiling(30)), "-c", jar, "-b", jar, "-X", method,
                     "-D", "-", "-o", "/dev/null"] + more + [self.base + path]
        r = self.h.w.run(["curl"] + args, timeout=ceiling(60))
        heads = [h for h in r.stdout.decode().replace("\r\n", "\n").split("\n\n") if h.strip()]
        lines = heads[-1].split("\n") if len(heads) >= len(requests) else [""]
        status = int(lines[0].split()[1]) if lines[0].startswith("HTTP/") else 0
        cookies = [l.split(":", 1)[1].strip() for l in lines[1:] if l.lower().startswith("set-cookie:")]
        return status, cookies, r.returncode

    def session(self):
        """The request that writes a complete identity (logged in from 127.0.0.1) into the session, and the token."""
        ident = dict(IDENTITY, remoteIP="127.0.0.1")
        return ["POST", "/__e2e/session", "-H", "Referer: %s/" % self.base, "--data-binary", json.dumps(ident)], \
            ident["token"]

    def login(self, jar, proto="--http2"):
        """A logged-in session in the jar; its token."""
        request, token = self.session()
        assert self.curl(jar, proto, request)[::2] == (200, 0)
        return token

    def cookie(self, jar):
        with open(jar) as f:
            for line in f:
                parts = line.rstrip("\n").split("\t")
                if len(parts) == 7 and parts[5] == "SESSIONID":
                    return "SESSIONID=" + parts[6]
        raise AssertionError("no session cookie in the jar")

    def close(self):
        self.h.close()
        self.h.m.close()
        shutil.rmtree(self.keys, ignore_errors=True)


@pytest.fixture
def tls(start_master):
    t = Tls(start_master)
    yield t
    t.close()


def test_a_request_that_ends_its_session_gets_its_answer_over_http2(tls):
    """The refusal that ends a session (400 with the removal cookie: a foreign Referer, or none for a logged-in
    session) and the logout (302) are answered every time, never reset by the session's end they bring."""
    same = "Referer: %s/" % tls.base
    session, token = tls.session()
    flows = {
        # a session not logged in, then a foreign Referer
        "foreign Referer": (400, [["POST", "/__e2e/uptime", "-H", same],
                                  ["POST", "/__e2e/uptime", "-H", "Referer: http://other.example/"]]),
        "logged in, no Referer": (400, [session, ["POST", "/__e2e/uptime"]]),
        "logout": (302, [session, ["GET", "/logout", "-H", same, "-H", "token: " + token]]),
    }
    for name, (want, requests) in flows.items():
        for i in range(20):
            status, cookies, rc = tls.curl(tls.jar(), "--http2", *requests)
            assert (status, rc) == (want, 0), (name, i, cookies)
            assert any(c.startswith("SESSIONID=deleted") for c in cookies), (name, i, cookies)
    tls.h.m.send("0001")
    assert tls.h.m.wait_exit() == 0


# A client of one download, run in the worker's network namespace: asks for path (HTTP/2 or HTTP/1.1 over TLS, in
# the session of cookie, with its token), prints "read" once the first 64 KiB have come and then takes nothing more
# until a line on its input; then reads on and prints [body bytes, how the answer ended].
DOWNLOAD = r'''
import json, socket, ssl, struct, sys
sys.path.insert(0, %(dir)r)
from test_connection_core import frame, hpack_literal, tls_connect
from test_hostile_h2 import ended, frames

port, path, cookie, token, proto = %(port)d, %(path)r, %(cookie)r, %(token)r, %(proto)r
s = tls_connect(port, proto, rcvbuf=32768)
s.settimeout(%(wait)r)
host = "127.0.0.1:%%d" %% port
referer = "https://%%s/" %% host
got, end, told = 0, None, False


def first_part():
    """After the first 64 KiB: says so, and waits for leave to go on."""
    global told
    if not told and got >= 65535:
        told = True
        print("read", flush=True)
        sys.stdin.readline()
        return True
    return False


if proto == "h2":
    fields = [(b":method", b"GET"), (b":scheme", b"https"), (b":path", path.encode()), (b":authority", host.encode()),
              (b"cookie", cookie.encode()), (b"referer", referer.encode()), (b"token", token.encode())]
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0) +
              frame(1, 0x5, 1, b"".join(hpack_literal(n, v) for n, v in fields)))
    for kind, flags, sid, payload in frames(s):
        if kind == 4 and not flags & 1:
            s.sendall(frame(4, 1, 0))
        elif kind == 0 and sid == 1:
            got += len(payload)
            if flags & 1:
                end = "whole"
            elif first_part():  # the windows are shut now; from here on they open wide
                s.sendall(frame(8, 0, 1, struct.pack(">I", 1 << 30)) + frame(8, 0, 0, struct.pack(">I", 1 << 30)))
        elif kind == 3 and sid == 1:
            end = "reset %%d" %% int.from_bytes(payload, "big")
        elif kind == 7:
            end = "goaway"
        if end:
            break
else:
    s.sendall(("GET %%s HTTP/1.1\r\nHost: %%s\r\nCookie: %%s\r\nReferer: %%s\r\ntoken: %%s\r\n\r\n" %%
               (path, host, cookie, referer, token)).encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += s.recv(65536)
    got = len(buf.split(b"\r\n\r\n", 1)[1])
    while got < %(size)d:
        first_part()
        try:
            data = s.recv(65536)
        except (ConnectionResetError, ssl.SSLError, OSError):
            data = b""
        if not data:
            break
        got += len(data)
    end = "whole" if got >= %(size)d else None
print(json.dumps([got, end or ended(s)]), flush=True)
'''


def test_a_sessions_end_cuts_its_downloads(tls):
    """A download of a logged-in session reads its first 64 KiB (its handler has long returned: the file goes out as
    the client takes it); the session then logs out on another connection. Over HTTP/1.1 the download's connection is
    shut, over HTTP/2 its stream is reset (CANCEL): the rest never comes."""
    for proto, curl_proto in (("http/1.1", "--http1.1"), ("h2", "--http2")):
        jar = tls.jar()
        token = tls.login(jar, curl_proto)
        code = DOWNLOAD % {"dir": os.path.dirname(__file__), "port": PORT, "path": "/big.bin",
                           "cookie": tls.cookie(jar), "token": token, "proto": proto, "wait": ceiling(60), "size": BIG}
        client = subprocess.Popen(["nsenter", "--net=/proc/%d/ns/net" % tls.h.pid, "/usr/bin/python3", "-c", code],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            assert client.stdout.readline().strip() == "read", proto
            written = tls.h.m.written().count("SessionAging sessionId is")
            status, cookies, rc = tls.curl(jar, curl_proto, ["GET", "/logout", "-H", "Referer: %s/" % tls.base,
                                                             "-H", "token: " + token])
            assert (status, rc) == (302, 0), proto
            # The session's end, announced on a task of its own, has reached the download (or, before the
            # download's stream was bound to its session until its answer was out, it never does).
            eventually(lambda: tls.h.m.written().count("SessionAging sessionId is") > written, timeout=10)
            client.stdin.write("\n")
            client.stdin.flush()
            got, end = json.loads(client.stdout.readline())
        finally:
            client.stdin.close()
            try:
                client.wait(ceiling(60))
            except subprocess.TimeoutExpired:
                client.kill()
                client.wait()
        assert got < BIG, (proto, got, end)
        assert end == ("gone" if proto == "http/1.1" else "reset %d" % CANCEL), (proto, got, end)
        # The worker serves on: a new connection is recorded and answered.
        assert tls.curl(tls.jar(), curl_proto, ["POST", "/__e2e/uptime", "-H", "Referer: %s/" % tls.base])[::2] == (200, 0)
    tls.h.m.send("0001")
    assert tls.h.m.wait_exit() == 0

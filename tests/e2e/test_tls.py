"""The TLS listener on TCP and over the Unix socket, and the redirect listener, checked with openssl s_client
and curl run in the worker's own network namespace (see isolated.py)."""
import os
import re
import shutil
import subprocess

import pytest

import isolated

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl")

PORT = 8443
REDIRECT_PORT = 8080
PROBE = b"GET /tls/probe HTTP/1.1\r\nHost: dev\r\nConnection: close\r\n\r\n"

# The TLS 1.2 suites offered, in the server's order, and the TLS 1.3 suites.
ECDSA_12 = ["ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"]
RSA_12 = ["ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-CHACHA20-POLY1305"]
ALL_13 = ["TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"]


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, capture_output=True)


@pytest.fixture(scope="module")
def certs():
    """Self-signed RSA and ECDSA server certificates, and a client certificate issued by a CA of its own."""
    d = isolated.files_dir()
    j = lambda n: os.path.join(d, n)  # noqa: E731
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", j("rsa.key"), "-out", j("rsa.crt"),
            "-days", "2", "-subj", "/CN=dev")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", j("ec.key"), "-out", j("ec.crt"), "-days", "2", "-subj", "/CN=dev")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", j("ca.key"), "-out", j("ca.crt"),
            "-days", "2", "-subj", "/CN=client ca")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", j("client.key"), "-out", j("client.csr"),
            "-subj", "/CN=admin")
    openssl("x509", "-req", "-in", j("client.csr"), "-CA", j("ca.crt"), "-CAkey", j("ca.key"),
            "-CAcreateserial", "-out", j("client.crt"), "-days", "2")
    yield j
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def tls_worker(start_master, certs):
    """start(kind="rsa", **HTTPConf keys) -> a worker whose main listener is TLS on PORT."""
    dirs = []

    def start(kind="rsa", listen=None, **http):
        h = {"Addr": "127.0.0.1", "Port": PORT, "TLSCertFile": certs(kind + ".crt"), "TLSKeyFile": certs(kind + ".key")}
        h.update(http)
        d = isolated.files_dir()
        dirs.append(d)
        lc = {"EnableOverUDS": False}
        lc.update(listen or {})
        return isolated.start(start_master, isolated.web_conf(listen=lc, http=h), d)

    yield start
    for d in dirs:
        shutil.rmtree(d, ignore_errors=True)


class Handshake:
    def __init__(self, r):
        self.out = r.stdout.decode("latin-1")
        self.err = r.stderr.decode("latin-1")
        v = re.search(r"Protocol version: (\S+)", self.err)
        c = re.search(r"Ciphersuite: (\S+)", self.err)
        self.version = v and v.group(1)
        self.cipher = c and c.group(1)
        self.ok = self.version is not None

    def status(self):
        s = re.match(r"HTTP/1\.1 (\d{3}) ", self.out)
        return s and int(s.group(1))


def s_client(w, *opts, target=None):
    """One handshake and one request; the server closes after its answer."""
    target = target or ["-connect", "127.0.0.1:%d" % PORT]
    return Handshake(w.run(["openssl", "s_client"] + target + ["-brief", "-ign_eof"] + list(opts), stdin=PROBE))


def test_tls12_and_tls13_get_the_routers_answer_and_tls11_is_refused(tls_worker):
    w = tls_worker()
    w.wait_listening(PORT)
    for version in ("-tls1_2", "-tls1_3"):
        h = s_client(w, version)
        assert h.ok, h.err
        assert h.version == {"-tls1_2": "TLSv1.2", "-tls1_3": "TLSv1.3"}[version]
        # The router answers: no such route.
        assert h.status() == 404, h.out
        assert "Set-Cookie: SESSIONID=" in h.out
    # The client is willing (security level 0 lets it offer TLS 1.1); the server refuses.
    h = s_client(w, "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0")
    assert not h.ok and h.status() is None
    assert "protocol version" in h.err or "unsupported protocol" in h.err, h.err
    # A client asking to renegotiate (s_client's "R" command) is refused.
    r = w.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % PORT, "-tls1_2", "-brief"], stdin=b"R\n")
    err = r.stderr.decode("latin-1")
    assert "RENEGOTIATING" in err and "no renegotiation" in err, err
    # Without EnableRedirect no other port is open.
    assert w.listening() == {PORT}


@pytest.mark.parametrize("kind,listed,unlisted", [
    ("rsa", RSA_12, ["AES128-GCM-SHA256", "ECDHE-RSA-AES128-SHA256", "ECDHE-RSA-AES256-SHA", "DHE-RSA-AES128-GCM-SHA256"]),
    ("ec", ECDSA_12, ["ECDHE-ECDSA-AES128-SHA256", "ECDHE-ECDSA-AES256-SHA", "ECDHE-ECDSA-AES128-CCM"]),
])
def test_only_the_listed_suites_are_accepted_in_the_servers_order(tls_worker, kind, listed, unlisted):
    w = tls_worker(kind)
    w.wait_listening(PORT)
    for suite in listed:
        h = s_client(w, "-tls1_2", "-cipher", suite)
        assert h.ok and h.cipher == suite and h.status() == 404, (suite, h.err)
    for suite in unlisted:
        h = s_client(w, "-tls1_2", "-cipher", suite + ":@SECLEVEL=0")
        assert not h.ok and h.status() is None, (suite, h.err)
    # The server's order wins over the client's.
    h = s_client(w, "-tls1_2", "-cipher", ":".join(reversed(listed)))
    assert h.cipher == listed[0], h.err
    for suite in ALL_13:
        h = s_client(w, "-tls1_3", "-ciphersuites", suite)
        assert h.ok and h.cipher == suite and h.status() == 404, (suite, h.err)
    h = s_client(w, "-tls1_3", "-ciphersuites", "TLS_AES_128_CCM_SHA256")
    assert not h.ok, h.err


@pytest.mark.parametrize("version,admitted,error", [
    (0x0304, ["-tls1_3"], None),
    (0x0303, ["-tls1_2"], None),
    # Below TLS 1.2: not applied, with an error; 1.2 and 1.3 stay admitted and 1.1 stays refused.
    (0x0302, ["-tls1_2", "-tls1_3"], "TLSVersion 770 is not supported"),
    (0x0300, ["-tls1_2", "-tls1_3"], "TLSVersion 768 is not supported"),
])
def test_tls_version_setting(tls_worker, version, admitted, error):
    w = tls_worker(TLSVersion=version)
    w.wait_listening(PORT)
    for v in ("-tls1_1", "-tls1_2", "-tls1_3"):
        h = s_client(w, v, "-cipher", "DEFAULT@SECLEVEL=0")
        assert h.ok == (v in admitted), (v, h.err)
    if error:
        assert w.m.wait_log(error)["Level"] == "Error"
    else:
        assert not any("TLSVersion" in l["Content"] for l in w.m.logs())


def test_client_certificates_without_a_ca_are_all_refused(tls_worker, certs):
    w = tls_worker(VerifyClientCert=True)
    # The listener starts anyway, and says what is missing.
    w.wait_listening(PORT)
    assert w.m.wait_log("ca cert config is empty.")["Level"] == "Error"
    h = s_client(w, "-tls1_2")
    assert not h.ok or h.status() is None, h.out
    for version in ("-tls1_2", "-tls1_3"):
        h = s_client(w, version, "-cert", certs("client.crt"), "-key", certs("client.key"))
        # TLS 1.3 finishes the client's side of the handshake before the server checks its certificate:
        # the server then ends the connection instead of answering. The client has sent its request by
        # then, which the server never reads: its close resets the connection, and the reset can reach
        # the client before it has read the alert.
        assert h.status() is None, (version, h.out)
        assert "alert unknown ca" in h.err or (version == "-tls1_3" and "errno=104" in h.err), h.err
    # Without client verification the same client is served.
    w2 = tls_worker(Port=PORT)
    w2.wait_listening(PORT)
    h = s_client(w2, "-cert", certs("client.crt"), "-key", certs("client.key"))
    assert h.status() == 404


def test_start_failures_leave_no_listener(tls_worker, certs):
    # No certificate at all: the TLS listener fails within its first second, no redirect listener starts.
    w = tls_worker(TLSCertFile="", TLSKeyFile="", EnableRedirect=True, RedirectPort=REDIRECT_PORT)
    rec = w.m.wait_log("[tls server start] https server(127.0.0.1:%d) start error:" % PORT)
    assert rec["Level"] == "Error"
    assert w.listening() == set()
    # The redirect listener cannot bind (the TLS listener holds the port): the TLS listener is stopped.
    w = tls_worker(EnableRedirect=True, RedirectPort=PORT)
    rec = w.m.wait_log("[redirect server start] https server(127.0.0.1:%d) start error:" % PORT)
    assert rec["Level"] == "Error"
    assert w.listening() == set()
    assert not s_client(w, "-tls1_2").ok


def test_tls_over_the_unix_socket(tls_worker):
    w = tls_worker(listen={"EnableOverUDS": True, "EnableTLS": True}, Addr="/tmp/web_server.sock")
    w.wait_socket()
    for version in ("-tls1_2", "-tls1_3"):
        h = s_client(w, version, target=["-unix", w.sock_path])
        assert h.ok and h.status() == 404, (version, h.err, h.out)
    h = s_client(w, "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0", target=["-unix", w.sock_path])
    assert not h.ok
    # Plain HTTP on that socket gets no HTTP answer.
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                        "--unix-socket", w.sock_path, "http://dev/x"], capture_output=True)
    assert r.stdout.decode() == "000"
    assert w.listening() == set()


def curl(w, *args):
    r = w.run(["curl", "-s", "-i", "--max-time", "5"] + list(args))
    return r.returncode, r.stdout.decode("latin-1")


def test_redirect_listener_sends_get_to_https_and_closes_post(tls_worker):
    w = tls_worker(EnableRedirect=True, RedirectPort=REDIRECT_PORT)
    w.wait_listening(PORT, REDIRECT_PORT)
    base = "http://127.0.0.1:%d" % REDIRECT_PORT
    for args, location in [
        ([base + "/"], "https://127.0.0.1:%d" % PORT),
        # Neither path nor query is carried over; the Host's own port is replaced by the TLS port.
        ([base + "/login/index.html?user=a&x=1"], "https://127.0.0.1:%d" % PORT),
        (["-H", "Host: device.example", base + "/a"], "https://device.example:%d" % PORT),
        (["-H", "Host: [fd00::1]:8080", base + "/a"], "https://[fd00::1]:%d" % PORT),
        (["-X", "PUT", base + "/a"], "https://127.0.0.1:%d" % PORT),
        (["-I", base + "/a"], "https://127.0.0.1:%d" % PORT),
    ]:
        rc, out = curl(w, *args)
        assert rc == 0 and out.startswith("HTTP/1.1 303 See Other\r\n"), (args, out)
        assert re.search(r"^Location: (\S+)\r$", out, re.M).group(1) == location, (args, out)
        # The redirect answers carry no session cookie: sessions belong to the TLS listener.
        assert "Set-Cookie" not in out
    # POST: the connection is closed without any answer.
    rc, out = curl(w, "-X", "POST", "-d", "a=1", base + "/login")
    assert rc == 52 and out == "", (rc, out)  # 52: empty reply from server
    # The TLS listener serves meanwhile.
    assert s_client(w, "-tls1_3").status() == 404
    w.m.send("0001")
    assert w.m.wait_exit() == 0

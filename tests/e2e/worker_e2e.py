"""The black-box harness build/bin/worker-e2e: the worker plus the test routes of cmd/worker-e2e/routes.h,
started by the simulated master in a mount namespace of its own (tmpfs over /tmp, and over /mnt with a
directory of the test bound at /mnt/tmpfs/fex, where the simulated device services put their sockets).

    h = Harness(start_master, fex_dir=d)        # d: where fexsim listens (None: an empty directory)
    a = h.client()                              # a browser: its own session cookie, its own address
    a.login(userName="admin")                   # /__e2e/session with a complete identity
    a.post("/__e2e/fex/init", {"type": 1})      # -> the JSON answer
    status, body = a.post_raw("/__e2e/fex/send", {...})   # streamed answers: the raw body
"""
import contextlib
import json
import os
import shutil
import socket

import isolated
from master import BUILD
from test_web import FrontEnd, read_head

WORKER_E2E = os.path.join(BUILD, "bin", "worker-e2e")

# A full identity for channels; tests drop or change values to provoke errors.
IDENTITY = {"userName": "admin", "remoteIP": "10.1.1.1", "destIndex": 7, "userLevel": 3, "userGroupId": 1,
            "vsysID": 0, "loginStatus": 1, "token": "e2eToken0123456789abcdefghijklmnopqrstuvwxyz"}


# The device's own directories, each an empty tmpfs in the worker's mount namespace (with the store's
# directory made); WORKER_E2E_DB, when set, is copied in as the customisation store's file first.
DEVICE_DIRS = ("/opt/zuvv8", "/var/mirado_restrict", "/run/mirado_restrict")
STORE_DIR = "/opt/zuvv8/home/tolv"
DEVICE = (" && ".join("mkdir -p %s && mount -t tmpfs tmpfs %s" % (d, d) for d in DEVICE_DIRS) +
          ' && mkdir -p %s && { [ -z "$WORKER_E2E_DB" ] || cp "$WORKER_E2E_DB" %s/tolvuserinfo.db; }' % (STORE_DIR, STORE_DIR))


# The device's directories from a device root T that the test made (T/opt/zuvv8, ...), bound recursively.
DEVICE_FROM_ROOT = " && ".join('mkdir -p %s && mount --rbind "$WORKER_E2E_ROOT"%s %s' % (d, d, d) for d in DEVICE_DIRS)


def wrap(fex_dir, device=False, db_file=None, device_root=None, setup=None):
    """unshare into a private mount namespace: tmpfs over /tmp, and over /mnt with fex_dir at /mnt/tmpfs/fex;
    with device, tmpfs over the device's directories too (with device_root, that root's directories);
    setup: shell commands run last (such as bind mounts over files of the build)."""
    unshare = [shutil.which("unshare") or "/usr/bin/unshare", "--mount", "--propagation", "private"]
    dev = DEVICE_FROM_ROOT if device_root else DEVICE if device else ""
    script = (isolated.PRIVATE_TMP + ' && mount -t tmpfs tmpfs /mnt && mkdir -p /mnt/tmpfs/fex && '
              'mount --bind "$WORKER_E2E_FEX" /mnt/tmpfs/fex' + (" && " + dev if dev else "") +
              (" && " + setup if setup else "") + ' && exec "$0" "$@"')
    return ([shutil.which("env") or "/usr/bin/env", "WORKER_E2E_FEX=" + fex_dir, "WORKER_E2E_DB=" + (db_file or ""),
             "WORKER_E2E_ROOT=" + (device_root or "")] + unshare + ["/bin/sh", "-c", script])


@contextlib.contextmanager
def closing_all(factory):
    """A maker of factory(**kw) objects; every object made is closed at the end (for fixtures)."""
    made = []

    def make(**kw):
        obj = factory(**kw)
        made.append(obj)
        return obj

    try:
        yield make
    finally:
        for obj in made:
            obj.close()


def read_response(s):
    """(status, headers, body) of one HTTP/1.1 answer; a chunked body is joined."""
    got = read_head(s)
    if got is None:
        raise AssertionError("connection closed before the head")
    status, hdrs, rest = got

    def more():
        chunk = s.recv(1 << 20)
        if not chunk:
            raise AssertionError("connection closed inside the body")
        return chunk

    if "chunked" in ",".join(hdrs.get("transfer-encoding", [])).lower():
        body = bytearray()
        buf = bytearray(rest)
        pos = 0  # parsed up to here (the buffer is not copied per chunk: big streams stay linear)
        while True:
            end = buf.find(b"\r\n", pos)
            while end < 0:
                buf += more()
                end = buf.find(b"\r\n", pos)
            size = int(bytes(buf[pos:end]).split(b";")[0], 16)
            pos = end + 2
            while len(buf) < pos + size + 2:
                buf += more()
            body += buf[pos:pos + size]
            pos += size + 2
            if size == 0:
                return status, hdrs, bytes(body)
            if pos > (1 << 20):
                del buf[:pos]
                pos = 0
    n = int(hdrs.get("content-length", ["0"])[0])
    while len(rest) < n:
        rest += more()
    return status, hdrs, rest[:n]


class Client:
    """One browser of the harness: keeps its session cookie; every request on a connection of its own."""
    port = 40000

    def __init__(self, harness, ip):
        self.h = harness
        self.ip = ip
        self.cookie = self.token = None

    def request(self, path, body=b"", timeout=60):
        Client.port += 1
        s = self.h.fe.connect(ip=self.ip, port=Client.port)
        s.settimeout(timeout)
        hdrs = {"Host": "dev", "Referer": "http://dev/", "Content-Length": str(len(body))}
        if self.cookie:
            hdrs["Cookie"] = self.cookie
        if self.token:
            hdrs["token"] = self.token
        text = "POST %s HTTP/1.1\r\n" % path + "".join("%s: %s\r\n" % kv for kv in hdrs.items()) + "\r\n"
        try:
            s.sendall(text.encode() + body)
            status, h, data = read_response(s)
        finally:
            s.close()
        for c in h.get("set-cookie", []):
            pair = c.split(";")[0]
            if pair.startswith("SESSIONID=") and pair != "SESSIONID=deleted":
                self.cookie = pair
        return status, data

    def post_raw(self, path, obj, timeout=60):
        # The framework turns percent escapes of a body into their bytes: a "%" is sent as "%25".
        body = json.dumps(obj).replace("%", "%25").encode()
        return self.request(path, body, timeout)

    def post(self, path, obj=None, timeout=60):
        status, data = self.post_raw(path, obj or {}, timeout)
        assert status == 200, (status, data)
        return json.loads(data)

    def login(self, **values):
        """Writes a full identity (IDENTITY with the given changes; a value None leaves the key out)."""
        v = dict(IDENTITY, remoteIP=self.ip)
        v.update(values)
        if v.get("remoteIP"):
            # A logged-in session is bound to the address it logged in from.
            self.ip = v["remoteIP"]
        answer = self.post("/__e2e/session", {k: x for k, x in v.items() if x is not None})
        assert answer == {"error": ""}, answer
        self.token = v.get("token")
        return self

    def destroy(self):
        """Destroys the session. Its connections close with it, this request's too: the answer may not come."""
        try:
            assert self.post("/__e2e/destroy") == {"error": ""}
        except (AssertionError, ConnectionResetError) as e:
            if "connection closed" not in str(e) and not isinstance(e, ConnectionResetError):
                raise
        self.cookie = None

    def streamed(self, path, obj, timeout=60):
        """A streamed exchange: (the bytes the channel wrote, the outcome after them)."""
        status, data = self.post_raw(path, obj, timeout)
        assert status == 200, (status, data)
        body, _, outcome = data.rpartition(b"\n")
        return body, json.loads(outcome)


class Harness:
    def __init__(self, start_master, fex_dir=None, debug=True, service_conf=None, active=(), env=None, device=False,
                 db_file=None, web_conf=None, device_root=None, setup=None, **master_kw):
        """service_conf, active: the configuration's sections and Active list; env: the worker's environment;
        device: private device directories (db_file: the store's file to start with; device_root: a device root
        the test made, whose directories the worker gets instead of empty ones); web_conf: the WebConf
        section (a TLS listener instead of the Unix socket when its ListenConf says so); setup: shell
        commands of wrap; master_kw: options of the simulated master."""
        self.files = isolated.files_dir()
        self.fex_dir = fex_dir or os.path.join(self.files, "fex")
        os.makedirs(self.fex_dir, exist_ok=True)
        path = os.path.join(self.files, "worker.json")
        with open(path, "w") as f:
            conf = dict(service_conf or {})
            # The test routes need no token.
            security = dict(conf.get("SecurityService", {}))
            security["TokenCheckExceptUrl"] = list(security.get("TokenCheckExceptUrl", [])) + ["^/__e2e/"]
            conf["SecurityService"] = security
            # Nor a login: they are open in every login status.
            auth = dict(conf.get("AdminAuthService", {}))
            for key in ("UnLoginURL", "FirstLoginURL", "ChallengeURLList"):
                auth[key] = list(auth.get(key, [])) + ["/__e2e/*"]
            conf["AdminAuthService"] = auth
            json.dump({"WebConf": web_conf or {}, "ServiceConf": conf, "Active": list(active)}, f)
        self.m = start_master(worker_args=["-config=" + path],
                              wrap=wrap(self.fex_dir, device, db_file, device_root, setup),
                              program=WORKER_E2E, env=env, **master_kw)
        self.pid = isolated.worker_pid(self.m, program=b"/worker-e2e")
        self.m.wait_control(lambda c: c["Msg"] == "CfgReconciliation", timeout=30)
        self.w = isolated.Worker(self.m, self.pid)
        listen = (web_conf or {}).get("ListenConf", {})
        if listen.get("EnableOverUDS", True):
            self.w.wait_socket()
        else:
            self.w.wait_listening(listen["HTTPConf"]["Port"], timeout=30)
        self.fe = FrontEnd(self.w.root)
        self._ips = 0
        if debug:
            assert self.m.ask('DEBU{"debug_process":1,"debug_staticfile":0}')["Msg"] == "ok"

    def client(self):
        self._ips += 1
        return Client(self, "10.9.%d.%d" % (self._ips // 250, self._ips % 250 + 1))

    def pools(self, c):
        return c.post("/__e2e/fex/pools")

    def channels(self):
        """The master's display "2510"."""
        answer = self.m.ask("2510")
        assert answer["MsgType"] == "2510" and answer["Initiative"] == 0, answer
        return json.loads(answer["Msg"])

    def close(self):
        shutil.rmtree(self.files, ignore_errors=True)

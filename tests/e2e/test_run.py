"""./scripts/run as a user meets it, on the trees the suite tests (RUN_BUILD: nothing is built): every
command its banner prints works as printed (the master's commands typed on its input, the shell session
pasted into one shell, the mail link's), and each way of stopping ("send 0001", Ctrl-C, the end of the
input) ends the worker and every simulator, with two runs side by side."""
import json
import os
import re
import select
import shutil
import signal
import subprocess
import threading
import time
import uuid
import zipfile

import pytest

import isolated
from master import BUILD, EMULATOR, HOST_BUILD, RUN_MARK, processes_marked

RUN = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "run")
VERSION = b"Simulated Device Software, Version 1.0"
LOST = b"2\r\n\r\nConnection lost."
# Start-up, and an answer of the worker (under emulation a worker takes much longer).
SLOW = 120.0 if EMULATOR else 40.0

pytestmark = pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl")


class Run:
    """One ./scripts/run on the suite's trees, in a run directory of its own, its front end on a free port;
    its output lines are kept. config: a configuration of the worker (written into the run directory and
    given as the argument) instead of the demo's."""

    def __init__(self, config=None):
        self.dir = isolated.files_dir()
        args = [RUN]
        if config is not None:
            args.append(os.path.join(self.dir, "given.json"))
            with open(args[-1], "w") as f:
                json.dump(config, f)
        self.mark = uuid.uuid4().hex
        env = dict(os.environ, RUN_BUILD=BUILD, RUN_HOST_BUILD=HOST_BUILD, RUN_EMULATOR=" ".join(EMULATOR),
                   RUN_DIR=self.dir, RUN_PORT="0", RUN_TEST_MARK=self.mark)
        env.update([RUN_MARK.split("=", 1)])
        # A session of its own: its process group is what a terminal's Ctrl-C reaches. As from a terminal,
        # Ctrl-C is not ignored (a suite started in the background, as CI starts its parts, ignores it, and
        # so would every program it starts).
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     env=env, text=True, bufsize=1, start_new_session=True,
                                     preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        self.lines = []
        self._cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self._cv:
                self.lines.append(line.rstrip("\n"))
                self._cv.notify_all()
        with self._cv:
            self.lines.append(None)
            self._cv.notify_all()

    def wait_line(self, pred, after=0, timeout=SLOW):
        """The first output line from the after-th on for which pred holds."""
        deadline = time.time() + timeout
        with self._cv:
            while True:
                for line in self.lines[after:]:
                    if line is not None and pred(line):
                        return line
                if None in self.lines:
                    raise AssertionError("run ended:\n%s\n%s" % ("\n".join(self.lines[:-1]), self.log()))
                left = deadline - time.time()
                if left <= 0:
                    raise AssertionError("timed out:\n%s\n%s" % ("\n".join(self.lines), self.log()))
                self._cv.wait(left)

    def event(self, pred, after):
        """The first event (a JSON line of the master) from the after-th line on for which pred holds."""
        line = self.wait_line(lambda l: l.startswith('{"ev"') and pred(json.loads(l)), after)
        return json.loads(line)

    def wait_serving(self):
        self.wait_line(lambda l: l.startswith("The worker serves: "))
        self.event(lambda e: e["ev"] == "control" and "CfgReconciliation" in e["data"], 0)

    def banner(self):
        """The banner's commands: {section: [command, ...]}, in order."""
        self.wait_line(lambda l: l.startswith("The worker serves: "))
        sections, name = {}, None
        for line in self.lines:
            if line.startswith("The worker serves: ") or line.startswith('{"ev"'):
                break
            m = re.match(r"  (\w[\w ]*):", line)
            if m:
                name = m.group(1)
            m = re.match(r"    (\S.*)", line)
            if m:
                sections.setdefault(name, []).append(m.group(1))
        return sections

    def typed(self, line):
        n = len(self.lines)
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return n

    def log(self):
        try:
            with open(os.path.join(self.dir, "worker.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def wait_exit(self):
        """The run's status, once it and its processes have ended (or a generous time has passed)."""
        rc = self.proc.wait(SLOW)
        deadline = time.time() + SLOW
        while self.left() and time.time() < deadline:
            time.sleep(0.05)
        return rc

    def left(self):
        """The run's processes that still run."""
        return processes_marked("RUN_TEST_MARK=" + self.mark)

    def close(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except OSError:
                pass
            self.proc.wait()
        for pid, _ in self.left():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def start_run():
    made = []

    def start(config=None):
        r = Run(config)
        made.append(r)
        return r

    yield start
    for r in made:
        r.close()


class Shell:
    """One bash, as a user's terminal: commands run one by one, each one's output returned."""

    def __init__(self):
        self.proc = subprocess.Popen(["bash", "--norc", "--noprofile"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=dict(os.environ, LC_ALL="C"))
        self.n = 0

    def __call__(self, command, timeout=SLOW):
        self.n += 1
        end = b"\n@@%d@@" % self.n
        self.proc.stdin.write(command.encode() + b"\nprintf '\\n@@%d@@ %%s\\n' $?\n" % self.n)
        self.proc.stdin.flush()
        out = b""
        deadline = time.time() + timeout
        while not re.search(re.escape(end) + rb" \d+\n", out):
            left = deadline - time.time()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                raise AssertionError("%r did not end: %r" % (command, out))
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                raise AssertionError("the shell ended: %r" % out)
            out += chunk
        body, status = out.rsplit(end, 1)
        assert status.strip() == b"0", (command, body)
        return body

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


def repeat_until(shell, command, done):
    """Runs the command again until done(the answers so far) holds, as its hint says; the answers."""
    got = []
    deadline = time.time() + SLOW
    while not got or not done(got):
        assert time.time() < deadline, got
        got.append(shell(command))
        if not done(got):
            time.sleep(0.1)
    return got


def test_banner_commands_work_as_printed_with_runs_side_by_side(start_run):
    """Three runs at once: the first one's banner is followed to the letter, and it is stopped by its
    "send 0001"; the second by Ctrl-C (to its process group, as a terminal sends it), the third by the end
    of its input."""
    runs = [start_run() for _ in range(3)]
    for r in runs:
        r.wait_serving()
    first = runs[0]
    hints = first.banner()
    assert set(hints) == {"Master", "Shell", "Mail link"}, hints  # the sections with commands
    sh = Shell()
    try:
        check_shell(first, sh, hints["Shell"])
        check_mail(first, sh, hints["Mail link"])
        # The others serve at the same time, each on its own front end.
        fronts = {url(r) for r in runs}
        assert len(fronts) == 3
        for r in runs[1:]:
            assert sh("W=%s; %s" % (url(r).rstrip("/"), hints["Shell"][1])) == b""
            assert len(sh('echo "$A" | tail -n 1 | grep -o \'"kroyToken":"[^"]*\' | cut -d\'"\' -f4').strip()) == 44
    finally:
        sh.close()
    os.killpg(runs[1].proc.pid, signal.SIGINT)
    runs[2].proc.stdin.close()
    check_master(first, hints["Master"])
    assert [r.wait_exit() for r in runs[1:]] == [130, 0]
    assert [r.left() for r in runs] == [[], [], []]


def test_the_masters_commands_pass_at_once_whatever_the_listener(start_run):
    """A configuration that serves HTTPS only, without the Unix socket ("EnableOverUDS": "Off"): the master's
    commands typed on the input pass on at once, while the worker starts and after, and the demo RPC server's
    link is made once the worker serves."""
    keys = isolated.files_dir()
    try:
        cert, key = os.path.join(keys, "cert.pem"), os.path.join(keys, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        listen = {"EnableOverUDS": "Off", "EnableTLS": True,
                  "HTTPConf": {"Addr": "127.0.0.1", "Port": 18443, "TLSCertFile": cert, "TLSKeyFile": key}}
        r = start_run({"WebConf": {"ListenConf": listen}, "Active": ["WebRpcService"],
                       "ServiceConf": {"WebRpcService": {"WRpcServePath": ["/rpc.cgi"]}}})
        n = r.typed("health")
        assert re.fullmatch(r"\d+:\d+", r.event(lambda e: e["ev"] == "health", n)["data"])
        r.wait_serving()
        deadline = time.time() + SLOW
        while True:
            n = r.typed("send 250E")
            msg = json.loads(r.event(lambda e: e["ev"] == "control" and '"250E"' in e["data"], n)["data"])
            if "getDemoData" in [f["FuncName"] for f in json.loads(msg["Msg"]) or []]:
                break
            assert time.time() < deadline, msg
            time.sleep(0.2)
        n = r.typed("send 0001")
        assert r.event(lambda e: e["ev"] == "exit", n)["status"] == 0
        assert r.wait_exit() == 0
        assert r.left() == []
    finally:
        shutil.rmtree(keys, ignore_errors=True)


def url(r):
    return r.wait_line(lambda l: l.startswith("The worker serves: ")).split(": ", 1)[1]


def check_shell(r, sh, commands):
    checks = []

    def check(key):
        def add(f):
            checks.append((key, f))
            return f
        return add

    @check("W=http")
    def _(out, cmd):
        assert out == b""
        assert sh('echo "$D"').strip() == r.dir.encode()

    @check("/login -d")
    def _(out, cmd):
        assert out == b""

    @check("C=$(echo")
    def _(out, cmd):
        cookie, token = sh('echo "$C $T"').split()
        assert re.fullmatch(rb"SESSIONID=\w{32}", cookie) and len(token) == 44

    @check("c() {")
    def _(out, cmd):
        assert out == b""

    @check('"getDemoData"')
    def _(out, cmd):
        assert json.loads(out) == {"getDemoData": {"demo": "hello from the RPC server"}, "getDemoJob": {"rows": [1, 2, 3]}}

    @check("display.cgi")
    def _(out, cmd):
        assert re.fullmatch(rb"display version\r\n%s\r\n<sim>\n0\n" % VERSION, out), out

    @check("webcli.cgi")
    def _(out, cmd):
        assert out.startswith(b"1\r\n") and VERSION in out and b"echo hi\r\nhi\r\n" in out, out

    @check("K=")
    def _(out, cmd):
        assert out == b""

    @check("act=connect")
    def _(out, cmd):
        assert out == b"0Connected.\n"

    polls = []

    @check('webconsole.cgi?$K"')
    def _(out, cmd):
        # Read again until the output shows: the login text, then the command's output after its echo.
        want = b"Login authentication" if not polls else VERSION
        got = [out] + (repeat_until(sh, cmd, lambda a: want in b"".join(a)) if want not in out else [])
        polls.append(b"".join(got))
        assert all(a[:1] in b"015" for a in got), got

    @check("act=cmdsub")
    def _(out, cmd):
        assert out == b"0\n"

    @check("act=disconnect")
    def _(out, cmd):
        assert out == LOST + b"\n"

    @check("printf 'www")
    def _(out, cmd):
        assert out == b""

    @check("{ cat")
    def _(out, cmd):
        with open(os.path.join(r.dir, "urls.ccx"), "rb") as f:
            assert f.read().endswith(b"\0\0\0CODESIG1")

    @check("uploadFile")
    def _(out, cmd):
        assert out == b"success\n"
        with open(os.path.join(r.dir, "device/opt/zuvv8/home/tolv/upload/urls.ccx"), "rb") as f:
            assert f.read().startswith(b"www.example.com\n")
        # The simulated NETCONF service checked its signature.
        with open(os.path.join(r.dir, "fexsim.log")) as f:
            checked = [json.loads(l) for l in f if '"ev":"codesign"' in l]
        assert [(e["name"], e["result"]) for e in checked] == [("urls.ccx", "ok")]

    @check("generateCurrentCfg")
    def _(out, cmd):
        assert json.loads(out) == {"generateCurrentCfg": {"fileName": "zuvcfg.zip", "errCode": 0, "errExtend": 0}}

    @check("directDownload")
    def _(out, cmd):
        size = os.path.getsize(os.path.join(r.dir, "zuvcfg.zip"))
        assert out == b"200 %d bytes\n" % size
        with zipfile.ZipFile(os.path.join(r.dir, "zuvcfg.zip")) as z:
            assert z.namelist() == ["zuvcfg.cfg"] and b"sysname sim\n" in z.read("zuvcfg.cfg")

    @check("/logout")
    def _(out, cmd):
        assert b"/login.html" in out
        assert after_session(sh) == b"404 0"

    unused = [key for key, _ in checks if not any(key in c for c in commands)]
    assert not unused, "hints gone from the banner: %s" % unused
    for cmd in commands:
        if cmd.startswith("#"):
            continue
        found = [f for key, f in checks if key in cmd]
        assert len(found) == 1, "a hint without its check (or with two): %r" % cmd
        found[0](sh(cmd), cmd)
    assert len(polls) == 2 and VERSION in polls[1], polls

    # What the banner says of the token and the Referer: a request without the one or with another ends
    # the session, and the worker's log tells why. (A new login with the banner's commands first.)
    for headers, status, reason in (('-H "Referer: $W/"', b"401", "[token]"),
                                    ('-H "Referer: http://localhost/" -H "token: $T"', b"400", "[refer]")):
        for cmd in commands[1:3]:
            assert sh(cmd) == b""
        assert sh("curl -s -o /dev/null -w '%%{http_code}' -b \"$C\" %s $W/rpc.cgi -d '{}'" % headers) == status
        assert after_session(sh) == b"404 0"
        assert reason in r.log()


def after_session(sh):
    """The status and size of the answer to a gateway request of the shell's session ($C, $T)."""
    return sh("curl -s -o /dev/null -w '%{http_code} %{size_download}' -b \"$C\" -H \"Referer: $W/\" -H \"token: $T\" "
              "$W/rpc.cgi -d '{}'")


def check_mail(r, sh, commands):
    assert len(commands) == 4, commands
    portal, decode, session, gateway = commands
    assert portal.startswith("M=$(curl") and sh(portal) == b""
    assert sh('echo "$M"').startswith(b"SESSIONID=")
    answer = json.loads(sh(decode))
    assert (answer["url"], answer["errorCode"], answer["status"]) == ({"hostname": "demo", "isFirstLogin": False}, 0, 0)
    assert session == r.banner()["Shell"][2] and sh(session) == b""
    assert sh('echo "$T"').strip() == answer["kroyToken"].encode()
    # The link's session is logged in as admin.
    assert json.loads(sh(gateway)) == {"getDemoData": {"demo": "hello from the RPC server"}}
    # The link the browser opens is the shell's.
    link = r.wait_line(lambda l: l.startswith("  Mail link: open ")).split("open ", 1)[1]
    assert link.startswith(sh('echo "$W"').strip().decode() + "/mailportal?")
    assert link.split("/mailportal?", 1)[1] + '"' in portal


def check_master(r, commands):
    assert commands[-1] == "send 0001", commands

    def ack(e):
        return e["ev"] == "control" and json.loads(e["data"])["MsgType"] == "0000"

    for cmd in commands[:-1]:
        n = r.typed(cmd)
        if cmd == "health":
            assert re.fullmatch(r"\d+:\d+", r.event(lambda e: e["ev"] == "health", n)["data"])
        elif cmd.startswith("send DEBU"):
            assert json.loads(r.event(ack, n)["data"])["Msg"] == "ok"
            # Log records on: a request's records reach the worker's log as lines.
            deadline = time.time() + SLOW
            while not re.search(r"^\S+ \S+ Debug \[process\]", r.log(), re.M):
                assert time.time() < deadline, r.log()[-2000:]
                subprocess.run(["curl", "-s", "-o", "/dev/null", url(r) + "login.html"], timeout=SLOW)
                time.sleep(0.1)
        elif cmd.startswith("send RPC1"):
            assert json.loads(r.event(ack, n)["data"])["Msg"] == "ok"
        elif cmd == "send 250E":
            msg = json.loads(r.event(lambda e: e["ev"] == "control" and '"250E"' in e["data"], n)["data"])
            assert "getDemoData" in [f["FuncName"] for f in json.loads(msg["Msg"])]
        else:
            raise AssertionError("a master command without its check: %r" % cmd)
    n = r.typed(commands[-1])
    assert r.event(lambda e: e["ev"] == "exit", n)["status"] == 0
    assert r.wait_exit() == 0
    assert r.left() == []

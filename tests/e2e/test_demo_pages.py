"""The demo pages (devsim/pages) in a real browser: headless Chromium, in the worker's network namespace,
reaches the worker through build/bin/frontsim, logs in through the simulated AAA service and shows the
device data, a customisation round trip and an RPC server's answer; then logs in again from a mail link
(its entry, the code typed on the login page). Driven through the DevTools protocol
on --remote-debugging-pipe (descriptors 3 and 4, NUL-ended JSON)."""
import base64
import fcntl
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import pytest

import isolated
from aaa import Netns
from master import BUILD, HOST_BUILD, RUN_MARK
from test_login import AUTH
from worker_e2e import Harness
from ceiling import ceiling

CHROMIUM = shutil.which("chromium")
FRONTSIM = os.path.join(HOST_BUILD, "bin", "frontsim")
PAGES = os.path.join(os.path.dirname(__file__), "..", "..", "devsim", "pages")
OK = {"MsgType": "0000", "Initiative": 2, "Msg": "ok"}
OPEN = ["^/$", "^/login.html$", "^/demo.html$", "^/demo.js$", "^/login$", "^/prelogin.html$", "^/mailportal$",
        "^/maildecode$"]
ZTPLINK = os.path.join(HOST_BUILD, "bin", "ztplink")
MAIL_CODE = "Open-Sesame-42"

pytestmark = [pytest.mark.skipif(not isolated.usable(), reason="needs root, unshare, nsenter, ip and openssl"),
              pytest.mark.skipif(CHROMIUM is None, reason="needs Debian's chromium (scripts/setup installs it)")]


class DevTools:
    """The DevTools protocol over the browser's pipe: one command at a time, events kept aside."""

    def __init__(self, send_fd, recv_fd, log_path):
        self.send_fd, self.recv_fd, self.log_path = send_fd, recv_fd, log_path
        self.buf = b""
        self.next_id = 0

    def _read(self, timeout):
        deadline = time.time() + ceiling(timeout)
        while b"\0" not in self.buf:
            import select
            left = deadline - time.time()
            if left <= 0 or not select.select([self.recv_fd], [], [], left)[0]:
                raise AssertionError("the browser did not answer:\n" + self.log())
            chunk = os.read(self.recv_fd, 1 << 20)
            if not chunk:
                raise AssertionError("the browser closed its pipe:\n" + self.log())
            self.buf += chunk
        msg, self.buf = self.buf.split(b"\0", 1)
        return json.loads(msg)

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return "".join(line for line in f if "dbus" not in line)[-3000:]

    # A browser on a loaded machine is slow to answer (24 browsers on 2 busy CPUs: a navigation's answer in
    # 26 s); the ceiling only says when to give up.
    def call(self, method, session=None, timeout=120, **params):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params}
        if session:
            msg["sessionId"] = session
        os.write(self.send_fd, json.dumps(msg).encode() + b"\0")
        while True:
            m = self._read(timeout)
            if m.get("id") == self.next_id:
                if "error" in m:
                    raise AssertionError("%s: %s" % (method, m["error"]))
                return m["result"]


def test_demo_pages_in_a_browser(start_master, start_qodbsim, start_rpcsim):
    files = isolated.files_dir()
    netns = Netns()
    procs = []
    h = None
    try:
        db = start_qodbsim(prefix=netns.enter())
        conf = {"StaticFileService": {"StaticDir": os.path.realpath(PAGES), "IndexPathList": ["/"],
                                      "StaticFileList": ["/login.html", "/demo.html", "/demo.js"],
                                      "MultiFilePathList": [], "LockLimit": 4},
                "WebRpcService": {"WRpcServePath": ["/common.html"], "PreLoginPath": "/prelogin.html"},
                # The login page's script, its pre-login data and the mail link's routes are open before a
                # login; the link's entry leads to the login page.
                "AdminAuthService": dict(AUTH, UnLoginURL=AUTH["UnLoginURL"] + ["/demo.js", "/prelogin.html", "/mailportal",
                                                                                "/maildecode"],
                                         MailDecodePage="/login.html", MailClientIp=""),
                "SecurityService": {"ReferCheckExceptUrl": OPEN, "TokenCheckExceptUrl": OPEN,
                                    "HitWhiteListButNeedCheck": ["/common.html"]}}
        h = Harness(start_master, service_conf=conf, active=["StaticFileService", "WebRpcService"], env=db.env(),
                    device=True, netns=netns, web_conf={"SessionConf": {"CookieSecure": False}})
        sim = start_rpcsim(prefix=netns.enter())
        keys = {"getPreLoginData": {"logotype": "demo", "charset": "utf-8"},
                "getDeviceBasicData": {"version": "V1.0", "sysname": "demo-device", "spaceName": {"used": 1}},
                "getDemoData": {"demo": "hello from the RPC server"}}
        reg = {"regInf": [{"mapStr": k, "MID": 0, "SID": 0, "fTypBmp": 0, "noDelTmp": 0, "isAsyn": 0, "intervalTime": 0,
                           "expireTime": 0, "supportVsys": 1, "taskName": "demotask", "opType": 8} for k in keys]}
        port = sim.serve(reglist=reg)
        for k, v in keys.items():
            sim.answer(port, k, {"ok": True, "errno": 0, "getDataResult": json.dumps(v)})
        assert h.m.ask("RPC1" + json.dumps([{"server_ip": "127.0.0.1", "server_port": port,
                                             "server_name": "demo"}])) == OK
        sim.wait_frames(port, "reglist")

        # Every process started here carries the run's mark, so that one left behind is found.
        marked = dict(os.environ)
        marked.update([RUN_MARK.split("=", 1)])
        # The front end, in the worker's network namespace, on a port of its own.
        peers = os.path.join(files, "peers")
        os.makedirs(peers)
        front = subprocess.Popen(netns.enter() + [FRONTSIM, "--listen", "127.0.0.1:0", "--socket", h.w.sock_path,
                                                  "--peer-dir", peers],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=marked)
        procs.append(front)
        ready = json.loads(front.stdout.readline())
        assert ready["ev"] == "ready"
        url = "http://127.0.0.1:%d/" % ready["port"]
        threading.Thread(target=lambda: [None for _ in front.stdout], daemon=True).start()

        # The browser, its pipe on descriptors 3 (commands) and 4 (answers).
        def high(fd):
            # Above 4, so that placing the ends on 3 and 4 never overwrites one with the other.
            moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
            os.close(fd)
            return moved

        to_browser = tuple(high(fd) for fd in os.pipe())
        from_browser = tuple(high(fd) for fd in os.pipe())
        profile = tempfile.mkdtemp(dir=files)
        cmd = netns.enter() + [
            "/bin/bash", "-c", 'exec "$0" "$@" 3<&%d 4>&%d' % (to_browser[0], from_browser[1]), CHROMIUM,
            "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
            "--disable-extensions", "--disable-background-networking", "--disable-dev-shm-usage",
            "--remote-debugging-pipe", "--lang=en-US", "--user-data-dir=" + profile, "--window-size=1000,900", "about:blank"]
        log_path = os.path.join(files, "chromium.log")
        browser = subprocess.Popen(cmd, pass_fds=(to_browser[0], from_browser[1]), stdin=subprocess.DEVNULL,
                                   stdout=open(log_path, "wb"), stderr=subprocess.STDOUT,
                                   env=dict(marked, HOME=profile), start_new_session=True)
        procs.append(browser)
        os.close(to_browser[0])
        os.close(from_browser[1])
        dt = DevTools(to_browser[1], from_browser[0], log_path)
        targets = dt.call("Target.getTargets")["targetInfos"]
        page = next(t["targetId"] for t in targets if t["type"] == "page")
        session = dt.call("Target.attachToTarget", targetId=page, flatten=True)["sessionId"]

        def evaluate(expr):
            r = dt.call("Runtime.evaluate", session=session, expression=expr, returnByValue=True)
            return r["result"].get("value")

        def wait_for(expr, want, timeout=60):
            deadline = time.time() + ceiling(timeout)
            got = None
            while time.time() < deadline:
                got = evaluate(expr)
                if want(got):
                    return got
                time.sleep(0.1)
            raise AssertionError("%s: %r\n%s" % (expr, got, where()))

        def where():
            # What the page had loaded, and the worker's last records, show where it stopped.
            loaded = evaluate("document.readyState + ' ' + JSON.stringify(performance.getEntries().map("
                              "e => [e.name, e.responseStatus, Math.round(e.duration)]))")
            return "page: %s\n%s\nworker:\n%s" % (loaded, evaluate("document.body.textContent"), h.m.stderr()[-6000:])

        # The page's renderer is up once this answers: its start took 38 s with 24 browsers on 2 busy CPUs, and
        # over a minute beside a whole test run and a build.
        dt.call("Page.enable", session=session, timeout=300)
        dt.call("Page.navigate", session=session, url=url)
        # "/" redirects to the login page, which shows the pre-login data.
        wait_for("location.pathname + '|' + (document.getElementById('oem') || {}).textContent",
                 lambda v: v == "/login.html|false")
        evaluate("document.getElementById('username').value = 'admin';"
                 "document.getElementById('password').value = 'Admin@123';"
                 "document.getElementById('submit').click(); true")
        wait_for("location.pathname", lambda v: v == "/demo.html")
        # The page's last step writes "done" (or the error) into its status element.
        status = wait_for("(document.getElementById('status') || {}).textContent",
                          lambda v: isinstance(v, str) and v not in ("", "loading"))
        shot = dt.call("Page.captureScreenshot", session=session, format="png")["data"]
        out_dir = os.path.join(BUILD, "e2e-logs")
        os.makedirs(out_dir, exist_ok=True)
        with open(os.path.join(out_dir, "demo-pages.png"), "wb") as f:
            f.write(base64.b64decode(shot))
        shown = json.loads(evaluate("JSON.stringify({device: document.getElementById('device').textContent,"
                                    "defined: document.getElementById('defined').textContent,"
                                    "rpc: document.getElementById('rpc').textContent})"))
        assert status == "done", (status, shown, where())
        device = json.loads(shown["device"])
        assert (device["sysname"], device["loginUser"], device["spaceName"]) == ("demo-device", "admin", {"used": 1})
        assert device["kroyToken"] and device["isCloud"] is False
        # The login gave the session the browser's language (the pages ask in it).
        assert device["language"] == "en", device
        defined = json.loads(shown["defined"])
        assert defined["demo"]["result"] == "succeed" and defined["demo"]["data"]["stamp"].startswith("demo-")
        assert json.loads(shown["rpc"]) == {"demo": "hello from the RPC server"}
        # The browser logged in through the AAA service.
        assert [e["fields"]["user_name"] for e in h.m.aaa.received("AdminAuthenReq")] == ["admin"]

        # A mail link, in a browser without a session: its entry leads to the login page, where the code
        # from the mail logs in as the link's account, and the device data page follows.
        link = subprocess.run([ZTPLINK, MAIL_CODE, "https://deploy.example/cfg?web_user=admin&web_password=Admin@123"],
                              check=True, capture_output=True, text=True).stdout.strip()
        dt.call("Network.clearBrowserCookies", session=session)
        dt.call("Page.navigate", session=session, url=url + "mailportal?url_lang=en&ztp=" + link)
        wait_for("location.pathname + '|' + !(document.getElementById('mailform') || {hidden: true}).hidden",
                 lambda v: v == "/login.html|true")
        evaluate("document.getElementById('code').value = %s;"
                 "document.getElementById('mailsubmit').click(); true" % json.dumps(MAIL_CODE))
        wait_for("location.pathname", lambda v: v == "/demo.html")
        status = wait_for("(document.getElementById('status') || {}).textContent",
                          lambda v: isinstance(v, str) and v not in ("", "loading"))
        assert status == "done", where()
        device = json.loads(evaluate("document.getElementById('device').textContent"))
        assert device["loginUser"] == "admin"
        assert [e["fields"]["user_name"] for e in h.m.aaa.received("AdminAuthenReq")] == ["admin", "admin"]
        # Every body the pages sent had what the worker reads from it.
        assert "can not get" not in h.m.written(), h.m.written()[-3000:]
        try:
            dt.call("Browser.close", timeout=10)
        except AssertionError:
            pass
    finally:
        for p in reversed(procs):
            if p.stdin:
                p.stdin.close()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if len(procs) > 1:
            # The browser's helpers live in its own process group.
            try:
                os.killpg(procs[1].pid, signal.SIGKILL)
            except OSError:
                pass
        if h:
            h.close()
            h.m.close()
        netns.close()
        shutil.rmtree(files, ignore_errors=True)

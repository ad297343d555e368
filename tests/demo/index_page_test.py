"""The demo's log-in page in a real browser, against the real server on a copy of the demo.

Usage: index_page_test.py SERVER_EXECUTABLE DEMO_DIR

A first-time user's way: the printed password, the forced change, a pause longer than the
server's inactivity time-out, a reload, the log-out. Exit status 0 passed, 1 failed, 77 skipped
(no Chromium on this machine).
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

# The source tree stays as it is: no compiled copy of the client is written beside it.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import cdp  # noqa: E402

SKIP = 77
# Longer than the demo's inactivity time-out (10 s, "inactivity_timeout" in server.js).
IDLE_S = 15
NEW_PASSWORD = "n3w-Secret"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """The server in ROOT/services/server of a copy of the demo, on a free plain port."""

    def __init__(self, exe, demo, root):
        self.dir = os.path.join(root, "services", "server")
        shutil.copytree(demo, root, dirs_exist_ok=True)
        shutil.copy(exe, os.path.join(self.dir, "server"))
        self.config = open(os.path.join(self.dir, "config.cfg")).read()
        self.proc = None
        self.output = b""

    def start(self, deadline_s=60):
        """True once the server said "start"; False when it ended first (its port was taken
        between the pick and its listen) or the deadline passed."""
        self.port = free_port()
        lines = [line for line in self.config.splitlines()
                 if not line.startswith(("port_http", "port_https"))]
        lines += ["port_http=%d" % self.port, "port_https=0"]
        with open(os.path.join(self.dir, "config.cfg"), "w") as f:
            f.write("\n".join(lines) + "\n")
        self.output = b""
        self.proc = subprocess.Popen(["./server"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        # Its output is taken in all the time, so that a full pipe never stops it.
        started = threading.Event()

        def drain(out):
            for line in iter(out.readline, b""):
                self.output += line
                if line.endswith(b"] start\r\n"):
                    started.set()
            started.set()

        threading.Thread(target=drain, args=(self.proc.stdout,), daemon=True).start()
        return started.wait(deadline_s) and self.proc.poll() is None

    def password(self):
        text = self.output.decode(errors="replace")
        at = text.find("\npassword: ")
        return text[at + 11:text.index("\n", at + 1)] if at >= 0 else None

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None


def js(text):
    """A JavaScript string literal."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def visible(selector):
    return "(() => { const e = document.querySelector(%s); return e !== null && !e.hidden; })()" \
        % js(selector)


def text_of(selector):
    return "document.querySelector(%s).textContent" % js(selector)


def fill_and_submit(form, values):
    sets = "".join("f.elements[%s].value = %s;" % (js(k), js(v)) for k, v in values.items())
    return ("(() => { const f = document.querySelector(%s); %s f.requestSubmit(); return true; })()"
            % (js(form), sets))


class Failed(Exception):
    pass


def check(ok, what, browser=None):
    if ok:
        return
    if browser is not None:
        try:
            what += "\n  status: %r\n  error: %r" % (browser.evaluate(text_of("#status")),
                                                    browser.evaluate(text_of("#error")))
        except cdp.Error as e:
            what += "\n  (page unreadable: %s)" % e
    raise Failed(what)


def run(browser, server):
    url = "http://127.0.0.1:%d/" % server.port
    password = server.password()
    check(password is not None and len(password) == 12, "no printed password")

    browser.open_page()
    browser.navigate(url)
    check(browser.wait_for(visible("#login")), "the log-in form is not shown", browser)
    timeout = browser.evaluate("typeof config === 'object' ? config.inactivity_timeout : null")
    check(timeout == 10000, "server.js gives the page inactivity_timeout %r" % timeout)

    browser.evaluate(fill_and_submit("#login", {"login": "admin", "password": password}))
    check(browser.wait_for(visible("#changepass")), "no forced password change", browser)
    check(browser.evaluate(text_of("#user-login")) == "admin", "not logged in as admin", browser)

    # Idle past the server's inactivity time-out, in the middle of the forced change: the page's
    # one connection stays open, so nothing was reconnected behind the user's back.
    time.sleep(IDLE_S)
    check(browser.evaluate(visible("#changepass")) is True, "the change form went away", browser)
    check(browser.evaluate(visible("#login")) is False, "back at the log-in form", browser)
    closed = browser.seen("Network.webSocketClosed")
    check(closed == [], "the page's WebSocket was closed while idle: %r" % closed)
    check(len(browser.seen("Network.webSocketCreated")) == 1, "more than one WebSocket")

    browser.evaluate(fill_and_submit("#changepass", {"first": NEW_PASSWORD,
                                                     "second": NEW_PASSWORD}))
    check(browser.wait_for("%s === 'The new password is set.'" % text_of("#status")),
          "the new password was not set", browser)
    check(browser.evaluate(visible("#changepass")) is False, "still asked for a change", browser)

    # A reload keeps the log-in.
    browser.reload()
    check(browser.wait_for("%s && %s === 'admin'" % (visible("#user"), text_of("#user-login"))),
          "the reload lost the log-in", browser)
    check(browser.evaluate(visible("#login")) is False, "the log-in form is shown", browser)
    check(browser.evaluate(visible("#changepass")) is False, "asked again for a change", browser)

    browser.evaluate("document.getElementById('logout').click(), true")
    check(browser.wait_for("%s && %s === 'Logged out.'" % (visible("#login"),
                                                           text_of("#status"))),
          "the log-out did not show the log-in form", browser)
    check(browser.evaluate(visible("#user")) is False, "the account is still shown", browser)

    # After the log-out a reload asks for a log-in, and the new password opens a session.
    browser.reload()
    check(browser.wait_for(visible("#login")), "no log-in form after the log-out", browser)
    check(browser.evaluate(visible("#user")) is False, "logged in after the log-out", browser)
    browser.evaluate(fill_and_submit("#login", {"login": "admin", "password": NEW_PASSWORD}))
    check(browser.wait_for("%s && %s === 'Logged in.'" % (visible("#user"), text_of("#status"))),
          "the new password does not log in", browser)
    check(browser.evaluate(visible("#changepass")) is False, "asked for a change", browser)


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 1
    if not cdp.available():
        print("skipped: no %s on this machine" % cdp.CHROMIUM)
        return SKIP
    exe, demo = sys.argv[1], sys.argv[2]
    root = tempfile.mkdtemp(prefix="demo-page-")
    server = Server(exe, demo, root)
    browser = None
    try:
        started = False
        for _ in range(3):
            if server.start():
                started = True
                break
            server.stop()
        if not started:
            print("the server did not start:\n" + server.output.decode(errors="replace"))
            return 1
        browser = cdp.Browser(os.path.join(root, "chromium.log"))
        run(browser, server)
        status = server.stop()
        if status != 0:
            print("the server ended with %r:\n%s"
                  % (status, server.output.decode(errors="replace")))
            return 1
        print("passed")
        return 0
    except (Failed, cdp.Error) as e:
        print("FAILED: %s" % e)
        print("---- server output ----\n" + server.output.decode(errors="replace")[-4000:])
        log = os.path.join(root, "chromium.log")
        if os.path.exists(log):
            print("---- chromium ----\n" + open(log, errors="replace").read()[-4000:])
        return 1
    finally:
        if browser is not None:
            browser.close()
        server.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

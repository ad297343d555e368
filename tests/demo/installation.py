"""A copy of the demo installation with its server and the plant stand-in, and the page helpers
that the browser tests share. Standard library only; run with /usr/bin/python3.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import cdp  # noqa: E402

SKIP = 77
# Attempts at a start whose picked port another program took first.
START_ATTEMPTS = 10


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

    def start_listening(self, deadline_s=60):
        """True once the server said "start". The port is picked free a moment before the
        server binds it, so another program may take it first: the server then ends with
        "ERROR bind port" and is started again on a new port; any other early end fails."""
        for _ in range(START_ATTEMPTS):
            if self.start(deadline_s):
                return True
            self.stop()
            if b"ERROR bind port" not in self.output:
                return False
        return False

    def start_again(self, deadline_s=60):
        """Starts the stopped server again on the port it had, as an operator's restart does, so
        that a page opened from that port finds it there again. True once it said "start"."""
        return self.start(deadline_s, self.port)

    def start(self, deadline_s, port=None):
        self.port = port if port is not None else free_port()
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
        ended = threading.Event()

        def drain(out):
            for line in iter(out.readline, b""):
                self.output += line
                if line.endswith(b"] start\r\n"):
                    started.set()
            ended.set()

        threading.Thread(target=drain, args=(self.proc.stdout,), daemon=True).start()
        deadline = time.monotonic() + deadline_s
        while not started.is_set() and not ended.is_set() and time.monotonic() < deadline:
            started.wait(0.1)
        return started.is_set() and self.proc.poll() is None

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


class Plant:
    """The demo's stand-ins of the core and db siblings (demo/plant.py of the source tree) on
    the sockets that the installation's services.json names, the journal beside the db one. With
    prints, the plant prints every payload it receives, for requests()."""

    def __init__(self, script, root, prints=False):
        services = os.path.join(root, "services")
        self.journal = os.path.join(services, "db", "journal.jsonl")
        self.args = ["/usr/bin/python3", script,
                     "--core", os.path.join(services, "core", "core.us"),
                     "--db", os.path.join(services, "db", "db.us"), "--journal", self.journal]
        if prints:
            self.args.append("--print")
        self.output = b""
        self.start()

    def start(self):
        """Starts the plant (again, after stop: on the same sockets, its journal file kept)."""
        self.proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        # Each run has its own event: the end of the previous run's output must not read as
        # this one's readiness.
        ready = self.ready = threading.Event()

        def drain(out):
            for line in iter(out.readline, b""):
                self.output += line
                if line == b"ready\n":
                    ready.set()
            ready.set()

        threading.Thread(target=drain, args=(self.proc.stdout,), daemon=True).start()

    def requests(self, method):
        """The params of every request of that method that the plant received so far, in
        arrival order, as the server sent them (a plant started with prints)."""
        found = []
        for line in self.output.splitlines():
            if not line.startswith(b"recv "):
                continue
            try:
                message = json.loads(line[5:])
            except ValueError:
                continue
            if isinstance(message, dict) and message.get("method") == method:
                found.append(message.get("params"))
        return found

    def wait_ready(self, deadline_s=30):
        return self.ready.wait(deadline_s) and self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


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


def eventually(condition, timeout=30):
    """Polls the condition until it is true; False when the deadline passes first."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.1)
    return True


class Failed(Exception):
    pass


def open_page(browser, server):
    """Opens the demo page in the browser; returns the first password that the server printed,
    once the log-in form is shown."""
    password = server.password()
    check(password is not None and len(password) == 12, "no printed password")
    browser.open_page()
    browser.navigate("http://127.0.0.1:%d/" % server.port)
    check(browser.wait_for(visible("#login")), "the log-in form is not shown", browser)
    return password


def check(ok, what, browser=None, extra=("#status", "#error")):
    """Fails with what, and the texts of the extra elements when the page can be read."""
    if ok:
        return
    if browser is not None:
        for selector in extra:
            try:
                what += "\n  %s: %r" % (selector, browser.evaluate(
                    "(() => { const e = document.querySelector(%s); return e && e.textContent; })()"
                    % js(selector)))
            except Exception as e:  # the page may be gone; the failure is what matters
                what += "\n  (%s unreadable: %s)" % (selector, e)
    raise Failed(what)


def browser_test(doc, prefix, run, with_plant=False, plant_prints=False):
    """The frame of a browser test: argv SERVER_EXECUTABLE DEMO_DIR; a copy of the demo in a
    temp folder, the plant first when asked for (printing what it receives with plant_prints),
    the server, one browser; run(browser, server,
    plant) then fails with Failed or cdp.Error. The exit status: 0 passed, 1 failed, 77 skipped
    (no Chromium on this machine)."""
    if len(sys.argv) != 3:
        print(doc)
        return 1
    if not cdp.available():
        print("skipped: no %s on this machine" % cdp.CHROMIUM)
        return SKIP
    exe, demo = sys.argv[1], sys.argv[2]
    root = tempfile.mkdtemp(prefix=prefix)
    server = Server(exe, demo, root)
    plant = Plant(os.path.join(demo, "plant.py"), root, plant_prints) if with_plant else None
    browser = None
    try:
        if plant is not None and not plant.wait_ready():
            print("the plant did not start:\n" + plant.output.decode(errors="replace"))
            return 1
        if not server.start_listening():
            print("the server did not start:\n" + server.output.decode(errors="replace"))
            return 1
        browser = cdp.Browser(os.path.join(root, "chromium.log"))
        run(browser, server, plant)
        status = server.stop()
        if status != 0:
            print("the server ended with %r:\n%s"
                  % (status, server.output.decode(errors="replace")))
            return 1
        print("passed")
        return 0
    except (Failed, cdp.Error) as e:
        print("FAILED: %s" % e)
        print("---- server output ----\n" + server.output.decode(errors="replace")[-6000:])
        if plant is not None:
            print("---- plant output ----\n" + plant.output.decode(errors="replace")[-2000:])
        log = os.path.join(root, "chromium.log")
        if os.path.exists(log):
            print("---- chromium ----\n" + open(log, errors="replace").read()[-4000:])
        return 1
    finally:
        if browser is not None:
            browser.close()
        server.stop()
        if plant is not None:
            plant.stop()
        shutil.rmtree(root, ignore_errors=True)

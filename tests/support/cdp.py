"""A headless Chromium driven over its DevTools protocol, for the tests that need a real browser.

Chromium is started with --remote-debugging-pipe: it reads commands on its descriptor 3 and
writes answers and events on its descriptor 4, each message one JSON text ended by a NUL byte.
Standard library only; run with /usr/bin/python3.
"""

import json
import os
import select
import shutil
import subprocess
import tempfile
import time

# Where Debian's package puts the browser.
CHROMIUM = "/usr/bin/chromium"


def available():
    return os.access(CHROMIUM, os.X_OK)


class Error(Exception):
    pass


class Browser:
    """One browser process with its pages (tabs), each attached in flat mode: a command names
    the session of the page in use, the last one opened or the one given to use(). Every wait
    has a deadline; a browser that stops answering fails the test."""

    def __init__(self, log_path):
        self.profile = tempfile.mkdtemp(prefix="cdp-profile-")
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()
        self._log = open(log_path, "wb")

        def descriptors():
            # The two ends may themselves lie on 3 or 4: move both out of the way first.
            r = os.dup(to_browser_r)
            w = os.dup(from_browser_w)
            os.dup2(r, 3)
            os.dup2(w, 4)

        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--user-data-dir=" + self.profile, "--remote-debugging-pipe",
             "about:blank"],
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT,
            preexec_fn=descriptors, pass_fds=(3, 4))
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._buffer = b""
        self._next_id = 1
        self.events = []  # every event seen, in order: (method, params, page session or None)
        self.session = None

    def close(self):
        try:
            if self.proc.poll() is None:
                try:
                    self.command("Browser.close", timeout=10)
                except Error:
                    pass
                try:
                    self.proc.wait(10)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
        finally:
            os.close(self._to_browser)
            os.close(self._from_browser)
            self._log.close()
            shutil.rmtree(self.profile, ignore_errors=True)

    # ---- The wire ----

    def _send(self, message):
        data = json.dumps(message).encode() + b"\0"
        while data:
            n = os.write(self._to_browser, data)
            data = data[n:]

    def _receive(self, deadline):
        """The next message, or None when the deadline passed first."""
        while b"\0" not in self._buffer:
            left = max(0.0, deadline - time.monotonic())
            ready, _, _ = select.select([self._from_browser], [], [], left)
            if not ready:
                return None
            chunk = os.read(self._from_browser, 65536)
            if not chunk:
                raise Error("the browser closed its pipe")
            self._buffer += chunk
        text, _, self._buffer = self._buffer.partition(b"\0")
        return json.loads(text)

    def command(self, method, params=None, session=True, timeout=30):
        """Sends one command (to the page unless session is False) and returns its result."""
        ident = self._next_id
        self._next_id += 1
        message = {"id": ident, "method": method, "params": params or {}}
        if session and self.session is not None:
            message["sessionId"] = self.session
        self._send(message)
        deadline = time.monotonic() + timeout
        while True:
            got = self._receive(deadline)
            if got is None:
                raise Error("no answer to %s within %d s" % (method, timeout))
            if got.get("id") == ident:
                if "error" in got:
                    raise Error("%s: %s" % (method, got["error"]))
                return got.get("result", {})
            self._keep(got)

    def _keep(self, got):
        if "method" in got:
            self.events.append((got["method"], got.get("params", {}), got.get("sessionId")))

    # ---- The page ----

    def open_page(self):
        """Opens a new page (a tab of the same browser, sharing its cookies) and uses it;
        returns its session, for use()."""
        target = self.command("Target.createTarget", {"url": "about:blank"}, session=False)
        attached = self.command("Target.attachToTarget",
                                {"targetId": target["targetId"], "flatten": True}, session=False)
        self.session = attached["sessionId"]
        for domain in ("Page", "Runtime", "Network"):
            self.command(domain + ".enable")
        return self.session

    def use(self, session):
        """The page that the next commands and waits are about."""
        self.session = session

    def navigate(self, url):
        """Opens the address and returns once the page and its scripts are loaded."""
        mark = len(self.events)
        self.command("Page.navigate", {"url": url})
        self._wait_event("Page.loadEventFired", mark)

    def reload(self):
        mark = len(self.events)
        self.command("Page.reload", {"ignoreCache": True})
        self._wait_event("Page.loadEventFired", mark)

    def _wait_event(self, method, mark, timeout=30):
        """Waits for an event of that name of the page in use after the first mark events."""
        deadline = time.monotonic() + timeout
        while not any(name == method and page == self.session
                      for name, _, page in self.events[mark:]):
            got = self._receive(deadline)
            if got is None:
                raise Error("no %s within %d s" % (method, timeout))
            self._keep(got)

    def evaluate(self, expression):
        """The value of a page expression (a promise is awaited); a thrown error fails."""
        got = self.command("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                "returnByValue": True})
        if "exceptionDetails" in got:
            raise Error("%s: %s" % (expression, got["exceptionDetails"]))
        return got["result"].get("value")

    def type_text(self, expression, text):
        """Empties the element that the expression gives, focuses it and types the text into
        it one key at a time, as a user does: a field that refuses a key drops it as it would
        drop the user's."""
        self.evaluate("(() => { const e = %s; e.value = ''; e.focus(); return true; })()"
                      % expression)
        for ch in text:
            self.command("Input.dispatchKeyEvent", {"type": "keyDown", "key": ch, "text": ch})
            self.command("Input.dispatchKeyEvent", {"type": "keyUp", "key": ch})

    def wait_for(self, expression, timeout=20):
        """Evaluates the expression until it is true; False when the deadline passes first. A
        page that is being replaced may fail an evaluation: that counts as not yet."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                if self.evaluate(expression) is True:
                    return True
            except Error:
                pass
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.1)

    def seen(self, method):
        """The params of every event of that name of the page in use received so far."""
        # Events that arrived while no command was waiting are taken in first.
        while True:
            got = self._receive(time.monotonic())
            if got is None:
                break
            self._keep(got)
        return [params for name, params, page in self.events
                if name == method and page == self.session]

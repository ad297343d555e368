"""The demo's log-in page in a real browser, against the real server on a copy of the demo.

Usage: index_page_test.py SERVER_EXECUTABLE DEMO_DIR

A first-time user's way: the printed password, the forced change, a pause longer than the
server's inactivity time-out, a reload, the log-out. Exit status 0 passed, 1 failed, 77 skipped
(no Chromium on this machine).
"""

import os
import shutil
import sys
import tempfile
import time

# The source tree stays as it is: no compiled copy of the client is written beside it.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import cdp  # noqa: E402
from installation import Failed, Server, check, fill_and_submit, text_of, visible  # noqa: E402

SKIP = 77
# Longer than the demo's inactivity time-out (10 s, "inactivity_timeout" in server.js).
IDLE_S = 15
NEW_PASSWORD = "n3w-Secret"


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
        if not server.start_listening():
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

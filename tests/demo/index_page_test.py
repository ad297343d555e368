"""The demo's log-in page in a real browser, against the real server on a copy of the demo.

Usage: index_page_test.py SERVER_EXECUTABLE DEMO_DIR

A first-time user's way: the printed password, the forced change, a pause longer than the
server's inactivity time-out, a reload, the log-out, a log-in whose link ends before its answer
(the page says that the server could not be reached) and one that succeeds; then a second tab on
the same session, which goes back to the log-in form and says why when the first one logs out.
Exit status 0 passed, 1 failed, 77 skipped (no Chromium on this machine).
"""

import sys
import time

# The source tree stays as it is: no compiled copy of the helpers is written beside them.
sys.dont_write_bytecode = True
from installation import (browser_test, check, fill_and_submit, js, open_page,  # noqa: E402
                          text_of, visible)

# Longer than the demo's inactivity time-out (10 s, "inactivity_timeout" in server.js).
IDLE_S = 15
NEW_PASSWORD = "n3w-Secret"


def run(browser, server):
    password = open_page(browser, server)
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
    # The status comes before the account is read again, which hides the form.
    check(browser.wait_for("!" + visible("#changepass")), "still asked for a change", browser)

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

    # A log-in whose link ends before its answer: the page sends it cut short, which is no JSON
    # text, and the server ends the link. The page says so, and the next try goes through.
    browser.evaluate("window.sendWhole = WebSocket.prototype.send, WebSocket.prototype.send = "
                     "function (data) { return sendWhole.call(this, String(data).includes("
                     "'\"user_login\"') ? String(data).slice(0, -1) : data); }, true")
    closed = len(browser.seen("Network.webSocketClosed"))
    browser.evaluate(fill_and_submit("#login", {"login": "admin", "password": NEW_PASSWORD}))
    check(browser.wait_for("%s.startsWith('The server could not be reached')" % text_of("#error")),
          "a log-in whose link ended says nothing", browser)
    check(browser.evaluate(visible("#login")) is True, "the log-in form went away", browser)
    check(len(browser.seen("Network.webSocketClosed")) > closed, "the link did not end")
    browser.evaluate("WebSocket.prototype.send = sendWhole, true")
    browser.evaluate(fill_and_submit("#login", {"login": "admin", "password": NEW_PASSWORD}))
    check(browser.wait_for("%s && %s === 'Logged in.'" % (visible("#user"), text_of("#status"))),
          "the new password does not log in", browser)
    check(browser.evaluate(visible("#changepass")) is False, "asked for a change", browser)

    # A second tab on the same session (as a tab opened from this one keeps it): when the first
    # one logs out, the second is refused everything from then on and must not go on showing
    # "Logged in." with a Log out button.
    first = browser.session
    kept = browser.evaluate("sessionStorage.getItem('demo-session')")
    check(kept is not None, "the page keeps no session", browser)
    second = browser.open_page()
    browser.navigate("http://127.0.0.1:%d/" % server.port)
    browser.evaluate("sessionStorage.setItem('demo-session', %s), true" % js(kept))
    browser.reload()
    check(browser.wait_for("%s && %s === 'Logged in.'" % (visible("#user"), text_of("#status"))),
          "the second tab did not take the session", browser)
    browser.use(first)
    browser.evaluate("document.getElementById('logout').click(), true")
    check(browser.wait_for("%s === 'Logged out.'" % text_of("#status")),
          "the first tab did not log out", browser)
    browser.use(second)
    check(browser.wait_for("%s && %s.startsWith('The session has ended')"
                           % (visible("#login"), text_of("#status"))),
          "the second tab still shows the ended session", browser)
    check(browser.evaluate(visible("#user")) is False, "the second tab shows the account",
          browser)


def main():
    return browser_test(__doc__, "demo-page-", lambda browser, server, plant: run(browser, server))


if __name__ == "__main__":
    sys.exit(main())

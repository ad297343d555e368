"""The demo page's live data in a real browser: the real server on a copy of the demo, with the
demo's plant standing in for the core and db siblings.

Usage: live_page_test.py SERVER_EXECUTABLE DEMO_DIR

The administrator logs in (the printed password, the forced change), sees a value change on
screen, types values to write key by key (texts that are not one number are refused on the page
and reach nothing; the number typed reaches the plant as typed and comes back), acknowledges an
alarm and sees the journal entry of the acknowledgement, finds the plant's changes counted as the
signals of the system's figures and its own log-in among its notifications, and opens the
project's tree: every object with its type. The plant stops: the values are marked stale and
the journal says why. The server stops with the page open: the page keeps its session and tries
again after growing waits; the server starts again: the page is back on the same session, a
dash for each value the restarted server has not received. A write fails with 2450; the plant
starts again: the values come on the renewed subscriptions, and the marks and messages go.
Then a member of the project's viewers group, whose account the administrator makes, sees the
variables of the node open to the group alone, the project's journal with that entry, no command
where it may command nothing (a write sent all the same shows in the journal as refused, in
words), and a tree without the node denied to the group. Exit status 0 passed, 1 failed, 77
skipped (no Chromium on this machine).
"""

import json
import os
import subprocess
import sys

# The source tree stays as it is: no compiled copy of the helpers is written beside them.
sys.dont_write_bytecode = True
from installation import (browser_test, check, eventually, fill_and_submit, js,  # noqa: E402
                          open_page, text_of, visible)

NEW_PASSWORD = "n3w-Secret"
LIVE = ("#status", "#error", "#live-error")
TEMPERATURE = "P1_N1_temperature"
WRITABLE = "P1_N1_setpoint"
# The plant's alarms become active within 25 s of its start, and stay unacknowledged until
# someone acknowledges them.
ALARM_WAIT_S = 60
# The member of the demo's viewers group; its account is not shipped.
VIEWER, VIEWER_PASSWORD = "viewer", "v1ewer-Secret"
# Texts that are not one number, typed into the value to write: a decimal comma, a blank between
# digits, a second point, nothing, and numbers that a value cannot hold as typed. Each is refused
# on the page; a number field took "55,5" as 555, "12 5" as 125 and "55.5.5" as 55.55.
NOT_NUMBERS = ["55,5", "1,5", "0,75", "12 5", "55.5.5", "", "-", "0x10", "1e999", "1e-400",
               "0.1000000000000000000001"]
TYPED, TYPED_VALUE = "55.5", 55.5
# What the page shows for a value it never received.
NO_VALUE = "\u2014"
# The node open to the viewers group; the other one is denied to it.
OPEN_NODE_PREFIX, OPEN_NODE_VARS = "P1_N1_", 11


def value_of(name):
    """The shown value of the variable of that full name, null while it has no row."""
    return ("(() => { const e = document.querySelector(%s); return e && e.textContent; })()"
            % js("#vars tr[data-var='%s'] td.value" % name))


# The demo project (whose alarm counter the page shows), its objects and their types, as the
# administrator's tree shows them; the viewers group is denied the office node.
PROJECT = "/projects/demo.project"
TREE = {PROJECT: "project", PROJECT + "/groups": "groups",
        PROJECT + "/groups/viewers.group": "group", PROJECT + "/journal": "folder",
        PROJECT + "/nodes": "nodes", PROJECT + "/nodes/office.node": "node",
        PROJECT + "/nodes/plant.node": "node"}
DENIED_TO_VIEWERS = PROJECT + "/nodes/office.node"


def opened_tree(browser):
    """Opens the project tree and returns its rows as {path: type}, once the project's row is
    there."""
    browser.evaluate("document.getElementById('open-tree').click(), true")
    rows = "document.querySelector(\"#objects tr[data-path='%s']\")" % PROJECT
    check(browser.wait_for("%s !== null" % rows), "the project tree did not open", browser,
          ("#status", "#error", "#tree-error"))
    return browser.evaluate("Object.fromEntries([...document.querySelectorAll('#objects tbody tr')]"
                            ".map(tr => [tr.dataset.path, tr.dataset.type]))")


def stale_rows(table):
    return "document.querySelectorAll('#%s tbody tr.stale').length" % table


def has_value(name):
    """True once the variable's row shows a value the page received."""
    return "((v) => !!v && v !== %s)(%s)" % (js(NO_VALUE), value_of(name))


def typed_writes(browser, plant):
    """The operator types the value key by key and presses Write: each text that is not one
    number is refused in words under the form, and nothing reaches the plant; the number typed
    then reaches it exactly and comes back."""
    check(browser.wait_for("!!document.querySelector('#write option[value=%s]')" % WRITABLE),
          "%s is not offered for writing" % WRITABLE, browser, LIVE)
    form = "document.getElementById('write')"
    field = form + ".elements.value"
    press_write = form + ".querySelector('button').click(), true"
    said = "document.getElementById('write-error').textContent"
    browser.evaluate("%s.elements['var'].value = %s, true" % (form, js(WRITABLE)))
    sets_before = len(plant.requests("set"))
    for text in NOT_NUMBERS:
        browser.type_text(field, text)
        check(browser.evaluate(field + ".value") == text, "the field took %r as %r"
              % (text, browser.evaluate(field + ".value")), browser, LIVE)
        browser.evaluate(press_write)
        message = browser.evaluate(said)
        check(browser.evaluate(visible("#write-error")) is True and
              (text in message if text else message == "Type the value to write."),
              "%r is not refused in words: %r" % (text, message), browser, LIVE)
        check(browser.evaluate(field + ".value") == text, "the refused text left the field",
              browser, LIVE)
    browser.type_text(field, TYPED)
    check(browser.evaluate(said) == "", "typing did not clear the refusal", browser, LIVE)
    browser.evaluate(press_write)
    check(browser.wait_for("%s === %s" % (value_of(WRITABLE), js(TYPED))),
          "the written %s did not come back" % WRITABLE, browser, LIVE)
    check(eventually(lambda: len(plant.requests("set")) > sets_before),
          "the plant did not receive the write")
    sent = [(p.get("var"), p.get("value")) for p in plant.requests("set")[sets_before:]]
    check(sent == [(WRITABLE, TYPED_VALUE)] and isinstance(sent[0][1], float),
          "the plant received the writes %r, not %s = %s alone" % (sent, WRITABLE, TYPED))
    check(browser.evaluate(said) == "" and browser.evaluate(field + ".value") == "",
          "the written value stays in the form", browser, LIVE + ("#write-error",))


def plant_stopped(browser, plant):
    """The plant stops: the values are marked stale, each with the time of its last change, and
    the journal says why it cannot be read."""
    check(browser.evaluate(stale_rows("vars")) == 0, "values marked stale while the plant runs",
          browser, LIVE)
    plant.stop()
    check(browser.wait_for("%s && %s === 20" % (visible("#live-state"), stale_rows("vars")),
                           timeout=60),
          "the values of the stopped plant are not marked stale", browser, LIVE + ("#live-state",))
    check(browser.evaluate(stale_rows("alarms")) == browser.evaluate(
        "document.querySelectorAll('#alarms tbody tr').length"), "alarm states not marked stale",
          browser, LIVE)
    # The last value stays, with the time of its last change beside it.
    time_cell = ("document.querySelector(\"#vars tr[data-var='%s'] td:last-child\").textContent"
                 % TEMPERATURE)
    check(browser.evaluate(has_value(TEMPERATURE)) is True and
          browser.evaluate(time_cell) != "", "the stale row lost its value or its time", browser,
          LIVE)
    check(browser.wait_for("%s.includes('2450')" % text_of("#journal-error")),
          "the journal does not say why it cannot be read", browser, LIVE + ("#journal-error",))


def server_restart(browser, server):
    """The server stops with the page open: the page keeps its session and tries again after
    1, 2, 4 ... s; the server starts again (the plant still stopped): the page is bound to the
    same session without a new log-in, and shows a dash for every value, since the restarted
    server has received none."""
    saved = "sessionStorage.getItem('demo-session')"
    token = browser.evaluate(saved)
    check(token is not None, "no session kept in the tab", browser)
    # Every status line the page shows, in order, however briefly.
    browser.evaluate("window.statuses = [], new MutationObserver(() => "
                     "statuses.push(document.getElementById('status').textContent))"
                     ".observe(document.getElementById('status'), "
                     "{childList: true, characterData: true, subtree: true}), true")
    check(server.stop() == 0, "the server did not stop cleanly")
    waits = ("statuses.filter(s => s.includes('trying again in'))"
             ".map(s => s.match(/in (\\d+) s/)[1])")
    check(browser.wait_for("JSON.stringify(%s.slice(0, 3)) === '[\"1\",\"2\",\"4\"]'" % waits,
                           timeout=60),
          "the page does not wait 1, 2, 4 s between its attempts: %r"
          % browser.evaluate("statuses"), browser)
    check(browser.evaluate(visible("#login")) is False, "the page asks for a log-in", browser)
    check(browser.evaluate(saved) == token, "the page dropped its token", browser)
    check(browser.evaluate(visible("#live-state")) is True and
          browser.evaluate(stale_rows("vars")) == 20,
          "the values are not marked stale while the server is down", browser, LIVE)

    check(server.start_again(), "the server did not start again on its port")
    check(browser.wait_for("%s === 'Logged in.' && %s" % (text_of("#status"), visible("#live")),
                           timeout=60),
          "the page did not come back to the restarted server", browser, LIVE)
    check(browser.evaluate(visible("#login")) is False, "the page asks for a log-in", browser)
    check(browser.evaluate(saved) == token, "the page changed its token", browser)
    dashes = ("[...document.querySelectorAll('#vars tbody td.value')]"
              ".every(td => td.textContent === %s)" % js(NO_VALUE))
    check(browser.wait_for("document.querySelectorAll('#vars tbody tr').length === 20 && "
                           + dashes),
          "values never received are not shown as a dash", browser, LIVE)


def plant_started(browser, plant):
    """While the plant is stopped a write fails with 2450; the plant starts again: the values
    come on the subscriptions the page made on its new connection, and the stale marks and the
    messages of the outage go."""
    check(browser.wait_for("!!document.querySelector('#write option[value=%s]')" % WRITABLE),
          "%s is not offered for writing" % WRITABLE, browser, LIVE)
    browser.evaluate(fill_and_submit("#write", {"var": WRITABLE, "value": "71.5"}))
    check(browser.wait_for("%s.startsWith('Error 2450') && %s === 20"
                           % (text_of("#live-error"), stale_rows("vars"))),
          "a write to the stopped plant does not fail with 2450, marking the values", browser,
          LIVE + ("#live-state",))
    check(browser.wait_for("%s.includes('2450')" % text_of("#journal-error")),
          "the journal does not say why it cannot be read", browser, LIVE + ("#journal-error",))

    plant.start()
    check(plant.wait_ready(), "the plant did not start again")
    check(browser.wait_for("!%s && %s === 0 && %s === 0" % (visible("#live-state"),
                                                           stale_rows("vars"),
                                                           stale_rows("alarms")), timeout=60),
          "the stale marks stay after the plant came back", browser, LIVE + ("#live-state",))
    check(browser.wait_for("%s === '' && %s === ''" % (text_of("#live-error"),
                                                       text_of("#journal-error"))),
          "the messages of the outage stay after the plant came back", browser,
          LIVE + ("#journal-error",))
    check(browser.wait_for(has_value(TEMPERATURE)), "no value after the plant came back",
          browser, LIVE)
    first = browser.evaluate(value_of(TEMPERATURE))
    check(browser.wait_for("%s !== %s" % (value_of(TEMPERATURE), js(first))),
          "%s does not move after the plant came back" % TEMPERATURE, browser, LIVE)
    check(browser.wait_for("document.querySelectorAll('#journal tbody tr').length > 0"),
          "no journal after the plant came back", browser, LIVE + ("#journal-error",))


def run(browser, server, plant):
    password = open_page(browser, server)
    browser.evaluate(fill_and_submit("#login", {"login": "admin", "password": password}))
    check(browser.wait_for(visible("#changepass")), "no forced password change", browser)
    browser.evaluate(fill_and_submit("#changepass", {"first": NEW_PASSWORD,
                                                     "second": NEW_PASSWORD}))

    # The variables are listed and their values arrive; one of them moves every second.
    check(browser.wait_for(visible("#live")), "no live data after the log-in", browser, LIVE)
    count = browser.evaluate("document.querySelectorAll('#vars tbody tr').length")
    check(count == 20, "the page lists %r variables, not the plant's 20" % count, browser, LIVE)
    check(browser.wait_for(has_value(TEMPERATURE)), "no value of %s" % TEMPERATURE, browser,
          LIVE)
    first = browser.evaluate(value_of(TEMPERATURE))
    check(browser.wait_for("%s !== %s" % (value_of(TEMPERATURE), js(first))),
          "%s stays at %s" % (TEMPERATURE, first), browser, LIVE)

    # A write reaches the core as typed and comes back as an update; what is no number does not.
    typed_writes(browser, plant)

    # An unacknowledged alarm: acknowledged from the page, it is so on screen and in the journal.
    unack = "document.querySelector('#alarms tr.unack')"
    check(browser.wait_for("%s !== null" % unack, timeout=ALARM_WAIT_S),
          "no unacknowledged alarm", browser, LIVE)
    alarm = browser.evaluate("%s.dataset.var" % unack)
    row = "#alarms tr[data-var=%s]" % alarm
    # The project's alarm counter counts it, as the "alarms" subscription pushes it.
    counter = "#counters tr[data-path='%s'] td.au" % PROJECT
    check(browser.wait_for("(document.querySelector(%s) || {}).textContent > '0'" % js(counter)),
          "the project's counter shows no active unacknowledged alarm", browser,
          LIVE + ("#counters",))
    browser.evaluate("document.querySelector('%s button.ack').click(), true" % row)
    check(browser.wait_for("!document.querySelector('%s').classList.contains('unack')" % row),
          "%s is still unacknowledged" % alarm, browser, LIVE)
    entry = "#journal tr[data-event='5003'][data-var=%s]" % alarm
    check(browser.wait_for("document.querySelector(\"%s\") !== null" % entry),
          "no journal entry of the acknowledgement of %s" % alarm, browser, LIVE)
    # The db stand-in has it in its file, as the server sent it.
    with open(plant.journal, encoding="utf-8") as f:
        records = [json.loads(line) for line in f]
    acks = [r for r in records if r.get("event") == 5003 and r.get("gvar") == alarm]
    check(len(acks) == 1 and acks[0].get("executor") == "admin" and acks[0].get("error") == 0,
          "the journal file holds %r" % acks)

    # The plant's core answers the server's statistics polls: its changes are the signals.
    check(browser.wait_for("call('system_info').then(i => i.signals > 0)"),
          "system_info counts no signals of the core: %r"
          % browser.evaluate("call('system_info').catch(e => e)"), browser, LIVE)
    # The db keeps the notification of the administrator's log-in and answers it back.
    notes = "call('user_notifications', {})"
    check(browser.wait_for("%s.then(n => n.some(e => e.user === 'admin' && e.type === 1))"
                           % notes),
          "the administrator's notifications are %r" % browser.evaluate("%s.catch(e => e)" % notes),
          browser, LIVE)

    # The project tree, read through the database's read methods, with every object's type.
    shown = opened_tree(browser)
    check(all(shown.get(path) == kind for path, kind in TREE.items()),
          "the administrator's tree is %r" % shown, browser)

    # Commands are offered where the account may command.
    check(browser.evaluate(visible("#write-section")) is True and
          browser.evaluate("document.querySelectorAll('#alarms button.ack').length") == 2,
          "the administrator is not offered the commands", browser, LIVE)

    plant_stopped(browser, plant)
    server_restart(browser, server)
    plant_started(browser, plant)

    # A viewer reads the project's journal: the page asks for it by the project's title.
    made = browser.evaluate("call('user_create', {login: %s, password: %s})"
                            % (js(VIEWER), js(VIEWER_PASSWORD)))
    check(made is True, "the viewer's account was not made: %r" % made, browser, LIVE)
    browser.evaluate("document.getElementById('logout').click(), true")
    check(browser.wait_for(visible("#login")), "the log-out did not show the log-in form",
          browser)
    browser.evaluate(fill_and_submit("#login", {"login": VIEWER, "password": VIEWER_PASSWORD}))
    check(browser.wait_for(visible("#live")), "no live data for the viewer", browser, LIVE)
    shown = browser.evaluate("[...document.querySelectorAll('#vars tbody tr')]"
                             ".map(tr => tr.dataset.var)")
    check(len(shown) == OPEN_NODE_VARS and all(v.startswith(OPEN_NODE_PREFIX) for v in shown),
          "the viewer is shown %r" % shown, browser, LIVE)
    check(browser.wait_for("document.querySelector(\"%s\") !== null" % entry),
          "the viewer sees no journal entry of the acknowledgement of %s" % alarm, browser,
          LIVE + ("#journal",))

    # The viewer may command nothing: no write form, no alarm buttons, but its alarm is shown.
    check(browser.wait_for("document.querySelectorAll('#alarms tbody tr').length === 1"),
          "the viewer's alarm is not shown", browser, LIVE)
    check(browser.evaluate(visible("#write-section")) is False,
          "the viewer is offered the write form", browser, LIVE)
    check(browser.evaluate("document.querySelectorAll('#alarms button').length") == 0,
          "the viewer is offered alarm buttons", browser, LIVE)
    # A command sent all the same is refused, and the journal shows it as refused, in words.
    code = browser.evaluate("call('var_set', {var: %s, value: 1}).then(() => 0, e => e.code)"
                            % js(WRITABLE))
    check(code == 5044, "the viewer's write was answered %r" % code, browser, LIVE)
    refused = "#journal tr.refused[data-event='5001'][data-var=%s]" % WRITABLE
    check(browser.wait_for("document.querySelector(\"%s\") !== null" % refused),
          "no refused entry of the viewer's write", browser, LIVE + ("#journal",))
    cells = browser.evaluate("[...document.querySelector(\"%s\").cells].map(c => c.textContent)"
                             % refused)
    check(cells[1] == "Variable write refused" and cells[5] == VIEWER and
          cells[6] == "Error 5044: this account may not command this object",
          "the refused entry reads %r" % cells, browser, LIVE)

    # The viewer's tree: the node denied to its group is left out, the rest is there.
    shown = opened_tree(browser)
    check(DENIED_TO_VIEWERS not in shown and
          shown.get(PROJECT + "/nodes/plant.node") == "node",
          "the viewer's tree is %r" % shown, browser)


def main():
    # The demo's vars file is the plant's own: a plant changed without it fails here first.
    if len(sys.argv) == 3:
        demo = sys.argv[2]
        made = subprocess.run(["/usr/bin/python3", os.path.join(demo, "plant.py"), "--vars"],
                              capture_output=True)
        with open(os.path.join(demo, "data", "vars", "server.json"), "rb") as f:
            if made.returncode != 0 or made.stdout != f.read():
                print("FAILED: demo/data/vars/server.json is not what plant.py --vars writes")
                return 1
    return browser_test(__doc__, "demo-live-", run, with_plant=True, plant_prints=True)


if __name__ == "__main__":
    sys.exit(main())

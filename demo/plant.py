"""The demo's stand-ins of the core and db siblings: a small plant and a journal file.

    plant.py --core PATH --db PATH --journal FILE [--print]
                                                    serves both sockets until SIGTERM (or SIGINT
                                                    when started from a terminal)
    plant.py --vars                                 prints the server's vars file of this plant

It prints "ready" once both sockets listen, and with --print one line "recv <payload>" per
payload received on either socket, as sibling.py does (what the server sent, as it came). The
links speak JSON-RPC 2.0 over BNRY frames (the link code of tests/support/sibling.py, which is
imported from the source tree).

The core side computes one project with two nodes and twenty variables, once a second. A peer
that subscribes to the event "update" with options {"signature", "sn", "vars": [core indexes]}
gets, after the answer, a snapshot of those variables and then every change of them, as the data
{"sn", "time", "changes": [[core index, ms since the previous change, value, error, payload]...]}
("sn" is the one of the peer's latest subscribe). "unsubscribe" with "vars" drops those, without
options all of them. Two variables are alarms: their value holds the class in bits 0-1, "active"
in bit 2 and "unacknowledged" in bit 3, and every alarm event carries the payload
{"ac", "tm", "cl", "sd"[, "us", "ip"]} with the actions 1 activation, 2 deactivation,
3 acknowledge, 4 unacknowledge, 5 shelve, 6 unshelve ("sd" 1 while shelved). "set" with
{"var": full name, "value", "alarm": 0} writes a writable variable; with "alarm": 1 the values
257 to 260 acknowledge, unacknowledge, shelve (for "sh" seconds from the payload, 0 for ever) and
unshelve an alarm. Every write is answered true and then sent as a change. "info" answers
{"vars": 20, "changes": the changes made since the start}.

The db side appends every "journal_write" record to the JSON-lines file and answers
"journal_read" {"filter", "limit"} with the newest records first (at most "limit", default 50),
keeping those whose members match every element [key, "LIKE" or "=", [value]] of "filter"
("%" in a LIKE value matches any text). The notifications are kept in memory and answered as the
db table of sibling.py answers them ("notification_write", "notification_read",
"notification_watch"). Any other method is answered -32601.
"""

import argparse
import collections
import json
import math
import os
import signal
import socket
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
import sibling  # noqa: E402

SIGNATURE = "demo-plant-1"
PROJECT = "/projects/demo.project"
# (name, path, tags) of the node rows; a variable's full name is its node's name, "_" and its
# short name.
NODES = [("P1_N1", PROJECT + "/nodes/plant.node", "plant"),
         ("P1_N2", PROJECT + "/nodes/office.node", "office")]

ACTIVATE, DEACTIVATE, ACK, UNACK, SHELVE, UNSHELVE = 1, 2, 3, 4, 5, 6
COMMANDS = {257: ACK, 258: UNACK, 259: SHELVE, 260: UNSHELVE}


class Var:
    """One variable of the plant; its core index is its place in VARS."""

    def __init__(self, node, short, description, unit="", decimals=1, writable=False, trend=1,
                 alarm_class=None, initial=0.0):
        self.node = node
        self.short = short
        self.name = NODES[node][0] + "_" + short
        self.description = description
        self.unit = unit
        self.decimals = decimals
        self.writable = writable
        self.trend = trend
        self.alarm_class = alarm_class
        self.value = initial
        self.time = 0
        self.payload = None


VARS = [
    Var(0, "temperature", "Boiler temperature", "°C"),
    Var(0, "setpoint", "Boiler temperature set-point", "°C", writable=True, initial=78.0),
    Var(0, "pressure", "Boiler pressure", "bar", decimals=2),
    Var(0, "level", "Tank level", "%"),
    Var(0, "flow", "Water flow", "m³/h", decimals=2),
    Var(0, "pump_on", "Circulation pump on", decimals=0, writable=True, trend=0, initial=1.0),
    Var(0, "pump_speed", "Circulation pump speed", "rpm", decimals=0),
    Var(0, "valve", "Mixing valve position", "%", decimals=0),
    Var(0, "energy", "Boiler energy", "kWh", decimals=2),
    Var(0, "running_hours", "Boiler running hours", "h", decimals=3),
    Var(0, "temp_high", "Boiler temperature high", decimals=0, trend=0, alarm_class=3),
    Var(1, "room_temp", "Room temperature", "°C"),
    Var(1, "heating_setpoint", "Room heating set-point", "°C", writable=True, initial=21.0),
    Var(1, "humidity", "Relative humidity", "%", decimals=0),
    Var(1, "co2", "CO₂ concentration", "ppm", decimals=0),
    Var(1, "lights", "Lights on", decimals=0, writable=True, trend=0),
    Var(1, "power", "Electric power", "kW", decimals=2),
    Var(1, "occupancy", "People in the office", decimals=0, trend=0),
    Var(1, "outdoor_temp", "Outdoor temperature", "°C"),
    Var(1, "door_open", "Office door open", decimals=0, trend=0, alarm_class=1),
]
BY_NAME = {v.name: i for i, v in enumerate(VARS)}


def now_ms():
    return int(time.time() * 1000)


def vars_file():
    """The server's vars file of this plant, as the builder would write it."""
    node_keys = ["name", "path", "tags", "gateway", "status_var", "params"]
    var_keys = ["name", "nodeid", "varid", "description", "unit", "round", "readonly", "trend",
                "physical", "alarm", "sound"]
    nodes = [[name, path, tags, {}, {}, {}] for name, path, tags in NODES]
    rows = []
    for index, v in enumerate(VARS):
        alarm = v.alarm_class is not None
        rows.append([v.name, v.node, index, v.description, v.unit or {}, v.decimals,
                     0 if v.writable else 1, v.trend, 1, 1 if alarm else 0, 2 if alarm else {}])

    def lines(items):
        return ",\n".join("   " + json.dumps(i, ensure_ascii=False) for i in items)

    # One row a line, so that a reader (and a diff) sees each variable whole.
    return ('{\n "signature": %s,\n "keys": {\n  "nodes": %s,\n  "vars": %s\n },\n'
            ' "rows": {\n  "nodes": [\n%s\n  ],\n  "vars": [\n%s\n  ]\n }\n}\n'
            % (json.dumps(SIGNATURE), json.dumps(node_keys), json.dumps(var_keys), lines(nodes),
               lines(rows)))


class Alarm:
    def __init__(self, var, start_ms):
        self.var = var
        self.active = False
        self.unack = False
        self.shelved_until = None  # ms, math.inf for ever; None while not shelved
        self.event(DEACTIVATE, start_ms)

    def event(self, action, at, user=None, ip=None):
        state = self.var.alarm_class | (4 if self.active else 0) | (8 if self.unack else 0)
        self.var.value = float(state)
        payload = {"ac": action, "tm": at, "cl": self.var.alarm_class,
                   "sd": 1 if self.shelved_until is not None else 0}
        if user is not None:
            payload["us"] = user
            payload["ip"] = ip if ip is not None else ""
        self.var.payload = payload
        self.var.time = at

    def condition(self, active, at):
        if active == self.active:
            return False
        self.active = active
        if active:
            self.unack = True
        self.event(ACTIVATE if active else DEACTIVATE, at)
        return True

    def command(self, action, at, payload):
        """Carries out an alarm command; False when it changes nothing (an acknowledgement of
        an acknowledged alarm, say), which makes no alarm event."""
        user, ip = payload.get("us"), payload.get("ip")
        if (action == ACK and not self.unack) or (action == UNACK and self.unack) or \
                (action == UNSHELVE and self.shelved_until is None):
            return False
        if action == ACK:
            self.unack = False
        elif action == UNACK:
            self.unack = True
        elif action == SHELVE:
            seconds = payload.get("sh")
            seconds = seconds if isinstance(seconds, (int, float)) and math.isfinite(seconds) else 0
            self.shelved_until = at + seconds * 1000 if seconds > 0 else math.inf
        elif action == UNSHELVE:
            self.shelved_until = None
        self.event(action, at, user if isinstance(user, str) else None,
                   ip if isinstance(ip, str) else None)
        return True


class Plant:
    """The process: every second each variable takes its new value; a variable whose value
    changed (at its decimals) is a change."""

    def __init__(self):
        self.start = time.monotonic()
        start_ms = now_ms()
        for v in VARS:
            v.time = start_ms
        self.alarms = {i: Alarm(v, start_ms) for i, v in enumerate(VARS)
                       if v.alarm_class is not None}
        self.step(start_ms)

    def step(self, at):
        """Computes the values of this second; returns the core indexes that changed."""
        t = time.monotonic() - self.start
        pump = VARS[BY_NAME["P1_N1_pump_on"]].value != 0
        setpoint = VARS[BY_NAME["P1_N1_setpoint"]].value
        lights = VARS[BY_NAME["P1_N2_lights"]].value != 0
        heating = VARS[BY_NAME["P1_N2_heating_setpoint"]].value
        temperature = setpoint + 8 * math.sin(2 * math.pi * t / 40) + 0.4 * math.sin(t * 1.7)
        occupancy = round(6 + 5 * math.sin(2 * math.pi * t / 300))
        computed = {
            "P1_N1_temperature": temperature,
            "P1_N1_pressure": 1.8 + 0.02 * (temperature - 60) + 0.05 * math.sin(t / 3),
            "P1_N1_level": 62 + 15 * math.sin(2 * math.pi * t / 180),
            "P1_N1_flow": (12.5 + 1.5 * math.sin(t / 7)) if pump else 0.0,
            "P1_N1_pump_speed": (1450 + 30 * math.sin(t / 5)) if pump else 0.0,
            "P1_N1_valve": 50 + 40 * math.sin(2 * math.pi * t / 90),
            "P1_N1_energy": 1200 + t * 0.035,
            "P1_N1_running_hours": 8760 + t / 3600,
            "P1_N2_room_temp": heating + 0.8 * math.sin(2 * math.pi * t / 120),
            "P1_N2_humidity": 45 + 6 * math.sin(2 * math.pi * t / 200),
            "P1_N2_co2": 450 + 60 * occupancy + 30 * math.sin(t / 11),
            "P1_N2_power": (1.2 if lights else 0.3) + 0.25 * occupancy + 0.1 * math.sin(t / 2),
            "P1_N2_occupancy": occupancy,
            "P1_N2_outdoor_temp": 4 + 3 * math.sin(2 * math.pi * t / 600),
        }
        changed = []
        for name, value in computed.items():
            index = BY_NAME[name]
            v = VARS[index]
            value = round(value, v.decimals)
            if value != v.value:
                v.value = value
                v.time = at
                changed.append(index)
        # The two alarms: the boiler runs too hot for part of each of its swings, and the door
        # is opened for eight seconds out of every twenty-five.
        for index, active in ((BY_NAME["P1_N1_temp_high"], temperature > setpoint + 6),
                              (BY_NAME["P1_N2_door_open"], t % 25 >= 17)):
            alarm = self.alarms[index]
            if alarm.shelved_until is not None and at >= alarm.shelved_until:
                alarm.command(UNSHELVE, at, {})
                changed.append(index)
            if alarm.condition(active, at):
                changed.append(index)
        return changed

    def write(self, params):
        """The answer to "set": (result, error, changed index or None)."""
        index = BY_NAME.get(params.get("var"))
        value = params.get("value")
        if index is None:
            return None, {"code": 4001, "message": "no such variable"}, None
        if not isinstance(value, (int, float)) or isinstance(value, bool) or \
                not math.isfinite(value):
            return None, {"code": -32602, "message": "the value is not a number"}, None
        v = VARS[index]
        at = now_ms()
        if params.get("alarm"):
            action = COMMANDS.get(int(value)) if value == int(value) else None
            if index not in self.alarms or action is None:
                return None, {"code": -32602, "message": "not an alarm command"}, None
            payload = params.get("payload")
            changed = self.alarms[index].command(action, at,
                                                 payload if isinstance(payload, dict) else {})
            return True, None, index if changed else None
        if not v.writable:
            return None, {"code": 4002, "message": "the variable is read-only"}, None
        v.value = round(float(value), v.decimals)
        v.time = at
        return True, None, index


class Journal:
    """The db side: the records in a JSON-lines file, the newest kept at hand."""

    KEEP = 2000

    def __init__(self, path):
        self.path = path
        self.records = collections.deque(maxlen=self.KEEP)
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                for line in f:
                    try:
                        self.records.append(json.loads(line))
                    except ValueError:
                        pass
        self.file = open(path, "a", encoding="utf-8")

    def write(self, record):
        if not isinstance(record, dict):
            return
        self.records.append(record)
        self.file.write(json.dumps(record, ensure_ascii=False, separators=(",", ":")) + "\n")
        self.file.flush()

    def read(self, params):
        return sibling.journal_read(self.records, params)


class Stand(sibling.Sibling):
    """One loop for both sockets; a link knows which of them it came in on."""

    def __init__(self, args):
        super().__init__(argparse.Namespace(listen=None, connect=None, timeout=10000,
                                            print=args.print))
        self.paths = {"core": args.core, "db": args.db}
        self.plant = Plant()
        self.journal = Journal(args.journal)
        self.next_step = time.monotonic() + 1

    def start(self):
        for role, path in self.paths.items():
            os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
            if os.path.exists(path):
                os.unlink(path)
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listener.bind(path)
            listener.listen(16)
            listener.setblocking(False)
            self.sel.register(listener, sibling.selectors.EVENT_READ, role)
        print("ready", flush=True)

    def stop(self):
        for path in self.paths.values():
            if os.path.exists(path):
                os.unlink(path)

    def run(self):
        while self.running:
            for key, mask in self.sel.select(timeout=self.tick()):
                if isinstance(key.data, str):
                    sock, _ = key.fileobj.accept()
                    self.add(sock, accepted=True)
                    self.links[-1].role = key.data
                    self.links[-1].vars = []
                    self.links[-1].sn = 0
                    continue
                link = key.data
                if mask & sibling.selectors.EVENT_READ:
                    self.read(link)
                if mask & sibling.selectors.EVENT_WRITE and not link.closed:
                    self.flush(link)

    def tick(self):
        wait = super().tick()
        now = time.monotonic()
        if now >= self.next_step:
            self.publish_changes(self.plant.step(now_ms()))
            # Steps keep to whole seconds from the start, however long one took.
            self.next_step += max(1, math.floor(now - self.next_step) + 1)
        left = max(0.0, self.next_step - time.monotonic())
        return left if wait is None else min(wait, left)

    # ---- core ----

    def send_update(self, link, indexes):
        """One "update" notification of those variables that the link holds, oldest first."""
        held = [i for i in dict.fromkeys(indexes) if i in link.vars]
        if not held:
            return
        held.sort(key=lambda i: VARS[i].time)
        base = VARS[held[0]].time
        changes, last = [], base
        for i in held:
            v = VARS[i]
            value = int(v.value) if v.value == int(v.value) else v.value
            change = [i, v.time - last, value, 0]
            if v.payload is not None:
                change.append(v.payload)
            changes.append(change)
            last = v.time
        note = {"event": "update", "data": {"sn": link.sn, "time": base, "changes": changes}}
        link.send_json({"jsonrpc": "2.0", "method": "subscription", "params": note})
        self.flush(link)

    def publish_changes(self, indexes):
        self.core_changes += len(set(indexes))
        for link in list(self.links):
            if getattr(link, "role", None) == "core" and indexes:
                self.send_update(link, indexes)

    @staticmethod
    def indexes(options):
        wanted = options.get("vars") if isinstance(options, dict) else None
        if not isinstance(wanted, list):
            return []
        return [i for i in wanted
                if isinstance(i, int) and not isinstance(i, bool) and 0 <= i < len(VARS)]

    def core_request(self, link, req):
        method, params = req.get("method"), req.get("params")
        params = params if isinstance(params, dict) else {}
        if method in ("subscribe", "unsubscribe"):
            event = params.get("event")
            if event not in ("update", None) and event != ["update"]:
                link.answer(req, error={"code": 2452, "message": "no such event"})
                return
            options = params.get("options")
            asked = self.indexes(options)
            link.answer(req, result={"events": ["update"]})
            if method == "subscribe":
                if isinstance(options, dict) and options.get("signature") not in (None, SIGNATURE):
                    print("core: the peer's signature %r is not the plant's %r"
                          % (options.get("signature"), SIGNATURE), file=sys.stderr, flush=True)
                if isinstance(options, dict) and isinstance(options.get("sn"), int):
                    link.sn = options["sn"]
                link.vars += [i for i in asked if i not in link.vars]
                self.send_update(link, asked)
            elif options is None:
                link.vars = []
            else:
                link.vars = [i for i in link.vars if i not in asked]
        elif method == "set":
            result, error, changed = self.plant.write(params)
            if error is not None:
                link.answer(req, error=error)
                return
            link.answer(req, result=result)
            if changed is not None:
                self.publish_changes([changed])
        elif method == "info":
            link.answer(req, result={"vars": len(VARS), "changes": self.core_changes})
        else:
            link.answer(req, error={"code": -32601, "message": "Method not found"})

    # ---- db ----

    def db_request(self, link, req):
        method, params = req.get("method"), req.get("params")
        if method == "journal_write":
            self.journal.write(params)
            link.answer(req, result=True)
        elif method == "journal_read":
            link.answer(req, result=self.journal.read(params))
        elif method in sibling.BEHAVIOURS["db"]:
            link.answer(req, **sibling.BEHAVIOURS["db"][method](self, params))
        else:
            link.answer(req, error={"code": -32601, "message": "Method not found"})

    def request(self, link, req, text):
        if link.role == "core":
            self.core_request(link, req)
        else:
            self.db_request(link, req)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vars", action="store_true")
    parser.add_argument("--core")
    parser.add_argument("--db")
    parser.add_argument("--journal")
    parser.add_argument("--print", action="store_true")
    args = parser.parse_args()
    if args.vars:
        sys.stdout.write(vars_file())
        return 0
    if not (args.core and args.db and args.journal):
        parser.error("--core, --db and --journal are needed")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    stand = Stand(args)
    try:
        stand.start()
        stand.run()
    except KeyboardInterrupt:
        pass
    finally:
        stand.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())

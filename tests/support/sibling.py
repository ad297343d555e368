"""Stand-in sibling service for the tests: JSON-RPC 2.0 over BNRY frames on a unix socket.

Written from the wire format alone. A frame is b"BNRY" and a big-endian 32-bit word W: 0 is a
ping, a set top bit a service command ((W >> 24) & 0xF, data W & 0xFFFFFF; command 0 asks the
receiver to ping every data ms), anything else the length of the payload that follows. The
accepting side echoes pings and pings at the interval its peer asked for; the connecting side
announces a third of its time-out and answers no ping.

    sibling.py --listen PATH [--print] [--service NAME ...]
                                            accept connections on PATH
    sibling.py --connect PATH [--timeout MS] [--print] [--service NAME ...]
    sibling.py --http PORT                  the HTTP side a sibling offers behind the proxy
    sibling.py --calendar PORT --cert PEM --key PEM --reply FILE
                                            a calendar web service over TLS
    sibling.py --spawner                    starts the others on request, see below

It prints "ready" once listening or connected (with --http and --calendar "ready PORT", the port
it took, which the system chose when PORT is 0), and with --print one line "recv <payload>" per
payload received. It ends on SIGTERM or, when connecting, when the peer hangs up.

With --spawner it takes requests on its standard input, a SOCK_SEQPACKET socket, and answers
each with one packet, so that a test program pays for the interpreter's start once rather than
once per stand-in. A request is its fields joined by NUL bytes:
  spawn, CWD, N, N arguments, then the environment as NAME=VALUE fields, with the write end of
            a pipe attached (SCM_RIGHTS): a fork of this process becomes the stand-in those
            arguments start, in that folder and environment, printing to that pipe; answer: its
            pid, or -1
  wait, PID waits until that stand-in has ended (it stays a zombie until then, so that its pid
            names it); answer: its status as waitpid gives it, or -1
When its input ends (the test program ended) it stops the stand-ins still running, and ends.

Methods it answers (the cues of the tests):
  echo              result = params (null without)
  fail              error = params, as given
  hold              no answer until a "release"
  release           answers the held requests with result = their params, in arrival order or,
                    with params {"reverse": true}, newest first; then result = their count
  drop              never answered
  answer_and_close  result = params, then the connection is closed at once
  close             the connection is closed without an answer
  send              params {"frames": [text, ...]}: each text goes out as one frame, as it stands;
                    then result = true
  inbox             result = the messages received since the last inbox that were no requests
                    (answers and notifications as objects, other payloads as {"raw": text})
  stats             result = {"pings": pings received, "commands": [[command, data], ...]}
  subscribe         params {"event", "id", "options"}: the link subscribes to the event under the id
                    (again: kept once); result = {"events": [event]}. Options {"refuse": error}
                    answer that error instead, options {"hold": true} leave it unanswered
  unsubscribe       params {"event", "id"}: ends the link's subscriptions of the event (any for
                    null) and the id (any when absent); result = {"events": [event]}
  subscriptions     result = the link's subscriptions, [[event, id], ...] in the order made
  subscription_log  result = every "subscribe" and "unsubscribe" the link received since the last
                    look, [[method, params text as received], ...] in arrival order (what a core
                    service learns of the variables wanted, options and all)
  publish           params {"event", "data", "raw", "close", "error"}: one "subscription"
                    notification to every subscription of the event on every link, with "data"
                    or, with "raw", that text as the data as it stands (for data no JSON encoder
                    writes, such as a decimal comma); with close, "close": true and "error"; a
                    close ends them; result = notifications sent
  ask               params {"method", "params"}: the link sends that request to its peer, under the
                    id "ask<n>" (n counts per link from 1); result = the id. The answer lands in the
                    inbox; with --print the peer's "subscription" notifications show as they came
  texts             result = the texts of the payloads received since the last look that carried
                    no request, exactly as they came (an object with a repeated key keeps both)
  requests          result = the texts of the payloads that carried the requests of any other
                    method since the last look (what a db service would store), in arrival order
  script            params {"method", "result"}: later requests of that other method are still
                    kept for "requests" but answered with that result instead of an error; with
                    "error" instead they are answered with that error, and with {"hold": true}
                    they are left unanswered (a core that never answers a write)
  async             the exec service's job: params {"command", "payload"}. Answered at once with
                    result = true (or as a "script" of "async" says: its error, or no answer with
                    "hold"); then the command runs without a shell, split as a POSIX shell would
                    split it (single quotes keep a word whole), with stdout and stderr as one text.
                    When it ends, every subscription of "async" on every link gets the data
                    {"code": its exit status (-N for signal N), "output": that text, "payload":
                    the request's payload as it came}; a command that cannot start ends at once
                    with code 127 and the reason as output
  async_hold        params {"hold": bool, "jobs": bool}: while held, the "async" events of jobs
                    that end wait; releasing sends the waiting ones in the order their jobs ended.
                    With "jobs" true the commands of new jobs wait too, unstarted (their requests
                    are answered as ever); "jobs" false (or absent) starts the waiting ones in
                    arrival order, after any events released. result = the number sent, or, when
                    holding, the number of ended jobs waiting
  async_jobs        result = the jobs started since the last look, in the order started, each
                    {"argv": the command split as it is run, "payload": the payload as it came}
Any other method gets the error -32601 "Method not found".

As a drv_gateway service (the field gateways' sibling) it also answers:
  gateway_report    params {"gateways": [state, ...]}: the states, each an object with a "mac",
                    become the gateways it serves, and go out as the data of one "info"
                    notification to every "info" subscription; result = notifications sent
  gateway_log_line  params {"mac", "data"}: one "gateway_log" notification with that data to each
                    "gateway_log" subscription whose subscribe options named that "mac" (a
                    gateway's log goes to its own watchers only); result = notifications sent
  gateway_api, gateway_reset_secret, gateway_exec, gateway_reboot
                    its own methods: kept for "requests" like any other; for the "mac" of the
                    params that a report named, result = the params as received; for any other
                    the error {"code": 404, "message": "unknown gateway"}

With --service NAME (repeatable) it also answers, as that sibling of the server would, every
request the server makes of it; a method that two chosen services share is answered by the first
named. These answers come after the cues above, are kept for "requests" like any other, and give
way to a "script" of the same method. The events the server subscribes to at each service are
taken by "subscribe" (any event is accepted) and pushed with "publish".
  db           journal_write       keeps the record (an object); result = true
               journal_read        params {"filter", "limit"}: the records kept, newest first, at
                                   most "limit" (50 without), those passing every filter element
                                   [key, "=" or "LIKE", [value]] ("%" in a LIKE value matches any
                                   text, case aside; elements of another form filter nothing)
               notification_write  keeps the record with "id" = its number from 1; result = true
               notification_read   params {"user"[, "watched"][, "from"]}: that user's records,
                                   newest first, with that "watched" and "created" >= "from"
               notification_watch  params {"user"}: sets "watched" = 1 on that user's records;
                                   result = the number changed
  core         info                result = {"vars": the distinct core indexes that the "update"
                                   subscriptions of every link name now, "changes": the changes
                                   pushed so far by "publish" of "update" data {"changes": [...]}}
               set                 result = true (what was written: "requests")
               events: "update" (subscribe options {"vars": [...]} add indexes; "unsubscribe" with
               options {"vars"} drops those and keeps the subscription, without options it ends
               the subscription and drops them all)
  builder      build_projects      result = true; the test then publishes "signal" (data
               cancel              "building_vars_started", "building_vars_finished") and "status"
               events: "status", "signal"
  exec         async               as above; events: "async"
  supervisor   info                result = {"app_count": 10, "app_runnings": 10 less the stopped,
                                   "app_errors": 0, "space_free", "space_total", "mem_usage",
                                   "mem_total" (bytes), "cpu_usage": 12.5, "cpu_usage_avg": 10.25}
               list                result = [{"name", "state": "running" or "stopped"}, ...] of the
                                   ten services server, core, db, builder, exec, drv_gateway,
                                   trends, log_viewer, script, scheduler
               start, stop,        params: a service name (a JSON string): result = true, and the
               restart             service stops (stop) or runs (start, restart); any other name
                                   gets the error {"code": 404, "message": "unknown service"}
  drv_gateway  driver_stat         result = {"startup_time": the stand-in's start, seconds since
                                   1970, "incoming_traffic", "outgoing_traffic": the bytes it
                                   received and sent on every link so far}
               gateway_api and the commands as above; events: "info", "gateway_scheduler",
               "gateway_log"
  trends       read, log, slice    params: the variables (an array): result = one empty array per
                                   element ([] for params of another form)
  log_viewer   events: "log"
  script       debug               result = params
  scheduler    events: "setvar"

With --http it listens on 127.0.0.1:PORT and answers every request 200 with a JSON object of
what reached it: {"method", "target" (as sent), "headers" ({lower-case name: [values]}), "body",
"upgrades"}. A WebSocket upgrade (RFC 6455) is taken instead: every text or binary frame is sent
back as it came, a ping is answered with a pong, a close with a close. "upgrades" lists, for each
upgrade so far, its "X-WebSocket-Tunnel-IP" header ("" without one).

With --calendar it listens on 127.0.0.1:PORT over TLS with the given certificate (chain) and key,
and answers every GET with the status and body that the JSON object of FILE holds at that moment
({"status": number, "body": text}), as HTTP/1.0 (one request a connection). It prints
"get <target>" for each request it answers. A client that refuses the certificate just ends
its connection.
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import re
import selectors
import shlex
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import traceback

MAGIC = b"BNRY"
COMMAND = 0x80000000


def frame(payload):
    return MAGIC + struct.pack(">I", len(payload)) + payload


def params_text(text):
    """The bytes of a request's "params" value as they came, found by decoding the request
    object member by member; "-" when it has none."""
    decoder = json.JSONDecoder()
    i = text.index("{") + 1
    while True:
        while text[i] in " \t\r\n,":
            i += 1
        if text[i] == "}":
            return "-"
        key, i = decoder.raw_decode(text, i)
        while text[i] in " \t\r\n:":
            i += 1
        _, end = decoder.raw_decode(text, i)
        if key == "params":
            return text[i:end]
        i = end


class Link:
    def __init__(self, sock, accepted, timeout_ms):
        self.sock = sock
        self.accepted = accepted
        self.rx = b""
        self.tx = b""
        self.interval_ms = 0
        self.last_ping = 0.0
        self.pings = 0
        self.commands = []
        self.inbox = []
        self.texts = []
        self.held = []
        self.unknown = []
        self.subscriptions = []
        self.subscription_log = []
        self.core_vars = set()
        self.asked = 0
        self.scripted = {}
        self.options = {}
        self.closed = False
        if not accepted:
            self.queue_word(COMMAND | (timeout_ms // 3))

    def queue_word(self, word):
        self.tx += MAGIC + struct.pack(">I", word)

    def send_json(self, obj):
        self.tx += frame(json.dumps(obj, separators=(",", ":")).encode())

    def answer(self, req, **member):
        msg = {"jsonrpc": "2.0", "id": req.get("id")}
        msg.update(member)
        self.send_json(msg)


class Job:
    """A command the exec behaviour runs, with what it printed so far."""

    def __init__(self, payload):
        self.payload = payload
        self.proc = None
        self.output = b""


class Sibling:
    def __init__(self, args):
        self.args = args
        self.sel = selectors.DefaultSelector()
        self.links = []
        self.listener = None
        self.running = True
        self.gateways = {}
        self.async_held = False
        self.async_waiting = []
        self.jobs_held = False
        self.jobs_waiting = []
        self.jobs_seen = []
        self.services = getattr(args, "service", None) or []
        self.started = int(time.time())
        self.journal = []
        self.notifications = []
        self.core_changes = 0
        self.received = 0
        self.sent = 0
        self.stopped = set()

    # ---- sockets ----

    def start(self):
        if self.args.listen:
            if os.path.exists(self.args.listen):
                os.unlink(self.args.listen)
            self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.listener.bind(self.args.listen)
            self.listener.listen(16)
            self.listener.setblocking(False)
            self.sel.register(self.listener, selectors.EVENT_READ, None)
        else:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.connect(self.args.connect)
            self.add(sock, accepted=False)
        print("ready", flush=True)

    def add(self, sock, accepted):
        sock.setblocking(False)
        link = Link(sock, accepted, self.args.timeout)
        self.links.append(link)
        self.sel.register(sock, selectors.EVENT_READ, link)
        self.flush(link)

    def close(self, link):
        if link.closed:
            return
        link.closed = True
        self.sel.unregister(link.sock)
        link.sock.close()
        self.links.remove(link)
        if not link.accepted:
            self.running = False

    def flush(self, link):
        while link.tx and not link.closed:
            try:
                n = link.sock.send(link.tx)
            except BlockingIOError:
                self.sel.modify(link.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, link)
                return
            except OSError:
                self.close(link)
                return
            link.tx = link.tx[n:]
            self.sent += n
        if not link.closed:
            self.sel.modify(link.sock, selectors.EVENT_READ, link)

    def run(self):
        while self.running:
            for key, mask in self.sel.select(timeout=self.tick()):
                link = key.data
                if link is None:
                    sock, _ = self.listener.accept()
                    self.add(sock, accepted=True)
                    continue
                if isinstance(link, Job):
                    self.job_output(link)
                    continue
                if mask & selectors.EVENT_READ:
                    self.read(link)
                if mask & selectors.EVENT_WRITE and not link.closed:
                    self.flush(link)

    def tick(self):
        """Sends the pings that are due; returns the time to the next one, or None."""
        wait = None
        now = time.monotonic()
        for link in list(self.links):
            if not link.accepted or link.interval_ms == 0:
                continue
            due = link.last_ping + link.interval_ms / 1000.0
            if now >= due:
                link.queue_word(0)
                link.last_ping = now
                self.flush(link)
                due = now + link.interval_ms / 1000.0
            wait = due - now if wait is None else min(wait, due - now)
        return wait

    def read(self, link):
        try:
            data = link.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.close(link)
            return
        link.rx += data
        self.received += len(data)
        while len(link.rx) >= 8 and not link.closed:
            if link.rx[:4] != MAGIC:
                print("bad magic", file=sys.stderr, flush=True)
                self.close(link)
                return
            (word,) = struct.unpack(">I", link.rx[4:8])
            if word & COMMAND:
                command, value = (word >> 24) & 0xF, word & 0xFFFFFF
                link.commands.append([command, value])
                if command == 0:
                    link.interval_ms = value
                link.rx = link.rx[8:]
            elif word == 0:
                link.pings += 1
                if link.accepted:
                    link.queue_word(0)
                link.rx = link.rx[8:]
            else:
                if len(link.rx) < 8 + word:
                    break
                payload, link.rx = link.rx[8 : 8 + word], link.rx[8 + word :]
                self.payload(link, payload)
        self.flush(link)

    # ---- messages ----

    def payload(self, link, payload):
        text = payload.decode("utf-8", "replace")
        if self.args.print:
            print("recv " + text, flush=True)
        try:
            msg = json.loads(text)
        except ValueError:
            link.inbox.append({"raw": text})
            return
        elements = msg if isinstance(msg, list) else [msg]
        if not any(isinstance(e, dict) and "method" in e and "id" in e for e in elements):
            link.texts.append(text)
        for element in elements:
            if isinstance(element, dict) and "method" in element and "id" in element:
                self.request(link, element, text)
            else:
                link.inbox.append(element)
            if link.closed:
                return

    def request(self, link, req, text):
        method = req.get("method")
        params = req.get("params")
        if method in ("subscribe", "unsubscribe"):
            batch = text.lstrip().startswith("[")
            given = json.dumps(params, separators=(",", ":")) if batch else params_text(text)
            link.subscription_log.append([method, given])
            self.core_wanted(link, method, params)
        if method == "echo":
            link.answer(req, result=params)
        elif method == "fail":
            link.answer(req, error=params)
        elif method == "hold":
            link.held.append(req)
        elif method == "release":
            held = list(reversed(link.held)) if (params or {}).get("reverse") else link.held
            for h in held:
                link.answer(h, result=h.get("params"))
            link.answer(req, result=len(held))
            link.held = []
        elif method == "drop":
            pass
        elif method == "answer_and_close":
            link.answer(req, result=params)
            self.flush(link)
            self.close(link)
        elif method == "close":
            self.close(link)
        elif method == "send":
            for text in params.get("frames", []):
                link.tx += frame(text.encode())
            link.answer(req, result=True)
        elif method == "inbox":
            link.answer(req, result=link.inbox)
            link.inbox = []
        elif method == "texts":
            link.answer(req, result=link.texts)
            link.texts = []
        elif method == "stats":
            link.answer(req, result={"pings": link.pings, "commands": link.commands})
        elif method == "subscribe":
            options = (params or {}).get("options") or {}
            if "refuse" in options:
                link.answer(req, error=options["refuse"])
            elif options.get("hold"):
                link.held.append(req)
            else:
                sub = [params.get("event"), params.get("id")]
                if sub not in link.subscriptions:
                    link.subscriptions.append(sub)
                link.options[json.dumps(sub)] = options
                link.answer(req, result={"events": [sub[0]]})
        elif method == "unsubscribe" and self.amends(params):
            link.answer(req, result={"events": [params.get("event")]})
        elif method == "unsubscribe":
            event, subscription_id = params.get("event"), params.get("id")
            link.subscriptions = [
                s
                for s in link.subscriptions
                if not ((event is None or s[0] == event) and ("id" not in params or s[1] == subscription_id))
            ]
            link.answer(req, result={"events": [event]})
        elif method == "subscriptions":
            link.answer(req, result=link.subscriptions)
        elif method == "subscription_log":
            link.answer(req, result=link.subscription_log)
            link.subscription_log = []
        elif method == "publish":
            link.answer(req, result=self.publish(params))
        elif method == "ask":
            link.asked += 1
            ask = {"jsonrpc": "2.0", "id": "ask%d" % link.asked, "method": params.get("method")}
            if params.get("params") is not None:
                ask["params"] = params["params"]
            link.send_json(ask)
            link.answer(req, result=ask["id"])
        elif method == "requests":
            link.answer(req, result=link.unknown)
            link.unknown = []
        elif method == "script":
            link.scripted[params.get("method")] = params
            link.answer(req, result=True)
        elif method in ("gateway_report", "gateway_log_line"):
            link.answer(req, result=self.gateway(method, params or {}))
        elif method in ("gateway_api", "gateway_reset_secret", "gateway_exec", "gateway_reboot"):
            link.unknown.append(text)
            if isinstance(params, dict) and params.get("mac") in self.gateways:
                link.answer(req, result=params)
            else:
                link.answer(req, error={"code": 404, "message": "unknown gateway"})
        elif method == "async":
            script = link.scripted.get("async") or {}
            if script.get("hold"):
                link.held.append(req)
            elif "error" in script:
                link.answer(req, error=script["error"])
            else:
                link.answer(req, result=True)
                self.flush(link)
                self.start_job(params or {})
        elif method == "async_hold":
            self.async_held = bool((params or {}).get("hold"))
            self.jobs_held = bool((params or {}).get("jobs"))
            sent = 0
            if not self.async_held:
                for data in self.async_waiting:
                    sent += self.publish({"event": "async", "data": data})
                self.async_waiting = []
            link.answer(req, result=len(self.async_waiting) if self.async_held else sent)
            self.flush(link)
            if not self.jobs_held:
                waiting, self.jobs_waiting = self.jobs_waiting, []
                for job_params in waiting:
                    self.start_job(job_params)
        elif method == "async_jobs":
            link.answer(req, result=self.jobs_seen)
            self.jobs_seen = []
        else:
            link.unknown.append(text)
            script = link.scripted.get(method)
            behaviour = self.behaviour(method)
            if script is None and behaviour is not None:
                link.answer(req, **behaviour(self, params))
            elif script is None:
                link.answer(req, error={"code": -32601, "message": "Method not found"})
            elif script.get("hold"):
                link.held.append(req)
            elif "error" in script:
                link.answer(req, error=script["error"])
            else:
                link.answer(req, result=script.get("result"))


    def core_wanted(self, link, method, params):
        """Keeps the core indexes the link's "update" subscriptions name, for "info"."""
        if not isinstance(params, dict) or params.get("event") not in ("update", None):
            return
        options = params.get("options")
        wanted = options.get("vars") if isinstance(options, dict) else None
        wanted = [i for i in wanted if isinstance(i, int)] if isinstance(wanted, list) else []
        if method == "subscribe":
            link.core_vars.update(wanted)
        elif options is None:
            link.core_vars.clear()
        else:
            link.core_vars.difference_update(wanted)

    def amends(self, params):
        """A core's "unsubscribe" of "update" with options drops some variables only."""
        if "core" not in self.services or not isinstance(params, dict):
            return False
        return params.get("event") == "update" and isinstance(params.get("options"), dict)

    def behaviour(self, method):
        """The answer of the first chosen service whose table has the method, or None."""
        for service in self.services:
            answer = BEHAVIOURS[service].get(method)
            if answer is not None:
                return answer
        return None

    def gateway(self, method, params):
        """The drv_gateway reports: states to the "info" watchers, log lines by MAC."""
        if method == "gateway_report":
            states = params.get("gateways", [])
            for state in states:
                self.gateways[state.get("mac")] = state
            return self.publish({"event": "info", "data": states})
        mac = params.get("mac")
        return self.publish({"event": "gateway_log", "data": params.get("data")},
                            lambda link, sub: (link.options.get(json.dumps(sub)) or {}).get("mac") == mac)

    # ---- exec jobs ----

    def start_job(self, params):
        if self.jobs_held:
            self.jobs_waiting.append(params)
            return
        job = Job(params.get("payload"))
        try:
            argv = shlex.split(params.get("command") or "")
            self.jobs_seen.append({"argv": argv, "payload": job.payload})
            job.proc = subprocess.Popen(
                argv,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
            )
        except (OSError, ValueError) as e:
            job.output = str(e).encode()
            self.end_job(job, 127)
            return
        os.set_blocking(job.proc.stdout.fileno(), False)
        self.sel.register(job.proc.stdout, selectors.EVENT_READ, job)

    def job_output(self, job):
        try:
            data = os.read(job.proc.stdout.fileno(), 65536)
        except BlockingIOError:
            return
        if data:
            job.output += data
            return
        self.sel.unregister(job.proc.stdout)
        job.proc.stdout.close()
        self.end_job(job, job.proc.wait())

    def end_job(self, job, code):
        data = {"code": code, "output": job.output.decode("utf-8", "replace"), "payload": job.payload}
        if self.async_held:
            self.async_waiting.append(data)
        else:
            self.publish({"event": "async", "data": data})

    def publish(self, params, wanted=lambda link, sub: True):
        """Sends params "data" to every subscription of params "event" for which wanted holds."""
        sent = 0
        data = params.get("data")
        if params.get("event") == "update" and isinstance(data, dict) and isinstance(data.get("changes"), list):
            self.core_changes += len(data["changes"])
        for link in self.links:
            for sub in list(link.subscriptions):
                if sub[0] != params.get("event") or not wanted(link, sub):
                    continue
                note = {"event": sub[0]}
                if sub[1] is not None:
                    note["id"] = sub[1]
                if params.get("close"):
                    note["close"] = True
                    note["error"] = params.get("error")
                    link.subscriptions.remove(sub)
                elif "data" in params:
                    note["data"] = params["data"]
                message = {"jsonrpc": "2.0", "method": "subscription", "params": note}
                if "raw" in params and not params.get("close"):
                    # The data goes in as the text stands, in place of a marker the encoder writes.
                    text = json.dumps(dict(message, params=dict(note, data=0)), separators=(",", ":"))
                    head, tail = text.rsplit('"data":0', 1)
                    link.tx += frame((head + '"data":' + params["raw"] + tail).encode())
                else:
                    link.send_json(message)
                sent += 1
            self.flush(link)
        return sent


def journal_test(element):
    """The test of one filter element [key, "=" or "LIKE", [value]] on a record; None for an
    element of another form, which then filters nothing."""
    if not (isinstance(element, list) and len(element) >= 3 and isinstance(element[2], list) and len(element[2]) == 1):
        return None
    key, op, value = element[0], str(element[1]).upper(), element[2][0]
    if op == "=":
        return lambda r: r.get(key) == value
    if op == "LIKE" and isinstance(value, str):
        parts = re.split("(%)", value)
        pattern = re.compile("".join(".*" if p == "%" else re.escape(p) for p in parts), re.S | re.I)
        return lambda r: isinstance(r.get(key), str) and pattern.fullmatch(r[key]) is not None
    return None


def journal_read(records, params):
    """The records, newest first, that pass every element of params "filter"; at most params
    "limit" of them (50 without)."""
    params = params if isinstance(params, dict) else {}
    limit = params.get("limit")
    limit = limit if isinstance(limit, int) and not isinstance(limit, bool) and limit > 0 else 50
    elements = params.get("filter") if isinstance(params.get("filter"), list) else []
    tests = [t for t in map(journal_test, elements) if t is not None]
    found = []
    for record in reversed(records):
        if all(t(record) for t in tests):
            found.append(record)
            if len(found) == limit:
                break
    return found


def db_journal_write(sibling, params):
    if isinstance(params, dict):
        sibling.journal.append(params)
    return {"result": True}


def db_notification_write(sibling, params):
    if isinstance(params, dict):
        sibling.notifications.append(dict(params, id=len(sibling.notifications) + 1))
    return {"result": True}


def db_notification_read(sibling, params):
    params = params if isinstance(params, dict) else {}
    found = [
        n
        for n in sibling.notifications
        if n.get("user") == params.get("user")
        and ("watched" not in params or n.get("watched") == params["watched"])
        and ("from" not in params or (n.get("created") or 0) >= params["from"])
    ]
    return {"result": list(reversed(found))}


def db_notification_watch(sibling, params):
    user = params.get("user") if isinstance(params, dict) else None
    marked = 0
    for n in sibling.notifications:
        if n.get("user") == user and not n.get("watched"):
            n["watched"] = 1
            marked += 1
    return {"result": marked}


def core_info(sibling, params):
    wanted = set()
    for link in sibling.links:
        wanted.update(link.core_vars)
    return {"result": {"vars": len(wanted), "changes": sibling.core_changes}}


SUPERVISED = ["server", "core", "db", "builder", "exec", "drv_gateway", "trends", "log_viewer", "script", "scheduler"]


def supervisor_info(sibling, params):
    running = len(SUPERVISED) - len(sibling.stopped)
    return {
        "result": {
            "app_count": len(SUPERVISED),
            "app_runnings": running,
            "app_errors": 0,
            "space_free": 40 << 30,
            "space_total": 100 << 30,
            "mem_usage": 3 << 30,
            "mem_total": 16 << 30,
            "cpu_usage": 12.5,
            "cpu_usage_avg": 10.25,
        }
    }


def supervisor_list(sibling, params):
    return {"result": [{"name": n, "state": "stopped" if n in sibling.stopped else "running"} for n in SUPERVISED]}


def supervisor_command(command):
    def answer(sibling, params):
        if params not in SUPERVISED:
            return {"error": {"code": 404, "message": "unknown service"}}
        if command == "stop":
            sibling.stopped.add(params)
        else:
            sibling.stopped.discard(params)
        return {"result": True}

    return answer


def gateway_driver_stat(sibling, params):
    stat = {"startup_time": sibling.started, "incoming_traffic": sibling.received, "outgoing_traffic": sibling.sent}
    return {"result": stat}


def trends_answer(sibling, params):
    return {"result": [[] for _ in params] if isinstance(params, list) else []}


def constant(result):
    return lambda sibling, params: {"result": result}


def echo_params(sibling, params):
    return {"result": params}


# What each service answers of the requests the server makes of it, by method. The events the
# server subscribes to are taken by the common "subscribe" and sent with "publish".
BEHAVIOURS = {
    "db": {
        "journal_write": db_journal_write,
        "journal_read": lambda sibling, params: {"result": journal_read(sibling.journal, params)},
        "notification_write": db_notification_write,
        "notification_read": db_notification_read,
        "notification_watch": db_notification_watch,
    },
    "core": {"info": core_info, "set": constant(True)},
    "builder": {"build_projects": constant(True), "cancel": constant(True)},
    "exec": {},
    "supervisor": {
        "info": supervisor_info,
        "list": supervisor_list,
        "start": supervisor_command("start"),
        "stop": supervisor_command("stop"),
        "restart": supervisor_command("restart"),
    },
    "drv_gateway": {"driver_stat": gateway_driver_stat},
    "trends": {"read": trends_answer, "log": trends_answer, "slice": trends_answer},
    "log_viewer": {},
    "script": {"debug": echo_params},
    "scheduler": {},
}


class Mirror(http.server.BaseHTTPRequestHandler):
    """Tells the client what reached it."""

    protocol_version = "HTTP/1.1"
    upgrades = []
    lock = threading.Lock()

    def answer(self):
        if self.headers.get("Upgrade", "").lower() == "websocket":
            self.echo_websocket()
            return
        length = int(self.headers.get("Content-Length") or 0)
        headers = {}
        for name, value in self.headers.items():
            headers.setdefault(name.lower(), []).append(value)
        body = json.dumps(
            {
                "method": self.command,
                "target": self.path,
                "headers": headers,
                "body": self.rfile.read(length).decode("utf-8", "replace"),
                "upgrades": self.upgrades_so_far(),
            }
        ).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = answer

    def upgrades_so_far(self):
        with Mirror.lock:
            return list(Mirror.upgrades)

    def echo_websocket(self):
        key = self.headers.get("Sec-WebSocket-Key", "") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
        with Mirror.lock:
            Mirror.upgrades.append(self.headers.get("X-WebSocket-Tunnel-IP", ""))
        self.send_response(101, "Switching Protocols")
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", base64.b64encode(hashlib.sha1(key.encode()).digest()).decode())
        self.end_headers()
        self.close_connection = True
        while True:
            head = self.rfile.read(2)
            if len(head) < 2:
                return
            fin_opcode, n = head[0], head[1] & 0x7F
            if n == 126:
                n = struct.unpack(">H", self.rfile.read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self.rfile.read(8))[0]
            mask = self.rfile.read(4) if head[1] & 0x80 else b"\0\0\0\0"
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(self.rfile.read(n)))
            opcode = fin_opcode & 0x0F
            if opcode == 8:
                self.send_frame(0x88, payload[:2])
                return
            self.send_frame(0x8A if opcode == 9 else fin_opcode, payload)

    def send_frame(self, fin_opcode, payload):
        n = len(payload)
        if n < 126:
            head = struct.pack(">BB", fin_opcode, n)
        elif n < 65536:
            head = struct.pack(">BBH", fin_opcode, 126, n)
        else:
            head = struct.pack(">BBQ", fin_opcode, 127, n)
        self.wfile.write(head + payload)
        self.wfile.flush()

    def log_message(self, *args):
        pass


def serve_http(port):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Mirror)
    print("ready", server.server_address[1], flush=True)
    server.serve_forever()


class Calendar(http.server.BaseHTTPRequestHandler):
    """Answers what the reply file says, and tells the test what was asked."""

    reply = None

    def do_GET(self):
        with open(Calendar.reply, encoding="utf-8") as f:
            answer = json.load(f)
        body = answer.get("body", "").encode()
        print("get " + self.path, flush=True)
        self.send_response(answer.get("status", 200))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class QuietServer(http.server.HTTPServer):
    def handle_error(self, request, client_address):
        pass


def serve_calendar(args):
    import ssl

    Calendar.reply = args.reply
    server = QuietServer(("127.0.0.1", args.calendar), Calendar)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("ready", server.server_address[1], flush=True)
    while True:
        try:
            server.handle_request()
        except OSError:
            pass


def spawner():
    """Forks a stand-in for each "spawn" on the control socket and reaps it on "wait"."""
    control = socket.socket(fileno=0)
    children = set()
    while True:
        try:
            data, fds, _, _ = socket.recv_fds(control, 1 << 20, 1)
        except OSError:
            data, fds = b"", []
        if not data:
            break
        fields = data.split(b"\0")
        answer = -1
        if fields[0] == b"spawn" and len(fds) == 1:
            answer = spawn(fields[1:], fds[0])
            if answer > 0:
                children.add(answer)
        elif fields[0] == b"wait" and int(fields[1]) in children:
            children.discard(int(fields[1]))
            answer = os.waitpid(int(fields[1]), 0)[1]
        for fd in fds:
            os.close(fd)
        try:
            control.send(str(answer).encode())
        except OSError:
            break
    for pid in children:
        os.kill(pid, signal.SIGTERM)
    for pid in children:
        os.waitpid(pid, 0)


def spawn(fields, out):
    """The pid of a stand-in started as the fields of a "spawn" say, printing to out; -1."""
    try:
        pid = os.fork()
    except OSError:
        return -1
    if pid != 0:
        return pid
    code = 1
    try:
        code = spawned(fields, out)
    finally:
        os._exit(code)


def spawned(fields, out):
    """The life of a forked stand-in; its exit status."""
    os.dup2(out, 1)
    os.close(out)
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.close(null)
    try:
        os.chdir(os.fsdecode(fields[0]))
        count = int(fields[1])
        argv = [os.fsdecode(a) for a in fields[2 : 2 + count]]
        os.environ.clear()
        for item in fields[2 + count :]:
            name, _, value = os.fsdecode(item).partition("=")
            if name:
                os.environ[name] = value
        time.tzset()
        # Every line it prints is flushed, so a stop by signal loses nothing that clean-up would
        # write; the exit is at once, as a fresh interpreter's would be.
        main(argv, lambda *_: os._exit(0))
        return 0
    except SystemExit as e:
        return e.code if isinstance(e.code, int) else (0 if e.code is None else 1)
    except BaseException:
        traceback.print_exc()
        return 1
    finally:
        try:
            sys.stdout.flush()
            sys.stderr.flush()
        except OSError:
            pass


def main(argv=None, on_term=lambda *_: sys.exit(0)):
    parser = argparse.ArgumentParser()
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--listen")
    where.add_argument("--connect")
    where.add_argument("--http", type=int)
    where.add_argument("--calendar", type=int)
    where.add_argument("--spawner", action="store_true")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--reply")
    parser.add_argument("--timeout", type=int, default=10000)
    parser.add_argument("--print", action="store_true")
    parser.add_argument("--service", action="append", choices=sorted(BEHAVIOURS))
    args = parser.parse_args(argv)
    if args.spawner:
        spawner()
        return
    signal.signal(signal.SIGTERM, on_term)
    if args.http is not None:
        serve_http(args.http)
        return
    if args.calendar is not None:
        serve_calendar(args)
        return
    sibling = Sibling(args)
    sibling.start()
    sibling.run()


if __name__ == "__main__":
    main()

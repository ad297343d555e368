"""The stand-in sibling as each service: started with --service on a private unix socket, asked
over a real connection with BNRY frames, as the server asks it."""

import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sibling.py")
PATIENCE = 30.0
STAT_MEMBERS = {"startup_time", "incoming_traffic", "outgoing_traffic"}


class Peer:
    """The server's end of one link: sends requests, reads frames until the wanted message."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(PATIENCE)
        self.sock.connect(path)
        self.rx = b""
        self.next_id = 0
        self.notes = []

    def close(self):
        self.sock.close()

    def send(self, obj):
        payload = json.dumps(obj).encode()
        self.sock.sendall(b"BNRY" + struct.pack(">I", len(payload)) + payload)

    def message(self):
        while True:
            while len(self.rx) >= 8:
                (word,) = struct.unpack(">I", self.rx[4:8])
                if self.rx[:4] != b"BNRY":
                    raise AssertionError("bad magic")
                if word == 0 or word & 0x80000000:
                    self.rx = self.rx[8:]
                    continue
                if len(self.rx) < 8 + word:
                    break
                payload, self.rx = self.rx[8 : 8 + word], self.rx[8 + word :]
                return json.loads(payload)
            data = self.sock.recv(65536)
            if not data:
                raise AssertionError("the stand-in hung up")
            self.rx += data

    def call(self, method, params=None):
        """The answer object (with "result" or "error") to one request; the notifications that
        come before it are kept in notes."""
        self.next_id += 1
        request = {"jsonrpc": "2.0", "id": str(self.next_id), "method": method}
        if params is not None:
            request["params"] = params
        self.send(request)
        while True:
            msg = self.message()
            if msg.get("id") == str(self.next_id):
                return msg
            self.notes.append(msg)

    def result(self, method, params=None):
        answer = self.call(method, params)
        if "error" in answer:
            raise AssertionError("%s answered %r" % (method, answer["error"]))
        return answer["result"]

    def note(self):
        return self.notes.pop(0) if self.notes else self.message()


class Stand:
    """sibling.py listening on a private path with the given options."""

    def __init__(self, folder, *options):
        self.path = os.path.join(folder, "s%d.us" % len(os.listdir(folder)))
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", SCRIPT, "--listen", self.path, *options], stdout=subprocess.PIPE, text=True
        )
        if self.proc.stdout.readline().strip() != "ready":
            raise AssertionError("the stand-in did not start")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(PATIENCE)
        self.proc.stdout.close()


class ServiceTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="sibling-test-")
        self.stands, self.peers = [], []

    def tearDown(self):
        for p in self.peers:
            p.close()
        for s in self.stands:
            s.stop()
        for name in os.listdir(self.folder):
            os.unlink(os.path.join(self.folder, name))
        os.rmdir(self.folder)

    def peer(self, *options):
        stand = Stand(self.folder, *options)
        self.stands.append(stand)
        peer = Peer(stand.path)
        self.peers.append(peer)
        return peer, stand

    def test_every_request_of_every_service_is_answered_and_kept(self):
        # (service, method, params, check of the result)
        cases = [
            ("db", "journal_write", {"event": 1002, "object": "db"}, lambda r: r is True),
            ("db", "journal_read", {"limit": 5}, lambda r: isinstance(r, list)),
            ("db", "notification_write", {"user": "admin", "type": 1, "watched": 0}, lambda r: r is True),
            ("db", "notification_read", {"user": "admin"}, lambda r: isinstance(r, list)),
            ("db", "notification_watch", {"user": "admin"}, lambda r: isinstance(r, int)),
            ("core", "info", None, lambda r: set(r) == {"vars", "changes"}),
            ("core", "set", {"var": "N_x", "value": 1, "alarm": 0}, lambda r: r is True),
            ("builder", "build_projects", {"project": "/projects/p.project"}, lambda r: r is True),
            ("builder", "cancel", {"project": "/projects/p.project"}, lambda r: r is True),
            ("exec", "async", {"command": "true", "payload": {}}, lambda r: r is True),
            ("supervisor", "info", None, lambda r: r["app_count"] == 10 and "cpu_usage_avg" in r),
            ("supervisor", "list", None, lambda r: len(r) == 10),
            ("supervisor", "start", "core", lambda r: r is True),
            ("supervisor", "stop", "core", lambda r: r is True),
            ("supervisor", "restart", "core", lambda r: r is True),
            ("drv_gateway", "driver_stat", None, lambda r: set(r) == STAT_MEMBERS),
            ("trends", "read", ["a", "b"], lambda r: r == [[], []]),
            ("trends", "log", ["a"], lambda r: r == [[]]),
            ("trends", "slice", ["a"], lambda r: r == [[]]),
            ("script", "debug", {"cmd": "step"}, lambda r: r == {"cmd": "step"}),
        ]
        peers = {}
        for service in sorted({c[0] for c in cases} | {"log_viewer", "scheduler"}):
            peers[service] = self.peer("--service", service)[0]
        for service, method, params, check in cases:
            with self.subTest(service=service, method=method):
                self.assertTrue(check(peers[service].result(method, params)))
        for service, peer in peers.items():
            with self.subTest(service=service):
                # Another service's request is not this one's.
                other = "debug" if service != "script" else "journal_read"
                self.assertEqual(peer.call(other, {})["error"]["code"], -32601)
                kept = [json.loads(t)["method"] for t in peer.result("requests")]
                expected = [c[1] for c in cases if c[0] == service and c[1] != "async"] + [other]
                self.assertEqual(kept, expected)

    def test_the_db_keeps_what_it_is_given(self):
        peer, _ = self.peer("--service", "db")
        for event, obj in ((1002, "core"), (1003, "core"), (1002, "exec")):
            peer.result("journal_write", {"event": event, "object": obj})
        newest = peer.result("journal_read", {"filter": [["object", "LIKE", ["%or%"]]], "limit": 1})
        self.assertEqual(newest, [{"event": 1003, "object": "core"}])
        self.assertEqual(
            [r["object"] for r in peer.result("journal_read", {"filter": [["event", "=", [1002]]]})], ["exec", "core"]
        )
        peer.result("notification_write", {"created": 10, "watched": 0, "user": "ann", "notification": "a"})
        peer.result("notification_write", {"created": 20, "watched": 0, "user": "bob", "notification": "b"})
        peer.result("notification_write", {"created": 30, "watched": 0, "user": "ann", "notification": "c"})
        self.assertEqual([n["notification"] for n in peer.result("notification_read", {"user": "ann"})], ["c", "a"])
        self.assertEqual(peer.result("notification_watch", {"user": "ann"}), 2)
        self.assertEqual(peer.result("notification_read", {"user": "ann", "watched": 0}), [])
        self.assertEqual(len(peer.result("notification_read", {"user": "bob", "watched": 0, "from": 20})), 1)

    def test_the_supervisor_the_core_and_the_gateway_service_count(self):
        peer, _ = self.peer("--service", "supervisor")
        peer.result("stop", "trends")
        self.assertEqual(peer.result("info")["app_runnings"], 9)
        self.assertIn({"name": "trends", "state": "stopped"}, peer.result("list"))
        self.assertEqual(peer.call("stop", "nothing")["error"]["code"], 404)
        peer.result("restart", "trends")
        self.assertEqual(peer.result("info")["app_runnings"], 10)

        core, _ = self.peer("--service", "core")
        core.result("subscribe", {"event": "update", "options": {"sn": 1, "vars": [0, 1, 2]}})
        core.result("subscribe", {"event": "update", "options": {"sn": 2, "vars": [2, 5]}})
        core.result("unsubscribe", {"event": "update", "options": {"vars": [1]}})
        changes = [[0, 0, 1, 0], [5, 1, 2, 0]]
        core.result("publish", {"event": "update", "data": {"sn": 2, "time": 1, "changes": changes}})
        self.assertEqual(core.note()["params"]["data"]["changes"][1][0], 5)
        self.assertEqual(core.result("info"), {"vars": 3, "changes": 2})
        core.result("unsubscribe", {"event": "update"})
        self.assertEqual(core.result("info")["vars"], 0)

        gateway, _ = self.peer("--service", "drv_gateway")
        first = gateway.result("driver_stat")
        second = gateway.result("driver_stat")
        self.assertEqual(second["startup_time"], first["startup_time"])
        self.assertGreater(second["incoming_traffic"], first["incoming_traffic"])
        self.assertGreater(second["outgoing_traffic"], first["outgoing_traffic"])

    def test_events_the_server_subscribes_to_are_pushed(self):
        for service, event, data in (
            ("builder", "signal", "building_vars_started"),
            ("builder", "status", {"progress": 50}),
            ("scheduler", "setvar", {"var": "N_x", "value": 1}),
            ("log_viewer", "log", {"line": "started"}),
            ("drv_gateway", "gateway_scheduler", {"var": "N_y"}),
        ):
            with self.subTest(service=service, event=event):
                peer, _ = self.peer("--service", service)
                self.assertEqual(peer.result("subscribe", {"event": event}), {"events": [event]})
                self.assertEqual(peer.result("publish", {"event": event, "data": data}), 1)
                note = peer.note()
                self.assertEqual(note["method"], "subscription")
                self.assertEqual(note["params"], {"event": event, "data": data})

    def test_a_script_wins_and_the_first_named_service_answers_a_shared_method(self):
        peer, _ = self.peer("--service", "core", "--service", "supervisor")
        self.assertEqual(set(peer.result("info")), {"vars", "changes"})
        self.assertEqual(len(peer.result("list")), 10)
        peer.result("script", {"method": "info", "error": {"code": 7, "message": "busy"}})
        self.assertEqual(peer.call("info")["error"], {"code": 7, "message": "busy"})
        plain, _ = self.peer()
        self.assertEqual(plain.call("info")["error"]["code"], -32601)

    def test_exec_jobs_wait_unstarted_and_tell_what_they_ran(self):
        peer, _ = self.peer("--service", "exec")
        peer.result("subscribe", {"event": "async"})
        marker = os.path.join(self.folder, "ran it")
        # The first job ends while ends are held; the second waits unstarted.
        self.assertIs(peer.result("async", {"command": "true", "payload": {"job": 1}}), True)
        deadline = time.monotonic() + PATIENCE
        while peer.result("async_hold", {"hold": True}) != 1 and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(peer.result("async_hold", {"hold": True, "jobs": True}), 1)
        command = "touch '%s'" % marker
        self.assertIs(peer.result("async", {"command": command, "payload": {"job": 2}}), True)
        self.assertEqual(peer.result("async_jobs"), [{"argv": ["true"], "payload": {"job": 1}}])
        # Ends released, jobs still held: the first job's end comes, the second has not run.
        self.assertEqual(peer.result("async_hold", {"hold": False, "jobs": True}), 1)
        self.assertEqual(peer.note()["params"]["data"]["payload"], {"job": 1})
        self.assertFalse(os.path.exists(marker))
        self.assertEqual(peer.result("async_jobs"), [])
        # Jobs released: the second runs, with its command split as a shell would split it.
        self.assertEqual(peer.result("async_hold", {"hold": False}), 0)
        end = peer.note()["params"]["data"]
        self.assertEqual((end["code"], end["payload"]), (0, {"job": 2}))
        self.assertTrue(os.path.exists(marker))
        self.assertEqual(peer.result("async_jobs"), [{"argv": ["touch", marker], "payload": {"job": 2}}])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=1)

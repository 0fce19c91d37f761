"""Rigs on a broker, end to end: two quill serve processes (--sim 2 each) on a mosquitto of
the test's own, driven by holder.py processes and watched through the broker. Motions are
judged by the rigs' events, the frames they publish and their --log (the controller's lines
with their times); every wait waits for an event, with bounds far beyond the rules' times."""
import json
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fleet_support import (Broker, Holder, Rig, TIMEOUT_S, Watcher, now_ms,  # noqa: E402
                           request)
from quill_support import Sim, read_line  # noqa: E402

KEEP_FRESH_MS = 300  # a rig renews only while the holder's last keep is younger
SCHEDULING_MS = 150  # a loaded host's delay on top of it
LONG_RUN = {"direction": 1, "rate": 200, "steps": 20000, "ms": 30000}


def status_frame(mode, position, last, reason, rate=0, current=0, remaining=0, motion=0):
    """A status frame's text, byte for byte as the controller sends it (no line feed)."""
    return ('{"type":"status","protocol":3,"mode":"%s","position":%d,"origin":0,"limit":2000,'
            '"rate":%d,"current":%d,"remaining":%d,"motion":%d,"last":%d,"reason":"%s"}'
            % (mode, position, rate, current, remaining, motion, last, reason))


def wait_for(find, what, timeout=TIMEOUT_S):
    """Polls find() (reading the rigs' logs) until it gives something other than None."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = find()
        if found is not None:
            return found
        time.sleep(0.05)
    raise AssertionError(f"never {what}")


class FleetCase(unittest.TestCase):
    """A broker, rigs rig-a and rig-b (--sim 2 each) on it, and a watcher."""

    def setUp(self):
        self.broker = Broker(extra_rigs=("rig-c",))
        self.addCleanup(self.broker.close)
        self.watcher = Watcher(self.broker)
        self.addCleanup(self.watcher.close)
        self.rigs = {}
        for name in ("rig-a", "rig-b"):
            self.rigs[name] = self.start_rig(name)
        for name in self.rigs:
            for axis in (1, 2):
                self.wait_connected(name, axis)

    def start_rig(self, name, ports=()):
        rig = Rig(self.broker, name, ports)
        self.addCleanup(rig.close)
        return rig

    def wait_connected(self, rig, axis):
        topic = f"fenquill/v1/rig/{rig}/{axis}/state"
        self.watcher.wait(lambda _: next((s for t, s in self.watcher.on(topic)
                                          if s["firmware"]), None), f"{rig}/{axis} connected")

    def holder(self, client_id="laptop", user="alice"):
        holder = Holder(self.broker, user, client_id)
        self.addCleanup(holder.close)
        return holder

    def start_long_run(self, holder, rig, axis):
        """Control taken and a long motion started on axis (from 1); returns its id."""
        self.assertIn("result", holder.ask(rig, "take", axis=axis - 1))
        answer = holder.ask(rig, "run", axis=axis - 1, **LONG_RUN)
        self.assertEqual(answer["result"]["reason"], "STARTED", answer)
        return answer["result"]["id"]


class Fleet(FleetCase):
    def test_motions_on_two_rigs_end_at_their_bounds(self):
        holder = self.holder()
        ids = {}
        for rig, axis, direction, steps in (("rig-a", 1, 1, 400), ("rig-b", 2, -1, 300)):
            self.assertIn("result", holder.ask(rig, "take", axis=axis - 1))
            answer = holder.ask(rig, "run", axis=axis - 1, direction=direction, rate=800,
                                steps=steps, ms=5000)
            self.assertEqual(answer["result"]["reason"], "STARTED", answer)
            ids[rig] = (axis, direction * steps, answer["result"]["id"])
        for rig, (axis, position, motion_id) in ids.items():
            ended = self.watcher.wait_ended(rig, axis)
            self.assertEqual((ended["state"], ended["reason"], ended["id"]),
                             ("ended", "PULSE_LIMIT", motion_id))
            self.assertIn("alice/laptop", ended["owner"])
            # The frames on the broker are the controller's, byte for byte and in its order.
            topic = f"fenquill/v1/rig/{rig}/{axis}/frame"
            last = status_frame("HOLD", position, motion_id, "PULSE_LIMIT")
            published = self.watcher.wait(
                lambda m: [p for _, top, p, _ in m if top == topic]
                if any(top == topic and p == last for _, top, p, _ in m) else None,
                f"the frame {last}")
            received = [text for _, text, _ in self.rigs[rig].frames(axis)]
            rest = iter(received)
            missing = [frame for frame in published if frame not in rest]
            self.assertEqual(missing, [], f"not sent by the controller, or out of order: {received[-5:]}")
            self.assertTrue(any(f"(alice/laptop) run axis {axis - 1}" in line
                                for line in self.rigs[rig].said), self.rigs[rig].said)

    def test_a_killed_holder_is_stopped_by_its_will(self):
        holder = self.holder()
        self.start_long_run(holder, "rig-a", 1)
        killed = now_ms()
        holder.signal(signal.SIGKILL)
        ended = self.watcher.wait_ended("rig-a", 1, killed)
        # STOPPED is the rig's STOP on the will; the lease would have said LEASE_EXPIRED.
        self.assertEqual(ended["reason"], "STOPPED", ended)
        stops = [t for t, line in self.rigs["rig-a"].sent(1, killed) if line.startswith("STOP")]
        self.assertTrue(stops)
        print(f"kill -9 of the holder to its STOP on the line: {stops[0] - killed:.0f} ms")

    def test_a_frozen_holder_is_ended_by_the_lease(self):
        holder = self.holder()
        self.start_long_run(holder, "rig-a", 1)
        self.watcher.wait_event("rig-a", 1, lambda e: e["event"] == "motion", "started")
        frozen = now_ms()
        holder.signal(signal.SIGSTOP)
        self.addCleanup(holder.signal, signal.SIGCONT)
        ended = self.watcher.wait_ended("rig-a", 1, frozen)
        self.assertEqual(ended["reason"], "LEASE_EXPIRED", ended)
        sent = self.rigs["rig-a"].sent(1, frozen)
        # The rig's log notes each keep as it gets it: no KEEP may follow the last by more than
        # 300 ms (and a loaded host's scheduling).
        kept = max(e["mono_ms"] for e in self.rigs["rig-a"].entries(1) if "keep" in e)
        late = [(t - kept, line) for t, line in sent
                if line.startswith("KEEP") and t > kept + KEEP_FRESH_MS + SCHEDULING_MS]
        self.assertEqual(late, [], "renewed after the holder's keeps had stopped")
        self.assertEqual([line for _, line in sent if line.startswith("STOP")], [])
        end = next(t for t, _, f in self.rigs["rig-a"].frames(1, frozen)
                   if f["reason"] == "LEASE_EXPIRED")
        print(f"kill -STOP of the holder to the motion's end: {end - frozen:.0f} ms")

    def test_losing_the_broker_ends_every_broker_motion_and_nothing_resumes(self):
        holder = self.holder()
        for rig in self.rigs:
            self.start_long_run(holder, rig, 1)
            self.watcher.wait_event(rig, 1, lambda e: e["event"] == "motion", f"{rig} started")
        killed = now_ms()
        self.broker.kill()
        for name, rig in self.rigs.items():
            end = wait_for(lambda: next((f for _, _, f in rig.frames(1, killed)
                                         if f["mode"] == "HOLD"), None), f"{name} stopped")
            self.assertEqual(end["reason"], "STOPPED", end)
            self.assertTrue([line for _, line in rig.sent(1, killed) if line.startswith("STOP")])
        back = now_ms()
        self.broker.start()
        for name in self.rigs:
            self.watcher.wait_online(name, True, back)
        # Control went with the broker: the holder, connected again, has to take it again.
        answer = wait_for(lambda: (lambda a: None if "broker_error" in a else a)(
            holder.ask("rig-a", "run", axis=0, **LONG_RUN)), "the holder back")
        self.assertEqual(answer["error"]["code"], "no_control", answer)
        for name, rig in self.rigs.items():
            self.assertEqual([line for _, line in rig.sent(1, killed) if line.startswith("RUN")],
                             [], f"{name} moved again")

    def test_a_retained_request_is_not_carried_out_when_a_rig_comes(self):
        # Retained, a request would be replayed to the rig at every new subscription.
        self.assertIsNone(request(self.broker, "alice", "rig-c",
                                  {"method": "take", "params": {"axis": 0}}, 1.0, retain=True))
        rig = self.start_rig("rig-c")
        self.wait_connected("rig-c", 1)
        said = wait_for(lambda: next((l for l in rig.said if "retained" in l), None),
                        "the retained request dropped")
        self.assertIn("from alice dropped", said)
        state = self.watcher.on("fenquill/v1/rig/rig-c/1/state")[-1][1]
        self.assertIsNone(state["controller"])

    def test_a_killed_rig_ends_its_motion_by_the_lease_and_shows_offline(self):
        sim = Sim()
        self.addCleanup(sim.close)
        rig = self.start_rig("rig-c", [sim.path])
        self.watcher.wait_online("rig-c", True)
        self.wait_connected("rig-c", 1)
        holder = self.holder()
        self.start_long_run(holder, "rig-c", 1)
        self.watcher.wait_event("rig-c", 1, lambda e: e["event"] == "motion", "started")
        killed = now_ms()
        rig.kill(signal.SIGKILL)
        self.watcher.wait_online("rig-c", False, killed)
        state = wait_for(lambda: (lambda f: f if f["mode"] == "HOLD" else None)(
            json.loads(sim.state())),
                         "the controller stopped")
        self.assertEqual(state["reason"], "LEASE_EXPIRED", state)

    def test_requests_that_are_refused_move_nothing(self):
        run = {"axis": 0, "direction": 1, "rate": 800, "steps": 400, "ms": 5000}
        fresh = "a deadline 2 s from when it is sent"
        cases = [  # who, payload, what the rig answers (None: no answer at all)
            ("bob", {"method": "take", "params": {"axis": 0}}, None),  # the ACL: rig-b only
            ("carol", {"method": "take", "params": {"axis": 0}}, None),  # watches only
            ("alice", "{", "malformed"),
            ("alice", {"id": 1, "method": "spin", "params": {}}, "unknown_method"),
            ("alice", {"id": 2, "method": "run", "params": dict(run, rate=5000),
                       "expires": fresh}, "bad_params"),
            ("alice", {"id": 3, "method": "run", "params": run}, "expired"),
            ("alice", {"id": 4, "method": "run", "params": run,
                       "expires": int(time.time() * 1000) - 1000}, "expired"),
            ("alice", {"id": 5, "method": "run", "params": run, "expires": fresh},
             "no_control"),
        ]
        for user, payload, code in cases:
            with self.subTest(user=user, payload=payload):
                if isinstance(payload, dict) and payload.get("expires") == fresh:
                    payload = dict(payload, expires=int(time.time() * 1000) + 2000)
                answer = request(self.broker, user, "rig-a", payload, timeout_s=2.0)
                self.assertEqual(answer and answer["error"]["code"], code, answer)
        # Answered only on the sender's own reply topics (alice may not write bob's).
        self.assertIsNone(request(self.broker, "alice", "rig-a",
                                  {"method": "take", "params": {"axis": 0}}, 2.0,
                                  reply_to="fenquill/v1/reply/bob/x"))
        self.assertTrue(any("not one of its own reply topics" in line
                            for line in self.rigs["rig-a"].said))
        for axis in (1, 2):
            moved = [line for _, line in self.rigs["rig-a"].sent(axis)
                     if line.split()[0] in ("RUN", "LOAD")]
            self.assertEqual(moved, [])
        self.assertEqual(self.rigs["rig-a"].entries(1)[-1].get("sent"), None)
        # The rig still listens: the next allowed request is answered.
        self.assertIn("result", self.holder().ask("rig-a", "take", axis=0))


def quill(*args, env=None, password=None, timeout=TIMEOUT_S):
    """quill to its end: (status, stdout, stderr)."""
    extra = {"QUILL_MQTT_PASSWORD": password} if password else {}
    done = subprocess.run([os.environ["QUILL"], *args], capture_output=True, text=True,
                          timeout=timeout, env=dict(os.environ, **extra, **(env or {})))
    return done.returncode, done.stdout, done.stderr


class Quill(FleetCase):
    """quill --port mqtt://HOST:PORT/RIG/AXIS: every command through the broker."""

    def url(self, user, where):
        return self.broker.url(user) + where

    def alice(self, where, *args):
        return quill("--port", self.url("alice", where), *args,
                     password=self.broker.password("alice"))

    def test_the_same_output_as_on_the_controller_s_own_port(self):
        sim = Sim()
        self.addCleanup(sim.close)
        steps = [["run", "-1", "800", "300", "5000"], ["limit", "1500"], ["zero"], ["status"],
                 ["--json", "status"]]
        for args in steps:
            direct = quill("--direct", "--port", sim.path, *args)
            broker = self.alice("/rig-a/2", *args)
            with self.subTest(args=args):
                self.assertEqual(broker[0], direct[0], broker[2])
                if args[-1] == "status":  # the motion's progress lines come as frames fall
                    self.assertEqual(broker[1], direct[1])
                else:
                    self.assertEqual(broker[1].splitlines()[-1], direct[1].splitlines()[-1])
                self.assertIn("via the broker at mqtt://alice@127.0.0.1", broker[2])
        self.assertIn('"position":-300', broker[1])

    def test_exit_statuses(self):
        holder = self.holder()
        self.assertIn("result", holder.ask("rig-b", "take", axis=0))
        cases = [  # user, where, password, status, words on stderr
            ("alice", "/rig-a/1", "not-the-password", 3, "refused the login"),
            ("alice", "/rig-a/7", None, 3, "rig rig-a has no axis 7"),
            ("alice", "/rig-z/1", None, 3, "rig rig-z is not online"),
            ("alice", "/rig-b/1", None, 1, "held by broker"),
        ]
        for user, where, password, status, words in cases:
            with self.subTest(where=where, password=password):
                done = quill("--port", self.url(user, where), "run", "1", "800", "400", "5000",
                             password=password or self.broker.password(user))
                self.assertEqual(done[0], status, done[2])
                self.assertIn(words, done[2])
                self.assertNotIn("not-the-password", done[1] + done[2])
        self.assertIn("alice/laptop", done[2])  # the holder, by its login and client id
        for axis in (1, 2):
            self.assertEqual([line for _, line in self.rigs["rig-a"].sent(axis)
                              if line.startswith("RUN")], [])
        # --force takes control from the holder, stopping what it runs first.
        done = self.alice("/rig-b/1", "--force", "run", "1", "800", "400", "5000")
        self.assertEqual(done[0], 0, done[2])

    def test_ctrl_c_and_kill_9_end_quill_s_motion(self):
        for sig, reason in ((signal.SIGINT, "STOPPED"), (signal.SIGKILL, "STOPPED")):
            with self.subTest(signal=sig):
                since = now_ms()
                proc = subprocess.Popen(
                    [os.environ["QUILL"], "--port", self.url("alice", "/rig-a/1"), "run", "1",
                     "200", "20000", "30000"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    env=dict(os.environ, QUILL_MQTT_PASSWORD=self.broker.password("alice")))
                self.addCleanup(proc.kill)
                self.watcher.wait_event("rig-a", 1, lambda e: e["event"] == "motion" and
                                        e["data"]["state"] == "started", "started", since)
                proc.send_signal(sig)
                proc.communicate(timeout=TIMEOUT_S)
                ended = self.watcher.wait_ended("rig-a", 1, since)
                self.assertEqual(ended["reason"], reason, ended)
                if sig == signal.SIGINT:
                    self.assertEqual(proc.returncode, 130)


class Start(unittest.TestCase):
    """quill serve --broker starting, or refusing to: the status and what it says."""

    def test_tls_with_the_broker_s_ca_and_with_another(self):
        with Broker(tls=True) as broker:
            args = [os.environ["QUILL"], "serve", "--sim", "1", "--listen", "127.0.0.1:0",
                    "--broker", broker.url("rig-a", tls=True), "--rig", "rig-a",
                    "--broker-password-file", str(broker.password_file("rig-a"))]
            env = dict(os.environ, XDG_RUNTIME_DIR=broker.dir)
            refused = subprocess.run([*args, "--broker-ca", str(broker.other_ca_file)],
                                     capture_output=True, text=True, timeout=TIMEOUT_S, env=env)
            self.assertEqual(refused.returncode, 3, refused.stderr)
            self.assertIn("certificate verify failed", refused.stderr)
            served = subprocess.Popen([*args, "--broker-ca", str(broker.ca_file)],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
            self.addCleanup(served.kill)
            read_line(served.stderr, "rig rig-a on the broker at mqtts://rig-a@localhost")
            served.terminate()
            self.assertEqual(served.wait(TIMEOUT_S), 0)
            served.stdout.close()
            served.stderr.close()

    def test_refusals(self):
        with Broker() as broker:
            wrong = os.path.join(broker.dir, "wrong.password")
            with open(wrong, "w", encoding="utf-8") as out:
                out.write("not-the-password\n")
            cases = [  # arguments, exit status, words said
                (["--broker", broker.url("rig-a"), "--rig", "rig-a", "--broker-password-file",
                  wrong], 3, "refused the login"),
                (["--broker", broker.url("rig-a"), "--broker-password-file", wrong], 2,
                 "--rig"),
                (["--broker", broker.url("rig-a"), "--rig", "rig/a"], 2, "rig's name"),
                (["--broker", "http://127.0.0.1:1", "--rig", "rig-a"], 2, "mqtt"),
            ]
            for args, status, words in cases:
                with self.subTest(args=args):
                    done = subprocess.run([os.environ["QUILL"], "serve", "--sim", "1",
                                           "--listen", "127.0.0.1:0", *args],
                                          capture_output=True, text=True, timeout=TIMEOUT_S,
                                          env=dict(os.environ, XDG_RUNTIME_DIR=broker.dir))
                    self.assertEqual(done.returncode, status, done.stderr)
                    self.assertIn(words, done.stderr)
                    self.assertNotIn("not-the-password", done.stderr + done.stdout)


if __name__ == "__main__":
    unittest.main()

"""A fleet for a test: a mosquitto of its own (tests/support/mqtt_broker.py), rigs that are
quill serve processes on it (each with --sim 2 or a port of the test's, and --log), a watcher
that records everything published under fenquill/v1/rig/, and holders (holder.py) that drive
axes as separate processes. Every wait is bounded and waits for an event."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "serve"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "python"))
from mqtt_broker import Broker  # noqa: E402
from quill_support import TIMEOUT_S, read_line  # noqa: E402
from serve_support import ENDS_WITH_US, end_server  # noqa: E402
from fenquill.mqtt import BrokerClient, Message, request_topic  # noqa: E402

# Every monotonic time here is CLOCK_MONOTONIC in ms, as the serve's --log writes "mono_ms".


def now_ms():
    return time.monotonic() * 1000.0


class Rig:
    """quill serve --broker for one rig: --sim 2, or the ports given; its lines to and from
    each controller in --log (one file per axis)."""

    def __init__(self, broker, name, ports=(), env=None):
        self.name = name
        self.dir = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.dir.name, "serve.jsonl")
        devices = [a for p in ports for a in ("--port", p)] or ["--sim", "2"]
        self.axes = len(ports) or 2
        runtime = os.path.join(self.dir.name, "run")
        os.mkdir(runtime, 0o700)
        self.proc = subprocess.Popen(
            [*ENDS_WITH_US, os.environ["QUILL"], "serve", *devices, "--log", self.log,
             "--listen", "127.0.0.1:0", "--broker", broker.url(name), "--rig", name,
             "--broker-password-file", str(broker.password_file(name))],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
            env=dict(os.environ, XDG_RUNTIME_DIR=runtime, **(env or {})))
        self.said = []
        read_line(self.proc.stdout, "open http://")
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()

    def _read_stderr(self):
        for line in self.proc.stderr:
            self.said.append(line.decode())

    def entries(self, axis):
        """The --log's entries of axis (from 1)."""
        path = self.log if self.axes == 1 else self.log.replace(".jsonl", f".{axis}.jsonl")
        with open(path, encoding="utf-8") as log:
            return [json.loads(line) for line in log if line.endswith("\n")]

    def sent(self, axis, since_ms=0.0):
        """(mono_ms, line) of each line the serve sent the controller since since_ms."""
        return [(e["mono_ms"], e["sent"]) for e in self.entries(axis)
                if "sent" in e and e["mono_ms"] >= since_ms]

    def frames(self, axis, since_ms=0.0):
        """(mono_ms, frame text, parsed) of each status frame the serve received since then."""
        return [(e["mono_ms"], e["received"], json.loads(e["received"]))
                for e in self.entries(axis) if '"status"' in e.get("received", "")
                and e["mono_ms"] >= since_ms]

    def kill(self, sig=signal.SIGKILL):
        self.proc.send_signal(sig)
        self.proc.wait(TIMEOUT_S)

    def close(self):
        if self.proc.poll() is None:
            end_server(self.proc)
        self._reader.join(TIMEOUT_S)
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.dir.cleanup()


class Watcher:
    """carol (who may only watch) subscribed to every rig: each message with its arrival."""

    def __init__(self, broker):
        self.messages = []  # (mono_ms, topic, payload text, retained)
        self.changed = threading.Condition()
        self.client = BrokerClient.from_url(broker.url("carol"),
                                            password_file=str(broker.password_file("carol")))
        self.client.connect()
        self.client.subscribe("fenquill/v1/rig/#", self._got)

    def _got(self, message):
        with self.changed:
            self.messages.append((now_ms(), message.topic, message.payload.decode(),
                                  message.retain))
            self.changed.notify_all()

    def wait(self, find, what, timeout=TIMEOUT_S):
        """The first value find(messages) gives that is not None, waiting for it."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                found = find(self.messages)
                if found is not None:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"never {what}; last: {self.messages[-5:]}")
                self.changed.wait(left)

    def on(self, topic, since_ms=0.0):
        return [(t, json.loads(p)) for t, top, p, _ in self.messages
                if top == topic and t >= since_ms]

    def wait_event(self, rig, axis, check, what, since_ms=0.0):
        topic = f"fenquill/v1/rig/{rig}/{axis}/event"
        return self.wait(lambda _: next((e for t, e in self.on(topic, since_ms) if check(e)),
                                        None), what)

    def wait_ended(self, rig, axis, since_ms=0.0):
        """The data of the next motion-ended event of that axis."""
        return self.wait_event(rig, axis, lambda e: e["event"] == "motion" and
                               e["data"]["state"] not in ("started",), f"{rig}/{axis} ended",
                               since_ms)["data"]

    def wait_online(self, rig, online, since_ms=0.0):
        topic = f"fenquill/v1/rig/{rig}/online"
        return self.wait(lambda _: next((t for t, p in self.on(topic, since_ms)
                                         if p["online"] == online), None),
                         f"{rig} online={online}")

    def close(self):
        self.client.close()


class Holder:
    """holder.py as its own process: ask() sends one request and returns its answer."""

    def __init__(self, broker, user, client_id):
        self.proc = subprocess.Popen(
            [*ENDS_WITH_US, sys.executable, os.path.join(HERE, "holder.py"), broker.url(user),
             str(broker.password_file(user)), client_id],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        read_line(self.proc.stdout, '"ready"')

    def ask(self, rig, method, **params):
        self.proc.stdin.write((json.dumps({"rig": rig, "method": method, "params": params})
                               + "\n").encode())
        self.proc.stdin.flush()
        return json.loads(read_line(self.proc.stdout, "{")[-1])

    def signal(self, sig):
        self.proc.send_signal(sig)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


def request(broker, user, rig, payload, timeout_s=5.0, reply_to=None, **message):
    """One request from a client of the test's own; the answer's payload parsed, or None
    when none came within timeout_s."""
    client = BrokerClient.from_url(broker.url(user), password_file=str(broker.password_file(user)))
    client.connect()
    try:
        text = payload if isinstance(payload, (bytes, str)) else json.dumps(payload)
        answer = client.request(Message(request_topic(rig, user), text if isinstance(text, bytes)
                                        else text.encode(), 1, **message), reply_to,
                                 timeout_s=timeout_s)
        return json.loads(answer.payload)
    except Exception as e:  # noqa: BLE001 - only "no answer" is expected
        if getattr(e, "kind", "") == "no_answer":
            return None
        raise
    finally:
        client.close()

"""fenquill through an MQTT broker: Controller.open("mqtt://USER@HOST:PORT/RIG/AXIS") drives a
rig's axis (quill serve --broker --sim 1) with the same results as a port of its own; a
killed script's motion is stopped by its will; without paho-mqtt the error names the package.
A mosquitto of the test's own (tests/support/mqtt_broker.py)."""
import json
import os
import subprocess
import sys
import threading
import time

import pytest

import fenquill
from fenquill import Controller, mqtt
from fenquill.served import ServedController
from support import BOUND_S, CHECKOUT, PYTHON_DIR
from test_serve import CALLS, RATE_HZ, compare, quill, run_calls, simulator  # noqa: F401

sys.path.insert(0, str(CHECKOUT / "tests" / "support"))
from mqtt_broker import Broker  # noqa: E402

RIG = "rig-a"


class Frames:
    """Every frame of an axis as carol (who may only watch) reads them off the broker."""

    def __init__(self, broker, number):
        self.frames = []  # (ms since 1970 when it came, parsed frame)
        self.changed = threading.Condition()
        self.client = mqtt.BrokerClient.from_url(broker.url("carol"),
                                                 password_file=str(broker.password_file("carol")))
        self.client.connect()
        self.client.subscribe(mqtt.axis_topic(RIG, number, "frame"), self._got, qos=0)

    def _got(self, message):
        with self.changed:
            self.frames.append((time.time() * 1000, json.loads(message.payload)))
            self.changed.notify_all()

    def wait_for(self, check, what):
        with self.changed:
            if not self.changed.wait_for(lambda: any(check(f) for _, f in self.frames),
                                         BOUND_S):
                raise AssertionError(f"no frame {what}")
            return list(self.frames)

    def close(self):
        self.client.close()


@pytest.fixture
def rig(tmp_path):
    """The broker and a rig on it, once the rig's first axis shows online."""
    with Broker() as broker:
        runtime = tmp_path / "run"
        runtime.mkdir(mode=0o700)
        proc = subprocess.Popen(
            ["setpriv", "--pdeathsig", "TERM", quill(), "serve", "--sim", "1",
             "--listen", "127.0.0.1:0", "--broker", broker.url(RIG), "--rig", RIG,
             "--broker-password-file", str(broker.password_file(RIG))],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=dict(os.environ, XDG_RUNTIME_DIR=str(runtime)))
        watcher = Frames(broker, 1)
        try:
            watcher.wait_for(lambda f: True, "from the rig")
            yield broker, watcher
        finally:
            watcher.close()
            proc.terminate()
            proc.wait(BOUND_S)


def axis_url(broker):
    return broker.url("alice", path=f"/{RIG}/1")


def test_the_same_calls_give_the_same_results_through_a_rig_on_the_broker(rig, simulator):
    broker, _ = rig
    with Controller.open(simulator.path) as axis:
        direct = run_calls(axis)
    with Controller.open(axis_url(broker),
                         password_file=str(broker.password_file("alice"))) as axis:
        assert isinstance(axis, ServedController) and str(axis.served_by).startswith(
            f"rig {RIG} on the broker at")
        through = run_calls(axis)
    compare(CALLS, direct, through)


CHILD = """
import sys
sys.path.insert(0, {python_dir!r})
from fenquill import Controller

told = []
def progress(p):
    if p.done >= 20 and not told:
        told.append(1)
        print("moving", flush=True)

with Controller.open(sys.argv[1], password_file=sys.argv[2]) as axis:
    axis.move(1, {rate}, 20000, 30000, progress=progress)
"""


def test_a_killed_script_is_stopped_by_its_will(rig):
    # The end must be the rig's STOP on the script's will ("STOPPED"), not the lease's lapse
    # ("LEASE_EXPIRED"), judged on the controller's clock as through a local server.
    broker, watcher = rig
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD.format(python_dir=str(PYTHON_DIR), rate=RATE_HZ),
         axis_url(broker), str(broker.password_file("alice"))],
        stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "moving\n"
        killed_ms = time.time() * 1000
        child.kill()
        child.wait(BOUND_S)
        frames = watcher.wait_for(lambda f: f["mode"] == "HOLD" and f["motion"] == 0 and
                                  f["reason"] != "BOOT", "showing the end")
    finally:
        child.stdout.close()
    before = [f for t, f in frames if t <= killed_ms]
    end = next(f for _, f in frames if f["mode"] == "HOLD" and f["reason"] != "BOOT")
    assert end["reason"] == "STOPPED"
    assert end["position"] - before[-1]["position"] <= RATE_HZ * (200 + 100 + 25) // 1000


def test_without_paho_the_error_names_the_package():
    code = ("import sys; sys.modules['paho'] = None; sys.path.insert(0, %r)\n"
            "from fenquill import Controller, mqtt\n"
            "try:\n"
            "    Controller.open('mqtt://alice@127.0.0.1:1/rig-a/1')\n"
            "except mqtt.MissingPackageError as error:\n"
            "    print(error)\n" % str(PYTHON_DIR))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=BOUND_S)
    assert "python3-paho-mqtt" in out.stdout, out.stderr


@pytest.mark.parametrize("url, why", [
    ("mqtt://alice@127.0.0.1:1883", "name the rig and the axis"),
    ("mqtt://alice@127.0.0.1:1883/rig-a/0", "from 1 to"),
    ("mqtt://alice@127.0.0.1:1883/rig-a/x", "from 1 to"),
])
def test_an_axis_address_the_rig_cannot_have_is_refused_before_connecting(url, why):
    with pytest.raises(fenquill.ArgumentError, match=why):
        Controller.open(url)


def test_ctrl_c_stops_a_move_made_through_the_broker(rig, monkeypatch):
    # The script of test_stopping, its port the rig's axis and its password from the
    # environment: Ctrl-C returns once the frame showing the stop has come.
    from test_stopping import interrupted, start_child

    broker, _ = rig
    monkeypatch.setenv(mqtt.PASSWORD_ENV, broker.password("alice"))
    interrupted(start_child(axis_url(broker), 20), signal_group=False)

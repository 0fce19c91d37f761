"""fenquill through quill serve: Controller.open() on a port a running server owns goes through
it with the same results as on the port itself; a page's event stream sees what the script
does; a killed script's motion is stopped by the server; direct=True is refused; a record
whose server has gone is cleaned away and the port opened itself. Against fq-sim --pty with
quill serve in front, each server's records in a runtime directory of the test's own."""
import http.client
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

import fenquill
from fenquill import Controller, Hello, MoveResult, Status
from fenquill.serve import records_dir, serve_owning
from fenquill.served import ControlError, ServedController
from fenquill.sim import Simulator
from support import BOUND_S, CHECKOUT, PYTHON_DIR, fq_sim

POLL_S = 0.02


def quill() -> str:
    named = os.environ.get("QUILL")
    return named if named else str(CHECKOUT / "build" / "host" / "bin" / "quill")


def eventually(check, what):
    """check()'s first true value, looked at every 20 ms up to the bound."""
    deadline = time.monotonic() + BOUND_S
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(POLL_S)
    raise AssertionError(f"never {what}")


@pytest.fixture
def runtime_dir(tmp_path, monkeypatch):
    """XDG_RUNTIME_DIR of this test alone, for its servers and for this process."""
    path = tmp_path / "run"
    path.mkdir(mode=0o700)
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(path))
    return path


class Served:
    """fq-sim --pty with quill serve --port in front of it (ended with this process, however
    it ends), once the server's record of the port is there."""

    def __init__(self, log_path):
        self.sim = Simulator(fq_sim())
        self.log_path = log_path  # serve's --log: the lines it sent, and each holder's keeps
        self.proc = subprocess.Popen(
            ["setpriv", "--pdeathsig", "TERM", quill(), "serve", "--port", self.sim.path,
             "--listen", "127.0.0.1:0", "--log", str(log_path)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.address = self._address()
        self.record = eventually(lambda: serve_owning(self.sim.path), "a record of the port")

    def _address(self):
        line = b""
        while b"open http://" not in line:
            line = self.proc.stdout.readline()
            if not line:
                raise AssertionError("quill serve ended before naming its address")
        return line.decode().split()[-1]  # http://127.0.0.1:PORT/?token=...

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(BOUND_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.sim.close()


    def logged(self):
        with open(self.log_path, encoding="utf-8") as log:
            return [json.loads(line) for line in log]


@pytest.fixture
def served(runtime_dir, tmp_path):
    server = Served(tmp_path / "serve.jsonl")
    yield server
    server.close()


@pytest.fixture
def simulator():
    sim = Simulator(fq_sim())
    yield sim
    sim.close()


# ---- The same calls, on the port and through the server ----

def stopped_motion(axis):
    """A long motion started, stopped by this program once it runs."""
    motion = axis.start(-1, 800, 20000, 30000)
    eventually(lambda: axis.last_status.moving, "the motion shown running")
    return motion.stop()


def stopped_at_once(axis):
    """Motions stopped as soon as they are asked for (through the server the STOP mostly
    overtakes the start): each ends stopped all the same, with the frame showing the STOP."""
    for _ in range(3):
        axis.release()  # so that only a frame after the STOP shows HOLD
        result = axis.start(1, 800, 20000, 30000).stop()
        assert (result.frame.mode, result.frame.reason) == ("HOLD", "STOPPED"), result
    return result


def second_start(axis):
    motion = axis.start(-1, 100, 50, 5000)
    try:
        return axis.start(-1, 100, 50, 5000)
    finally:
        motion.stop()


def summary(outcome):
    """What a call gave, as a row of the table compares it."""
    if isinstance(outcome, MoveResult):
        walk = outcome.walk.outcome if outcome.walk else None
        return ("MoveResult", outcome.reason, outcome.position, outcome.stopped, walk)
    if isinstance(outcome, Status):
        return ("Status", outcome.mode, outcome.shown_position, outcome.limit, outcome.reason)
    if isinstance(outcome, Hello):
        return ("Hello", outcome.protocol, outcome.firmware)
    return (type(outcome).__name__, getattr(outcome, "reason", ""))


SAME = object()  # a value of the controller's own making, the same both ways
ANY = object()  # a value that hangs on when this program's STOP arrived

# Calls in order on one axis (each starts where the one before left it), and what each gives.
CALLS = [
    ("move", lambda a: a.move(1, 800, 400, 5000), ("MoveResult", "PULSE_LIMIT", 400, False, None)),
    # Longer than a lease the start alone vouches for: the keeps must go on.
    ("long move", lambda a: a.move(1, 200, 300, 5000), ("MoveResult", "PULSE_LIMIT", 700, False,
                                                        None)),
    ("goto", lambda a: a.goto(100), ("MoveResult", "PULSE_LIMIT", 100, False, "arrived")),
    ("zero", lambda a: a.zero(), ("Status", "HOLD", 0, 2000, "REFERENCE_SET")),
    ("limit", lambda a: a.limit(150), ("Status", "HOLD", 0, 150, "CONFIGURED")),
    ("to the limit", lambda a: a.move(1, 800, 400, 5000), ("TravelLimitError", "TRAVEL_LIMIT")),
    ("at the limit", lambda a: a.move(1, 800, 10, 5000), ("RefusedError", "TRAVEL_LIMIT")),
    ("goto beyond", lambda a: a.goto(60), ("PlanRefusedError", "")),
    ("out of range", lambda a: a.move(2, 800, 1, 1000), ("ArgumentError", "")),
    ("time budget", lambda a: a.move(-1, 800, 20000, 100), ("MoveResult", "TIME_LIMIT", SAME,
                                                            False, None)),
    ("stopped", stopped_motion, ("MoveResult", "STOPPED", ANY, True, None)),
    ("stopped at once", stopped_at_once, ("MoveResult", "STOPPED", ANY, True, None)),
    ("second start", second_start, ("FenquillError", "")),
    ("status", lambda a: a.status(), ("Status", "HOLD", ANY, 150, "STOPPED")),
    ("stop idle", lambda a: a.stop(), ("Status", "HOLD", ANY, 150, "STOPPED")),
    ("hello", lambda a: a.hello(), ("Hello", 3, "fen-quill-3")),
    ("release", lambda a: a.release(), ("Status", "RELEASED", ANY, 150, "RELEASED")),
]


def run_calls(axis):
    rows = []
    for _, call, _ in CALLS:
        try:
            rows.append(summary(call(axis)))
        except fenquill.FenquillError as error:
            rows.append(summary(error))
    return rows


def test_the_same_calls_give_the_same_results_direct_and_through_serve(served, simulator):
    with Controller.open(simulator.path) as axis:
        assert axis.served_by is None
        direct = run_calls(axis)
    with Controller.open(served.sim.path) as axis:
        assert isinstance(axis, ServedController) and axis.served_by.pid == served.proc.pid
        via = run_calls(axis)
    compare(CALLS, direct, via)


def compare(calls, direct, through):
    """Each row as expected, and the same on the port and through the server."""
    assert len(direct) == len(through) == len(calls)
    for (name, _, expected), on_port, via in zip(calls, direct, through):
        assert len(on_port) == len(via) == len(expected), (name, on_port, via)
        for want, got, got_via in zip(expected, on_port, via):
            assert want is ANY or got == got_via, (name, on_port, via)
            assert want in (ANY, SAME) or got == want, (name, on_port)


# ---- Others watching, and control ----

class EventStream:
    """The server's event stream, read as a page reads it (with the token), all along."""

    def __init__(self, address):
        host = address.split("/")[2]
        token = address.split("token=")[1]
        self.conn = http.client.HTTPConnection("127.0.0.1", int(host.split(":")[1]),
                                               timeout=BOUND_S)
        self.conn.request("GET", "/api/events",
                          headers={"Host": host, "Authorization": "Bearer " + token})
        self.response = self.conn.getresponse()
        assert self.response.status == 200
        self.events = []  # (event, data)
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        event = None
        try:
            for raw in self.response.fp:
                line = raw.decode()
                if line.startswith("event: "):
                    event = line[7:].strip()
                elif line.startswith("data: "):
                    with self.changed:
                        self.events.append((event, json.loads(line[6:])))
                        self.changed.notify_all()
        except (OSError, ValueError):
            pass

    def wait_for(self, check, what):
        with self.changed:
            if not self.changed.wait_for(lambda: any(check(e, d) for e, d in self.events),
                                         BOUND_S):
                raise AssertionError(f"the stream never showed {what}")

    def frames(self):
        with self.changed:
            return [json.dumps(d["frame"], separators=(",", ":")).encode()
                    for e, d in self.events if e == "frame"]

    def close(self):
        self.conn.close()


def test_a_page_watches_a_script_move_through_serve_and_sees_the_same_frames(served):
    page = EventStream(served.address)
    try:
        seen = []
        with Controller.open(served.sim.path) as axis:
            result = axis.move(1, 400, 300, 5000, progress=lambda p: seen.append(p.frame))
            holder = axis.client_name
        assert (result.reason, result.position) == ("PULSE_LIMIT", 300)
        seen.append(result.frame)
        page.wait_for(lambda e, d: e == "frame" and d["frame"]["reason"] == "PULSE_LIMIT",
                      "the motion's end")
        # The page saw the script take control, and every frame the script saw, in order.
        page.wait_for(lambda e, d: e == "control" and d.get("holder") == holder,
                      "the script holding the axis")
        lines = page.frames()
        first = lines.index(seen[0].line)
        assert lines[first:first + len(seen)] == [f.line for f in seen]
        assert len(seen) >= 5  # 300 pulses at up to 400 Hz: a second, ten frames
    finally:
        page.close()


def test_a_watcher_is_refused_naming_the_holder_stops_at_once_and_takes_with_force(served):
    with Controller.open(served.sim.path) as holder, \
            Controller.open(served.sim.path) as watcher:
        motion = holder.start(1, 100, 20000, 30000)
        eventually(lambda: watcher.last_status.moving, "the motion seen by the watcher")
        named = "held by " + re.escape(holder.client_name)
        with pytest.raises(ControlError, match=named) as refused:
            watcher.move(1, 800, 10, 1000)
        assert refused.value.holder == holder.client_name
        assert watcher.last_status.motion == motion.id  # nothing reached the wire
        frame = watcher.stop()  # anyone may stop, without control
        assert (frame.mode, frame.reason) == ("HOLD", "STOPPED")
        with pytest.raises(fenquill.MotionEndedError) as ended:
            motion.wait(BOUND_S)
        assert ended.value.reason == "STOPPED"  # not this program's stop: it raises
        # With force the watcher takes the axis, and the holder's next motion is refused.
        watcher.take_control(force=True)
        with pytest.raises(ControlError):
            holder.move(1, 800, 10, 1000)
        assert watcher.move(1, 800, 10, 1000).reason == "PULSE_LIMIT"


# ---- A killed script ----

CHILD = """
import sys
sys.path.insert(0, {python_dir!r})
from fenquill import Controller

told = []
def progress(p):
    if p.done >= int(sys.argv[2]) and not told:
        told.append(1)
        print("moving", flush=True)

with Controller.open(sys.argv[1]) as axis:
    axis.move(1, {rate}, 20000, 30000, progress=progress)
"""
RATE_HZ = 100  # 100 pulses are a second of the controller's own time
LEASE_PULSES = 75  # a lease (750 ms) at that rate: past it, the script's keeps were going out


def start_child(served, after):
    """A script moving through the server; returns once the controller made `after` pulses."""
    code = CHILD.format(python_dir=str(PYTHON_DIR), rate=RATE_HZ)
    child = subprocess.Popen([sys.executable, "-c", code, served.sim.path, str(after)],
                             stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "moving\n"
    return child


def test_a_killed_script_is_stopped_by_the_server_at_once(served):
    # A page watches. The end must be the server's STOP on the closed connection ("STOPPED"),
    # not the lease's lapse ("LEASE_EXPIRED", 750 ms after the last KEEP). Its time is judged
    # on the controller's own clock, by its pulses: from the last frame the server passed on
    # before the kill to the end, at most 200 ms, one status period (100 ms, since that frame
    # was formatted) and a frame's way to the server (25 ms).
    page = EventStream(served.address)
    child = start_child(served, 20)
    try:
        killed_ms = time.time() * 1000
        child.kill()
        child.wait(BOUND_S)
        page.wait_for(lambda e, d: e == "frame" and d["frame"]["mode"] == "HOLD",
                      "the motion's end")
        with page.changed:
            frames = [d for e, d in page.events if e == "frame"]
    finally:
        child.stdout.close()
        page.close()
    before = [d["frame"] for d in frames if d["t"] <= killed_ms]
    end = next(d["frame"] for d in frames if d["frame"]["mode"] == "HOLD")
    pulses = end["position"] - before[-1]["position"]
    print(f"killed: STOPPED {pulses} pulses ({pulses * 1000 // RATE_HZ} ms of the controller's "
          "clock) after the last frame before the kill")
    assert end["reason"] == "STOPPED"
    assert pulses <= RATE_HZ * (200 + 100 + 25) // 1000


def test_a_frozen_script_gets_no_keep_past_300_ms_and_the_lease_ends_its_motion(served):
    # kill -STOP: the connection stays open, the keeps stop. serve's --log shows when the
    # script's keeps came and when KEEP went out, both on serve's own clock.
    page = EventStream(served.address)
    child = start_child(served, LEASE_PULSES + 15)
    try:
        child.send_signal(signal.SIGSTOP)
        page.wait_for(lambda e, d: e == "frame" and d["frame"]["mode"] == "HOLD",
                      "the motion's end")
        with page.changed:
            end = next(d["frame"] for e, d in page.events
                       if e == "frame" and d["frame"]["mode"] == "HOLD")
    finally:
        child.kill()
        child.wait(BOUND_S)
        child.stdout.close()
        page.close()
    assert end["reason"] == "LEASE_EXPIRED"
    log = served.logged()
    last_keep = max(e["mono_ms"] for e in log if "keep" in e)
    keeps_sent = [e["mono_ms"] for e in log if e.get("sent", "").startswith("KEEP")]
    assert keeps_sent and min(keeps_sent) < last_keep  # the script's keeps were renewing it
    assert max(keeps_sent) < last_keep + 300


# ---- Direct, and records ----

def test_direct_on_a_port_the_server_owns_is_busy_naming_it(served):
    with pytest.raises(fenquill.PortBusyError, match=f"owned by quill serve pid "
                                                     f"{served.proc.pid}"):
        Controller.open(served.sim.path, direct=True)


def test_a_record_whose_server_has_gone_is_removed_and_the_port_opened(runtime_dir,
                                                                      simulator):
    gone = subprocess.Popen(["true"])
    gone.wait()
    directory = records_dir()
    directory.mkdir(mode=0o700)
    record = directory / f"serve-{gone.pid}-0.json"
    sock = directory / f"serve-{gone.pid}.sock"
    sock.write_text("")
    record.write_text(json.dumps({
        "version": 1, "pid": gone.pid, "socket": str(sock), "http": "", "axis": 0,
        "name": "sim 1", "port": simulator.path, "realPath": os.path.realpath(simulator.path),
        "serialNumber": ""}))
    with Controller.open(simulator.path) as axis:
        assert axis.served_by is None
        assert axis.move(1, 800, 10, 1000).reason == "PULSE_LIMIT"
    assert not record.exists() and not sock.exists()


def test_records_in_a_directory_others_may_enter_are_refused(runtime_dir, simulator):
    records_dir().mkdir(mode=0o755)
    records_dir().chmod(0o755)
    with pytest.raises(fenquill.ConnectionLostError, match="only this user may enter"):
        Controller.open(simulator.path)


def test_ctrl_c_stops_a_move_made_through_the_server(served):
    # The same script as on the port (test_stopping): its Controller.open() goes through the
    # server, and Ctrl-C returns only once the frame showing the stop has come.
    from test_stopping import interrupted, start_child

    interrupted(start_child(served.sim.path, 20), signal_group=False)

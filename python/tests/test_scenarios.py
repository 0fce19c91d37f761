"""The scenarios every client of the controller must pass (tests/scenarios), read from the
same files as the C++ client's tests: against the firmware on fq-sim --pty, against a
scripted peer for what a real controller never does, and the lines a host must read as frames
or refuse."""
import threading
import time

import pytest

import fenquill
from fenquill import Controller, Hello, Status, parse_frame
from fenquill.link import SerialLink
from fenquill.plan import motion_time_us
from fenquill.frames import STATUS_KEYS
from fenquill.sim import Simulator
from support import (BOUND_S, FRAMES, SCENARIOS, RecordingLink, ScriptedPeer, fq_sim,
                     status_line, with_id)

# How a client reports the end of a motion that ran: a MoveResult for its budgets, the error
# of its cause otherwise.
END_ERRORS = {
    "LEASE_EXPIRED": fenquill.LeaseExpiredError,
    "TRAVEL_LIMIT": fenquill.TravelLimitError,
    "BUTTON_STOP": fenquill.ButtonStopError,
}
ERRORS = {
    "protocol": fenquill.ProtocolError,
    "timeout": fenquill.TimeoutError,
    "connection": fenquill.ConnectionLostError,
    "no_fresh_id": fenquill.FenquillError,
}


def by_name(items):
    return [pytest.param(item, id=item["name"]) for item in items]


class PressingLink(RecordingLink):
    """fq-sim's device, on which the stop button is pressed and let go before chosen start
    lines go out, each counted by the controller before the line goes: the press by the frame
    that shows it ("BUTTON_STOP", "last" up to the line's id), the release by two status
    frames after fq-sim took it, 100 ms of the controller's own time apart and so past its
    40 ms debounce however late the host runs. A start line goes out from the caller's thread
    or, sent again after a stale refusal, from the client's reader, so the frames are read
    here, off the link, and handed to the client's reader after."""

    def __init__(self, simulator, presses, drop_keeps):
        super().__init__(SerialLink(simulator.path), self._before_send)
        self.simulator = simulator
        self.presses = presses
        self.drop_keeps = drop_keeps
        self.armed = False
        self._starts = 0
        self._reading = threading.Lock()
        self._held = b""  # read here, not yet handed on

    def read(self, timeout_s):
        with self._reading:
            if self._held:
                data, self._held = self._held, b""
                return data
            return super().read(timeout_s)

    def _before_send(self, line):
        if line.startswith("KEEP ") and self.drop_keeps:
            return False
        if line.startswith("RUN ") and self.armed:
            self._starts += 1
            if self._starts in self.presses:
                ident = int(line.split()[1])
                self.simulator.button("press")
                self._statuses(lambda s: s.reason == "BUTTON_STOP" and s.last >= ident)
                self.simulator.button("release")
                self._statuses(lambda s: True, 2)
        return True

    def _statuses(self, accept, count=1):
        """Reads the link until `count` status frames for which accept holds have come."""
        deadline = time.monotonic() + BOUND_S
        with self._reading:
            start = len(self._held)
            while count:
                assert time.monotonic() < deadline, "the press was not counted"
                self._held += super().read(0.1)
                *lines, rest = self._held[start:].split(b"\n")
                start = len(self._held) - len(rest)
                for line in lines:
                    try:
                        frame = parse_frame(line)
                    except fenquill.ProtocolError:
                        continue  # the tail of a frame the client's reader has begun
                    if isinstance(frame, Status) and accept(frame) and count:
                        count -= 1


def controller_for(scenario, simulator):
    """fq-sim's device, through a link that presses the button before the chosen start lines
    and drops KEEPs if asked."""
    link = PressingLink(simulator, set(scenario.get("press_before_start", [])),
                        scenario.get("drop_keeps", False))
    return Controller.attach(link, simulator), link


def run_move(axis, move):
    try:
        return axis.move(move["direction"], move["rate"], move["steps"], move["ms"]), None
    except fenquill.FenquillError as error:
        return None, error


@pytest.mark.parametrize("scenario", by_name(SCENARIOS["controller"]))
def test_on_the_controller(scenario):
    expect = scenario["expect"]
    simulator = Simulator(fq_sim(), button_held=scenario.get("button_held", False))
    axis, link = controller_for(scenario, simulator)
    with axis:
        for step in scenario.get("setup", []):
            if "limit" in step:
                axis.limit(step["limit"])
            else:
                result, error = run_move(axis, step["move"])
                assert error is None and result.reason == step["reason"]
        before = len(link.lines("RUN "))
        link.armed = True
        result, error = run_move(axis, scenario["move"])
        start_lines = link.lines("RUN ")[before:]

    if expect["outcome"] == "refused":
        assert isinstance(error, fenquill.RefusedError), error
        assert error.reason == expect["reason"]
        frame = error.frame
    elif expect["reason"] in END_ERRORS:
        assert isinstance(error, END_ERRORS[expect["reason"]]), error
        result, frame = error.result, error.frame
    else:
        assert error is None, error
        frame = result.frame
    assert start_lines == expect["start_lines"]
    assert frame.reason == expect["reason"]
    if expect["end_exact"]:
        assert frame.line == status_line(expect["end"])
    else:
        assert {k: getattr(frame, k) for k in expect["end"]} == expect["end"]
    if result is not None:
        assert result.retried == expect["retried"]
        assert (result.reason, result.position) == (frame.reason, frame.shown_position)
        if "elapsed_ms" in expect:
            # On the wall clock against fq-sim in real time a loaded host makes the end frame
            # late, never early, so the wall clock gives the lower bound; the upper one is
            # read off the controller's own clock: the pulses it made at its pace took at
            # least that long (the C++ client's run on virtual time checks both directly).
            low, high = expect["elapsed_ms"]
            move = scenario["move"]
            made = move["steps"] - frame.remaining
            assert low <= result.elapsed * 1000
            assert motion_time_us(move["rate"], made) <= high * 1000
    if expect.get("kept"):
        # The running id was kept, and every KEEP carried an id of the motion's own start
        # lines: a start refused as stale may be kept until its refusal comes in.
        keeps = link.lines("KEEP ")
        own = {f"KEEP {line.split()[1]}" for line in start_lines}
        assert f"KEEP {start_lines[-1].split()[1]}" in keeps and set(keeps) <= own


def outcome_of(result) -> dict:
    """A command's or a motion's end as the tables name it: refused, and the word."""
    return {"refused": False, "reason": result.reason}


def act(axis, scenario):
    """The scenario's action: a result (an outcome) or an error."""
    action = scenario["action"]
    move = scenario.get("move", {"direction": 1, "rate": 800, "steps": 400, "ms": 5000})
    request = (move["direction"], move["rate"], move["steps"], move["ms"])
    if action == "frames":
        # The scenario's 2 s are the peer's; a loaded host may play them late, and may hold
        # the peer's thread past frames()'s own 500 ms between two frames.
        deadline = time.monotonic() + BOUND_S
        for frame in axis.frames(timeout=BOUND_S):
            assert time.monotonic() < deadline, f"no error within {BOUND_S} s"
    elif action == "status":
        axis.status()
    elif action == "hello":
        axis.hello()
    elif action in ("stop", "release", "zero"):
        return outcome_of(getattr(axis, action)())
    elif action == "start_then_stop":
        running = threading.Event()
        axis.start(*request, progress=lambda p: running.set())
        assert running.wait(BOUND_S)
        return outcome_of(axis.stop())
    else:
        # Far beyond every bound under test: a client that never ends the motion fails here.
        return outcome_of(axis.move(*request, timeout=BOUND_S))
    return None


@pytest.mark.parametrize("scenario", by_name(SCENARIOS["peer"] + SCENARIOS["commands"]))
def test_with_a_peer(scenario):
    expect = scenario["expect"]
    peer = ScriptedPeer(scenario)
    outcome = error = None
    try:
        link = SerialLink(peer.path)  # opening drops what came before: the peer starts now
        peer.start(hold=True)
        with Controller.attach(link) as axis:
            peer.go()
            started = time.monotonic()
            try:
                outcome = act(axis, scenario)
            except fenquill.RefusedError as refused:
                outcome = {"refused": True, "reason": refused.reason}
            except fenquill.FenquillError as failed:
                error = failed
            waited = time.monotonic() - started
    finally:
        peer.end()  # takes in what the client wrote up to its close, a STOP on the error too
    if "result" in expect:
        assert error is None, error
        assert outcome == expect["result"]
    else:
        assert isinstance(error, ERRORS[expect["error"]]), error
        if expect["error"] == "no_fresh_id":
            assert "no fresh id" in str(error)
    if "line" in expect:
        assert error.line == expect["line"].encode()
        assert error.frame == expect["line"].encode()
    if "line_status" in expect:
        assert error.line == status_line(with_id(expect["line_status"], peer.run_id))
    if "kind" in expect:
        assert (error.kind, error.bound_ms) == (expect["kind"], expect["bound_ms"])
        assert waited >= expect["bound_ms"] / 1000
    assert waited >= expect.get("at_least_ms", 0) / 1000
    if "lines_after_run" in expect:
        assert peer.lines_after_run() == expect["lines_after_run"]
    if "lines" in expect:
        assert peer.lines() == expect["lines"]
    if expect.get("kept_until_stop"):
        assert not peer.kept_after_stop()


@pytest.mark.parametrize("case", by_name(FRAMES["accepted"]))
def test_frame_read_as_the_values_the_controller_sent(case):
    frame = parse_frame(case["line"].encode())
    if "hello" in case:
        assert isinstance(frame, Hello) and frame.firmware == case["hello"]
    else:
        assert isinstance(frame, Status)
        assert {key: getattr(frame, key) for key in list(STATUS_KEYS)[2:]} == case["status"]


@pytest.mark.parametrize("case", by_name(FRAMES["refused"]))
def test_frame_refused_with_the_line_as_received(case):
    line = case["line"].encode()
    with pytest.raises(fenquill.ProtocolError) as raised:
        parse_frame(line)
    assert raised.value.line == line

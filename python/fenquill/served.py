"""A Controller whose port a running quill serve owns: the same calls, results, exceptions and
handles as on the port itself, through the server's API (docs/api.md).

The server sends the lines, keeps the ids and renews the lease; this side holds control of the
axis, vouches for its motions with a keep every 100 ms (the server renews a motion's lease only
while its holder's last keep is less than 300 ms old, and stops it at once when the holder's
connection closes), and follows each motion by the frames and events the server passes on."""
from __future__ import annotations

import json
import logging
import os
import threading
import time

from .commands import MotionRequest
from .controller import (ANSWER_BOUND_S, READ_SLICE_S, SLACK_S, STATUS_BOUND_S, Controller,
                         Motion, _ms)
from .errors import (ArgumentError, ConnectionLostError, FenquillError, ProtocolError,
                     RefusedError, TimeoutError)
from .frames import Hello, Status, parse_frame
from .protocol import HELLO_KEYS, REASONS, STATUS_KEYS
from .serve import ServeConnection, ServeRecord

log = logging.getLogger("fenquill")

KEEP_EVERY_S = 0.1  # well inside the server's 300 ms, on a loaded host too
START_WITHIN_S = 1.0  # the server drops a request its axis has not taken up by then
CALL_BOUND_S = 5.0  # for an answer that waits for the frame showing it behind other work
KEEP = '{"method":"keep"}'


class ServeError(FenquillError):
    """quill serve refused a request (nothing reached the controller): `code` says why
    ("busy", "superseded", "internal", ...), the message in the server's words."""

    def __init__(self, message, frame=None, code=""):
        super().__init__(message, frame)
        self.code = code


class ControlError(ServeError):
    """Another client of quill serve holds the axis (`holder` names it), or this one lost it;
    nothing was sent. take_control(force=True) takes it, stopping that client's motion."""

    def __init__(self, message, frame=None, code="no_control", holder=None):
        super().__init__(message, frame, code)
        self.holder = holder


class _Call:
    """A request waiting for its answer; `then(call)` runs on the reader when it comes."""

    def __init__(self, method: str, then=None):
        self.method = method
        self.then = then
        self.sent = time.monotonic()
        self.event = threading.Event()
        self.result = None
        self.error: FenquillError | None = None


def _frame_line(frame: dict) -> bytes:
    """The frame's line as the controller sent it (the frames hold no spaces; keys keep their
    order), to be checked as strictly as one read off the port."""
    return json.dumps(frame, separators=(",", ":")).encode()


def _answered_frame_line(frame) -> bytes:
    """The same for a frame inside an answer, whose keys have no order of their own: in the
    controller's order when they are exactly a frame's."""
    for keys in (STATUS_KEYS, HELLO_KEYS):
        if isinstance(frame, dict) and set(frame) == set(keys):
            return _frame_line({key: frame[key] for key in keys})
    return _frame_line(frame)


class ServedController(Controller):
    """Made by Controller.open() when quill serve owns the port (`served_by` is the server's
    record), or for a rig's axis on an MQTT broker (`served_by` is a rig.RigAxis)."""

    def __init__(self, connection: ServeConnection, settings=None):
        self.served_by = connection.record
        self._axis = connection.record.axis
        self._connection = connection
        self._waiting: dict[int, _Call] = {}
        self._next_call = 1
        self._holding = False
        self._holder = None  # the name of whoever holds the axis, as the server says
        self.client_name = None  # this client's name, as the server shows it to others
        self._ends: dict[int, dict] = {}  # motion ends seen before their start's answer
        super().__init__(connection, None, settings)

    @classmethod
    def connect(cls, record: ServeRecord, settings=None) -> ServedController:
        """Joins the server, subscribes to its frames and waits up to 500 ms for one."""
        return cls.over(ServeConnection(record), settings)

    @classmethod
    def over(cls, connection, settings=None) -> ServedController:
        """The same on another channel of the API's messages (a rig on a broker: rig.py)."""
        controller = cls(connection, settings)
        record = connection.record
        try:
            label = f"fenquill pid {os.getpid()}"
            controller.client_name = controller._call_api("identify", {"label": label}).get("you")
            if getattr(connection, "subscribes", True):
                controller._call_api("subscribe", {"frames": True})
            axes = controller._call_api("status", {}).get("axes", [])
            if record.axis < len(axes):
                controller._first_seen(axes[record.axis])
            controller._await_first_status()
        except BaseException:
            controller.close()
            raise
        log.info("%s: via %s", record.port, record)
        return controller

    def _first_seen(self, axis: dict) -> None:
        """The axis as the server shows a new client: who holds it, and the newest status
        frame, taken as the first unless one has come since."""
        frame = axis.get("frame")
        with self._changed:
            self._holder = self._holder or axis.get("controller")
            if not frame or self._statuses:
                return
            now = time.monotonic()
            self._on_frame(parse_frame(_answered_frame_line(frame), time.time(), now), now)

    # ---- Requests and answers ----

    def _message(self, method: str, params: dict, then=None) -> tuple[_Call, str]:
        """A request with an id of its own, counted as waiting (lock held)."""
        ident = self._next_call
        self._next_call += 1
        call = _Call(method, then)
        self._waiting[ident] = call
        text = json.dumps({"id": ident, "method": method, "params": params},
                          separators=(",", ":"))
        return call, text

    def _request(self, method: str, params: dict, then=None) -> _Call:
        with self._lock:
            call, text = self._message(method, params, then)
        self._send(text)
        return call

    def _call_api(self, method: str, params: dict, bound_s: float = CALL_BOUND_S):
        """The request's result, or its error raised, within bound_s."""
        self._usable()
        call = self._request(method, params)
        if not call.event.wait(bound_s + SLACK_S):
            with self._lock:
                self._waiting = {k: c for k, c in self._waiting.items() if c is not call}
            raise TimeoutError(f"{self.served_by} did not answer {method} within "
                               f"{_ms(bound_s)} ms", self._last, kind="answer",
                               bound_ms=_ms(bound_s))
        if call.error is not None:
            raise call.error
        return call.result

    def _axis_params(self, **params) -> dict:
        return dict(axis=self._axis, **params)

    def _error(self, error: dict) -> FenquillError:
        """The exception a direct connection raises for the same cause, where there is one."""
        code = str(error.get("code", ""))
        message = f"{self.served_by}: {error.get('message', '')}"
        if code == "no_control":
            return ControlError(message, self._last, holder=self._holder)
        if code == "bad_params":
            return ArgumentError(message, self._last)
        if code == "busy":
            return RefusedError(message, self._last, "BUSY_OR_BUTTON")
        if code == "gone":
            return ConnectionLostError(message, self._last)
        if code in ("silent", "not_started", "timeout"):
            kind = "status" if code == "silent" else "answer"
            return TimeoutError(message, self._last, kind=kind, bound_ms=_ms(ANSWER_BOUND_S))
        return ServeError(message, self._last, code)

    # ---- Control ----

    def take_control(self, force: bool = False) -> None:
        """Takes control of the axis. Refused (ControlError, naming the holder) while another
        client holds it, unless `force`, which stops that client's motion first."""
        self._call_api("take", self._axis_params(force=force))
        with self._lock:
            self._holding = True

    def give_back(self) -> None:
        """Gives control of the axis back, so that another client may take it."""
        with self._lock:
            if not self._holding:
                return
        self._call_api("give_back", self._axis_params())
        with self._lock:
            self._holding = False

    def _control(self) -> None:
        """Control taken, unless this client holds it already."""
        with self._lock:
            holding = self._holding
        if not holding:
            self.take_control()

    # ---- Reading ----

    def status(self) -> Status:
        """The next status frame within 500 ms (the server has them coming every 100 ms)."""
        return self._next_status(None)

    def hello(self) -> Hello:
        """The controller's hello frame as it last came: the server never sends HELLO while
        a motion runs, so this ends no motion."""
        result = self._call_api("hello", self._axis_params())
        return parse_frame(_answered_frame_line(result), time.time(), time.monotonic())

    # ---- Commands ----

    def _command(self, word: str, done_word: str | None, tail: str = "") -> Status:
        """The command through the server (control taken first, but for STOP), and the frame
        showing its answer."""
        params = self._axis_params()
        if word == "LIMIT":
            params["steps"] = int(tail)
        if word != "STOP":
            self._control()
        result = self._call_api(word.lower(), params)
        frame = self._last  # the server answers once it has passed the frame on, in order
        if not result.get("accepted"):
            reason = str(result.get("reason", ""))
            raise RefusedError(f"{word} refused: {reason} ({REASONS.get(reason, reason)})",
                               frame, reason)
        return frame

    # ---- Motions ----

    def start(self, direction: int, rate: int, steps: int, ms: int, load: bool = False,
              progress=None) -> Motion:
        request = MotionRequest(direction, rate, steps, ms, load)
        request.check()
        self._usable()
        if self._motion is not None:
            raise FenquillError(f"a motion is already running under id {self._motion.id}")
        self._control()
        params = self._axis_params(direction=direction, rate=rate, steps=steps, ms=ms)
        with self._lock:
            if self._motion is not None:
                raise FenquillError(f"a motion is already running under id {self._motion.id}")
            motion = Motion(self, request)
            motion._superseded = False  # the server dropped it for this program's STOP
            if progress is not None:
                motion._progress.append(progress)
            now = time.monotonic()
            motion._first_sent = motion._sent = now
            motion._status_due = now + STATUS_BOUND_S
            motion._next_keep = now + KEEP_EVERY_S
            self._motion = motion
            _, text = self._message("load" if load else "run", params,
                                    lambda call: self._started(motion, call))
        self._send(text)
        return motion

    def _started(self, m: Motion, call: _Call) -> None:
        """The start's answer (reader, lock held): its id once a frame showed it running,
        or its refusal."""
        if m is not self._motion:
            return
        now = time.monotonic()
        if call.error is not None:
            if m._stop_id and getattr(call.error, "code", "") == "superseded":
                # This program's STOP overtook it: nothing went out, and the STOP's own
                # answer (which follows, once its frame has come) ends it.
                m._superseded = True
                return
            m._error = call.error
            self._motion = None
            self._end(m)
            return
        m.id = int(call.result.get("id", 0))
        m._confirmed = True
        ended = self._ends.pop(m.id, None)
        self._ends.clear()
        if not call.result.get("accepted"):
            self._finish(m, "refused", self._last, now)
        elif ended is not None:
            self._motion_event(ended, now)
        elif call.result.get("reason") != "STARTED":  # ended before a frame showed it running
            self._motion_event({"id": m.id, "state": "ended",
                                "reason": call.result.get("reason")}, now)

    def _follow(self, m: Motion, s: Status, now: float, out: list[str]) -> None:
        """Frames only report progress here: the server says when a motion has ended."""
        if m._confirmed and s.moving and s.motion == m.id:
            self._report_progress(m, s, now)

    def _motion_event(self, data: dict, now: float) -> None:
        state, ident = data.get("state"), data.get("id")
        if state == "started":
            return
        m = self._motion
        if m is None or not m._confirmed:
            if len(self._ends) < 64:
                self._ends[ident] = data
            return
        if ident != m.id:
            return
        if state == "abandoned":
            self._motion = None
            m._error = TimeoutError(f"{self.served_by} gave up on motion {m.id}: "
                                    f"{data.get('reason', '')}", self._last, kind="answer",
                                    bound_ms=_ms(ANSWER_BOUND_S))
            self._end(m)
            return
        stopped = bool(m._stop_id) and data.get("reason") == "STOPPED"
        self._finish(m, "stopped" if stopped else "ended", self._last, now)

    def _stop_motion(self, motion: Motion) -> None:
        with self._lock:
            if motion.done or motion._stop_id:
                return
            motion._stop_id = 1  # asked for: the server gives the line its id
            motion._stop_sent = time.monotonic()
            _, text = self._message("stop", self._axis_params(),
                                    lambda call: self._stop_answered(motion))
        self._send(text)

    def _stop_answered(self, m: Motion) -> None:
        """(reader, lock held) A motion that never started ends with the frame showing the
        STOP; one that runs ends by its event."""
        if m is self._motion and m._superseded:
            self._finish(m, "stopped", self._last, time.monotonic())

    _keep_every_s = KEEP_EVERY_S
    _start_bound_s = START_WITHIN_S + ANSWER_BOUND_S  # answered once a frame shows the start
    _stop_bound_s = CALL_BOUND_S

    def _keep_line(self, m: Motion) -> str:
        return KEEP  # without an id: its answer is nobody's

    def _unanswered(self, m: Motion, now: float, out: list[str]) -> None:
        bound = _ms(self._start_bound_s)
        self._abandon(m, TimeoutError(f"no answer to {m.request.line(m.id)} via "
                                      f"{self.served_by} within {bound} ms", self._last,
                                      kind="answer", bound_ms=bound), out)

    def _abandon(self, m: Motion, error: FenquillError, out: list[str]) -> None:
        self._motion = None
        if not m._stop_id:
            out.append(self._message("stop", self._axis_params())[1])
        m._error = error
        self._end(m)

    # ---- The reader thread ----

    def _receive(self) -> list[dict]:
        return self._connection.read_messages(READ_SLICE_S)

    def _take(self, messages: list[dict], wall: float, now: float) -> None:
        for message in messages:
            self._on_message(message, now)

    def _on_message(self, message: dict, now: float) -> None:
        if "event" in message:
            self._on_event(str(message["event"]), message.get("data") or {}, now)
            return
        with self._changed:
            call = self._waiting.pop(message.get("id"), None)
            if call is None:
                return  # a keep's answer, or one given up on
            if "error" in message:
                call.error = self._error(message["error"] or {})
            else:
                call.result = message.get("result") or {}
            if call.then is not None:
                call.then(call)
            call.event.set()
            self._changed.notify_all()

    def _on_event(self, event: str, data: dict, now: float) -> None:
        if data.get("axis", self._axis) != self._axis:
            return
        if event == "frame":
            line = _frame_line(data.get("frame"))
            try:
                frame = parse_frame(line, data.get("t", 0) / 1000, now)
            except ProtocolError as error:
                self._protocol_error(error)
                return
            self._on_frame(frame, now)
        elif event == "motion":
            with self._changed:
                self._motion_event(data, now)
        elif event == "control":
            with self._changed:
                self._holder = data.get("holder")
                if self._holding and self._holder != self.client_name:
                    self._holding = False  # taken with force: its motion is being stopped
        elif event == "axis" and data.get("state") == "gone":
            self._lose(ConnectionLostError(f"{self.port}: the controller is gone: "
                                           f"{data.get('why', '')}"))
        elif event == "notice":
            log.info("%s: %s", self.served_by, data.get("text", ""))

"""A fen-quill controller driven from Python, with the rules every host follows.

One reader thread owns the port's receive side: it checks each line strictly, matches status
frames to the lines waiting for an answer, and sends KEEP every 250 ms while a motion runs.
Callbacks run on a thread of their own, so a slow or blocked callback can delay neither the
lease nor a stop. Lines go out from whichever thread asks, one at a time.

Ids: each state-changing line gets an id above both the newest "last" the controller reported
and every id sent before. A start refused "STALE_ID" (the stop button raised "last" while the
line was on its way) is sent once more with a new id, the handle says so and a warning is
logged; nothing else is ever sent again.
"""
from __future__ import annotations

import atexit
import contextlib
import logging
import os
import queue
import threading
import time
import weakref
from dataclasses import dataclass, field, replace
from decimal import Decimal

from .commands import MotionRequest, check_range, id_line
from .config import ControllerSettings, default_path, load_config
from .errors import (ArgumentError, ButtonStopError, ConnectionLostError, FenquillError,
                     LeaseExpiredError, MotionEndedError, PortBusyError, ProtocolError,
                     RefusedError, TimeoutError, TravelLimitError)
from .frames import Hello, Status, parse_frame
from .link import Link, SerialLink
from .ports import auto_port, port_with_serial
from .serve import serve_owning
from .protocol import (ANSWER_BOUND_S, DEFAULT_RATE_HZ, END_MARGIN_S, HELLO_BOUND_S, KEEP_EVERY_S,
                       LIMIT_STEPS, LONGEST_FRAME_BYTES, MAX_ID, REASONS, STATUS_BOUND_S)
from .units import Units, distance_steps, position_text, rate_text, read_rate

log = logging.getLogger("fenquill")

READ_SLICE_S = 0.02  # longest the reader waits before it looks at the KEEP timer again
WAIT_SLICE_S = 0.1  # waits wake this often, so Ctrl-C is seen at once
CALLBACK_GRACE_S = 1.0  # wait() gives callbacks this long to catch up with the end
SLACK_S = 0.5  # beyond a bound the reader enforces, before a caller gives up on the reader

BUDGET_WORDS = ("PULSE_LIMIT", "TIME_LIMIT")  # ends a move returns; every other end raises
CONTINUE_WORD = "PULSE_LIMIT"  # the only end after which a goto's next motion goes out
END_ERRORS = {"LEASE_EXPIRED": LeaseExpiredError, "TRAVEL_LIMIT": TravelLimitError,
              "BUTTON_STOP": ButtonStopError}


# Controllers not yet closed: at interpreter exit each stops its motion and closes, so a
# script that ends without a with block leaves the axis stopped rather than to the lease.
_open_controllers: weakref.WeakSet = weakref.WeakSet()


@atexit.register
def _close_all() -> None:
    for controller in list(_open_controllers):
        controller.close()


def choose_controller(name: str | None = None,
                      config: str | os.PathLike | None = None) -> ControllerSettings | None:
    """The controller of quill.toml that quill would use: the one named, else the file's
    default (or only) one unless $QUILL_PORT names a port; None when there is none."""
    loaded = load_config(config)
    if name is not None:
        chosen = loaded.find(name)
        if chosen is None:
            raise ArgumentError(f"no controller named {name} in {loaded.path or default_path()}")
        return chosen
    if os.environ.get("QUILL_PORT"):
        return None
    return loaded.default_controller()


def _serve_holding(port: str, serial: str | None):
    """The quill serve that holds a busy port, if its records say so (best effort: a port
    opened directly does not depend on them)."""
    try:
        return serve_owning(port, serial)
    except ConnectionLostError:
        return None


def _start_answer(ident: int, reason_before: str, s: Status) -> str | None:
    """What a status frame says about a RUN or LOAD line sent with this id. A frame formatted
    before the line arrived can come first, so only a frame that can follow it counts."""
    if s.moving and s.motion == ident:
        return "started"
    if s.reason == "STALE_ID":
        return "stale" if s.last >= ident else None
    if s.last >= ident:
        # A press raises "last" by one: equal to the id, it came before the line (which will
        # be refused stale); after a start it shows more.
        if s.reason == "BUTTON_STOP" and s.last == ident:
            return None
        if s.moving:
            return None  # another host's motion; ours will be refused busy
        if s.reason in ("BUSY_OR_BUTTON", "TRAVEL_LIMIT"):
            return "refused"
        return "ended"  # started and ended before a frame showed it running
    # A refused line consumes no id; only a change of the word tells it apart.
    if s.reason == "BAD_COMMAND" and reason_before != "BAD_COMMAND":
        return "refused"
    return None


def _command_answer(ident: int, done_word: str | None, can_be_stale: bool, reason_before: str,
                    s: Status) -> str | None:
    """The same for STOP (done_word None: id consumed, nothing moving), RELEASE, ZERO, LIMIT.
    A stale refusal answers any of them but STOP, which the controller obeys whatever its id."""
    if can_be_stale and s.reason == "STALE_ID" and s.last >= ident:
        return "refused"
    if s.last >= ident and (not s.moving if done_word is None else s.reason == done_word):
        return "done"
    if s.reason == "BAD_COMMAND" and reason_before != "BAD_COMMAND":
        return "refused"
    return None


def _stop_shown(ident: int, fresh: bool, s: Status) -> bool:
    """A STOP under a fresh id shows in the first frame without motion that has consumed it;
    one under the largest id, consumed before, only in a frame with its word."""
    return s.last >= ident and not s.moving and (fresh or s.reason == "STOPPED")


def _walk_outcome(error: FenquillError) -> str:
    """A goto's outcome when a motion of it raised this."""
    if isinstance(error, RefusedError):
        return "refused"
    return "short" if isinstance(error, MotionEndedError) else "abandoned"


def _ms(seconds: float) -> int:
    return round(seconds * 1000)


class _InUnit:
    """A position, counted from the reported origin as every front end shows it (after
    zero(), 0 is where zero() was; Status.shown_position), in steps and in the axis's unit
    (from quill.toml)."""

    @property
    def position_in_unit(self) -> Decimal | None:
        """The position in the unit, rounded to three decimals; None without a unit."""
        return self.units.value(self.position) if self.units is not None else None

    @property
    def position_text(self) -> str:
        """"1000 steps (12.5 mm)", or "1000 steps" without a unit."""
        return position_text(self.position, self.units)


@dataclass(frozen=True)
class Progress(_InUnit):
    id: int
    done: int  # pulses done of this step budget
    budget: int
    position: int  # from the origin
    current: int  # rate in use, Hz
    elapsed: float  # seconds since the start line went out
    frame: Status
    units: Units | None = field(default=None, compare=False, repr=False)

    @property
    def current_text(self) -> str:
        """"525 Hz (6.563 mm/s)", or "525 Hz" without a unit."""
        return rate_text(self.current, self.units)


@dataclass(frozen=True)
class Walk(_InUnit):
    """How a goto's walk through its motions ended, by the name every client gives it:
    "arrived" (every motion used up its steps, at the target), "missed" (every motion used up
    its steps, the controller reports another position), "short" (a motion ended on another
    word), "refused" (a motion never started), "cancelled" (stopped by this program),
    "abandoned" (the client gave up on a motion: no answer in time, the line gone)."""
    outcome: str
    motions: int  # motions of the plan that went out
    position: int  # the position the controller reported last, from the origin
    units: Units | None = field(default=None, compare=False, repr=False)


@dataclass(frozen=True)
class MoveResult(_InUnit):
    """How a motion ended. Unpacks as (reason, position, elapsed)."""
    reason: str
    position: int  # from the origin; frame.position is the controller's own count
    elapsed: float  # seconds from the start line to the frame showing the end
    id: int  # the id the motion last went out with
    retried: bool  # sent again once after a stale refusal
    stopped: bool  # ended by this program's STOP
    frame: Status
    walk: Walk | None = None  # from goto() and move_by(): how the walk ended
    units: Units | None = field(default=None, compare=False, repr=False)

    def __iter__(self):
        return iter((self.reason, self.position, self.elapsed))

    def __str__(self):
        return f"{self.reason} at {self.position_text} after {self.elapsed:.2f} s"


class _Pending:
    """A STOP, RELEASE, ZERO or LIMIT line waiting for the frame answering it."""

    def __init__(self, line: str, ident: int, done_word: str | None, can_be_stale: bool,
                 reason_before: str):
        self.line, self.ident, self.done_word = line, ident, done_word
        self.can_be_stale = can_be_stale
        self.reason_before = reason_before
        self.deadline = time.monotonic() + ANSWER_BOUND_S
        self.any_status = False
        self.event = threading.Event()
        self.frame: Status | None = None
        self.accepted = False
        self.error: FenquillError | None = None


class Motion:
    """A running motion: `done`, `wait(timeout)`, `stop()`, `add_callback(fn)` (fn(motion) once
    it has ended) and `add_progress_callback(fn)` (fn(Progress) for each frame meanwhile)."""

    def __init__(self, controller: Controller, request: MotionRequest):
        self._c = controller
        self.request = request
        self.id = 0
        self.retried = False
        self.stale_ids: list[int] = []  # ids refused "STALE_ID" and sent again
        self._confirmed = False
        self._first_sent = 0.0
        self._sent = 0.0
        self._next_keep = 0.0
        self._status_due = 0.0
        self._reason_before = ""
        self._stop_id = 0
        self._stop_fresh = True  # the STOP's id was above every id seen and sent
        self._stop_sent = 0.0
        self._done = threading.Event()
        self._delivered = threading.Event()  # callbacks queued before the end have run
        self._result: MoveResult | None = None
        self._error: FenquillError | None = None
        self._callbacks: list = []
        self._progress: list = []

    @property
    def done(self) -> bool:
        return self._done.is_set()

    def wait(self, timeout: float | None = None) -> MoveResult:
        """The end of the motion: a MoveResult for an end on its budgets or by stop(), else
        the error naming the cause. fenquill.TimeoutError (kind "wait") if timeout seconds
        pass first; the motion then goes on. Ctrl-C stops the motion, waits for the frame
        showing the stop, and raises KeyboardInterrupt."""
        deadline = None if timeout is None else time.monotonic() + timeout
        try:
            while not self._done.wait(self._slice(deadline)):
                if deadline is not None and time.monotonic() >= deadline:
                    raise TimeoutError(f"motion {self.id} still running after {timeout} s",
                                       self._c.last_status, kind="wait",
                                       bound_ms=round(timeout * 1000))
        except KeyboardInterrupt:
            self._c._stop_after_interrupt(self)
            raise
        if threading.current_thread() is not self._c._dispatcher:
            # Progress reported before the end reaches its callbacks before wait returns,
            # unless a callback is stuck.
            self._delivered.wait(CALLBACK_GRACE_S)
        return self._outcome()

    @staticmethod
    def _slice(deadline):
        if deadline is None:
            return WAIT_SLICE_S
        return max(0.0, min(WAIT_SLICE_S, deadline - time.monotonic()))

    def stop(self) -> MoveResult:
        """Sends STOP (once) and waits, bounded, for the frame showing it. Returns the end,
        also when the motion had ended another way first."""
        self._c._stop_motion(self)
        bound = self._c._stop_bound_s
        if not self._done.wait(bound + SLACK_S):
            raise TimeoutError(f"the STOP of motion {self.id} not shown", self._c.last_status,
                               kind="answer", bound_ms=_ms(bound))
        try:
            return self._outcome()
        except MotionEndedError as ended:
            return ended.result

    def add_callback(self, fn) -> None:
        with self._c._lock:
            if not self.done:
                self._callbacks.append(fn)
                return
        self._c._call(fn, self)

    def add_progress_callback(self, fn) -> None:
        with self._c._lock:
            self._progress.append(fn)

    def _outcome(self) -> MoveResult:
        if self._error is not None:
            raise self._error
        return self._result

    def __repr__(self):
        state = "done" if self.done else "running"
        return f"<Motion {self.request.line(self.id)} {state}>"


class Controller:
    """One controller on one port. Use it in a with block: leaving the block, whatever raised,
    stops a running motion and closes the port."""

    def __init__(self, link: Link, simulator=None, settings: ControllerSettings | None = None):
        self._link = link
        self.simulator = simulator  # the fq-sim behind Controller.sim(), else None
        self.port = getattr(link, "port", "")
        # The controller named in quill.toml, if any: its unit, and goto's rate and budget.
        self.settings = settings
        self.units: Units | None = settings.units if settings is not None else None
        self._lock = threading.RLock()
        self._changed = threading.Condition(self._lock)
        self._last: Status | None = None
        self._last_hello: Hello | None = None
        self._statuses = 0  # status frames received
        self._hellos = 0
        self._errors = 0  # protocol errors met
        self._last_error: FenquillError | None = None
        self._fault: ConnectionLostError | None = None
        self._last_id_sent = 0
        self._motion: Motion | None = None
        self._pending: list[_Pending] = []
        self._subscribers: list[queue.Queue] = []
        self._buffer = b""
        self._first_line = True  # opening the port can cut into a frame
        self._discarding = False  # dropping the rest of an over-long line
        self._closing = False
        self._closed = False
        self._calls: queue.SimpleQueue = queue.SimpleQueue()
        self._reader = threading.Thread(target=self._read_loop, name="fenquill-reader",
                                        daemon=True)
        self._dispatcher = threading.Thread(target=self._dispatch_loop,
                                            name="fenquill-callbacks", daemon=True)
        self._reader.start()
        self._dispatcher.start()
        _open_controllers.add(self)

    # ---- Opening and closing ----

    @classmethod
    def open(cls, port: str | None = None, exclusive: bool = True, *,
             controller: str | None = None, config: str | os.PathLike | None = None,
             direct: bool = False, password_file: str | None = None,
             ca_file: str | None = None) -> Controller:
        """Opens the port and waits up to 500 ms for a status frame. Sends nothing: HELLO would
        end a motion another program runs.

        As quill chooses: `controller` names one in quill.toml (`config`, or
        $XDG_CONFIG_HOME/fen-quill/quill.toml), else the file's default one is used unless
        $QUILL_PORT is set; it gives the unit, goto's rate and budget, and the port when none
        is given. Without either, the port is $QUILL_PORT, else "auto" (the only ST-LINK
        port).

        When a running quill serve owns the port, the controller is reached through it (the
        same calls, results and exceptions; `served_by` names the server). `direct=True`
        refuses that: the port is opened itself, and a port the server holds is busy.

        A port "mqtt://[USER[:PASS]@]HOST[:PORT]/RIG/AXIS" (mqtts:// for TLS, with `ca_file`)
        is axis AXIS (from 1) of a rig on an MQTT broker (docs/fleet.md), driven the same way;
        the password from `password_file`, $QUILL_MQTT_PASSWORD or the URL, in that order.
        It needs Debian's python3-paho-mqtt."""
        if port is not None and port.startswith(("mqtt://", "mqtts://")):
            from .rig import RigChannel
            from .served import ServedController

            settings = choose_controller(controller, config) if controller else None
            return ServedController.over(RigChannel(port, password_file, ca_file), settings)
        settings = choose_controller(controller, config)
        serial = settings.serial if settings is not None else None
        if port is None and settings is not None:
            port = settings.port or (port_with_serial(serial) if serial else None)
        if port is None:
            port = os.environ.get("QUILL_PORT") or "auto"
        if port == "auto":
            port = auto_port()
        if not direct:
            owner = serve_owning(port, serial)
            if owner is not None:
                from .served import ServedController

                return ServedController.connect(owner, settings)
        try:
            link = SerialLink(port, exclusive=exclusive)
        except PortBusyError:
            owner = _serve_holding(port, serial)
            if owner is None:
                raise
            raise PortBusyError(f"port busy: {port} is owned by {owner}; nothing was sent "
                                "(direct=True does not go through it)") from None
        return cls.attach(link, settings=settings)

    @classmethod
    def sim(cls, fq_sim: str | None = None, button_held: bool = False, *,
            controller: str | None = None, config: str | os.PathLike | None = None
            ) -> Controller:
        """Starts fq-sim --pty (a fresh virtual board) and opens its device. Closing the
        controller ends fq-sim. `controller` and `config` give the unit and goto's values as
        for open()."""
        from .sim import Simulator

        settings = choose_controller(controller, config)
        simulator = Simulator(fq_sim, button_held=button_held)
        try:
            link = SerialLink(simulator.path)
        except BaseException:
            simulator.close()
            raise
        return cls.attach(link, simulator, settings)

    @classmethod
    def attach(cls, link: Link, simulator=None,
               settings: ControllerSettings | None = None) -> Controller:
        """A controller on any link (fenquill.link.Link: read(timeout_s) -> bytes, write(bytes),
        close(), port), once its first status frame has come (within 500 ms); `settings` (a
        controller of load_config()) gives its unit and goto's values."""
        controller = cls(link, simulator, settings)
        try:
            controller._await_first_status()
        except BaseException:
            controller.close()
            raise
        return controller

    def _await_first_status(self) -> None:
        with self._lock:
            errors = self._errors
        self._await(lambda: self._statuses > 0, errors, STATUS_BOUND_S, "status",
                    f"no status frame from {self.port} within {_ms(STATUS_BOUND_S)} ms")

    def __enter__(self) -> Controller:
        return self

    def __exit__(self, *exc) -> bool:
        self.close()
        return False

    def close(self) -> None:
        """Stops a running motion (bounded wait), then closes the port and ends fq-sim."""
        if self._closed:
            return
        motion = self._motion
        try:
            if motion is not None and not motion.done and self._fault is None:
                motion.stop()
        except FenquillError as error:
            log.warning("stopping motion %d on close: %s", motion.id, error)
        finally:
            _open_controllers.discard(self)
            self._closed = True
            self._closing = True
            self._reader.join(timeout=1.0)
            self._link.close()
            self._calls.put(None)
            if self.simulator is not None:
                self.simulator.close()

    # ---- Control (through quill serve) ----

    served_by = None  # the record of the quill serve the controller is reached through

    def take_control(self, force: bool = False) -> None:
        """Through quill serve, takes control of the axis (see ServedController); a controller
        opened on its port has it already."""

    def give_back(self) -> None:
        """Through quill serve, gives control back; nothing to do on the port itself."""

    # ---- Reading ----

    @property
    def last_status(self) -> Status | None:
        """The newest status frame received."""
        return self._last

    def frames(self, timeout: float = STATUS_BOUND_S):
        """Every frame from now on (Status and Hello, each with .time, .monotonic and .line).
        Raises ProtocolError for a line that is no frame, TimeoutError when none comes within
        `timeout` seconds, ConnectionLostError when the port goes."""
        inbox: queue.Queue = queue.Queue(maxsize=10000)
        with self._lock:
            self._subscribers.append(inbox)
            if self._fault is not None:
                inbox.put(self._fault)
        try:
            while True:
                try:
                    item = inbox.get(timeout=timeout)
                except queue.Empty:
                    raise TimeoutError(f"no frame within {timeout} s", self._last,
                                       kind="status", bound_ms=round(timeout * 1000)) from None
                if isinstance(item, Exception):
                    raise item
                yield item
        finally:
            with self._lock:
                self._subscribers.remove(inbox)

    def wait_status(self) -> Status:
        """The next status frame within 500 ms, sending nothing."""
        return self._next_status(None)

    def status(self) -> Status:
        """STATUS, and the next status frame within 500 ms."""
        return self._next_status("STATUS")

    def hello(self) -> Hello:
        """HELLO and its hello frame within 1 s. HELLO ends a running motion ("CONNECTED")."""
        self._usable()
        with self._lock:
            count, errors = self._hellos, self._errors
        self._send("HELLO")
        self._await(lambda: self._hellos > count, errors, HELLO_BOUND_S, "hello",
                    f"no hello frame within {_ms(HELLO_BOUND_S)} ms of HELLO")
        return self._last_hello

    def _next_status(self, line: str | None) -> Status:
        self._usable()
        with self._lock:
            count, errors = self._statuses, self._errors
        if line:
            self._send(line)
        self._await(lambda: self._statuses > count, errors, STATUS_BOUND_S, "status",
                    f"no status frame from {self.port} within {_ms(STATUS_BOUND_S)} ms")
        return self._last

    def _await(self, ready, errors: int, bound: float, kind: str, message: str) -> None:
        deadline = time.monotonic() + bound
        with self._changed:
            while not ready():
                if self._fault is not None:
                    raise self._fault
                if self._errors != errors:
                    raise self._last_error
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(message, self._last, kind=kind, bound_ms=_ms(bound))
                self._changed.wait(min(left, WAIT_SLICE_S))

    # ---- Commands ----

    def stop(self) -> Status:
        """STOP and the frame showing it; a running motion of this program ends as stopped.
        STOP goes out even once every id is used (with the largest, which the controller still
        obeys). Note that STOP energises a released driver."""
        motion = self._motion
        if motion is not None and not motion.done:
            return motion.stop().frame
        return self._command("STOP", None)

    def release(self) -> Status:
        """RELEASE: the driver off (ends a motion)."""
        return self._command("RELEASE", "RELEASED")

    def zero(self) -> Status:
        """ZERO: the origin here. Positions shown from then on, and goto's targets, count from
        it (the axis shows 0, and goto(0) comes back here); the travel limit stays around the
        controller's own 0, and move_by's distances do not change."""
        return self._command("ZERO", "REFERENCE_SET")

    def limit(self, steps: int | str) -> Status:
        """LIMIT: the travel limit, steps either side of the controller's own 0 (not the
        origin): an int, or as typed, "25mm" in the axis's unit, rounded to the nearest step."""
        steps = distance_steps(steps, self.units)
        check_range("limit", steps, LIMIT_STEPS)
        return self._command("LIMIT", "CONFIGURED", f" {steps}")

    def _command(self, word: str, done_word: str | None, tail: str = "") -> Status:
        """The line with a fresh id and the frame answering it."""
        self._usable()
        with self._lock:
            if word == "STOP":
                ident, fresh = self._stop_id()
                done_word = done_word if fresh else "STOPPED"
            else:
                ident = self._reserve_id()
            line = id_line(word, ident) + tail
            pending = _Pending(line, ident, done_word, word != "STOP",
                               self._last.reason if self._last else "")
            self._pending.append(pending)
        self._send(line)
        if not pending.event.wait(ANSWER_BOUND_S + SLACK_S):
            raise TimeoutError(f"no answer to {line}", self._last, kind="answer",
                               bound_ms=_ms(ANSWER_BOUND_S))
        if pending.error is not None:
            raise pending.error
        if not pending.accepted:
            reason = pending.frame.reason
            raise RefusedError(f"{line} refused: {reason} ({REASONS[reason]})", pending.frame,
                               reason)
        return pending.frame

    # ---- Motions ----

    def start(self, direction: int, rate: int, steps: int, ms: int, load: bool = False,
              progress=None) -> Motion:
        """Starts RUN (or LOAD) and returns its handle at once; the lease is kept until it
        ends. ArgumentError, with nothing sent, for a value out of range."""
        request = MotionRequest(direction, rate, steps, ms, load)
        request.check()
        self._usable()
        with self._lock:
            if self._motion is not None:
                raise FenquillError(f"a motion is already running under id {self._motion.id}")
            motion = Motion(self, request)
            if progress is not None:
                motion._progress.append(progress)
            motion.id = self._reserve_id()
            self._mark_sent(motion)
            motion._first_sent = motion._sent
            self._motion = motion
        self._send(request.line(motion.id))
        return motion

    def move(self, direction: int, rate: int, steps: int, ms: int, timeout: float | None = None,
             load: bool = False, progress=None) -> MoveResult:
        """Runs one motion to its end and returns (reason, position, elapsed). With timeout
        (seconds) a motion still running then is stopped and TimeoutError raised. Ctrl-C at
        any moment of it, also between the start line and the wait, stops the motion."""
        with self._stopped_on_interrupt():
            motion = self.start(direction, rate, steps, ms, load=load, progress=progress)
            try:
                return motion.wait(timeout)
            except TimeoutError as error:
                if error.kind == "wait":
                    motion.stop()
                raise

    def goto(self, position: int | str, rate: int | str | None = None, ms: int | None = None,
             progress=None) -> MoveResult:
        """Moves to a position counted from the reported origin (as positions are shown: after
        zero(), goto(0) comes back to where zero() was): steps as an int, or as typed for
        quill ("12.5mm" in the axis's unit, "1000", "1000steps"), rounded to the nearest
        step. `rate` in Hz, or in the unit per second ("10mm/s"); without it and without `ms`,
        the controller's values in quill.toml, else 800 Hz and each motion's time budget from
        the ramp, with a margin. A move longer than one motion may take runs as consecutive
        motions, each ramping from 25 Hz again; the next one starts only after one that used
        up its steps ("PULSE_LIMIT"), and any other end is the end of the goto. The result,
        and an error raised out of it, has `.walk` (a Walk: its outcome, the motions that went
        out). A target outside the travel limit is refused (PlanRefusedError) before anything
        is sent but a STATUS."""
        from .plan import plan_goto

        target = distance_steps(position, self.units)
        return self._walk(lambda now, hz, budget: plan_goto(
            now.position, now.limit, target, hz, budget, now.origin), rate, ms, progress)

    def move_by(self, distance: int | str, rate: int | str | None = None,
                ms: int | None = None, progress=None) -> MoveResult:
        """Moves by a distance from the reported position ("-3mm", -240), as goto() does."""
        from .plan import plan_move

        steps = distance_steps(distance, self.units)
        return self._walk(lambda now, hz, budget: plan_move(
            now.position, now.limit, steps, hz, budget, now.origin), rate, ms, progress)

    def _walk(self, planned, rate, ms, progress) -> MoveResult:
        """The motions of planned(status, rate, budget) one after the other, rate and budget
        as given, else the controller's in quill.toml, else 800 Hz and from the ramp."""
        settings = self.settings or ControllerSettings("")
        hz = read_rate(rate, self.units) if rate is not None else settings.rate or DEFAULT_RATE_HZ
        budget = ms if ms is not None else settings.time_budget_ms
        with self._stopped_on_interrupt():
            status = self.status()
            plan = planned(status, hz, budget)
            target = status.shown_position + sum(r.steps * r.direction for r in plan)
            if len(plan) > 1:
                log.info("to %d: %d motions of at most %d steps", target, len(plan),
                         max(r.steps for r in plan))
            result = MoveResult(status.reason, status.shown_position, 0.0, 0, False, False,
                                status, units=self.units)
            for started, request in enumerate(plan, 1):
                try:
                    result = self.move(request.direction, request.rate, request.steps,
                                       request.ms, progress=progress)
                except FenquillError as error:
                    error.walk = Walk(_walk_outcome(error), started,
                                      self._last.shown_position, self.units)
                    raise
                if result.reason != CONTINUE_WORD:  # stopped short, or by this program
                    outcome = "cancelled" if result.stopped else "short"
                    return replace(result, walk=Walk(outcome, started, result.position,
                                                     self.units))
            outcome = "arrived" if result.position == target else "missed"
            return replace(result, walk=Walk(outcome, len(plan), result.position, self.units))

    @contextlib.contextmanager
    def _stopped_on_interrupt(self):
        """Ctrl-C anywhere inside stops this program's running motion before it goes on."""
        try:
            yield
        except KeyboardInterrupt:
            motion = self._motion
            if motion is not None:
                self._stop_after_interrupt(motion)
            raise

    def _stop_after_interrupt(self, motion: Motion) -> None:
        """STOP (once), and the frame showing it waited for, bounded."""
        try:
            self._stop_motion(motion)
        except FenquillError as error:
            log.warning("stopping motion %d after an interrupt: %s", motion.id, error)
        motion._done.wait(self._stop_bound_s + SLACK_S)

    # ---- Ids and sending ----

    def _fresh_id(self) -> int:
        """Above the newest "last" seen and every id sent; 0 when none is left (lock held)."""
        base = max(self._last.last if self._last else 0, self._last_id_sent)
        return 0 if base >= MAX_ID else base + 1

    def _reserve_id(self) -> int:
        """A fresh id, counted as sent (lock held)."""
        ident = self._fresh_id()
        if not ident:
            raise FenquillError(f"no fresh id left: the controller has consumed id {MAX_ID}; "
                                "reset it")
        self._last_id_sent = ident
        return ident

    def _stop_id(self) -> tuple[int, bool]:
        """The id of a STOP, and whether it is fresh: the controller obeys STOP whatever its
        id, so once no fresh id is left it goes out with the largest (lock held)."""
        ident = self._fresh_id()
        if not ident:
            return MAX_ID, False
        self._last_id_sent = ident
        return ident, True

    def _mark_sent(self, motion: Motion) -> None:
        now = time.monotonic()
        motion._reason_before = self._last.reason if self._last else ""
        motion._confirmed = False
        motion._sent = now
        motion._next_keep = now + KEEP_EVERY_S
        motion._status_due = max(motion._status_due, now + STATUS_BOUND_S)

    def _usable(self) -> None:
        if self._fault is not None:
            raise self._fault
        if self._closed:
            raise ConnectionLostError(f"{self.port} is closed")

    def _send(self, line: str) -> None:
        try:
            self._link.write(line.encode() + b"\n")
        except ConnectionLostError as error:
            self._lose(error)
            raise

    def _send_all(self, lines: list[str]) -> None:
        """Lines the reader thread owes (KEEP, STOP): a link that fails here is lost, and the
        lease ends a motion whose STOP did not go out."""
        for line in lines:
            try:
                self._send(line)
            except ConnectionLostError:
                return
            except Exception as error:  # a link of the caller's that fails otherwise
                self._lose(ConnectionLostError(f"{self.port}: writing failed: {error!r}"))
                return

    def _stop_motion(self, motion: Motion) -> None:
        with self._lock:
            if motion.done or motion._stop_id:
                return
            motion._stop_id, motion._stop_fresh = self._stop_id()
            motion._stop_sent = time.monotonic()
            line = id_line("STOP", motion._stop_id)
        self._send(line)

    # ---- The reader thread ----

    def _read_loop(self) -> None:
        """The reader never ends silently: a link that fails loses the connection (with a STOP
        tried first, unless the port is gone), and anything else that goes wrong here is a
        protocol error for every waiter, with a STOP; then reading goes on."""
        while not self._closing:
            try:
                data = self._receive()
            except ConnectionLostError as error:
                if not self._closing:
                    self._lose(error)
                return
            except Exception as error:  # a link of the caller's that fails otherwise
                if not self._closing:
                    self._lose(ConnectionLostError(f"{self.port}: reading failed: {error!r}"),
                               stop=True)
                return
            try:
                if data:
                    self._take(data, time.time(), time.monotonic())
                self._tick()
            except Exception as error:
                self._protocol_error(ProtocolError(f"the reader failed: {error!r}", b""))

    def _receive(self) -> bytes:
        """What has come, waiting a slice at most (ServedController: whole messages)."""
        return self._link.read(READ_SLICE_S)

    def _take(self, data: bytes, wall: float, now: float) -> None:
        self._buffer += data
        while True:
            if self._discarding:
                end = self._buffer.find(b"\n")
                if end < 0:
                    self._buffer = b""
                    return
                self._buffer = self._buffer[end + 1:]
                self._discarding = False
            end = self._buffer.find(b"\n")
            if end < 0:
                if len(self._buffer) + 1 > LONGEST_FRAME_BYTES:  # its line feed still to come
                    line, self._buffer, self._discarding = self._buffer, b"", True
                    self._protocol_error(ProtocolError("longer than any frame", line))
                return
            line, self._buffer = self._buffer[:end], self._buffer[end + 1:]
            cut_tail = self._first_line and not line.startswith(b"{")
            self._first_line = False
            if cut_tail:
                continue
            try:
                frame = parse_frame(line, wall, now)
            except ProtocolError as error:
                self._protocol_error(error)
                continue
            except Exception as error:  # the line's fault all the same
                self._protocol_error(ProtocolError(f"not a frame: {error!r}", line))
                continue
            self._on_frame(frame, now)

    def _on_frame(self, frame, now: float) -> None:
        out: list[str] = []
        with self._changed:
            if isinstance(frame, Hello):
                self._last_hello = frame
                self._hellos += 1
            else:
                self._on_status(frame, now, out)
            self._publish(frame)
            self._changed.notify_all()
        self._send_all(out)

    def _publish(self, item) -> None:
        for inbox in self._subscribers:
            self._publish_to(inbox, item)

    def _on_status(self, s: Status, now: float, out: list[str]) -> None:
        self._last = s
        self._statuses += 1
        for pending in list(self._pending):
            pending.any_status = True
            answer = _command_answer(pending.ident, pending.done_word, pending.can_be_stale,
                                     pending.reason_before, s)
            if answer is not None:
                pending.frame, pending.accepted = s, answer == "done"
                self._pending.remove(pending)
                pending.event.set()
        motion = self._motion
        if motion is None:
            return
        motion._status_due = now + STATUS_BOUND_S
        self._follow(motion, s, now, out)

    def _follow(self, motion: Motion, s: Status, now: float, out: list[str]) -> None:
        """What a status frame says of the running motion: its answer, progress or end."""
        if motion._stop_id and _stop_shown(motion._stop_id, motion._stop_fresh, s):
            self._finish(motion, "stopped", s, now)
            return
        if motion._confirmed:
            self._track_running(motion, s, now)
        else:
            self._track_answer(motion, s, now, out)

    def _track_answer(self, m: Motion, s: Status, now: float, out: list[str]) -> None:
        answer = _start_answer(m.id, m._reason_before, s)
        if answer == "started":
            m._confirmed = True
            self._track_running(m, s, now)
        elif answer == "stale" and not m.retried and not m._stop_id and self._fresh_id():
            stale = m.id
            m.retried = True
            m.stale_ids.append(stale)
            m.id = self._reserve_id()
            self._mark_sent(m)
            out.append(m.request.line(m.id))
            log.warning("%s refused STALE_ID (the stop button raised \"last\" to %d); sent "
                        "once more as id %d", m.request.line(stale), s.last, m.id)
        elif answer in ("stale", "refused"):
            self._finish(m, "refused", s, now)
        elif answer == "ended":
            self._finish(m, "ended", s, now)

    def _track_running(self, m: Motion, s: Status, now: float) -> None:
        if m._stop_id and not s.moving:
            return  # the stop's own frame ends it
        if not s.moving or s.motion != m.id:
            self._finish(m, "ended", s, now)
            return
        self._report_progress(m, s, now)

    def _report_progress(self, m: Motion, s: Status, now: float) -> None:
        budget = m.request.steps
        progress = Progress(m.id, budget - min(budget, s.remaining), budget,
                            s.shown_position, s.current, now - m._first_sent, s, self.units)
        for fn in m._progress:
            self._call(fn, progress)

    def _finish(self, m: Motion, outcome: str, s: Status, now: float) -> None:
        self._motion = None
        result = MoveResult(s.reason, s.shown_position, now - m._first_sent, m.id, m.retried,
                            outcome == "stopped", s, units=self.units)
        line = m.request.line(m.id)
        if outcome == "refused":
            m._error = RefusedError(f"{line} refused: {s.reason} ({REASONS[s.reason]})", s,
                                    s.reason)
        elif outcome == "ended" and s.reason not in BUDGET_WORDS:
            kind = END_ERRORS.get(s.reason, MotionEndedError)
            m._error = kind(f"{line} ended: {s.reason} ({REASONS[s.reason]}) at "
                            f"{result.position_text}", s, result)
        else:
            m._result = result
        self._end(m)

    def _end(self, m: Motion) -> None:
        m._done.set()
        self._changed.notify_all()
        for fn in m._callbacks:
            self._call(fn, m)
        self._calls.put((m._delivered.set, ()))

    def _abandon(self, m: Motion, error: FenquillError, out: list[str]) -> None:
        """The motion can no longer be followed: STOP it unless a STOP went out already (the
        lease ends it within 750 ms if the STOP is lost too), and hand the error to it."""
        self._motion = None
        if not m._stop_id:
            out.append(id_line("STOP", self._stop_id()[0]))
        m._error = error
        self._end(m)

    def _tick(self) -> None:
        out: list[str] = []
        with self._changed:
            now = time.monotonic()
            for pending in [p for p in self._pending if now >= p.deadline]:
                self._pending.remove(pending)
                self._expire(pending)
            if self._motion is not None:
                self._check_motion(self._motion, now, out)
        self._send_all(out)

    def _expire(self, p: _Pending) -> None:
        if p.any_status and self._last.reason == "BAD_COMMAND":
            # The same refusal twice in a row looks the same before and after: by now it is ours.
            p.frame, p.accepted = self._last, False
        elif not p.any_status:
            p.error = TimeoutError(f"no status frame within {_ms(STATUS_BOUND_S)} ms of "
                                   f"{p.line}", self._last, kind="status",
                                   bound_ms=_ms(STATUS_BOUND_S))
        else:
            p.error = TimeoutError(f"no answer to {p.line} within {_ms(ANSWER_BOUND_S)} ms (a "
                                   "line lost to a receive error leaves no trace)", self._last,
                                   kind="answer", bound_ms=_ms(ANSWER_BOUND_S))
        p.event.set()

    # How the lease is kept and how long the answers may take (ServedController: its own).
    _keep_every_s = KEEP_EVERY_S
    _start_bound_s = ANSWER_BOUND_S  # a start's answer
    _stop_bound_s = ANSWER_BOUND_S  # the frame showing a STOP

    def _check_motion(self, m: Motion, now: float, out: list[str]) -> None:
        """The bounds of a motion, in this order, and its KEEP when one is due."""
        if now >= m._status_due:
            self._abandon(m, TimeoutError(f"no status frame within {_ms(STATUS_BOUND_S)} ms "
                                          f"during motion {m.id}", self._last, kind="status",
                                          bound_ms=_ms(STATUS_BOUND_S)), out)
        elif m._stop_id and now >= m._stop_sent + self._stop_bound_s:
            self._motion = None
            bound = _ms(self._stop_bound_s)
            m._error = TimeoutError(f"the STOP of motion {m.id} not shown within {bound} ms",
                                    self._last, kind="answer", bound_ms=bound)
            self._end(m)
        elif not m._confirmed and now >= m._sent + self._start_bound_s:
            self._unanswered(m, now, out)
        elif (not m._stop_id and m._confirmed
              and now >= m._sent + m.request.ms / 1000 + END_MARGIN_S):
            # Frames that still show it running are not believed: no more KEEPs, a STOP.
            self._abandon(m, ProtocolError(
                f"motion {m.id} still shown running {_ms(END_MARGIN_S)} ms after its time "
                f"budget of {m.request.ms} ms", self._last.line if self._last else b""), out)
        elif not m._stop_id and now >= m._next_keep:
            m._next_keep += self._keep_every_s
            if m._next_keep <= now:
                m._next_keep = now + self._keep_every_s
            out.append(self._keep_line(m))

    def _keep_line(self, m: Motion) -> str:
        return id_line("KEEP", m.id)

    def _unanswered(self, m: Motion, now: float, out: list[str]) -> None:
        """No frame has answered the start line in time."""
        if self._last is not None and self._last.reason == "BAD_COMMAND":
            self._finish(m, "refused", self._last, now)
            return
        self._motion = None
        m._error = TimeoutError(f"no answer to {m.request.line(m.id)} within "
                                f"{_ms(ANSWER_BOUND_S)} ms (a line lost to a receive error "
                                "leaves no trace)", self._last, kind="answer",
                                bound_ms=_ms(ANSWER_BOUND_S))
        self._end(m)

    def _protocol_error(self, error: ProtocolError) -> None:
        out: list[str] = []
        with self._changed:
            self._errors += 1
            self._last_error = error
            self._fail_waiters(error)
            if self._motion is not None:
                self._abandon(self._motion, error, out)
            self._changed.notify_all()
        self._send_all(out)

    def _lose(self, error: ConnectionLostError, stop: bool = False) -> None:
        """The connection is gone; with `stop`, a running motion's STOP is tried first, for a
        link that may still write."""
        out: list[str] = []
        with self._changed:
            if self._fault is not None:
                return
            self._fault = error
            self._fail_waiters(error)
            if self._motion is not None:
                m, self._motion = self._motion, None
                if stop and not m._stop_id:
                    out.append(id_line("STOP", self._stop_id()[0]))
                m._error = error
                self._end(m)
            self._changed.notify_all()
        for line in out:
            try:
                self._link.write(line.encode() + b"\n")
            except Exception:  # the lease ends the motion within 750 ms
                pass

    def _fail_waiters(self, error: FenquillError) -> None:
        for pending in self._pending:
            pending.error = error
            pending.event.set()
        self._pending.clear()
        for inbox in self._subscribers:
            self._publish_to(inbox, error)

    @staticmethod
    def _publish_to(inbox: queue.Queue, item) -> None:
        """Called with the lock held, so only the iterator's own reading can race with it."""
        if inbox.full():
            with contextlib.suppress(queue.Empty):
                inbox.get_nowait()  # a reader that stopped reading loses the oldest
        inbox.put_nowait(item)

    # ---- Callbacks ----

    def _call(self, fn, *args) -> None:
        self._calls.put((fn, args))

    def _dispatch_loop(self) -> None:
        while True:
            item = self._calls.get()
            if item is None:
                return
            fn, args = item
            try:
                fn(*args)
            except Exception:  # a caller's fault must not end the other callbacks
                log.exception("fenquill callback %r failed", fn)

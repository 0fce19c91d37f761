"""What the fenquill tests share: fq-sim's path, the scenarios, protocol facts, unit
conversions and config files both clients read, a link that records and can drop or delay
lines, a scripted controller stand-in on a pseudo-terminal, and a raw reader of a device."""
from __future__ import annotations

import json
import os
import select
import threading
import time
import tty
from pathlib import Path

from fenquill.frames import Status, format_status

CHECKOUT = Path(__file__).resolve().parents[2]
SCENARIO_DIR = CHECKOUT / "tests" / "scenarios"
SCENARIOS = json.loads((SCENARIO_DIR / "client_scenarios.json").read_text())
FACTS = json.loads((SCENARIO_DIR / "protocol_facts.json").read_text())
FRAMES = json.loads((SCENARIO_DIR / "frames.json").read_text())
SPLIT_MOVES = json.loads((SCENARIO_DIR / "split_moves.json").read_text())
UNIT_CONVERSIONS = json.loads((SCENARIO_DIR / "unit_conversions.json").read_text())
QUILL_TOML = json.loads((SCENARIO_DIR / "quill_toml.json").read_text())
PYTHON_DIR = CHECKOUT / "python"
BOUND_S = 20.0  # for any wait of a test: far beyond every bound under test


def fq_sim() -> str:
    named = os.environ.get("FQ_SIM")
    return named if named else str(CHECKOUT / "build" / "host" / "bin" / "fq-sim")


def status_line(fields: dict) -> bytes:
    """The status frame for these values (defaults: the frame after reset), no line feed."""
    values = dict(mode="RELEASED", position=0, origin=0, limit=2000, rate=0, current=0,
                  remaining=0, motion=0, last=0, reason="BOOT")
    values.update(fields)
    return format_status(Status(**values))


class RecordingLink:
    """Wraps a link: records every line written with its time; before_send(line) may delay
    it (press a button, sleep) and returns False to drop it, as a line lost on the wire."""

    def __init__(self, link, before_send=None):
        self._link = link
        self.port = link.port
        self.before_send = before_send
        self.written: list[tuple[float, str]] = []
        self.delivered: list[str] = []
        self._lock = threading.Lock()

    def read(self, timeout_s):
        return self._link.read(timeout_s)

    def write(self, data: bytes):
        line = data.decode().rstrip("\n")
        with self._lock:
            self.written.append((time.monotonic(), line))
        if self.before_send is not None and self.before_send(line) is False:
            return
        self._link.write(data)
        with self._lock:
            self.delivered.append(line)

    def close(self):
        self._link.close()

    def lines(self, prefix=""):
        with self._lock:
            return [line for _, line in self.written if line.startswith(prefix)]


class RawDevice:
    """A device opened raw, read a line at a time: what another program sees on the line."""

    def __init__(self, path: str):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        self._buffer = b""

    def line(self, timeout=BOUND_S) -> bytes:
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise AssertionError(f"no line within {timeout} s; have {self._buffer!r}")
            self._buffer += os.read(self.fd, 4096)
        line, self._buffer = self._buffer.split(b"\n", 1)
        return line

    def status_until(self, accept, timeout=BOUND_S) -> bytes:
        """Lines until one for which accept(line) holds; the first complete line may be cut."""
        deadline = time.monotonic() + timeout
        seen = []
        while time.monotonic() < deadline:
            line = self.line(max(0.0, deadline - time.monotonic()))
            if accept(line):
                return line
            seen.append(line)
        raise AssertionError(f"no such line; saw {seen[-5:]!r}")

    def close(self):
        os.close(self.fd)


def with_id(fields: dict, ident: int) -> dict:
    """A scenario's frame fields, "id" standing for the id of the line they answer."""
    return {k: (ident if v == "id" else v) for k, v in fields.items()}


def line_text(line) -> str:
    """A scenario's line: its text, or {text, repeat, times}."""
    if isinstance(line, str):
        return line
    return line["text"] + line["repeat"] * line["times"]


class ScriptedPeer:
    """A controller stand-in on a pseudo-terminal, playing one peer scenario on the wall
    clock: idle status frames, raw lines at given times, an answer to the first line of a word
    (RUN: on_run; others: on_line), silence or the port going away. Started with `hold`, it
    sends what is due at 0 ms and counts the rest of its times from go(): from the moment the
    client has attached, as the scenario means them, however late a loaded host attaches."""

    def __init__(self, scenario: dict):
        self.scenario = scenario
        self.master, slave = os.openpty()
        tty.setraw(slave)  # no echo of the frames back to us before the client opens it
        self.path = os.ttyname(slave)
        self._slave = slave
        self.written: list[tuple[float, str]] = []
        self.run_id = 0
        self._answered = set()  # words whose first line has been answered
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._play, daemon=True)
        self._closed = False
        self._received = b""  # a line begun when the play ended
        self._going = threading.Event()

    def start(self, hold: bool = False):
        self.t0 = time.monotonic()
        if not hold:
            self._going.set()
        self._thread.start()

    def go(self):
        """The scenario's clock from now on (after start(hold=True))."""
        self.t0 = time.monotonic()
        self._going.set()

    def _events(self):
        """(ms, action) pairs up to the first RUN line, sorted."""
        s = self.scenario
        events = []
        idle = s.get("idle")
        if idle is not None:
            fields = {k: v for k, v in idle.items() if k != "until"}
            for ms in range(0, idle.get("until", 10000) + 1, 100):
                events.append((ms, status_line(fields)))
        for item in s.get("lines", []):
            events.append((item["at"], item["text"].encode()))
        if "close_at" in s:
            events.append((s["close_at"], None))
        return sorted(events, key=lambda e: e[0])

    def _play(self):
        events = self._events()
        received = b""
        while not self._stop.is_set() and not self._closed:
            going = self._going.is_set()
            now_ms = (time.monotonic() - self.t0) * 1000 if going else 0.0
            while events and events[0][0] <= now_ms:
                _, item = events.pop(0)
                if not self._emit(item):
                    return
            wait = 0.01 if not events else max(0.0, min(0.01, (events[0][0] - now_ms) / 1000))
            if select.select([self.master], [], [], wait)[0]:
                try:
                    received += os.read(self.master, 4096)
                except OSError:
                    return
                received, events = self._take(received, now_ms, events)
        self._received = received

    def _take(self, received: bytes, now_ms: float, events: list):
        """The complete lines of received, recorded and answered; what is left of it."""
        while b"\n" in received:
            line, received = received.split(b"\n", 1)
            text = line.decode(errors="replace")
            self.written.append((time.monotonic(), text))
            events = self._on_line(text, now_ms, events)
        return received, events

    def _drain(self):
        """The lines the client wrote that the play had not read when it ended: once the
        client has closed the port they are all in the pseudo-terminal's buffer."""
        received = self._received
        while not self._closed and select.select([self.master], [], [], 0)[0]:
            try:
                data = os.read(self.master, 4096)
            except OSError:
                break
            if not data:
                break
            received += data
        self._take(received, 0, [])

    def _on_line(self, text: str, now_ms: float, events: list) -> list:
        """The events from now on: the scenario's answer to the first line of a word, in place
        of those queued, or those queued."""
        word, *rest = text.split() or [""]
        if word in self._answered:
            return events
        self._answered.add(word)
        ident = int(rest[0]) if rest and rest[0].isdigit() else 0
        if word == "RUN" and "on_run" in self.scenario:
            return self._reply(ident, now_ms)
        frames = self.scenario.get("on_line", {}).get(word)
        if frames is None:
            return events
        return [(now_ms + f.get("after", 0), status_line(with_id(f["status"], ident)))
                for f in frames]

    def _reply(self, ident: int, now_ms: float):
        on_run = self.scenario["on_run"]
        self.run_id = ident
        frame = status_line(with_id(on_run["status"], ident))
        events = [(now_ms + 100 * i, frame) for i in range(on_run.get("frames", 0) + 1)]
        after = now_ms + 100 * (on_run.get("frames", 0) + 1)
        if "then_line" in on_run:
            events.append((after, line_text(on_run["then_line"]).encode()))
            after += 100
        if on_run.get("then") == "close":
            events.append((after, None))
        return events

    def _emit(self, item) -> bool:
        if item is None:
            self.close()
            return False
        os.write(self.master, item + b"\n")
        return True

    def lines_after_run(self):
        lines = [line for _, line in self.written]
        runs = [i for i, line in enumerate(lines) if line.startswith("RUN ")]
        after = lines[runs[0] + 1:] if runs else []
        return [line for line in after if not line.startswith("KEEP ")]

    def lines(self):
        """Every line received, KEEPs left out."""
        return [line for _, line in self.written if not line.startswith("KEEP ")]

    def kept_after_stop(self) -> bool:
        lines = [line for _, line in self.written]
        stops = [i for i, line in enumerate(lines) if line.startswith("STOP ")]
        return bool(stops) and any(line.startswith("KEEP ") for line in lines[stops[0]:])

    def close(self):
        if not self._closed:
            self._closed = True
            os.close(self.master)

    def end(self):
        """Ends the play, takes in what the client wrote to the end, closes."""
        self._stop.set()
        if self._thread.is_alive() and self._thread is not threading.current_thread():
            self._thread.join(timeout=BOUND_S)
        self._drain()
        self.close()
        try:
            os.close(self._slave)
        except OSError:
            pass


class TableController(ScriptedPeer):
    """The controller of split_moves.json's walks: its state sent every 100 ms, the k-th RUN
    line answered by the k-th entry of `ends`: a word ends the motion 30 ms after its start
    ("PULSE_LIMIT" with all its steps made, or `off` more; any other word with half of them),
    a refusal answers at once; {"cancel": true} runs until a STOP, which ends it "STOPPED"
    with half its steps made. `cancel` is set once such a motion runs."""

    HORIZON_MS = 60000
    RUNS_FOR_MS = 30

    def __init__(self, start: dict, ends: list):
        self.state = dict(mode="HOLD", position=start["position"], limit=start["limit"],
                          reason="STOPPED")
        self.ends = ends
        self.cancel = threading.Event()
        self._runs = 0
        self._running = False
        self._direction = 1
        self._steps = 0
        super().__init__({})

    def _events(self):
        return self._show([], 0)

    def _show(self, events: list, at: float) -> list:
        """The events before `at`, then the present state at `at` and every 100 ms after."""
        frame = status_line(self.state)
        count = int((self.HORIZON_MS - at) // 100) + 1
        return [e for e in events if e[0] < at] + [(at + 100 * i, frame) for i in range(count)]

    def _on_line(self, text: str, now_ms: float, events: list) -> list:
        words = text.split()
        if words[:1] == ["STATUS"]:
            return self._show(events, now_ms)
        if words[:1] == ["RUN"] and self._runs < len(self.ends):
            self._runs += 1
            return self._start(words, self.ends[self._runs - 1], now_ms, events)
        if words[:1] == ["STOP"] and self._running:
            self._move(self._steps // 2)
            return self._end(int(words[1]), "STOPPED", now_ms, events)
        return events

    def _start(self, words: list, end, now_ms: float, events: list) -> list:
        ident, self._direction, rate, self._steps = (int(v) for v in words[1:5])
        word = end if isinstance(end, str) else end.get("word", "")
        refused = word if word == "BUSY_OR_BUTTON" else (
            end.get("refused", "") if isinstance(end, dict) else "")
        if refused:
            self.state.update(last=ident, reason=refused)
            return self._show(events, now_ms)
        self._running = True
        self.state.update(mode="JOG", rate=rate, current=25, remaining=self._steps,
                          motion=ident, last=ident, reason="STARTED")
        events = self._show(events, now_ms)
        if isinstance(end, dict) and end.get("cancel"):
            self.cancel.set()
            return events
        off = end.get("off", 0) if isinstance(end, dict) else 0
        self._move(self._steps + off if word == "PULSE_LIMIT" else self._steps // 2)
        raises = word in ("BUTTON_STOP", "STOPPED")  # a press, another program's STOP
        return self._end(ident + 1 if raises else ident, word, now_ms + self.RUNS_FOR_MS, events)

    def _move(self, steps: int) -> None:
        self.state["position"] += self._direction * steps
        self.state["remaining"] = max(0, self._steps - steps)

    def _end(self, last: int, word: str, at: float, events: list) -> list:
        self._running = False
        self.state.update(mode="RELEASED" if word == "RELEASED" else "HOLD", rate=0, current=0,
                          motion=0, last=max(self.state.get("last", 0), last), reason=word)
        return self._show(events, at)

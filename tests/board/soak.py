#!/usr/bin/env python3
"""Soak of the board image in the emulator: random bytes and command lines on USART2 for a set
time, then the controller must still answer and obey exactly.

    FQ_IMAGE=build/board/fen-quill.elf python3 tests/board/soak.py --minutes 5 --seed N
    python3 tests/board/soak.py --seconds 30 --seed 1 --image build/board/fen-quill.elf

During the soak the input is paced to at most 115200 baud (11520 bytes a second) in small
writes, with pauses; it mixes raw random bytes, printable noise, valid lines (HELLO, STATUS,
KEEP, STOP, RUN and LOAD with fresh and stale ids, RELEASE, ZERO, LIMIT), malformed lines,
lines with forbidden bytes, over-long lines, and carriage returns and line feeds mixed.
The button on PC13 is pressed, held and bounced through qtest, and the pins are read there
all the while. Every frame the image sends is checked as it arrives: the exact hello frame, or
a status frame with its twelve keys in order, at most 239 bytes, plain decimal numbers and
values that agree with each other and with what was sent. Afterwards the test puts the
controller into a state it knows (STOP with an id above any sent, LIMIT, a RUN, a stale STOP,
RELEASE) and checks each frame byte for byte and the ENABLE (PB6) and LED (PA5) pins.

The same seed gives the same bytes, pauses and presses (without --seed one is drawn); how the
emulator's timing interleaves them still varies from run to run. Prints the seed first and
the counts at the end; exits 0 on success, 1 with the failure, the seed and the last frames
and bytes otherwise. Every wait is bounded: 20 s without a frame is a hang.

The emulator's USART takes a received byte only when the emulator's main loop wakes, about
once a millisecond on its own (some 1000 bytes a second); the pin reads over qtest wake it
far more often, and the image then takes some 4000 to 7000 bytes a second, the most this
emulator gives. The printed rate is the rate the image actually took, pauses included.
"""
import argparse
import collections
import os
import random
import re
import select
import socket
import sys
import threading
import time

from emulator import TIMEOUT_S, Emulator
from test_emulator import (BOOT, DIR_PB5, ENABLE_PB6, GPIOA_ODR, GPIOB_ODR, HELLO, LED_PA5,
                           STEP_PB4, status)

LINE_RATE = 115200 // 10  # bytes a second: 8N1 is ten bits a byte
WRITE_BYTES = 64  # small writes keep the socket's backlog, and so the pauses, short
HANG_S = 20.0  # status frames come every 100 ms; this long without one is a hang
ID_MAX = 2147483647
MARK_ID = 1_000_000_000  # above every id the traffic sends (it asserts so)

MODES = ("RELEASED", "HOLD", "JOG", "LOAD")
MOVING = ("JOG", "LOAD")
# Which modes a frame may show with each reason word: a start gives "STARTED" and every end
# of a motion replaces that word, while refusals leave a running motion alone.
REASON_MODES = {
    "BOOT": ("RELEASED",), "RELEASED": ("RELEASED",), "STARTED": MOVING,
    "STALE_ID": MODES, "BUSY_OR_BUTTON": MODES, "TRAVEL_LIMIT": MODES,
    "BAD_COMMAND": ("RELEASED", "HOLD"), "REFERENCE_SET": ("RELEASED", "HOLD"),
    "CONFIGURED": ("RELEASED", "HOLD"),
    **{word: ("HOLD",) for word in ("LEASE_EXPIRED", "TIME_LIMIT", "PULSE_LIMIT", "BUTTON_STOP",
                                    "CONNECTED", "STOPPED", "SERIAL_ERROR")}}
SIGNED, UNSIGNED = r"(0|-?[1-9][0-9]{0,9})", r"(0|[1-9][0-9]{0,9})"  # plain decimal
NUMBERS = (("position", SIGNED), ("origin", SIGNED), ("limit", SIGNED), ("rate", UNSIGNED),
           ("current", UNSIGNED), ("remaining", UNSIGNED), ("motion", UNSIGNED),
           ("last", UNSIGNED))
STATUS_RE = re.compile((r'\{"type":"status","protocol":3,"mode":"([A-Z]+)",'
                        + "".join(f'"{key}":{number},' for key, number in NUMBERS)
                        + r'"reason":"([A-Z_]+)"\}' + "\n").encode())
# Refused whatever the state: each is malformed or out of range.
MALFORMED = ("hello", "status", "stop {id}", "JUMP {id}", "STOP", "KEEP", "KEEP 0", "HELLO 1",
             "STATUS x", "STOP 12a", "STOP 1.5", "STOP 0x10", "STOP +", "STOP -",
             "STOP 2147483648", "STOP -2147483648", "STOP 0", "RELEASE -{id}", "ZERO 0",
             "RUN {id} 1 800 400", "RUN {id} 2 800 400 5000", "RUN {id} 0 800 400 5000",
             "RUN {id} 1 0 400 5000", "RUN {id} 1 2001 400 5000", "LOAD {id} 1 51 400 5000",
             "RUN {id} 1 800 0 5000", "RUN {id} 1 800 20001 5000", "RUN {id} -1 800 400 99",
             "LOAD {id} -1 20 400 30001", "RUN 2147483648 1 800 400 5000", "LIMIT {id} 0",
             "LIMIT {id} 20001", "LIMIT {id} -5", "LIMIT {id}", "RELEASE {id} 1",
             "HELLO 1 2 3 4 5 6 7", "RUN {id} 1 800 400 5000 1", "ZERO {id} 5")


class SoakFailure(AssertionError):
    pass


class Traffic:
    """The soak's input, drawn from one seeded generator as chunks of bytes, each with the
    pause that follows it. Remembers the ids, motions and limits it sent, to judge frames."""

    def __init__(self, rng):
        self.rng = rng
        self.next_id = 0  # every id sent in a well-formed line is at most this
        self.runs = collections.defaultdict(set)  # id -> {(mode, rate, steps)}
        self.limits = {2000}
        self.budgets = {0}  # step budgets sent, and the 0 of before the first start
        self.motion = 0  # id of the last RUN or LOAD sent, for KEEP
        self.phase_left, self.calm, self.keeping = 0, False, False
        self.counts = collections.Counter()
        self.kinds = ((3, self.random_bytes), (2, self.noise), (8, self.valid_line),
                      (3, self.malformed_line), (1, self.long_line), (1, self.bad_byte_line),
                      (1, self.line_end))

    def next_item(self):
        if self.phase_left == 0:
            self.start_phase()
        self.phase_left -= 1
        if self.calm:
            data = self.calm_line()
        else:
            data = self.rng.choices([k for _, k in self.kinds], [w for w, _ in self.kinds])[0]()
        pause = 0.0
        if self.rng.random() < 0.003:  # some 15 % of the time at the rate the emulator takes
            pause = self.rng.uniform(0.02, 0.9)  # up to beyond the 750 ms lease
            self.counts["pauses"] += 1
        return data, pause

    def start_phase(self):
        """Storms of every kind of input alternate with calm stretches of well-formed lines,
        in which a motion can last until its lease or its time budget ends it."""
        self.calm = self.rng.random() < 0.3
        self.keeping = self.rng.random() < 0.7
        self.phase_left = self.rng.randint(20, 400)
        self.counts["calm stretch" if self.calm else "storm"] += 1

    def calm_line(self):
        kind = self.rng.choices(("KEEP", "STATUS", "MOTION", "STALE"),
                                (6 if self.keeping else 0, 3, 1, 1))[0]
        self.counts[f"calm {kind}"] += 1
        if kind == "MOTION":
            return self.render(self.motion_words())
        if kind == "STALE":  # mostly refused as stale, which leaves a motion running
            return self.render([self.rng.choice(("RELEASE", "ZERO")), self.number(self.stale())])
        return self.render(["KEEP", self.number(max(1, self.motion))] if kind == "KEEP" else
                           ["STATUS"])

    def fresh(self):
        self.next_id += self.rng.randint(1, 4)
        return self.next_id

    def stale(self):
        """An id not above the last one sent: stale if that one was taken."""
        return self.rng.randint(1, self.next_id) if self.next_id else self.fresh()

    def some_id(self):
        return self.fresh() if self.rng.random() < 0.7 else self.stale()

    def number(self, value):
        """Leading zeros and a plus sign are allowed on the wire."""
        roll = self.rng.random()
        if roll < 0.05:
            return f"00{value}"
        if roll < 0.08 and value > 0:
            return f"+{value}"
        return str(value)

    def render(self, words, end=None):
        gaps = [self.rng.choice((" ", " ", " ", "  ", "   ")) for _ in words[1:]]
        line = words[0] + "".join(gap + word for gap, word in zip(gaps, words[1:]))
        if self.rng.random() < 0.1:
            line = " " * self.rng.randint(1, 3) + line + " " * self.rng.randint(0, 3)
        if self.rng.random() < 0.05:  # a carriage return inside a line is dropped
            cut = self.rng.randint(0, len(line))
            line = line[:cut] + "\r" + line[cut:]
        if end is None:
            end = self.rng.choice(("\n", "\n", "\n", "\r\n", "\r\n", "\r\r\n"))
        start = "\n" if self.rng.random() < 0.7 else ""  # else it may join the noise before
        return (start + line + end).encode()

    def motion_words(self):
        word = "LOAD" if self.rng.random() < 0.3 else "RUN"
        ident = self.some_id()
        rate = self.rng.randint(1, 50 if word == "LOAD" else 2000)
        steps = self.rng.randint(1, 20000)
        budget = self.rng.choice((self.rng.randint(100, 30000), 100, 1000))
        self.runs[ident].add(("LOAD" if word == "LOAD" else "JOG", rate, steps))
        self.budgets.add(steps)
        self.motion = ident
        direction = self.rng.choice(("1", "-1", "+1", "01"))
        return [word, self.number(ident), direction, self.number(rate), self.number(steps),
                self.number(budget)]

    def valid_words(self):
        kind = self.rng.choices(
            ("HELLO", "STATUS", "KEEP", "STOP", "MOTION", "RELEASE", "ZERO", "LIMIT"),
            (1, 2, 5, 1, 3, 1, 1, 1))[0]
        self.counts[f"valid {kind}"] += 1
        if kind in ("HELLO", "STATUS"):
            return [kind]
        if kind == "MOTION":
            return self.motion_words()
        if kind == "KEEP":
            ident = self.motion if self.rng.random() < 0.85 else self.stale()
            return [kind, self.number(max(1, ident))]
        if kind == "LIMIT":
            limit = self.rng.choice((1, 2000, 20000, self.rng.randint(1, 20000)))
            self.limits.add(limit)
            return [kind, self.number(self.some_id()), self.number(limit)]
        return [kind, self.number(self.some_id())]

    def valid_line(self):
        return self.render(self.valid_words())

    def malformed_line(self):
        self.counts["malformed"] += 1
        template = self.rng.choice(MALFORMED)
        return self.render(template.format(id=self.stale()).split(" "))

    def long_line(self):
        """A valid line padded to 95 characters is whole; one more makes it over-long."""
        self.counts["padded"] += 1
        line = self.render(self.valid_words(), end="").lstrip(b"\n").replace(b"\r", b"")
        width = 95 if self.rng.random() < 0.3 else self.rng.randint(96, 300)
        return b"\n" + line.ljust(width, b" ") + b"\n"

    def bad_byte_line(self):
        self.counts["bad byte"] += 1
        line = self.valid_line()
        bad = self.rng.choice((0x00, 0x09, 0x7F, self.rng.randint(0x80, 0xFF),
                               self.rng.choice((0x01, 0x08, 0x0B, 0x0C, 0x1B, 0x1F))))
        cut = self.rng.randint(1, len(line) - 1)
        return line[:cut] + bytes([bad]) + line[cut:]

    def random_bytes(self):
        self.counts["random"] += 1
        return self.rng.randbytes(self.rng.randint(1, 120))

    def noise(self):
        self.counts["printable"] += 1
        alphabet = b"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 +-\r\n" + bytes(range(0x20, 0x7F))
        return bytes(self.rng.choice(alphabet) for _ in range(self.rng.randint(1, 120)))

    def line_end(self):
        self.counts["line end"] += 1
        return self.rng.choice((b"\n", b"\r\n", b"\r", b"\n\n", b"\r\r\r\n"))


class Frames:
    """Checks every frame as it arrives against the frame format and against what the soak
    sent; keeps the last few frames for the failure report."""

    def __init__(self, traffic, button):
        self.traffic = traffic
        self.button = button
        self.last = 0
        self.test_ids = 0  # the highest id the test itself sends after the soak
        self.counts = collections.Counter()
        self.reasons = collections.Counter()
        self.recent = collections.deque(maxlen=8)
        self.seen_at = time.monotonic()

    def check(self, frame):
        self.recent.append(frame)
        self.seen_at = time.monotonic()
        if frame == HELLO:
            self.counts["hello"] += 1
            return None
        self.counts["status"] += 1
        fields = self.parse(frame)
        problem = self.judge(fields)
        if problem:
            raise SoakFailure(f"{problem}: {frame!r}")
        self.last = fields["last"]
        self.reasons[fields["reason"]] += 1
        return fields

    @staticmethod
    def parse(frame):
        match = STATUS_RE.fullmatch(frame)
        if not match or len(frame) > 239:
            raise SoakFailure(f"not a hello or status frame: {frame!r}")
        mode, *numbers, reason = match.groups()
        fields = {key: int(value) for (key, _), value in zip(NUMBERS, numbers)}
        fields.update(mode=mode.decode(), reason=reason.decode())
        if status(**fields) != frame:
            raise SoakFailure(f"frame does not read back: {frame!r}")
        return fields

    def judge(self, f):
        """The first rule the frame breaks, or None."""
        moving = f["mode"] in MOVING
        bound = max(self.traffic.next_id + self.button.presses, self.test_ids)  # a press: +1
        rules = (
            (f["mode"] in MODES, "unknown mode"),
            (f["reason"] in REASON_MODES, "unknown reason word"),
            (f["mode"] in REASON_MODES.get(f["reason"], ()), "reason word and mode disagree"),
            (f["reason"] != "BOOT" or f["last"] == 0, "BOOT after an id was consumed"),
            (f["position"] == 0 and f["origin"] == 0, "moved, though no pulse is ever due"),
            (f["limit"] in self.traffic.limits, "a limit that was never sent"),
            (self.last <= f["last"] <= min(bound, ID_MAX), "\"last\" went down or too high"),
            ((f["motion"] != 0) == moving, "motion id and mode disagree"),
            (moving or f["rate"] == f["current"] == 0, "rates while not moving"),
            (not moving or self.motion_agrees(f), "motion differs from every RUN/LOAD sent"),
            (f["motion"] <= f["last"], "motion id above \"last\""),
            (moving or f["remaining"] in self.traffic.budgets, "remaining pulses never sent"))
        return next((why for ok, why in rules if not ok), None)

    def motion_agrees(self, f):
        for mode, rate, steps in self.traffic.runs.get(f["motion"], ()):
            # No pulse is due in the emulator, so the pulses left stay the budget.
            if (mode, rate, steps) == (f["mode"], f["rate"], f["remaining"]) and \
                    min(rate, 25) <= f["current"] <= rate:
                return True
        return False


class PinsAndButton:
    """Owns the qtest socket during the soak: reads the pins without pause (which also wakes
    the emulator to take the next received byte) and presses, holds and bounces the button
    on a seeded schedule."""

    def __init__(self, emu, rng):
        self.emu = emu
        self.rng = rng
        self.presses = 0  # falling edges driven: each may become one debounced press
        self.reads = 0
        self.error = None
        self.quiet = threading.Event()  # set: no more presses, button released
        self.done = threading.Event()
        self.released = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def schedule(self):
        """(seconds from the previous change, level) for ever; level 0 is pressed."""
        while True:
            yield self.rng.uniform(0.3, 5.0), 0
            for _ in range(self.rng.choice((0, 0, 0, 2, 4))):  # bounces of a few ms
                yield self.rng.uniform(0.001, 0.015), 1
                yield self.rng.uniform(0.001, 0.015), 0
            yield self.rng.choice((self.rng.uniform(0.005, 0.035), self.rng.uniform(0.045, 0.4),
                                   self.rng.uniform(0.5, 2.0))), 1

    def run(self):
        try:
            changed = time.monotonic()
            for gap, level in self.schedule():
                while not self.quiet.is_set() and time.monotonic() - changed < gap:
                    self.read_pins()
                if self.quiet.is_set():
                    break
                self.presses += level == 0  # counted first: the bound on "last" must hold
                self.emu.set_button(level)
                changed = time.monotonic()
            self.emu.set_button(True)
            self.released.set()
            while not self.done.is_set():
                self.read_pins()
        except Exception as error:  # reported by the main thread
            self.error = error
            self.released.set()

    def read_pins(self):
        self.reads += 1
        if self.emu.readl(GPIOB_ODR) & STEP_PB4:
            raise SoakFailure("STEP (PB4) high, though no pulse is ever due in the emulator")

    def raise_error(self):
        if self.error is not None:
            raise SoakFailure(f"pin and button thread: {self.error!r}")

    def stop(self):
        if self.thread.ident is None:
            return
        self.quiet.set()
        self.done.set()
        self.thread.join(TIMEOUT_S)
        if self.thread.is_alive():
            raise SoakFailure("the qtest socket stopped answering")


class Soak:
    """One soak of one emulator: the traffic, then the known state and its exact frames."""

    def __init__(self, emu, seed, seconds):
        self.emu = emu
        self.seed = seed
        self.seconds = seconds
        self.traffic = Traffic(random.Random(f"{seed} traffic"))
        self.button = PinsAndButton(emu, random.Random(f"{seed} button"))
        self.frames = Frames(self.traffic, self.button)
        self.sent = 0
        self.lines = 0
        self.step = "the soak"
        self.recent_bytes = collections.deque(maxlen=2048)

    def run(self):
        self.assert_equal(self.emu.read_frame(), BOOT)
        self.button.thread.start()
        started = time.monotonic()
        self.pump(started + self.seconds)
        self.took_s = time.monotonic() - started
        self.button.quiet.set()
        if not self.button.released.wait(TIMEOUT_S):
            raise SoakFailure("the qtest socket stopped answering")
        self.button.raise_error()
        self.known_state()

    def pump(self, end):
        """Sends the traffic, paced and in small writes, while reading and checking frames."""
        sock = self.emu.serial.sock
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        sock.setblocking(False)
        pending, pause, due, received = b"", 0.0, time.monotonic(), self.emu.serial.buffer
        while (now := time.monotonic()) < end:
            if not pending:
                pending, pause = self.traffic.next_item()
            ready = now >= due
            readable, writable, _ = select.select(
                [sock], [sock] if ready else [], [], 0.05 if ready else min(due - now, 0.05))
            if readable:
                received = self.receive(sock, received)
            if writable:
                try:
                    count = sock.send(pending[:WRITE_BYTES])
                except BlockingIOError:
                    count = 0
                self.lines += pending[:count].count(b"\n")
                self.recent_bytes.extend(pending[:count])
                pending, self.sent = pending[count:], self.sent + count
                due = max(due, now - 0.05) + count / LINE_RATE  # no catching up in a burst
                if not pending:
                    due += pause
            self.button.raise_error()
            if now - self.frames.seen_at > HANG_S:
                raise SoakFailure(f"no frame for {HANG_S} s")
        sock.setblocking(True)
        self.emu.serial.buffer = received

    def receive(self, sock, received):
        chunk = sock.recv(65536)
        if not chunk:
            raise SoakFailure("the emulator closed the serial line")
        received += chunk
        *frames, received = received.split(b"\n")
        for frame in frames:
            self.frames.check(frame + b"\n")
        return received

    def read(self):
        return self.emu.read_frame()

    def expect(self, wanted, allowed=()):
        """Frames until `wanted`, each checked; any other frame must be one of `allowed`."""
        for _ in range(int(HANG_S * 20)):
            frame = self.read()
            self.frames.check(frame)
            if frame == wanted:
                return
            if frame not in allowed:
                raise SoakFailure(f"{frame!r} while waiting for {wanted!r}")
        raise SoakFailure(f"no {wanted!r}")

    def assert_equal(self, got, wanted):
        if got != wanted:
            raise SoakFailure(f"{got!r}, wanted {wanted!r}")

    def assert_pins(self, energised, direction=None):
        """ENABLE (PB6) low and LED (PA5) high exactly when energised; STEP (PB4) low."""
        a, b = self.emu.readl(GPIOA_ODR), self.emu.readl(GPIOB_ODR)
        pins = {"led": bool(a & LED_PA5), "enable": bool(b & ENABLE_PB6),
                "step": bool(b & STEP_PB4), "dir": bool(b & DIR_PB5)}
        wanted = {"led": energised, "enable": not energised, "step": False,
                  "dir": pins["dir"] if direction is None else direction}
        self.assert_equal(pins, wanted)

    def marker(self):
        """A STOP with an id above every id sent: its frame is the first the test can tell
        apart from the soak's, and everything sent before it has been taken."""
        if self.traffic.next_id + self.button.presses >= MARK_ID:
            raise SoakFailure("the traffic reached the marker id")
        self.frames.test_ids = MARK_ID + 3
        self.traffic.runs[MARK_ID + 2].add(("JOG", 20, 400))
        self.traffic.budgets.add(400)
        self.emu.serial.send(f"\nSTOP {MARK_ID}\n".encode())
        for _ in range(int(HANG_S * 100)):
            fields = self.frames.check(self.read())
            if fields and fields["last"] == MARK_ID:
                return fields
        raise SoakFailure("no frame of the marker STOP")

    def known_state(self):
        """From the marker on, the frame of every line is known byte for byte."""
        marked = self.marker()
        self.button.stop()  # the soak's input is all taken; qtest is free again
        m = MARK_ID
        held = dict(marked, mode="HOLD", reason="STOPPED")
        limited = dict(held, limit=2000, last=m + 1, reason="CONFIGURED")
        running = dict(limited, mode="JOG", rate=20, current=20, remaining=400, motion=m + 2,
                       last=m + 2, reason="STARTED")
        stopped = dict(running, mode="HOLD", rate=0, current=0, motion=0, reason="STOPPED")
        lapsed = dict(stopped, reason="LEASE_EXPIRED")  # should the STOP come late
        released = dict(stopped, mode="RELEASED", last=m + 3, reason="RELEASED")
        self.step = "the marker STOP"
        self.assert_equal(status(**marked), status(**held))
        # The next frame is a periodic one, 100 ms of the tick on: past the 40 ms debounce
        # of the button's last release, so the RUN below cannot meet a held button.
        self.assert_equal(self.read(), status(**held))
        self.assert_pins(energised=True)
        steps = ((f"LIMIT {m + 1} 2000", limited, [held], None),
                 (f"RUN {m + 2} 1 20 400 5000", running, [limited], True),
                 ("STOP 1", stopped, [running, lapsed], True),  # a stale id: obeyed all the same
                 (f"RELEASE {m + 3}", released, [stopped], True))
        for line, wanted, allowed, direction in steps:
            self.step = line
            self.emu.send_line(line)
            self.expect(status(**wanted), allowed=[status(**f) for f in allowed])
            self.assert_pins(energised=wanted["mode"] != "RELEASED", direction=direction)
        self.step = "STATUS and HELLO"
        self.emu.send_line("STATUS")
        self.emu.send_line("HELLO")  # every frame up to the hello frame must be the released one
        self.expect(HELLO, allowed=[status(**released)])
        self.assert_equal(self.read(), status(**released))

    def report(self):
        counts = dict(self.traffic.counts)
        return (f"soak: seed {self.seed}, {self.took_s:.1f} s, {self.sent} bytes taken "
                f"({self.sent / self.took_s:.0f} a second), {self.lines} line feeds, "
                f"{self.button.presses} presses, "
                f"{self.button.reads} pin reads, {sum(self.frames.counts.values())} frames "
                f"checked ({self.frames.counts['status']} status, "
                f"{self.frames.counts['hello']} hello)\n  "
                + ", ".join(f"{kind} {n}" for kind, n in sorted(counts.items()))
                + "\n  status frames by reason: "
                + ", ".join(f"{word} {n}" for word, n in sorted(self.frames.reasons.items())))

    def failure_report(self):
        frames = "\n".join(f"    {frame!r}" for frame in self.frames.recent)
        return (f"  last frames:\n{frames}\n  last bytes sent: {bytes(self.recent_bytes)!r}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    length = parser.add_mutually_exclusive_group()
    length.add_argument("--minutes", type=float)
    length.add_argument("--seconds", type=float)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--image", default=os.environ.get("FQ_IMAGE"),
                        help="the board image (default: $FQ_IMAGE)")
    args = parser.parse_args(argv)
    seconds = args.seconds if args.seconds is not None else 60 * (args.minutes or 5)
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 32)
    os.environ["FQ_IMAGE"] = args.image or ""
    print(f"soak: seed {seed}, {seconds:.0f} s", flush=True)
    with Emulator() as emu:
        soak = Soak(emu, seed, seconds)
        try:
            soak.run()
        except (SoakFailure, TimeoutError, ConnectionError) as error:
            print(f"soak FAILED (seed {seed}) in {soak.step}: {error}\n{soak.failure_report()}",
                  flush=True)
            return 1
        finally:
            soak.button.stop()
    print(soak.report(), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

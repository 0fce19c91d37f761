#!/usr/bin/env python3
"""Writes the client fuzz target's seed corpus: operations and controllers, one file each.

Run from this folder; the files in corpus/ are checked in, this script says how they were made.
An input is 1 + 2n bytes of operations (see client_fuzz_target.cpp) and the controller's
bytes: F0 a wait a+1 ms, F1 a wait (a+1)*16 ms, F3 m r d a status frame, F4 the hello frame,
F5 a "last" near the largest id, F6 the port closes, F7 a a repeat with other pulses left.
"""
import pathlib

WAIT_STATUS, REQUEST_STATUS, HELLO, RUN, LOAD, STOP, RELEASE, ZERO, LIMIT, TYPED, START, READ = range(12)
JOG, HOLD_MODE, RELEASED_MODE = 2, 1, 0
R_BOOT, R_STALE, R_STARTED, R_PULSE, R_BAD, R_STOPPED = 0, 2, 5, 8, 10, 12


def ops(*pairs):
    return bytes([len(pairs) - 1]) + b"".join(bytes(p) for p in pairs)


def every(ms, count, frame):
    out = b""
    for _ in range(count):
        out += frame + bytes([0xF0, ms - 1])
    return out


def status(mode, reason, near=2):
    return bytes([0xF3, mode, reason, near])


RUNNING = status(JOG, R_STARTED, 12)  # the newest id running, 6 pulses left
SEEDS = {
    "idle_status": ops((WAIT_STATUS, 0), (REQUEST_STATUS, 0)) + every(100, 10, status(HOLD_MODE, R_BOOT)),
    "hello": ops((HELLO, 0)) + every(50, 6, status(HOLD_MODE, R_BOOT)) + bytes([0xF4]),
    "run_to_its_end": ops((RUN, 0)) + status(HOLD_MODE, R_BOOT) + bytes([0xF0, 30]) +
    every(100, 8, RUNNING) + every(100, 3, status(HOLD_MODE, R_PULSE, 2)),
    "run_frozen": ops((RUN, 4)) + status(HOLD_MODE, R_BOOT) + every(100, 60, RUNNING),
    "run_cancelled": ops((RUN, 2 | 10 << 2)) + status(HOLD_MODE, R_BOOT) + every(100, 8, RUNNING) +
    every(100, 3, status(HOLD_MODE, R_STOPPED, 3)),
    "stale_retry": ops((RUN, 0)) + status(HOLD_MODE, R_BOOT) + bytes([0xF0, 20]) +
    status(HOLD_MODE, R_STALE, 2) + bytes([0xF0, 20]) + every(100, 5, RUNNING),
    "commands": ops((STOP, 0), (RELEASE, 0), (ZERO, 0), (LIMIT, 20)) +
    every(40, 40, status(HOLD_MODE, R_STOPPED, 3)),
    "largest_id": ops((STOP, 0), (RELEASE, 0), (RUN, 0)) + bytes([0xF5, 0]) +
    every(50, 30, status(HOLD_MODE, R_STOPPED, 2)),
    "typed_then_cancel": ops((TYPED, 2 | 1 << 2), (STOP, 0)) + bytes([0xF4, 0xF0, 99, 0xF4]),
    "lost_start": ops((START, 3 << 2), (STOP, 0)) + status(HOLD_MODE, R_BAD, 0) +
    bytes([0xF0, 99]) + status(HOLD_MODE, R_BAD, 0),
    "garbage": ops((READ, 0), (WAIT_STATUS, 0)) + b"{\"type\":\"hello\",\"protocol\":3,\"firmware\":\"\\u001b[2J\"}\n" +
    b"#garbage\n" + bytes([0xF0, 10]) + status(HOLD_MODE, R_BOOT),
    "closed": ops((RUN, 0)) + status(HOLD_MODE, R_BOOT) + every(100, 3, RUNNING) + bytes([0xF6]),
    "repeat_pulses": ops((RUN, 0)) + status(HOLD_MODE, R_BOOT) + RUNNING +
    b"".join(bytes([0xF0, 99, 0xF7, 200]) for _ in range(10)),
}

if __name__ == "__main__":
    folder = pathlib.Path("corpus")
    folder.mkdir(exist_ok=True)
    for name, data in SEEDS.items():
        (folder / name).write_bytes(data)

#!/usr/bin/env python3
"""Writes the fuzz target's seed corpus: real command lines and host behaviour, one file each.

Run from this folder; the files in corpus/ are checked in, this script says how they were made.
The regress_* files are not made here: each is an input that once broke a check, kept as found.
Board operations (see fuzz_target.cpp): F0 a wait a+1 ms, F1 a wait (a+1)*4 ms, F2 a button,
F3/F4 a byte with a framing/noise error, F6 a access cost, F7 a drain, F8 a cycle counter near
its wrap, F9 a power cycle with the tick near its wrap.
"""
import pathlib


def wait_ms(ms):
    out = b""
    while ms > 0:
        step = min(ms, 256 * 4)
        out += bytes([0xF1, max(step // 4 - 1, 0)])
        ms -= step
    return out


def lines(*texts):
    return b"".join(t.encode() + b"\n" for t in texts)


SEEDS = {
    "hello": lines("HELLO") + wait_ms(100),
    "status": lines("STATUS", "", "   ") + wait_ms(120),
    "run_kept": lines("RUN 1 1 800 400 5000") + b"".join(
        wait_ms(300) + lines("KEEP 1") for _ in range(3)) + wait_ms(300),
    "run_lease_lapses": lines("RUN 1 -1 2000 20000 30000") + wait_ms(800) + lines("KEEP 1"),
    "load_pulse_limit": lines("LOAD 2 1 50 5 5000") + wait_ms(400),
    "limit_zero_travel": lines("LIMIT 1 30", "ZERO 2", "RUN 3 1 2000 400 5000") + wait_ms(600)
    + lines("RUN 4 1 100 10 5000") + wait_ms(100),
    "time_limit": lines("RUN 5 1 300 20000 100") + wait_ms(200),
    "stop_release": lines("RUN 1 1 800 400 5000") + wait_ms(50)
    + lines("STOP 1", "RELEASE 2", "STOP 9") + wait_ms(100),
    "stale_ids": lines("RELEASE 5", "ZERO 5", "LIMIT 3 100", "RUN 4 1 800 400 5000", "STOP 3")
    + wait_ms(100),
    "malformed": lines("HELLO 1 2 3 4 5 6 7", "RUN 7 1 800 400 5000 1", "hello", "STATUS x",
                       "KEEP 0", "RUN 2147483648 1 800 400 5000", "LIMIT 3 -2147483648",
                       "RUN 1 2 800 400 5000", "LOAD 1 1 51 400 5000", "RUN 1 1 800 400 99")
    + b"A" * 100 + b"\n" + b"RU\tN 1\x00\x7f\x80\n" + wait_ms(100),
    "cr_and_split": b"S\rTOP  5\r\n" + b"RUN 1 +1 0800 00400 5000\r\n" + wait_ms(100),
    "button_press": lines("RUN 1 1 800 400 5000") + wait_ms(100) + bytes([0xF2, 0, 0xF0, 3,
    0xF2, 1, 0xF0, 2, 0xF2, 0]) + wait_ms(100) + bytes([0xF2, 1]) + lines("RUN 2 1 800 400 5000",
                                                                          "RUN 3 1 800 4 5000")
    + wait_ms(200),
    "button_glitch": lines("RUN 1 1 800 400 5000") + bytes([0xF0, 20, 0xF2, 0, 0xF0, 38, 0xF2, 1])
    + wait_ms(100),
    "held_through_reset": bytes([0xF2, 0, 0xF9, 0]) + lines("RUN 1 1 800 4 5000") + wait_ms(100)
    + bytes([0xF2, 1, 0xF0, 60]) + lines("RUN 2 1 800 4 5000") + wait_ms(200),
    "receive_errors": lines("RUN 1 1 800 400 5000") + wait_ms(50) + b"KE"
    + bytes([0xF3, ord("E"), 0xF4, ord("\n")]) + b"P 1\n" + lines("STATUS") + wait_ms(100),
    "overrun": lines("RUN 1 1 800 400 5000", "KEEP 1") + bytes([0xF6, 5, 0xF0, 3, 0xF6, 0])
    + wait_ms(100),
    "tick_wrap": bytes([0xF9, 20]) + lines("RUN 1 1 2000 3000 5000") + wait_ms(200)
    + lines("KEEP 1") + wait_ms(400),
    "cycle_wrap": bytes([0xF0, 5, 0xF8, 11]) + lines("RUN 1 1 25 100 5000") + wait_ms(600),
    "reboot_mid_motion": lines("RUN 1 1 2000 4000 5000") + wait_ms(200) + bytes([0xF9, 3])
    + lines("HELLO", "RUN 1 1 800 4 5000") + wait_ms(200),
}

corpus = pathlib.Path(__file__).parent / "corpus"
corpus.mkdir(exist_ok=True)
for name, data in SEEDS.items():  # regress_* files are left as they are
    (corpus / name).write_bytes(data)

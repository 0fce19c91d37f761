"""Command lines and the ranges the controller accepts; values are checked before sending."""
from __future__ import annotations

from dataclasses import dataclass

from .errors import ArgumentError
from .protocol import DIRECTIONS, DURATION_MS, LOAD_RATE_HZ, RUN_RATE_HZ, STEPS


def check_range(name, value, bounds):
    if not isinstance(value, int) or isinstance(value, bool):
        raise ArgumentError(f"{name} {value!r} is not a whole number")
    if not bounds[0] <= value <= bounds[1]:
        raise ArgumentError(f"{name} {value} is outside {bounds[0]}..{bounds[1]}")


@dataclass(frozen=True)
class MotionRequest:
    direction: int
    rate: int
    steps: int
    ms: int
    load: bool = False  # LOAD (at most 50 Hz) instead of RUN

    def check(self):
        if self.direction not in DIRECTIONS or isinstance(self.direction, bool):
            raise ArgumentError(f"direction {self.direction!r} is not 1 or -1")
        check_range("rate", self.rate, LOAD_RATE_HZ if self.load else RUN_RATE_HZ)
        check_range("steps", self.steps, STEPS)
        check_range("time budget (ms)", self.ms, DURATION_MS)

    def line(self, ident: int) -> str:
        word = "LOAD" if self.load else "RUN"
        return f"{word} {ident} {self.direction} {self.rate} {self.steps} {self.ms}"


def id_line(word: str, ident: int) -> str:
    return f"{word} {ident}"

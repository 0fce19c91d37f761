"""Absolute moves: direction and steps from the reported position, a time budget from the
ramp, and a move longer than one motion's budgets split into consecutive motions."""
from __future__ import annotations

from .commands import DURATION_MS, STEPS, MotionRequest, check_range
from .errors import ArgumentError
from .frames import Status

DEFAULT_RATE_HZ = 800
RAMP_START_HZ = 25  # a motion starts at this rate (or its own, if lower)
RAMP_HZ_PER_MS = 1
FIRST_PULSE_MS = 10
MARGIN_PERCENT = 20
MARGIN_MS = 200


def travel_ms(steps: int, rate: int) -> int:
    """Milliseconds for a motion of `steps` at `rate` to end on its step budget: the first
    pulse after 10 ms, then the ramp from 25 Hz at +1 Hz a millisecond up to the rate."""
    start = min(RAMP_START_HZ, rate)
    ramp_ms = (rate - start) // RAMP_HZ_PER_MS
    # Pulses during the ramp: the integral of (start + t) Hz over ramp_ms milliseconds.
    ramp_pulses = (start * ramp_ms + ramp_ms * ramp_ms // 2) // 1000
    if steps <= ramp_pulses:
        # Solve start*t + t^2/2 = 1000*steps for t.
        t = int(((start * start + 2000 * steps) ** 0.5 - start) + 1)
        return FIRST_PULSE_MS + t
    return FIRST_PULSE_MS + ramp_ms + -(-(steps - ramp_pulses) * 1000 // rate)


def budget_ms(steps: int, rate: int) -> int:
    """The time budget for such a motion, with a margin."""
    return travel_ms(steps, rate) * (100 + MARGIN_PERCENT) // 100 + MARGIN_MS


def plan_goto(status: Status, target: int, rate: int | None = None,
              ms: int | None = None) -> list[MotionRequest]:
    """The motions that take the axis from status.position to target."""
    rate = DEFAULT_RATE_HZ if rate is None else rate
    check_range("target", target, (-status.limit, status.limit))
    if ms is not None:
        check_range("time budget (ms)", ms, DURATION_MS)
    distance = target - status.position
    direction = 1 if distance >= 0 else -1
    left = abs(distance)
    requests = []
    while left > 0:
        steps = min(left, _longest(rate))
        requests.append(MotionRequest(direction, rate, steps,
                                      ms if ms is not None else budget_ms(steps, rate)))
        left -= steps
    for request in requests:
        request.check()
    return requests


def _longest(rate: int) -> int:
    """The most steps one motion at `rate` can take within both budgets."""
    steps = STEPS[1]
    while steps > 1 and budget_ms(steps, rate) > DURATION_MS[1]:
        steps -= max(1, steps // 50)
    if steps < 1:
        raise ArgumentError(f"rate {rate} Hz is too low for any motion")
    return steps

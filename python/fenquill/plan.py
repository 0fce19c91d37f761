"""Absolute moves planned as quill plans them, in integers, to the same step and microsecond.

How the controller paces a motion, as modelled here: the first pulse rises 10 ms after the
start is accepted; the rate starts at 25 Hz (or at the rate asked, if lower) and gains 1 Hz
per millisecond since acceptance until it reaches the rate asked; each next pulse rises
1000000 / rate microseconds after the previous pulse's falling edge, and a pulse is high for
about 12 us. A budget not given is the estimate plus a quarter plus 100 ms; a move longer than
one motion may take runs as consecutive motions, as even as whole steps allow."""
from __future__ import annotations

from .commands import MotionRequest
from .errors import ArgumentError
from .units import position_text
from .protocol import (BUDGET_MARGIN_MS, BUDGET_MARGIN_PERCENT, DEFAULT_RATE_HZ, DURATION_MS,
                       FIRST_PULSE_US, LIMIT_STEPS, PULSE_HIGH_US, RAMP_HZ_PER_MS, RAMP_START_HZ,
                       STEPS)


class PlanRefusedError(ArgumentError):
    """A target the travel limit does not allow; nothing was sent."""


def _falling_edges(rate: int):
    """The time of each falling edge since acceptance, in us, pulse by pulse."""
    start = min(rate, RAMP_START_HZ)
    t = FIRST_PULSE_US + PULSE_HIGH_US
    while True:
        yield t
        hz = min(rate, start + t // 1000 * RAMP_HZ_PER_MS)  # the rate at this edge paces the next
        t += 1000000 // hz + PULSE_HIGH_US


def motion_time_us(rate: int, steps: int) -> int:
    """Acceptance to the falling edge of the last of `steps` pulses (then "PULSE_LIMIT")."""
    if steps <= 0:
        return 0
    edges = _falling_edges(rate)
    for _ in range(steps - 1):
        next(edges)
    return next(edges)


def _with_margin_ms(time_us: int) -> int:
    return (time_us * (100 + BUDGET_MARGIN_PERCENT) + 99999) // 100000 + BUDGET_MARGIN_MS


def time_budget_ms(rate: int, steps: int) -> int:
    """The budget when none is given, within the 100..30000 ms a motion may have."""
    return min(max(_with_margin_ms(motion_time_us(rate, steps)), DURATION_MS[0]), DURATION_MS[1])


def max_steps_per_motion(rate: int, budget_ms: int | None = None) -> int:
    """The most pulses one motion may take: at most 20000, their budget within budget_ms (or
    30000 ms). At least 1."""
    cap = DURATION_MS[1] if budget_ms is None else budget_ms
    edges = _falling_edges(rate)
    next(edges)
    steps = 1
    while steps < STEPS[1] and _with_margin_ms(next(edges)) <= cap:
        steps += 1
    return steps


def plan_goto(position: int, limit: int, target: int, rate: int = DEFAULT_RATE_HZ,
              budget_ms: int | None = None, origin: int = 0) -> list[MotionRequest]:
    """The RUN motions from the reported position to target, all towards the target, their
    steps adding up to the distance; none when already there. The position and the travel
    limit are the controller's (the limit lies around its own 0); the target is counted from
    the reported origin, as every front end shows positions. ArgumentError for a rate or a
    budget out of range; PlanRefusedError for a reported state the controller cannot be in or
    a target outside the travel limit."""
    MotionRequest(1, rate, STEPS[0], DURATION_MS[1] if budget_ms is None else budget_ms).check()
    # Bounded before anything is built: from a position the controller cannot report (a
    # corrupted frame, a peer that lies) the distance, and the number of motions, could be
    # anything.
    if not (LIMIT_STEPS[0] <= limit <= LIMIT_STEPS[1] and -limit <= position <= limit):
        raise PlanRefusedError(f"the reported position {position} and travel limit {limit} are "
                               "not a state the controller can be in")
    if not -limit <= target + origin <= limit:
        if not origin:
            raise PlanRefusedError(f"target {position_text(target, None)} lies outside the "
                                   f"travel limit -{limit}..{limit}")
        raise PlanRefusedError(f"target {position_text(target, None)} from the origin lies "
                               f"outside the travel limit -{limit}..{limit} around the "
                               f"controller's 0: from the origin at {origin} the axis may go "
                               f"{-limit - origin}..{limit - origin}")
    target += origin
    distance = abs(target - position)
    if distance == 0:
        return []
    direction = 1 if target >= position else -1
    most = max_steps_per_motion(rate, budget_ms)
    count = -(-distance // most)
    plan = []
    for i in range(count):
        steps = distance // count + (1 if i < distance % count else 0)
        plan.append(MotionRequest(direction, rate, steps,
                                  budget_ms if budget_ms is not None else
                                  time_budget_ms(rate, steps)))
    return plan


def plan_move(position: int, limit: int, distance: int, rate: int = DEFAULT_RATE_HZ,
              budget_ms: int | None = None, origin: int = 0) -> list[MotionRequest]:
    """The motions by `distance` steps from the reported position, as plan_goto plans them."""
    return plan_goto(position, limit, position - origin + distance, rate, budget_ms, origin)

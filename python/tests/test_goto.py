"""goto: the time estimate and budget worked by hand from the controller's pacing, the split
of a long move, a target outside the travel limit refused before sending, and on fq-sim the
exact position reached, also in several motions."""
import pytest

import fenquill
from fenquill import Controller
from fenquill.link import SerialLink
from fenquill.plan import (max_steps_per_motion, motion_time_us, plan_goto,
                           time_budget_ms)
from fenquill.sim import Simulator
from support import RecordingLink, fq_sim

# Worked by hand: the first falling edge at 10000 + 12 us; below 25 Hz no ramp, so each next
# edge 1000000 / rate + 12 us later; at 25 Hz the rate gains 1 Hz per ms only above 25 Hz
# asked, so 25 Hz stays 25 Hz.
TIMES = [
    (10, 1, 10012),
    (10, 2, 10012 + 100012),
    (25, 3, 10012 + 2 * 40012),
    # 30 Hz: at 10.012 ms the rate is min(30, 25 + 10) = 30 -> 33333 + 12 us.
    (30, 2, 10012 + 33345),
]


@pytest.mark.parametrize("rate,steps,us", TIMES)
def test_motion_time_follows_the_ramp(rate, steps, us):
    assert motion_time_us(rate, steps) == us


def test_budget_is_a_quarter_more_plus_100_ms_within_the_motion_range():
    # 110024 us * 1.25 = 137.53 ms, rounded up, + 100 ms.
    assert time_budget_ms(10, 2) == 238
    assert time_budget_ms(2000, 1) == 113  # 10012 * 1.25 = 12.515 -> 13, + 100
    assert time_budget_ms(1, 20000) == 30000  # far beyond: clamped


def test_long_move_splits_evenly_within_one_motions_budgets():
    most = max_steps_per_motion(800, 1000)
    assert time_budget_ms(800, most) <= 1000 < time_budget_ms(800, most + 1)
    plan = plan_goto(-300, 2000, 1701, 800, 1000)
    steps = [r.steps for r in plan]
    assert sum(steps) == 2001 and max(steps) <= most
    assert max(steps) - min(steps) <= 1 and steps == sorted(steps, reverse=True)
    assert {(r.direction, r.rate, r.ms) for r in plan} == {(1, 800, 1000)}
    # 40000 steps at 2000 Hz: two motions of the 20000-step budget.
    assert [r.steps for r in plan_goto(20000, 20000, -20000, 2000)] == [20000, 20000]


@pytest.fixture
def axis_and_link():
    simulator = Simulator(fq_sim())
    link = RecordingLink(SerialLink(simulator.path))
    with Controller.attach(link, simulator) as axis:
        yield axis, link


def test_target_outside_the_limit_is_refused_before_sending(axis_and_link):
    axis, link = axis_and_link
    with pytest.raises(fenquill.PlanRefusedError, match="outside the travel limit -2000..2000"):
        axis.goto(2001)
    assert link.lines("RUN ") == []


def test_goto_reaches_the_target_in_one_motion_and_back(axis_and_link):
    axis, link = axis_and_link
    result = axis.goto(300)
    assert (result.reason, result.position) == ("PULSE_LIMIT", 300)
    result = axis.goto(-150)
    assert (result.reason, result.position) == ("PULSE_LIMIT", -150)
    assert link.lines("RUN ") == [f"RUN 1 1 800 300 {time_budget_ms(800, 300)}",
                                  f"RUN 2 -1 800 450 {time_budget_ms(800, 450)}"]
    assert axis.goto(-150).position == -150  # already there: nothing sent
    assert len(link.lines("RUN ")) == 2


def test_a_long_move_runs_as_several_motions_to_the_exact_position(axis_and_link):
    axis, link = axis_and_link
    result = axis.goto(700, rate=800, ms=1000)
    runs = link.lines("RUN ")
    assert len(runs) == len(plan_goto(0, 2000, 700, 800, 1000)) > 1
    assert sum(int(line.split()[4]) for line in runs) == 700
    assert (result.reason, result.position) == ("PULSE_LIMIT", 700)
    assert axis.status().position == 700

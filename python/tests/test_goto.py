"""goto: the time estimate and budget worked by hand from the controller's pacing, the split
of a long move, a target outside the travel limit refused before sending, a plan bounded
before it is built, on fq-sim the exact position reached, also in several motions, and the
walks of a split move (tests/scenarios/split_moves.json): only a motion that used up its
steps lets the next one go out."""
import threading

import pytest

import fenquill
from fenquill import Controller
from fenquill.link import SerialLink
from fenquill.plan import (max_steps_per_motion, motion_time_us, plan_goto,
                           time_budget_ms)
from fenquill.sim import Simulator
from support import BOUND_S, SCENARIOS, SPLIT_MOVES, RecordingLink, TableController, fq_sim

PLANNING = SCENARIOS["planning"]  # shared with the C++ client's tests


@pytest.mark.parametrize("rate,steps,us", PLANNING["time_us"])
def test_motion_time_follows_the_ramp(rate, steps, us):
    assert motion_time_us(rate, steps) == us


@pytest.mark.parametrize("rate,steps,ms", PLANNING["budget_ms"])
def test_budget_is_a_quarter_more_plus_100_ms_within_the_motion_range(rate, steps, ms):
    assert time_budget_ms(rate, steps) == ms


@pytest.mark.parametrize("case", [pytest.param(c, id=c["name"]) for c in PLANNING["goto"]])
def test_goto_plans_as_every_client_does(case):
    args = (case["position"], case["limit"], case["target"], case["rate"], case.get("ms"))
    if case.get("refused"):
        with pytest.raises(fenquill.PlanRefusedError):
            plan_goto(*args)
        return
    plan = plan_goto(*args)
    assert [r.steps for r in plan] == case["steps"]
    assert all((r.direction, r.rate) == (case["direction"], case["rate"]) for r in plan)


@pytest.mark.parametrize("case", [pytest.param(c, id=c["name"])
                                  for c in SPLIT_MOVES["refused_plans"]])
def test_a_plan_from_a_state_no_controller_is_in_is_refused_before_it_is_built(monkeypatch,
                                                                               case):
    budgets = []
    monkeypatch.setattr(fenquill.plan, "time_budget_ms",
                        lambda rate, steps: budgets.append(steps) or 100)
    with pytest.raises(fenquill.PlanRefusedError, match="not a state the controller can be in"):
        plan_goto(case["position"], case["limit"], case["target"], case["rate"])
    assert budgets == []


def test_long_move_splits_evenly_within_one_motions_budgets():
    most = max_steps_per_motion(800, 1000)
    assert time_budget_ms(800, most) <= 1000 < time_budget_ms(800, most + 1)
    plan = plan_goto(-300, 2000, 1701, 800, 1000)
    steps = [r.steps for r in plan]
    assert sum(steps) == 2001 and max(steps) <= most
    assert max(steps) - min(steps) <= 1 and steps == sorted(steps, reverse=True)
    assert {(r.direction, r.rate, r.ms) for r in plan} == {(1, 800, 1000)}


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


WALK = SPLIT_MOVES["from"]


def test_the_walks_plan_as_the_file_says():
    plan = plan_goto(WALK["position"], WALK["limit"], 700, WALK["rate"], WALK["ms"])
    assert [r.steps for r in plan] == WALK["plan"]


@pytest.mark.parametrize("walk", [pytest.param(w, id=w["name"])
                                  for w in SPLIT_MOVES["walks"] + SPLIT_MOVES["more_walks"]])
def test_a_split_move_walks_as_every_client_walks_it(walk):
    expect = walk["expect"]
    peer = TableController(WALK, walk["ends"])
    try:
        link = SerialLink(peer.path)
        peer.start()
        with Controller.attach(link) as axis:
            # The caller's stop, once a motion the table keeps running has started.
            over = threading.Event()
            stopper = threading.Thread(
                target=lambda: peer.cancel.wait(BOUND_S) and not over.is_set() and axis.stop())
            stopper.start()
            try:
                result = axis.goto(walk["target"], rate=WALK["rate"], ms=WALK["ms"])
                walked, reason = result.walk, result.reason
                assert reason in fenquill.controller.BUDGET_WORDS or result.stopped or \
                    not walked.motions
            except (fenquill.MotionEndedError, fenquill.RefusedError) as error:
                walked, reason = error.walk, error.reason
            over.set()
            peer.cancel.set()  # the stopper ends, stopping nothing more
            stopper.join(BOUND_S)
    finally:
        peer.end()
    runs = [line for line in peer.lines() if line.startswith("RUN ")]
    assert len(runs) == expect["motions"]
    assert walked.outcome == expect["outcome"]
    assert walked.motions == expect.get("started", expect["motions"])
    assert walked.position == expect["position"]
    assert (walked.position == walk["target"]) == expect["reached"]
    assert (walked.outcome == "refused") == expect.get("refused", False)
    if expect["reason"] is not None:
        assert reason == expect["reason"]

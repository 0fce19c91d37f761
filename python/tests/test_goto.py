"""goto and move_by: the time estimate and budget worked by hand from the controller's pacing,
the split of a long move, a target outside the travel limit refused before sending, a plan
bounded before it is built, on fq-sim the exact position reached, also in several motions,
positions counted from the origin after zero(), and the walks of a split move
(tests/scenarios/split_moves.json): only a motion that used up its steps lets the next one go
out. With a controller of quill.toml: distances and rates in its unit, its rate and budget."""
import threading
from decimal import Decimal

import pytest

import fenquill
from fenquill import Controller
from fenquill.controller import choose_controller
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
    result = axis.goto(60)
    assert (result.reason, result.position) == ("PULSE_LIMIT", 60)
    result = axis.goto(-30)
    assert (result.reason, result.position) == ("PULSE_LIMIT", -30)
    assert link.lines("RUN ") == [f"RUN 1 1 800 60 {time_budget_ms(800, 60)}",
                                  f"RUN 2 -1 800 90 {time_budget_ms(800, 90)}"]
    assert axis.goto(-30).position == -30  # already there: nothing sent
    assert len(link.lines("RUN ")) == 2


def test_a_long_move_runs_as_several_motions_to_the_exact_position(axis_and_link):
    axis, link = axis_and_link
    result = axis.goto(34, rate=800, ms=300)  # 16 steps fit in 300 ms: 12, 11 and 11
    runs = link.lines("RUN ")
    assert len(runs) == len(plan_goto(0, 2000, 34, 800, 300)) > 1
    assert sum(int(line.split()[4]) for line in runs) == 34
    assert (result.reason, result.position) == ("PULSE_LIMIT", 34)
    assert axis.status().position == 34


def test_after_zero_positions_and_targets_count_from_the_origin(axis_and_link):
    axis, link = axis_and_link
    axis.limit(40)
    axis.goto(30)
    assert axis.zero().shown_position == 0
    result = axis.goto(-10)
    assert (result.position, result.frame.position, result.frame.origin) == (-10, 20, 30)
    assert result.walk.outcome == "arrived"
    assert axis.move_by(5).position == -5  # a distance, which no origin changes
    assert axis.goto(0).frame.position == 30  # back where zero() was
    # The travel limit stays around the controller's own 0.
    with pytest.raises(fenquill.PlanRefusedError, match="target 11 steps from the origin lies "
                       "outside the travel limit -40..40 around the controller's 0: from the "
                       "origin at 30 the axis may go -70..10"):
        axis.goto(11)
    assert axis.goto(10).frame.position == 40
    assert [line.split()[2:5] for line in link.lines("RUN ")] == [
        ["1", "800", "30"], ["-1", "800", "10"], ["1", "800", "5"], ["1", "800", "5"],
        ["1", "800", "10"]]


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


STAGE = '[controllers.stage]\nport = "{port}"\nunit = "mm"\nsteps_per_unit = 8\n'


def test_a_controller_of_quill_toml_moves_in_its_unit(tmp_path):
    simulator = Simulator(fq_sim())
    config = tmp_path / "quill.toml"
    config.write_text(STAGE.format(port=simulator.path) + "rate = 1600\ntime_budget_ms = 3000\n")
    link = RecordingLink(SerialLink(simulator.path))
    seen = []
    with Controller.attach(link, simulator, choose_controller("stage", config)) as axis:
        assert axis.limit("25mm").limit == 200
        with pytest.raises(fenquill.ArgumentError, match="a decimal comma"):
            axis.goto("12,5mm")
        with pytest.raises(fenquill.ArgumentError, match="measured in mm, not deg"):
            axis.move_by("1deg")
        assert link.lines() == ["LIMIT 1 200"]  # nothing sent for either
        result = axis.goto("12.5mm", progress=seen.append)
        assert (result.reason, result.position, result.walk.outcome) == ("PULSE_LIMIT", 100,
                                                                        "arrived")
        # Half a step back rounds away from zero: one step.
        result = axis.move_by("-0.0625mm", rate="10mm/s")
        assert str(result).startswith("PULSE_LIMIT at 99 steps (12.375 mm) after ")
        assert result.position_in_unit == result.walk.position_in_unit == Decimal("12.375")
        with pytest.raises(fenquill.PlanRefusedError, match="target 201 steps lies outside"):
            axis.goto("25.125mm")
    # The config's rate and budget, the rate in mm/s as Hz.
    assert link.lines("RUN ") == ["RUN 2 1 1600 100 3000", "RUN 3 -1 80 1 3000"]
    assert seen and all(p.units == axis.units for p in seen)
    assert seen[-1].position_in_unit == Decimal(seen[-1].position) / 8
    assert seen[-1].current_text == f"{seen[-1].current} Hz ({seen[-1].current / 8:g} mm/s)"


def test_open_takes_the_port_and_the_unit_of_the_controller_named(tmp_path):
    simulator = Simulator(fq_sim())
    config = tmp_path / "quill.toml"
    config.write_text(STAGE.format(port=simulator.path))
    try:
        with Controller.open(controller="stage", config=config) as axis:
            assert axis.goto("1mm").position_text == "8 steps (1 mm)"
    finally:
        simulator.close()

"""The package's protocol constants against the one file of protocol facts
(tests/scenarios/protocol_facts.json), which the C++ client's tests read too: a fact changed
on one side and not on the other fails here or there."""
import pytest

from fenquill import ArgumentError, MotionRequest, Status, protocol
from fenquill.commands import id_line
from support import FACTS


def test_ranges_and_ids():
    ranges = FACTS["ranges"]
    assert ranges["id"] == [1, protocol.MAX_ID] == list(protocol.ID)
    assert ranges["run_rate_hz"] == list(protocol.RUN_RATE_HZ)
    assert ranges["load_rate_hz"] == list(protocol.LOAD_RATE_HZ)
    assert ranges["steps"] == list(protocol.STEPS)
    assert ranges["budget_ms"] == list(protocol.DURATION_MS)
    assert ranges["limit_steps"] == list(protocol.LIMIT_STEPS)
    assert FACTS["protocol"] == protocol.PROTOCOL
    assert FACTS["longest_line_chars"] == protocol.LONGEST_LINE_CHARS
    assert FACTS["longest_frame_bytes"] == protocol.LONGEST_FRAME_BYTES


@pytest.mark.parametrize("direction", [-2, -1, 0, 1, 2])
def test_only_the_named_directions_are_accepted(direction):
    request = MotionRequest(direction, 800, 400, 5000)
    if direction in FACTS["directions"]:
        request.check()
    else:
        with pytest.raises(ArgumentError):
            request.check()


def test_command_lines_take_their_values():
    lines = ["HELLO", "STATUS", id_line("KEEP", 7), id_line("STOP", 7),
             MotionRequest(1, 800, 400, 5000).line(7),
             MotionRequest(1, 50, 400, 5000, load=True).line(7), id_line("RELEASE", 7),
             id_line("ZERO", 7), id_line("LIMIT", 7) + " 150"]
    written = {line.split()[0]: len(line.split()) - 1 for line in lines}
    assert written == {word: len(values) for word, values in FACTS["commands"].items()}
    assert {word: list(values) for word, values in protocol.COMMANDS.items()} == \
        FACTS["commands"]


def test_reason_words_and_their_meanings():
    assert [{"word": w, "meaning": m} for w, m in protocol.REASONS.items()] == FACTS["reasons"]
    frame = Status("HOLD", 0, 0, 2000, 0, 0, 0, 0, 1, "PULSE_LIMIT")
    assert frame.meaning == "step budget used up"


def test_modes_in_the_order_of_their_values():
    modes = [{"name": name, "meaning": meaning, "moving": name in protocol.MOVING_MODES}
             for name, meaning in protocol.MODES.items()]
    assert modes == FACTS["modes"]


def test_frame_keys_in_order():
    assert list(protocol.STATUS_KEYS) == FACTS["status_keys"]
    assert list(protocol.HELLO_KEYS) == FACTS["hello_keys"]


def test_bounds_and_the_lease():
    seconds = {"status": protocol.STATUS_BOUND_S, "answer": protocol.ANSWER_BOUND_S,
               "hello": protocol.HELLO_BOUND_S, "lease": protocol.LEASE_S,
               "keep_every": protocol.KEEP_EVERY_S, "end_margin": protocol.END_MARGIN_S}
    assert {key: round(s * 1000) for key, s in seconds.items()} == FACTS["bounds_ms"]


def test_motion_pacing_and_planning():
    assert FACTS["motion"] == {
        "first_pulse_us": protocol.FIRST_PULSE_US, "ramp_start_hz": protocol.RAMP_START_HZ,
        "ramp_hz_per_ms": protocol.RAMP_HZ_PER_MS, "pulse_high_us": protocol.PULSE_HIGH_US}
    assert FACTS["planning"] == {
        "budget_margin_percent": protocol.BUDGET_MARGIN_PERCENT,
        "budget_margin_ms": protocol.BUDGET_MARGIN_MS,
        "default_rate_hz": protocol.DEFAULT_RATE_HZ}

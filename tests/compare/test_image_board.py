"""The board image on the image board against the virtual board.

fq-imageboard runs the board image instruction by instruction with a cycle counter, so its
motions emit step pulses; each script of this folder and of motion/ is run on it and on
fq-sim --script, and the two must agree:

- frames: the sequences of distinct frames are equal byte for byte, consecutive repeats
  dropped, except that in a frame formatted while a motion runs (mode JOG or LOAD) the three
  values sampled from the moving motor, "position", "current" and "remaining", are left out.
  The two boards take different times for a pass (the virtual board charges only its seam
  accesses, the image board every instruction) and for the set-up, so a frame can sample the
  motor a pulse or a millisecond tick apart; every other field, and every frame outside a
  motion (the final position of each motion among them), must be the same.
- STEP pulses: the same number in each motion, each rising edge with DIR at the same level;
  every pulse on the image at least 10 us wide; the first rising edge of each motion within
  one pass of the virtual board's (the image's longest pass of the run: the start's own
  pass, where the image spends its time on the line before the pulse is scheduled); and
  wherever the image runs a steady rate (two falling edges in a row at the same rate: at
  rates up to 25 Hz, which are never ramped, or once a ramp has reached its target), each
  rising-edge spacing within one pass of the virtual board's (the image's longest pass while
  a motion runs, the most by which the passes around two edges can delay them). Edge times
  during a ramp are not compared: the rate in use at a falling edge depends on which side of
  a millisecond tick it lands, and the boards' ticks are not in phase (the set-up takes
  different times), so a ramp's spacings differ by one hertz's worth here and there.

The scripts use the host build's fq-sim (FQ_SIM) and fq-imageboard (FQ_HOST_BIN, else
build/host/bin for both) and the board image (FQ_IMAGE).
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from test_compare import (SCRIPTS, distinct, fq_sim, frames, host_program, pulses,  # noqa: E402
                          read_vcd, run, summary)

UNITS_PER_US = 80  # the image board's time unit is 12.5 ns
MIN_PULSE_US = 10.0
MOVING_MODE = re.compile(rb'"mode":"(?:JOG|LOAD)"')
SAMPLED = re.compile(rb'"(position|current|remaining)":-?\d+')


def without_sampled(frame):
    """The frame with the values sampled from a moving motor left out, if a motion runs."""
    return SAMPLED.sub(rb'"\1":*', frame) if MOVING_MODE.search(frame) else frame


def frame_difference(sim, image):
    """Where the two boards' frames disagree, as text; empty when they agree."""
    a = distinct([without_sampled(f) for f in sim])
    b = distinct([without_sampled(f) for f in image])
    if a == b:
        return ""
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return (f"distinct frame {i} differs:\n  virtual board: {x.decode(errors='replace')}"
                    f"\n  image board:   {y.decode(errors='replace')}")
    return f"{len(a)} distinct frames on the virtual board, {len(b)} on the image board"


def level_at(changes, t):
    """A signal's level at time t (us) from its (time, level) changes; low before the first."""
    level = 0
    for when, value in changes:
        if when > t:
            break
        level = value
    return level


def motion_of(t, starts):
    """Index of the motion a time belongs to: the last start at or before it."""
    index = -1
    for i, start in enumerate(starts):
        if start <= t:
            index = i
    return index


def edge_faults(sim_rises, sim_dir, image, first_us, spacing_us):
    """What is wrong with the image board's STEP pulses against the virtual board's rising
    edges (us) and DIR changes; image is the image board's report. A motion's first rising
    edge may differ by first_us, a spacing by spacing_us. Empty when they agree."""
    edges = image["edges"]
    step = [(t / UNITS_PER_US, level, rate) for pin, t, _, level, rate in edges if pin == "STEP"]
    rises = [t for t, level, _ in step if level == 1]
    falls = [(t, rate) for t, level, rate in step if level == 0]
    dir_changes = [(t / UNITS_PER_US, level) for pin, t, _, level, _ in edges if pin == "DIR"]
    starts = [m[0] / UNITS_PER_US for m in image["motions"]]
    faults = []
    widths = [fall - rise for rise, (fall, _) in zip(rises, falls)]
    if widths and min(widths) < MIN_PULSE_US:
        faults.append(f"a STEP pulse {min(widths):.3f} us wide on the image board")
    for m in range(len(starts)):
        ours = [t for t in rises if motion_of(t, starts) == m]
        theirs = [t for t in sim_rises if motion_of(t, starts) == m]
        if len(ours) != len(theirs):
            faults.append(f"motion {m + 1}: {len(ours)} pulses on the image board, "
                          f"{len(theirs)} on the virtual board")
            continue
        if ours and abs(ours[0] - theirs[0]) > first_us:
            faults.append(f"motion {m + 1}: first rising edge at {ours[0]:.3f} us on the image "
                          f"board, {theirs[0]:.3f} us on the virtual board")
        for a, b in zip(ours, theirs):
            if level_at(dir_changes, a) != level_at(sim_dir, b):
                faults.append(f"motion {m + 1}: DIR differs at the rising edge at {a:.3f} us")
                break
    by_rise = {rise: i for i, rise in enumerate(rises)}
    for i in range(2, len(rises)):
        (_, rate_before), (_, rate) = falls[i - 2], falls[i - 1]
        if rate != rate_before or motion_of(rises[i - 2], starts) != motion_of(rises[i], starts):
            continue
        ours, theirs = rises[i] - rises[i - 1], sim_rises[i] - sim_rises[i - 1]
        if abs(ours - theirs) > spacing_us:
            faults.append(f"rising edge {by_rise[rises[i]] + 1} at {rate} Hz: {ours:.3f} us after "
                          f"the one before on the image board, {theirs:.3f} us on the virtual "
                          "board")
            break
    return faults


def run_sim(script, options):
    with tempfile.TemporaryDirectory() as tmp:
        trace = os.path.join(tmp, "trace.vcd")
        out = run([fq_sim(), "--script", script, "--vcd", trace,
                   "--vcd-resolution", "1ns", *options])
        with open(trace) as f:
            changes = read_vcd(f.read())["changes"]
    rises, _ = pulses(changes["STEP"])
    return frames(out), rises, changes["DIR"]


def run_image_board(script, options):
    with tempfile.TemporaryDirectory() as tmp:
        report = os.path.join(tmp, "report.json")
        env = dict(os.environ, FQ_SIM=fq_sim())
        out = run([host_program("fq-imageboard"), "--script", script, "--image",
                   os.environ["FQ_IMAGE"], "--report", report, *options], env=env)
        with open(report) as f:
            return frames(out), json.load(f)


def one_pass_us(report, kind):
    """The image's longest pass of a kind in the run ("all", "motion"), in us at one
    instruction per 12.5 ns cycle."""
    return report["passes"][kind]["longest"]["instructions"] / UNITS_PER_US


class ImageBoard(unittest.TestCase):
    """One test for each script (test_<name>, test_motion_<name>)."""

    def compare(self, name):
        script = os.path.join(HERE, f"{name}.fqs")
        if name not in SCRIPTS:
            self.fail(f"{script} is not in test_compare.SCRIPTS: add its options and what it "
                      "shows")
        options, shows = SCRIPTS[name]
        sim, sim_rises, sim_dir = run_sim(script, options)
        image, report = run_image_board(script, options)
        diff = frame_difference(sim, image)
        if diff:
            self.fail(f"{name}: {diff}")
        faults = edge_faults(sim_rises, sim_dir, report, one_pass_us(report, "all"),
                             one_pass_us(report, "motion"))
        self.assertEqual(faults, [], f"{name}: the STEP pulses differ")
        self.assertEqual(summary(distinct(sim)), shows)


def _scripts():
    names = [p[:-4] for p in sorted(os.listdir(HERE)) if p.endswith(".fqs")]
    motion = os.path.join(HERE, "motion")
    return names + [f"motion/{p[:-4]}" for p in sorted(os.listdir(motion)) if p.endswith(".fqs")]


for _name in _scripts():
    setattr(ImageBoard, f"test_{_name.replace('/', '_')}",
            lambda self, name=_name: self.compare(name))


class Planted(unittest.TestCase):
    """The checks fail where the boards differ."""

    def test_sampled_values_are_left_out_only_while_moving(self):
        moving = (b'{"type":"status","mode":"JOG","position":%d,"limit":2000,"current":%d,'
                  b'"remaining":%d,"reason":"STARTED"}')
        held = b'{"type":"status","mode":"HOLD","position":%d,"reason":"PULSE_LIMIT"}'
        self.assertEqual(frame_difference([moving % (1, 25, 9), moving % (5, 30, 5), held % 10],
                                          [moving % (2, 26, 8), held % 10]), "")
        self.assertIn("distinct frame 1 differs", frame_difference(
            [moving % (1, 25, 9), held % 10], [moving % (1, 25, 9), held % 11]))
        self.assertIn("distinct frame 0 differs", frame_difference(
            [moving % (1, 25, 9)], [moving.replace(b"2000", b"2001") % (1, 25, 9)]))

    def test_pulses_that_differ_are_caught(self):
        # Three pulses at a steady 20 Hz on both boards, 50 ms apart: the image board's report
        # as fq-imageboard writes it, the virtual board's rising edges and DIR changes in us.
        def report(rises_us, width_us=11.0, rate=20):
            edges = [["DIR", 0, 0, 1, 0]]
            for r in rises_us:
                edges += [["STEP", int(r * UNITS_PER_US), 0, 1, rate],
                          ["STEP", int((r + width_us) * UNITS_PER_US), 0, 0, rate]]
            return {"edges": edges, "motions": [[0, None]]}
        sim = [10000.0, 60011.0, 110022.0]
        high = [(0.0, 1)]
        agreeing = report([10001.0, 60012.0, 110023.0])
        self.assertEqual(edge_faults(sim, high, agreeing, 2.0, 2.0), [])
        cases = {
            "a pulse too few": (report([10001.0, 60012.0]), "2 pulses on the image board"),
            "a late first edge": (report([10004.0, 60015.0, 110026.0]), "first rising edge"),
            "a long gap": (report([10001.0, 60012.0, 110030.0]), "rising edge 3 at 20 Hz"),
            "a short pulse": (report(sim, width_us=9.5), "9.500 us wide"),
        }
        for name, (image, expected) in cases.items():
            with self.subTest(name):
                self.assertIn(expected, "\n".join(edge_faults(sim, high, image, 2.0, 2.0)))
        self.assertIn("DIR differs",
                      "\n".join(edge_faults(sim, [(0.0, 0)], report(sim), 2.0, 2.0)))


if __name__ == "__main__":
    unittest.main()

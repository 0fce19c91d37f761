"""The bench's image-board rows: the board image run instruction by instruction on
fq-imageboard (tools/imageboard), playing image_board.fqs on our image and on the reference
image. From each run's report: the longest pass of the scenario, the longest while a motion
runs, the longest that raises STEP and the longest that lowers it, and the spacing of STEP's
rising edges at 2000 Hz against 1/rate + the pulse width; then the goals, met or not.

A count is a core cycle of the image board's model: one per instruction executed (see
docs/performance.md for how that compares with the chip's cycles), 12.5 ns at 80 MHz.
"""
import json
import os
import subprocess

CYCLES_PER_US = 80
CORE_HZ = 80_000_000
RATE_HZ = 2000
PULSE_CYCLES = 10 * CYCLES_PER_US  # the step pulse's 10 us
EXPECTED_CYCLES = CORE_HZ // RATE_HZ + PULSE_CYCLES
HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "image_board.fqs")

# Row keys of the pass categories the board reports, and their labels.
PASSES = [("motion", "longest pass while a motion runs (KEEP, STATUS, 2000 Hz)"),
          ("step_rise", "longest pass that raises STEP"),
          ("step_fall", "longest pass that lowers STEP"),
          ("all", "heaviest pass of the scenario")]
MAX_PASS = 700
MAX_MOTION_PASS = 500
MAX_SPACING_ERROR_PERCENT = 1.0
MAX_GAP_EXCESS_US = 10.0


def run(imageboard, image, script, workdir, name):
    """The report of one image's run of the script (fq-imageboard --report)."""
    report = os.path.join(workdir, f"{name}.image-board.json")
    subprocess.run([imageboard, "--script", script, "--image", image, "--report", report],
                   stdout=subprocess.DEVNULL, check=True)
    with open(report) as f:
        return json.load(f)


def _motion_of(time, motions):
    index = -1
    for i, (start, _) in enumerate(motions):
        if start <= time:
            index = i
    return index


def spacing(report, rate=RATE_HZ):
    """The gaps between STEP rising edges that the step generator scheduled at this rate (the
    rate in use at the falling edge between them), within one motion, in counts and us."""
    step = [(t, cycle, level, hz) for pin, t, cycle, level, hz in report["edges"] if pin == "STEP"]
    rises = [(t, cycle) for t, cycle, level, _ in step if level == 1]
    falls = [(cycle, hz) for _, cycle, level, hz in step if level == 0]
    widths = [fall - rise for (_, rise), (fall, _) in zip(rises, falls)]
    gaps = [b[1] - a[1] for a, b, (_, hz) in zip(rises, rises[1:], falls)
            if hz == rate and _motion_of(a[0], report["motions"]) ==
            _motion_of(b[0], report["motions"])]
    if not gaps:
        return None
    mean = sum(gaps) / len(gaps)
    return {"gaps": len(gaps), "mean_cycles": round(mean, 1), "min_cycles": min(gaps),
            "max_cycles": max(gaps), "mean_us": mean / CYCLES_PER_US,
            "min_us": min(gaps) / CYCLES_PER_US, "max_us": max(gaps) / CYCLES_PER_US,
            "expected_cycles": EXPECTED_CYCLES, "expected_us": EXPECTED_CYCLES / CYCLES_PER_US,
            "error_percent": 100 * (mean - EXPECTED_CYCLES) / EXPECTED_CYCLES,
            "longest_excess_us": (max(gaps) - EXPECTED_CYCLES) / CYCLES_PER_US,
            "shortest_pulse_us": min(widths) / CYCLES_PER_US}


def figures(report):
    """What the bench shows of one run."""
    passes = {}
    for key, _ in PASSES:
        longest = report["passes"][key]["longest"]
        passes[key] = {"instructions": longest["instructions"], "flags": longest["flags"],
                       "lines": longest["lines"], "at_ms": round(longest["start"] / 80000, 3),
                       "passes": report["passes"][key]["passes"]}
    return {"passes": passes, "spacing_2000": spacing(report), "totals": report["totals"],
            "stack_high_water": report["stack_high_water"]}


def describe(entry):
    """What a longest pass held, for the table's notes."""
    held = [f"line {line!r}" for line in entry["lines"]]
    held += [flag.replace("_", " ") for flag in entry["flags"]
             if flag in ("status_frame", "hello_frame", "step_rise", "step_fall")]
    return f"{' + '.join(held) or 'no line, no frame'} at {entry['at_ms']} ms"


def goals(figs):
    """Each goal, whether it is met, and the figure that decides it."""
    heaviest = figs["passes"]["all"]["instructions"]
    motion = figs["passes"]["motion"]["instructions"]
    s = figs["spacing_2000"]
    found = [(f"every pass <= {MAX_PASS} instructions", heaviest <= MAX_PASS,
              f"heaviest {heaviest}"),
             (f"longest pass while a motion runs <= {MAX_MOTION_PASS}", motion <= MAX_MOTION_PASS,
              f"{motion}")]
    if s is None:
        found.append(("STEP spacing at 2000 Hz", False, "no gaps at 2000 Hz"))
    else:
        found += [
            (f"STEP spacing at 2000 Hz within {MAX_SPACING_ERROR_PERCENT:g} % of "
             f"{s['expected_us']:g} us", abs(s["error_percent"]) <= MAX_SPACING_ERROR_PERCENT,
             f"mean {s['mean_us']:.3f} us, {s['error_percent']:+.3f} %"),
            (f"longest STEP gap at 2000 Hz within {MAX_GAP_EXCESS_US:g} us of "
             f"{s['expected_us']:g} us",
             s["longest_excess_us"] <= MAX_GAP_EXCESS_US,
             f"longest {s['max_us']:.3f} us, {s['longest_excess_us']:+.3f} us")]
    return [{"goal": text, "met": met, "figure": figure} for text, met, figure in found]

"""The bench behind scripts/bench: our board image against the reference image, one table.

Each image runs the fixed scenario (scenario.txt) in the emulator under its per-instruction
trace. The trace goes through a FIFO into a recorder process that keeps only the addresses,
so it never lands on disk as text; it is then cut into super-loop passes (exec_trace.py). The
stack is painted through qtest while the CPU is still paused and read back after the
scenario. Sizes come from the images, step timing and speed from vb-bench on the virtual
board. The table is printed and written as JSON; --compare prints a JSON of an earlier run
next to this one. docs/performance.md explains the table.
"""
import argparse
import collections
import json
import os
import subprocess
import sys
import tempfile
import time

import exec_trace as trace
import image_board

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "board"))
sys.path.insert(0, os.path.join(ROOT, "board"))
from emulator import TIMEOUT_S, Emulator  # noqa: E402
from image_report import Elf32, size_report  # noqa: E402

TRACE_ACCEL = "tcg,one-insn-per-tb=on"
TRACE_ARGS = ["-d", "exec,nochain", "-D"]
STACK_PATTERN = 0xA5
STACK_PAINT_BYTES = 16 * 1024  # painted below _estack, far above the heap
MAX_FRAMES = 50  # frames an expect step may skip (about 5 s of status frames)
FRAME_KINDS = trace.COMMAND | trace.STATUS_FRAME | trace.HELLO_FRAME


# ---------------------------------------------------------------------------------------
# Scenario

def read_scenario(path):
    """The steps of a scenario file as (verb, argument) pairs."""
    steps = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            text = line.split("#", 1)[0].strip()
            if not text:
                continue
            verb, _, argument = text.partition(" ")
            if verb not in ("expect", "busy", "quiet", "press", "release"):
                raise ValueError(f"{path}:{number}: unknown step {verb!r}")
            steps.append((verb, argument.strip()))
    return steps


def scenario_lines(steps):
    """The command lines in the order the firmware runs them, with their step verbs."""
    return [(verb, argument) for verb, argument in steps if verb in ("busy", "quiet")]


class SerialLine:
    """Everything USART2 has sent so far, read frame by frame or watched byte by byte.

    Frames that had begun before the last line feed was sent are no answer to that line:
    an expect step skips them, so the next step cannot send while the answer is formatted."""

    def __init__(self, emu):
        self.emu = emu
        self.data = b""
        self.read_to = 0
        self.answers_from = 0

    def send_line_feed(self):
        self.answers_from = len(self.data)
        self.emu.serial.send(b"\n")

    def _more(self, deadline, what):
        self.emu.serial.receive(deadline, what)
        self.data += self.emu.serial.buffer
        self.emu.serial.buffer = b""

    def next_answer(self, deadline):
        """The next complete frame that began after the last line feed was sent."""
        while True:
            while b"\n" not in self.data[self.read_to:]:
                self._more(deadline, "no complete frame")
            start, end = self.read_to, self.data.index(b"\n", self.read_to) + 1
            self.read_to = end
            if start >= self.answers_from:
                return self.data[start:end]

    def wait_frame_start(self, deadline):
        """Returns while a frame that began after this call is part-way out."""
        mark = len(self.data)
        while True:
            start = self.data.rfind(b"\n") + 1
            if mark <= start < len(self.data):
                return
            self._more(deadline, "no frame started")

    def wait_frame_end(self, deadline):
        """Returns once a frame has gone out completely after this call and no next one has
        started."""
        mark = len(self.data)
        while not (self.data.endswith(b"\n") and self.data.rfind(b"\n") >= mark):
            self._more(deadline, "no frame completed")


def expect(line, argument, deadline):
    kind, _, reason = argument.partition(" ")
    for _ in range(MAX_FRAMES):
        frame = json.loads(line.next_answer(deadline))
        if frame.get("type") == kind and (kind != "status" or frame.get("reason") == reason):
            return
    raise RuntimeError(f"scenario: no {argument!r} frame within {MAX_FRAMES} frames")


def run_steps(emu, steps):
    line = SerialLine(emu)
    for verb, argument in steps:
        deadline = time.monotonic() + TIMEOUT_S
        if verb == "expect":
            expect(line, argument, deadline)
        elif verb in ("busy", "quiet"):
            emu.serial.send(argument.encode())
            if verb == "busy":
                line.wait_frame_start(deadline)
            else:
                line.wait_frame_end(deadline)
            line.send_line_feed()
        else:
            emu.set_button(verb == "release")


# ---------------------------------------------------------------------------------------
# One image in the emulator

def stack_region(elf):
    """The painted stretch below _estack, word-aligned, clear of the static data and heap."""
    top = elf.address("_estack")
    floor = elf.address("_end") + elf.address("_Min_Heap_Size")
    bottom = (max(floor, top - STACK_PAINT_BYTES) + 3) & ~3
    return bottom, top


def stack_high_water(emu, bottom, top):
    """Bytes of stack used: from _estack down to the lowest word no longer the pattern."""
    data = emu.read(bottom, top - bottom)
    untouched = bytes([STACK_PATTERN]) * 4
    for offset in range(0, len(data), 4):
        if data[offset:offset + 4] != untouched:
            return top - (bottom + offset)
    return 0


def run_image(path, steps, workdir, name):
    """Runs the scenario on one image; returns its recorded trace and its stack figures."""
    elf = Elf32(path)
    fifo = os.path.join(workdir, f"{name}.fifo")
    recorded = os.path.join(workdir, f"{name}.pcs")
    os.mkfifo(fifo)
    recorder = subprocess.Popen([sys.executable, os.path.join(HERE, "exec_trace.py"), "record",
                                 fifo, recorded])
    try:
        with Emulator(image=path, accel=TRACE_ACCEL, extra_args=TRACE_ARGS + [fifo],
                      start_cpu=False) as emu:
            bottom, top = stack_region(elf)
            emu.fill(bottom, top - bottom, STACK_PATTERN)
            emu.cont()
            run_steps(emu, steps)
            used = stack_high_water(emu, bottom, top)
            emu.quit()
        if recorder.wait(timeout=TIMEOUT_S * 3) != 0:
            raise RuntimeError("trace recorder failed")
    finally:
        if recorder.poll() is None:
            recorder.kill()
            recorder.wait()
    stack = {"high_water": used, "reserve": elf.address("_Min_Stack_Size"),
             "painted": top - bottom}
    return trace.load(recorded), stack


# ---------------------------------------------------------------------------------------
# Cutting one run into the table's passes

def describe(one_pass, line_of):
    parts = []
    if one_pass.kinds & trace.COMMAND:
        parts.append(f"line {line_of[one_pass.start]!r}")
    if one_pass.kinds & trace.HELLO_FRAME:
        parts.append("hello frame")
    if one_pass.kinds & trace.STATUS_FRAME:
        parts.append("status frame")
    return " + ".join(parts) or "no line, no frame"


def most_common_count(passes):
    """The pass of the most frequent instruction count (the first of them)."""
    if not passes:
        return None
    counts = collections.Counter(p.count for p in passes)
    common = counts.most_common(1)[0][0]
    return next(p for p in passes if p.count == common)


def first_line_pass(commands, lines, verb, word, last=False):
    """The command pass of the first (or last) line sent with this verb and command word."""
    found = [p for p, (v, text) in zip(commands, lines)
             if v == verb and text.split(" ", 1)[0] == word]
    return (found[-1] if last else found[0]) if found else None


def pick_passes(passes, lines):
    """The passes the table shows, by row key. Command passes are matched to the scenario's
    lines in order: the receiver hands each line to the interpreter once.

    Idle and byte-sending passes are the most frequent of their kind, since a pass close to
    a button change or a tick change takes a slightly different path. The status frame is
    the one the last busy STATUS line asks for: its content is fixed by the scenario."""
    commands = [p for p in passes if p.kinds & trace.COMMAND]
    if len(commands) != len(lines):
        raise RuntimeError(f"{len(commands)} passes ran a command line; the scenario sent "
                           f"{len(lines)} lines")
    line_of = {p.start: text for p, (_, text) in zip(commands, lines)}
    plain = [p for p in passes if not p.kinds & FRAME_KINDS]
    quiet_transmit = min(p.transmit for p in plain)
    status_line = first_line_pass(commands, lines, "busy", "STATUS", last=True)
    status = [p for p in passes if p.kinds & FRAME_KINDS == trace.STATUS_FRAME and
              status_line is not None and p.start > status_line.start]
    hello = [p for p in passes if p.kinds & FRAME_KINDS == trace.HELLO_FRAME]
    chosen = {"idle": most_common_count([p for p in plain if p.transmit == quiet_transmit]),
              "send_byte": most_common_count([p for p in plain if p.transmit > quiet_transmit]),
              "run_line": first_line_pass(commands, lines, "busy", "RUN"),
              "status_frame": status[0] if status else None,
              "hello_frame": hello[0] if hello else None,
              "heaviest": max(passes, key=lambda p: p.count)}
    return chosen, line_of


def timing_warnings(passes, lines):
    """Lines whose pass did not come out as their step meant: a busy line that shared its
    pass with a frame, a quiet one that did not."""
    commands = [p for p in passes if p.kinds & trace.COMMAND]
    warnings = []
    for one_pass, (verb, text) in zip(commands, lines):
        framed = bool(one_pass.kinds & (trace.STATUS_FRAME | trace.HELLO_FRAME))
        if framed != (verb == "quiet"):
            warnings.append(f"{verb} line {text!r} ran {'with' if framed else 'without'} a "
                            f"frame in its pass")
    return warnings


def analyse(path, pcs, lines):
    image = trace.Image(path, ROOT)
    run = trace.Trace(image, pcs)
    chosen, line_of = pick_passes(run.passes, lines)
    rows = {}
    for key, one_pass in chosen.items():
        if one_pass is not None:
            rows[key] = {"instructions": one_pass.count, "holds": describe(one_pass, line_of),
                         "functions": run.top(one_pass)}
    counts = sorted(p.count for p in run.passes)
    return {"passes": rows, "warnings": timing_warnings(run.passes, lines),
            "trace": {"instructions": len(pcs), "passes": len(run.passes),
                      "loop_head": f"0x{run.loop_head:08x}", "startup": run.startup,
                      "median_pass": counts[len(counts) // 2],
                      "handler_entries": run.handler_entered,
                      "handler_instructions": run.handler_ran}}


# ---------------------------------------------------------------------------------------
# The table

PASS_ROWS = [("idle", "idle pass (nothing received, sent or due)"),
             ("send_byte", "pass that hands one frame byte to the UART"),
             ("run_line", "pass that runs the first busy RUN line"),
             ("status_frame", "status-frame pass (after the last busy STATUS)"),
             ("hello_frame", "hello-frame pass"),
             ("heaviest", "heaviest pass of the scenario")]


def ratio(ours, reference):
    return round(ours / reference, 3) if reference else None


def row(section, key, label, ours, reference, notes=(), **extra):
    return {"section": section, "key": key, "label": label, "ours": ours,
            "reference": reference, "ratio": ratio(ours, reference), "notes": list(notes),
            **extra}


def functions_text(entry):
    return ", ".join(f"{name} {count}" for name, count in entry["functions"])


def pass_rows(ours, reference):
    rows = []
    for key, label in PASS_ROWS:
        a, b = ours["passes"].get(key), reference["passes"].get(key)
        if a and b:
            notes = [f"{who}: {d['holds']}: {functions_text(d)}"
                     for who, d in (("ours", a), ("reference", b))]
            rows.append(row("instructions per pass", key, label, a["instructions"],
                            b["instructions"], notes, passes={"ours": a, "reference": b}))
    return rows


def image_rows(ours, reference):
    rows = [row("image", key, label, ours["size"][key], reference["size"][key])
            for key, label in (("flash", "flash, bytes"), ("static_ram", "static RAM, bytes"))]
    a, b = ours["emulator"]["stack"], reference["emulator"]["stack"]
    rows.append(row("image", "stack", f"stack high-water, bytes (reserve {a['reserve']})",
                    a["high_water"], b["high_water"]))
    return rows


def spacing_note(who, r):
    return (f"{who}: {r['gaps']} gaps, min {r['min_us']:.3f}, max {r['max_us']:.3f} us, mean "
            f"{r['error_percent']:+.3f} % against 1/rate + pulse width {r['expected_us']:.3f} us")


def board_rows(ours, reference):
    rows = []
    for rate in ("2000", "25"):
        a, b = ours[f"rate_{rate}"], reference[f"rate_{rate}"]
        rows.append(row("virtual board", f"spacing_{rate}",
                        f"STEP rising-edge spacing at {rate} Hz, mean us",
                        round(a["mean_us"], 3), round(b["mean_us"], 3),
                        [spacing_note("ours", a), spacing_note("reference", b)]))
    shortest = [min(vb["rate_2000"]["shortest_pulse_us"], vb["rate_25"]["shortest_pulse_us"])
                for vb in (ours, reference)]
    rows.append(row("virtual board", "shortest_pulse", "shortest STEP pulse, us", *shortest))
    for key in ("idle", "stepping"):
        rows.append(row("virtual board", f"speed_{key}", f"virtual s per wall s, {key}",
                        round(ours[key]["virtual_per_wall"], 1),
                        round(reference[key]["virtual_per_wall"], 1)))
    return rows


def image_board_rows(ours, reference):
    """The image board's passes and step spacing, ours next to the reference image's."""
    section = "image board (instructions per pass; counts at one per instruction)"
    rows = []
    for key, label in image_board.PASSES:
        a, b = ours["passes"][key], reference["passes"][key]
        notes = [f"{who}: {image_board.describe(d)}" for who, d in (("ours", a), ("reference", b))]
        rows.append(row(section, f"ib_{key}", label, a["instructions"], b["instructions"], notes))
    a, b = ours["spacing_2000"], reference["spacing_2000"]
    if a and b:
        notes = [f"{who}: {s['gaps']} gaps, mean {s['mean_cycles']} counts, shortest "
                 f"{s['min_cycles']} ({s['min_us']:.3f} us), longest {s['max_cycles']} "
                 f"({s['max_us']:.3f} us); 1/rate + pulse width {s['expected_cycles']} counts "
                 f"({s['expected_us']:g} us): mean {s['error_percent']:+.3f} %, longest "
                 f"{s['longest_excess_us']:+.3f} us; shortest pulse {s['shortest_pulse_us']:.3f} us"
                 for who, s in (("ours", a), ("reference", b))]
        rows.append(row(section, "ib_spacing_2000", "STEP rising-edge spacing at 2000 Hz, mean us",
                        round(a["mean_us"], 3), round(b["mean_us"], 3), notes))
        rows.append(row(section, "ib_spacing_2000_longest",
                        "STEP rising-edge spacing at 2000 Hz, longest us", round(a["max_us"], 3),
                        round(b["max_us"], 3)))
    return rows


def table_rows(ours, reference):
    return (pass_rows(ours["emulator"], reference["emulator"]) + image_rows(ours, reference) +
            board_rows(ours["virtual_board"], reference["virtual_board"]) +
            image_board_rows(ours["image_board"], reference["image_board"]))


def print_table(rows, ours, reference):
    print("fen-quill bench: ours and the reference (the same sources with snprintf, strtok "
          "and strtol)")
    print(f"{'':56} {'ours':>10} {'reference':>10} {'ratio':>7}")
    section = None
    for r in rows:
        if r["section"] != section:
            section = r["section"]
            print(section)
        shown = f"{r['ratio']:.3f}" if r["ratio"] is not None else "-"
        print(f"  {r['label']:54} {r['ours']:>10} {r['reference']:>10} {shown:>7}")
        for note in r["notes"]:
            print(f"      {note}")
    for who, run in (("ours", ours), ("reference", reference)):
        t = run["emulator"]["trace"]
        print(f"trace, {who}: {t['instructions']} instructions, {t['passes']} passes cut at "
              f"the loop head {t['loop_head']}, {t['startup']} instructions before the first "
              f"pass, {t['handler_entries']} exception entries ({t['handler_instructions']} "
              f"instructions, counted in no pass)")
        for warning in run["emulator"]["warnings"]:
            print(f"warning, {who}: {warning}")
    for who, run in (("ours", ours), ("reference", reference)):
        t = run["image_board"]["totals"]
        print(f"image board, {who}: {t['pass_instructions']} instructions in {t['passes']} "
              f"passes cut at the loop head {t['loop_head']}, {t['startup_instructions']} before "
              f"the first, {t['handler_entries']} exception entries ({t['handler_instructions']} "
              f"instructions, counted in no pass), stack high-water "
              f"{run['image_board']['stack_high_water']} bytes")
    for who, run in (("ours", ours), ("reference", reference)):
        print(f"goals on the image board, {who}:")
        for g in run["image_board"]["goals"]:
            print(f"  {'met    ' if g['met'] else 'NOT MET'}  {g['goal']}: {g['figure']}")


def print_comparison(rows, old):
    before = {r["key"]: r for r in old.get("rows", [])}
    print(f"ours against {old.get('commit') or 'the earlier run'}:")
    for r in rows:
        if r["key"] in before:
            was, now = before[r["key"]]["ours"], r["ours"]
            change = f"{100 * (now - was) / was:+.1f} %" if was else "-"
            print(f"  {r['label']:54} {was:>10} {now:>10} {change:>8}")


# ---------------------------------------------------------------------------------------

def commit():
    try:
        head = subprocess.run(["git", "-C", ROOT, "describe", "--always", "--dirty"],
                              capture_output=True, text=True, check=True).stdout.strip()
        return head or None
    except (OSError, subprocess.CalledProcessError):
        return None


def measure(image, vb_bench, steps, workdir, name, imageboard, imageboard_script):
    pcs, stack = run_image(image, steps, workdir, name)
    emulated = analyse(image, pcs, scenario_lines(steps))
    emulated["stack"] = stack
    vb = json.loads(subprocess.run([vb_bench, "--json"], capture_output=True, text=True,
                                   check=True).stdout)
    board = image_board.figures(image_board.run(imageboard, image, imageboard_script, workdir,
                                                name))
    board["goals"] = image_board.goals(board)
    return {"image": os.path.relpath(image, ROOT), "size": size_report(Elf32(image)),
            "emulator": emulated, "virtual_board": vb, "image_board": board}


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--image", required=True)
    parser.add_argument("--reference-image", required=True)
    parser.add_argument("--vb-bench", required=True)
    parser.add_argument("--vb-bench-reference", required=True)
    parser.add_argument("--scenario", default=os.path.join(HERE, "scenario.txt"))
    parser.add_argument("--imageboard", required=True, help="fq-imageboard")
    parser.add_argument("--imageboard-script", default=image_board.SCRIPT)
    parser.add_argument("--json", required=True, help="where to write this run's JSON")
    parser.add_argument("--compare", help="JSON of an earlier run to compare with")
    args = parser.parse_args(argv)

    steps = read_scenario(args.scenario)
    with tempfile.TemporaryDirectory(prefix="fq-bench-") as workdir:
        ours = measure(args.image, args.vb_bench, steps, workdir, "ours", args.imageboard,
                       args.imageboard_script)
        reference = measure(args.reference_image, args.vb_bench_reference, steps, workdir,
                            "reference", args.imageboard, args.imageboard_script)
    rows = table_rows(ours, reference)
    print_table(rows, ours, reference)
    report = {"commit": commit(), "scenario": os.path.relpath(args.scenario, ROOT),
              "image_board_scenario": os.path.relpath(args.imageboard_script, ROOT),
              "rows": rows, "ours": ours, "reference": reference}
    os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
    with open(args.json, "w") as f:
        json.dump(report, f, indent=2)
    print(f"written: {args.json}")
    if args.compare:
        with open(args.compare) as f:
            print_comparison(rows, json.load(f))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

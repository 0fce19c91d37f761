"""fq-sim --script: scenarios in virtual time, their frames and virtual times, refused
scripts, the schedule of a script's inputs (--schedule), the pin trace (parsed here, and read
by sigrok-cli) and the plot."""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from frames import BOOT, CHAR_US, HELLO, status  # noqa: E402
from vcd import pulses, read_vcd  # noqa: E402

TIMEOUT_S = 60  # hang guard for one run
LINE = re.compile(r"^(\d+)\.(\d{3}) (.*)$")

MOTION = """\
# 400 steps at up to 800 Hz, the lease kept alive
at 0 send RUN 1 1 800 400 5000
at 0 keep-alive 1 until 1500
at 2000 end
"""


def run(script, *args, env=None):
    """Runs a script; returns (exit status, stdout bytes, stderr text)."""
    with tempfile.NamedTemporaryFile("w", suffix=".fqs", delete=False) as f:
        f.write(script)
    try:
        done = subprocess.run([os.environ["FQ_SIM"], "--script", f.name, *args],
                              capture_output=True, timeout=TIMEOUT_S, env=env)
    finally:
        os.unlink(f.name)
    return done.returncode, done.stdout, done.stderr.decode()


def frames(stdout):
    """(virtual time in us, frame bytes with its line feed) for each output line."""
    out = []
    for line in stdout.decode().splitlines():
        m = LINE.match(line)
        if not m:
            raise AssertionError(f"not a timed frame line: {line!r}")
        out.append((int(m.group(1)) * 1000 + int(m.group(2)), (m.group(3) + "\n").encode()))
    return out


def statuses(stdout):
    return [(t, json.loads(f)) for t, f in frames(stdout) if b'"status"' in f]


class ScriptCase(unittest.TestCase):
    def run_ok(self, script, *args):
        code, out, err = run(script, *args)
        self.assertEqual((code, err), (0, ""))
        return out


class Frames(ScriptCase):
    def test_small_scenario_frames_and_their_virtual_times(self):
        out = frames(self.run_ok("at 0 send HELLO\nat 40 send STOP 3\nat 100 end\n"))
        stopped = status(mode="HOLD", last=3, reason="STOPPED")
        self.assertEqual([f for _, f in out], [BOOT, HELLO, BOOT, stopped])
        times = [t for t, _ in out]
        # Each frame takes its length in character times on the line, back to back at best.
        for (before, _), (t, frame) in zip(out, out[1:]):
            self.assertGreaterEqual(t - before, len(frame) * CHAR_US - 1)
        self.assertGreaterEqual(times[0], len(BOOT) * CHAR_US)
        # STOP 3 sent at 40 ms to an idle line: its bytes arrive one character time apart,
        # the line runs in the pass that reads its line feed, and its frame (the transmitter
        # is idle then) follows at once, byte after byte: the only slack is a pass or two.
        earliest = 40000 + (len("STOP 3\n") + len(stopped)) * CHAR_US
        self.assertGreaterEqual(times[3], earliest - 1)
        self.assertLess(times[3], earliest + 50)

    def test_repeat_runs_are_byte_identical(self):
        script = MOTION.replace("at 2000 end", "at 1200 bounce\nat 1500 send HELLO\nat 2000 end")
        with tempfile.TemporaryDirectory() as tmp:
            runs = []
            for name in ("a.vcd", "b.vcd"):
                vcd = os.path.join(tmp, name)
                out = self.run_ok(script, "--vcd", vcd)
                with open(vcd, "rb") as trace:
                    runs.append((out, trace.read()))
        self.assertGreater(len(runs[0][0]), 2000)
        self.assertEqual(runs[0], runs[1])

    def test_keep_alive_holds_the_lease_and_its_lapse_ends_the_motion(self):
        kept = statuses(self.run_ok(MOTION))
        self.assertEqual(kept[-1][1]["reason"], "PULSE_LIMIT")
        self.assertEqual(kept[-1][1]["position"], 400)
        lapsed = statuses(self.run_ok("at 0 send RUN 1 1 800 4000 5000\nat 0 keep-alive 1 "
                                      "until 500\nat 2000 end\n"))
        ended = next(t for t, s in lapsed if s["reason"] == "LEASE_EXPIRED")
        # Last KEEP at 500 ms; the lease is 750 ms; the frame follows within its own length.
        self.assertGreaterEqual(ended, 1250000)
        self.assertLess(ended, 1250000 + 30000)

    def test_escapes_reach_the_firmware_as_bytes(self):
        cases = [("ST\\rOP 5", "STOPPED"),      # a carriage return is dropped by the receiver
                 ("STOP\\t5", "BAD_COMMAND"),   # a tab is refused
                 ("STOP 5\\x80", "BAD_COMMAND"),
                 ("STOP\\x205", "STOPPED"),     # \x20 is a space
                 ("STOP 5\\\\", "BAD_COMMAND")]  # a backslash is no part of a command
        for text, reason in cases:
            with self.subTest(text=text):
                last = statuses(self.run_ok(f"at 0 send {text}\nat 200 end\n"))[-1][1]
                self.assertEqual(last["reason"], reason)

    def test_run_ends_at_end_or_a_second_after_the_last_input(self):
        ended = frames(self.run_ok("at 0 send HELLO\nat 500 end\n"))
        self.assertLessEqual(ended[-1][0], 500000)
        self.assertGreater(ended[-1][0], 400000)
        drained = frames(self.run_ok("at 300 press\n"))
        self.assertLessEqual(drained[-1][0], 1300000)
        self.assertGreater(drained[-1][0], 1200000)
        self.assertEqual(drained[-1][1], status(mode="HOLD", last=1, reason="BUTTON_STOP"))

    def test_button_held_and_button_words(self):
        out = statuses(self.run_ok("at 20 send RUN 1 1 20 400 5000\nat 100 release\n"
                                   "at 200 send RUN 2 1 20 400 5000\nat 300 bounce\n"
                                   "at 500 end\n", "--button-held"))
        reasons = [s["reason"] for _, s in out]
        self.assertEqual(reasons[0], "BOOT")
        self.assertIn("BUSY_OR_BUTTON", reasons)
        self.assertEqual(out[-1][1]["reason"], "BUTTON_STOP")
        self.assertEqual(out[-1][1]["last"], 3)
        self.assertEqual([r for r in dict.fromkeys(reasons)],
                         ["BOOT", "BUSY_OR_BUTTON", "STARTED", "BUTTON_STOP"])


class Refused(ScriptCase):
    """A bad line: named with its number and text on stderr; nothing runs."""

    CASES = [
        ("at 10 prss", "unknown action"),
        ("at -5 press", "time must be whole milliseconds"),
        ("at 3600001 press", "time must be whole milliseconds"),
        ("at 10 press now", "nothing may follow"),
        ("at 10", "expected \"at MS ACTION\""),
        ("press", "expected \"at MS ACTION\""),
        ("at 10 send \\q", "bad escape"),
        ("at 10 send \\x4", "bad escape"),
        ("at 10 keep-alive 0 until 100", "the id must be"),
        ("at 10 keep-alive 1 until 5", "the keep-alive must end at or after its start"),
        ("at 10 keep-alive 1 to 100", "expected \"at MS keep-alive ID until MS\""),
        ("at 5 release", "time goes back"),
    ]

    def test_each_bad_line_is_named(self):
        for text, why in self.CASES:
            with self.subTest(text=text), tempfile.TemporaryDirectory() as tmp:
                vcd = os.path.join(tmp, "trace.vcd")
                code, out, err = run(f"at 6 send HELLO\n# line 2\n{text}\n", "--vcd", vcd)
                self.assertNotEqual(code, 0)
                self.assertIn(f" line 3: {why}", err)
                self.assertTrue(err.rstrip().endswith(f": {text}"), err)
                self.assertEqual(out, b"")  # the board never ran
                self.assertFalse(os.path.exists(vcd))

    def test_every_bad_line_is_named_and_end_rules(self):
        script = ("at 0 keep-alive 1 until 900\nat 10 jump\nat 20 send ok\n"
                  "at 30 press x\nat 500 end\nat 600 press\n")
        code, out, err = run(script)
        self.assertNotEqual(code, 0)
        self.assertEqual(out, b"")
        named = [int(n) for n in re.findall(r" line (\d+): ", err)]
        self.assertEqual(named, [2, 4, 5, 6])  # 5: the keep-alive runs past the end


class Usage(unittest.TestCase):
    """Usage errors: status 2 and a message naming what was wrong."""

    def test_usage_errors_exit_2_naming_the_problem(self):
        for args, says in ((["--script", "/no/such/script.fqs"], "/no/such/script.fqs"),
                           (["--script"], "--script"), (["--bogus"], "--bogus"),
                           (["--plot", "x.svg"], "--plot requires --script")):
            with self.subTest(args=args):
                done = subprocess.run([os.environ["FQ_SIM"], *args], capture_output=True,
                                      timeout=TIMEOUT_S, stdin=subprocess.DEVNULL)
                err = done.stderr.decode()
                self.assertEqual(done.returncode, 2, err)
                self.assertTrue(err.startswith("fq-sim: "), err)
                self.assertIn(says, err)


class Schedule(ScriptCase):
    """--schedule: the checked inputs as JSON lines, in the order a run applies them."""

    def schedule(self, script):
        out = self.run_ok(script, "--schedule")
        self.assertTrue(all(byte < 0x80 for byte in out), out)  # escapes keep it plain ASCII
        lines = out.decode().splitlines()
        self.assertTrue(all(line.startswith('{"us":') for line in lines), lines)
        return [json.loads(line) for line in lines]

    def test_inputs_in_time_order_with_every_byte_and_the_end(self):
        keep = "KEEP 2\n"
        got = self.schedule("at 0 keep-alive 2 until 500\nat 100 send A\\x80\\xff\\tb\\\\\n"
                            "at 250 bounce\nat 600 end\n")
        self.assertEqual(got, [
            {"us": 0, "send": keep},
            {"us": 100000, "send": "A\u0080\u00ff\tb\\\n"},
            {"us": 250000, "send": keep},  # same time: file order, the keep-alive came first
            {"us": 250000, "button": "press"}, {"us": 251000, "button": "release"},
            {"us": 252500, "button": "press"}, {"us": 253000, "button": "release"},
            {"us": 256000, "button": "press"},
            {"us": 500000, "send": keep},
            {"us": 600000, "end": True}])

    def test_end_a_second_after_the_last_input(self):
        self.assertEqual(self.schedule("at 30 release\n"),
                         [{"us": 30000, "button": "release"}, {"us": 1030000, "end": True}])

    def test_refused_script_and_options(self):
        code, out, err = run("at 10 prss\n", "--schedule")
        self.assertEqual((code, out), (1, b""))
        self.assertIn(' line 1: unknown action "prss"', err)
        for option in ("--vcd", "--plot"):
            with self.subTest(option=option):
                code, out, err = run("at 10 press\n", "--schedule", option, "x")
                self.assertNotEqual(code, 0)
                self.assertEqual(out, b"")
                self.assertIn("excludes", err)


class Trace(ScriptCase):
    """The pin trace of a motion, against the frames of the same run."""

    def trace(self, *args):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "trace.vcd")
            out = self.run_ok(MOTION, "--vcd", path, *args)
            with open(path) as f:
                return statuses(out), read_vcd(f.read())

    def test_step_pulses_agree_with_the_frames(self):
        frames_, vcd = self.trace()
        self.assertEqual(vcd["timescale_us"], 1)
        rises, widths = pulses(vcd["changes"]["STEP"])
        self.assertEqual(len(rises), 400)
        self.assertEqual(frames_[-1][1]["position"], 400)
        self.assertGreaterEqual(min(widths), 10)
        self.assertLessEqual(max(widths), 20)
        # Each status frame shows the pulses up to its formatting, which is its length in
        # character times before its line feed left (within a pass of the loop).
        for t, frame in frames_:
            length = len(json.dumps(frame, separators=(",", ":"))) + 1
            formatted = t - length * CHAR_US
            before = sum(1 for r in rises if r <= formatted - 100)
            upto = sum(1 for r in rises if r <= formatted + 100)
            self.assertTrue(before <= frame["position"] <= upto, (t, frame, before, upto))

    def test_coarse_resolutions_keep_every_pulse_in_order(self):
        for resolution, step_us in (("1ps", 1e-6), ("10us", 10), ("100us", 100)):
            with self.subTest(resolution=resolution):
                _, vcd = self.trace("--vcd-resolution", resolution)
                self.assertAlmostEqual(vcd["timescale_us"], step_us)
                rises, widths = pulses(vcd["changes"]["STEP"])
                self.assertEqual(len(rises), 400)
                self.assertGreater(min(widths), 0)
                if resolution == "1ps":
                    self.assertGreaterEqual(min(widths), 10)
                self.assertEqual(vcd["times"], sorted(vcd["times"]))

    def test_sigrok_reads_the_trace_as_it_is(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "trace.vcd")
            self.run_ok(MOTION, "--vcd", path)
            shown = sigrok(["-i", path, "--show"])
            self.assertIn("Samplerate: 1000000", shown)
            intervals = sigrok(["-i", path, "-P", "timing:data=STEP", "-A", "timing=time"])
        times = [seconds(line) for line in intervals.splitlines()]
        # From the first rising edge on: high, low, high, ... ending with the 400th high.
        self.assertEqual(len(times), 2 * 400 - 1)
        highs = times[0::2]
        self.assertGreaterEqual(min(highs), 10e-6)
        self.assertLessEqual(max(highs), 20e-6)
        self.assertGreater(min(times[1::2]), 1e-3)  # at most 800 Hz apart


class Plot(ScriptCase):
    def test_svg_with_the_stop_reason(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "run.svg")
            self.run_ok(MOTION, "--plot", path)
            with open(path) as f:
                svg = f.read()
        self.assertTrue(svg.rstrip().endswith("</svg>"))
        self.assertEqual(svg.count(">PULSE_LIMIT<"), 1)
        self.assertIn("position (steps)", svg)
        self.assertIn("current rate (Hz)", svg)

    def test_format_by_extension_and_a_bad_path_refused_before_running(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "run.png")
            self.run_ok(MOTION, "--plot", path)
            with open(path, "rb") as f:
                self.assertTrue(f.read().startswith(b"\x89PNG\r\n\x1a\n"))
            for picture, want, says in ((os.path.join(tmp, "x.jpg"), 2, '".jpg" unknown'),
                                        ("/nonexistent/dir/x.svg", 1,
                                         "cannot write /nonexistent/dir/x.svg")):
                with self.subTest(picture=picture):
                    code, out, err = run(MOTION, "--plot", picture)
                    self.assertEqual((code, out), (want, b""), err)  # not run at all
                    self.assertIn(says, err)
            self.assertEqual(os.listdir(tmp), ["run.png"])

    def test_missing_gnuplot_is_a_clear_error(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "run.svg")
            code, out, err = run(MOTION, "--plot", path, env={"PATH": tmp})
            self.assertEqual(code, 1)
            self.assertIn("fq-sim: plot: gnuplot failed", err)
            self.assertTrue(out.endswith(b"\n"))  # the frames were printed first
            self.assertFalse(os.path.exists(path))


def sigrok(args):
    done = subprocess.run(["sigrok-cli", *args], capture_output=True, text=True,
                          timeout=TIMEOUT_S)
    if done.returncode != 0:
        raise AssertionError(f"sigrok-cli {args}: {done.stderr}")
    return done.stdout


def seconds(line):
    m = re.search(r"([\d.]+) (ns|μs|ms|s) ", line)
    return float(m.group(1)) * {"ns": 1e-9, "μs": 1e-6, "ms": 1e-3, "s": 1}[m.group(2)]


if __name__ == "__main__":
    unittest.main()

"""What a lab user reaches for, against fq-sim on a pty: rates and limits in the unit, positions
from the origin, estimates and dry runs, records (CSV read by the csv module and by pandas, the
--log's own entries, plots), batch files with repeat and pause, Ctrl-C naming the line, and the
console's jog mode on a scripted terminal and in tmux. Positions, ids and lines sent are
checked on the controller's own frames and on the --log; waits are bounded, never judged."""
import csv
import json
import os
import pty
import re
import shutil
import signal
import subprocess
import time
import unittest

import pandas

from quill_support import TIMEOUT_S, quill_path, read_line, run_quill, start_quill
from frames import status  # noqa: E402 (on the path quill_support sets)
from test_quill import Screen
from test_quill_sequences import OnSim as SequencesOnSim

EXIT_OK, EXIT_NOT_DONE, EXIT_USAGE = 0, 1, 2
EXIT_FILE, EXIT_INTERRUPTED = 6, 130


def position_of(frame):
    return int(re.search(rb'"position":(-?\d+)', frame).group(1))


def read_log(path):
    with open(path) as kept:
        return [json.loads(line) for line in kept]


def sent_lines(entries):
    return [e["sent"] for e in entries if "sent" in e]


class OnSim(SequencesOnSim):
    """fq-sim for the test, and a scratch folder for its files."""

    def path(self, name):
        return os.path.join(self.scratch, name)

    def config(self, unit, per_unit, extra=""):
        return self.file("quill.toml", f'[controllers.rig]\nport = "{self.sim.path}"\n'
                                       f'unit = "{unit}"\nsteps_per_unit = {per_unit}\n{extra}')

    def quill(self, *args, stdin=b""):
        return run_quill("--port", self.sim.path, *args, stdin=stdin)


class Units(OnSim):
    def test_rates_and_limits_in_the_unit(self):
        config = self.config("mm", 8)
        log = self.path("session.jsonl")
        code, out, err = run_quill("--config", config, "--log", log, "limit", "25mm")
        self.assertEqual(code, EXIT_OK, out + err)
        code, out, err = run_quill("--config", config, "--log", log, "goto", "--rate", "10mm/s",
                                   "5mm")
        self.assertEqual(code, EXIT_OK, out + err)
        self.assertIn("40 steps (5 mm) at 80 Hz (10 mm/s)", out)
        # 25 mm is 200 steps; 10 mm/s is 80 Hz; 5 mm is 40 steps
        sent = [line for line in sent_lines(read_log(log)) if "KEEP" not in line]
        self.assertEqual(sent[:2], ["LIMIT 1 200", "STATUS"])
        self.assertRegex(sent[2], r"^RUN 2 1 80 40 \d+$")
        self.assertEqual(len(sent), 3, sent)
        self.assertEqual(self.sim.state(), status(mode="HOLD", position=40, limit=200, last=2,
                                                  reason="PULSE_LIMIT"))

    def test_any_unit_name_and_the_rounded_value_shown(self):
        # 0.3 steps per ml: 5 ml is 1.5 steps, so 2, shown as what they are: 6.667 ml.
        config = self.config("ml", 0.3, 'rate = "60ml/s"\n')
        code, out, err = run_quill("--config", config, "goto", "5ml")
        self.assertEqual(code, EXIT_OK, out + err)
        self.assertIn("moving to 2 steps (6.667 ml) from 0 steps (0 ml): 2 steps (6.667 ml) at "
                      "18 Hz (60 ml/s)", out)
        self.assertTrue(out.endswith("at 2 steps (6.667 ml)\n"), out)

    def test_a_rate_out_of_range_is_refused_before_sending(self):
        config = self.config("mm", 8)
        for rate in ("300mm/s", "0.01mm/s", "10deg/s"):
            with self.subTest(rate=rate):
                code, out, err = run_quill("--config", config, "move", "--rate", rate, "5mm")
                self.assertEqual(code, EXIT_USAGE, out + err)
        self.assertIn(b'"last":0,', self.sim.state(), "a line was sent")


class Origin(OnSim):
    def test_what_is_shown_is_what_goto_takes(self):
        self.assertEqual(self.quill("goto", "300")[0], EXIT_OK)
        self.assertEqual(self.quill("zero")[0], EXIT_OK)
        code, out, _ = self.quill("status")
        self.assertIn("position   0 steps from the origin (which is at 300 of the controller's "
                      "count: 300)", out)
        self.assertIn("travel     -2300..1700 from the origin", out)
        code, out, _ = self.quill("goto", "--", "-100")
        self.assertEqual(code, EXIT_OK, out)
        self.assertIn("moving to -100 steps from 0 steps", out)
        self.assertTrue(out.endswith("at -100 steps\n"), out)
        self.assertEqual(position_of(self.sim.state()), 200)
        code, out, _ = self.quill("goto", "0")
        self.assertEqual(code, EXIT_OK, out)
        self.assertEqual(position_of(self.sim.state()), 300)
        code, out, _ = self.quill("goto", "1701")
        self.assertEqual(code, EXIT_NOT_DONE, out)
        self.assertIn("target 1701 steps from the origin lies outside the travel limit "
                      "-2000..2000 around the controller's 0: from the origin at 300 the axis "
                      "may go -2300..1700; nothing sent", out)
        # a distance is the same whatever the origin
        self.assertEqual(self.quill("move", "50")[0], EXIT_OK)
        self.assertEqual(self.sim.state(), status(mode="HOLD", position=350, origin=300, last=5,
                                                  reason="PULSE_LIMIT"))


class Estimates(OnSim):
    def test_dry_run_prints_the_plan_and_sends_nothing(self):
        log = self.path("session.jsonl")
        for args in (["goto", "--dry-run", "1500"], ["move", "--dry-run", "--rate", "2000",
                                                      "--", "-2000"]):
            code, out, err = self.quill("--log", log, *args)
            self.assertEqual(code, EXIT_OK, out + err)
            self.assertRegex(out, r"; about \d+\.\d s\n")
            self.assertTrue(out.endswith("dry run: nothing sent\n"), out)
        self.assertEqual(sent_lines(read_log(log)), [], "a dry run sent a line")

    def test_a_budget_that_splits_needlessly_is_refused_with_the_one_that_does_not(self):
        code, out, _ = self.quill("move", "--ms", "300", "1205")
        self.assertEqual(code, EXIT_NOT_DONE, out)
        self.assertIn("refused: at --ms 300 this move takes 76 motions of at most 16 steps", out)
        budget = re.search(r"--ms (\d+) does it in one motion", out).group(1)
        self.assertIn(b'"last":0,', self.sim.state(), "the refused move was sent")
        # the budget it names does do it in one
        code, out, _ = self.quill("move", "--ms", budget, "1205")
        self.assertEqual(code, EXIT_OK, out)
        self.assertIn(f"1205 steps at 800 Hz, time budget {budget} ms; about ", out)
        self.assertEqual(self.sim.state(), status(mode="HOLD", position=1205, last=1,
                                                  reason="PULSE_LIMIT"))
        code, out, _ = self.quill("move", "--ms", "300", "--split", "--dry-run", "--", "-1205")
        self.assertEqual(code, EXIT_OK, out)
        self.assertIn("as 76 motions", out)
        self.assertRegex(out, r"about \d+\.\d s in all")


class Records(OnSim):
    HEADER = ["host_time", "mode", "position", "position_mm", "rate", "current", "remaining",
              "motion", "last", "reason"]

    def test_csv_of_a_run_read_by_the_csv_module_and_by_pandas(self):
        config = self.config("mm", 80)
        table = self.path("run.csv")
        code, out, err = run_quill("--config", config, "run", "1", "800", "400", "5000",
                                   "--csv", table)
        self.assertEqual(code, EXIT_OK, out + err)
        with open(table, "rb") as raw:
            data = raw.read()
        self.assertTrue(data.startswith(",".join(self.HEADER).encode() + b"\r\n"), data[:200])
        self.assertNotIn(b"\n", data.replace(b"\r\n", b""), "a record not ended by CRLF")
        with open(table, newline="") as text:
            rows = list(csv.DictReader(text))
        self.assertGreater(len(rows), 4)
        self.assertEqual(list(rows[0]), self.HEADER)
        self.assertEqual({r["mode"] for r in rows[1:-1]} - {"JOG"}, set(), rows)
        self.assertEqual(rows[-1], {**rows[-1], "mode": "HOLD", "position": "400",
                                    "position_mm": "5", "remaining": "0", "motion": "0",
                                    "last": "1", "reason": "PULSE_LIMIT"})
        for r in rows:
            self.assertRegex(r["host_time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
            self.assertAlmostEqual(float(r["position_mm"]), int(r["position"]) / 80, delta=0.00051)
        frame = pandas.read_csv(table, parse_dates=["host_time"])
        self.assertEqual(list(frame.columns), self.HEADER)
        self.assertEqual(len(frame), len(rows))
        self.assertEqual(frame["position"].iloc[-1], 400)
        self.assertTrue(frame["host_time"].is_monotonic_increasing)
        self.assertTrue(frame["position"].is_monotonic_increasing)

    def test_csv_and_plot_of_a_goto_a_batch_and_watch(self):
        goto_csv, batch_csv, watch_csv = (self.path(n) for n in ("g.csv", "b.csv", "w.csv"))
        picture = self.path("goto.png")
        code, out, err = self.quill("goto", "300", "--csv", goto_csv, "--plot", picture)
        self.assertEqual(code, EXIT_OK, out + err)
        with open(picture, "rb") as drawn:
            self.assertTrue(drawn.read().startswith(b"\x89PNG\r\n\x1a\n"))
        batch = self.file("moves.txt", "move -100\nmove -100\n")
        code, out, err = self.quill("batch", batch, "--csv", batch_csv, "--plot",
                                    self.path("batch.svg"))
        self.assertEqual(code, EXIT_OK, out + err)
        with open(self.path("batch.svg")) as drawn:
            self.assertEqual(drawn.read().count(">PULSE_LIMIT</text>"), 2)
        for table, last_position in ((goto_csv, 300), (batch_csv, 100)):
            with open(table, newline="") as text:
                rows = list(csv.DictReader(text))
            self.assertEqual(rows[-1]["position"], str(last_position), table)
        watch = start_quill("--port", self.sim.path, "watch", "--csv", watch_csv)
        read_line(watch.stdout, "HOLD")
        deadline = time.monotonic() + TIMEOUT_S
        while time.monotonic() < deadline:  # a frame every 100 ms: rows come
            with open(watch_csv) as text:
                if len(text.read().splitlines()) >= 3:
                    break
            time.sleep(0.05)
        watch.send_signal(signal.SIGINT)
        watch.communicate(timeout=TIMEOUT_S)
        self.assertEqual(watch.returncode, EXIT_OK)
        frame = pandas.read_csv(watch_csv)
        self.assertGreaterEqual(len(frame), 2)
        self.assertEqual(set(frame["position"]), {100})

    def test_a_csv_that_cannot_be_written_is_refused_before_sending(self):
        code, _, err = self.quill("run", "1", "800", "40", "5000", "--csv", "/nonexistent/x.csv")
        self.assertEqual(code, EXIT_FILE, err)
        self.assertIn("--csv: cannot write /nonexistent/x.csv", err)
        self.assertIn(b'"last":0,', self.sim.state(), "a motion was sent")

    def test_log_records_the_command_its_plan_its_outcome_and_frames_as_objects(self):
        config = self.config("mm", 80, "rate = 1000\n")
        log = self.path("session.jsonl")
        code, out, err = run_quill("--config", config, "--log", log, "goto", "1.25mm")
        self.assertEqual(code, EXIT_OK, out + err)
        entries = read_log(log)
        command = entries[0]
        self.assertEqual(command["event"], "command")
        self.assertEqual(command["command_line"][1:], ["--config", config, "--log", log, "goto",
                                                       "1.25mm"])
        self.assertRegex(command["version"], r"^\d+\.\d+\.\d+$")
        self.assertEqual(command["port"], self.sim.path)
        self.assertEqual(command["config"], {"path": config, "controller": "rig", "unit": "mm",
                                             "steps_per_unit": "80", "rate_hz": 1000,
                                             "time_budget_ms": None})
        plans = [e for e in entries if e.get("event") == "plan"]
        self.assertEqual(len(plans), 1)
        self.assertEqual((plans[0]["from"], plans[0]["to"], len(plans[0]["motions"])), (0, 100, 1))
        self.assertEqual([e["outcome"] for e in entries if e.get("event") == "outcome"],
                         ["arrived"])
        received = [e for e in entries if "received" in e]
        self.assertGreater(len(received), 3)
        frames = 0
        for e in received:
            try:
                parsed = json.loads(e["received"])
            except ValueError:
                parsed = None  # the tail of a frame cut by opening the port
            if isinstance(parsed, dict):
                self.assertEqual(e["frame"], parsed)
                frames += 1
            else:
                self.assertNotIn("frame", e)
        self.assertGreater(frames, 3)
        self.assertLess(entries.index(plans[0]), [i for i, e in enumerate(entries)
                                                  if e.get("sent", "").startswith("RUN")][0])
        # a batch file's lines write theirs too
        batch_log = self.path("batch.jsonl")
        batch = self.file("moves.txt", "goto 10\nrun 1 800 5 5000\n")
        self.assertEqual(self.quill("--log", batch_log, "batch", batch)[0], EXIT_OK)
        notes = [e for e in read_log(batch_log) if "event" in e]
        self.assertEqual([n["event"] for n in notes], ["command", "plan", "outcome", "outcome"])
        self.assertEqual([(n["command"], n["outcome"], n["position"]) for n in notes[2:]],
                         [("goto", "arrived", 10), ("motion", "ended", 15)])


class BatchFiles(OnSim):
    def test_repeat_blocks_nested(self):
        path = self.file("moves.txt", "repeat 2  # twice\n  move 10\n  repeat 2\n"
                                      "    move -2  # back a little\n  end\nend\n")
        code, out, err = self.quill("batch", path)
        self.assertEqual(code, EXIT_OK, out + err)
        self.assertIn("quill>     move -2  # back a little   (pass 2 of 2, 1 of 2)", out)
        self.assertEqual(self.sim.state(), status(mode="HOLD", position=12, last=6,
                                                  reason="PULSE_LIMIT"))

    def test_repeats_that_do_not_fit_run_nothing(self):
        path = self.file("moves.txt", "goto 10\nrepeat 3\nmove 1\nend\nend\n")
        code, _, err = self.quill("batch", path)
        self.assertEqual(code, EXIT_USAGE, err)
        self.assertIn(f"quill: {path}:5: end without repeat (nothing was run)", err)
        self.assertIn(b'"last":0,', self.sim.state())

    def test_a_failure_inside_a_repeat_names_its_pass(self):
        path = self.file("moves.txt", "repeat 3\nmove 1000\nend\n")
        code, out, _ = self.quill("batch", path)
        self.assertEqual(code, EXIT_NOT_DONE, out)
        self.assertIn(f"{path}:2: refused: move 1000: target 3000 steps lies outside", out)
        self.assertIn("  (in pass 3 of 3)", out)
        self.assertIn(f"stopped at line 2 of {path}", out)

    def test_pause_is_refused_in_a_pipe(self):
        path = self.file("moves.txt", "goto 10\npause check the well\ngoto 20\n")
        code, out, _ = self.quill("batch", path)
        self.assertEqual(code, EXIT_NOT_DONE, out)
        self.assertIn(f"{path}:2: refused: pause: it waits for Enter on a terminal", out)
        self.assertEqual(position_of(self.sim.state()), 10)

    def test_pause_waits_for_enter_on_a_terminal(self):
        path = self.file("moves.txt", "goto 10\npause check the well\ngoto 20\n")
        pid, terminal = pty.fork()
        if pid == 0:
            os.execv(quill_path(), [quill_path(), "--port", self.sim.path, "batch", path])
        self.addCleanup(os.close, terminal)
        screen = Screen(terminal)
        screen.type(b"\n")  # typed ahead, before the pause is shown: it does not end it
        screen.wait("check the well  [Enter goes on, Ctrl-C ends]")
        screen.read_for(0.5)
        self.assertNotIn("goto 20", screen.text)
        screen.type(b"\n")
        screen.wait("at 20 steps")
        _, wait_status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(wait_status), EXIT_OK, screen.text)

    def test_ctrl_c_names_the_file_and_the_line(self):
        path = self.file("moves.txt", "goto 10\nrepeat 2\nrun 1 50 1000 20000\nend\n")
        quill = start_quill("--port", self.sim.path, "batch", path)
        read_line(quill.stdout, "motion 2 runs")
        quill.send_signal(signal.SIGINT)
        out, err = quill.communicate(timeout=TIMEOUT_S)
        self.assertEqual(quill.returncode, EXIT_INTERRUPTED, err)
        self.assertIn(f"interrupted at {path}:3 (pass 1 of 2): run 1 50 1000 20000", out.decode())
        self.assertIn(b'"reason":"STOPPED"', self.sim.state())

    def test_check_follows_the_file_and_sends_only_status(self):
        log = self.path("session.jsonl")
        path = self.file("moves.txt", "goto 100\nzero\ngoto -2100  # the far end\nwait 500\n"
                                      "move -1\nlimit 50\nRUN 1 1 800 10 5000\nrun 1 800 10 100\n")
        code, out, err = self.quill("--log", log, "batch", "--check", path)
        self.assertEqual(code, EXIT_NOT_DONE, out + err)
        lines = out.splitlines()
        self.assertRegex(lines[1], rf"^{re.escape(path)}:1 +goto 100 +\d+\.\d s +at 100 steps$")
        self.assertRegex(lines[2], r"zero +- +at 0 steps; the origin here$")
        self.assertRegex(lines[3], r"goto -2100 +\d+\.\d s +at -2100 steps$")
        self.assertRegex(lines[4], r"wait 500 +0\.5 s +at -2100 steps$")
        self.assertIn(f"{path}:5: refused: target -2101 steps from the origin lies outside", out)
        self.assertIn(f"{path}:6: refused: limit 50: the controller's position -2000 would lie "
                      "outside it", out)
        self.assertIn(f"{path}:7: refused: RUN 1 1 800 10 5000: STALE_ID", out)
        # 100 ms allow 7 of the 10 pulses at the start of the ramp (falling edges at 10.0,
        # 38.6, 54.5, 67.2, 78.0, 87.8, 96.7 ms: 35 Hz at 10 ms, +1 Hz a ms; the 8th at 105 ms)
        self.assertRegex(out, r"run 1 800 10 100 +0\.1 s +at -2093 steps; ends on its time "
                              r"budget \(TIME_LIMIT\) after about 7 of 10 steps")
        self.assertIn(f"{path}: 8 lines, about ", out)
        self.assertTrue(out.endswith(f"{path}: 3 lines would fail\n"), out)
        self.assertEqual(sent_lines(read_log(log)), ["STATUS"])
        self.assertEqual(self.sim.state(), status())
        code, _, err = self.quill("batch", "--check", path, "--csv", self.path("x.csv"))
        self.assertEqual(code, EXIT_USAGE, err)
        self.assertIn("--check runs nothing", err)


def open_jog_console(test, port, log, columns=100):
    pid, terminal = pty.fork()
    if pid == 0:
        os.execv(quill_path(), [quill_path(), "--port", port, "--log", log, "console"])
    test.addCleanup(os.close, terminal)
    screen = Screen(terminal)
    screen.wait("quill> ")
    return pid, screen


RIGHT = b"\x1b[C"


class Jog(OnSim):
    """The hold is the terminal's auto-repeat: a key is pressed, repeats after a delay, then
    at its rate, and goes quiet when let go."""

    def hold(self, type_key, key, repeats=25):
        type_key(key)
        time.sleep(0.3)  # the terminal's delay before its first repeat
        for _ in range(repeats):
            type_key(key)
            time.sleep(0.03)

    def test_an_arrow_held_moves_and_letting_go_stops(self):
        log = self.path("session.jsonl")
        pid, screen = open_jog_console(self, self.sim.path, log)
        screen.type(b"jog\r")
        screen.wait("jog mode: a motion runs while its arrow key is held")
        self.hold(screen.type, RIGHT)
        screen.wait("STOPPED: stopped by STOP")
        screen.type(b"+")
        screen.wait("jog rate 1600 Hz")
        screen.type(b"--")
        screen.wait("jog rate 400 Hz")
        screen.type(b"\x1b")  # Escape alone
        screen.wait("jog mode left")
        screen.type(b"\x04")
        _, wait_status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(wait_status), EXIT_OK, screen.text)
        sent = [line for line in sent_lines(read_log(log)) if not line.startswith("KEEP")]
        # A hold that lapsed on a loaded machine starts again at the next repeat: every start
        # is followed by its STOP, and the first goes to the travel limit at most.
        starts = [i for i, line in enumerate(sent) if line.startswith("RUN")]
        self.assertTrue(starts, sent)
        self.assertRegex(sent[starts[0]], r"^RUN 1 1 800 2000 30000$")
        for i in starts:
            self.assertTrue(sent[i + 1].startswith("STOP "), sent)
        frame = self.sim.state()
        self.assertGreater(position_of(frame), 0)
        self.assertIn(b'"mode":"HOLD"', frame)

    def test_jog_needs_a_terminal(self):
        code, out, _ = self.quill("console", stdin=b"jog\n")
        self.assertEqual(code, EXIT_NOT_DONE, out)
        self.assertIn("refused: jog: it reads the arrow keys of a terminal", out)

    @unittest.skipUnless(shutil.which("tmux"), "tmux is in scripts/setup's packages")
    def test_in_tmux_as_a_person_sees_it(self):
        socket = self.path("tmux.sock")
        tmux = ["tmux", "-S", socket]
        config = self.config("mm", 80)
        subprocess.run(tmux + ["new-session", "-d", "-s", "jog", "-x", "100", "-y", "20",
                               f"{quill_path()} --config {config} console"], check=True)
        self.addCleanup(subprocess.run, tmux + ["kill-server"], capture_output=True)

        def screen():
            return subprocess.run(tmux + ["capture-pane", "-p", "-t", "jog"], check=True,
                                  capture_output=True, text=True).stdout

        def wait_for(text):
            deadline = time.monotonic() + TIMEOUT_S
            while text not in screen():
                if time.monotonic() > deadline:
                    raise AssertionError(f"no {text!r} on the screen: {screen()!r}")
                time.sleep(0.05)

        def send(*keys):
            subprocess.run(tmux + ["send-keys", "-t", "jog", *keys], check=True)

        wait_for("quill>")  # the pane drops trailing spaces
        send("jog", "Enter")
        wait_for("jog 800 Hz (10 mm/s) (arrows move while held")
        self.hold(lambda key: send(key), "Left", repeats=15)
        wait_for("STOPPED: stopped by STOP")
        send("q")
        wait_for("jog mode left")
        top = screen().splitlines()[0]
        self.assertRegex(top, r"^HOLD  position -\d+ = -\d+(\.\d+)? mm  0 Hz = 0 mm/s")
        send("C-d")


if __name__ == "__main__":
    unittest.main()

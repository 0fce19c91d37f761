"""quill console and batch against fq-sim on a pty: typos answered locally (a motion goes on),
refusals said every time, piped lines and batch files run one after the other with each motion
to its end, the status line fitted to a narrow terminal, history kept between runs, Tab
completing a shortcut's words. Positions and ids are checked on the controller's own frame."""
import os
import re
import tempfile
import unittest

from quill_support import Sim, run_quill
from frames import status  # noqa: E402 (on the path quill_support sets)
from test_quill import end_console, open_console

EXIT_OK, EXIT_NOT_DONE = 0, 1


class OnSim(unittest.TestCase):
    def setUp(self):
        self.sim = Sim()
        self.addCleanup(self.sim.close)
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = scratch.name

    def file(self, name, text):
        path = os.path.join(self.scratch, name)
        with open(path, "w") as out:
            out.write(text)
        return path

    def console(self, columns=100, env=None):
        return open_console(self, self.sim.path, columns, env)

    def end(self, pid, screen):
        end_console(self, pid, screen)


class Typos(OnSim):
    def test_typo_during_a_motion_leaves_it_running(self):
        pid, screen = self.console()
        screen.type(b"run 1 200 5000 20000\r")
        screen.wait("motion 1 runs")
        for word in (b"stats", b"stats", b"foo"):
            screen.type(word + b"\r")
        screen.wait("unknown command 'foo'; help lists them")
        self.assertEqual(screen.text.count("unknown command 'stats'; help lists them"), 2)
        screen.type(b"status\r")
        screen.wait("mode       JOG")
        # ZERO during the motion would end it (BAD_COMMAND): refused here, nothing sent.
        screen.type(b"zero\r")
        screen.wait("refused: zero: a motion runs")
        screen.type(b"stop\r")
        screen.wait("STOPPED")
        self.end(pid, screen)
        self.assertNotIn("BAD_COMMAND", screen.text)
        frame = self.sim.state()
        position = int(re.search(rb'"position":(\d+)', frame).group(1))
        self.assertEqual(frame, status(mode="HOLD", position=position, remaining=5000 - position,
                                       last=2, reason="STOPPED"))

    def test_every_refusal_is_said_even_with_the_same_word(self):
        code, out, _ = run_quill("--port", self.sim.path, "console",
                                 stdin=b"FOO\nFOO\nRUN 0 1 800 10 5000\nlimit 50\nzero\n")
        self.assertEqual(code, EXIT_NOT_DONE, out)
        self.assertEqual(out.count("refused: FOO: BAD_COMMAND: line malformed or not allowed now "
                                   "(unknown word 'FOO')"), 2, out)
        self.assertIn("refused: RUN 0 1 800 10 5000: BAD_COMMAND", out)
        self.assertIn("(ids are positive)", out)
        self.assertIn("REFERENCE_SET", out)  # the lines after the refusals still ran


class Piped(OnSim):
    def test_two_motions_run_one_after_the_other(self):
        code, out, err = run_quill("--port", self.sim.path, "console",
                                   stdin=b"run 1 800 200 5000\nrun -1 800 50 5000\n")
        self.assertEqual(code, EXIT_OK, out + err)
        self.assertLess(out.index("motion 1 runs"), out.index("quill> run -1 800 50 5000"))
        self.assertEqual(self.sim.state(), status(mode="HOLD", position=150, last=2,
                                                  reason="PULSE_LIMIT"))

    def test_motion_ending_short_makes_the_status_non_zero(self):
        code, out, _ = run_quill("--port", self.sim.path, "console",
                                 stdin=b"limit 10\nrun 1 800 50 5000\n")
        self.assertEqual(code, EXIT_NOT_DONE, out)
        self.assertIn("motion 2 ended: TRAVEL_LIMIT", out)
        self.assertEqual(self.sim.state(), status(mode="HOLD", position=10, limit=10,
                                                  remaining=40, last=2, reason="TRAVEL_LIMIT"))


class Batch(OnSim):
    LINES = ("# to 100, then a line the controller refuses as stale, then back to 0\n"
             "goto 100\n"
             "wait 150\n"
             "RUN 1 1 800 10 5000\n"
             "goto 0\n")

    def test_stops_at_the_first_refusal(self):
        path = self.file("moves.txt", self.LINES)
        code, out, _ = run_quill("--port", self.sim.path, "batch", path)
        self.assertEqual(code, EXIT_NOT_DONE, out)
        self.assertIn(f"{path}:4: refused: RUN 1 1 800 10 5000: STALE_ID", out)
        self.assertIn(f"stopped at line 4 of {path}", out)
        self.assertNotIn("quill> goto 0", out)
        self.assertEqual(self.sim.state(), status(mode="HOLD", position=100, last=1,
                                                  reason="STALE_ID"))

    def test_keep_going_runs_every_line(self):
        path = self.file("moves.txt", self.LINES)
        code, out, _ = run_quill("--port", self.sim.path, "batch", "--keep-going", path)
        self.assertEqual(code, EXIT_NOT_DONE, out)
        self.assertEqual(self.sim.state(), status(mode="HOLD", position=0, remaining=0, last=2,
                                                  reason="PULSE_LIMIT"))

    def test_goto_and_move_in_units(self):
        config = self.file("quill.toml", '[controllers.bench]\nunit = "deg"\n'
                                         'steps_per_unit = 2\nrate = 1200\n')
        path = self.file("turns.txt", "goto 45deg\nmove -7.5deg\n")
        code, out, err = run_quill("--port", self.sim.path, "--config", config, "batch", path)
        self.assertEqual(code, EXIT_OK, out + err)
        self.assertIn("at 90 steps (45 deg)", out)
        self.assertIn("at 75 steps (37.5 deg)", out)
        self.assertEqual(self.sim.state(), status(mode="HOLD", position=75, last=2,
                                                  reason="PULSE_LIMIT"))


class LinesThatCannotRun(OnSim):
    """A line that cannot run (wrong words, bad numbers) is a failure of the file like a
    refusal: said with its line, the file stopped there, exit 1; --keep-going and a piped
    console say it, count it, go on and end with exit 1."""

    BAD = ("goto 5 mm", "move -- -1mm", "limit abc", "wait", "wait -5", "wait 5OO", "run 1 800",
           "zero now", "button hold")

    def test_each_stops_the_file_at_its_line(self):
        for bad in self.BAD:
            with self.subTest(line=bad):
                path = self.file("moves.txt", f"goto 20\n{bad}\ngoto 40\n")
                code, out, _ = run_quill("--port", self.sim.path, "batch", path)
                self.assertEqual(code, EXIT_NOT_DONE, out)
                self.assertRegex(out, rf"(?m)^{re.escape(path)}:2: \S")
                self.assertIn(f"stopped at line 2 of {path}", out)
                self.assertNotIn("quill> goto 40", out)
                self.assertEqual(re.search(rb'"position":(-?\d+)', self.sim.state()).group(1), b"20")

    def test_keep_going_and_a_piped_console_count_them_and_run_on(self):
        lines = "goto 20\n" + "\n".join(self.BAD) + "\ngoto 40\n"
        path = self.file("moves.txt", lines)
        code, out, _ = run_quill("--port", self.sim.path, "batch", "--keep-going", path)
        self.assertEqual(code, EXIT_NOT_DONE, out)
        for number in range(2, 2 + len(self.BAD)):
            self.assertIn(f"{path}:{number}: ", out)
        self.assertIn(f"{path}: {len(self.BAD)} lines failed", out)
        self.assertIn(b'"position":40,', self.sim.state())
        code, out, _ = run_quill("--port", self.sim.path, "console", stdin=lines.encode())
        self.assertEqual(code, EXIT_NOT_DONE, out)
        self.assertIn("at 20 steps", out)
        self.assertIn("at 40 steps", out)
        self.assertEqual(out.count("usage: "), 7, out)
        self.assertIn(b'"position":40,', self.sim.state())

    def test_messages_say_what_is_wrong_and_have_one_prefix(self):
        path = self.file("moves.txt", "goto 5 mm\nmove -- -1mm\nrun 2 800 10 5000\n"
                                      "goto 12,5mm\ngoto 1e3\n")
        code, out, _ = run_quill("--port", self.sim.path, "batch", "--keep-going", path)
        self.assertEqual(code, EXIT_NOT_DONE, out)
        self.assertIn(f"{path}:1: refused: goto 5 mm: no space before the unit: write 5mm", out)
        self.assertIn(f"{path}:2: refused: move -- -1mm: -- belongs to the shell's command line; "
                      "here: move -1mm", out)
        self.assertIn(f"{path}:3: direction 2 is not 1 or -1", out)
        self.assertIn("a decimal comma is not accepted", out)
        self.assertIn("exponents are not accepted", out)
        self.assertNotIn("quill:", out)

    def test_inline_comments_are_comments(self):
        path = self.file("moves.txt", "goto 30  # the start\nSTATUS # as typed\n# all of it\n")
        code, out, err = run_quill("--port", self.sim.path, "batch", path)
        self.assertEqual(code, EXIT_OK, out + err)
        self.assertIn(b'"position":30,', self.sim.state())


class Comforts(OnSim):
    def test_status_line_fits_a_narrow_terminal_at_word_boundaries(self):
        pid, screen = self.console(columns=40)
        screen.wait("\x1b[0m")  # the end of the status line's reverse video
        self.end(pid, screen)
        lines = re.findall(r"\x1b\[7m(.*?)\x1b\[0m", screen.text)
        self.assertTrue(lines, screen.text)
        full = "RELEASED  position 0  origin 0  limit 2000  0 Hz  left 0  last 0  BOOT: controller started"
        for line in lines:
            self.assertLessEqual(len(line), 39, line)
            self.assertIn("BOOT", line)
            for word in re.findall(r"\w+", line):
                self.assertIn(word, re.findall(r"\w+", full), f"{word!r} cut in {line!r}")

    def test_history_is_kept_between_runs(self):
        env = {"XDG_STATE_HOME": self.scratch}
        pid, screen = self.console(env=env)
        screen.type(b"zero\r")
        screen.wait("REFERENCE_SET")
        self.end(pid, screen)
        with open(os.path.join(self.scratch, "fen-quill", "console_history")) as kept:
            self.assertIn("zero", kept.read())
        pid, screen = self.console(env=env)
        screen.wait("\x1b[0m")
        shown = len(screen.text)
        screen.type(b"\x1b[A")  # the up arrow
        screen.wait("zero")
        self.assertIn("zero", screen.text[shown:])
        screen.type(b"\x15")  # Ctrl-U: nothing run
        self.end(pid, screen)

    def test_tab_completes_a_shortcuts_word(self):
        pid, screen = self.console()
        screen.wait("BOOT")
        screen.type(b"button pr")
        screen.wait("pr")
        shown = len(screen.text)
        screen.type(b"\t")
        screen.wait("ess")
        self.assertIn("ess", screen.text[shown:])
        screen.type(b"\x15")
        self.end(pid, screen)


if __name__ == "__main__":
    unittest.main()

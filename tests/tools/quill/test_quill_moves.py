"""quill goto and move against fq-sim on a pty: targets reached to the step, in steps and in
the configured unit, refused outside the travel limit before anything is sent, long moves run
as several motions; quill.toml read and refused; watch reconnecting to a port that came back.
Positions are checked on the controller's own status frame."""
import json
import os
import pty
import re
import tempfile
import unittest

from quill_support import Sim, TIMEOUT_S, quill_path, read_line, run_quill, start_quill
from frames import status  # noqa: E402 (on the path quill_support sets)
from test_quill import Screen

EXIT_OK, EXIT_NOT_DONE, EXIT_USAGE = 0, 1, 2


def position_of(frame):
    return int(re.search(rb'"position":(-?\d+)', frame).group(1))


class Scratch(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = scratch.name

    def config(self, text):
        path = os.path.join(self.scratch, "quill.toml")
        with open(path, "w") as file:
            file.write(text)
        return path


class Goto(Scratch):
    def setUp(self):
        super().setUp()
        self.sim = Sim()
        self.addCleanup(self.sim.close)

    def quill(self, *args, env=None):
        return run_quill("--port", self.sim.path, *args, env=env)

    def test_goto_and_move_in_steps_reach_the_target(self):
        code, out, err = self.quill("goto", "0300")
        self.assertEqual(code, EXIT_OK, err)
        self.assertIn("moving to 300 steps from 0 steps: 300 steps at 800 Hz, time budget", out)
        self.assertTrue(out.endswith("at 300 steps\n"), out)
        code, out, err = self.quill("move", "--rate", "2000", "--", "-450")
        self.assertEqual(code, EXIT_OK, err)
        self.assertIn("moving to -150 steps from 300 steps: 450 steps at 2000 Hz", out)
        self.assertEqual(self.sim.state(), status(mode="HOLD", position=-150, last=2,
                                                  reason="PULSE_LIMIT"))

    def test_one_step_is_said_as_one(self):
        code, out, err = self.quill("goto", "1step")
        self.assertEqual(code, EXIT_OK, err)
        self.assertTrue(out.endswith("at 1 step\n"), out)
        code, out, err = self.quill("status")
        self.assertIn("position   1 step (origin 0", out)

    def test_goto_in_units_from_the_config(self):
        config = self.config(f'[controllers.bench]\nport = "{self.sim.path}"\nunit = "mm"\n'
                             'steps_per_unit = 8\nrate = 1000\n')
        # The port comes from the config too: no --port.
        code, out, err = run_quill("--config", config, "goto", "12.5mm")
        self.assertEqual(code, EXIT_OK, err)
        # Distances and rates in the unit beside steps and Hz.
        self.assertIn("moving to 100 steps (12.5 mm) from 0 steps (0 mm): 100 steps (12.5 mm) at "
                      "1000 Hz (125 mm/s), time budget", out)
        self.assertTrue(out.endswith("at 100 steps (12.5 mm)\n"), out)
        code, out, err = run_quill("--config", config, "move", "--", "-0.375mm")
        self.assertEqual(code, EXIT_OK, err)
        self.assertTrue(out.endswith("at 97 steps (12.125 mm)\n"), out)
        code, out, _ = run_quill("--config", config, "status")
        self.assertIn("position   97 steps = 12.125 mm", out)
        self.assertEqual(position_of(self.sim.state()), 97)

    def test_half_steps_round_away_from_zero(self):
        # 0.3 steps per mm, read as written: 5mm is 1.5 steps, so 2, never 1.
        config = self.config('[controllers.bench]\nunit = "mm"\nsteps_per_unit = 0.3\n')
        for distance, position in (("5mm", 2), ("15mm", 7), ("25mm", 15)):
            code, out, err = self.quill("--config", config, "move", distance)
            self.assertEqual(code, EXIT_OK, out + err)
            self.assertEqual(position_of(self.sim.state()), position, out)

    def test_target_outside_the_travel_limit_sends_no_motion(self):
        self.assertEqual(self.quill("limit", "100")[0], EXIT_OK)
        for target in ("101", "-101"):
            code, out, _ = self.quill("goto", "--", target)
            self.assertEqual(code, EXIT_NOT_DONE)
            self.assertIn(f"refused: target {target} steps lies outside the travel limit "
                          "-100..100; nothing sent", out)
        code, out, _ = self.quill("move", "150")
        self.assertEqual(code, EXIT_NOT_DONE)
        self.assertIn("refused: target 150 steps", out)
        # Only STATUS went out: the id LIMIT consumed is still the last one.
        self.assertEqual(self.sim.state(), status(mode="RELEASED", limit=100, last=1,
                                                  reason="CONFIGURED"))

    def test_move_beyond_one_time_budget_runs_as_several_motions(self):
        # A budget of the user's that needs more motions than the move does: --split says go on.
        code, out, err = self.quill("move", "--rate", "400", "--ms", "300", "--split", "40")
        self.assertEqual(code, EXIT_OK, err)
        count = int(re.search(r"as (\d+) motions, each ramping from 25 Hz again", out).group(1))
        self.assertGreater(count, 1)
        self.assertIn(f"motion {count} of {count}: ", out)
        self.assertEqual(out.count("PULSE_LIMIT: step budget used up"), count)
        self.assertTrue(out.endswith("at 40 steps\n"), out)
        self.assertEqual(self.sim.state(), status(mode="HOLD", position=40, last=count,
                                                  reason="PULSE_LIMIT"))

    def test_move_beyond_one_step_budget_runs_as_two_motions(self):
        self.assertEqual(self.quill("limit", "20000")[0], EXIT_OK)
        code, out, err = self.quill("goto", "--rate", "2000", "--", "-20000")
        self.assertEqual(code, EXIT_OK, err)
        code, out, err = self.quill("move", "--rate", "2000", "20001")
        self.assertEqual(code, EXIT_OK, err)
        self.assertIn("20001 steps at 2000 Hz as 2 motions", out)
        self.assertIn("motion 1 of 2: 10001 steps", out)
        self.assertIn("motion 2 of 2: 10000 steps", out)
        self.assertEqual(self.sim.state(), status(mode="HOLD", position=1, limit=20000, last=4,
                                                  reason="PULSE_LIMIT"))


class Config(Scratch):
    """A config quill cannot use is refused with its line before any port is opened."""

    def test_refused_configs_name_the_problem(self):
        for text, says in (
                ('[controllers.a]\nsteps_per_mm = 80\n', ":2: unknown key 'steps_per_mm'"),
                ('[controllers.a]\nunit = "mm2"\nsteps_per_unit = 1\n', ":2: unit must be"),
                ('[controllers.a]\nunit = "steps"\nsteps_per_unit = 1\n', ":2: unit must be"),
                ('[controllers.a]\nunit = "mm"\n', "unit and steps_per_unit go together"),
                ('[controllers.a]\nunit = "mm"\nsteps_per_unit = 0\n', ":3: steps_per_unit"),
                ('[controllers.a]\nunit = "mm"\nsteps_per_unit = inf\n', ":3: steps_per_unit"),
                ('[controllers.a]\nrate = 2001\n', ":2: rate must be whole Hz 1..2000"),
                ('[controllers.a]\nunit = "ml"\nsteps_per_unit = 400\nrate = "6ml/s"\n',
                 ":4: rate must be whole Hz 1..2000 or the unit per second (\"10mm/s\"): this "
                 "one is 2400 Hz (6 ml/s)"),
                ('[controllers.a]\nrate = "10mm/s"\n', ":2: rate: '10mm/s' is not a rate: no "
                                                     "unit is set"),
                ('[controllers.a]\nport = "/x"\nserial = "123"\n', "both port and serial"),
                ('default = "b"\n[controllers.a]\n', "default names no controller: b"),
                ('[controllers.a\n', ":1:")):
            code, _, err = run_quill("--config", self.config(text), "status")
            self.assertEqual(code, EXIT_USAGE, text)
            self.assertIn(says, err, text)

    def test_the_shared_table_of_configs(self):
        # tests/scenarios/quill_toml.json, which the Python package's tests read too
        here = os.path.dirname(__file__)
        with open(os.path.join(here, "..", "..", "scenarios", "quill_toml.json")) as table:
            cases = json.load(table)
        for case in cases["refused"]:
            with self.subTest(case=case["name"]):
                code, _, err = run_quill("--config", self.config(case["text"]), "list")
                self.assertEqual(code, EXIT_USAGE, err)
                self.assertIn(case["says"], err)
        for case in cases["read"]:
            with self.subTest(case=case["name"]):
                code, _, err = run_quill("--config", self.config(case["text"]), "--controller",
                                         case["controller"], "list")
                self.assertEqual(code, EXIT_OK, err)

    def test_units_and_names_checked_before_the_port(self):
        config = self.config('[controllers.a]\nport = "/dev/no-such-port"\nunit = "deg"\n'
                             'steps_per_unit = 10\n')
        for args, says in ((["goto", "3mm"], "measured in deg, not mm"),
                           (["goto", "0x10"], "unknown unit 'x10'"),
                           (["goto", "1.5"], "steps are whole decimal numbers"),
                           (["goto", "12,5deg"], "a decimal comma is not accepted: write a point"),
                           (["goto", "1e3"], "exponents are not accepted"),
                           (["goto", "1e3deg"], "exponents are not accepted"),
                           (["goto", "12.5", "deg"], "no space before the unit: write 12.5deg"),
                           (["--controller", "b", "status"], "no controller named b")):
            code, _, err = run_quill("--config", config, *args)
            self.assertEqual(code, EXIT_USAGE, args)
            self.assertIn(says, err, args)
            self.assertNotIn("no-such-port", err, "a port was opened")

    def test_default_location(self):
        os.makedirs(os.path.join(self.scratch, "fen-quill"))
        with open(os.path.join(self.scratch, "fen-quill", "quill.toml"), "w") as file:
            file.write('[controllers.a]\nport = "/dev/no-such-port"\n')
        code, _, err = run_quill("status", env={"XDG_CONFIG_HOME": self.scratch,
                                                "QUILL_PORT": ""})
        self.assertEqual(code, 3, err)
        self.assertIn("/dev/no-such-port", err)


class Reconnect(Scratch):
    """watch and the console on a port that goes away and comes back (a symbolic link, as udev
    names a board, moved to a new fq-sim): they say so, wait, and reconnect."""

    def test_watch_waits_for_the_port_and_reconnects(self):
        link = os.path.join(self.scratch, "board")
        first = Sim()
        self.addCleanup(first.close)
        os.symlink(first.path, link)
        watch = start_quill("--port", link, "watch")
        self.addCleanup(watch.kill)
        read_line(watch.stdout, "BOOT")
        # The link goes first, so that the pty number cannot be handed to another program
        # before quill looks again.
        os.remove(link)
        first.close()
        read_line(watch.stdout, f"waiting for {link} to come back")
        second = Sim()
        self.addCleanup(second.close)
        os.symlink(second.path, link)
        read_line(watch.stdout, f"reconnected to {link}")
        read_line(watch.stdout, "BOOT")
        watch.send_signal(2)
        watch.communicate(timeout=TIMEOUT_S)
        self.assertEqual(watch.returncode, EXIT_OK)

    def test_console_waits_for_the_port_and_resumes_no_motion(self):
        link = os.path.join(self.scratch, "board")
        first = Sim()
        self.addCleanup(first.close)
        os.symlink(first.path, link)
        pid, terminal = pty.fork()
        if pid == 0:
            os.execv(quill_path(), [quill_path(), "--port", link, "console"])
        self.addCleanup(os.close, terminal)
        screen = Screen(terminal)
        screen.type(b"run 1 200 5000 20000\r")
        screen.wait("motion 1 runs")
        os.remove(link)
        first.close()
        screen.wait("the motion under way is not resumed")
        screen.wait(f"waiting for {link} to come back")
        second = Sim()
        self.addCleanup(second.close)
        os.symlink(second.path, link)
        screen.wait(f"reconnected to {link}")
        screen.type(b"status\r")
        screen.wait("mode       RELEASED")
        screen.type(b"\x04")
        _, wait_status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(wait_status), EXIT_OK, screen.text)
        self.assertEqual(second.state(), status(), "a motion was started on the new board")


if __name__ == "__main__":
    unittest.main()

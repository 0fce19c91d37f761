"""quill over real pseudo-terminals: against fq-sim (the firmware on the virtual board) and
against scripted peers for the failures. Exit statuses and frames are checked exactly; waits
are bounded, never judged."""
import os
import pty
import re
import selectors
import signal
import subprocess
import tempfile
import time
import tty
import unittest

from quill_support import (Peer, Relay, Sim, TIMEOUT_S, quill_path, read_line, run_quill,
                           start_quill)
from frames import HELLO, status  # noqa: E402 (on the path quill_support sets)

EXIT_OK, EXIT_NOT_DONE, EXIT_USAGE, EXIT_CONNECTION, EXIT_TIMEOUT, EXIT_PROTOCOL = range(6)
EXIT_INTERRUPTED = 130


class Usage(unittest.TestCase):
    """Refused before any port is opened."""

    def test_values_out_of_range_send_nothing(self):
        for args in (["run", "1", "2001", "400", "5000"], ["load", "1", "51", "400", "5000"],
                     ["run", "2", "800", "400", "5000"], ["run", "1", "800", "0", "5000"],
                     ["run", "1", "800", "400", "99"], ["limit", "0"], ["run", "1", "800"],
                     ["run", "x", "800", "400", "5000"], ["nonsense"]):
            code, _, err = run_quill("--port", "/dev/no-such-port", *args)
            self.assertEqual(code, EXIT_USAGE, f"{args}: {err}")
            self.assertNotIn("no-such-port", err, "a port was opened for bad values")

    def test_no_port_names_the_three_ways(self):
        env = {"QUILL_PORT": ""}
        code, _, err = run_quill("status", env=env)
        self.assertEqual(code, EXIT_USAGE)
        for option in ("--port", "--sim", "--emulator", "QUILL_PORT"):
            self.assertIn(option, err)

    def test_port_that_does_not_exist(self):
        code, _, err = run_quill("--port", "/dev/no-such-port", "status")
        self.assertEqual(code, EXIT_CONNECTION)
        self.assertIn("/dev/no-such-port", err)

    def test_every_command_has_help(self):
        for command in ("hello", "status", "watch", "run", "load", "stop", "release", "zero",
                        "limit", "console"):
            code, out, _ = run_quill(command, "--help")
            self.assertEqual(code, EXIT_OK, command)
            self.assertIn("Usage:", out)
            self.assertIn("Exit status:", out)


class BadPeers(unittest.TestCase):
    """Devices that are not a working controller: each its own error and exit status."""

    def setUp(self):
        self.peer = Peer()
        self.addCleanup(self.peer.close)

    def test_garbage(self):
        quill = start_quill("--port", self.peer.path, "status")
        while quill.poll() is None:
            self.peer.write(b"#garbage!\n")
            time.sleep(0.02)
        _, err = quill.communicate(timeout=TIMEOUT_S)
        self.assertEqual(quill.returncode, EXIT_PROTOCOL, err)
        self.assertIn("protocol error: not valid JSON: #garbage!", err.decode())

    def test_peer_that_never_answers(self):
        for command in ("hello", "status", "run 1 800 400 5000", "stop"):
            code, _, err = run_quill("--port", self.peer.path, *command.split())
            self.assertEqual(code, EXIT_TIMEOUT, err)
            self.assertIn("no status frame within 500 ms", err)
        # Nothing but the STATUS request went out: no HELLO, and no id without "last" known.
        self.assertEqual(self.peer.poll_lines(0), ["STATUS"])

    def test_peer_that_never_says_hello(self):
        quill = start_quill("--port", self.peer.path, "hello")
        while quill.poll() is None:
            self.peer.write(status())
            time.sleep(0.1)
        _, err = quill.communicate(timeout=TIMEOUT_S)
        self.assertEqual(quill.returncode, EXIT_TIMEOUT, err)
        self.assertIn("no hello frame within 1000 ms of HELLO", err.decode())

    def test_pty_closed_mid_motion(self):
        # A stand-in that starts the motion it is asked for, then its end of the pty goes.
        quill = start_quill("--port", self.peer.path, "run", "1", "800", "400", "5000")
        running = 0
        deadline = time.monotonic() + TIMEOUT_S
        while running < 3 and time.monotonic() < deadline:
            started = any(line.startswith("RUN 1 ") for line in self.peer.poll_lines(0.1))
            if started:
                running += 1
                self.peer.write(status(mode="JOG", rate=800, current=25, remaining=400, motion=1,
                                       last=1, reason="STARTED"))
            else:
                self.peer.write(status())
        self.assertEqual(running, 3, f"no RUN line: {self.peer.lines}")
        self.peer.close()
        _, err = quill.communicate(timeout=TIMEOUT_S)
        self.assertEqual(quill.returncode, EXIT_CONNECTION, err)
        self.assertIn("port gone", err.decode())


    def answer(self, quill, replies, idle=status(mode="HOLD", reason="STOPPED")):
        """Plays the controller until quill ends: a frame every 50 ms, and for each line
        from quill the frame replies(line) gives, if any (it may change the idle frame by
        returning a pair). Returns quill's stdout and stderr."""
        deadline = time.monotonic() + TIMEOUT_S
        seen = 0
        while quill.poll() is None and time.monotonic() < deadline:
            lines = self.peer.poll_lines(0.05)
            for line in lines[seen:]:
                reply = replies(line)
                if isinstance(reply, tuple):
                    reply, idle = reply
                if reply:
                    self.peer.write(reply)
            seen = len(lines)
            self.peer.write(idle)
        return quill.communicate(timeout=TIMEOUT_S)

    def test_hello_with_terminal_controls_is_refused_and_shown_escaped(self):
        # A firmware word that would retitle and clear the terminal.
        hostile = b'{"type":"hello","protocol":3,"firmware":"\\u001b]0;x\\u0007\\u001b[2J"}\n'
        quill = start_quill("--port", self.peer.path, "hello")
        out, err = self.answer(quill, lambda line: hostile if line == "HELLO" else None)
        self.assertEqual(quill.returncode, EXIT_PROTOCOL, err)
        self.assertNotIn(b"\x1b", out + err)
        self.assertNotIn(b"\x07", out + err)
        self.assertIn(b"firmware word is not printable ASCII", err)

    def test_console_run_before_any_status_frame_then_sigterm(self):
        # Only hello frames come: the typed RUN is tracked with no "last" known. SIGTERM
        # stops it with an id above the RUN's and quill ends with its status.
        quill = subprocess.Popen([quill_path(), "--port", self.peer.path, "console"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        quill.stdin.write(b"RUN 5 1 800 400 5000\n")
        quill.stdin.flush()
        deadline = time.monotonic() + TIMEOUT_S
        while "RUN 5 1 800 400 5000" not in self.peer.poll_lines(0.02):
            self.assertLess(time.monotonic(), deadline, self.peer.lines)
            self.peer.write(HELLO)
        quill.send_signal(signal.SIGTERM)
        out, err = self.answer(quill, lambda line: None, idle=HELLO)
        self.assertEqual(quill.returncode, EXIT_INTERRUPTED, out + err)
        self.assertEqual(self.peer.lines[-2:], ["RUN 5 1 800 400 5000", "STOP 6"])

    def test_stop_once_every_id_is_consumed(self):
        largest = 2147483647
        held = status(mode="HOLD", last=largest, reason="STALE_ID")
        stopped = status(mode="HOLD", last=largest, reason="STOPPED")
        quill = start_quill("--port", self.peer.path, "stop")
        _, err = self.answer(quill, lambda line: (stopped, stopped) if line.startswith("STOP")
                             else None, idle=held)
        self.assertEqual(quill.returncode, EXIT_OK, err)
        self.assertEqual(self.peer.lines, [f"STOP {largest}"])

    def test_ctrl_c_in_a_motion_under_the_largest_id(self):
        largest = 2147483647
        running = status(mode="JOG", rate=800, current=25, remaining=400, motion=largest,
                         last=largest, reason="STARTED")
        stopped = status(mode="HOLD", last=largest, reason="STOPPED")

        def replies(line):
            if line.startswith("RUN "):
                return running, running
            if line.startswith("STOP "):
                return stopped, stopped
            return None

        quill = start_quill("--port", self.peer.path, "run", "1", "800", "400", "5000")
        deadline = time.monotonic() + TIMEOUT_S
        while not any(line.startswith("KEEP ") for line in self.peer.poll_lines(0.05)):
            self.assertLess(time.monotonic(), deadline, self.peer.lines)
            self.peer.write(running if any(line.startswith("RUN ") for line in self.peer.lines)
                            else status(mode="HOLD", last=largest - 1, reason="STOPPED"))
        quill.send_signal(signal.SIGINT)
        out, err = self.answer(quill, replies, idle=running)
        self.assertEqual(quill.returncode, EXIT_INTERRUPTED, out + err)
        self.assertIn(b"interrupted: STOPPED", out)
        self.assertEqual([line for line in self.peer.lines if line.startswith("STOP")],
                         [f"STOP {largest}"])


class OnSim(unittest.TestCase):
    """quill against the firmware on the virtual board, through fq-sim's pty."""

    def setUp(self):
        self.sim = Sim()
        self.addCleanup(self.sim.close)

    def quill(self, *args):
        return run_quill("--port", self.sim.path, *args)

    def test_hello(self):
        code, out, _ = self.quill("hello")
        self.assertEqual((code, out), (EXIT_OK, "firmware fen-quill-3, protocol 3\n"))
        code, out, _ = self.quill("hello", "--json")
        self.assertEqual((code, out.encode()), (EXIT_OK, HELLO))

    def test_run_reaches_its_step_budget_in_one_command(self):
        # Far longer than one 750 ms lease: only quill's KEEPs let it reach 400 steps.
        code, out, err = self.quill("run", "1", "800", "400", "5000", "--json")
        self.assertEqual(code, EXIT_OK, err)
        lines = out.splitlines(keepends=True)
        ended = status(mode="HOLD", position=400, last=1, reason="PULSE_LIMIT")
        self.assertEqual(lines[-2].encode(), ended)
        self.assertRegex(lines[-1], r'^\{"event":"end","outcome":"ended","reason":"PULSE_LIMIT",'
                                    r'"id":1,"retried":false,"position":400,"elapsed_ms":\d+\}$')
        elapsed = int(re.search(r'"elapsed_ms":(\d+)', lines[-1]).group(1))
        self.assertGreater(elapsed, 750)
        self.assertEqual(self.sim.state(), ended)

    def test_negative_direction_parses_and_the_run_is_drawn(self):
        with tempfile.TemporaryDirectory() as scratch:
            picture = os.path.join(scratch, "run.svg")
            code, out, err = self.quill("run", "-1", "800", "40", "5000", "--plot", picture)
            self.assertEqual(code, EXIT_OK, err)
            self.assertIn("PULSE_LIMIT: step budget used up (motion 1, position -40)", out)
            with open(picture) as svg:
                drawing = svg.read()
        self.assertTrue(drawing.startswith("<?xml") and "<svg" in drawing, drawing[:200])
        self.assertTrue("<text>RUN 1 -1 800 40 5000 -> PULSE_LIMIT</text>" in drawing, "no title")

    def test_sigint_mid_motion_stops_and_holds(self):
        quill = start_quill("--port", self.sim.path, "run", "1", "200", "5000", "20000")
        read_line(quill.stdout, "started")
        read_line(quill.stdout, "pulses")
        quill.send_signal(signal.SIGINT)
        out, err = quill.communicate(timeout=TIMEOUT_S)
        self.assertEqual(quill.returncode, EXIT_INTERRUPTED, err)
        self.assertIn("interrupted: STOPPED: stopped by STOP", out.decode())
        frame = self.sim.state()
        position = int(re.search(rb'"position":(\d+)', frame).group(1))
        self.assertGreater(position, 0)
        self.assertEqual(frame, status(mode="HOLD", position=position, remaining=5000 - position,
                                       last=2, reason="STOPPED"))

    def test_run_refused_at_the_travel_limit(self):
        self.assertEqual(self.quill("limit", "10")[:2], (EXIT_OK, "CONFIGURED: travel limit set "
                                                                  "(id 1)\n"))
        code, out, _ = self.quill("run", "1", "800", "10", "5000")
        self.assertEqual(code, EXIT_OK, out)
        code, out, _ = self.quill("run", "1", "800", "10", "5000")
        self.assertEqual(code, EXIT_NOT_DONE)
        self.assertIn("refused: TRAVEL_LIMIT", out)
        self.assertEqual(self.sim.state(), status(mode="HOLD", position=10, limit=10, last=3,
                                                  reason="TRAVEL_LIMIT"))

    def test_stale_refusal_after_a_press_is_retried_with_a_new_id(self):
        # The relay holds quill's RUN line back while the button is pressed and let go, so
        # the press raises "last" while the line is on its way.
        def press_first(line, pass_frames):
            self.sim.device.word("press")
            pass_frames(lambda frame: b'"reason":"BUTTON_STOP"' in frame)
            self.sim.device.word("release")
            pass_frames(lambda frame: True)  # 100 ms of the sim's time: past the debounce
            pass_frames(lambda frame: True)

        self.sim.device.open()
        tty.setraw(self.sim.device.fd)
        relay = Relay(self.sim.device.fd, "RUN ", press_first)
        relay.start()
        self.addCleanup(relay.stop)
        code, out, err = run_quill("--port", relay.path, "run", "1", "800", "40", "5000")
        self.assertEqual(code, EXIT_OK, err)
        self.assertIn('id 1 was stale (the stop button raised "last"); sent again as id 2', out)
        self.assertIn("PULSE_LIMIT: step budget used up (motion 2, position 40)", out)
        runs = [line for line in relay.lines if line.startswith("RUN ")]
        self.assertEqual(runs, ["RUN 1 1 800 40 5000", "RUN 2 1 800 40 5000"])


class Console(unittest.TestCase):
    """quill console on a terminal (a pty of the test's own) and on piped lines."""

    def setUp(self):
        self.sim = Sim()
        self.addCleanup(self.sim.close)

    def test_typed_run_kept_alive_then_ctrl_c_stops_and_ctrl_d_ends(self):
        pid, terminal = pty.fork()
        if pid == 0:
            os.execv(quill_path(), [quill_path(), "--port", self.sim.path, "console"])
        self.addCleanup(os.close, terminal)
        screen = Screen(terminal)
        screen.wait("quill> ")
        # Typed as the controller reads it, kept alive by the console past one lease.
        screen.type(b"RUN 1 1 800 400 5000\r")
        screen.wait("PULSE_LIMIT")
        screen.type(b"run -1 200 5000 20000\r")
        screen.wait("motion 2 runs")
        screen.type(b"\x03")  # Ctrl-C
        screen.wait("STOPPED")
        screen.type(b"\x04")  # Ctrl-D
        _, wait_status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(wait_status), EXIT_OK, screen.text)
        frame = self.sim.state()
        position = int(re.search(rb'"position":(\d+)', frame).group(1))
        self.assertLess(position, 400)
        self.assertEqual(frame, status(mode="HOLD", position=position, remaining=5000 - 400 + position,
                                       last=3, reason="STOPPED"))

    def test_piped_lines(self):
        code, out, err = run_quill("--port", self.sim.path, "console",
                                   stdin=b"HELLO\nstatus\nzero\n")
        self.assertEqual(code, EXIT_OK, err)
        self.assertIn("hello: firmware fen-quill-3, protocol 3", out)
        self.assertIn("mode       RELEASED: driver off", out)
        self.assertIn("REFERENCE_SET: origin set", out)


class Screen:
    """What a program on a pty has written, read until a text appears (bounded)."""

    def __init__(self, fd):
        self.fd = fd
        self.text = ""

    def type(self, keys):
        os.write(self.fd, keys)

    def wait(self, want):
        deadline = time.monotonic() + TIMEOUT_S
        with selectors.DefaultSelector() as sel:
            sel.register(self.fd, selectors.EVENT_READ)
            while want not in self.text:
                if not sel.select(max(0.0, deadline - time.monotonic())):
                    raise AssertionError(f"no {want!r} on the screen: {self.text!r}")
                self.text += os.read(self.fd, 4096).decode(errors="replace")


def children(pid):
    """Pids whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                found.append(int(entry))
    return found


class DeviceProgram(unittest.TestCase):
    """--sim starts fq-sim as a child and ends it with quill, also on Ctrl-C and errors."""

    def test_sim_child_ended_and_reaped_when_quill_ends(self):
        # FQ_SIM empty: quill finds fq-sim next to its own executable.
        quill = start_quill("--sim", "watch", env={"FQ_SIM": ""})
        read_line(quill.stdout, "BOOT")
        (child,) = children(quill.pid)
        quill.send_signal(signal.SIGINT)
        quill.communicate(timeout=TIMEOUT_S)
        self.assertEqual(quill.returncode, EXIT_OK)
        self.assertFalse(os.path.exists(f"/proc/{child}"), "fq-sim left behind")

    def test_device_program_that_fails(self):
        for program, says in (("/no/such/fq-sim", "fq-sim ended before opening its serial line"),
                              ("/bin/echo", 'fq-sim printed "--pty" instead of its serial line')):
            code, _, err = run_quill("--sim", "status", env={"FQ_SIM": program})
            self.assertEqual(code, EXIT_CONNECTION, err)
            self.assertIn(says, err)


if __name__ == "__main__":
    unittest.main()

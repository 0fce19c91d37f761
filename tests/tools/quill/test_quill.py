"""quill over real pseudo-terminals: against fq-sim (the firmware on the virtual board) and
against scripted peers for the failures. Exit statuses and frames are checked exactly; waits
are bounded, never judged."""
import fcntl
import json
import os
import pty
import re
import selectors
import signal
import struct
import subprocess
import tempfile
import termios
import time
import tty
import unittest

from quill_support import (Peer, Relay, Sim, TIMEOUT_S, quill_path, read_line, run_quill,
                           start_quill)
from frames import HELLO, status  # noqa: E402 (on the path quill_support sets)

EXIT_OK, EXIT_NOT_DONE, EXIT_USAGE, EXIT_CONNECTION, EXIT_TIMEOUT, EXIT_PROTOCOL, EXIT_FILE = range(7)
EXIT_INTERRUPTED = 130


# Numbers as a person types them, with the travel limit each one sets (None: refused, by the
# number rule or, for -0, by the range 1..20000). None of them may be read in another base.
NUMBER_TABLE = (("+5", 5), ("010", 10), ("-0", None), ("0x10", None), ("1e3", None),
                ("2147483648", None), ("12a", None), ("0800", 800))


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

    def test_usage_errors_name_what_was_wrong(self):
        for args, says in ((["bogus"], 'unknown command "bogus"'), ([], "no command given"),
                           (["status", "--bogus"], "--bogus"), (["run", "1", "800"], "STEPS"),
                           (["--port"], "--port"), (["console", "--json"], "--json")):
            with self.subTest(args=args):
                code, _, err = run_quill(*args)
                self.assertEqual(code, EXIT_USAGE, err)
                self.assertTrue(err.startswith("quill: "), err)
                self.assertIn(says, err)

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
        self.assertIn("check: the port: quill list shows the serial ports", err)

    def test_a_file_that_is_no_serial_port_is_said_so(self):
        # Whoever runs it (root too, whom permissions never stop): no dialout hint.
        code, _, err = run_quill("--port", "/dev/null", "status")
        self.assertEqual(code, EXIT_CONNECTION, err)
        self.assertIn("/dev/null: not a serial port", err)
        self.assertNotIn("dialout", err)

    def test_every_command_has_help(self):
        for command in ("hello", "status", "watch", "run", "load", "stop", "release", "zero",
                        "limit", "console", "list", "goto", "move", "batch", "serve"):
            code, out, _ = run_quill(command, "--help")
            self.assertEqual(code, EXIT_OK, command)
            self.assertIn("Usage:", out)
            self.assertIn("Exit status:", out)

    def test_help_gives_the_ranges_the_controller_accepts(self):
        for command, ranges in (("run", ("1..2000", "1..20000", "100..30000")),
                                ("load", ("1..50", "1..20000", "100..30000")),
                                ("limit", ("1..20000",))):
            _, out, _ = run_quill(command, "--help")
            for text in ranges:
                self.assertIn(text, out, command)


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
            self.assertIn("check: the port: quill list", err)  # what to look at next
            self.assertIn("check: the board: powered", err)
        # No HELLO and no RUN without "last" known; the STOP goes out all the same (the
        # controller obeys it whatever its id), under the lowest id since none was seen.
        self.assertEqual(self.peer.poll_lines(0), ["STATUS", "STOP 1"])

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


    def test_progress_bar_is_ended_before_an_error(self):
        # On a terminal the bar is rewritten in place; an error after it starts a line.
        pid, terminal = pty.fork()
        if pid == 0:
            os.execv(quill_path(), [quill_path(), "--port", self.peer.path, "run", "1", "800",
                                    "400", "5000"])
        self.addCleanup(os.close, terminal)
        screen = Screen(terminal)
        deadline = time.monotonic() + TIMEOUT_S
        while "pulses" not in screen.text:
            self.assertLess(time.monotonic(), deadline, screen.text)
            started = any(line.startswith("RUN 1 ") for line in self.peer.poll_lines(0.05))
            self.peer.write(status(mode="JOG", rate=800, current=25, remaining=300, motion=1,
                                   last=1, reason="STARTED") if started else status())
            screen.read_for(0.05)
        self.peer.close()
        screen.wait("port gone")
        _, wait_status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(wait_status), EXIT_CONNECTION, screen.text)
        self.assertRegex(screen.text, r"pulses[^\n]*\r?\nquill: port gone")

    def test_piped_goto_whose_controller_falls_silent_ends(self):
        # The motion is started, then the controller says nothing more: the client gives the
        # motion up, and the walk with it; the lines after it still get their turn.
        lines, typed = os.pipe()
        os.write(typed, b"goto 100\nhello\n")
        os.close(typed)
        quill = subprocess.Popen([quill_path(), "--port", self.peer.path, "console"],
                                 stdin=lines, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(lines)
        deadline = time.monotonic() + TIMEOUT_S
        while not any(line.startswith("RUN ") for line in self.peer.poll_lines(0.05)):
            self.assertLess(time.monotonic(), deadline, self.peer.lines)
            self.peer.write(status())
        self.peer.write(status(mode="JOG", rate=800, current=25, remaining=100, motion=1,
                               last=1, reason="STARTED"))
        out, err = quill.communicate(timeout=TIMEOUT_S)
        self.assertEqual(quill.returncode, EXIT_NOT_DONE, out + err)
        self.assertIn(b"no status frame within 500 ms during motion 1", out)
        self.assertIn(b"quill> hello", out)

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

    def test_json_before_or_after_the_command_word(self):
        for args in (["--json", "status"], ["status", "--json"]):
            code, out, err = self.quill(*args)
            self.assertEqual((code, out.encode()), (EXIT_OK, status()), err)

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

    def test_plot_format_by_extension_and_bad_paths_refused_before_sending(self):
        signatures = {"png": b"\x89PNG\r\n\x1a\n", "svg": b"<?xml", "PDF": b"%PDF-"}
        with tempfile.TemporaryDirectory() as scratch:
            last = 0
            for extension, signature in signatures.items():
                picture = os.path.join(scratch, f"run.{extension}")
                code, _, err = self.quill("run", "1", "800", "40", "5000", "--plot", picture)
                self.assertEqual(code, EXIT_OK, err)
                last += 1
                with open(picture, "rb") as drawn:
                    self.assertTrue(drawn.read().startswith(signature), extension)
            for picture, want, says in (
                    (os.path.join(scratch, "run.jpg"), EXIT_USAGE, '".jpg" unknown'),
                    (os.path.join(scratch, "run"), EXIT_USAGE, "no extension"),
                    ("/nonexistent/dir/run.svg", EXIT_FILE, "cannot write /nonexistent/dir/run.svg"),
                    (scratch + "/", EXIT_USAGE, "no extension")):
                with self.subTest(picture=picture):
                    code, _, err = self.quill("run", "1", "800", "40", "5000", "--plot", picture)
                    self.assertEqual(code, want, err)
                    self.assertIn(says, err)
                    self.assertIn(b'"last":%d,' % last, self.sim.state(), "a motion was sent")
            self.assertEqual(sorted(os.listdir(scratch)), ["run.PDF", "run.png", "run.svg"])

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

    def test_numbers_read_as_the_controller_reads_them(self):
        last = 0
        for text, limit in NUMBER_TABLE:
            with self.subTest(text=text):
                code, out, err = self.quill("limit", text)
                if limit is None:
                    self.assertEqual(code, EXIT_USAGE, out + err)
                    # limit takes a distance now (25mm): a plain number by the controller's rule
                    self.assertRegex(err, f"'{re.escape(text)}' is not a position or distance|"
                                          "outside")
                else:
                    self.assertEqual(code, EXIT_OK, out + err)
                    last += 1
                frame = self.sim.state()
                self.assertIn(b'"last":%d,' % last, frame, "a refused number was sent")
                if limit is not None:
                    self.assertIn(b'"limit":%d,' % limit, frame)
        # A distance in the wrong base is the worst fault a motion tool can have.
        code, out, err = self.quill("run", "1", "800", "010", "1000")
        self.assertEqual(code, EXIT_OK, err)
        self.assertEqual(self.sim.state(), status(mode="HOLD", position=10, limit=800,
                                                  last=last + 1, reason="PULSE_LIMIT"))

    def test_log_holds_every_line_sent_and_received_with_increasing_times(self):
        self.sim.device.open()
        tty.setraw(self.sim.device.fd)
        relay = Relay(self.sim.device.fd, "\0", None)  # passes everything, records quill's lines
        relay.start()
        self.addCleanup(relay.stop)
        with tempfile.TemporaryDirectory() as scratch:
            log = os.path.join(scratch, "session.jsonl")
            with open(log, "w") as earlier:
                earlier.write('{"kept":true}\n')
            # --log and --json after the command word as well as before it.
            code, out, err = run_quill("--log", log, "--port", relay.path, "run", "1", "800",
                                       "400", "5000", "--json")
            self.assertEqual(code, EXIT_OK, err)
            code, out2, err = run_quill("--port", relay.path, "status", "--json", "--log", log)
            self.assertEqual(code, EXIT_OK, err)
            with open(log) as kept:
                entries = [json.loads(line) for line in kept]
        self.assertEqual(entries[0], {"kept": True}, "the log was not appended to")
        entries = entries[1:]
        sent = [e["sent"] for e in entries if "sent" in e]
        self.assertEqual(sent, relay.lines)
        self.assertEqual(sent[0], "RUN 1 1 800 400 5000")
        self.assertGreater(sent.count("KEEP 1"), 2)
        frames = [line for line in (out + out2).splitlines() if line.startswith('{"type"')]
        # A frame quill was still receiving when it closed the port (the relay passes a byte at
        # a time) is logged as partial and shown nowhere.
        received = [e["received"] for e in entries if "received" in e and not e.get("partial")]
        self.assertEqual([r for r in received if r.startswith("{")], frames)
        for cut in (e["received"] for e in entries if e.get("partial")):
            self.assertTrue(status().decode().startswith(cut[:12]), cut)
        monotonic = [e["mono_ms"] for e in entries]
        self.assertEqual(monotonic, sorted(monotonic))
        self.assertLess(monotonic[0], monotonic[-1])
        walls = [e["wall"] for e in entries]
        for wall in walls:
            self.assertRegex(wall, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertEqual(walls, sorted(walls))

    def test_log_that_cannot_be_written_is_refused_before_anything_is_sent(self):
        code, _, err = self.quill("--log", "/nonexistent/dir/session.jsonl", "run", "1", "800",
                                  "10", "1000")
        self.assertEqual(code, EXIT_FILE, err)
        self.assertIn("cannot open the log /nonexistent/dir/session.jsonl", err)
        self.assertEqual(self.sim.state(), status())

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


class PortOwned(unittest.TestCase):
    """One program at a time on a port: a second quill is refused and sends nothing."""

    def setUp(self):
        self.sim = Sim()
        self.addCleanup(self.sim.close)

    def test_second_opener_is_busy_and_the_first_ones_frames_stay_intact(self):
        first = start_quill("--port", self.sim.path, "watch", "--json")
        self.addCleanup(first.kill)
        read_line(first.stdout, '"reason":"BOOT"')
        for args in (["run", "1", "800", "10", "1000"], ["status"], ["console"]):
            with self.subTest(args=args):
                code, out, err = run_quill("--port", self.sim.path, *args)
                self.assertEqual(code, EXIT_CONNECTION, out + err)
                self.assertIn(f"port busy: {self.sim.path} is in use by pid {first.pid} (quill)",
                              err)
        seen = read_line(first.stdout, '"reason":"BOOT"')  # one more frame after the refusals
        first.send_signal(signal.SIGINT)
        out, _ = first.communicate(timeout=TIMEOUT_S)
        self.assertEqual(first.returncode, EXIT_OK)
        frames = [line.encode() for line in seen + out.decode().splitlines(keepends=True)]
        self.assertEqual(frames, [status()] * len(frames))
        self.assertEqual(self.sim.state(), status(), "the refused ones sent something")
        # Gone with its holder: the next program has the port.
        self.assertEqual(run_quill("--port", self.sim.path, "status")[0], EXIT_OK)


class Console(unittest.TestCase):
    """quill console on a terminal (a pty of the test's own) and on piped lines."""

    def setUp(self):
        self.sim = Sim()
        self.addCleanup(self.sim.close)

    def test_typed_run_kept_alive_then_ctrl_c_stops_and_ctrl_d_ends(self):
        pid, screen = open_console(self, self.sim.path)
        # Typed as the controller reads it, kept alive by the console past one lease.
        screen.type(b"RUN 1 1 800 400 5000\r")
        screen.wait("PULSE_LIMIT")
        screen.type(b"run -1 200 5000 20000\r")
        screen.wait("motion 2 runs")
        screen.type(b"\x03")  # Ctrl-C
        screen.wait("STOPPED")
        end_console(self, pid, screen)
        frame = self.sim.state()
        position = int(re.search(rb'"position":(\d+)', frame).group(1))
        self.assertLess(position, 400)
        self.assertEqual(frame, status(mode="HOLD", position=position, remaining=5000 - 400 + position,
                                       last=3, reason="STOPPED"))

    def test_numbers_read_as_the_controller_reads_them(self):
        last, current = 0, 2000
        for text, limit in NUMBER_TABLE:
            with self.subTest(text=text):
                run_quill("--port", self.sim.path, "console", stdin=b"limit %s\n" % text.encode())
                if limit is not None:
                    last, current = last + 1, limit
                frame = self.sim.state()
                self.assertIn(b'"limit":%d,' % current, frame)
                self.assertIn(b'"last":%d,' % last, frame, "a refused number was sent")

    def test_help_lists_every_shortcut_and_bad_arguments_send_nothing(self):
        code, out, err = run_quill("--port", self.sim.path, "console",
                                   stdin=b"help\nlimit\nlimit 12a\nrun 1 800 400\n"
                                         b"load 1 x 400 5000\nbutton press\nbutton hold\n")
        # Each bad line is said and counted: the piped console ends non-zero.
        self.assertEqual(code, EXIT_NOT_DONE, err)
        shown = [line.split("  ")[1] for line in out.splitlines() if line.startswith("  ")]
        for synopsis in ("run DIR RATE STEPS MS", "load DIR RATE STEPS MS", "goto POSITION",
                         "move DISTANCE", "stop", "release", "zero", "limit N", "hello", "status",
                         "button press|release|bounce", "wait MS", "help", "quit", "exit"):
            self.assertIn(synopsis, shown)
        usage = [line for line in out.splitlines() if line.startswith("usage: ")]
        self.assertEqual(usage, ["usage: limit N", "usage: run DIR RATE STEPS MS",
                                 "usage: load DIR RATE STEPS MS",
                                 "usage: button press|release|bounce"])
        # limit takes a distance (25mm): 12a reads as 12 of a unit "a", which this has none of
        self.assertIn("refused: limit 12a: '12a' is not a position or distance: no unit is set",
                      out)
        # On a port quill did not start, the button is the serving program's to press.
        self.assertIn("button press: the button is driven from the program that serves the "
                      "controller", out)
        self.assertIn(b'"last":0,', self.sim.state(), "a line with bad arguments was sent")

    def test_tab_completes_a_shortcut_at_the_start_of_the_line(self):
        pid, screen = open_console(self, self.sim.path)
        screen.type(b"zer\t\r")  # "zer" alone is no shortcut: the controller would refuse it
        screen.wait("REFERENCE_SET")
        screen.type(b"lim\t 300\r")
        screen.wait("CONFIGURED")
        end_console(self, pid, screen)
        frame = self.sim.state()
        self.assertIn(b'"limit":300,', frame)
        self.assertIn(b'"last":2,', frame)

    def test_piped_lines(self):
        code, out, err = run_quill("--port", self.sim.path, "console",
                                   stdin=b"HELLO\nstatus\nzero\n")
        self.assertEqual(code, EXIT_OK, err)
        self.assertIn("hello: firmware fen-quill-3, protocol 3", out)
        self.assertIn("mode       RELEASED: driver off", out)
        self.assertIn("REFERENCE_SET: origin set", out)


def open_console(test, port, columns=100, env=None):
    """quill console on a terminal of the test's own, `columns` wide, at its first prompt."""
    pid, terminal = pty.fork()
    if pid == 0:
        os.environ.update(env or {})
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        os.execv(quill_path(), [quill_path(), "--port", port, "console"])
    test.addCleanup(os.close, terminal)
    screen = Screen(terminal)
    screen.wait("quill> ")
    return pid, screen


def end_console(test, pid, screen):
    """Ctrl-D, and the console's exit status must be 0."""
    screen.type(b"\x04")
    _, wait_status = os.waitpid(pid, 0)
    test.assertEqual(os.waitstatus_to_exitcode(wait_status), EXIT_OK, screen.text)


class Screen:
    """What a program on a pty has written, read until a text appears (bounded)."""

    def __init__(self, fd):
        self.fd = fd
        self.text = ""

    def type(self, keys):
        os.write(self.fd, keys)

    def read_for(self, seconds):
        """What comes within seconds, if anything."""
        with selectors.DefaultSelector() as sel:
            sel.register(self.fd, selectors.EVENT_READ)
            if sel.select(seconds):
                self.text += os.read(self.fd, 4096).decode(errors="replace")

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

"""fq-sim --pty: the controller's serial line on a pseudo-terminal, the stop button from words
on stdin. Frames are checked byte for byte; nothing here judges wall-clock timing."""
import fcntl
import os
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from frames import BOOT, HELLO, status  # noqa: E402
from serial_device import TIMEOUT_S, DeviceCase, SerialDevice  # noqa: E402

STOPPED_5 = status(mode="HOLD", last=5, reason="STOPPED")


def fq_sim():
    return os.environ["FQ_SIM"]


class PtyCase(DeviceCase, unittest.TestCase):
    args = ()

    def setUp(self):
        self.dev = SerialDevice([fq_sim(), "--pty", *self.args])
        self.addCleanup(self.dev.close)


class Line(PtyCase):
    def test_boot_frame_first_then_hello_answered(self):
        self.assertEqual(self.dev.read_frame(), BOOT)
        self.dev.send(b"HELLO\n")
        self.expect(HELLO, allowed=(BOOT,))
        self.assertEqual(self.dev.read_frame(), BOOT)

    def test_bytes_pass_unchanged(self):
        # A carriage return mapped to a line feed would split this into two bad lines; passed
        # as it is, the receiver drops it and runs STOP 5.
        self.expect(BOOT)
        self.dev.send(b"ST\rOP 5\n")
        self.expect(STOPPED_5, allowed=(BOOT,))

    def test_reopened_device_gets_whole_frames_and_answers(self):
        # STATUS lines arriving for about 0.3 s keep a status frame owed all the while, so
        # frames go out back to back and the device is reopened while one is part-way out.
        # The pause lets fq-sim see the device closed (it looks every few ms); if it has not,
        # the bytes carry on from where this test stopped reading, a line end, and the check
        # holds as well.
        self.expect(BOOT)
        self.dev.send(b"STATUS\n" * 500)
        self.expect_steady(BOOT, count=2)
        self.dev.close_device()
        time.sleep(0.05)
        self.dev.open()
        self.assertEqual(self.dev.read_frame(), BOOT)
        self.dev.send(b"STOP 5\n")
        self.expect(STOPPED_5, allowed=(BOOT,))

    def test_writer_faster_than_the_line_waits_and_loses_nothing(self):
        # 10.5 kB of STATUS lines written at once, 0.9 s of the line: more than the 4096
        # bytes fq-sim keeps on their way in. It takes no more from the device until the line
        # has room, so the kernel holds the rest as a serial driver would (a writer beyond its
        # buffer waits), and every byte arrives: a torn line would be refused (BAD_COMMAND),
        # and the HELLO after the flood is answered.
        self.expect(BOOT)
        self.dev.send(b"STATUS\n" * 1500 + b"HELLO\n")
        self.expect(HELLO, allowed=(BOOT,))
        self.assertEqual(self.dev.read_frame(), BOOT)
        self.assertEqual(self.dev.stop(), (0, ""))

    def test_reader_that_falls_behind_gets_every_frame_whole(self):
        # 28 kB of STATUS lines keep frames going out back to back for 2.4 s, 28 kB of them,
        # while this test reads nothing until fq-sim has taken the last line from the device:
        # more than the pseudo-terminal holds (20 kB). fq-sim keeps what the reader has no
        # room for and passes it on once it reads, as a serial driver's buffer would: every
        # frame arrives whole, and the HELLO at the end is answered.
        self.expect(BOOT)
        flood = threading.Thread(target=self.dev.send, args=(b"STATUS\n" * 4000 + b"HELLO\n",))
        flood.start()
        flood.join()
        deadline = time.monotonic() + TIMEOUT_S
        while unread_by_fq_sim(self.dev.fd) > 0:
            self.assertLess(time.monotonic(), deadline, "fq-sim stopped taking the lines")
            time.sleep(0.01)  # waiting for fq-sim to take them, not timing anything
        self.expect(HELLO, allowed=(BOOT,))

    def test_programs_opening_beside_the_holder_change_nothing_for_it(self):
        # Programs that open the device and close it again while another holds it (a second
        # quill run as root, told "port busy"; stty -F) leave the holder's bytes as they are:
        # every frame read meanwhile is whole.
        self.expect(BOOT)
        done = threading.Event()

        def open_and_close():
            while not done.is_set():
                os.close(os.open(self.dev.path, os.O_RDWR | os.O_NOCTTY))
        prober = threading.Thread(target=open_and_close)
        prober.start()
        try:
            self.expect_steady(BOOT, count=5)
        finally:
            done.set()
            prober.join()

    def test_exclusive_flag_left_by_a_killed_holder_is_lifted(self):
        self.expect(BOOT)
        self.expect_killed_holders_flag_lifted()
        self.assertEqual(self.dev.read_frame(), BOOT)

    def test_stderr_nobody_reads_never_holds_the_board(self):
        # Each bad word is a line on stderr, a pipe this test does not read until the end:
        # far more than it holds. The board keeps its time and answers.
        self.expect(BOOT)
        self.dev.process.stdin.write(b"bad\n" * 3000)
        self.dev.process.stdin.flush()
        self.dev.word("press")
        self.expect(status(mode="HOLD", last=1, reason="BUTTON_STOP"), allowed=(BOOT,))
        self.dev.send(b"STOP 5\n")
        self.expect(STOPPED_5, allowed=(status(mode="HOLD", last=1, reason="BUTTON_STOP"),))
        code, err = self.dev.stop()
        self.assertEqual(code, 0)
        self.assertIn('stdin line 1: "bad" is not a button word', err)
        self.assertIn("messages dropped (stderr was not being read)", err)


class Button(PtyCase):
    def test_press_stops_and_raises_last_once(self):
        self.expect(BOOT)
        self.dev.send(b"STOP 5\n")
        self.expect(STOPPED_5, allowed=(BOOT,))
        self.dev.word("press")
        pressed = status(mode="HOLD", last=6, reason="BUTTON_STOP")
        self.expect(pressed, allowed=(STOPPED_5,))
        self.expect_steady(pressed)

    def test_bounce_is_one_press(self):
        # Short edges ending pressed: exactly one stop, "last" raised once.
        self.expect(BOOT)
        self.dev.word("bounce")
        bounced = status(mode="HOLD", last=1, reason="BUTTON_STOP")
        self.expect(bounced, allowed=(BOOT,))
        self.expect_steady(bounced, count=5)

    def test_bad_words_are_named_and_never_reach_the_firmware(self):
        self.expect(BOOT)
        for word in ("pres", "HELLO", "press now", "press"):
            self.dev.word(word)
        # Only the last line is a word: one press, "last" 1; no hello frame from "HELLO".
        pressed = status(mode="HOLD", last=1, reason="BUTTON_STOP")
        self.expect(pressed, allowed=(BOOT,))
        self.expect_steady(pressed)
        code, err = self.dev.stop()
        self.assertEqual(code, 0)
        for number, text in ((1, "pres"), (2, "HELLO"), (3, "press now")):
            self.assertIn(f'stdin line {number}: "{text}" is not a button word', err)
        self.assertNotIn("stdin line 4", err)

    def test_end_of_stdin_is_no_error(self):
        self.expect(BOOT)
        self.dev.end_words()
        self.dev.send(b"STOP 5\n")
        self.expect(STOPPED_5, allowed=(BOOT,))
        self.assertIsNone(self.dev.process.poll())


class HeldThroughReset(PtyCase):
    args = ("--button-held",)

    def test_held_button_blocks_starts_until_released(self):
        self.assertEqual(self.dev.read_frame(), BOOT)
        self.dev.send(b"RUN 1 1 20 400 5000\n")
        self.expect(refused(1), allowed=(BOOT,))
        self.dev.word("release")
        # Starts are refused until the release has been debounced; each try takes a fresh id.
        for ident in range(2, 100):
            self.dev.send(f"RUN {ident} 1 20 400 5000\n".encode())
            started = status(mode="JOG", rate=20, current=20, remaining=400, motion=ident,
                             last=ident, reason="STARTED")
            for _ in range(10):
                frame = self.dev.read_frame()
                if frame in (started, refused(ident)):
                    break
                self.assertIn(frame, (refused(ident - 1),))
            else:
                self.fail(f"no answer to RUN {ident}")
            if frame == started:
                return
        self.fail("no start accepted after the release")


def refused(ident):
    return status(last=ident, reason="BUSY_OR_BUTTON")


class Signals(DeviceCase, unittest.TestCase):
    def test_sigterm_and_sigint_end_it_cleanly_with_the_trace(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name), tempfile.TemporaryDirectory() as tmp:
                vcd = os.path.join(tmp, "trace.vcd")
                self.dev = SerialDevice([fq_sim(), "--pty", "--vcd", vcd])
                self.addCleanup(self.dev.close)
                self.expect(BOOT)
                self.assertEqual(self.dev.stop(sig), (0, ""))
                with open(vcd) as trace:
                    self.assertIn("$enddefinitions $end", trace.read())


KILLED_TEST = """
import os, sys
sys.path.insert(0, sys.argv[1])
from serial_device import SerialDevice
device = SerialDevice([sys.argv[2], "--pty"])
print(device.process.pid, flush=True)
sys.stdin.read()
"""


class EndsWithTheTest(unittest.TestCase):
    def test_a_killed_test_takes_its_fq_sim_with_it(self):
        # A test killed outright (ctest's timeout) leaves no fq-sim running behind it.
        support = os.path.join(os.path.dirname(__file__), "..", "..", "support")
        test = subprocess.Popen([sys.executable, "-c", KILLED_TEST, support, fq_sim()],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        sim = int(test.stdout.readline())
        self.addCleanup(end_if_running, sim)
        test.kill()
        test.communicate()
        deadline = time.monotonic() + TIMEOUT_S
        while running(sim):
            self.assertLess(time.monotonic(), deadline, "fq-sim outlived the test")
            time.sleep(0.01)  # waiting for it to end, not timing anything


def unread_by_fq_sim(fd):
    """Bytes this side has written that fq-sim has not yet taken from the device."""
    count = bytearray(4)
    fcntl.ioctl(fd, termios.TIOCOUTQ, count)
    return int.from_bytes(count, sys.byteorder)


def end_if_running(pid):
    if running(pid):
        os.kill(pid, signal.SIGKILL)


def running(pid):
    """Whether pid is a process that has not ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


if __name__ == "__main__":
    unittest.main()

"""fq-emu: the board image in the emulator as a serial device on a pseudo-terminal, the
button from words on stdin, and the scripts it refuses to play (tests/compare plays them).
Frames are checked byte for byte."""
import contextlib
import importlib.machinery
import importlib.util
import itertools
import os
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from frames import BOOT, HELLO, status  # noqa: E402
from serial_device import TIMEOUT_S, DeviceCase, SerialDevice  # noqa: E402

def _is_zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


FQ_EMU = os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools", "emu", "fq-emu")


def children(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(child) for child in f.read().split()]


def frames_of(output):
    """The frames of a script's output (fq-sim's or fq-emu's), their times left out."""
    return [line.split(b" ", 1)[1] for line in output.splitlines(keepends=True)]


def sim_frames(script_path):
    done = subprocess.run([os.environ["FQ_SIM"], "--script", script_path], capture_output=True,
                          timeout=TIMEOUT_S)
    return frames_of(done.stdout)


@contextlib.contextmanager
def playing(script_path):
    """fq-emu playing a script, its output piped; killed if the test leaves it running."""
    process = subprocess.Popen([FQ_EMU, "--script", script_path, "--image",
                                os.environ["FQ_IMAGE"]], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    try:
        yield process
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()


class Device(DeviceCase, unittest.TestCase):
    def start(self, *args, env=None):
        self.dev = SerialDevice([FQ_EMU, *args], env=env)
        self.addCleanup(self.dev.close)

    def test_boot_frame_bytes_unchanged_and_press(self):
        self.start("--image", os.environ["FQ_IMAGE"])
        self.assertEqual(self.dev.read_frame(), BOOT)
        # Passed as it is, the carriage return is dropped by the receiver: STOP 5 runs.
        self.dev.send(b"ST\rOP 5\n")
        stopped = status(mode="HOLD", last=5, reason="STOPPED")
        self.expect(stopped, allowed=(BOOT,))
        self.dev.word("pres")
        self.dev.word("press")
        pressed = status(mode="HOLD", last=6, reason="BUTTON_STOP")
        self.expect(pressed, allowed=(stopped,))
        self.expect_steady(pressed)
        emulators = children(self.dev.process.pid)
        self.assertEqual(len(emulators), 1)
        code, err = self.dev.stop()
        self.assertEqual(code, 0)
        self.assertIn('stdin line 1: "pres" is not a button word', err)
        with self.assertRaises(ProcessLookupError):  # SIGTERM ended the emulator too
            os.kill(emulators[0], 0)

    def test_exclusive_flag_left_by_a_killed_holder_is_lifted(self):
        self.start("--image", os.environ["FQ_IMAGE"])
        self.assertEqual(self.dev.read_frame(), BOOT)
        self.expect_killed_holders_flag_lifted()
        self.assertEqual(self.dev.read_frame(), BOOT)

    def test_killed_device_takes_the_emulator_with_it(self):
        self.start("--image", os.environ["FQ_IMAGE"])
        self.assertEqual(self.dev.read_frame(), BOOT)
        pid = self.dev.process.pid
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            emulator = int(f.read().split()[0])
        self.dev.process.kill()  # no chance to clean up
        self.dev.process.wait()
        deadline = time.monotonic() + TIMEOUT_S
        while os.path.exists(f"/proc/{emulator}") and not _is_zombie(emulator):
            self.assertLess(time.monotonic(), deadline, "the emulator outlived fq-emu")
            time.sleep(0.01)  # waiting for the kernel to end it, not timing anything

    def test_default_image_beside_the_tools_and_held_button(self):
        env = {k: v for k, v in os.environ.items() if k != "FQ_IMAGE"}
        self.start("--button-held", env=env)
        self.assertEqual(self.dev.read_frame(), BOOT)
        self.dev.send(b"RUN 1 1 20 400 5000\n")
        self.expect(status(last=1, reason="BUSY_OR_BUTTON"), allowed=(BOOT,))
        # Closing the device at the end of a test ends the emulator too, not just fq-emu.
        emulators = children(self.dev.process.pid)
        self.assertEqual(len(emulators), 1)
        self.dev.close()
        with self.assertRaises(ProcessLookupError):
            os.kill(emulators[0], 0)

    def test_missing_image_is_a_clear_error(self):
        done = subprocess.run([FQ_EMU, "--image", "/nonexistent/fen-quill.elf"],
                              capture_output=True, text=True, timeout=TIMEOUT_S)
        self.assertEqual(done.returncode, 1)
        self.assertIn("no board image at /nonexistent/fen-quill.elf", done.stderr)
        self.assertEqual(done.stdout, "")


class Script(unittest.TestCase):
    """fq-emu --script: fq-sim checks the script, a refusal starts no emulator; the frames
    come out timed as fq-sim prints them; SIGTERM ends the emulator too."""

    def play(self, script_text, env=None):
        with tempfile.NamedTemporaryFile("w", suffix=".fqs") as f:
            f.write(script_text)
            f.flush()
            done = subprocess.run([FQ_EMU, "--script", f.name, "--image", os.environ["FQ_IMAGE"]],
                                  capture_output=True, text=True, timeout=TIMEOUT_S, env=env)
        return done.returncode, done.stdout, done.stderr

    def test_bad_line_named_by_fq_sim(self):
        code, out, err = self.play("at 10 send HELLO\nat 20 prss\n")
        self.assertEqual((code, out), (1, ""))
        self.assertIn(' line 2: unknown action "prss"', err)
        self.assertNotIn("qemu", err.lower())

    def test_frames_with_their_times_and_sigterm_ends_the_emulator(self):
        with tempfile.NamedTemporaryFile("w", suffix=".fqs") as f:
            f.write("at 60000 end\n")
            f.flush()
            with playing(f.name) as process:
                first = process.stdout.readline()  # the boot frame comes within milliseconds
                emulators = children(process.pid)
                process.terminate()
                out, err = process.communicate(timeout=TIMEOUT_S)
        self.assertRegex(first, rb"^\d+\.\d{3} ")
        self.assertEqual(first.split(b" ", 1)[1], BOOT)
        self.assertEqual((process.returncode, err), (0, b""))
        self.assertTrue(all(line.endswith(b"\n") for line in out.splitlines(keepends=True)))
        self.assertEqual(len(emulators), 1)
        with self.assertRaises(ProcessLookupError):
            os.kill(emulators[0], 0)

    def test_missing_fq_sim_or_script_is_a_clear_error(self):
        code, out, err = self.play("at 10 send HELLO\n", env=dict(os.environ, FQ_SIM="/none"))
        self.assertEqual((code, out), (1, ""))
        self.assertIn("fq-emu: FQ_SIM names no program: /none", err)
        done = subprocess.run([FQ_EMU, "--script", "/nonexistent.fqs"], capture_output=True,
                              text=True, timeout=TIMEOUT_S)
        self.assertEqual((done.returncode, done.stdout), (2, ""))  # a usage error
        self.assertIn("fq-emu: no script at /nonexistent.fqs", done.stderr)

    def test_input_at_0_ms_reaches_the_image_as_on_the_virtual_board(self):
        # The image turns its receiver on some milliseconds after the CPU starts; the virtual
        # board holds bytes until then, and so must fq-emu. Several runs: the loss depended
        # on how fast the emulator booted. The runs end at 2 s of the wall clock, far beyond
        # the 30 ms the three frames take, so that an emulator slowed by a loaded host still
        # shows them.
        script = "at 0 send HELLO\nat 2000 end\n"
        with tempfile.NamedTemporaryFile("w", suffix=".fqs") as f:
            f.write(script)
            f.flush()
            expected = sim_frames(f.name)[:3]
        self.assertEqual(expected, [BOOT, HELLO, BOOT])
        for run in range(3):
            code, out, err = self.play(script)
            self.assertEqual(code, 0, err)
            got = [line.split(" ", 1)[1].encode() for line in out.splitlines(keepends=True)]
            self.assertEqual(got[:3], expected, f"run {run}")

    def test_emulator_held_back_mid_script_still_gives_every_frame(self):
        # The script runs on the image's clock: an emulator stopped for half a second (as a
        # busy host can hold it back) before the input's time delays the run, and the reply
        # to the input and the frames up to the end still come.
        script = "at 1000 send HELLO\nat 1180 end\n"
        with tempfile.NamedTemporaryFile("w", suffix=".fqs") as f:
            f.write(script)
            f.flush()
            expected = sim_frames(f.name)
            with playing(f.name) as process:
                lines = [process.stdout.readline()]  # the boot frame
                emulator = children(process.pid)[0]
                while float(lines[-1].split(b" ", 1)[0]) < 700:
                    lines.append(process.stdout.readline())
                os.kill(emulator, signal.SIGSTOP)
                time.sleep(0.5)  # held back, not a timing check
                os.kill(emulator, signal.SIGCONT)
                out, err = process.communicate(timeout=TIMEOUT_S)
        self.assertEqual(process.returncode, 0, err)
        got = frames_of(b"".join(lines) + out)
        # The status frames every 100 ms up to the reply (the last may come just before or
        # after it), the reply, and status frames after it.
        self.assertEqual([k for k, _ in itertools.groupby(expected)], [BOOT, HELLO, BOOT])
        self.assertEqual([k for k, _ in itertools.groupby(got)], [BOOT, HELLO, BOOT], got)
        self.assertGreaterEqual(got.index(HELLO), expected.index(HELLO) - 1)


def load_fq_emu():
    """fq-emu's own classes, from the script (which has no .py name)."""
    loader = importlib.machinery.SourceFileLoader("fq_emu", FQ_EMU)
    found = importlib.util.spec_from_loader("fq_emu", loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


class Line(unittest.TestCase):
    def test_reader_that_falls_behind_gets_every_byte(self):
        # 30 kB written while the reader reads nothing, more than the pseudo-terminal holds
        # (20 kB): fq-emu holds the rest and passes it on as the reader reads.
        line = load_fq_emu().PtyLine()
        self.addCleanup(os.close, line.master)
        reader = os.open(line.path, os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, reader)
        sent = bytes(range(256)) * 120
        line.write(sent)
        got = b""
        deadline = time.monotonic() + TIMEOUT_S
        while len(got) < len(sent) and time.monotonic() < deadline:
            if select.select([reader], [], [], 0.1)[0]:
                got += os.read(reader, 4096)
            line.write(b"")  # what was held, now that there is room
        self.assertEqual(got, sent)


if __name__ == "__main__":
    unittest.main()

"""A program that serves the controller's serial line on a pseudo-terminal (fq-sim --pty,
fq-emu), started for one test: its device opened like any serial port, frames read line by
line, button words written to its stdin. Every wait is bounded by a deadline and fails the
test with what was seen; none is used to judge timing."""
import fcntl
import os
import selectors
import signal
import struct
import subprocess
import sys
import time

from children import ending_with_test

TIMEOUT_S = 20.0  # bound for any single wait
MAX_FRAMES = 400  # about 40 s of 100 ms status frames: far beyond any wait here


class SerialDevice:
    def __init__(self, command, env=None):
        self.process = subprocess.Popen(ending_with_test(command), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.fd = None
        try:
            first = self._read_stdout_line()
            if not first.startswith(b"serial: /dev/pts/"):
                raise AssertionError(f"first stdout line is not the device: {first!r}")
            self.path = first.decode().split(" ", 1)[1].strip()
            self.open()
        except BaseException:
            self.close()
            raise

    def _read_stdout_line(self):
        return _read_line(self.process.stdout, "first stdout line", self.stderr)

    def read_stderr_line(self):
        """The program's next line on stderr, while it runs."""
        return _read_line(self.process.stderr, "stderr line", lambda: "").decode()

    def open(self):
        self.fd = os.open(self.path, os.O_RDWR | os.O_NOCTTY)

    def close_device(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def send(self, data):
        os.write(self.fd, data)

    def word(self, text):
        self.process.stdin.write(text.encode() + b"\n")
        self.process.stdin.flush()

    def read_frame(self, timeout=TIMEOUT_S):
        """The next line. Read a byte at a time, so that nothing past it is taken from the
        device: a test that closes the device after a frame leaves the rest unread."""
        deadline = time.monotonic() + timeout
        line = b""
        with selectors.DefaultSelector() as sel:
            sel.register(self.fd, selectors.EVENT_READ)
            while not line.endswith(b"\n"):
                if not sel.select(max(0.0, deadline - time.monotonic())):
                    raise TimeoutError(f"no complete frame within {timeout} s; have {line!r}")
                byte = os.read(self.fd, 1)
                if not byte:
                    raise ConnectionError(f"device closed; have {line!r}")
                line += byte
        return line

    def stop(self, sig=signal.SIGTERM):
        """Signals the program and returns its exit status and stderr."""
        self.process.send_signal(sig)
        if self.process.stdin.closed:
            self.process.stdin = None
        try:
            _, err = self.process.communicate(timeout=TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            _, err = self.process.communicate()
            raise AssertionError(f"did not end on signal {sig}: {err.decode()}")
        return self.process.returncode, err.decode()

    def stderr(self):
        if self.process.poll() is None:
            return "(still running)"
        return self.process.stderr.read().decode()

    def end_words(self):
        self.process.stdin.close()

    def close(self):
        """Ends the program as a user would, with SIGTERM, so that it can end what it started
        (fq-emu its emulator, which a SIGKILL would leave running); SIGKILL only if it does
        not end."""
        self.close_device()
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.process.kill()
        self.process.wait()
        for pipe in (self.process.stdin, self.process.stdout, self.process.stderr):
            if pipe is not None:
                pipe.close()


def _read_line(pipe, what, stderr):
    """The next line of one of the program's pipes, a byte at a time so that nothing past it
    is taken; stderr() says why if the pipe ends first."""
    line = b""
    deadline = time.monotonic() + TIMEOUT_S
    with selectors.DefaultSelector() as sel:
        sel.register(pipe, selectors.EVENT_READ)
        while not line.endswith(b"\n"):
            if not sel.select(max(0.0, deadline - time.monotonic())):
                raise TimeoutError(f"no {what} within {TIMEOUT_S} s; have {line!r}")
            byte = os.read(pipe.fileno(), 1)
            if not byte:
                raise ConnectionError(f"{what}: the pipe closed; have {line!r}: {stderr()}")
            line += byte
    return line


TIOCGEXCL = 0x80045440  # _IOR('T', 0x40, int): whether the terminal is exclusive
HOLDER = """
import fcntl, os, sys, termios
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
fcntl.ioctl(fd, termios.TIOCEXCL)
print("held", flush=True)
sys.stdin.read()
"""


def hold_exclusively(path):
    """A program that takes the device as quill does (a lock and TIOCEXCL) and keeps it until
    it is killed; returned once it holds it."""
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    if holder.stdout.readline() != b"held\n":
        holder.kill()
        raise AssertionError("the holder could not take the device")
    return holder


def exclusive(fd):
    flag = bytearray(4)
    fcntl.ioctl(fd, TIOCGEXCL, flag)
    return struct.unpack("i", flag)[0]


class DeviceCase:
    """Mixin for unittest cases: frames read from self.dev (anything with read_frame())."""

    def expect(self, wanted, allowed=()):
        """Reads frames until `wanted`; any other frame than those in `allowed` fails."""
        for _ in range(MAX_FRAMES):
            frame = self.dev.read_frame()
            if frame == wanted:
                return
            self.assertIn(frame, allowed, f"unexpected frame while waiting for {wanted!r}")
        self.fail(f"no {wanted!r} within {MAX_FRAMES} frames")

    def expect_killed_holders_flag_lifted(self):
        """A holder that is killed cannot lift TIOCEXCL, and a pseudo-terminal keeps the flag
        after the last close, so every later open but root's would be refused "busy": the
        program serving the device lifts it once the last program has closed it, and says
        so. Leaves the device open again."""
        self.dev.close_device()
        holder = hold_exclusively(self.dev.path)
        holder.kill()
        holder.communicate()
        self.assertIn("left it exclusive", self.dev.read_stderr_line())
        self.dev.open()
        self.assertEqual(exclusive(self.dev.fd), 0)

    def expect_steady(self, wanted, count=3):
        for _ in range(count):
            self.assertEqual(self.dev.read_frame(), wanted)

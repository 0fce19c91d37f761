"""fq-sim --pty started for a Controller: the controller's own firmware on the virtual board,
served on a pseudo-terminal, with the stop button driven from its stdin."""
from __future__ import annotations

import array
import fcntl
import os
import selectors
import shutil
import subprocess
import termios
import time
from pathlib import Path

from .errors import ConnectionLostError

START_BOUND_S = 10.0
WORD_BOUND_S = 5.0  # for fq-sim to take a button word from its stdin
WORD_POLL_S = 0.005


def find_fq_sim() -> str:
    """FQ_SIM from the environment, else fq-sim on PATH, else the checkout's host build."""
    named = os.environ.get("FQ_SIM")
    if named:
        return named
    on_path = shutil.which("fq-sim")
    if on_path:
        return on_path
    built = Path(__file__).resolve().parents[2] / "build" / "host" / "bin" / "fq-sim"
    if built.exists():
        return str(built)
    raise ConnectionLostError("fq-sim not found: set FQ_SIM, put it on PATH, or build the "
                              "checkout (cmake --preset host && cmake --build --preset host)")


class Simulator:
    def __init__(self, program: str | None = None, button_held: bool = False):
        command = [program or find_fq_sim(), "--pty"] + (["--button-held"] if button_held else [])
        # A session of its own: Ctrl-C in the terminal (or a notebook's interrupt) signals
        # this program's process group, and must reach the program, which stops the motion,
        # not fq-sim, whose end would take the port with it before the STOP is sent.
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, start_new_session=True)
        try:
            self.path = self._device_line()
        except BaseException:
            self.close()
            raise

    def _device_line(self) -> str:
        line = b""
        deadline = time.monotonic() + START_BOUND_S
        with selectors.DefaultSelector() as sel:
            sel.register(self.process.stdout, selectors.EVENT_READ)
            while not line.endswith(b"\n"):
                if not sel.select(max(0.0, deadline - time.monotonic())):
                    raise ConnectionLostError(f"fq-sim did not name its device: {line!r}")
                byte = os.read(self.process.stdout.fileno(), 1)
                if not byte:
                    raise ConnectionLostError(f"fq-sim ended: {self.process.stderr.read()!r}")
                line += byte
        if not line.startswith(b"serial: "):
            raise ConnectionLostError(f"fq-sim's first line is not its device: {line!r}")
        return line.decode().split(" ", 1)[1].strip()

    def button(self, word: str) -> None:
        """"press", "release" or "bounce": the stop button from now on. Returns once fq-sim
        has read the word: it applies a word at the moment it reads it, so two words read
        together (a press and its release) would be one instant, and the press would not
        count."""
        if word not in ("press", "release", "bounce"):
            raise ValueError(f"{word!r} is not press, release or bounce")
        self.process.stdin.write(word.encode() + b"\n")
        self.process.stdin.flush()
        deadline = time.monotonic() + WORD_BOUND_S
        while self._unread() > 0:
            if time.monotonic() >= deadline or self.process.poll() is not None:
                raise ConnectionLostError(f"fq-sim did not take the button word {word!r}")
            time.sleep(WORD_POLL_S)

    def _unread(self) -> int:
        """Bytes written to fq-sim's stdin that it has not read yet."""
        waiting = array.array("i", [0])
        fcntl.ioctl(self.process.stdin.fileno(), termios.FIONREAD, waiting)
        return waiting[0]

    def close(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for pipe in (self.process.stdin, self.process.stdout, self.process.stderr):
            if pipe is not None:
                pipe.close()

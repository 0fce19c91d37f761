"""Runs fen-quill.elf (FQ_IMAGE) in QEMU's b-l475e-iot01a machine for one test, with its
serial line, its pin inputs and its registers reachable from Python: the emulator of
tools/board_emulator.py, started and resumed, with frame reads bounded by a timeout."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
import board_emulator  # noqa: E402
from board_emulator import TIMEOUT_S  # noqa: E402,F401


def image_path():
    path = os.environ.get("FQ_IMAGE", "")
    if not os.path.isfile(path):
        raise RuntimeError(f"FQ_IMAGE does not name the board image: {path!r}")
    return path


class Emulator(board_emulator.Emulator):
    """One emulator instance running the board image; use as a context manager."""

    def __init__(self, button_released=True):
        super().__init__(image_path(), button_released)

    def send_line(self, text):
        self.serial.send(text.encode() + b"\n")

    def read_frame(self, timeout=TIMEOUT_S):
        return self.serial.read_line(timeout)

"""Runs fen-quill.elf (FQ_IMAGE) in QEMU's b-l475e-iot01a machine for one test, with its
serial line, its pin inputs and its registers reachable from Python: the emulator of
tools/emu/board_emulator.py, started and resumed, with frame reads bounded by a timeout."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "emu"))
import board_emulator  # noqa: E402
from board_emulator import TIMEOUT_S  # noqa: E402,F401


def image_path():
    path = os.environ.get("FQ_IMAGE", "")
    if not os.path.isfile(path):
        raise RuntimeError(f"FQ_IMAGE does not name the board image: {path!r}")
    return path


class Emulator(board_emulator.Emulator):
    """One emulator instance running the board image (FQ_IMAGE unless image is given); use as
    a context manager. With start_cpu False the CPU stays paused (sockets ready, button
    driven) until cont(): the bench paints the stack first."""

    def __init__(self, button_released=True, image=None, accel="tcg", extra_args=(),
                 start_cpu=True):
        super().__init__(image or image_path(), button_released, accel, extra_args)
        self.start_cpu = start_cpu

    def __enter__(self):
        try:
            self.start()
            self.connect_control()
            if self.start_cpu:
                self.resume()
        except BaseException:
            self.close()
            raise
        return self

    def cont(self):
        self.resume()

    def send_line(self, text):
        self.serial.send(text.encode() + b"\n")

    def read_frame(self, timeout=TIMEOUT_S):
        return self.serial.read_line(timeout)

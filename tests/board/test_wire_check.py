"""The wire check on both builds: the board's build of our wire format (the image
fen-quill-wire-check.elf, FQ_WIRE_CHECK_IMAGE) runs its cases in the emulator against newlib's
strtol, strtok and snprintf, the host program (FQ_WIRE_CHECK_HOST) runs the same cases against
glibc's. Each report counts the cases in which ours and the library differ; the two reports
must be the same byte for byte, so ours gives on the board what it gives on the host."""
import os
import subprocess
import unittest

from emulator import TIMEOUT_S, Emulator

END = b"end\n"
CLEAN = b"\nmismatches 0\nend\n"


def required_path(variable):
    path = os.environ.get(variable, "")
    if not os.path.isfile(path):
        raise RuntimeError(f"{variable} does not name a file: {path!r} (build the host preset "
                           "first for the host program)")
    return path


def board_report():
    with Emulator(image=required_path("FQ_WIRE_CHECK_IMAGE")) as emu:
        report = b""
        while not report.endswith(END):
            report += emu.serial.read_line(TIMEOUT_S)
        return report


class WireCheck(unittest.TestCase):
    def test_board_and_host_reports_are_the_same_and_clean(self):
        host = subprocess.run([required_path("FQ_WIRE_CHECK_HOST")], capture_output=True,
                              timeout=TIMEOUT_S * 3, check=False)
        board = board_report()
        self.assertTrue(host.stdout.endswith(CLEAN), host.stdout[-400:])
        self.assertEqual(host.returncode, 0)
        self.assertTrue(board.endswith(CLEAN), board[-400:])
        # Line by line first, so a difference shows where it is.
        self.assertEqual(board.decode("ascii").splitlines(), host.stdout.decode("ascii").splitlines())
        self.assertEqual(board, host.stdout)


if __name__ == "__main__":
    unittest.main()

"""quill against the board image in the emulator (quill --emulator starts fq-emu): hello,
status, and a motion kept alive past one lease to its time budget. Run by the board build's
ctest with the host build's quill; frames are checked byte for byte."""
import os
import signal
import sys
import unittest

from quill_support import TIMEOUT_S, read_line, run_quill, start_quill
from frames import BOOT, HELLO, status  # noqa: E402 (on the path quill_support sets)
from serial_device import SerialDevice  # noqa: E402

FQ_EMU = os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools", "emu", "fq-emu")

SKIPPED = 77  # ctest's skip status, when the host build has not made quill yet


class OnEmulator(unittest.TestCase):
    def test_hello_and_status(self):
        code, out, err = run_quill("--emulator", "hello", "--json")
        self.assertEqual((code, out.encode()), (0, HELLO), err)
        code, out, err = run_quill("--emulator", "status", "--json")
        self.assertEqual((code, out.encode()), (0, BOOT), err)

    def test_run_kept_alive_past_the_lease_ends_on_its_time_budget(self):
        # No cycle counter in the emulator: no pulses, so only the time budget (1500 ms, twice
        # the lease) can end it, and only if quill's KEEPs reach the image.
        code, out, err = run_quill("--emulator", "run", "1", "800", "400", "1500", "--json")
        self.assertEqual(code, 0, err)
        lines = out.splitlines(keepends=True)
        self.assertEqual(lines[-2].encode(), status(mode="HOLD", remaining=400, last=1,
                                                    reason="TIME_LIMIT"))
        self.assertIn('"reason":"TIME_LIMIT"', lines[-1])


class PortOwned(unittest.TestCase):
    def test_second_opener_of_fq_emus_device_is_busy_and_the_first_keeps_its_frames(self):
        device = SerialDevice([FQ_EMU, "--image", os.environ["FQ_IMAGE"]])
        self.addCleanup(device.close)
        device.close_device()
        first = start_quill("--port", device.path, "watch", "--json")
        self.addCleanup(first.kill)
        seen = read_line(first.stdout, '"reason":"BOOT"')
        code, out, err = run_quill("--port", device.path, "run", "1", "800", "10", "1000")
        self.assertEqual(code, 3, out + err)
        self.assertIn(f"port busy: {device.path} is in use by pid {first.pid} (quill)", err)
        seen += read_line(first.stdout, '"reason":"BOOT"')
        first.send_signal(signal.SIGINT)
        rest, _ = first.communicate(timeout=TIMEOUT_S)
        frames = [line.encode() for line in seen + rest.decode().splitlines(keepends=True)]
        self.assertEqual(frames, [BOOT] * len(frames), "the refused one sent something")


if __name__ == "__main__":
    if not os.access(os.environ.get("QUILL", ""), os.X_OK):
        print("quill is not built: build the host preset first (scripts/test does)")
        sys.exit(SKIPPED)
    unittest.main()

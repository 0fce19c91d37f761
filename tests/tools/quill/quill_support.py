"""Running the quill binary in tests, and the devices it talks to: fq-sim on a pty, a
scripted peer on a pty of the test's own, and a relay that holds a line back. Every wait is
bounded and fails the test with what was seen; none judges wall-clock timing."""
import os
import pty
import selectors
import subprocess
import sys
import threading
import time
import tty

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from children import ending_with_test  # noqa: E402
from serial_device import SerialDevice  # noqa: E402

TIMEOUT_S = 30.0  # bound for one quill run or one wait


def quill_path():
    return os.environ["QUILL"]


def run_quill(*args, env=None, stdin=b"", timeout=TIMEOUT_S):
    """Runs quill to its end with stdin given; returns (exit status, stdout, stderr) as text."""
    full_env = dict(os.environ, **(env or {}))
    done = subprocess.run(ending_with_test([quill_path(), *args]), capture_output=True,
                          timeout=timeout, env=full_env, input=stdin)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def start_quill(*args, env=None):
    return subprocess.Popen(ending_with_test([quill_path(), *args]), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                            env=dict(os.environ, **(env or {})))


def read_line(stream, want, timeout=TIMEOUT_S):
    """Lines of a running program's output until one containing `want`; returns them all."""
    seen = []
    deadline = time.monotonic() + timeout
    with selectors.DefaultSelector() as sel:
        sel.register(stream, selectors.EVENT_READ)
        line = b""
        while True:
            if not sel.select(max(0.0, deadline - time.monotonic())):
                raise AssertionError(f"no line with {want!r}; saw {seen!r}")
            byte = os.read(stream.fileno(), 1)
            if not byte:
                raise AssertionError(f"output ended before {want!r}; saw {seen!r}")
            line += byte
            if byte == b"\n":
                seen.append(line.decode())
                if want in seen[-1]:
                    return seen
                line = b""


class Sim:
    """fq-sim --pty for one test, its device left free for quill to open."""

    def __init__(self):
        self.device = SerialDevice([os.environ["FQ_SIM"], "--pty"])
        self.device.close_device()
        self.path = self.device.path

    def state(self):
        """The controller's state as a complete status frame read from its device now."""
        self.device.open()
        try:
            tty.setraw(self.device.fd)
            self.device.read_frame()  # may be the tail of a frame cut by opening
            return self.device.read_frame()
        finally:
            self.device.close_device()

    def close(self):
        self.device.close()


class Peer:
    """A controller stand-in on a pty of the test's own: quill opens `path`, the test writes
    frames to the master end and reads quill's lines from it."""

    def __init__(self):
        # The slave end stays open here (never read) so that the master does not report a
        # hang-up before quill has opened the path.
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.lines = []
        self._partial = b""

    def write(self, data):
        os.write(self.master, data)

    def poll_lines(self, timeout):
        """Reads what quill sent within timeout; returns the complete lines so far."""
        with selectors.DefaultSelector() as sel:
            sel.register(self.master, selectors.EVENT_READ)
            if sel.select(timeout):
                try:
                    self._partial += os.read(self.master, 4096)
                except OSError:
                    pass
        *complete, self._partial = self._partial.split(b"\n")
        self.lines += [c.decode() for c in complete]
        return self.lines

    def close(self):
        if self.master is not None:
            os.close(self.master)
            os.close(self.slave)
            self.master = None


class Relay(threading.Thread):
    """Passes bytes between quill (on a pty of its own) and a device, both ways, unchanged;
    before passing on a line from quill that starts with `hold`, it runs `before(line)` once
    (which may press the button and wait for frames to pass). The lines from quill are kept."""

    def __init__(self, device_fd, hold, before):
        super().__init__(daemon=True)
        self.peer = Peer()
        self.path = self.peer.path
        self.device_fd = device_fd
        self.hold = hold
        self.before = before
        self.held = False
        self.lines = []
        self.running = True
        self._partial = b""

    def run(self):
        with selectors.DefaultSelector() as sel:
            sel.register(self.peer.master, selectors.EVENT_READ, "quill")
            sel.register(self.device_fd, selectors.EVENT_READ, "device")
            while self.running:
                for key, _ in sel.select(0.05):
                    try:
                        data = os.read(key.fd, 4096)
                    except OSError:
                        return
                    if key.data == "device":
                        self._to_quill(data)
                    else:
                        self._from_quill(data)

    def _to_quill(self, data):
        os.write(self.peer.master, data)

    def _from_quill(self, data):
        self._partial += data
        *complete, self._partial = self._partial.split(b"\n")
        for line in complete:
            text = line.decode()
            self.lines.append(text)
            if text.startswith(self.hold) and not self.held:
                self.held = True
                self.before(text, self._pass_frames)
            os.write(self.device_fd, line + b"\n")

    def _pass_frames(self, until):
        """Passes frames on to quill (the relay thread is busy in `before`) until one for
        which until(frame) holds; returns that frame."""
        seen = b""
        deadline = time.monotonic() + TIMEOUT_S
        with selectors.DefaultSelector() as sel:
            sel.register(self.device_fd, selectors.EVENT_READ)
            while time.monotonic() < deadline:
                if not sel.select(max(0.0, deadline - time.monotonic())):
                    break
                byte = os.read(self.device_fd, 1)
                os.write(self.peer.master, byte)
                seen += byte
                if byte == b"\n":
                    if until(seen):
                        return seen
                    seen = b""
        raise AssertionError(f"the awaited frame never passed; last {seen!r}")

    def stop(self):
        self.running = False
        self.join(TIMEOUT_S)
        self.peer.close()

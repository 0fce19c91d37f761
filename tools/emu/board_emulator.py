"""The board image in QEMU's b-l475e-iot01a machine, started paused with its pin input, its
control and USART2's serial line on unix sockets: used by fq-emu and the emulator tests.

An Emulator starts its own QEMU paused (-S), with three unix sockets in a private temp dir:
qtest (drive PC13, read and write registers), QMP (start the CPU) and the serial line.
PC13 is driven and the serial line connected before the CPU starts, so the boot frame is seen
from its first byte. Every wait is for an event (a socket answer), bounded by a timeout.
"""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time

MACHINE = "b-l475e-iot01a"
TIMEOUT_S = 20.0  # bound for any single wait; the emulator normally answers in milliseconds


def find_emulator():
    """The emulator the provisioning script set up, or a system one with the machine."""
    candidates = [os.environ.get("FQ_QEMU")]
    cache = os.environ.get("FQ_EMULATOR_CACHE")
    if cache:
        candidates.append(os.path.join(cache, "qemu-system-arm"))
    candidates.append("/var/cache/fen-quill/qemu-system-arm")
    candidates.append(os.path.expanduser("~/.cache/fen-quill/qemu-system-arm"))
    candidates.append(shutil.which("qemu-system-arm"))
    for path in candidates:
        if path and os.access(path, os.X_OK) and _has_machine(path):
            return path
    raise RuntimeError(f"no qemu-system-arm with the {MACHINE} machine: run scripts/provision-emulator")


def _ending_with_parent(command):
    """The command run so that a parent that is killed (fq-emu, a test) takes the emulator
    with it instead of leaving it spinning a core: util-linux's setpriv sets the parent-death
    signal and then execs the emulator in its own process."""
    setpriv = shutil.which("setpriv")
    return [setpriv, "--pdeathsig", "KILL", "--", *command] if setpriv else command


def _has_machine(path):
    try:
        out = subprocess.run([path, "-machine", "help"], capture_output=True, text=True,
                             timeout=TIMEOUT_S).stdout
    except (OSError, subprocess.TimeoutExpired):
        return False
    return any(line.split()[:1] == [MACHINE] for line in out.splitlines())


class LineSocket:
    """A connected unix socket read line by line, each read bounded by a deadline."""

    def __init__(self, path, deadline):
        self.sock = _connect(path, deadline)
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data)

    def read_line(self, timeout=TIMEOUT_S):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            self.receive(deadline, f"no complete line within {timeout} s")
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line + b"\n"

    def receive(self, deadline, what):
        """Appends the next bytes that arrive to the buffer; `what` names the wait on timeout."""
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(f"{what}; have {self.buffer!r}")
            self.sock.settimeout(remaining)
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                continue
            if not chunk:
                raise ConnectionError(f"emulator closed the socket; have {self.buffer!r}")
            self.buffer += chunk
            return

    def close(self):
        self.sock.close()


def _connect(path, deadline):
    """QEMU creates its listening sockets shortly after it starts; retry until then."""
    while True:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(path)
            return sock
        except (FileNotFoundError, ConnectionRefusedError):
            sock.close()
            if time.monotonic() > deadline:
                raise TimeoutError(f"emulator socket {path} did not appear")
            time.sleep(0.01)  # polling for the socket file, not timing the firmware


class Emulator:
    """One emulator instance running `image`. start() leaves the CPU paused with the button
    driven and the serial line connected; resume() starts it. Also a context manager that
    does both."""

    def __init__(self, image, button_released=True, accel="tcg", extra_args=()):
        """extra_args are appended to the emulator's command line (the bench adds its
        instruction trace there)."""
        self.image = image
        self.button_released = button_released
        self.accel = accel
        self.extra_args = list(extra_args)
        self.qmp_ready = False
        self.dir = tempfile.mkdtemp(prefix="fq-emu-")
        self.process = None
        self.sockets = []

    def __enter__(self):
        try:
            self.start()
            self.resume()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _path(self, name):
        return os.path.join(self.dir, name)

    def start(self):
        qtest, qmp, serial = self._path("qtest"), self._path("qmp"), self._path("serial")
        self.log = open(self._path("qemu.log"), "wb")
        self.process = subprocess.Popen(_ending_with_parent(
            [find_emulator(), "-machine", MACHINE, "-display", "none", "-monitor", "none",
             "-accel", self.accel, "-S", "-kernel", self.image,
             "-qtest", f"unix:{qtest},server=on,wait=off", "-qtest-log", "/dev/null",
             "-qmp", f"unix:{qmp},server=on,wait=off",
             "-chardev", f"socket,id=s2,path={serial},server=on,wait=off",
             "-serial", "null", "-serial", "chardev:s2"] + self.extra_args),
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + TIMEOUT_S
        self.qtest = self._open(qtest, deadline)
        self.serial = self._open(serial, deadline)
        self.qmp = self._open(qmp, deadline)
        self.set_button(self.button_released)

    def connect_control(self):
        """Opens the QMP session (once); the CPU stays as it is."""
        if not self.qmp_ready:
            self._qmp_command("qmp_capabilities", greeting=True)
            self.qmp_ready = True

    def resume(self):
        """Starts (or resumes) the CPU."""
        self.connect_control()
        self._qmp_command("cont")

    def quit(self):
        """Ends the emulator cleanly, so whatever it logs is flushed and closed."""
        self.connect_control()
        try:
            self._qmp_command("quit")
        except ConnectionError:  # it may close the socket before its answer is read
            pass
        self.process.wait(timeout=TIMEOUT_S)

    def _open(self, path, deadline):
        sock = LineSocket(path, deadline)
        self.sockets.append(sock)
        return sock

    def _qmp_command(self, name, greeting=False):
        if greeting:
            json.loads(self.qmp.read_line())  # {"QMP": {...}}
        self.qmp.send(json.dumps({"execute": name}).encode() + b"\n")
        while True:  # asynchronous events may come before the answer
            reply = json.loads(self.qmp.read_line())
            if "return" in reply:
                return reply["return"]
            if "error" in reply:
                raise RuntimeError(f"QMP {name}: {reply['error']}")

    def _qtest(self, command):
        self.qtest.send(command.encode() + b"\n")
        reply = self.qtest.read_line().decode().split()
        if not reply or reply[0] != "OK":
            raise RuntimeError(f"qtest {command!r}: {reply}")
        return reply[1:]

    def set_button(self, high):
        """PC13 high = button released, low = pressed (external pull-up on the board)."""
        self._qtest(f"set_irq_in /machine/soc/gpioc unnamed-gpio-in 13 {1 if high else 0}")

    def readl(self, address):
        return int(self._qtest(f"readl 0x{address:08x}")[0], 16)

    def writel(self, address, value):
        self._qtest(f"writel 0x{address:08x} 0x{value:x}")

    def fill(self, address, size, byte):
        """Sets size bytes of memory from address to byte (memset through qtest)."""
        self._qtest(f"memset 0x{address:08x} {size} 0x{byte:02x}")

    def read(self, address, size):
        """size bytes of memory from address."""
        return bytes.fromhex(self._qtest(f"read 0x{address:08x} {size}")[0][2:])

    def log_tail(self, lines=10):
        try:
            with open(self._path("qemu.log"), "rb") as f:
                return b"\n".join(f.read().splitlines()[-lines:]).decode(errors="replace")
        except OSError:
            return ""

    def close(self):
        for sock in self.sockets:
            sock.close()
        if self.process is not None:
            self.process.kill()
            self.process.wait()
            self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

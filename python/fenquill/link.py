"""The byte link to a controller: what a Controller needs of one (Link), and the serial port
through pyserial (the board's ST-LINK port, or fq-sim's and fq-emu's pseudo-terminals), read
by one thread and written by any."""
from __future__ import annotations

import errno
import fcntl
import os
import select
import termios
import threading
from pathlib import Path
from typing import Protocol

import serial

from .errors import ConnectionLostError, PortBusyError

BAUD = 115200


class Link(Protocol):
    """The bytes to and from one controller. One thread reads, any thread writes; a link that
    fails or goes away raises ConnectionLostError."""

    port: str  # a name for messages

    def read(self, timeout_s: float) -> bytes:
        """What has arrived, waiting up to timeout_s for the first byte; b"" if nothing."""

    def write(self, data: bytes) -> None:
        """Sends data (whole lines) or raises ConnectionLostError."""

    def close(self) -> None:
        """Ends the link; reads and writes after it fail."""


class SerialLink:
    def __init__(self, port: str, exclusive: bool = True):
        self.port = port
        try:
            # Raw, 8N1, no flow control. `exclusive` locks the device (flock, as quill does)
            # against a second program, whose lines and reads would shred this one's frames.
            self._serial = serial.Serial(port, BAUD, timeout=0, write_timeout=1.0,
                                         exclusive=exclusive)
        except (serial.SerialException, OSError, ValueError) as error:
            if getattr(error, "errno", None) in (errno.EAGAIN, errno.EWOULDBLOCK, errno.EBUSY):
                raise PortBusyError(f"port busy: {port} is in use{port_holder(port)}; "
                                    "nothing was sent") from None
            raise ConnectionLostError(f"cannot open {port}: {error}") from None
        # TIOCEXCL as well, as quill sets it: a program that does not lock the device still
        # cannot open it while this link holds it (root is not stopped by it; the lock holds).
        self._exclusive = exclusive
        if exclusive:
            self._terminal_exclusive(termios.TIOCEXCL)
        self._write_lock = threading.Lock()
        self._closed = False

    def _terminal_exclusive(self, request: int) -> None:
        try:
            fcntl.ioctl(self._serial.fileno(), request)
        except OSError:
            pass

    def read(self, timeout_s: float) -> bytes:
        """What has arrived, waiting up to timeout_s for the first byte; b"" if nothing."""
        try:
            ready, _, _ = select.select([self._serial.fileno()], [], [], max(0.0, timeout_s))
            if not ready:
                return b""
            return self._serial.read(max(1, self._serial.in_waiting))
        except (serial.SerialException, OSError, TypeError, ValueError) as error:
            raise ConnectionLostError(f"{self.port}: {error}") from None

    def write(self, data: bytes) -> None:
        with self._write_lock:
            if self._closed:
                raise ConnectionLostError(f"{self.port} is closed")
            try:
                self._serial.write(data)
            except (serial.SerialException, OSError) as error:
                raise ConnectionLostError(f"{self.port}: {error}") from None

    def close(self) -> None:
        with self._write_lock:
            self._closed = True
        try:
            # A pseudo-terminal keeps TIOCEXCL after the last close: lift it for the next opener.
            if self._exclusive and self._serial.is_open:
                self._terminal_exclusive(termios.TIOCNXCL)
            self._serial.close()
        except (serial.SerialException, OSError):
            pass


def port_holder(port: str) -> str:
    """" by pid N (name)" for a process that has the device open, or "" if none is seen."""
    try:
        device = os.stat(port).st_rdev
    except OSError:
        return ""
    for fd_dir in Path("/proc").glob("[0-9]*/fd"):
        pid = int(fd_dir.parent.name)
        if pid == os.getpid():
            continue
        try:
            for fd in fd_dir.iterdir():
                if os.stat(fd).st_rdev == device:
                    name = (fd_dir.parent / "comm").read_text().strip()
                    return f" by pid {pid} ({name})"
        except OSError:
            continue
    return ""

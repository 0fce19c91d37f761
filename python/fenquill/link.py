"""The byte link to a controller: a serial port through pyserial (the board's ST-LINK port,
or fq-sim's and fq-emu's pseudo-terminals), read by one thread and written by any."""
from __future__ import annotations

import select
import threading

import serial

from .errors import ConnectionLostError

BAUD = 115200


class SerialLink:
    def __init__(self, port: str, exclusive: bool = True):
        self.port = port
        try:
            # Raw, 8N1, no flow control. `exclusive` locks the device against a second program,
            # whose lines and reads would shred this one's frames.
            self._serial = serial.Serial(port, BAUD, timeout=0, write_timeout=1.0,
                                         exclusive=exclusive)
        except (serial.SerialException, OSError, ValueError) as error:
            raise ConnectionLostError(f"cannot open {port}: {error}") from None
        self._write_lock = threading.Lock()
        self._closed = False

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
            self._serial.close()
        except (serial.SerialException, OSError):
            pass

"""quill serve in front of a port: the records by which a running server says which ports it
owns (docs/api.md), and the connection to its API over the Unix socket, one JSON message a
line in each direction. Standard library only.

A record is a file serve-PID-AXIS.json in $XDG_RUNTIME_DIR/fen-quill (/tmp/fen-quill-UID where
XDG_RUNTIME_DIR is not set), a directory only its user may enter. A record whose pid has gone
is ignored and removed, with its socket."""
from __future__ import annotations

import json
import os
import select
import socket
import stat
import threading
from dataclasses import dataclass
from pathlib import Path

from .errors import ConnectionLostError

RECORD_VERSION = 1
LONGEST_MESSAGE = 1 << 20  # beyond this a line is not the server's
SEND_BOUND_S = 1.0  # a server that takes in nothing for this long is taken for gone


@dataclass(frozen=True)
class ServeRecord:
    pid: int
    socket: str  # the API's Unix socket
    http: str  # "127.0.0.1:8765", or "" without a page
    axis: int  # the port's index on that server
    name: str  # as the server shows it
    port: str  # the port as the server opened it
    real_path: str  # its real path
    serial_number: str  # of a USB board, else ""

    def __str__(self):
        return f"quill serve pid {self.pid}"


def records_dir() -> Path:
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    if runtime.startswith("/"):
        return Path(runtime) / "fen-quill"
    return Path(f"/tmp/fen-quill-{os.getuid()}")


def _checked_dir() -> Path | None:
    """The records' directory, None if there is none. One that is not this user's alone is
    refused: whoever made it could point us at a server of theirs."""
    path = records_dir()
    try:
        made = path.lstat()
    except FileNotFoundError:
        return None
    except OSError as error:
        raise ConnectionLostError(f"cannot read {path}: {error}") from None
    if not stat.S_ISDIR(made.st_mode) or made.st_uid != os.getuid() or made.st_mode & 0o077:
        raise ConnectionLostError(f"{path} is not a directory of this user's that only this "
                                  "user may enter; remove it")
    return path


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return pid > 0


def _read_record(path: Path) -> ServeRecord | None:
    try:
        j = json.loads(path.read_text(encoding="utf-8"))
        if not isinstance(j, dict) or j.get("version") != RECORD_VERSION:
            return None
        record = ServeRecord(j["pid"], j["socket"], j["http"], j["axis"], j["name"], j["port"],
                             j["realPath"], j["serialNumber"])
    except (OSError, ValueError, KeyError, TypeError):
        return None
    texts = (record.socket, record.http, record.name, record.port, record.real_path,
             record.serial_number)
    numbers = (record.pid, record.axis)
    if not all(isinstance(t, str) for t in texts) or not all(
            isinstance(n, int) and not isinstance(n, bool) and n >= 0 for n in numbers):
        return None
    return record


def serve_records() -> list[ServeRecord]:
    """The records of running servers; those of servers that have gone are removed."""
    directory = _checked_dir()
    if directory is None:
        return []
    found = []
    for path in sorted(directory.glob("serve-*.json")):
        record = _read_record(path)
        if record is None:
            continue
        if not _alive(record.pid):  # its server was killed before it could clean up
            for gone in (path, Path(record.socket)):
                try:
                    gone.unlink()
                except OSError:
                    pass
            continue
        found.append(record)
    return found


def serve_owning(port: str | None = None, serial_number: str | None = None
                 ) -> ServeRecord | None:
    """The running server that owns this port (compared by real path), or the USB board with
    this serial number; None if none does."""
    wanted = os.path.realpath(port) if port else None
    for record in serve_records():
        if wanted is not None and record.real_path == wanted:
            return record
        if serial_number and record.serial_number == serial_number:
            return record
    return None


class ServeConnection:
    """The API's socket: whole messages out from any thread, whole messages in for one
    reader. A Link in shape (port, write, close), so a Controller can own it."""

    def __init__(self, record: ServeRecord):
        self.record = record
        self.port = f"{record.port} via {record}"
        self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._socket.settimeout(SEND_BOUND_S)
        try:
            self._socket.connect(record.socket)
        except OSError as error:
            self._socket.close()
            raise ConnectionLostError(f"cannot reach {record} at {record.socket}: "
                                      f"{error}") from None
        self._write_lock = threading.Lock()
        self._received = b""
        self._closed = False

    def write(self, data: bytes) -> None:
        with self._write_lock:
            if self._closed:
                raise ConnectionLostError(f"{self.port}: closed")
            try:
                self._socket.sendall(data)
            except OSError as error:  # a timeout too: the server takes nothing in
                raise ConnectionLostError(f"{self.record} has gone: {error}") from None

    def read_messages(self, timeout_s: float) -> list[dict]:
        """The whole messages that have come, waiting up to timeout_s for the first bytes."""
        try:
            ready, _, _ = select.select([self._socket], [], [], max(0.0, timeout_s))
            data = self._socket.recv(65536) if ready else None
        except (OSError, ValueError) as error:
            raise ConnectionLostError(f"{self.record}: {error}") from None
        if data == b"":
            raise ConnectionLostError(f"{self.record} has gone")
        self._received += data or b""
        *lines, self._received = self._received.split(b"\n")
        if len(self._received) > LONGEST_MESSAGE:
            raise ConnectionLostError(f"{self.record} sent a line longer than any message")
        messages = []
        for line in lines:
            try:
                message = json.loads(line)
            except ValueError:
                message = None
            if not isinstance(message, dict):
                raise ConnectionLostError(f"{self.record} sent a line that is not one of its "
                                          f"messages: {line[:200]!r}")
            messages.append(message)
        return messages

    def close(self) -> None:
        with self._write_lock:
            self._closed = True
        try:
            self._socket.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._socket.close()

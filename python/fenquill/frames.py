"""The controller's two frames, read strictly: a line that is not exactly a hello frame or a
status frame is refused with ProtocolError, never guessed at."""
from __future__ import annotations

import json
from dataclasses import dataclass, field

from .errors import ProtocolError

PROTOCOL = 3

MODES = {
    "RELEASED": "driver off",
    "HOLD": "driver on, holding",
    "JOG": "running (RUN)",
    "LOAD": "running (LOAD)",
}

REASONS = {
    "BOOT": "controller started",
    "RELEASED": "driver released",
    "STALE_ID": "id not above the last one used",
    "BUSY_OR_BUTTON": "a motion runs or the stop button is held",
    "TRAVEL_LIMIT": "travel limit reached",
    "STARTED": "motion started",
    "LEASE_EXPIRED": "lease lapsed: no KEEP within 750 ms",
    "TIME_LIMIT": "time budget used up",
    "PULSE_LIMIT": "step budget used up",
    "BUTTON_STOP": "stopped by the stop button",
    "BAD_COMMAND": "line malformed or not allowed now",
    "CONNECTED": "motion ended by HELLO",
    "STOPPED": "stopped by STOP",
    "REFERENCE_SET": "origin set",
    "CONFIGURED": "travel limit set",
    "SERIAL_ERROR": "motion ended by a receive error",
}

INT32 = (-(2**31), 2**31 - 1)
UINT32 = (0, 2**32 - 1)

# Key -> range of an integer value, or None for a string. Order as the controller sends them.
STATUS_KEYS = {
    "type": None, "protocol": INT32, "mode": None, "position": INT32, "origin": INT32,
    "limit": INT32, "rate": UINT32, "current": UINT32, "remaining": UINT32,
    "motion": UINT32, "last": UINT32, "reason": None,
}
HELLO_KEYS = {"type": None, "protocol": INT32, "firmware": None}


@dataclass(frozen=True)
class Hello:
    firmware: str
    protocol: int = PROTOCOL
    line: bytes = field(default=b"", compare=False, repr=False)  # as received, no line feed
    time: float = field(default=0.0, compare=False, repr=False)  # host wall clock, time.time()
    monotonic: float = field(default=0.0, compare=False, repr=False)  # time.monotonic()


@dataclass(frozen=True)
class Status:
    mode: str
    position: int
    origin: int
    limit: int
    rate: int
    current: int
    remaining: int
    motion: int
    last: int
    reason: str
    protocol: int = PROTOCOL
    line: bytes = field(default=b"", compare=False, repr=False)
    time: float = field(default=0.0, compare=False, repr=False)
    monotonic: float = field(default=0.0, compare=False, repr=False)

    @property
    def moving(self) -> bool:
        return self.mode in ("JOG", "LOAD")

    @property
    def meaning(self) -> str:
        """The reason word in words a person reads."""
        return REASONS[self.reason]


def _unique_keys(pairs):
    seen = {}
    for key, value in pairs:
        if key in seen:
            raise ValueError(f'the key "{key}" appears twice')
        seen[key] = value
    return seen


def _refuse_constant(name):
    raise ValueError(f"{name} is not a JSON number")


def _object(line: bytes) -> dict:
    try:
        text = line.decode("utf-8")
        value = json.loads(text, object_pairs_hook=_unique_keys, parse_constant=_refuse_constant)
    except (UnicodeDecodeError, ValueError) as error:
        raise ProtocolError(f"not a frame: {error}", line) from None
    if not isinstance(value, dict):
        raise ProtocolError("not a JSON object", line)
    for inner in value.values():
        if isinstance(inner, (dict, list)):
            raise ProtocolError("a value is not a plain string or integer", line)
    return value


def _check(obj: dict, keys: dict, line: bytes) -> None:
    for key in obj:
        if key not in keys:
            raise ProtocolError(f'unknown key "{key}"', line)
    for key, bounds in keys.items():
        if key not in obj:
            raise ProtocolError(f'missing key "{key}"', line)
        value = obj[key]
        if bounds is None:
            if not isinstance(value, str):
                raise ProtocolError(f'"{key}" is not a string', line)
        elif not isinstance(value, int) or isinstance(value, bool):
            raise ProtocolError(f'"{key}" is not an integer', line)
        elif not bounds[0] <= value <= bounds[1]:
            raise ProtocolError(f'"{key}" is out of range', line)


def parse_frame(line: bytes, time: float = 0.0, monotonic: float = 0.0) -> Hello | Status:
    """One received line, without its line feed, as a Hello or a Status."""
    obj = _object(line)
    kind = obj.get("type")
    if kind not in ("hello", "status"):
        raise ProtocolError("unknown frame type", line)
    keys = HELLO_KEYS if kind == "hello" else STATUS_KEYS
    _check(obj, keys, line)
    if obj["protocol"] != PROTOCOL:
        raise ProtocolError(f"protocol version is not {PROTOCOL}", line)
    del obj["type"]
    if kind == "hello":
        return Hello(**obj, line=line, time=time, monotonic=monotonic)
    if obj["mode"] not in MODES:
        raise ProtocolError("unknown mode", line)
    if obj["reason"] not in REASONS:
        raise ProtocolError("unknown reason word", line)
    return Status(**obj, line=line, time=time, monotonic=monotonic)


def format_status(status: Status) -> bytes:
    """The line the controller sends for these values, without its line feed."""
    fields = [f'"type":"status","protocol":{status.protocol}']
    for key in list(STATUS_KEYS)[2:]:
        value = getattr(status, key)
        fields.append(f'"{key}":"{value}"' if isinstance(value, str) else f'"{key}":{value}')
    return ("{" + ",".join(fields) + "}").encode()

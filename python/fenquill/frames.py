"""The controller's two frames, read strictly: a line that is not exactly a hello frame or a
status frame is refused with ProtocolError, never guessed at."""
from __future__ import annotations

import json
from dataclasses import dataclass, field

from .errors import ProtocolError
from .protocol import (HELLO_KEYS, LIMIT_STEPS, LOAD_RATE_HZ, LONGEST_FRAME_BYTES, MAX_ID,
                       MODES, MOVING_MODES, PROTOCOL, REASONS, RUN_RATE_HZ, STATUS_KEYS, STEPS)

# What the controller can report: positions and origins within the widest travel limit, the
# rate within RUN's, the pulses left within a step budget, ids within the wire's.
POSITION_RANGE = (-LIMIT_STEPS[1], LIMIT_STEPS[1])
RATE_RANGE = (0, RUN_RATE_HZ[1])
ID_RANGE = (0, MAX_ID)
NUMBER_RANGES = {
    "position": POSITION_RANGE, "origin": POSITION_RANGE, "limit": LIMIT_STEPS,
    "rate": RATE_RANGE, "current": RATE_RANGE, "remaining": (0, STEPS[1]),
    "motion": ID_RANGE, "last": ID_RANGE,
}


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
        return self.mode in MOVING_MODES

    @property
    def shown_position(self) -> int:
        """The position counted from the reported origin: what every front end shows and what
        goto takes (position is the controller's own count, around which the limit lies)."""
        return self.position - self.origin

    @property
    def meaning(self) -> str:
        """The reason word in words a person reads."""
        return REASONS[self.reason]


def _check_text(line: bytes) -> None:
    """What the controller writes, checked on the bytes before any JSON parser sees them: no
    longer than a frame, printable ASCII only, no "-0" (which a parser reads as 0), and one flat
    object (no array, no object inside it)."""
    if len(line) + 1 > LONGEST_FRAME_BYTES:  # the line comes without its line feed
        raise ProtocolError("longer than any frame", line)
    depth = 0
    in_string = escaped = False
    for i, c in enumerate(line):
        if not 0x20 <= c < 0x7F:
            raise ProtocolError("not printable ASCII", line)
        if escaped:
            escaped = False
        elif in_string:
            escaped = c == 0x5C  # backslash
            in_string = c != 0x22  # double quote
        elif c == 0x22:
            in_string = True
        elif c == 0x2D and line[i + 1:i + 2] == b"0":  # "-0"
            raise ProtocolError('"-0" is not a number the controller writes', line)
        elif c in b"[]" or (c == 0x7B and depth > 0):  # [ ] or an inner {
            raise ProtocolError("not one flat JSON object", line)
        elif c in b"{}":
            depth += 1 if c == 0x7B else -1


def _refuse_constant(name):
    raise ValueError(f"{name} is not a JSON number")


def _object(line: bytes) -> tuple[dict, list[str]]:
    """The line as a JSON object and its keys in the order they came; a repeated key is
    refused (a dict would silently keep the last one)."""
    try:
        value = json.loads(line.decode("ascii"), object_pairs_hook=list,
                           parse_constant=_refuse_constant)
    except ValueError as error:
        raise ProtocolError(f"not valid JSON: {error}", line) from None
    if not isinstance(value, list):
        raise ProtocolError("not a JSON object", line)
    keys = [key for key, _ in value]
    if len(set(keys)) != len(keys):
        raise ProtocolError("a key appears twice", line)
    return dict(value), keys


def _require_keys(keys: list[str], wanted: tuple[str, ...], line: bytes) -> None:
    """Exactly these keys, in this order."""
    for key in keys:
        if key not in wanted:
            raise ProtocolError(f'unknown key "{key}"', line)
    for key in wanted:
        if key not in keys:
            raise ProtocolError(f'missing key "{key}"', line)
    if tuple(keys) != wanted:
        raise ProtocolError("the keys are not in the controller's order", line)


def _text(obj: dict, key: str, line: bytes) -> str:
    if not isinstance(obj[key], str):
        raise ProtocolError(f'"{key}" is not a string', line)
    return obj[key]


def _integer(obj: dict, key: str, line: bytes) -> int:
    """An integer within what the controller can report; floats, booleans and strings are
    refused."""
    value = obj[key]
    if not isinstance(value, int) or isinstance(value, bool):
        raise ProtocolError(f'"{key}" is not an integer', line)
    low, high = NUMBER_RANGES[key]
    if not low <= value <= high:
        raise ProtocolError(f'"{key}" is out of range', line)
    return value


def _hello(obj: dict, keys: list[str], line: bytes, time: float, monotonic: float) -> Hello:
    _require_keys(keys, HELLO_KEYS, line)
    firmware = _text(obj, "firmware", line)
    # Escapes can spell control characters the line itself may not hold.
    if not firmware or not all(" " <= c <= "~" for c in firmware):
        raise ProtocolError("the firmware word is not printable ASCII", line)
    return Hello(firmware, line=line, time=time, monotonic=monotonic)


def _check_consistent(s: Status, line: bytes) -> None:
    """What holds in every frame the controller formats: a motion runs exactly when the mode
    says so, under an id it has consumed, at a rate in use between 1 and the rate asked for."""
    if s.moving:
        fine = (1 <= s.motion <= s.last and 1 <= s.current <= s.rate
                and (s.mode != "LOAD" or s.rate <= LOAD_RATE_HZ[1]))
    else:
        fine = s.motion == 0 and s.rate == 0 and s.current == 0
    if not fine:
        raise ProtocolError("the motion's values do not fit its mode", line)
    if not -s.limit <= s.position <= s.limit:
        raise ProtocolError('"position" is outside the travel limit', line)


def _status(obj: dict, keys: list[str], line: bytes, time: float, monotonic: float) -> Status:
    _require_keys(keys, STATUS_KEYS, line)
    mode = _text(obj, "mode", line)
    if mode not in MODES:
        raise ProtocolError("unknown mode", line)
    numbers = {key: _integer(obj, key, line) for key in NUMBER_RANGES}
    reason = _text(obj, "reason", line)
    if reason not in REASONS:
        raise ProtocolError("unknown reason word", line)
    status = Status(mode=mode, reason=reason, line=line, time=time, monotonic=monotonic,
                    **numbers)
    _check_consistent(status, line)
    return status


def parse_frame(line: bytes, time: float = 0.0, monotonic: float = 0.0) -> Hello | Status:
    """One received line, without its line feed, as a Hello or a Status. ProtocolError, with
    the line, for anything that is not exactly one of the controller's two frames."""
    _check_text(line)
    obj, keys = _object(line)
    if "type" not in obj:
        raise ProtocolError('missing key "type"', line)
    kind = _text(obj, "type", line)
    if kind not in ("hello", "status"):
        raise ProtocolError("unknown frame type", line)
    if "protocol" not in obj:
        raise ProtocolError('missing key "protocol"', line)
    protocol = obj["protocol"]
    if not isinstance(protocol, int) or isinstance(protocol, bool) or protocol != PROTOCOL:
        raise ProtocolError(f"protocol version is not {PROTOCOL}", line)
    if kind == "hello":
        return _hello(obj, keys, line, time, monotonic)
    return _status(obj, keys, line, time, monotonic)


def format_status(status: Status) -> bytes:
    """The line the controller sends for these values, without its line feed."""
    fields = [f'"type":"status","protocol":{status.protocol}']
    for key in list(STATUS_KEYS)[2:]:
        value = getattr(status, key)
        fields.append(f'"{key}":"{value}"' if isinstance(value, str) else f'"{key}":{value}')
    return ("{" + ",".join(fields) + "}").encode()

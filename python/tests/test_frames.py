"""Frames read strictly: the two frames the controller sends are read to the byte, and every
near miss is refused with the line, never guessed at."""
import pytest

from fenquill import Hello, ProtocolError, Status, format_status, parse_frame

STARTED = (b'{"type":"status","protocol":3,"mode":"JOG","position":135,"origin":0,"limit":2000,'
           b'"rate":800,"current":525,"remaining":265,"motion":1,"last":1,"reason":"STARTED"}')
HELLO = b'{"type":"hello","protocol":3,"firmware":"fen-quill-3"}'


def test_the_two_frames_are_read_to_the_byte():
    status = parse_frame(STARTED)
    assert status == Status("JOG", 135, 0, 2000, 800, 525, 265, 1, 1, "STARTED")
    assert status.moving and format_status(status) == STARTED
    assert parse_frame(HELLO) == Hello("fen-quill-3")


def swap(old: bytes, new: bytes) -> bytes:
    assert old in STARTED
    return STARTED.replace(old, new)


NEAR_MISSES = [
    ("not_json", b"garbage"),
    ("not_an_object", b"[1,2]"),
    ("empty", b""),
    ("missing_key", swap(b',"origin":0', b"")),
    ("unknown_key", STARTED[:-1] + b',"speed":1}'),
    ("repeated_key", STARTED[:-1] + b',"last":2}'),
    ("string_for_number", swap(b'"position":135', b'"position":"135"')),
    ("true_for_number", swap(b'"motion":1', b'"motion":true')),
    ("fraction", swap(b'"rate":800', b'"rate":800.0')),
    ("nested", swap(b'"origin":0', b'"origin":{"x":0}')),
    ("negative_unsigned", swap(b'"remaining":265', b'"remaining":-1')),
    ("past_int32", swap(b'"position":135', b'"position":2147483648')),
    ("past_uint32", swap(b'"last":1', b'"last":4294967296')),
    ("not_a_number_constant", swap(b'"current":525', b'"current":NaN')),
    ("other_protocol", swap(b'"protocol":3', b'"protocol":4')),
    ("unknown_mode", swap(b'"JOG"', b'"RUN"')),
    ("lower_case_reason", swap(b'"STARTED"', b'"started"')),
    ("unknown_type", swap(b'"status"', b'"state"')),
    ("not_utf8", swap(b'"STARTED"', b'"STAR\xffTED"')),
    ("hello_without_firmware", b'{"type":"hello","protocol":3}'),
]


@pytest.mark.parametrize("line", [pytest.param(line, id=name) for name, line in NEAR_MISSES])
def test_near_misses_are_refused_with_the_line(line):
    with pytest.raises(ProtocolError) as raised:
        parse_frame(line)
    assert raised.value.line == line and raised.value.frame == line

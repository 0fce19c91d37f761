"""The controller's frames, byte for byte, as the Python tests expect them."""

# One 10-bit character on the serial line, in us: USART2's divisor at 80 MHz is
# (80000000 + 115200 / 2) // 115200 = 694 clocks a bit.
CHAR_US = 10 * 694 / 80


def status(mode="RELEASED", position=0, limit=2000, rate=0, current=0, remaining=0, motion=0,
           last=0, reason="BOOT"):
    return (f'{{"type":"status","protocol":3,"mode":"{mode}","position":{position},"origin":0,'
            f'"limit":{limit},"rate":{rate},"current":{current},"remaining":{remaining},'
            f'"motion":{motion},"last":{last},"reason":"{reason}"}}\n').encode()


BOOT = status()
HELLO = b'{"type":"hello","protocol":3,"firmware":"fen-quill-3"}\n'

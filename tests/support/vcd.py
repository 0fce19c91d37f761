"""Value change dumps of the pins, as fq-sim --vcd writes them, read for the tests."""
import re


def read_vcd(text):
    """Timescale in us, every timestamp in order, and each signal's (time us, level) changes."""
    ids, changes, times = {}, {}, []
    scale = re.search(r"\$timescale\s+(\d+)\s*(ps|ns|us|ms)\s+\$end", text)
    unit_us = {"ps": 1e-6, "ns": 1e-3, "us": 1, "ms": 1000}[scale.group(2)]
    timescale_us = int(scale.group(1)) * unit_us
    for m in re.finditer(r"\$var wire 1 (\S+) (\S+) \$end", text):
        ids[m.group(1)] = m.group(2)
        changes[m.group(2)] = []
    body = text.split("$enddefinitions $end", 1)[1]
    now = 0
    for token in body.split():
        if token.startswith("#"):
            now = int(token[1:])
            times.append(now)
        elif token[0] in "01" and token[1:] in ids:
            changes[ids[token[1:]]].append((now * timescale_us, int(token[0])))
    return {"timescale_us": timescale_us, "changes": changes, "times": times}


def pulses(changes):
    """Rising edge times and pulse widths (us) of a signal that starts low."""
    rises, widths, level = [], [], 0
    for t, value in changes:
        if value == level:
            continue
        if value == 1:
            rises.append(t)
        else:
            widths.append(t - rises[-1])
        level = value
    return rises, widths

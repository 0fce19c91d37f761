"""The controller's protocol as fenquill knows it: the command words and their ranges, the
reason words with what they mean, the modes, the frames' keys, the bounds of every wait and
how a motion is paced. Every other module takes its facts from here; the package's tests
check them against the checkout's tests/scenarios/protocol_facts.json, which the C++ client's
tests read too."""
from __future__ import annotations

PROTOCOL = 3

# Ids are positive and at most this on the wire: the largest number the controller reads.
MAX_ID = 2147483647

# The values each command line takes after its word, in order.
COMMANDS = {
    "HELLO": (),
    "STATUS": (),
    "KEEP": ("id",),
    "STOP": ("id",),
    "RUN": ("id", "direction", "run_rate_hz", "steps", "budget_ms"),
    "LOAD": ("id", "direction", "load_rate_hz", "steps", "budget_ms"),
    "RELEASE": ("id",),
    "ZERO": ("id",),
    "LIMIT": ("id", "limit_steps"),
}
DIRECTIONS = (1, -1)

# Accepted ranges, inclusive at both ends.
ID = (1, MAX_ID)
RUN_RATE_HZ = (1, 2000)
LOAD_RATE_HZ = (1, 50)
STEPS = (1, 20000)
DURATION_MS = (100, 30000)
LIMIT_STEPS = (1, 20000)

# The sixteen reason words in the controller's order, each with what it means, in the words
# every front end shows a person.
REASONS = {
    "BOOT": "controller started",
    "RELEASED": "driver released",
    "STALE_ID": "id not above the last one used",
    "BUSY_OR_BUTTON": "the stop button is held, or a motion runs",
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

# The modes in the order of their values 0 to 3, with what they mean; a motion runs in the last
# two.
MODES = {
    "RELEASED": "driver off",
    "HOLD": "driver on, holding",
    "JOG": "running (RUN)",
    "LOAD": "running (LOAD)",
}
MOVING_MODES = ("JOG", "LOAD")

# The keys of each frame, in the order the controller writes them.
STATUS_KEYS = ("type", "protocol", "mode", "position", "origin", "limit", "rate", "current",
               "remaining", "motion", "last", "reason")
HELLO_KEYS = ("type", "protocol", "firmware")

# The longest command line the controller takes (its line feed not counted), and the longest
# frame it sends (its line feed counted): a longer line is not a frame.
LONGEST_LINE_CHARS = 95
LONGEST_FRAME_BYTES = 239

# Bounds of every wait, the lease and its renewal, in seconds.
STATUS_BOUND_S = 0.5  # between status frames
ANSWER_BOUND_S = 0.5  # a line to the frame answering it
HELLO_BOUND_S = 1.0  # HELLO to its hello frame
LEASE_S = 0.75  # the controller's lease
KEEP_EVERY_S = 0.25  # KEEP while a motion runs
# A motion must show its end by its time budget (counted from its start line) plus this; a
# controller whose frames still show it running then is not believed. The end frame is owed
# within about 45 ms; the rest is room for a host or a simulator that falls behind.
END_MARGIN_S = 1.0

# How the controller paces a motion: the first pulse rises FIRST_PULSE_US after acceptance; the
# rate starts at RAMP_START_HZ (or at the rate asked, if lower) and gains RAMP_HZ_PER_MS each
# millisecond. A pulse's high time plus the loop pass that ends it, rounded up, is
# PULSE_HIGH_US for planning.
FIRST_PULSE_US = 10000
RAMP_START_HZ = 25
RAMP_HZ_PER_MS = 1
PULSE_HIGH_US = 12

# A computed time budget is the estimate plus a quarter plus 100 ms; a goto without a rate
# runs at 800 Hz.
BUDGET_MARGIN_PERCENT = 25
BUDGET_MARGIN_MS = 100
DEFAULT_RATE_HZ = 800

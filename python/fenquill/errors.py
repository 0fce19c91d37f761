"""One exception per cause. Each carries the frame that showed it (`frame`: a Status, a
Hello, or for a protocol error the line as received), or None where no frame did."""
from __future__ import annotations

import builtins


class FenquillError(Exception):
    def __init__(self, message, frame=None):
        super().__init__(message)
        self.frame = frame
        self.walk = None  # raised out of goto(): how its walk ended (a fenquill.Walk)


class ArgumentError(FenquillError, ValueError):
    """A value outside what the controller accepts; nothing was sent."""


class RefusedError(FenquillError):
    """The controller refused the line: `reason` is its word ("BUSY_OR_BUTTON", ...)."""

    def __init__(self, message, frame=None, reason=""):
        super().__init__(message, frame)
        self.reason = reason


class MotionEndedError(FenquillError):
    """The motion ended other than on its budgets or by this program's stop. `result` is the
    end (reason word, position, elapsed)."""

    def __init__(self, message, frame=None, result=None):
        super().__init__(message, frame)
        self.result = result
        self.reason = result.reason if result is not None else ""


class LeaseExpiredError(MotionEndedError):
    """The controller ended the motion: no KEEP within 750 ms."""


class TravelLimitError(MotionEndedError):
    """The next step would have left the travel limit."""


class ButtonStopError(MotionEndedError):
    """The stop button was pressed."""


class ConnectionLostError(FenquillError):
    """The port failed, went away, or could not be opened."""


class PortBusyError(ConnectionLostError):
    """Another program has the port open (and locked); nothing was sent."""


class ProtocolError(FenquillError):
    """A received line that is not one of the controller's frames; `line` is it as received."""

    def __init__(self, problem, line: bytes):
        super().__init__(f"{problem}: {line[:200]!r}", line)
        self.problem = problem
        self.line = line


class TimeoutError(FenquillError, builtins.TimeoutError):
    """A bounded wait ran out. `bound_ms` is the bound; `kind` is "hello", "status" (no status
    frame came) or "answer" (frames came, none answered the line)."""

    def __init__(self, message, frame=None, kind="status", bound_ms=0):
        super().__init__(message, frame)
        self.kind = kind
        self.bound_ms = bound_ms

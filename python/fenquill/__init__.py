"""Python access to a fen-quill stepper controller.

    from fenquill import Controller
    with Controller.sim() as axis:          # or Controller.open("/dev/ttyACM0")
        print(axis.move(1, 800, 400, 5000))
"""
from .commands import MotionRequest
from .controller import Controller, Motion, MoveResult, Progress, Walk
from .errors import (ArgumentError, ButtonStopError, ConnectionLostError, FenquillError,
                     LeaseExpiredError, MotionEndedError, PortBusyError, ProtocolError,
                     RefusedError, TimeoutError, TravelLimitError)
from .frames import Hello, Status, format_status, parse_frame
from .link import Link
from .plan import PlanRefusedError
from .ports import PortInfo, find_ports

__version__ = "0.1.0"

__all__ = [
    "ArgumentError", "ButtonStopError", "ConnectionLostError", "Controller", "FenquillError",
    "Hello", "LeaseExpiredError", "Link", "Motion", "MotionEndedError", "MotionRequest",
    "MoveResult", "PlanRefusedError", "PortBusyError", "PortInfo", "Progress", "ProtocolError",
    "RefusedError", "Status", "TimeoutError", "TravelLimitError", "Walk", "find_ports",
    "format_status", "parse_frame",
]

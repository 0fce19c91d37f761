"""Python access to a fen-quill stepper controller.

    from fenquill import Controller
    with Controller.sim() as axis:          # or Controller.open("/dev/ttyACM0")
        print(axis.move(1, 800, 400, 5000))
    with Controller.open(controller="stage") as axis:   # named in quill.toml, with its unit
        print(axis.goto("12.5mm"))
"""
from .commands import MotionRequest
from .config import Config, ConfigError, ControllerSettings, load_config
from .controller import Controller, Motion, MoveResult, Progress, Walk
from .errors import (ArgumentError, ButtonStopError, ConnectionLostError, FenquillError,
                     LeaseExpiredError, MotionEndedError, PortBusyError, ProtocolError,
                     RefusedError, TimeoutError, TravelLimitError)
from .frames import Hello, Status, format_status, parse_frame
from .link import Link
from .plan import PlanRefusedError
from .ports import PortInfo, find_ports
from .served import ControlError, ServeError
from .units import Units

__version__ = "0.1.0"

__all__ = [
    "ArgumentError", "ButtonStopError", "Config", "ConfigError", "ConnectionLostError",
    "ControlError", "Controller", "ControllerSettings", "FenquillError", "Hello",
    "LeaseExpiredError", "Link", "Motion", "MotionEndedError", "MotionRequest", "MoveResult",
    "PlanRefusedError", "PortBusyError", "PortInfo", "Progress", "ProtocolError",
    "RefusedError", "ServeError", "Status", "TimeoutError", "TravelLimitError", "Units", "Walk",
    "find_ports", "format_status", "load_config", "parse_frame",
]

"""quill.toml, read as quill reads it (docs/quill.md): named controllers, each with its port (or
its board's USB serial number), its unit and its default motion values.

    default = "bench"                 # used when no controller is named (or the only one)
    [controllers.bench]
    port = "/dev/ttyACM0"             # or serial = "0671FF485550755187121723"
    unit = "mm"                       # any name of letters (mm, ml, deg, rev, in), with
    steps_per_unit = 80               # steps per mm
    rate = 800                        # goto and move_by: Hz, or "10mm/s" (default 800 Hz)
    time_budget_ms = 5000             # each motion's (default: from the ramp)

Every key is checked: a misspelt key or a value of the wrong kind is refused with the file
and line, never skipped, since a unit or a rate read wrongly moves the axis by the wrong
amount. steps_per_unit is kept as the decimal written in the file."""
from __future__ import annotations

import os
import re
import tomllib
from dataclasses import dataclass, field
from decimal import Decimal
from pathlib import Path

from .errors import ArgumentError
from .protocol import DURATION_MS, RUN_RATE_HZ
from .units import Units, is_unit_name, rate_text, read_rate, steps_per_unit


class ConfigError(ArgumentError):
    """quill.toml cannot be read or holds something quill does not take; `path` and `line`
    (0 where it is not known) say where."""

    def __init__(self, message, path="", line=0):
        super().__init__(message)
        self.path, self.line = path, line


@dataclass(frozen=True)
class ControllerSettings:
    name: str
    port: str = ""  # a port path, or ""
    serial: str = ""  # the USB serial number of the board's port, or ""
    units: Units | None = None
    rate: int | None = None  # Hz, for goto and move_by
    time_budget_ms: int | None = None  # each motion's; None: from the ramp


@dataclass(frozen=True)
class Config:
    path: str = ""  # where it was read from; "" when there was no file
    default: str = ""
    controllers: dict[str, ControllerSettings] = field(default_factory=dict)

    def find(self, name: str) -> ControllerSettings | None:
        return self.controllers.get(name)

    def default_controller(self) -> ControllerSettings | None:
        """The one named by `default`, or the only one; None otherwise."""
        if self.default:
            return self.find(self.default)
        return next(iter(self.controllers.values())) if len(self.controllers) == 1 else None


def default_path() -> str:
    """$XDG_CONFIG_HOME/fen-quill/quill.toml, with $HOME/.config when XDG_CONFIG_HOME is unset
    (or not an absolute path); "" without either."""
    xdg = os.environ.get("XDG_CONFIG_HOME", "")
    if xdg.startswith("/"):
        return f"{xdg}/fen-quill/quill.toml"
    home = os.environ.get("HOME", "")
    return f"{home}/.config/fen-quill/quill.toml" if home else ""


_HEADER = re.compile(r"\s*\[\[?\s*([^\]]*?)\s*\]")


def _key_path(text: str) -> tuple[str, ...]:
    return tuple(part.strip().strip('"\'') for part in text.split("."))


class _Reader:
    def __init__(self, path: str, text: str):
        self.path = path
        self.lines = text.splitlines()

    def line_of(self, table: tuple[str, ...], key: str) -> int:
        """The line where `key` is set in `table`, 0 where it cannot be told (an inline
        table)."""
        current: tuple[str, ...] = ()
        assignment = re.compile(r"\s*[\"']?" + re.escape(key) + r"[\"']?\s*=")
        for number, line in enumerate(self.lines, 1):
            header = _HEADER.match(line)
            if header:
                current = _key_path(header.group(1))
                if current == table + (key,):
                    return number
            elif current == table and assignment.match(line):
                return number
        return 0

    def refuse(self, table: tuple[str, ...], key: str, what: str):
        line = self.line_of(table, key)
        where = f"{self.path}:{line}" if line else self.path
        raise ConfigError(f"{where}: {what}", self.path, line)

    def text(self, table, key, value) -> str:
        if not isinstance(value, str) or not value:
            self.refuse(table, key, f"{key} must be a non-empty string")
        return value

    def whole(self, table, key, value, bounds) -> int:
        if isinstance(value, bool) or not isinstance(value, int) or \
                not bounds[0] <= value <= bounds[1]:
            self.refuse(table, key, f"{key} must be a whole number {bounds[0]}..{bounds[1]}")
        return value

    def controller(self, name: str, entries) -> ControllerSettings:
        table = ("controllers", name)
        if not isinstance(entries, dict):
            self.refuse(table[:1], name, f"controllers.{name} must be a table")
        values: dict = {}
        unit = per_unit = rate = None
        for key, value in entries.items():
            if key in ("port", "serial"):
                values[key] = self.text(table, key, value)
            elif key == "unit":
                unit = self.text(table, key, value)
                if not is_unit_name(unit):
                    self.refuse(table, key, "unit must be a name of 1 to 12 letters (mm, ml, "
                                "ul, deg, rev, in), not steps or Hz")
            elif key == "steps_per_unit":
                per_unit = steps_per_unit(value)
                if per_unit is None:
                    self.refuse(table, key,
                                "steps_per_unit must be a decimal number above 0 (80, 0.3)")
            elif key == "rate":
                rate = value  # read once the unit is known
            elif key == "time_budget_ms":
                values["time_budget_ms"] = self.whole(table, key, value, DURATION_MS)
            else:
                self.refuse(table, key, f"unknown key '{key}' in controller {name}")
        if values.get("port") and values.get("serial"):
            self.refuse(table[:1], name, f"controller {name} has both port and serial; give one")
        if (unit is None) != (per_unit is None):
            self.refuse(table[:1], name,
                        f"controller {name}: unit and steps_per_unit go together")
        units = Units(unit, per_unit) if unit is not None else None
        if rate is not None:
            values["rate"] = self.rate(table, rate, units)
        return ControllerSettings(name, units=units, **values)

    def rate(self, table, value, units: Units | None) -> int:
        """Whole Hz, or text read as a call's rate is ("800Hz", "10mm/s"), in RUN's range."""
        hz = None
        if isinstance(value, str):
            try:
                hz = read_rate(value, units)
            except ArgumentError as error:
                self.refuse(table, "rate", f"rate: {error}")
        elif isinstance(value, int) and not isinstance(value, bool):
            hz = value
        if hz is None or not RUN_RATE_HZ[0] <= hz <= RUN_RATE_HZ[1]:
            shown = f": this one is {rate_text(hz, units)}" if hz is not None else ""
            self.refuse(table, "rate", f"rate must be whole Hz {RUN_RATE_HZ[0]}..{RUN_RATE_HZ[1]}"
                        f" or the unit per second (\"10mm/s\"){shown}")
        return hz

    def config(self, top: dict) -> Config:
        default = ""
        controllers: dict[str, ControllerSettings] = {}
        for key, value in top.items():
            if key == "default":
                default = self.text((), key, value)
            elif key == "controllers":
                if not isinstance(value, dict):
                    self.refuse((), key, "controllers must be a table")
                for name, entries in value.items():
                    controllers[name] = self.controller(name, entries)
            else:
                self.refuse((), key, f"unknown key '{key}'")
        if default and default not in controllers:
            raise ConfigError(f"{self.path}: default names no controller: {default}", self.path)
        return Config(self.path, default, controllers)


def load_config(path: str | os.PathLike | None = None) -> Config:
    """The given file (it must exist), or the default path when none is given (it may not:
    then no controllers are named). ConfigError for a file that cannot be read or holds a key
    or value quill does not take."""
    given = path is not None
    path = os.fspath(path) if given else default_path()
    if not given and (not path or not Path(path).exists()):
        return Config()
    try:
        text = Path(path).read_bytes().decode()
    except (OSError, UnicodeDecodeError):
        raise ConfigError(f"{path}: cannot read it", path) from None
    try:
        # Floats as the decimals written, so 0.3 steps per mm is 0.3, not a binary fraction.
        top = tomllib.loads(text, parse_float=Decimal)
    except tomllib.TOMLDecodeError as error:
        line = int(m.group(1)) if (m := re.search(r"line (\d+)", str(error))) else 0
        where = f"{path}:{line}" if line else path
        raise ConfigError(f"{where}: {error}", path, line) from None
    return _Reader(path, text).config(top)

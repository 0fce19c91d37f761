"""Distances and rates in a unit of the axis (mm, ml, deg, rev, ...) beside steps, converted as
quill converts them (client/units.h): the value as typed and the steps per unit as written in
quill.toml are exact decimals, never binary fractions, and a distance that is not a whole
number of steps (a rate not of whole Hz) is rounded to the nearest step, halves away from zero
(0.3 steps per mm: 5mm is 1.5 steps, so 2). Steps shown in the unit are rounded to three
decimals the same way."""
from __future__ import annotations

from dataclasses import dataclass
from decimal import Decimal

from .errors import ArgumentError
from .protocol import MAX_ID

LONGEST_UNIT_NAME = 12
STEP_WORDS = ("", "steps", "step")  # a distance in steps: "1000", "1000steps", "1step"
RATE_WORDS = ("Hz", "hz")  # kept for rates, as "step" and "steps" are for distances
MOST_STEPS = MAX_ID  # the largest magnitude the controller reads
MOST_FRACTION_DIGITS = 9  # typed after the point
MOST_DIGITS = 18  # of a steps_per_unit
SHOWN_DIGITS = 3  # steps shown in the unit


def is_unit_name(name: str) -> bool:
    """A name an axis may be measured in: 1 to 12 ASCII letters, other than the words kept for
    steps and rates. Not a fixed list: ml, ul, deg, rev, mm, in."""
    return (0 < len(name) <= LONGEST_UNIT_NAME and name.isascii() and name.isalpha()
            and name not in STEP_WORDS + RATE_WORDS)


def parse_number(text: str) -> int | None:
    """The controller's number rule: an optional sign and one or more decimal digits, nothing
    else ("010" is ten; "0x10", "1e3", "1.5", " 5" are not numbers), within
    -2147483647..2147483647; None otherwise."""
    digits = text[1:] if text[:1] in ("+", "-") else text
    if not digits or not all("0" <= c <= "9" for c in digits):
        return None
    value = int(digits)
    if value > MOST_STEPS:
        return None
    return -value if text[:1] == "-" else value


def _rounded_quotient(numerator: int, denominator: int) -> int:
    """numerator / denominator (denominator > 0) to the nearest whole number, halves away
    from zero."""
    magnitude = (2 * abs(numerator) + denominator) // (2 * denominator)
    return -magnitude if numerator < 0 else magnitude


def _decimal_text(digits: int, scale: int) -> str:
    """digits / 10^scale with as few fraction digits as it needs; never "-0"."""
    text = str(abs(digits)).rjust(scale + 1, "0")
    if scale:
        text = f"{text[:-scale]}.{text[-scale:]}".rstrip("0").rstrip(".")
    return ("-" if digits < 0 and text != "0" else "") + text


def _digits_and_scale(value: Decimal) -> tuple[int, int]:
    """value as digits / 10^scale, scale >= 0."""
    sign, digits, exponent = value.as_tuple()
    whole = int("".join(map(str, digits))) * (-1 if sign else 1)
    if exponent > 0:
        return whole * 10 ** exponent, 0
    return whole, -exponent


def steps_per_unit(value) -> Decimal | None:
    """A steps_per_unit as quill takes it: a number above 0 with at most 18 significant
    digits and 18 fraction digits; None when it is not one."""
    if isinstance(value, bool) or not isinstance(value, (int, Decimal)):
        return None
    value = Decimal(value)
    if not value.is_finite() or value <= 0:
        return None
    _, digits, exponent = value.as_tuple()
    if len(digits) + max(0, exponent) > MOST_DIGITS or -exponent > MOST_DIGITS:
        return None
    return value


@dataclass(frozen=True)
class Units:
    """An axis measured in `name`, `steps_per_unit` (a positive Decimal, exact) to the unit."""
    name: str
    steps_per_unit: Decimal

    def steps(self, value: Decimal) -> int:
        """value (in the unit) in steps, rounded to the nearest step, halves away from 0."""
        digits, scale = _digits_and_scale(value)
        per, per_scale = _digits_and_scale(self.steps_per_unit)
        return _rounded_quotient(digits * per, 10 ** (scale + per_scale))

    def thousandths(self, steps: int) -> int:
        per, per_scale = _digits_and_scale(self.steps_per_unit)
        return _rounded_quotient(steps * 10 ** (per_scale + SHOWN_DIGITS), per)

    def value(self, steps: int) -> Decimal:
        """steps in the unit, rounded to three decimals, halves away from zero."""
        return Decimal(_decimal_text(self.thousandths(steps), SHOWN_DIGITS))

    def shown(self, steps: int) -> str:
        """"12.5 mm": steps in the unit, three decimals at most."""
        return f"{_decimal_text(self.thousandths(steps), SHOWN_DIGITS)} {self.name}"

    def rate_shown(self, hz: int) -> str:
        """"10 mm/s": a rate in Hz in the unit per second, rounded as shown() rounds."""
        return f"{self.shown(hz)}/s"


def position_text(steps: int, units: Units | None) -> str:
    """"1000 steps (12.5 mm)", "1 step", or without units "1000 steps"."""
    text = f"{steps} {'step' if abs(steps) == 1 else 'steps'}"
    return f"{text} ({units.shown(steps)})" if units is not None else text


def rate_text(hz: int, units: Units | None) -> str:
    """"800 Hz (10 mm/s)", or without units "800 Hz"."""
    return f"{hz} Hz ({units.rate_shown(hz)})" if units is not None else f"{hz} Hz"


def _why_not_a_number(text: str) -> str:
    """What makes a number with a unit unreadable, where a person likely meant one."""
    if "," in text:
        return "a decimal comma is not accepted: write a point (12.5mm)"
    for i, c in enumerate(text):
        if c in "eE":
            if i > 0 and text[i - 1].isdigit():
                return "exponents are not accepted: write the number out (1000, 0.001mm)"
            break
    return ""


def _unit_number(number: str) -> Decimal | None:
    """A number before a unit: the whole part by the controller's rule ("010" is ten), then an
    optional point and 1 to 9 fraction digits; ".5" and "-.5" have a whole part of 0."""
    if not any(c.isdigit() for c in number):
        return None
    whole, point, fraction = number.partition(".")
    if whole in ("", "+", "-"):
        whole += "0"
    integer = parse_number(whole)
    if integer is None:
        return None
    if point and not (0 < len(fraction) <= MOST_FRACTION_DIGITS
                      and all("0" <= c <= "9" for c in fraction)):
        return None
    sign = "-" if whole.startswith("-") else ""
    return Decimal(f"{sign}{abs(integer)}.{fraction or '0'}")


def _in_steps(text: str, units: Units | None, why_not) -> int:
    """steps, or a decimal with the unit right after it, in steps; why_not(reason) raises."""
    end = next((i for i, c in enumerate(text) if c not in "+-0123456789."), len(text))
    number, unit = text[:end], text[end:]
    own_unit = units is not None and unit == units.name
    why = _why_not_a_number(text)
    if why and not own_unit:  # an "e" of the axis's own unit is no exponent
        why_not(why)
    if unit[:1].isspace() and unit.strip():
        why_not(f"no space before the unit: write {number}{unit.strip()}")
    if unit in STEP_WORDS:
        steps = parse_number(number)
        if steps is None:
            why_not("steps are whole decimal numbers (1000, -40)")
        return steps
    if not is_unit_name(unit):
        why_not(f"unknown unit '{unit}'" + (f" ({units.name})" if units is not None else ""))
    value = _unit_number(number)
    if value is None:
        why_not("expected a decimal number before the unit (12.5mm)")
    if units is None:
        why_not("no unit is set for this controller (steps_per_unit in quill.toml)")
    if not own_unit:
        why_not(f"this controller is measured in {units.name}, not {unit}")
    steps = units.steps(value)
    if abs(steps) > MOST_STEPS:
        why_not(f"beyond {MOST_STEPS} steps")
    return steps


def _refusal(text: str, what: str):
    def why_not(why: str):
        raise ArgumentError(f"'{text}' is not {what}: {why}")
    return why_not


def read_distance(text: str, units: Units | None) -> int:
    """A position or distance as typed, in steps: plain steps by the controller's number rule
    ("1000", "-0040", "1000steps", "1step"), or a decimal with the unit's name right after it
    ("12.5mm", "-3mm", "+.5rev") times the steps per unit, rounded to the nearest step.
    ArgumentError naming the text when it is neither (a decimal comma, an exponent, another
    unit than the axis's, no unit set), or beyond 2147483647 steps either way."""
    return _in_steps(text, units, _refusal(text, "a position or distance"))


def read_rate(value, units: Units | None) -> int:
    """A rate given to a call, in Hz: an int, or as typed for quill: Hz by the controller's
    number rule ("800", "800Hz"), or the unit per second ("10mm/s", "400steps/s"), rounded to
    the nearest Hz as distances are. Its range is the caller's to check."""
    if isinstance(value, int) and not isinstance(value, bool):
        return value
    if not isinstance(value, str):
        raise ArgumentError(f"{value!r} is neither a rate in Hz (an int) nor a rate as text "
                            "(\"800Hz\", \"10mm/s\")")
    why_not = _refusal(value, "a rate")
    if value.endswith("/s"):
        amount = value[:-2]
        if all(c in "+-0123456789." for c in amount):
            why_not("a rate per second needs its unit: 10mm/s, 400steps/s (or Hz: 400)")
        return _in_steps(amount, units, why_not)
    hz = parse_number(value[:-2] if value.endswith("Hz") else value)
    if hz is None:
        why_not("a rate is whole Hz (800, 800Hz) or the unit per second "
                f"(10{units.name if units is not None else 'mm'}/s)")
    return hz


def distance_steps(value, units: Units | None) -> int:
    """A position or distance given to a call: an int is steps, a str is read as typed."""
    if isinstance(value, str):
        return read_distance(value, units)
    if isinstance(value, int) and not isinstance(value, bool):
        return value
    raise ArgumentError(f"{value!r} is neither steps (an int) nor a distance as text "
                        "(\"12.5mm\", \"1000\")")

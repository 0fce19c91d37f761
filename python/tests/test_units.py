"""Units from quill.toml, taken as quill takes them: the conversions every front end makes
(tests/scenarios/unit_conversions.json) with steps_per_unit read from a quill.toml as written,
distances and rates as typed, the config files every reader takes or refuses
(tests/scenarios/quill_toml.json), and the controller and port quill would choose."""
from decimal import Decimal

import pytest

import fenquill
from fenquill import ArgumentError, ConfigError, Controller, Units, load_config
from fenquill.config import default_path
from fenquill.controller import choose_controller
from fenquill.ports import PortInfo, port_with_serial
from fenquill.units import position_text, read_distance, read_rate
from support import QUILL_TOML, UNIT_CONVERSIONS


def by_name(items):
    return [pytest.param(item, id=item["name"]) for item in items]


def written(tmp_path, text: str):
    path = tmp_path / "quill.toml"
    path.write_text(text)
    return path


def units_in_file(tmp_path, unit: str, steps_per_unit: str) -> Units:
    """The units a quill.toml with steps_per_unit written so gives."""
    path = written(tmp_path, f'[controllers.a]\nunit = "{unit}"\nsteps_per_unit = '
                             f'{steps_per_unit}\n')
    return load_config(path).find("a").units


@pytest.mark.parametrize("case", by_name(UNIT_CONVERSIONS["read"]))
def test_a_distance_is_read_as_every_front_end_reads_it(tmp_path, case):
    units = units_in_file(tmp_path, case["unit"], case["steps_per_unit"])
    text = case["value"] + case["unit"]
    if case.get("refused"):
        with pytest.raises(ArgumentError, match=f"^'{text}' is not a position"):
            read_distance(text, units)
    else:
        assert read_distance(text, units) == case["steps"]


@pytest.mark.parametrize("case", by_name(UNIT_CONVERSIONS["shown"]))
def test_steps_are_shown_in_the_unit_as_every_front_end_shows_them(tmp_path, case):
    units = units_in_file(tmp_path, case["unit"], case["steps_per_unit"])
    assert units.shown(case["steps"]) == case["text"]
    assert units.value(case["steps"]) == Decimal(case["text"].split()[0])


MM = Units("mm", Decimal("80"))
DEG = Units("deg", Decimal("8.8889"))  # 200 steps x 16 microsteps per 360 degrees


# As typed for quill: steps by the controller's number rule, or a decimal with the unit right
# after it; a refusal names the text and says why.
@pytest.mark.parametrize("text,units,steps", [
    ("1000", None, 1000), ("-0040", MM, -40), ("010", None, 10), ("+5", None, 5),
    ("-0", None, 0), ("1000steps", None, 1000), ("1step", None, 1), ("12.5mm", MM, 1000),
    ("-3mm", MM, -240), (".5mm", MM, 40), ("-.5mm", MM, -40), ("010.5mm", MM, 840),
    ("0.0125mm", MM, 1), ("0.00625mm", MM, 1), ("-0.00625mm", MM, -1), ("90deg", DEG, 800),
    ("2147483647", None, 2147483647), ("1.5em", Units("em", Decimal(10)), 15),
])
def test_typed_distances(text, units, steps):
    assert read_distance(text, units) == steps


@pytest.mark.parametrize("text,units,why", [
    ("0x10", None, "unknown unit 'x10'"),
    ("3m_m", MM, "unknown unit 'm_m' (mm)"),
    ("3steps_", MM, "unknown unit 'steps_' (mm)"),
    ("1e3", None, "exponents are not accepted"),
    ("1e3mm", MM, "exponents are not accepted"),
    ("12,5mm", MM, "a decimal comma is not accepted: write a point (12.5mm)"),
    ("12.5 mm", MM, "no space before the unit: write 12.5mm"),
    ("1.5", MM, "steps are whole decimal numbers"),
    ("2147483648", None, "steps are whole decimal numbers"),
    ("", None, "steps are whole decimal numbers"),
    ("3mm", DEG, "this controller is measured in deg, not mm"),
    ("3mm", None, "no unit is set for this controller"),
    ("3in", MM, "this controller is measured in mm, not in"),  # any name of letters is a unit
    ("3Hz", MM, "unknown unit 'Hz' (mm)"),  # kept for rates
    ("mm", MM, "expected a decimal number before the unit"),
    ("5.mm", MM, "expected a decimal number"),
    ("1.2.3mm", MM, "expected a decimal number"),
    ("--5mm", MM, "expected a decimal number"),
    ("0.0000000001mm", MM, "expected a decimal number"),  # ten fraction digits
    ("30000000mm", MM, "beyond 2147483647 steps"),
])
def test_typed_distances_refused_saying_why(text, units, why):
    with pytest.raises(ArgumentError) as refused:
        read_distance(text, units)
    assert str(refused.value).startswith(f"'{text}' is not a position or distance: ")
    assert why in str(refused.value)


@pytest.mark.parametrize("value,units,hz", [
    (800, None, 800), ("800", None, 800), ("800Hz", MM, 800), ("10mm/s", MM, 800),
    ("0.3mm/s", MM, 24), ("0.00625mm/s", MM, 1), ("90deg/s", DEG, 800), ("400steps/s", MM, 400),
])
def test_rates_in_hz_or_the_unit_per_second(value, units, hz):
    assert read_rate(value, units) == hz


@pytest.mark.parametrize("value,units,why", [
    ("10deg/s", MM, "'10deg/s' is not a rate: this controller is measured in mm, not deg"),
    ("10mm/s", None, "'10mm/s' is not a rate: no unit is set"),
    ("10mm/min", MM, "'10mm/min' is not a rate: a rate is whole Hz (800, 800Hz) or the unit "
                     "per second (10mm/s)"),
    ("10/s", MM, "'10/s' is not a rate: a rate per second needs its unit: 10mm/s, 400steps/s"),
    ("1e3Hz", MM, "'1e3Hz' is not a rate"),
    ("12,5mm/s", MM, "'12,5mm/s' is not a rate: a decimal comma"),
    (800.0, MM, "800.0 is neither a rate in Hz"),
])
def test_rates_refused_saying_why(value, units, why):
    with pytest.raises(ArgumentError) as refused:
        read_rate(value, units)
    assert why in str(refused.value)


def test_positions_are_shown_in_steps_and_the_unit():
    assert position_text(1000, MM) == "1000 steps (12.5 mm)"
    assert position_text(-1, MM) == "-1 step (-0.013 mm)"
    assert position_text(-40, None) == "-40 steps"


@pytest.mark.parametrize("case", by_name(QUILL_TOML["refused"]))
def test_a_config_quill_refuses_is_refused_with_its_line(tmp_path, case):
    path = written(tmp_path, case["text"])
    with pytest.raises(ConfigError) as refused:
        load_config(path)
    assert str(refused.value).startswith(str(path))
    assert case["says"] in str(refused.value)
    assert isinstance(refused.value, ArgumentError)


@pytest.mark.parametrize("case", by_name(QUILL_TOML["read"]))
def test_a_config_is_read_as_written(tmp_path, case):
    settings = load_config(written(tmp_path, case["text"])).find(case["controller"])
    expect = case["expect"]
    assert (settings.port, settings.serial) == (expect.get("port", ""), expect.get("serial", ""))
    assert (settings.rate, settings.time_budget_ms) == (expect.get("rate"),
                                                        expect.get("time_budget_ms"))
    if "unit" in expect:
        # The decimal written (a Decimal equals a binary fraction only if it is one exactly).
        assert settings.units == Units(expect["unit"], Decimal(expect["steps_per_unit"]))
        assert isinstance(settings.units.steps_per_unit, Decimal)
    else:
        assert settings.units is None


TWO = '[controllers.a]\nport = "/dev/a"\n[controllers.b]\nport = "/dev/b"\n'


# Which controller of quill.toml quill would use: the one named; else the default (or the only
# one) unless QUILL_PORT names a port.
@pytest.mark.parametrize("text,name,quill_port,chosen", [
    ('default = "b"\n' + TWO, None, "", "b"),
    ('default = "b"\n' + TWO, None, "/dev/pts/9", None),
    ('default = "b"\n' + TWO, "a", "/dev/pts/9", "a"),
    (TWO, None, "", None),
    ('[controllers.a]\nport = "/dev/a"\n', None, "", "a"),
])
def test_the_controller_quill_would_choose(tmp_path, monkeypatch, text, name, quill_port,
                                           chosen):
    monkeypatch.setenv("QUILL_PORT", quill_port)
    settings = choose_controller(name, written(tmp_path, text))
    assert (settings.name if settings else None) == chosen


def test_no_such_controller_names_the_file(tmp_path):
    path = written(tmp_path, TWO)
    with pytest.raises(ArgumentError, match=f"no controller named c in {path}$"):
        choose_controller("c", path)


def test_the_file_is_found_where_quill_looks(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "xdg"))
    assert default_path() == f"{tmp_path}/xdg/fen-quill/quill.toml"
    assert choose_controller() is None  # no file there: no controllers, not an error
    (tmp_path / "xdg" / "fen-quill").mkdir(parents=True)
    (tmp_path / "xdg" / "fen-quill" / "quill.toml").write_text(TWO[:31])
    assert choose_controller().port == "/dev/a"
    monkeypatch.setenv("XDG_CONFIG_HOME", "relative")  # not a path quill takes
    assert default_path() == f"{tmp_path}/home/.config/fen-quill/quill.toml"
    with pytest.raises(ConfigError, match="cannot read it"):
        load_config(tmp_path / "missing.toml")  # a file named must be there


# The port opened: the one given, else the chosen controller's, else QUILL_PORT. A config quill
# refuses is refused before any port is opened.
@pytest.mark.parametrize("port,controller,quill_port,opened", [
    (None, "a", "", "/dev/no-such-a"),
    (None, None, "", "/dev/no-such-b"),
    ("/dev/no-such-given", "a", "", "/dev/no-such-given"),
    (None, None, "/dev/no-such-env", "/dev/no-such-env"),
])
def test_the_port_opened(tmp_path, monkeypatch, port, controller, quill_port, opened):
    monkeypatch.setenv("QUILL_PORT", quill_port)
    path = written(tmp_path, 'default = "b"\n' + TWO.replace("/dev/", "/dev/no-such-"))
    with pytest.raises(fenquill.ConnectionLostError, match=f"^cannot open {opened}:"):
        Controller.open(port, controller=controller, config=path)


def test_a_refused_config_opens_no_port(tmp_path):
    path = written(tmp_path, '[controllers.a]\nport = "/dev/no-such-a"\nrate = 0\n')
    with pytest.raises(ConfigError, match=":3: rate must be"):
        Controller.open(controller="a", config=path)


def test_a_board_named_by_its_serial_number():
    ports = [PortInfo("/dev/ttyACM0", 0x0483, 0x374B, "066AFF", "ST-LINK", "ST", ""),
             PortInfo("/dev/ttyACM1", 0x0483, 0x374B, "0671FF", "ST-LINK", "ST", ""),
             PortInfo("/dev/ttyS0", None, None, "0671FF", None, None, "")]
    assert port_with_serial("0671FF", ports) == "/dev/ttyACM1"
    with pytest.raises(fenquill.ConnectionLostError, match="no serial port with USB serial "
                                                           "number 1234 .is the board"):
        port_with_serial("1234", ports)
    with pytest.raises(fenquill.ConnectionLostError, match="several serial ports"):
        port_with_serial("066AFF", ports + ports[:1])

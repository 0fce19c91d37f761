"""Choosing a port: "auto" takes the only ST-LINK port and refuses none or several, naming
the ports; a port another program holds is refused as busy, naming it, with nothing sent."""
import os
import subprocess
import sys

import pytest

from fenquill import ArgumentError, Controller, PortBusyError
from fenquill.ports import PortInfo, auto_port
from fenquill.sim import Simulator
from support import BOUND_S, PYTHON_DIR, fq_sim

NUCLEO = PortInfo("/dev/ttyACM0", 0x0483, 0x374B, "066DFF", "STM32 STLink", "STMicroelectronics",
                  "STM32 STLink")
OTHER_ST = PortInfo("/dev/ttyACM1", 0x0483, 0x5740, "A1", "Virtual COM", "STMicroelectronics",
                    "Virtual COM")
UART = PortInfo("/dev/ttyS0", None, None, None, None, None, "n/a")


def test_auto_takes_the_only_st_link_port():
    assert auto_port([UART, OTHER_ST, NUCLEO]) == "/dev/ttyACM0"


@pytest.mark.parametrize("ports,count", [([UART, OTHER_ST], "no ST-LINK port"),
                                         ([NUCLEO, PortInfo("/dev/ttyACM2", 0x0483, 0x3752,
                                                            "B2", None, None, "V3")],
                                          "2 ST-LINK ports")])
def test_auto_refuses_none_or_several_naming_the_ports(ports, count):
    with pytest.raises(ArgumentError) as raised:
        auto_port(ports)
    message = str(raised.value)
    assert count in message
    assert all(p.device in message for p in ports)


def test_a_port_in_use_is_busy_naming_its_holder():
    simulator = Simulator(fq_sim())
    try:
        with Controller.open(simulator.path):
            code = (f"import sys; sys.path.insert(0, {str(PYTHON_DIR)!r})\n"
                    "from fenquill import Controller\nController.open(sys.argv[1])\n")
            second = subprocess.run([sys.executable, "-c", code, simulator.path],
                                    capture_output=True, text=True, timeout=BOUND_S)
        last = second.stderr.strip().splitlines()[-1]
        assert last == (f"fenquill.errors.PortBusyError: port busy: {simulator.path} is in use "
                        f"by pid {os.getpid()} (python3); nothing was sent")
        with pytest.raises(PortBusyError):
            with Controller.open(simulator.path):
                Controller.open(simulator.path)
    finally:
        simulator.close()

"""Serial ports with their USB identity, and the choice of port="auto"."""
from __future__ import annotations

from dataclasses import dataclass

from serial.tools import list_ports

from .errors import ArgumentError, ConnectionLostError

ST_VENDOR = 0x0483
# ST-LINK/V2-1 (the NUCLEO-L476RG's) and the ST-LINK/V3 family's virtual COM ports.
ST_LINK_PRODUCTS = {0x374B, 0x374E, 0x374F, 0x3752, 0x3753, 0x3754}


@dataclass(frozen=True)
class PortInfo:
    device: str
    vendor: int | None  # USB vendor id, None if the port is not on USB
    product: int | None  # USB product id
    serial_number: str | None
    product_name: str | None
    manufacturer: str | None
    description: str

    @property
    def is_st_link(self) -> bool:
        return self.vendor == ST_VENDOR and self.product in ST_LINK_PRODUCTS

    def __str__(self):
        usb = f"{self.vendor:04x}:{self.product:04x}" if self.vendor is not None else "no USB"
        mark = " ST-LINK" if self.is_st_link else ""
        return f"{self.device} [{usb}] serial {self.serial_number or '-'} {self.description}{mark}"


def find_ports() -> list[PortInfo]:
    """Every serial port the system lists, sorted by device."""
    ports = [
        PortInfo(p.device, p.vid, p.pid, p.serial_number, p.product, p.manufacturer,
                 p.description or "")
        for p in list_ports.comports()
    ]
    return sorted(ports, key=lambda p: p.device)


def auto_port(ports: list[PortInfo] | None = None) -> str:
    """The device of the only ST-LINK port; ArgumentError listing the ports otherwise."""
    ports = find_ports() if ports is None else ports
    links = [p for p in ports if p.is_st_link]
    if len(links) == 1:
        return links[0].device
    listing = "\n  ".join(str(p) for p in ports) or "(no serial ports)"
    count = "no ST-LINK port" if not links else f"{len(links)} ST-LINK ports"
    raise ArgumentError(f'port="auto" found {count}; name the port. Ports:\n  {listing}')


def port_with_serial(serial_number: str, ports: list[PortInfo] | None = None) -> str:
    """The device of the only USB serial port with this serial number (a board named by it in
    quill.toml); ConnectionLostError when there is none or several."""
    ports = find_ports() if ports is None else ports
    found = [p.device for p in ports if p.vendor is not None and p.serial_number == serial_number]
    if len(found) == 1:
        return found[0]
    if not found:
        raise ConnectionLostError(f"no serial port with USB serial number {serial_number} (is "
                                  "the board plugged in?)")
    raise ConnectionLostError(f"several serial ports with USB serial number {serial_number}: "
                              f"{found[0]}, {found[1]}")

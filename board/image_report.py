#!/usr/bin/env python3
"""Reads the board image (ELF32, little-endian Arm) and prints its size report.

Also imported by the image checks: Elf32 gives sections, symbols and bytes at addresses.
"""
import struct
import sys

FLASH_ORIGIN = 0x08000000
FLASH_LENGTH = 1024 * 1024
RAM_ORIGIN = 0x20000000
RAM_LENGTH = 96 * 1024

SHT_SYMTAB = 2
SHT_NOBITS = 8
SHF_ALLOC = 0x2


class Elf32:
    """Sections, symbols and loadable bytes of a 32-bit little-endian ELF file."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        if self.data[:4] != b"\x7fELF" or self.data[4] != 1 or self.data[5] != 1:
            raise ValueError(f"{path}: not a 32-bit little-endian ELF file")
        (self.machine,) = struct.unpack_from("<H", self.data, 18)
        self.sections = self._read_sections()
        self.symbols = self._read_symbols()

    def _read_sections(self):
        shoff, = struct.unpack_from("<I", self.data, 32)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", self.data, 46)
        raw = [struct.unpack_from("<IIIIIIIIII", self.data, shoff + i * shentsize)
               for i in range(shnum)]
        names_offset = raw[shstrndx][4]
        sections = []
        for name, kind, flags, addr, offset, size, link, _, _, entsize in raw:
            sections.append({"name": self._string(names_offset + name), "type": kind,
                             "flags": flags, "addr": addr, "offset": offset, "size": size,
                             "link": link, "entsize": entsize})
        return sections

    def _string(self, offset):
        return self.data[offset:self.data.index(b"\0", offset)].decode()

    def _read_symbols(self):
        symbols = {}
        for sec in self.sections:
            if sec["type"] != SHT_SYMTAB:
                continue
            strtab = self.sections[sec["link"]]["offset"]
            for i in range(sec["size"] // 16):
                name, value, size, info, _, shndx = struct.unpack_from(
                    "<IIIBBH", self.data, sec["offset"] + i * 16)
                if name:
                    symbols.setdefault(self._string(strtab + name),
                                       {"value": value, "size": size, "bind": info >> 4,
                                        "type": info & 0xF, "shndx": shndx})
        return symbols

    def section(self, name):
        return next((s for s in self.sections if s["name"] == name), None)

    def address(self, name):
        return self.symbols[name]["value"]

    def words(self, section_name, count):
        sec = self.section(section_name)
        return list(struct.unpack_from(f"<{count}I", self.data, sec["offset"]))


def size_report(elf):
    """Flash, static RAM and the free RAM between _end and the stack reserve, in bytes."""
    sidata, sdata, edata = (elf.address(s) for s in ("_sidata", "_sdata", "_edata"))
    flash = sidata + (edata - sdata) - FLASH_ORIGIN
    static_ram = elf.address("_ebss") - RAM_ORIGIN
    stack_limit = elf.address("_estack") - elf.address("_Min_Stack_Size")
    free_ram = stack_limit - elf.address("_end")
    return {"flash": flash, "static_ram": static_ram, "free_ram": free_ram,
            "stack_reserve": elf.address("_Min_Stack_Size")}


def main(argv):
    if len(argv) != 2:
        print(f"usage: {argv[0]} IMAGE.elf", file=sys.stderr)
        return 2
    report = size_report(Elf32(argv[1]))
    print(f"fen-quill size: flash {report['flash']} B of {FLASH_LENGTH} "
          f"({100 * report['flash'] / FLASH_LENGTH:.1f} %), "
          f"static RAM {report['static_ram']} B of {RAM_LENGTH} "
          f"({100 * report['static_ram'] / RAM_LENGTH:.1f} %), "
          f"free RAM below the {report['stack_reserve']} B stack reserve "
          f"{report['free_ram']} B")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

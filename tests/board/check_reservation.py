#!/usr/bin/env python3
"""Shows that the link map's heap-and-stack reservation makes an over-full image fail to link.

Relinks the board's own objects plus one probe object holding a static array sized from the
real image: just small enough to leave the 1536-byte reservation free (must link, and must
move _end by the array), then 24 bytes larger (must fail with RAM overflowed). Without the
reservation both would fit easily.

usage: check_reservation.py IMAGE.elf OBJECTS_FILE CXX [FLAG...]
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "board"))
from image_report import Elf32  # noqa: E402

PROBE = "fq_reservation_probe"


def free_beyond_reservation(elf):
    reservation = elf.address("_Min_Heap_Size") + elf.address("_Min_Stack_Size")
    return elf.address("_estack") - elf.address("_end") - reservation


def link_probe(workdir, cxx, flags, objects, size):
    """Links the image with a `size`-byte array; returns (ok, output, elf or None)."""
    source = os.path.join(workdir, f"probe{size}.cpp")
    with open(source, "w") as f:
        f.write(f'extern "C" {{ alignas(8) unsigned char {PROBE}[{size}]; }}\n')
    obj, out = source + ".o", source + ".elf"
    subprocess.run([cxx, *flags, "-c", source, "-o", obj], check=True)
    # The probe goes last, so it is the last .bss input and no other object moves.
    result = subprocess.run([cxx, *flags, *objects, obj, f"-Wl,--undefined={PROBE}", "-o", out],
                            capture_output=True, text=True)
    return result.returncode == 0, result.stdout + result.stderr, out


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    image, objects_file, cxx, flags = argv[1], argv[2], argv[3], argv[4:]
    with open(objects_file) as f:
        objects = [line.strip() for line in f if line.strip()]
    elf = Elf32(image)
    free = free_beyond_reservation(elf)
    fit = (free - 16) // 8 * 8
    over = fit + 24
    print(f"free beyond the reservation: {free} B; probes of {fit} B and {over} B")
    with tempfile.TemporaryDirectory(prefix="fq-reservation-") as workdir:
        ok, output, out = link_probe(workdir, cxx, flags, objects, fit)
        if not ok:
            print(f"FAIL: a {fit}-byte probe should link:\n{output}")
            return 1
        moved = Elf32(out).address("_end") - elf.address("_end")
        if moved < fit:
            print(f"FAIL: the probe did not land in RAM (_end moved {moved} B)")
            return 1
        ok, output, _ = link_probe(workdir, cxx, flags, objects, over)
        if ok or "region `RAM' overflowed" not in output:
            print(f"FAIL: a {over}-byte probe should fail with RAM overflowed:\n{output}")
            return 1
    print("ok: fits up to the reservation, fails to link past it")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

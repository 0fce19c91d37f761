"""The image board's model on small images of its own: the SysTick exception taken and
returned from on the cycle, the core clock at reset, and the accesses that stop a run with
their address and the instruction's.

Each image is a few instructions of Thumb assembly built with the board's cross compiler
(FQ_ARM_CC, else arm-none-eabi-gcc) around a vector table and a super-loop of its own; fq-imageboard comes from the
host build (FQ_HOST_BIN, else build/host/bin), with fq-sim for the script.
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(REPO, "board"))
from image_report import Elf32  # noqa: E402

MSI_UNITS_PER_CYCLE = 20  # a core cycle at the 4 MHz of reset, in 12.5 ns units
LINKER_SCRIPT = """
MEMORY { FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 64K
         RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 96K }
SECTIONS { .text : { *(.vectors) *(.text*) } > FLASH
           .bss (NOLOAD) : { *(.bss*) } > RAM }
"""
# The vector table (stack, reset, 13 unused entries, SysTick), the variables the board
# reads by name, and a super-loop of one instruction and its back edge. BODY runs first.
TEMPLATE = """
  .syntax unified
  .thumb
  .section .vectors, "a"
  .word 0x20018000, reset + 1
  .rept 13
  .word 0
  .endr
  .word tick + 1
  .bss
  .global motorMode, currentRateHz, txCursor, txPieceEnd, txPiece
motorMode: .byte 0
  .align 2
currentRateHz: .word 0
txCursor: .word 0
txPieceEnd: .word 0
txPiece: .word 0
  .text
  .thumb_func
reset:
{body}
  .global main
  .type main, %function
  .thumb_func
main:
  adds r0, #1
  b main
  .size main, . - main
  .thumb_func
tick:
{tick}
  bx lr
  .ltorg
"""
# GPIOB's clock on, PB4 an output.
PB4_OUTPUT = """
  ldr r1, =0x4002104C
  movs r0, #2
  str r0, [r1]
  ldr r1, =0x48000400
  ldr r0, =0xFFFFFDBF
  str r0, [r1]
"""


def host_program(name):
    folder = os.environ.get("FQ_HOST_BIN") or os.path.join(REPO, "build", "host", "bin")
    return os.path.join(folder, name)


class Model(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def image(self, body, tick=""):
        src = os.path.join(self.tmp.name, "image.s")
        ld = os.path.join(self.tmp.name, "image.ld")
        elf = os.path.join(self.tmp.name, "image.elf")
        with open(src, "w") as f:
            f.write(TEMPLATE.format(body=body, tick=tick))
        with open(ld, "w") as f:
            f.write(LINKER_SCRIPT)
        subprocess.run([os.environ.get("FQ_ARM_CC", "arm-none-eabi-gcc"), "-mcpu=cortex-m4", "-mthumb", "-nostdlib",
                        "-T", ld, src, "-o", elf], check=True)
        return elf

    def run_board(self, elf, end_ms=20):
        script = os.path.join(self.tmp.name, "run.fqs")
        report = os.path.join(self.tmp.name, "report.json")
        with open(script, "w") as f:
            f.write(f"at {end_ms} end\n")
        env = dict(os.environ, FQ_SIM=host_program("fq-sim"))
        done = subprocess.run([host_program("fq-imageboard"), "--script", script, "--image", elf,
                               "--report", report], capture_output=True, text=True, env=env)
        if not os.path.exists(report):
            return done, None
        with open(report) as f:
            return done, json.load(f)

    def test_systick_is_taken_every_reload_plus_one_cycles(self):
        # SysTick from the processor clock every 1000 cycles; its handler toggles PB4 (ODR
        # read, flip, write), so STEP changes exactly 1000 cycles apart, 20 units a cycle at
        # the 4 MHz of reset, and the loop goes on between them.
        body = PB4_OUTPUT + """
  ldr r1, =0xE000E010
  ldr r0, =999
  str r0, [r1, #4]
  movs r0, #0
  str r0, [r1, #8]
  movs r0, #7
  str r0, [r1]
"""
        tick = """
  ldr r1, =0x48000414
  ldr r2, [r1]
  eor r2, r2, #16
  str r2, [r1]
"""
        done, report = self.run_board(self.image(body, tick))
        self.assertEqual(done.returncode, 0, done.stderr)
        steps = [(t, cycle) for pin, t, cycle, _, _ in report["edges"] if pin == "STEP"]
        ticks = 20 * 4000 // 1000  # 20 ms at 4 MHz, a tick every 1000 cycles
        self.assertIn(len(steps), (ticks - 1, ticks))
        self.assertEqual({b[1] - a[1] for a, b in zip(steps, steps[1:])}, {1000})
        self.assertEqual({b[0] - a[0] for a, b in zip(steps, steps[1:])},
                         {1000 * MSI_UNITS_PER_CYCLE})
        totals = report["totals"]
        self.assertEqual(totals["handler_entries"], len(steps))
        self.assertEqual(totals["handler_instructions"], 5 * len(steps))  # 4 and the return
        self.assertGreater(report["passes"]["all"]["passes"], 30000)

    def test_a_run_stops_at_an_access_the_board_does_not_model(self):
        # (what the image does, the part of the message that says so)
        cases = {
            "an address without a register": ("ldr r1, =0x40020000\n  ldr r0, [r1]",
                                              "read of 0x40020000: nothing modelled there"),
            "a register the block does not model": (
                PB4_OUTPUT + "  ldr r1, =0x4800041C\n  ldr r0, [r1]",
                "read of 0x4800041c (GPIOB + 0x0000001c): no register modelled there"),
            "a block whose clock is off": ("ldr r1, =0x48000400\n  movs r0, #0\n  str r0, [r1]",
                                           "its clock is off"),
            "a byte-wide register access": (
                "ldr r1, =0x40021058\n  ldr r0, =0x20000\n  str r0, [r1]\n"
                "  ldr r1, =0x40004428\n  movs r0, #65\n  strb r0, [r1]", "a 1-byte access"),
            "a write to flash": ("ldr r1, =0x08000000\n  str r0, [r1]",
                                 "write of 0x08000000: flash is read-only"),
            "memory that is not there": ("ldr r1, =0x30000000\n  ldr r0, [r1]",
                                         "read of 0x30000000: nothing modelled there"),
            "an undefined instruction": ("udf #0", "unicorn: Invalid instruction"),
            "an exception return outside a handler": (
                "ldr r0, =0xFFFFFFF9\n  bx r0",
                "a branch to 0xfffffff9 outside any exception handler"),
            "80 MHz with no flash wait states": (
                "ldr r1, =0x40021000\n  ldr r0, =0x00000163\n  str r0, [r1]\n"
                "  ldr r0, =0x01000A02\n  str r0, [r1, #12]\n"
                "  ldr r0, =0x01000163\n  str r0, [r1]\n"
                "  movs r0, #3\n  str r0, [r1, #8]",
                "FLASH: HCLK 80000000 Hz with 0 wait states; range 1 needs 4"),
        }
        for name, (body, expected) in cases.items():
            with self.subTest(name):
                elf = self.image(body + "\nbad:\n  b bad")
                done, _ = self.run_board(elf)
                self.assertEqual(done.returncode, 1)
                self.assertIn(expected, done.stderr)
                # the faulting instruction is the last before the label "bad", 16 bits wide
                self.assertIn(f"instruction at 0x{Elf32(elf).address('bad') - 2:08x}",
                              done.stderr)


if __name__ == "__main__":
    unittest.main()

"""Emulator tests: the real board image under QEMU's b-l475e-iot01a machine, frames checked
byte for byte on USART2, pins and set-up read back from the registers."""
import os
import sys
import time
import unittest

from emulator import Emulator, image_path

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "board"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from frames import BOOT, HELLO, status  # noqa: E402
from serial_device import DeviceCase  # noqa: E402
from image_report import Elf32  # noqa: E402

# Register addresses (reference manual RM0351, Armv7-M).
GPIOA_ODR, GPIOB_ODR = 0x48000014, 0x48000414
LED_PA5, STEP_PB4, DIR_PB5, ENABLE_PB6 = 1 << 5, 1 << 4, 1 << 5, 1 << 6
RCC = 0x40021000
GPIOA, GPIOB, GPIOC = 0x48000000, 0x48000400, 0x48000800
SYSCFG_EXTICR4, EXTI = 0x40010014, 0x40010400
EXTI_PR1 = EXTI + 0x14
USART2 = 0x40004400
SYST_CSR, SYST_RVR, SCB_AIRCR, SCB_SHPR3, SCB_CPACR = (
    0xE000E010, 0xE000E014, 0xE000ED0C, 0xE000ED20, 0xE000ED88)
NVIC_ISER = 0xE000E100
SCB_ICSR, ICSR_PENDSVSET = 0xE000ED04, 1 << 28


def field(value, pos, width):
    return (value >> pos) & ((1 << width) - 1)


def pin_field(value, pin, width):
    return field(value, pin * width, width)


class EmulatorCase(DeviceCase, unittest.TestCase):
    button_released = True

    def setUp(self):
        self.emu = Emulator(button_released=self.button_released)
        self.emu.__enter__()
        self.addCleanup(self.emu.close)
        self.dev = self.emu  # frames for DeviceCase.expect

    def pins(self):
        a, b = self.emu.readl(GPIOA_ODR), self.emu.readl(GPIOB_ODR)
        return {"led": bool(a & LED_PA5), "step": bool(b & STEP_PB4), "dir": bool(b & DIR_PB5),
                "enable": bool(b & ENABLE_PB6)}


class Boot(EmulatorCase):
    def test_first_bytes_are_the_boot_status_frame(self):
        self.assertEqual(len(BOOT), 157)
        self.assertEqual(self.emu.read_frame(), BOOT)
        # Nothing changes afterwards: the 100 ms frames repeat it.
        self.expect_steady(BOOT)
        self.assertEqual(self.pins(), {"led": False, "step": False, "dir": True, "enable": True})


class SetUp(EmulatorCase):
    """The board set-up read back from the modelled registers once the firmware runs."""

    def setUp(self):
        super().setUp()
        self.expect(BOOT)

    def r(self, address):
        return self.emu.readl(address)

    def test_clock_tree_is_80_mhz_from_hsi16_through_the_pll(self):
        cr, cfgr, pll = (self.r(RCC + off) for off in (0x00, 0x08, 0x0C))
        for name, bit in (("MSION", 0), ("HSION", 8), ("HSIRDY", 10), ("PLLON", 24),
                          ("PLLRDY", 25)):
            self.assertTrue(cr & (1 << bit), name)
        self.assertEqual(field(cfgr, 2, 2), 3, "SWS: PLL")
        self.assertEqual([field(cfgr, 4, 4), field(cfgr, 8, 3), field(cfgr, 11, 3)], [0, 0, 0])
        self.assertEqual(field(pll, 0, 2), 2, "PLLSRC: HSI16")
        self.assertEqual(field(pll, 4, 3) + 1, 1, "M")
        self.assertEqual(field(pll, 8, 7), 10, "N")
        self.assertEqual((field(pll, 25, 2) + 1) * 2, 2, "R")
        self.assertEqual((field(pll, 21, 2) + 1) * 2, 2, "Q")
        self.assertEqual(field(pll, 17, 1), 0, "P = 7")
        self.assertEqual([field(pll, 24, 1), field(pll, 16, 1), field(pll, 20, 1)], [1, 0, 0],
                         "only the R output enabled")
        self.assertEqual(self.r(SYST_RVR), 80000000 // 1000 - 1)
        self.assertEqual(self.r(SYST_CSR) & 7, 7, "SysTick on, interrupt, core clock")

    def test_tick_counts_milliseconds_of_emulated_time(self):
        # The emulated clock follows the host's, so uwTick should gain about 1000 a second;
        # the bounds only catch a mistimed tick (an 8x slow one gives 125).
        tick = Elf32(image_path()).address("uwTick")
        start, started_at = self.r(tick), time.monotonic()
        self.expect_steady(BOOT, count=10)
        rate = (self.r(tick) - start) / (time.monotonic() - started_at)
        self.assertGreater(rate, 300)
        self.assertLess(rate, 1100)

    def test_priorities_fpu_and_no_device_interrupt(self):
        self.assertEqual(field(self.r(SCB_AIRCR), 8, 3), 3, "grouping 4: no sub-priority")
        self.assertEqual(field(self.r(SCB_SHPR3), 24, 8), 0, "SysTick priority 0")
        self.assertEqual(field(self.r(SCB_CPACR), 20, 4), 0xF, "CP10/CP11 full access")
        for word in range(3):
            self.assertEqual(self.r(NVIC_ISER + 4 * word), 0, f"ISER{word}")

    def test_peripheral_clocks(self):
        ahb2, apb1, apb2, ccipr = (self.r(RCC + off) for off in (0x4C, 0x58, 0x60, 0x88))
        self.assertEqual(ahb2 & 0x87, 0x87, "GPIOA, B, C, H")
        self.assertEqual(apb1 & ((1 << 17) | (1 << 28)), (1 << 17) | (1 << 28), "USART2, PWR")
        self.assertTrue(apb2 & 1, "SYSCFG")
        self.assertEqual(field(ccipr, 2, 2), 0, "USART2 from PCLK1")

    def test_pins(self):
        moder_a, speed_a, pull_a, afrl_a = (self.r(GPIOA + off) for off in (0, 8, 0xC, 0x20))
        self.assertEqual([pin_field(moder_a, p, 2) for p in (2, 3, 5)], [2, 2, 1])
        self.assertEqual([pin_field(speed_a, p, 2) for p in (2, 3, 5)], [3, 3, 0])
        self.assertEqual([pin_field(pull_a, p, 2) for p in (2, 3, 5)], [0, 0, 0])
        self.assertEqual([pin_field(afrl_a, p, 4) for p in (2, 3)], [7, 7])
        moder_b, type_b, speed_b, pull_b = (self.r(GPIOB + off) for off in (0, 4, 8, 0xC))
        self.assertEqual([pin_field(moder_b, p, 2) for p in (4, 5, 6)], [1, 1, 1])
        self.assertEqual([pin_field(type_b, p, 1) for p in (4, 5, 6)], [0, 0, 0])
        self.assertEqual([pin_field(speed_b, p, 2) for p in (4, 5, 6)], [2, 2, 2])
        self.assertEqual([pin_field(pull_b, p, 2) for p in (4, 5, 6)], [0, 0, 0])
        moder_c, pull_c = self.r(GPIOC), self.r(GPIOC + 0xC)
        self.assertEqual([pin_field(moder_c, 13, 2), pin_field(pull_c, 13, 2)], [0, 0])

    def test_button_edge_line(self):
        self.assertEqual(field(self.r(SYSCFG_EXTICR4), 4, 4), 2, "EXTI13 from port C")
        imr, emr, rtsr, ftsr = (field(self.r(EXTI + off), 13, 1) for off in (0, 4, 8, 0xC))
        self.assertEqual([imr, emr, rtsr, ftsr], [1, 0, 0, 1])

    def test_usart2_line(self):
        cr1, cr2, cr3, brr, isr = (self.r(USART2 + off) for off in (0, 4, 8, 0xC, 0x1C))
        self.assertEqual(brr, (80000000 + 115200 // 2) // 115200)
        self.assertEqual(brr, 694)
        ue, re, te, pce, m0, over8, m1 = (field(cr1, b, 1) for b in (0, 2, 3, 10, 12, 15, 28))
        self.assertEqual([ue, re, te, pce, m0, over8, m1], [1, 1, 1, 0, 0, 0, 0])
        self.assertEqual([field(cr2, 12, 2), field(cr2, 14, 1), field(cr2, 11, 1)], [0, 0, 0])
        self.assertEqual([field(cr3, b, 1) for b in (1, 3, 5, 8, 9, 11)], [0] * 6)
        self.assertEqual([field(isr, 21, 1), field(isr, 22, 1)], [1, 1], "TEACK, REACK")


class Exceptions(EmulatorCase):
    def test_pendsv_request_returns_to_the_loop(self):
        self.expect(BOOT)
        self.emu.writel(SCB_ICSR, ICSR_PENDSVSET)
        self.expect_steady(BOOT)  # a spinning handler would stop the frames
        self.assertEqual(self.emu.readl(SCB_ICSR) & ICSR_PENDSVSET, 0, "PendSV was taken")


class Commands(EmulatorCase):
    def test_hello_gives_hello_then_status(self):
        self.expect(BOOT)
        self.emu.send_line("HELLO")
        self.expect(HELLO, allowed=(BOOT,))
        self.assertEqual(self.emu.read_frame(), BOOT)  # reason unchanged while released

    def test_status_is_accepted(self):
        self.expect(BOOT)
        self.emu.send_line("STATUS")
        self.emu.send_line("HELLO")  # a marker: every frame up to it must be the boot frame
        self.expect(HELLO, allowed=(BOOT,))
        self.assertEqual(self.emu.read_frame(), BOOT)

    def test_bad_line_gives_bad_command(self):
        self.expect(BOOT)
        self.emu.send_line("RUN 1 2 800 400 5000")
        self.expect(status(reason="BAD_COMMAND"), allowed=(BOOT,))

    def test_stop_holds_and_release_reverses(self):
        self.expect(BOOT)
        self.emu.send_line("STOP 1")
        self.expect(status(mode="HOLD", last=1, reason="STOPPED"), allowed=(BOOT,))
        self.assertEqual(self.pins(), {"led": True, "step": False, "dir": True, "enable": False})
        self.emu.send_line("RELEASE 2")
        self.expect(status(last=2, reason="RELEASED"),
                    allowed=(status(mode="HOLD", last=1, reason="STOPPED"),))
        self.assertEqual(self.pins(), {"led": False, "step": False, "dir": True, "enable": True})


class Button(EmulatorCase):
    def test_press_stops_and_raises_last_once(self):
        self.expect(BOOT)
        self.emu.set_button(False)  # held low until the firmware reports the stop
        pressed = status(mode="HOLD", last=1, reason="BUTTON_STOP")
        self.expect(pressed, allowed=(BOOT,))
        self.assertEqual(self.pins(), {"led": True, "step": False, "dir": True, "enable": False})
        # The edge only left its pending flag at the EXTI; no handler ran (Default_Handler
        # would spin and the frames would stop).
        self.assertTrue(self.emu.readl(EXTI_PR1) & (1 << 13))
        self.emu.set_button(True)  # letting go changes nothing
        self.emu.send_line("STATUS")
        self.expect_steady(pressed)


class HeldThroughReset(EmulatorCase):
    button_released = False

    def test_held_button_is_no_press_but_blocks_starts(self):
        self.assertEqual(self.emu.read_frame(), BOOT)
        self.emu.send_line("RUN 1 1 20 400 5000")
        self.expect(status(last=1, reason="BUSY_OR_BUTTON"), allowed=(BOOT,))


class Motion(EmulatorCase):
    def test_run_without_keep_ends_on_the_lease(self):
        # 20 Hz is below the 25 Hz start rate, so "current" stays 20 and the frame is exact.
        # The emulator's cycle counter reads 0, so no pulse is due: "remaining" stays 400.
        self.expect(BOOT)
        self.emu.send_line("RUN 1 1 20 400 5000")
        started = status(mode="JOG", rate=20, current=20, remaining=400, motion=1, last=1,
                         reason="STARTED")
        self.expect(started, allowed=(BOOT,))
        started_at = time.monotonic()
        self.assertEqual(self.pins(), {"led": True, "step": False, "dir": True, "enable": False})
        self.expect(status(mode="HOLD", remaining=400, last=1, reason="LEASE_EXPIRED"),
                    allowed=(started,))
        # The lease is 750 ms of the 1 ms tick. The emulated clock never runs ahead of the
        # host's, so the expiry cannot come much sooner; a mistimed tick would.
        self.assertGreater(time.monotonic() - started_at, 0.5)


if __name__ == "__main__":
    unittest.main()

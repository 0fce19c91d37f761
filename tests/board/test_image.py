"""Checks on the linked board image: vector table, link symbols, regions, output files."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "board"))
from image_report import (FLASH_LENGTH, FLASH_ORIGIN, RAM_LENGTH, RAM_ORIGIN,  # noqa: E402
                          SHF_ALLOC, SHT_NOBITS, Elf32, size_report)

STACK_TOP = 0x20018000
VECTOR_WORDS = 98
CORE_HANDLERS = {2: "NMI_Handler", 3: "HardFault_Handler", 4: "MemManage_Handler",
                 5: "BusFault_Handler", 6: "UsageFault_Handler", 11: "SVC_Handler",
                 12: "DebugMon_Handler", 14: "PendSV_Handler", 15: "SysTick_Handler"}
RESERVED_CORE = (7, 8, 9, 10, 13)
RESERVED_DEVICE = 79
# STM32L476 device interrupts 0..81 (reference manual vector table); None is reserved.
DEVICE_HANDLERS = [
    "WWDG", "PVD_PVM", "TAMP_STAMP", "RTC_WKUP", "FLASH", "RCC", "EXTI0", "EXTI1", "EXTI2",
    "EXTI3", "EXTI4", "DMA1_Channel1", "DMA1_Channel2", "DMA1_Channel3", "DMA1_Channel4",
    "DMA1_Channel5", "DMA1_Channel6", "DMA1_Channel7", "ADC1_2", "CAN1_TX", "CAN1_RX0",
    "CAN1_RX1", "CAN1_SCE", "EXTI9_5", "TIM1_BRK_TIM15", "TIM1_UP_TIM16", "TIM1_TRG_COM_TIM17",
    "TIM1_CC", "TIM2", "TIM3", "TIM4", "I2C1_EV", "I2C1_ER", "I2C2_EV", "I2C2_ER", "SPI1",
    "SPI2", "USART1", "USART2", "USART3", "EXTI15_10", "RTC_Alarm", "DFSDM1_FLT3", "TIM8_BRK",
    "TIM8_UP", "TIM8_TRG_COM", "TIM8_CC", "ADC3", "FMC", "SDMMC1", "TIM5", "SPI3", "UART4",
    "UART5", "TIM6_DAC", "TIM7", "DMA2_Channel1", "DMA2_Channel2", "DMA2_Channel3",
    "DMA2_Channel4", "DMA2_Channel5", "DFSDM1_FLT0", "DFSDM1_FLT1", "DFSDM1_FLT2", "COMP",
    "LPTIM1", "LPTIM2", "OTG_FS", "DMA2_Channel6", "DMA2_Channel7", "LPUART1", "QUADSPI",
    "I2C3_EV", "I2C3_ER", "SAI1", "SAI2", "SWPMI1", "TSC", "LCD", None, "RNG", "FPU"]
STB_WEAK = 2


def image():
    return os.environ["FQ_IMAGE"]


class Image(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.elf = Elf32(image())
        cls.vectors = cls.elf.words(".isr_vector", VECTOR_WORDS)

    def thumb(self, name):
        return self.elf.address(name) | 1

    def test_vector_table_at_start_of_flash(self):
        table = self.elf.section(".isr_vector")
        self.assertEqual(table["addr"], FLASH_ORIGIN)
        self.assertEqual(table["size"], VECTOR_WORDS * 4)
        self.assertEqual(self.elf.address("g_pfnVectors"), FLASH_ORIGIN)
        self.assertEqual(self.elf.symbols["g_pfnVectors"]["size"], VECTOR_WORDS * 4)

    def test_first_words_are_stack_top_and_reset_entry(self):
        self.assertEqual(self.vectors[0], STACK_TOP)
        self.assertEqual(self.vectors[1] & 1, 1, "Thumb bit")
        self.assertEqual(self.vectors[1], self.thumb("Reset_Handler"))

    def test_core_entries(self):
        for slot, name in CORE_HANDLERS.items():
            self.assertEqual(self.vectors[slot], self.thumb(name), name)
            self.assertNotEqual(self.vectors[slot], self.thumb("Default_Handler"), name)
        for slot in RESERVED_CORE:
            self.assertEqual(self.vectors[slot], 0, f"reserved entry {slot}")

    def test_device_entries_are_weak_defaults(self):
        self.assertEqual(len(DEVICE_HANDLERS), VECTOR_WORDS - 16)
        self.assertEqual(self.vectors[16 + RESERVED_DEVICE], 0)
        default = self.thumb("Default_Handler")
        for irq, base in enumerate(DEVICE_HANDLERS):
            if base is None:
                continue
            name = f"{base}_IRQHandler"
            self.assertIn(name, self.elf.symbols)
            self.assertEqual(self.elf.symbols[name]["bind"], STB_WEAK, name)
            self.assertEqual(self.thumb(name), default, name)
            self.assertEqual(self.vectors[16 + irq], default, name)

    def test_entry_point_is_reset_handler(self):
        entry = int.from_bytes(self.elf.data[24:28], "little")
        self.assertEqual(entry, self.thumb("Reset_Handler"))

    def test_link_symbols(self):
        a = self.elf.address
        self.assertEqual(a("_estack"), STACK_TOP)
        self.assertEqual(a("_Min_Heap_Size"), 0x200)
        self.assertEqual(a("_Min_Stack_Size"), 0x400)
        data, bss = self.elf.section(".data"), self.elf.section(".bss")
        self.assertEqual(a("_sdata"), RAM_ORIGIN)
        self.assertEqual((a("_sdata"), a("_edata")), (data["addr"], data["addr"] + data["size"]))
        self.assertEqual((a("_sbss"), a("_ebss")), (bss["addr"], bss["addr"] + bss["size"]))
        self.assertLessEqual(a("_edata"), a("_sbss"))
        self.assertGreaterEqual(a("_end"), a("_ebss"))
        for name in ("_sidata", "_sdata", "_edata", "_sbss", "_ebss"):
            self.assertEqual(a(name) % 4, 0, f"{name} word-aligned for the start-up copy")
        self.assertEqual(a("_end") % 8, 0)

    def test_data_image_follows_the_code_in_flash(self):
        sidata = self.elf.address("_sidata")
        flash_end = max(s["addr"] + s["size"] for s in self.elf.sections
                        if s["flags"] & SHF_ALLOC and FLASH_ORIGIN <= s["addr"] < RAM_ORIGIN)
        self.assertEqual(sidata, flash_end)
        data = self.elf.section(".data")
        self.assertLessEqual(sidata + data["size"], FLASH_ORIGIN + FLASH_LENGTH)

    def test_sections_within_regions(self):
        for s in self.elf.sections:
            if not s["flags"] & SHF_ALLOC or s["size"] == 0:
                continue
            in_flash = FLASH_ORIGIN <= s["addr"] and s["addr"] + s["size"] <= FLASH_ORIGIN + FLASH_LENGTH
            in_ram = RAM_ORIGIN <= s["addr"] and s["addr"] + s["size"] <= RAM_ORIGIN + RAM_LENGTH
            self.assertTrue(in_flash or in_ram, s["name"])
            if in_ram and s["type"] != SHT_NOBITS:
                self.assertEqual(s["name"], ".data", "only .data is loaded into RAM")

    def test_reservation_follows_the_static_data(self):
        report = size_report(self.elf)
        self.assertGreaterEqual(report["free_ram"], 0x200, "the minimum heap fits")
        heap_stack = self.elf.section("._user_heap_stack")
        start, end = heap_stack["addr"], heap_stack["addr"] + heap_stack["size"]
        self.assertEqual(start, self.elf.address("_ebss"))
        self.assertLessEqual(self.elf.address("_end") + 0x600, end)
        self.assertLessEqual(end, STACK_TOP)

    def test_no_constructor_of_ours_runs_before_main(self):
        # Only the C runtime's own frame_dummy may sit in the constructor list; a global with a
        # run-time constructor would add an entry here.
        a = self.elf.address
        self.assertEqual(a("__preinit_array_start"), a("__preinit_array_end"))
        init = self.elf.section(".init_array")
        entries = self.elf.words(".init_array", init["size"] // 4)
        for entry in entries:
            self.assertEqual(entry & ~1, self.elf.address("frame_dummy") & ~1)

    def test_binary_starts_with_the_vector_table(self):
        base = os.path.splitext(image())[0]
        with open(base + ".bin", "rb") as f:
            head = f.read(8)
        self.assertEqual(int.from_bytes(head[:4], "little"), STACK_TOP)
        self.assertEqual(int.from_bytes(head[4:], "little"), self.thumb("Reset_Handler"))
        with open(base + ".hex") as f:
            self.assertTrue(f.readline().startswith(":"))
        self.assertTrue(os.path.getsize(base + ".map") > 0)


if __name__ == "__main__":
    unittest.main()

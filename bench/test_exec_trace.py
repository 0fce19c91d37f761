"""The bench's own reading of traces: log lines to addresses, addresses to passes, passes to
the table's rows. The excerpt below is written in the emulator's log format; the expected
figures are counted from it by hand. With FQ_IMAGE set (the board ctest), the image facts are
also checked against the board image's symbol table."""
import io
import os
import unittest

import bench
import exec_trace as trace
from image_report import Elf32


def line(pc, flags="00800408"):
    return f"Trace 0: 0x7f0028000100 [{flags}/{pc:016x}/00000110/ff020201] somewhere\n"


LOOP_HEAD, HANDLER_ENTRY, STATUS_CODE = 0x08000200, 0x08000300, 0x08000400
EXCERPT = "".join([
    line(0x08000100), line(0x08000104),                       # start-up: 2
    line(LOOP_HEAD), line(0x08000202), line(0x08000204),      # pass 1 ...
    line(0x08000206),                                         # logged, but an interrupt first:
    "Stopped execution of TB chain before 0x7f0028000100 [0000000008000206] main\n",
    line(HANDLER_ENTRY, "00800409"), line(0x08000302, "00800409"),  # the handler: 2
    line(0x08000206), line(0x08000208),                       # ... 5 in all
    "Linking TBs 0x7f0028000100 [0000000008000208] index 0 -> 0x7f0028000200 [0800020a]\n",
    line(LOOP_HEAD), line(STATUS_CODE),                       # pass 2: 2, a status frame
    line(LOOP_HEAD), line(0x08000202),                        # pass 3, cut off by the end
]).encode()
RAN = [0x08000100, 0x08000104, LOOP_HEAD, 0x08000202, 0x08000204, HANDLER_ENTRY, 0x08000302,
       0x08000206, 0x08000208, LOOP_HEAD, STATUS_CODE, LOOP_HEAD, 0x08000202]
KINDS = dict.fromkeys(RAN, 0) | {HANDLER_ENTRY: trace.HANDLER, 0x08000302: trace.HANDLER,
                                 STATUS_CODE: trace.STATUS_FRAME}


class ReadTrace(unittest.TestCase):
    def test_addresses_in_order_with_interrupted_instruction_once(self):
        # Chunks of 1 and 7 bytes cut lines everywhere, also inside the address.
        for chunk in (1, 7, 1 << 20):
            pcs = trace.read_trace(io.BytesIO(EXCERPT), chunk_size=chunk)
            self.assertEqual(list(pcs), RAN, f"chunks of {chunk}")

    def test_a_stop_line_for_another_address_cancels_nothing(self):
        text = line(0x08000100) + "Stopped execution of TB chain before 0x1 [0000000008000104] x\n"
        self.assertEqual(list(trace.read_trace(io.BytesIO(text.encode()))), [0x08000100])


class CutPasses(unittest.TestCase):
    def test_passes_from_loop_head_to_loop_head_without_handler_instructions(self):
        passes, before = trace.cut_passes(RAN, LOOP_HEAD, KINDS)
        self.assertEqual(before, 2)
        self.assertEqual([(p.start, p.end, p.count) for p in passes], [(2, 9, 5), (9, 11, 2)])
        self.assertEqual([p.kinds for p in passes], [0, trace.STATUS_FRAME])

    def test_handler_runs(self):
        self.assertEqual(trace.handler_runs(RAN, {HANDLER_ENTRY}, KINDS), (1, 2))

    def test_loop_head_is_lowest_branch_target_still_run(self):
        # 0x08000104 is the target of a start-up loop: run, but not once the loop runs.
        candidates = [0x08000104, LOOP_HEAD, 0x08000202]
        self.assertEqual(trace.find_loop_head(RAN, candidates, steady_from=2), LOOP_HEAD)
        with self.assertRaises(ValueError):
            trace.find_loop_head(RAN, [0x08000104], steady_from=2)


def fake(count, kinds=0, transmit=3):
    return trace.Pass(0, 0, count, kinds, transmit)


def in_order(passes):
    """Places the passes one after the other in a trace, as listed."""
    for i, one_pass in enumerate(passes):
        one_pass.start, one_pass.end = i, i + 1
    return passes


class PickPasses(unittest.TestCase):
    def test_rows(self):
        idle, busy_run, status_line = fake(100), fake(1300, trace.COMMAND), fake(900, trace.COMMAND)
        in_flight, answer = fake(1100, trace.STATUS_FRAME), fake(1150, trace.STATUS_FRAME)
        quiet_run = fake(2400, trace.COMMAND | trace.STATUS_FRAME)
        passes = in_order([fake(1000, trace.STATUS_FRAME), fake(98), idle, fake(100),
                           fake(90, transmit=9), fake(90, transmit=9), fake(86, transmit=9),
                           busy_run, in_flight, status_line, answer, quiet_run, fake(100)])
        lines = [("busy", "RUN 7 1 800 400 5000"), ("busy", "STATUS"),
                 ("quiet", "RUN 8 1 800 400 5000")]
        chosen, line_of = bench.pick_passes(passes, lines)
        self.assertIs(chosen["idle"], idle)  # the most frequent count, not the least
        self.assertEqual(chosen["send_byte"].count, 90)
        self.assertIs(chosen["run_line"], busy_run)
        self.assertIs(chosen["status_frame"], answer)  # not the frame in flight before it
        self.assertIs(chosen["heaviest"], quiet_run)
        self.assertEqual(line_of[quiet_run.start], "RUN 8 1 800 400 5000")

    def test_command_passes_must_match_the_lines(self):
        passes = in_order([fake(100), fake(1300, trace.COMMAND)])
        with self.assertRaises(RuntimeError):
            bench.pick_passes(passes, [("busy", "STATUS"), ("busy", "STOP 2")])


@unittest.skipUnless(os.environ.get("FQ_IMAGE"), "FQ_IMAGE names no board image")
class ImageFacts(unittest.TestCase):
    """binutils' output as the bench reads it, against the image's own symbol table."""

    @classmethod
    def setUpClass(cls):
        cls.path = os.environ["FQ_IMAGE"]
        cls.image = trace.Image(cls.path, bench.ROOT)
        cls.symbols = Elf32(cls.path).symbols

    def span(self, name):
        symbol = self.symbols[name]
        return symbol["value"] & ~1, (symbol["value"] & ~1) + symbol["size"]

    def test_loop_head_candidates_lie_in_main(self):
        start, end = self.span("main")
        candidates = self.image.loop_head_candidates()
        self.assertTrue(candidates)
        self.assertTrue(all(start <= c < end for c in candidates))

    def test_systick_handler_is_handler_code(self):
        start, _ = self.span("SysTick_Handler")
        self.assertIn(start, self.image.handler_functions())
        self.assertNotIn(self.span("main")[0], self.image.handler_functions())

    def test_names_in_main_are_functions_of_our_source(self):
        # Misread addr2line output would give file names, line numbers or "??" here.
        start, _ = self.span("main")
        addresses = {int(text.split(":")[0], 16) for text in self.image.code[start]}
        names = {name for name, _ in self.image.source_names(addresses).values()}
        sources = ""
        for folder in ("app", "platform", "board"):
            for base, _, files in os.walk(os.path.join(bench.ROOT, folder)):
                for name in files:
                    with open(os.path.join(base, name), errors="replace") as f:
                        sources += f.read()
        for name in names:
            self.assertRegex(sources, rf"\b{name}\(", f"{name!r} is no function of ours")

if __name__ == "__main__":
    unittest.main()

"""Reads the emulator's per-instruction trace of the board image and cuts it into passes.

The trace is QEMU's `-d exec,nochain` log with `-accel tcg,one-insn-per-tb=on`: one "Trace"
line per instruction run, the instruction's address in the second field between the
brackets. When an interrupt is taken, the instruction logged last did not run yet: QEMU
says so with a "Stopped execution of TB chain before" line naming it, and logs it again
after the handler. Such an instruction is counted once.

A pass of the super-loop runs from one execution of the loop's head to the next. The head is
found in main's disassembly, not from a function symbol, so an image whose services are
inlined into main is cut just the same: it is the lowest target of a backward branch in main
that is still taken once the loop runs (start-up loops inlined into main are left behind).
Instructions of exception handlers (from the vector table, with the functions they branch to)
are not counted in the pass they interrupt; they are reported on their own.

Names come from the image's symbols and, through addr2line, its debug information: each
address is put down to the innermost function of our own source it belongs to, inlined or
not, so an inlined Parse_Number still shows as Parse_Number. Library code (no source of
ours) keeps its symbol name.

Run as `exec_trace.py record LOG OUT` it reads a log (a FIFO the emulator writes) to its end and
stores the addresses in OUT as 32-bit words, so a long trace never lands on disk as text.
"""
import array
import bisect
import collections
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "board"))
from image_report import Elf32  # noqa: E402

TOOL_PREFIX = "arm-none-eabi-"
TRACE_LINE = re.compile(
    rb"Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/"
    rb"|Stopped execution of TB chain before \S+ \[([0-9a-f]+)\]")
BRANCH = re.compile(r"^\s*([0-9a-f]+):\s+(b|b(?:eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le))"
                    r"(?:\.[nw])?\s+([0-9a-f]+)\b")
CALL = re.compile(r"^\s*[0-9a-f]+:\s+(?:bl|b|b\.w|b\.n)\s+([0-9a-f]+)\b")
FUNCTION_HEADER = re.compile(r"^([0-9a-f]+) <(.+)>:$")
CODE_SYMBOL_TYPES = ("t", "T", "w", "W")  # nm's letters for local, global and weak code
VECTOR_WORDS = 98
FIRST_HANDLER_VECTOR = 2  # 0 is the stack pointer, 1 the reset entry

# Kinds of instruction, as bits, and the functions that make them so. The transmit step runs
# in every pass; a pass that hands a byte to the UART runs more of it than one that does not.
HANDLER, COMMAND, STATUS_FRAME, HELLO_FRAME, TRANSMIT = 1, 2, 4, 8, 16
MARKERS = {"Serial_Command": COMMAND, "Frame_FormatStatus": STATUS_FRAME,
           "Frame_FormatHello": HELLO_FRAME, "Serial_Transmit": TRANSMIT}


def read_trace(stream, chunk_size=1 << 20):
    """The addresses of the instructions run, in order, from a trace log opened as binary."""
    pcs = array.array("I")
    parsed = {}  # address text -> value; a trace holds a few thousand distinct addresses
    rest = b""
    while True:
        chunk = stream.read(chunk_size)
        if not chunk:
            return pcs
        data = rest + chunk
        cut = data.rfind(b"\n") + 1
        rest = data[cut:]
        for ran, stopped in TRACE_LINE.findall(data, 0, cut):
            if ran:
                pc = parsed.get(ran)
                if pc is None:
                    pc = parsed[ran] = int(ran, 16)
                pcs.append(pc)
            elif pcs and pcs[-1] == int(stopped, 16):
                pcs.pop()


def short_name(name):
    """A function's plain name: no namespace of our own, parameters or clone suffix."""
    name = name.replace("(anonymous namespace)::", "")
    name = name.split("(", 1)[0]
    return name.split(".", 1)[0] if not name.startswith(".") else name


def _tool(name, *args, stdin=None):
    return subprocess.run([TOOL_PREFIX + name, *args], input=stdin, capture_output=True,
                          text=True, check=True).stdout


class Image:
    """What the bench needs to know about one board image: functions, main's loop head,
    exception handler code and the names of addresses."""

    def __init__(self, path, source_root):
        self.path = path
        self.source_root = os.path.realpath(source_root) + os.sep
        self.elf = Elf32(path)
        self.functions = self._read_functions()
        self.starts = [start for start, _, _ in self.functions]
        self.code = self._disassemble()

    def _read_functions(self):
        """(start, end, name) of every sized code symbol, sorted; aliases keep one name."""
        found = {}
        for line in _tool("nm", "-C", "-S", "--defined-only", self.path).splitlines():
            parts = line.split(" ", 3)
            if len(parts) < 4 or parts[2] not in CODE_SYMBOL_TYPES:
                continue
            start, size = int(parts[0], 16) & ~1, int(parts[1], 16)
            if size and (start not in found or parts[2] in ("t", "T")):
                found[start] = (start, start + size, parts[3])
        return sorted(found.values())

    def _disassemble(self):
        """Instruction lines of every function, keyed by the function's start."""
        code, current = {}, None
        for line in _tool("objdump", "-d", "--no-show-raw-insn", self.path).splitlines():
            header = FUNCTION_HEADER.match(line)
            if header:
                current = code.setdefault(int(header.group(1), 16), [])
            elif current is not None and line.strip():
                current.append(line)
        return code

    def function_at(self, address):
        i = bisect.bisect_right(self.starts, address) - 1
        if i >= 0 and address < self.functions[i][1]:
            return self.functions[i]
        return None

    def symbol_name(self, address):
        function = self.function_at(address)
        return short_name(function[2]) if function else f"0x{address:08x}"

    def loop_head_candidates(self):
        """Targets of main's backward branches, lowest first."""
        start = self.elf.address("main") & ~1
        end = self.function_at(start)[1]
        targets = set()
        for line in self.code.get(start, []):
            branch = BRANCH.match(line)
            if branch:
                at, target = int(branch.group(1), 16), int(branch.group(3), 16)
                if start <= target <= at < end:
                    targets.add(target)
        return sorted(targets)

    def handler_entries(self):
        """Addresses the vector table sends exceptions and interrupts to (not the reset)."""
        words = self.elf.words(".isr_vector", VECTOR_WORDS)[FIRST_HANDLER_VECTOR:]
        return {word & ~1 for word in words if word}

    def handler_functions(self):
        """Starts of the handlers' functions and of every function they branch or call to."""
        pending = [f[0] for f in map(self.function_at, self.handler_entries()) if f]
        seen = set()
        while pending:
            start = pending.pop()
            if start in seen:
                continue
            seen.add(start)
            end = self.function_at(start)[1]
            for line in self.code.get(start, []):
                call = CALL.match(line)
                target = self.function_at(int(call.group(1), 16)) if call else None
                if target and not start <= target[0] < end:
                    pending.append(target[0])
        return seen

    def source_names(self, addresses):
        """For each address: the name to show for it and every function name it is part of
        (inline levels and symbol)."""
        addresses = sorted(addresses)
        text = _tool("addr2line", "-e", self.path, "-f", "-i", "-C", "-a",
                     stdin="".join(f"0x{a:x}\n" for a in addresses))
        chains = collections.defaultdict(list)
        current = None
        lines = text.splitlines()
        i = 0
        while i < len(lines):
            if re.fullmatch(r"0x[0-9a-f]+", lines[i]):
                current = int(lines[i], 16)
                i += 1
            elif i + 1 < len(lines):
                chains[current].append((lines[i], lines[i + 1]))
                i += 2
            else:
                break
        return {address: self._name(address, chains.get(address, [])) for address in addresses}

    def _name(self, address, chain):
        symbol = self.symbol_name(address)
        ours = [short_name(f) for f, where in chain
                if f != "??" and os.path.realpath(where.split(":")[0]).startswith(self.source_root)]
        every = {short_name(f) for f, _ in chain if f != "??"} | {symbol}
        return (ours[0] if ours else symbol), frozenset(every)


class Pass:
    """One pass: trace index range, instructions counted, the kinds of work seen and the
    instructions of the transmit step."""
    __slots__ = ("start", "end", "count", "kinds", "transmit")

    def __init__(self, start, end, count, kinds, transmit):
        self.start, self.end, self.count = start, end, count
        self.kinds, self.transmit = kinds, transmit


def find_loop_head(pcs, candidates, steady_from):
    """The lowest candidate still run in the trace from index steady_from on."""
    steady = set(pcs[steady_from:])
    for candidate in candidates:
        if candidate in steady:
            return candidate
    raise ValueError("no backward-branch target of main is run once the loop runs")


def cut_passes(pcs, loop_head, kinds):
    """The complete passes of the trace, and the instructions run before the first one.

    kinds maps every address to its kind bits; HANDLER instructions are not counted."""
    passes, start, count, seen, transmit, before = [], None, 0, 0, 0, 0
    for i, pc in enumerate(pcs):
        if pc == loop_head:
            if start is not None:
                passes.append(Pass(start, i, count, seen, transmit))
            start, count, seen, transmit = i, 0, 0, 0
        kind = kinds[pc]
        if kind & HANDLER:
            continue
        if start is None:
            before += 1
        else:
            count += 1
            seen |= kind
            if kind & TRANSMIT:
                transmit += 1
    return passes, before


def handler_runs(pcs, entries, kinds):
    """How often a handler was entered and how many instructions all handlers ran."""
    entered = sum(1 for pc in pcs if pc in entries)
    ran = sum(1 for pc in pcs if kinds[pc] & HANDLER)
    return entered, ran


def top_functions(pcs, one_pass, names, kinds, count=4):
    """The functions that ran most instructions in a pass, as (name, instructions)."""
    tally = collections.Counter(names[pc] for pc in pcs[one_pass.start:one_pass.end]
                                if not kinds[pc] & HANDLER)
    return tally.most_common(count)


class Trace:
    """A recorded trace of one image, cut into passes, with names for its addresses."""

    def __init__(self, image, pcs):
        self.pcs = pcs
        unique = set(pcs)
        handler_starts = image.handler_functions()
        source = image.source_names(unique)
        self.names = {pc: source[pc][0] for pc in unique}
        self.kinds = {}
        for pc in unique:
            function = image.function_at(pc)
            kind = HANDLER if function and function[0] in handler_starts else 0
            for name, bit in MARKERS.items():
                if name in source[pc][1]:
                    kind |= bit
            self.kinds[pc] = kind
        steady_from = len(pcs) - len(pcs) // 5
        self.loop_head = find_loop_head(pcs, image.loop_head_candidates(), steady_from)
        self.passes, self.startup = cut_passes(pcs, self.loop_head, self.kinds)
        self.handler_entered, self.handler_ran = handler_runs(pcs, image.handler_entries(),
                                                              self.kinds)

    def top(self, one_pass):
        return top_functions(self.pcs, one_pass, self.names, self.kinds)


def record(log_path, out_path):
    with open(log_path, "rb") as log:
        pcs = read_trace(log)
    with open(out_path, "wb") as out:
        pcs.tofile(out)


def load(path):
    pcs = array.array("I")
    with open(path, "rb") as f:
        pcs.frombytes(f.read())
    return pcs


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] != "record":
        print(f"usage: {sys.argv[0]} record LOG OUT", file=sys.stderr)
        sys.exit(2)
    record(sys.argv[2], sys.argv[3])

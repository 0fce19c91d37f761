"""The two platforms compared: each script in this folder, run on the virtual board (fq-sim
--script, in virtual time) and on the board image in the emulator (fq-emu --script, in real
time), gives the same sequence of distinct frames, byte for byte. Consecutive repeats are
dropped, since how many periodic status frames fall between two changes is a matter of
timing; hello frames count like status frames.

The emulator has no cycle counter, so it never emits a step pulse: only scripts without
motion can be compared, and each script's pin trace on the virtual board is checked to hold
no step pulse, so that a script that moves cannot slip in. Scripts with motion live in
motion/ and are played on the image board (test_image_board.py), which runs these scripts
too; SCRIPTS below holds them all. The scripts use the host build's fq-sim (FQ_SIM, else
build/host/bin/fq-sim) and the board image (FQ_IMAGE).
"""
import difflib
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from vcd import pulses, read_vcd  # noqa: E402

FQ_EMU = os.path.join(REPO, "tools", "emu", "fq-emu")
HANG_S = 120  # hang guard for one run, far beyond any script's own length
LINE = re.compile(rb"^\d+\.\d{3} (.*)$")

# Each script: the options both platforms get, and what its distinct frames show in order:
# "hello" for a hello frame, else the status frame's reason word, with repeats of a word
# dropped. The comparison is the check; this says each script does what it is there for.
ALTERNATE = ["STOPPED", "BAD_COMMAND"]
SCRIPTS = {
    "hello_status": ((), ["BOOT", "hello", "BOOT", "STOPPED", "hello", "STOPPED"]),
    "bad_lines": ((), ["BOOT"] + ALTERNATE * 8),
    "bad_bytes": ((), ["BOOT"] + ALTERNATE * 5),
    "settings": ((), ["BOOT", "CONFIGURED", "BAD_COMMAND", "STALE_ID", "BAD_COMMAND",
                      "CONFIGURED", "REFERENCE_SET", "STALE_ID", "STOPPED", "STALE_ID",
                      "RELEASED", "STOPPED", "BAD_COMMAND", "STALE_ID", "RELEASED", "STALE_ID",
                      "STOPPED"]),
    "button": ((), ["BOOT", "BUTTON_STOP", "BUSY_OR_BUTTON", "STOPPED", "BUTTON_STOP",
                    "STALE_ID", "RELEASED", "BUTTON_STOP", "STOPPED", "BUTTON_STOP"]),
    "starts": ((), ["BOOT"] + ["BAD_COMMAND", "STOPPED"] * 4 + ["STALE_ID", "BAD_COMMAND",
               "STARTED", "STOPPED", "STARTED", "hello", "CONNECTED", "STARTED", "BAD_COMMAND",
               "STARTED", "RELEASED", "STARTED", "BAD_COMMAND"]),
    "held_through_reset": (("--button-held",), ["BOOT", "BUSY_OR_BUTTON", "STOPPED",
                                                "BUTTON_STOP"]),
    # Scripts with motion, run on the image board only (test_image_board.py).
    "motion/ramp_2000": ((), ["BOOT", "CONFIGURED", "STARTED", "PULSE_LIMIT"]),
    "motion/button_stop": ((), ["BOOT", "STARTED", "BUTTON_STOP", "STALE_ID", "STARTED",
                                "PULSE_LIMIT"]),
    "motion/load": ((), ["BOOT", "STARTED", "PULSE_LIMIT", "REFERENCE_SET", "STARTED",
                         "PULSE_LIMIT"]),
}


def host_program(name, variable=None):
    """A program of the host build: from the environment variable if set, else from
    FQ_HOST_BIN, else from build/host/bin."""
    folder = os.environ.get("FQ_HOST_BIN") or os.path.join(REPO, "build", "host", "bin")
    path = (variable and os.environ.get(variable)) or os.path.join(folder, name)
    if not os.access(path, os.X_OK):
        raise AssertionError(f"no {name} at {path}: the comparison needs the host build's; "
                             "build it first (cmake --preset host && cmake --build --preset "
                             "host; scripts/test does; fq-imageboard needs libunicorn-dev, "
                             "which scripts/setup board installs)")
    return path


def fq_sim():
    return host_program("fq-sim", "FQ_SIM")


def frames(stdout):
    """The frames of "<ms> <frame>" lines, without their times."""
    out = []
    for line in stdout.splitlines():
        m = LINE.match(line)
        if not m:
            raise AssertionError(f"not a timed frame line: {line!r}")
        out.append(m.group(1))
    return out


def distinct(frames_):
    return [f for i, f in enumerate(frames_) if i == 0 or f != frames_[i - 1]]


def summary(frames_):
    words = []
    for f in frames_:
        j = json.loads(f)
        word = "hello" if j["type"] == "hello" else j["reason"]
        if not words or words[-1] != word:
            words.append(word)
    return words


def difference(name, sim, emu):
    """Empty when the distinct frames agree, else a diff of them that says which is which."""
    sim, emu = distinct(sim), distinct(emu)
    if sim == emu:
        return ""
    diff = difflib.unified_diff([f.decode(errors="replace") for f in sim],
                                [f.decode(errors="replace") for f in emu],
                                "fq-sim --script (virtual board)",
                                "fq-emu --script (board image in the emulator)", lineterm="")
    return (f"{name}: the platforms differ in their distinct frames "
            f"({len(sim)} on the virtual board, {len(emu)} in the emulator):\n"
            + "\n".join(diff))


def run(command, env=None):
    """stdout of a run that must succeed quietly. A hung one gets SIGTERM, so that fq-emu
    ends its emulator too."""
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=env) as process:
        try:
            out, err = process.communicate(timeout=HANG_S)
        except subprocess.TimeoutExpired:
            process.terminate()
            process.communicate()
            raise AssertionError(f"{' '.join(command)}: no end within {HANG_S} s")
    if process.returncode != 0 or err:
        raise AssertionError(f"{' '.join(command)}: exit status {process.returncode}\n"
                             f"{err.decode(errors='replace')}")
    return out


def run_sim(script, options):
    """fq-sim's frames, and the rising edges of STEP in its trace (us)."""
    with tempfile.TemporaryDirectory() as tmp:
        trace = os.path.join(tmp, "trace.vcd")
        out = run([fq_sim(), "--script", script, "--vcd", trace, *options])
        with open(trace) as f:
            rises, _ = pulses(read_vcd(f.read())["changes"]["STEP"])
    return frames(out), rises


def run_emulator(script, options):
    env = dict(os.environ, FQ_SIM=fq_sim())
    return frames(run([sys.executable, FQ_EMU, "--script", script,
                       "--image", os.environ["FQ_IMAGE"], *options], env=env))


class Compare(unittest.TestCase):
    """One test for each script here (test_<name>)."""

    def compare(self, name):
        script = os.path.join(HERE, f"{name}.fqs")
        if name not in SCRIPTS:
            self.fail(f"{script} is not in SCRIPTS: add its options and what it shows")
        options, shows = SCRIPTS[name]
        sim, rises = run_sim(script, options)
        self.assertEqual(rises, [], f"{name} moves the motor on the virtual board "
                         f"({len(rises)} step pulses); the emulator emits none, so a script "
                         "with motion cannot be compared")
        emu = run_emulator(script, options)
        diff = difference(name, sim, emu)
        if diff:
            self.fail(diff)
        self.assertEqual(summary(distinct(sim)), shows)


for _path in sorted(os.listdir(HERE)):
    if _path.endswith(".fqs"):
        _name = _path[:-len(".fqs")]
        setattr(Compare, f"test_{_name}", lambda self, name=_name: self.compare(name))


class Planted(unittest.TestCase):
    """The checks fail where the platforms differ."""

    def test_one_byte_apart_is_a_difference(self):
        boot = b'{"type":"status","protocol":3,"mode":"RELEASED","position":0}'
        other = boot.replace(b"0}", b"1}")
        self.assertEqual(difference("same", [boot, boot, other], [boot, other, other]), "")
        diff = difference("planted", [boot, other], [boot, boot])
        self.assertIn("planted: the platforms differ", diff)
        self.assertIn("\n-" + other.decode(), diff)
        self.assertNotIn("\n+" + other.decode(), diff)

    def test_a_script_that_moves_is_caught(self):
        # Three pulses and a PULSE_LIMIT on the virtual board; the emulator cannot pulse, so
        # there the motion stays at position 0 with its three steps to go (until its lease
        # lapses, 750 ms of the emulator's tick after the last KEEP).
        with tempfile.NamedTemporaryFile("w", suffix=".fqs") as f:
            f.write("at 300 send RUN 1 1 20 3 5000\nat 300 keep-alive 1 until 600\n"
                    "at 1700 end\n")
            f.flush()
            sim, rises = run_sim(f.name, ())
            emu = run_emulator(f.name, ())
        self.assertEqual(len(rises), 3)
        diff = difference("moving", sim, emu)
        self.assertIn("moving: the platforms differ", diff)
        self.assertRegex(diff, r'\n-.*"position":3,.*"reason":"PULSE_LIMIT"')
        self.assertRegex(diff, r'\n\+.*"mode":"JOG","position":0,.*"remaining":3,')

if __name__ == "__main__":
    unittest.main()

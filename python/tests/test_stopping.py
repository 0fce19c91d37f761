"""Every way a program stops waiting for a motion leaves the axis stopped: Ctrl-C during a
wait or at any other moment of move() and goto(), also under the largest id, an exception out
of a with block, a reader or callback that blocks, a link that fails in the reader; and a
killed program leaves it to the controller's lease. All against fq-sim --pty on the wall
clock."""
import os
import signal
import subprocess
import sys
import termios
import threading

import pytest

import fenquill
from fenquill import Controller
from fenquill.frames import parse_frame
from fenquill.link import SerialLink
from fenquill.sim import Simulator
from support import BOUND_S, PYTHON_DIR, RawDevice, RecordingLink, fq_sim

RATE_HZ = 100  # of the long motions here: 100 pulses are a second of the controller's time
LEASE_PULSES = 75  # the pulses of one lease (750 ms) at that rate

# A child that runs a long motion and reports on stdout: "moving" once the controller has made
# `after` pulses of it (its own clock, which a loaded host slows but never hurries: past a
# lease's worth, the child's KEEPs have been going out), and on Ctrl-C the frame it saw last.
CHILD = """
import sys
sys.path.insert(0, {python_dir!r})
from fenquill import Controller

after = int(sys.argv[2])
told = []
def progress(p):
    if p.done >= after and not told:
        told.append(1)
        print("moving", flush=True)

with Controller.open(sys.argv[1]) if sys.argv[1] != "sim" else Controller.sim() as axis:
    try:
        axis.move(1, {rate}, 20000, 30000, progress=progress)
    except KeyboardInterrupt:
        print("interrupted " + axis.last_status.line.decode(), flush=True)
        raise
"""


@pytest.fixture
def simulator():
    sim = Simulator(fq_sim())
    yield sim
    sim.close()


def start_child(path, after):
    code = CHILD.format(python_dir=str(PYTHON_DIR), rate=RATE_HZ)
    child = subprocess.Popen([sys.executable, "-c", code, path, str(after)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, FQ_SIM=fq_sim()), start_new_session=True)
    line = child.stdout.readline()
    assert line == "moving\n", (line, child.stderr.read() if child.poll() is not None else "")
    return child


def fields(line):
    frame = parse_frame(line)
    return frame.mode, frame.motion, frame.last, frame.reason


def shown(path, accept=lambda line: True):
    """What the next status frame on the line shows, as another program opening it sees."""
    device = RawDevice(path)
    try:
        return fields(device.status_until(lambda l: l.startswith(b"{") and accept(l)))
    finally:
        device.close()


def interrupted(child, signal_group):
    """Ctrl-C: to the child alone, or as a terminal sends it, to its whole process group."""
    if signal_group:
        os.killpg(child.pid, signal.SIGINT)
    else:
        child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=BOUND_S)
    # The interrupt reached the caller only after the frame showing the stop had come.
    word, frame = out.split(" ", 1)
    assert word == "interrupted", err
    assert fields(frame.strip().encode()) == ("HOLD", 0, 2, "STOPPED")
    assert "KeyboardInterrupt" in err
    assert child.returncode == -signal.SIGINT


def test_ctrl_c_in_a_terminal_stops_a_move_on_the_simulator_it_started():
    # fq-sim, started by Controller.sim(), must not take the interrupt meant for the script.
    interrupted(start_child("sim", 20), signal_group=True)


def test_ctrl_c_during_move_stops_and_reraises(simulator):
    interrupted(start_child(simulator.path, 20), signal_group=False)
    assert shown(simulator.path) == ("HOLD", 0, 2, "STOPPED")


def test_leaving_a_with_block_by_an_exception_stops_the_motion(simulator):
    moving = threading.Event()
    with pytest.raises(RuntimeError, match="experiment failed"):
        with Controller.attach(SerialLink(simulator.path)) as axis:
            axis.start(1, 100, 20000, 30000, progress=lambda p: moving.set())
            assert moving.wait(BOUND_S)
            raise RuntimeError("experiment failed")
    assert axis.last_status.reason == "STOPPED"
    assert shown(simulator.path) == ("HOLD", 0, 2, "STOPPED")


def test_a_killed_program_leaves_the_motion_to_the_lease(simulator):
    # Past one lease's pulses the child's KEEPs were going out. The lease is judged on the
    # controller's own clock, by its pulses: from a frame formatted after the kill to the end
    # it makes at most a lease's worth (the wall clock of a loaded host would only add delay).
    child = start_child(simulator.path, LEASE_PULSES + 15)
    child.kill()
    child.wait(timeout=BOUND_S)
    device = RawDevice(simulator.path)
    try:
        termios.tcflush(device.fd, termios.TCIFLUSH)  # nothing formatted before the kill
        running = []
        end = device.status_until(lambda l: l.startswith(b"{") and (
            b"LEASE_EXPIRED" in l or running.append(parse_frame(l).position)))
    finally:
        device.close()
    assert fields(end) == ("HOLD", 0, 1, "LEASE_EXPIRED")
    assert not running or parse_frame(end).position - running[0] <= LEASE_PULSES + 1


def test_blocked_readers_and_callbacks_never_block_stop(simulator):
    release = threading.Event()
    blocked = threading.Barrier(3)

    def stuck_progress(progress):
        if not release.is_set():
            blocked.wait(BOUND_S)
            release.wait(BOUND_S)

    with Controller.attach(SerialLink(simulator.path)) as axis:
        frames = axis.frames(timeout=BOUND_S)

        def stuck_reader():
            next(frames)
            blocked.wait(BOUND_S)
            release.wait(BOUND_S)

        reader = threading.Thread(target=stuck_reader)
        reader.start()
        motion = axis.start(1, 100, 20000, 30000, progress=stuck_progress)
        waited = []
        waiter = threading.Thread(target=lambda: waited.append(motion.wait()))
        waiter.start()
        blocked.wait(BOUND_S)
        # Longer than a lease by the controller's clock (its pulses): the KEEPs go on while
        # the callback thread and a reader of frames are stuck.
        stuck_at = axis.last_status.remaining
        for frame in axis.frames(timeout=BOUND_S):
            if stuck_at - frame.remaining > LEASE_PULSES + 25:
                break
        assert not motion.done
        # STOP goes out and its frame is seen (stop() raises after its bound otherwise) while
        # both are still stuck.
        result = axis.stop()
        assert reader.is_alive() and not release.is_set()
        release.set()
        reader.join(BOUND_S)
        waiter.join(BOUND_S)
    assert (result.mode, result.reason, result.motion) == ("HOLD", "STOPPED", 0)
    assert waited and waited[0].stopped and waited[0].reason == "STOPPED"


def test_a_script_ending_without_closing_stops_its_motion(simulator):
    code = (f"import sys, time; sys.path.insert(0, {str(PYTHON_DIR)!r})\n"
            "from fenquill import Controller\n"
            "axis = Controller.open(sys.argv[1])\n"
            "axis.start(1, 100, 20000, 30000)\n"
            "time.sleep(0.3)\n")
    subprocess.run([sys.executable, "-c", code, simulator.path], check=True, timeout=BOUND_S)
    assert shown(simulator.path) == ("HOLD", 0, 2, "STOPPED")


class InterruptedAfter(RecordingLink):
    """A link on which Ctrl-C lands in the program's thread just after its n-th RUN line went
    out, before the call that sent it returns."""

    def __init__(self, link, runs):
        super().__init__(link)
        self.runs = runs

    def write(self, data: bytes):
        super().write(data)
        if data.startswith(b"RUN ") and threading.current_thread() is threading.main_thread():
            self.runs -= 1
            if self.runs == 0:
                raise KeyboardInterrupt


def interrupt_once():
    """A progress callback that sends this program a Ctrl-C at the first frame of the motion."""
    sent = []

    def progress(p):
        if not sent:
            sent.append(p)
            os.kill(os.getpid(), signal.SIGINT)
    return progress


# Ctrl-C just after the start line (before the call that sent it returns), between the motions
# of a goto, and in the wait once the motion took the last fresh id (the STOP then goes out
# with the largest id, which the controller still obeys).
@pytest.mark.parametrize("call,runs", [("move", 1), ("goto", 2), ("move_under_the_largest_id", 1),
                                       ("wait_under_the_largest_id", 0)])
def test_ctrl_c_at_any_moment_of_a_move_stops_the_motion(simulator, call, runs):
    link = InterruptedAfter(SerialLink(simulator.path), runs)
    with Controller.attach(link) as axis:
        if call.endswith("under_the_largest_id"):
            link.write(b"STOP 2147483646\n")  # "last" 2147483646: one fresh id is left
            assert axis.status().last == 2147483646
        with pytest.raises(KeyboardInterrupt):
            if call == "goto":
                axis.goto(34, rate=800, ms=300)  # three motions
            elif call == "wait_under_the_largest_id":
                axis.move(1, 100, 20000, 30000, progress=interrupt_once())
            else:
                axis.move(1, 100, 20000, 30000)
        stopped = axis.last_status
    starts = link.lines("RUN ")
    assert len(starts) == max(runs, 1)
    stop = ("STOP 2147483647" if call.endswith("under_the_largest_id")
            else f"STOP {int(starts[-1].split()[1]) + 1}")
    lines = link.lines()
    after = lines[lines.index(starts[0]):]
    assert [line for line in after if line.startswith("STOP ")] == [stop]
    assert (stopped.mode, stopped.motion, stopped.reason) == ("HOLD", 0, "STOPPED")


class FailingReads(RecordingLink):
    """A link whose read fails, once a motion runs, with an error no link should raise."""

    def __init__(self, link):
        super().__init__(link)
        self.fail = threading.Event()

    def read(self, timeout_s):
        if self.fail.is_set():
            raise RuntimeError("a fault of the link")
        return super().read(timeout_s)


def test_a_reader_that_fails_ends_the_wait_and_stops_the_motion(simulator):
    link = FailingReads(SerialLink(simulator.path))
    with Controller.attach(link) as axis:
        progress = threading.Event()
        motion = axis.start(1, 100, 20000, 30000, progress=lambda p: progress.set())
        assert progress.wait(BOUND_S)
        link.fail.set()
        with pytest.raises(fenquill.ConnectionLostError, match="a fault of the link"):
            motion.wait(BOUND_S)
    assert link.lines("STOP ") == ["STOP 2"]
    assert shown(simulator.path) == ("HOLD", 0, 2, "STOPPED")

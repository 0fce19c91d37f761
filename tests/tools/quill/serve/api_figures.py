"""The API for programs under load: how late frames reach 20 subscribed programs, what serve
costs meanwhile, and a soak of programs that connect, take control, move and are killed.

    QUILL=build/host/bin/quill FQ_SIM=build/host/bin/fq-sim /usr/bin/python3 \\
        tests/tools/quill/serve/api_figures.py [--clients 20] [--seconds 60] [--soak-minutes 10]

Latency: quill serve --no-page --sim 1 and CLIENTS programs on its Unix socket, all
subscribed to frames, one of them holding the axis and keeping a motion running. For every
frame each program receives: its arrival (this machine's wall clock) less the frame event's
"t" (serve's reading of the frame off the line, the same clock). p50, p99 and the largest;
serve's CPU (user and system time over the window, in % of one core) and its memory (resident
set, and its peak).

Soak: five programs subscribed to events watch while holders come and go: each holder is a
process of its own that connects, takes the axis (with force, from the one before when they
overlap), starts a long motion and keeps it, and is killed with SIGKILL after 0.3 to 1.5 s.
At the end: every motion started was ended for every watcher, none runs, and serve's resident
set at the start and at the end. Each killed holder's time from SIGKILL to its motion's end
event at a watcher, with the word it ended with (STOPPED: serve saw the connection close).

A measurement, not a test: it judges nothing and fails only when the server does not do what
is asked at all."""
import argparse
import datetime
import json
import os
import random
import signal
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from api_program import Program  # noqa: E402
from serve_support import ENDS_WITH_US, end_server, read_line  # noqa: E402

HERE = os.path.dirname(__file__)
TICKS = os.sysconf("SC_CLK_TCK")


def start_serve(*options):
    proc = subprocess.Popen([*ENDS_WITH_US, os.environ["QUILL"], "serve", "--no-page", "--sim",
                             "1", *options], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL)
    path = read_line(proc.stdout, "programs connect to")[-1].split()[-1]
    return proc, path


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat", encoding="utf-8") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def memory_kib(pid):
    """(resident set, its peak) in KiB."""
    with open(f"/proc/{pid}/status", encoding="utf-8") as status:
        values = dict(line.split(":", 1) for line in status)
    return int(values["VmRSS"].split()[0]), int(values["VmHWM"].split()[0])


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


class Watcher(threading.Thread):
    """A subscribed program reading everything it is sent, each with its arrival time."""

    def __init__(self, path, frames):
        super().__init__(daemon=True)
        self.program = Program(path)
        self.program.result("subscribe", frames=frames)
        self.seen = []  # (arrival, event, data)
        self.lock = threading.Lock()
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            try:
                message = self.program.message()
            except (AssertionError, EOFError, OSError):
                return
            if "event" in message:
                with self.lock:
                    self.seen.append((time.time(), message["event"], message["data"]))

    def events(self, kind):
        with self.lock:
            return [(at, data) for at, event, data in self.seen if event == kind]


def keep_running(program, stop):
    """Takes the axis and keeps a motion running, to and fro, until stop is set."""
    program.result("take", axis=0)
    direction = 1
    while not stop.is_set():
        program.result("keep")
        started = program.start("run", axis=0, direction=direction, rate=800, steps=4000,
                                ms=30000)
        direction = -direction
        ended = not started["accepted"]
        while not ended and not stop.wait(0.1):
            program.call("keep")
            ended = any(n["event"] == "motion" and n["data"]["state"] != "started"
                        for n in program.notes)
        program.notes.clear()
    program.result("stop", axis=0)


def latency(clients, seconds):
    proc, path = start_serve()
    try:
        holder = Program(path)
        holder.result("subscribe", frames=False)
        watchers = [Watcher(path, True) for _ in range(clients - 1)]
        for watcher in watchers:
            watcher.start()
        stop = threading.Event()
        mover = threading.Thread(target=keep_running, args=(holder, stop), daemon=True)
        mover.start()
        time.sleep(2)  # the motion under way, the programs reading
        began, cpu_before = time.monotonic(), cpu_seconds(proc.pid)
        mark = time.time()
        time.sleep(seconds)
        cpu = 100 * (cpu_seconds(proc.pid) - cpu_before) / (time.monotonic() - began)
        rss, peak = memory_kib(proc.pid)
        stop.set()
        mover.join(30)
        delays = [1000 * at - data["t"] for watcher in watchers
                  for at, data in watcher.events("frame") if at >= mark]
        frames = len(delays) / len(watchers)
        print(f"latency: {clients} programs subscribed ({clients - 1} reading frames, one "
              f"holding and keeping), {seconds} s, {frames:.0f} frames each")
        print(f"  frame to program: p50 {statistics.median(delays):.1f} ms, "
              f"p99 {percentile(delays, 0.99):.1f} ms, largest {max(delays):.1f} ms "
              f"({len(delays)} frames)")
        print(f"  serve: CPU {cpu:.1f} % of one core, resident {rss / 1024:.1f} MiB "
              f"(peak {peak / 1024:.1f} MiB)")
        for watcher in watchers:
            watcher.done.set()
            watcher.program.close()
        holder.close()
    finally:
        end_server(proc)


def start_holder(path):
    holder = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "/usr/bin/python3",
                               os.path.join(HERE, "api_holder.py"), path, "force"],
                              stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    motion = int(read_line(holder.stdout, "running")[-1].split()[1])
    return holder, motion


def stop_lines(log):
    """The epoch times at which serve sent STOP lines, from its line log."""
    with open(log, encoding="utf-8") as entries:
        return sorted(datetime.datetime.fromisoformat(e["wall"].replace("Z", "+00:00")).timestamp()
                      for e in map(json.loads, entries) if e.get("sent", "").startswith("STOP "))


def soak(minutes):
    log = os.path.join(os.environ["XDG_RUNTIME_DIR"], "soak.jsonl")
    proc, path = start_serve("--log", log)
    try:
        watchers = [Watcher(path, False) for _ in range(5)]
        for watcher in watchers:
            watcher.start()
        rss_start = memory_kib(proc.pid)[0]
        samples = [rss_start]
        motions, kills = [], []  # motion ids; (motion, time of SIGKILL)
        deadline = time.monotonic() + 60 * minutes
        sample_at = time.monotonic() + 60
        previous = None
        rounds = 0
        while time.monotonic() < deadline:
            rounds += 1
            if time.monotonic() >= sample_at:  # once a minute
                samples.append(memory_kib(proc.pid)[0])
                sample_at += 60
            holder, motion = start_holder(path)
            motions.append(motion)
            if previous is not None:  # it overlapped the new one, which took the axis
                previous.kill()
                previous.wait()
            time.sleep(random.uniform(0.3, 1.5))
            if rounds % 5 == 0:
                previous = holder  # killed once the next has taken control
                continue
            kills.append((motion, time.time()))
            holder.kill()
            holder.wait()
            previous = None
        if previous is not None:
            previous.kill()
            previous.wait()
        time.sleep(2)  # the last motion's end on its way to every watcher
        samples.append(memory_kib(proc.pid)[0])
        ends = [{data["id"]: (at, data["reason"]) for at, data in w.events("motion")
                 if data["state"] != "started"} for w in watchers]
        unseen = [(i, m) for i, seen in enumerate(ends) for m in motions if m not in seen]
        status = Program(path)
        frame = status.result("status")["axes"][0]["frame"]
        status.close()
        delays = [1000 * (ends[0][m][0] - at) for m, at in kills if m in ends[0]]
        stops = stop_lines(log)
        to_line = [1000 * (next(t for t in stops if t >= at - 0.002) - at) for _, at in kills]
        words = {}
        for m, _ in kills:
            word = ends[0].get(m, (0, "never"))[1]
            words[word] = words.get(word, 0) + 1
        print(f"soak: {minutes} min, {len(motions)} holders connected, took control, moved and "
              f"died ({len(kills)} by SIGKILL while holding, {len(motions) - len(kills)} "
              f"taken over first), 5 watchers")
        print(f"  motion ends not seen by a watcher: {len(unseen)} {unseen[:5]}")
        print(f"  at the end: mode {frame['mode']}, motion {frame['motion']}")
        print(f"  SIGKILL to the motion's end at a watcher: p50 {statistics.median(delays):.1f} "
              f"ms, p99 {percentile(delays, 0.99):.1f} ms, largest {max(delays):.1f} ms; "
              f"ended with {words}")
        print(f"  of which SIGKILL to serve's STOP line: p50 {statistics.median(to_line):.1f} ms, "
              f"p99 {percentile(to_line, 0.99):.1f} ms, largest {max(to_line):.1f} ms")
        print(f"  serve's resident set: {rss_start / 1024:.1f} MiB at the start, "
              f"{samples[-1] / 1024:.1f} MiB at the end (once a minute: "
              f"{', '.join(f'{s / 1024:.1f}' for s in samples)})")
        for watcher in watchers:
            watcher.done.set()
            watcher.program.close()
    finally:
        end_server(proc)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--clients", type=int, default=20)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--soak-minutes", type=float, default=10)
    options = parser.parse_args()
    # Every server and program here sees serve_support's runtime directory, this run's own.
    if options.seconds > 0:
        latency(options.clients, options.seconds)
    if options.soak_minutes > 0:
        soak(options.soak_minutes)


if __name__ == "__main__":
    main()

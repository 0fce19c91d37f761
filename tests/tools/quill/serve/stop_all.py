"""STOP ALL with many sims: how long from the request until every axis shows "STOPPED".

    QUILL=build/host/bin/quill FQ_SIM=build/host/bin/fq-sim /usr/bin/python3 \\
        tests/tools/quill/serve/stop_all.py [--sims 8] [--rounds 20]

Each round starts a long motion on every axis (one page holds them all and keeps them),
waits until every axis moves, sends STOP ALL and reads the event stream until every axis has
shown a frame with "STOPPED". For each round it takes, per axis, the time from sending the
request to that frame, by two clocks: the server's own reading of the frame off the line (the
frame event's "t", on the machine's wall clock) and the frame's arrival on this script's
stream; and from the server's line logs, when each STOP line went out. It prints the slowest
axis of each round, and their median and largest, and how much of the slowest was the
server's (request to STOP line) and how much the controller's (STOP line to its frame).

A measurement, not a test: it judges nothing and fails only when the server does not do what
is asked at all."""
import argparse
import datetime
import json
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from serve_support import FrameRecorder, Page, Started, wait_for  # noqa: E402


def stop_lines(folder, axis):
    """The epoch times at which the server sent STOP lines to the axis's controller."""
    with open(os.path.join(folder, f"serve.{axis + 1}.jsonl"), encoding="utf-8") as log:
        entries = [json.loads(line) for line in log]
    return sorted(datetime.datetime.fromisoformat(e["wall"].replace("Z", "+00:00")).timestamp()
                  for e in entries if e.get("sent", "").startswith("STOP "))


def split_by_log(folder, rounds):
    """For every axis of every round: request to its STOP line, and that line to its frame."""
    server, controller = [], []
    lines = {}
    for sent, shown in rounds:
        for axis, after in shown.items():
            lines.setdefault(axis, stop_lines(folder, axis))
            went = next(t for t in lines[axis] if t >= sent - 0.002)
            server.append(1000 * (went - sent))
            controller.append(1000 * (sent + after - went))
    return server, controller


def one_round(served, page, recorder, sims):
    """Starts a motion on every axis, STOP ALL: each axis's time to "STOPPED" (by the server's
    clock, by the stream's), and when the request went."""
    axes = range(sims)
    for axis in axes:
        direction = -1 if served.state(axis)["frame"]["position"] > 0 else 1
        status, body = page.command("run", axis=axis, direction=direction, rate=800,
                                    steps=20000, ms=30000)
        if status != 200 or not body["accepted"]:
            raise RuntimeError(f"stop_all: the run on axis {axis}: {status} {body}")
    wait_for(lambda: all(served.state(a)["frame"]["mode"] == "JOG" for a in axes),
             "every axis moving")
    sent = time.time()
    status, body = page.command("stop_all", axis=None)
    if status != 200:
        raise RuntimeError(f"stop_all: {status} {body}")
    stopped = {}

    def all_stopped():
        for arrived, t, axis, frame in recorder.since(sent):
            if frame["reason"] == "STOPPED" and axis not in stopped:
                stopped[axis] = (t / 1000 - sent, arrived - sent)
        return len(stopped) == sims
    wait_for(all_stopped, "STOPPED on every axis")
    return sent, stopped


def measure(served, logs, options):
    page = Page(served)
    recorder = FrameRecorder(page.stream)
    recorder.start()
    axes = range(options.sims)
    wait_for(lambda: all(served.state(a)["frame"] for a in axes), "a frame from every sim")
    for axis in axes:
        page.command("take", axis=axis)
    page.vouching()
    by_server, by_stream, rounds = [], [], []
    for _ in range(options.rounds):
        sent, stopped = one_round(served, page, recorder, options.sims)
        rounds.append((sent, {axis: t for axis, (t, _) in stopped.items()}))
        by_server.append(1000 * max(s for s, _ in stopped.values()))
        by_stream.append(1000 * max(a for _, a in stopped.values()))
        print(f"round: slowest axis {by_server[-1]:.1f} ms (server), {by_stream[-1]:.1f} ms "
              "(stream)", flush=True)
    page.close()
    served.close()
    server_ms, controller_ms = split_by_log(logs, rounds)
    return {
        "sims": options.sims, "rounds": options.rounds,
        "slowestAxisMs": {"median": round(statistics.median(by_server), 1),
                          "largest": round(max(by_server), 1)},
        "slowestAxisOnStreamMs": {"median": round(statistics.median(by_stream), 1),
                                  "largest": round(max(by_stream), 1)},
        "slowestRequestToStopLineMs": round(max(server_ms), 1),
        "slowestStopLineToFrameMs": round(max(controller_ms), 1),
        "load": round(os.getloadavg()[0], 1)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sims", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=20)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as logs:
        served = Started("--sim", str(options.sims), "--log", os.path.join(logs, "serve.jsonl"))
        try:
            print(json.dumps(measure(served, logs, options)))
        finally:
            served.close()


if __name__ == "__main__":
    main()

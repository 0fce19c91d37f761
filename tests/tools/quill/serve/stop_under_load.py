"""STOP while many connections try to hold the server up: how long a page's STOP takes to be
answered with N slow or idle connections open.

    QUILL=build/host/bin/quill FQ_SIM=build/host/bin/fq-sim /usr/bin/python3 \\
        tests/tools/quill/serve/stop_under_load.py [--connections 1000] [--mode slow|idle]
        [--peers 40] [--rounds 20]

The connections come from --peers loopback addresses (127.0.0.2, 127.0.0.3, ...): "slow" ones
send the start of a request and then a header byte every second, "idle" ones nothing. Each
one the server closes is opened again at once, so that N stay open all along. Meanwhile a
page holds the axis, keeps a motion alive with its keeps and STOPs it, --rounds times: the
script prints the time from sending each STOP to its answer, and to the frame that shows
"STOPPED" on the page's stream, with the connections open at that moment, and how each motion
ended before its STOP, if it did (a lapse of the keeps would show as LEASE_EXPIRED).

A measurement, not a test: it judges nothing."""
import argparse
import json
import os
import resource
import selectors
import socket
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from serve_support import FrameRecorder, Page, Started, wait_for  # noqa: E402


class Crowd(threading.Thread):
    """N connections kept open to the server: slow ones trickle a header, idle ones wait."""

    def __init__(self, port, count, slow, peers):
        super().__init__(daemon=True)
        self.port, self.count, self.slow, self.peers = port, count, slow, peers
        self.sel = selectors.DefaultSelector()
        self.open = 0
        self.reopened = 0
        self.running = True
        self.opened = threading.Event()

    def connect(self, n):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind((f"127.0.0.{2 + n % self.peers}", 0))
        sock.connect(("127.0.0.1", self.port))
        if self.slow:
            sock.sendall(b"GET /api/state HTTP/1.1\r\nX-Slow: ")
        sock.setblocking(False)
        self.sel.register(sock, selectors.EVENT_READ, n)
        self.open += 1

    def run(self):
        for n in range(self.count):
            self.connect(n)
        self.opened.set()
        next_byte = time.monotonic() + 1
        while self.running:
            for key, _ in self.sel.select(0.05):
                try:
                    data = key.fileobj.recv(4096)
                except OSError:
                    data = b""
                if not data:  # closed by the server: open another in its place
                    self.sel.unregister(key.fileobj)
                    key.fileobj.close()
                    self.open -= 1
                    self.reopened += 1
                    self.connect(key.data)
            if self.slow and time.monotonic() >= next_byte:
                next_byte += 1
                for key in list(self.sel.get_map().values()):
                    try:
                        key.fileobj.send(b"a")
                    except OSError:
                        pass


def percentiles(values):
    ordered = sorted(values)
    return {"p50": round(statistics.median(ordered), 1),
            "p99": round(ordered[min(len(ordered) - 1, int(0.99 * len(ordered)))], 1),
            "largest": round(ordered[-1], 1)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--connections", type=int, default=1000)
    parser.add_argument("--mode", choices=["slow", "idle"], default="slow")
    parser.add_argument("--peers", type=int, default=40)
    parser.add_argument("--rounds", type=int, default=20)
    options = parser.parse_args()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, options.connections + 256), hard))
    served = Started("--sim", "1")
    try:
        print(json.dumps(measure(served, options)))
    finally:
        served.close()


def measure(served, options):
    page = Page(served)
    recorder = FrameRecorder(page.stream)
    recorder.start()
    wait_for(lambda: served.state()["frame"], "a frame from the sim")
    page.command("take")
    page.vouching()
    crowd = Crowd(served.port, options.connections, options.mode == "slow", options.peers)
    crowd.start()
    crowd.opened.wait(60)
    answered, shown, open_at_stop, ends_before = [], [], [], {}
    for _ in range(options.rounds):
        direction = -1 if served.state()["frame"]["position"] > 0 else 1
        status, body = page.command("run", direction=direction, rate=800, steps=20000, ms=30000)
        if status != 200 or not body["accepted"]:
            raise RuntimeError(f"stop_under_load: the run: {status} {body}")
        time.sleep(1.0)  # kept past one lease: the keeps get through the crowd
        frame = served.state()["frame"]
        if frame["mode"] != "JOG":
            ends_before[frame["reason"]] = ends_before.get(frame["reason"], 0) + 1
        open_at_stop.append(crowd.open)
        sent = time.time()
        status, body = page.command("stop")
        answered.append(1000 * (time.time() - sent))
        if status != 200:
            raise RuntimeError(f"stop_under_load: the stop: {status} {body}")

        def stopped():
            return any(f[3]["reason"] == "STOPPED" for f in recorder.since(sent))
        wait_for(stopped, "STOPPED")
        first = next(f for f in recorder.since(sent) if f[3]["reason"] == "STOPPED")
        shown.append(1000 * (first[0] - sent))
        print(f"round: answered {answered[-1]:.1f} ms, STOPPED shown {shown[-1]:.1f} ms, "
              f"{open_at_stop[-1]} connections open", flush=True)
    crowd.running = False
    page.close()
    return {
        "connections": options.connections, "mode": options.mode, "peers": options.peers,
        "rounds": options.rounds, "fewestOpenAtStop": min(open_at_stop),
        "reopened": crowd.reopened, "stopAnsweredMs": percentiles(answered),
        "stoppedShownMs": percentiles(shown), "endedBeforeTheStop": ends_before,
        "load": round(os.getloadavg()[0], 1)}


if __name__ == "__main__":
    main()

"""Figures for docs/fleet.md, not a test: RIGS rigs (quill serve --sim 1 --broker each) on one
mosquitto, a watcher subscribed to every rig; every rig shown online (bounded wait), then for
SECONDS s each status frame's latency from the rig receiving it from its controller (its
--log) to the watcher receiving it from the broker, the frames and bytes a second through the
broker and the CPU it took.

    QUILL=build/host/bin/quill FQ_SIM=build/host/bin/fq-sim \\
        taskset -c 6-14 /usr/bin/python3 tests/tools/quill/fleet/fleet_scale.py [RIGS] [SECONDS]
"""
import bisect
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fleet_support import Broker, Rig, Watcher, now_ms  # noqa: E402

ONLINE_WITHIN_S = 120.0


def cpu_s(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    names = [f"rig-{n}" for n in range(1, count + 1)]
    with Broker(extra_rigs=names) as broker:
        watcher = Watcher(broker)
        rigs = []
        try:
            started = time.monotonic()
            for name in names:
                rigs.append(Rig(broker, name, ports=()))
            for name in names:
                watcher.wait(lambda m, n=name: True if any(
                    top == f"fenquill/v1/rig/{n}/1/state" and '"firmware":"fen' in p
                    for _, top, p, _ in m) else None, f"{name} online", ONLINE_WITHIN_S)
            online_s = time.monotonic() - started
            begin = now_ms()
            broker_cpu = cpu_s(broker._process.pid)
            time.sleep(seconds)  # the measuring window, not a check
            end = now_ms()
            broker_cpu = cpu_s(broker._process.pid) - broker_cpu
            latencies, frames, volume = [], 0, 0
            for rig in rigs:
                topic = f"fenquill/v1/rig/{rig.name}/1/frame"
                sent = {}
                for t, text, _ in rig.frames(1):
                    sent.setdefault(text, []).append(t)
                for t, top, payload, _ in list(watcher.messages):
                    if top != topic or not begin <= t <= end:
                        continue
                    frames += 1
                    volume += len(payload) + len(top)
                    times = sent.get(payload, [])
                    at = bisect.bisect_right(times, t) - 1  # the newest like it sent before
                    if at >= 0:
                        latencies.append(t - times[at])
            window = (end - begin) / 1000.0
            print(json.dumps({
                "rigs": count, "online_within_s": round(online_s, 1), "window_s": window,
                "frames_per_s": round(frames / window, 1),
                "payload_and_topic_bytes_per_s": round(volume / window),
                "latency_ms": {"p50": round(percentile(latencies, 0.5), 2),
                               "p99": round(percentile(latencies, 0.99), 2),
                               "max": round(max(latencies), 2)},
                "broker_cpu_share": round(broker_cpu / window, 3)}, indent=1))
        finally:
            for rig in rigs:
                rig.close()
            watcher.close()


if __name__ == "__main__":
    main()

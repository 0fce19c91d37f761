"""A program that holds an axis of quill serve and keeps a long motion of its own: it
connects to the socket given, takes axis 0 (with force if "force" follows), starts a RUN far longer than any test (towards 0), prints
"running ID" and keeps every 100 ms until it is killed (or frozen, by SIGSTOP)."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from api_program import Program  # noqa: E402


def main():
    program = Program(sys.argv[1])
    program.result("identify", label="holder")
    program.result("take", axis=0, force=sys.argv[2:] == ["force"])
    program.result("keep")
    frame = program.result("status")["axes"][0]["frame"]
    toward_zero = -1 if frame["position"] > 0 else 1  # the travel limit far off either way
    started = program.start("run", axis=0, direction=toward_zero, rate=800, steps=20000,
                            ms=30000)
    assert started["reason"] == "STARTED", started
    print("running", started["id"], flush=True)
    while True:
        program.send("keep")
        time.sleep(0.1)  # the beat itself, not a wait for anything


if __name__ == "__main__":
    main()

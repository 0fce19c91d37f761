"""A first move: 400 steps forward, back to 0, driver off.

    python3 examples/first_move.py               # a simulated controller (fq-sim)
    python3 examples/first_move.py /dev/ttyACM0  # the board; "auto" finds its ST-LINK port
"""
import sys

from fenquill import Controller


def main():
    port = sys.argv[1] if len(sys.argv) > 1 else None
    with Controller.open(port) if port else Controller.sim() as axis:
        print("at", axis.status().position, "steps")
        reason, position, elapsed = axis.move(1, 800, 400, 5000)
        print(f"{reason} at {position} after {elapsed:.2f} s")
        print("back:", axis.goto(0).position)
        axis.release()


if __name__ == "__main__":
    main()

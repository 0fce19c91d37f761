# A move's position and rate over time, notebook style: run the cells one by one in Jupyter
# (or any editor that knows "# %%" cells), or the whole file:
#
#     python3 examples/plot_move.py            # shows the plot
#     python3 examples/plot_move.py move.png   # writes it
#
# The plot needs matplotlib (Debian: python3-matplotlib); without it the samples are printed.

# %% Run a move and collect its progress: one sample per status frame, 10 a second.
import sys

from fenquill import Controller

samples = []
with Controller.sim() as axis:  # or Controller.open("/dev/ttyACM0")
    motion = axis.start(1, 800, 1000, 3000, progress=samples.append)
    reason, position, elapsed = motion.wait()
print(f"{reason} at {position} after {elapsed:.2f} s, {len(samples)} samples")

# %% Plot it.
try:
    import matplotlib

    if len(sys.argv) > 1:
        matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    plt = None

times = [0.0] + [p.elapsed for p in samples] + [elapsed]
positions = [0] + [p.position for p in samples] + [position]
rates = [0] + [p.current for p in samples] + [0]
if plt is None:
    for t, x, r in zip(times, positions, rates):
        print(f"{t:6.2f} s  {x:6d} steps  {r:5d} Hz")
else:
    fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(7, 5))
    top.plot(times, positions, marker=".")
    top.set_ylabel("position (steps)")
    top.axvline(elapsed, linestyle="--", color="grey")
    top.annotate(reason, (elapsed, position), textcoords="offset points", xytext=(-70, -15))
    bottom.step(times, rates, where="post")
    bottom.set_ylabel("rate (Hz)")
    bottom.set_xlabel("time since the start line (s)")
    fig.suptitle("RUN 1 800 1000 3000")
    fig.tight_layout()
    if len(sys.argv) > 1:
        fig.savefig(sys.argv[1])
    else:
        plt.show()

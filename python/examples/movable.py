"""An axis in the shape experiment frameworks expect of a movable, stoppable device:
set(target) returns at once with a status object that finishes when the move has; read()
reports the position with its time; stop() makes the axis safe. No framework is imported:
adapt the names to yours.

    python3 examples/movable.py      # a demonstration on a simulated controller
"""
import threading
import time

from fenquill import Controller, FenquillError


class MoveStatus:
    """What set() returns: done, success, wait(timeout), add_callback(fn)."""

    def __init__(self):
        self.done = False
        self.success = False
        self.error = None
        self.result = None
        self._finished = threading.Event()
        self._callbacks = []
        self._lock = threading.Lock()

    def wait(self, timeout=None):
        if not self._finished.wait(timeout):
            raise TimeoutError("move still running")
        if self.error is not None:
            raise self.error

    def add_callback(self, fn):
        with self._lock:
            if not self.done:
                self._callbacks.append(fn)
                return
        fn(self)

    def _finish(self, result=None, error=None):
        with self._lock:
            self.result, self.error = result, error
            self.success = error is None and not result.stopped
            self.done = True
            callbacks = list(self._callbacks)
        self._finished.set()
        for fn in callbacks:
            fn(self)


class MovableAxis:
    def __init__(self, axis, name="axis", rate=800):
        self.axis = axis
        self.name = name
        self.rate = rate
        self._status = None

    def read(self):
        frame = self.axis.last_status or self.axis.status()
        return {self.name: {"value": frame.position, "timestamp": frame.time}}

    def set(self, target):
        """Starts the move to target (steps) and returns its MoveStatus at once."""
        if self._status is not None and not self._status.done:
            raise RuntimeError(f"{self.name} is already moving")
        status = self._status = MoveStatus()

        def run():
            try:
                status._finish(result=self.axis.goto(target, rate=self.rate))
            except FenquillError as error:
                status._finish(error=error)

        threading.Thread(target=run, name=f"{self.name}-move", daemon=True).start()
        return status

    def stop(self, success=False):
        """Stops a running move; the axis holds (driver energised)."""
        if self._status is not None and not self._status.done:
            self.axis.stop()
            self._status.wait(2.0)


def demo():
    with Controller.sim() as axis:
        device = MovableAxis(axis)
        status = device.set(1500)
        finished = []
        status.add_callback(lambda s: finished.append(s.success))
        time.sleep(0.5)
        device.stop()
        print("stopped at", device.read()["axis"]["value"], "-", status.result.reason,
              "- success:", finished)
        status = device.set(0)
        status.wait()
        print("back at", device.read()["axis"]["value"], "success:", status.success)


if __name__ == "__main__":
    demo()

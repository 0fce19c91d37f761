"""quill through the quill serve that owns a port: the same commands with the same output and
exit statuses as on the port itself; control taken, refused naming its holder (nothing
reaching the controller) or forced; STOP from anyone; Ctrl-C; a stale record; --direct.

Each serve runs in front of fq-sim through a relay that keeps every line serve sends to the
controller, in a runtime directory of this test's own. Every wait is bounded and waits for
an event; none judges wall-clock timing."""
import os
import re
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "serve"))
from quill_support import Sim, TIMEOUT_S, read_line, run_quill, start_quill  # noqa: E402
from serve_support import Page, Served, wait_for  # noqa: E402

EXIT_OK, EXIT_NOT_DONE, EXIT_USAGE, EXIT_CONNECTION = range(4)
EXIT_INTERRUPTED = 130
PROGRESS = re.compile(r"^\d+/\d+ pulses ")
MOVING = re.compile(r"^((?:JOG|LOAD) .*\()position -?\d+ steps?")
RUNTIME = None


def setUpModule():
    global RUNTIME
    RUNTIME = tempfile.TemporaryDirectory()
    os.chmod(RUNTIME.name, 0o700)
    os.environ["XDG_RUNTIME_DIR"] = RUNTIME.name


def tearDownModule():
    RUNTIME.cleanup()


def records_dir():
    return os.path.join(RUNTIME.name, "fen-quill")


def serving(test):
    """quill serve in front of a fresh fq-sim, its record written and its hello frame in."""
    served = Served()
    test.addCleanup(served.close)
    served.wait_state(lambda axis: axis["firmware"], "said hello")
    record = os.path.join(records_dir(), f"serve-{served.proc.pid}-0.json")
    wait_for(lambda: os.path.exists(record), "wrote its record")
    return served


def sent_beyond_keeps(served):
    return [line for line in served.lines if not line.startswith("KEEP")]


def via_line(served):
    return f"quill: via quill serve pid {served.proc.pid}\n"


def shown(out):
    """What a command printed, its progress lines left out and the position in the console's
    state line of a running motion blanked: both are paced by the wall clock."""
    return [MOVING.sub(r"\1position ? steps", line) for line in out.splitlines()
            if not PROGRESS.match(line)]


def watch_one_frame(port):
    """quill --json watch until its first frame, then Ctrl-C: (exit status, lines, stderr)."""
    quill = start_quill("--port", port, "--json", "watch")
    seen = read_line(quill.stdout, '"type":"status"')
    quill.send_signal(signal.SIGINT)
    _, err = quill.communicate(timeout=TIMEOUT_S)
    return quill.returncode, seen[-1:], err.decode()


class SameThroughServe(unittest.TestCase):
    """One table of commands, run in order on a port of their own and through serve on another
    fresh controller: the same lines, the same exit statuses."""

    def test_every_command_prints_the_same_and_ends_the_same(self):
        direct = Sim()
        self.addCleanup(direct.close)
        served = serving(self)
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        batch = os.path.join(folder.name, "moves.txt")
        with open(batch, "w", encoding="utf-8") as out:
            out.write("goto 10\nwait 50\nmove 5  # on a little\nRUN 40 1 800 20 2000\n")
        plots = {}
        cases = [  # (arguments, stdin, exit status)
            (["status"], b"", EXIT_OK),
            (["--json", "status"], b"", EXIT_OK),
            (["hello"], b"", EXIT_OK),
            (["run", "1", "800", "400", "5000"], b"", EXIT_OK),
            (["load", "-1", "40", "20", "2000"], b"", EXIT_OK),
            (["goto", "100"], b"", EXIT_OK),
            (["move", "--", "-50"], b"", EXIT_OK),
            (["goto", "5000"], b"", EXIT_NOT_DONE),  # beyond the travel limit: nothing sent
            (["run", "2", "800", "400", "5000"], b"", EXIT_USAGE),
            (["limit", "300"], b"", EXIT_OK),
            (["run", "1", "800", "400", "5000"], b"", EXIT_NOT_DONE),  # TRAVEL_LIMIT
            (["zero"], b"", EXIT_OK),
            (["limit", "2000"], b"", EXIT_OK),
            (["run", "1", "800", "30", "2000", "--plot", "PLOT"], b"", EXIT_OK),
            (["release"], b"", EXIT_OK),
            (["stop"], b"", EXIT_OK),
            (["status"], b"", EXIT_OK),
            (["--json", "watch"], b"", EXIT_OK),
            (["console"], b"status\ngoto 20\nzero\nmove -5\n", EXIT_OK),
            # Last: serve numbers the lines it sends, so a typed id (40) is the controller's
            # "last" on the port only; through serve it is told as typed to this quill alone.
            (["batch", batch], b"", EXIT_OK),
        ]
        self.maxDiff = None
        for args, stdin, wanted in cases:
            results = {}
            for side, port in (("direct", direct.path), ("via", served.relay.path)):
                plot = os.path.join(folder.name, f"{side}.svg")
                given = [plot if a == "PLOT" else a for a in args]
                if "watch" in args:
                    results[side] = watch_one_frame(port)
                    continue
                code, out, err = run_quill("--port", port, *given, stdin=stdin)
                if "PLOT" in args:
                    plots[side] = os.path.getsize(plot)
                results[side] = (code, shown(out), err)
            with self.subTest(args=args):
                (code, out, err), (via_code, via_out, via_err) = results["direct"], results["via"]
                self.assertEqual(code, wanted, out + [err])
                self.assertEqual((via_code, via_out), (code, out))
                if wanted != EXIT_USAGE:  # a usage error opens nothing
                    self.assertEqual(via_err.count(via_line(served)), 1, via_err)
                self.assertEqual(via_err.replace(via_line(served), ""), err)
        self.assertGreater(plots["via"], 0)

    def test_a_typed_stale_id_is_refused_and_sends_nothing(self):
        """On the port the controller refuses it STALE_ID; serve would send it with an id of
        its own, so quill refuses it first."""
        served = serving(self)
        self.assertEqual(run_quill("--port", served.relay.path, "zero")[0], EXIT_OK)  # id 1
        before = sent_beyond_keeps(served)
        code, out, err = run_quill("--port", served.relay.path, "console",
                                   stdin=b"RUN 1 1 800 10 2000\n")
        self.assertEqual(code, EXIT_NOT_DONE, out)
        self.assertIn("refused: id 1 is not above the last one used (1), which the controller "
                      "refuses STALE_ID; nothing was sent", out + err)
        self.assertEqual(sent_beyond_keeps(served), before)


class Control(unittest.TestCase):
    """A page holds the axis and keeps a long motion; quill in another terminal watches."""

    def setUp(self):
        self.served = serving(self)
        self.page = Page(self.served)
        self.addCleanup(self.page.close)
        self.assertEqual(self.page.command("take")[0], 200)
        self.page.vouching()
        status, body = self.page.command("run", direction=1, rate=800, steps=20000, ms=30000)
        self.assertEqual((status, body["reason"]), (200, "STARTED"), body)
        self.port = self.served.relay.path

    def test_a_watchers_commands_are_refused_naming_the_holder_and_send_nothing(self):
        before = sent_beyond_keeps(self.served)
        refusal = (f"quill: refused: {self.port} is held by {self.page.stream.name}; --force "
                   "takes control, stopping its motion; nothing was sent\n")
        for args in (["run", "1", "800", "100", "5000"], ["goto", "0"], ["release"],
                     ["zero"], ["limit", "100"], ["batch", os.devnull]):
            with self.subTest(args=args):
                code, out, err = run_quill("--port", self.port, *args)
                self.assertEqual((code, out), (EXIT_NOT_DONE, ""))
                self.assertEqual(err, via_line(self.served) + refusal)
        # A watcher may look: status and watch need no control.
        code, out, _ = run_quill("--port", self.port, "status")
        self.assertEqual(code, EXIT_OK)
        self.assertIn("JOG: running (RUN)", out)
        self.assertEqual(sent_beyond_keeps(self.served), before)
        self.assertEqual(self.served.state()["frame"]["mode"], "JOG")

    def test_stop_from_a_watcher_stops_the_holders_motion_at_once(self):
        code, out, _ = run_quill("--port", self.port, "stop")
        self.assertEqual(code, EXIT_OK)
        self.assertRegex(out, r"^STOPPED: stopped by STOP \(id \d+\)\n$")
        # quill's stop returns once a frame shows it, so serve has that frame already.
        self.assertEqual(self.served.state()["frame"]["mode"], "HOLD")
        self.assertEqual(sent_beyond_keeps(self.served)[-1].split()[0], "STOP")

    def test_force_stops_the_holders_motion_before_its_own(self):
        start = len(self.served.lines)
        code, out, _ = run_quill("--port", self.port, "--force", "goto", "0")
        self.assertEqual(code, EXIT_OK, out)
        self.assertTrue(out.endswith("at 0 steps\n"), out)
        words = [line.split()[0] for line in self.served.lines[start:]
                 if not line.startswith("KEEP")]
        self.assertEqual(words[:2], ["STOP", "RUN"], words)
        self.page.stream.event("motion", lambda data: data.get("reason") == "STOPPED")


class Interrupt(unittest.TestCase):
    def test_ctrl_c_stops_the_motion_through_serve(self):
        served = serving(self)
        quill = start_quill("--port", served.relay.path, "run", "1", "800", "20000", "30000")
        self.addCleanup(quill.kill)
        read_line(quill.stdout, "started")
        quill.send_signal(signal.SIGINT)
        out, _ = quill.communicate(timeout=TIMEOUT_S)
        self.assertEqual(quill.returncode, EXIT_INTERRUPTED, out)
        frame = served.state()["frame"]
        self.assertEqual((frame["mode"], frame["reason"]), ("HOLD", "STOPPED"))


class Records(unittest.TestCase):
    """What quill does with a record that no longer leads to a server, and with --direct."""

    def test_a_stale_record_falls_back_to_the_port(self):
        sim = Sim()
        self.addCleanup(sim.close)
        os.makedirs(records_dir(), mode=0o700, exist_ok=True)
        ended = subprocess.Popen(["true"])
        ended.wait()
        for name, pid in (("its pid has gone", ended.pid), ("nothing listens", os.getpid())):
            with self.subTest(name):
                path = os.path.join(records_dir(), f"serve-{pid}-0.json")
                with open(path, "w", encoding="utf-8") as out:
                    out.write(
                        '{"version":1,"pid":%d,"socket":"%s","http":"","axis":0,"name":"x",'
                        '"port":"%s","realPath":"%s","serialNumber":""}\n'
                        % (pid, os.path.join(records_dir(), "gone.sock"), sim.path,
                           os.path.realpath(sim.path)))
                self.addCleanup(lambda p=path: os.path.exists(p) and os.remove(p))
                code, out, err = run_quill("--port", sim.path, "status")
                self.assertEqual((code, err), (EXIT_OK, ""), out)
                self.assertIn("reason     BOOT", out)
        self.assertFalse(os.path.exists(os.path.join(records_dir(), f"serve-{ended.pid}-0.json")),
                         "the record of a server that has gone is left")

    def test_a_configured_controller_on_an_owned_port_goes_through_serve(self):
        served = serving(self)
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        config = os.path.join(folder.name, "quill.toml")
        with open(config, "w", encoding="utf-8") as out:
            out.write(f'[controllers.rig]\nport = "{served.relay.path}"\n')
        code, out, err = run_quill("--config", config, "--controller", "rig", "status")
        self.assertEqual((code, err), (EXIT_OK, via_line(served)), out)

    def test_direct_on_an_owned_port_is_busy_naming_serve_and_sends_nothing(self):
        served = serving(self)
        before = sent_beyond_keeps(served)
        for args in (["status"], ["run", "1", "800", "10", "1000"]):
            with self.subTest(args=args):
                code, out, err = run_quill("--direct", "--port", served.relay.path, *args)
                self.assertEqual((code, out), (EXIT_CONNECTION, ""))
                self.assertEqual(err, f"quill: port busy: {served.relay.path} is owned by quill "
                                      f"serve pid {served.proc.pid}; nothing was sent\n")
        self.assertEqual(sent_beyond_keeps(served), before)


if __name__ == "__main__":
    unittest.main()

"""quill serve's API for programs, over its Unix socket and POST /api/v1, against fq-sim behind
a relay that keeps every line the server sends: messages checked in full before anything goes
out, one client holding an axis, STOP from anyone, and the holder's motion kept only while it
lives and keeps."""
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from serve_support import (ENDS_WITH_US, TIMEOUT_S, Program, Served, Stream,  # noqa: E402
                           end_server, read_line)

HERE = os.path.dirname(__file__)


def lines_since(served, before):
    return served.lines[len(before):]


def assert_only_marker_sent(test, served, program, before):
    """Every line the server sent since `before` is the LIMIT marker sent now: the axis's
    thread carries out requests in order, so a line of an earlier message would come first."""
    answer = program.call("limit", axis=0, steps=2000)
    test.assertIn("result", answer, answer)
    sent = lines_since(served, before)
    test.assertEqual([line.split()[0] for line in sent], ["LIMIT"], sent)


def holding(test, served, label="test"):
    program = Program(served.socket)
    test.addCleanup(program.close)
    program.result("identify", label=label)
    test.assertEqual(program.result("take", axis=0)["accepted"], True)
    return program


class OneServer(unittest.TestCase):
    """The tests of the class share one server, which has said hello."""

    @classmethod
    def setUpClass(cls):
        cls.served = Served()
        cls.served.wait_state(lambda axis: axis["firmware"], "said hello")

    @classmethod
    def tearDownClass(cls):
        cls.served.close()


class Messages(OneServer):
    """A message the server does not take is answered with an error, and nothing reaches the
    controller for it; the connection goes on."""

    def test_bad_messages_get_errors_and_send_nothing(self):
        program = holding(self, self.served)
        run = {"axis": 0, "direction": 1, "rate": 800, "steps": 400, "ms": 5000}

        def call(method="run", **changes):
            params = {**run, **changes}
            return json.dumps({"id": 5, "method": method,
                               "params": {k: v for k, v in params.items() if v is not None}})
        cases = [
            ("not JSON", "RUN 1 1 800 400 5000", "malformed", None),
            ("an array", "[1]", "malformed", None),
            ("truncated", call()[:-1], "malformed", None),
            ("a key twice", call()[:-2] + ', "rate": 2000}}', "malformed", 5),
            ("params twice", call()[:-1] + ', "params": {}}', "malformed", 5),
            ("nested param", call(steps=[400]), "malformed", 5),
            ("an unknown key", call()[:-1] + ', "force": true}', "malformed", 5),
            ("id an object", '{"id": {}, "method": "status"}', "malformed", None),
            ("no method", '{"id": 5, "params": {}}', "malformed", 5),
            ("method a number", '{"id": 5, "method": 7}', "malformed", 5),
            ("unknown method", call("spin"), "unknown_method", 5),
            ("a raw line as method", call("RUN 9 1 800 400 5000"), "unknown_method", 5),
            ("params a list", '{"id": 5, "method": "status", "params": []}', "malformed", 5),
            ("rate as text", call(rate="800"), "bad_params", 5),
            ("rate fractional", call(rate=800.5), "bad_params", 5),
            ("rate as float", call(rate=800.0), "bad_params", 5),
            ("axis as text", call(axis="0"), "bad_params", 5),
            ("direction true", call(direction=True), "bad_params", 5),
            ("direction 0", call(direction=0), "bad_params", 5),
            ("rate 2001", call(rate=2001), "bad_params", 5),
            ("steps 0", call(steps=0), "bad_params", 5),
            ("steps huge", call(steps=2 ** 64 + 400), "bad_params", 5),
            ("steps missing", call(steps=None), "bad_params", 5),
            ("a param it does not take", call(target=5), "bad_params", 5),
            ("axis 1 of one", call("zero", axis=1, direction=None, rate=None, steps=None,
                                   ms=None), "bad_params", 5),
            ("force not a flag", json.dumps({"id": 5, "method": "take",
                                             "params": {"axis": 0, "force": 1}}),
             "bad_params", 5),
            ("label unprintable", json.dumps({"id": 5, "method": "identify",
                                              "params": {"label": "a\u0007b"}}),
             "bad_params", 5),
            ("goto beyond the travel limit",
             json.dumps({"id": 5, "method": "goto",
                         "params": {"axis": 0, "target": 2001, "rate": 800}}),
             "bad_params", 5),
        ]
        for name, line, code, answer_id in cases:
            with self.subTest(name):
                before = self.served.lines
                program.send_line(line.encode() + b"\n")
                answer = program.message()
                self.assertEqual((answer["id"], answer["error"]["code"]), (answer_id, code),
                                 answer)
                self.assertTrue(answer["error"]["message"])
                assert_only_marker_sent(self, self.served, program, before)
        with self.subTest("a line of 1 MiB"):
            before = self.served.lines
            program.send_line(call()[:-1].encode() + b" " * (1 << 20) + b"}\n")
            answer = program.message()
            self.assertEqual((answer["id"], answer["error"]["code"]), (None, "malformed"))
            self.assertIn("longer than 4096 bytes", answer["error"]["message"])
            assert_only_marker_sent(self, self.served, program, before)


class Control(unittest.TestCase):
    """One program holds the axis; another watches: its motions are refused naming the
    holder, it takes control only with force (which stops the holder's motion first), and its
    STOP is obeyed at once."""

    def setUp(self):
        self.served = Served()
        self.addCleanup(self.served.close)
        self.served.wait_state(lambda axis: axis["firmware"], "said hello")
        self.holder = holding(self, self.served, "holder")
        self.watcher = Program(self.served.socket)
        self.addCleanup(self.watcher.close)
        self.watcher.result("subscribe", frames=False)

    def start_kept_motion(self):
        self.holder.result("keep")
        started = self.holder.start("run", axis=0, direction=1, rate=800, steps=20000,
                                    ms=30000)
        self.assertEqual(started["reason"], "STARTED", started)
        self.watcher.event("motion", lambda m: m["state"] == "started")
        return started

    def test_a_watcher_is_refused_naming_the_holder_and_sends_nothing(self):
        holder_name = self.holder.result("identify")["you"]
        self.assertEqual(holder_name, "program 1 (holder)")
        who = self.watcher.result("identify")
        self.assertEqual((who["you"], who["holders"]), ("program 2", [holder_name]))
        self.assertEqual(who["clients"], [holder_name, "program 2"])
        before = self.served.lines
        for method, params in [("run", {"direction": 1, "rate": 800, "steps": 100, "ms": 5000}),
                               ("goto", {"target": 10, "rate": 800}), ("zero", {}),
                               ("release", {}), ("take", {})]:
            with self.subTest(method):
                answer = self.watcher.call(method, axis=0, **params)
                self.assertEqual(answer["error"]["code"], "no_control", answer)
                self.assertIn("held by " + holder_name, answer["error"]["message"])
        self.assertEqual(lines_since(self.served, before), [])
        assert_only_marker_sent(self, self.served, self.holder, before)

    def test_zero_and_limit_are_busy_while_moving_and_release_goes_out(self):
        """A plain command goes out as its word, its id and its numbers; while the holder's
        motion runs, ZERO and LIMIT are refused with nothing sent (a moving reference, a limit
        changed under a motion), and RELEASE goes out, as the controller takes it at any time."""
        before = self.served.lines

        def sent():
            return [line for line in lines_since(self.served, before)
                    if not line.startswith("KEEP ")]
        limit = self.holder.result("limit", axis=0, steps=2000)
        self.assertEqual((limit["command"], limit["reason"]), ("LIMIT", "CONFIGURED"), limit)
        self.assertEqual(sent(), [f"LIMIT {limit['id']} 2000"])
        self.start_kept_motion()
        before = self.served.lines
        for method, params, word in [("zero", {}, "ZERO"), ("limit", {"steps": 2000}, "LIMIT")]:
            with self.subTest(method):
                answer = self.holder.call(method, axis=0, **params)
                self.assertEqual(answer["error"], {"code": "busy",
                                                   "message": word + " is refused while moving"})
        self.assertEqual(sent(), [])
        result = self.holder.result("release", axis=0)
        self.assertEqual((result["command"], result["accepted"], result["reason"]),
                         ("RELEASE", True, "RELEASED"), result)
        self.assertEqual(sent(), [f"RELEASE {result['id']}"])

    def test_a_watchers_stop_is_obeyed_at_once(self):
        self.start_kept_motion()
        result = self.watcher.result("stop", axis=0)
        self.assertEqual((result["command"], result["reason"]), ("STOP", "STOPPED"), result)
        end = self.watcher.event("motion", lambda m: m["state"] != "started")
        self.assertEqual(end["reason"], "STOPPED")

    def test_force_stops_the_holders_motion_before_control_changes(self):
        started = self.start_kept_motion()
        self.assertEqual(self.watcher.result("take", axis=0, force=True)["accepted"], True)
        # The STOP went out before the take's answer, and the motion ended by it.
        sent = [line.split()[0] for line in self.served.lines]
        self.assertEqual(sent[-1], "STOP", self.served.lines[-3:])
        end = self.watcher.event("motion", lambda m: m["id"] == started["id"] and
                                 m["state"] != "started")
        self.assertEqual(end["reason"], "STOPPED")
        answer = self.holder.call("run", axis=0, direction=1, rate=800, steps=100, ms=5000)
        self.assertEqual(answer["error"]["code"], "no_control", answer)
        self.assertIn("held by program 2", answer["error"]["message"])

    def test_giving_back_stops_the_motion_and_leaves_the_axis_to_nobody(self):
        self.start_kept_motion()
        self.assertEqual(self.holder.result("give_back", axis=0), {"accepted": True})
        end = self.watcher.event("motion", lambda m: m["state"] != "started")
        self.assertEqual(end["reason"], "STOPPED")
        self.assertEqual(self.watcher.event("control"), {"axis": 0, "holder": None})
        answer = self.holder.call("zero", axis=0)
        self.assertIn("nobody holds", answer["error"]["message"])
        self.assertEqual(self.holder.call("give_back", axis=0)["error"]["code"], "no_control")

    def test_hello_is_answered_from_the_last_hello_frame_without_sending_one(self):
        before = self.served.lines
        self.assertEqual(self.watcher.result("hello", axis=0),
                         {"type": "hello", "protocol": 3, "firmware": "fen-quill-3"})
        assert_only_marker_sent(self, self.served, self.holder, before)


class Holder(unittest.TestCase):
    """The holder is another process: killed, its motion stops at once (STOP, not the
    lease); frozen, no KEEP goes out past its last keep plus 300 ms and the lease ends it."""

    def setUp(self):
        self.served = Served()
        self.addCleanup(self.served.close)
        self.served.wait_state(lambda axis: axis["firmware"], "said hello")
        self.watcher = Program(self.served.socket)
        self.addCleanup(self.watcher.close)
        self.watcher.result("subscribe", frames=False)
        # Killed with the test, however it ends (SIGTERM would not end a frozen one).
        self.proc = subprocess.Popen(
            ["setpriv", "--pdeathsig", "KILL", "/usr/bin/python3",
             os.path.join(HERE, "api_holder.py"), self.served.socket],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.addCleanup(self.proc.wait, TIMEOUT_S)
        self.addCleanup(self.proc.kill)
        self.motion = int(read_line(self.proc.stdout, "running")[-1].split()[1])

    def ended(self):
        return self.watcher.event("motion", lambda m: m["id"] == self.motion and
                                  m["state"] != "started")

    def test_a_killed_holders_motion_is_stopped_at_once(self):
        self.proc.kill()
        self.assertEqual(self.ended()["reason"], "STOPPED")
        self.watcher.event("control", lambda c: c["holder"] is None)

    def test_a_frozen_holders_motion_is_left_to_the_lease(self):
        self.proc.send_signal(signal.SIGSTOP)
        self.addCleanup(self.proc.send_signal, signal.SIGCONT)
        self.assertEqual(self.ended()["reason"], "LEASE_EXPIRED")
        with open(self.served.log_path, encoding="utf-8") as log:
            entries = [json.loads(line) for line in log]
        keeps = [e["mono_ms"] for e in entries if "keep" in e]
        sent = [e["mono_ms"] for e in entries if e.get("sent", "").startswith("KEEP")]
        self.assertTrue(keeps and sent, entries[-5:])
        self.assertLess(max(sent), max(keeps) + 300, (max(keeps), sent[-5:]))


class Dropped(unittest.TestCase):
    """A program that never reads what it is sent is dropped, said in the server's log, and
    the others go on."""

    def test_a_program_that_does_not_read_is_dropped(self):
        served = Served()
        self.addCleanup(served.close)
        other = Program(served.socket)
        self.addCleanup(other.close)
        greedy = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(greedy.close)
        greedy.connect(served.socket)
        greedy.settimeout(TIMEOUT_S)
        batch = b'{"method": "status"}\n' * 500
        try:
            for _ in range(1000):  # far more answers than the queue and the buffers hold
                greedy.sendall(batch)
        except OSError:
            pass  # dropped: the server has closed it
        said = read_line(served.proc.stderr, "dropped")[-1]
        self.assertRegex(said, r"dropped program \d+: it did not read its answers \(its queue is full\)")
        self.assertEqual(len(other.result("status")["axes"]), 1)


class Access(OneServer):
    """The socket is this user's alone; over HTTP the token and the page's Host and Origin
    rules hold for POST /api/v1 as for every request, and a program's stream makes it a
    client."""

    def post(self, message, headers=None, token=True):
        return self.served.request("POST", "/api/v1", json.dumps(message), headers, token)

    def test_the_socket_and_its_directory_are_the_users_alone(self):
        directory = os.path.dirname(self.served.socket)
        self.assertEqual(stat.S_IMODE(os.stat(directory).st_mode), 0o700)
        mode = os.stat(self.served.socket).st_mode
        self.assertTrue(stat.S_ISSOCK(mode))
        self.assertEqual(stat.S_IMODE(mode), 0o600)
        if os.getuid() != 0:
            self.skipTest("another user's connection needs root to try")
        tried = subprocess.run(
            ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
             "/usr/bin/python3", "-c",
             "import socket, sys\ns = socket.socket(socket.AF_UNIX)\n"
             "try:\n    s.connect(sys.argv[1])\nexcept PermissionError:\n    print('refused')\n",
             self.served.socket], capture_output=True, text=True, timeout=TIMEOUT_S)
        self.assertEqual(tried.stdout.strip(), "refused", tried)

    def test_http_needs_the_token_and_the_pages_host_and_origin(self):
        stop = {"id": 1, "method": "stop", "params": {"axis": 0}}
        before = self.served.lines
        for name, headers, token, status in [
                ("no token", {}, False, 401),
                ("a wrong token", {"Authorization": "Bearer " + "0" * 32}, False, 401),
                ("a foreign Origin", {"Origin": "http://evil.example"}, True, 403),
                ("a rebound Host", {"Host": "evil.example:80"}, True, 403),
                ("not JSON's type", {"Content-Type": "text/plain"}, True, 400)]:
            with self.subTest(name):
                got, body, _ = self.post(stop, headers, token)
                self.assertEqual(got, status, body)
        self.assertEqual(lines_since(self.served, before), [])

    def test_a_programs_stream_makes_it_a_client_of_its_own(self):
        stream = Stream(self.served, "program")
        self.addCleanup(stream.close)
        secret = stream.secret
        got, body, _ = self.post({"id": "a", "method": "identify", "params": {"label": "curl"},
                                  "client": secret})
        self.assertEqual(got, 200, body)
        self.assertEqual(body["id"], "a")
        self.assertRegex(body["result"]["you"], r"^program \d+ \(curl\)$")
        got, body, _ = self.post({"id": 2, "method": "take", "params": {"axis": 0},
                                  "client": secret})
        self.assertEqual((got, body["result"]["accepted"]), (200, True), body)
        got, body, _ = self.post({"id": 3, "method": "zero", "params": {"axis": 0},
                                  "client": secret})
        self.assertEqual((got, body["result"]["reason"]), (200, "REFERENCE_SET"), body)
        got, body, _ = self.post({"id": 4, "method": "zero", "params": {"axis": 0}})
        self.assertEqual((got, body["error"]["code"]), (400, "bad_params"), body)
        watcher = Program(self.served.socket)
        self.addCleanup(watcher.close)
        watcher.result("subscribe", frames=False)
        stream.close()  # it leaves, and its hold on the axis goes
        self.assertEqual(watcher.event("control"), {"axis": 0, "holder": None})
        got, body, _ = self.post({"id": 5, "method": "zero", "params": {"axis": 0},
                                  "client": secret})
        self.assertEqual((got, body["error"]["code"]), (403, "unknown_client"), body)



def records_dir():
    return os.path.join(os.environ["XDG_RUNTIME_DIR"], "fen-quill")


def records():
    """{file name: record} of the records there now."""
    found = {}
    for name in os.listdir(records_dir()):
        if name.endswith(".json"):
            with open(os.path.join(records_dir(), name), encoding="utf-8") as f:
                found[name] = json.load(f)
    return found


def serve_programs_only(test, *args, env=None):
    """quill serve --no-page with args: the process and the socket it said it listens on."""
    proc = subprocess.Popen([*ENDS_WITH_US, os.environ["QUILL"], "serve", "--no-page", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, env=env)
    test.addCleanup(end_server, proc)
    said = read_line(proc.stdout, "programs connect to")
    test.assertFalse([line for line in said if "http" in line], said)
    return proc, said[-1].split()[-1]


def dead_pid():
    """A pid that was a process's and is not now."""
    gone = subprocess.Popen(["/bin/true"])
    gone.wait()
    return gone.pid


class Records(unittest.TestCase):
    """Each axis has a record of the server that owns its port while it serves, this user's
    alone; a record of a server that was killed is cleaned away; another program on the port
    is told which server owns it."""

    def test_a_record_names_the_server_its_socket_address_and_port(self):
        served = Served()
        served.wait_state(lambda axis: axis["state"] == "connected", "connected")
        name = f"serve-{served.proc.pid}-0.json"
        path = os.path.join(records_dir(), name)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(records()[name], {
            "version": 1, "pid": served.proc.pid, "socket": served.socket,
            "http": served.host, "axis": 0, "name": served.relay.path,
            "port": served.relay.path, "realPath": os.path.realpath(served.relay.path),
            "serialNumber": ""})
        end_server(served.proc)
        self.assertNotIn(name, records())
        self.assertFalse(os.path.exists(served.socket))
        served.close()

    def test_records_of_a_killed_server_are_cleaned_away(self):
        pid = dead_pid()
        stale = {"version": 1, "pid": pid, "socket": os.path.join(records_dir(),
                                                                  f"serve-{pid}.sock"),
                 "http": "", "axis": 0, "name": "sim 1", "port": "/dev/pts/99",
                 "realPath": "/dev/pts/99", "serialNumber": ""}
        os.makedirs(records_dir(), mode=0o700, exist_ok=True)
        with open(os.path.join(records_dir(), f"serve-{pid}-0.json"), "w") as f:
            json.dump(stale, f)
        with open(stale["socket"], "w"):
            pass
        proc, _ = serve_programs_only(self, "--sim", "1")
        self.assertNotIn(f"serve-{pid}-0.json", records())
        self.assertFalse(os.path.exists(stale["socket"]))
        program = Program(os.path.join(records_dir(), f"serve-{proc.pid}.sock"))
        self.addCleanup(program.close)
        self.assertEqual(program.result("status")["axes"][0]["name"], "sim 1")

    def test_another_server_on_the_port_is_told_who_owns_it(self):
        served = Served()
        self.addCleanup(served.close)
        served.wait_state(lambda axis: axis["state"] == "connected", "connected")
        proc, socket_path = serve_programs_only(self, "--port", served.relay.path)
        said = read_line(proc.stderr, "port busy")[-1]
        owned = (f"port busy: {served.relay.path} is owned by quill serve pid "
                 f"{served.proc.pid}; nothing was sent")
        self.assertIn(owned, said)
        program = Program(socket_path)
        self.addCleanup(program.close)
        axis = program.result("status")["axes"][0]
        self.assertEqual((axis["state"], axis["why"]), ("gone", owned))
        owners = [r["pid"] for r in records().values() if r["port"] == served.relay.path]
        self.assertEqual(owners, [served.proc.pid])

    def test_a_directory_others_may_enter_is_not_used(self):
        def open_to_others(path):
            os.mkdir(path)
            os.chmod(path, 0o755)
        for name, make in [("open to others", open_to_others),
                           ("a link", lambda d: os.symlink(tempfile.mkdtemp(dir=root), d)),
                           ("a file", lambda d: open(d, "w").close())]:
            with self.subTest(name):
                root = tempfile.mkdtemp()
                self.addCleanup(subprocess.run, ["rm", "-rf", root])
                make(os.path.join(root, "fen-quill"))
                ended = subprocess.run(
                    [os.environ["QUILL"], "serve", "--no-page", "--sim", "1"],
                    env={**os.environ, "XDG_RUNTIME_DIR": root}, capture_output=True,
                    text=True, timeout=TIMEOUT_S)
                self.assertEqual(ended.returncode, 6, ended)
                self.assertIn("is not a directory of this user's that only this user may "
                              "enter", ended.stderr)



class Unit(unittest.TestCase):
    """The systemd user unit is one systemd takes: its keys known, its command there."""

    def test_systemd_takes_the_unit(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("no systemd-analyze here")
        home = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, home)
        os.makedirs(os.path.join(home, ".local", "bin"))
        os.symlink(os.environ["QUILL"], os.path.join(home, ".local", "bin", "quill"))
        shutil.copy(os.path.join(HERE, "..", "..", "..", "..", "tools", "systemd",
                                 "quill-serve@.service"), home)
        checked = subprocess.run(
            [analyze, "verify", "--man=no", os.path.join(home, "quill-serve@0671FF38.service")],
            env={**os.environ, "HOME": home}, capture_output=True, text=True, timeout=TIMEOUT_S)
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main()

"""quill serve's checks without a browser: the token, Host and Origin, and the validation of
every command. A refused request gets its status and a message, and the controller sees no
line at all: neither the relay in front of fq-sim, which keeps every line the server sent, nor
the server's own --log shows one."""
import json
import os
import select
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

from serve_support import Address, Page, Served, Sim, Stream, TIMEOUT_S, read_line

BAD_TOKEN = "0" * 32


def served_with_a_holder(test, **options):
    """quill serve (Served(**options)) and a page that holds its axis, ended with the test."""
    served = Served(**options)
    test.addCleanup(served.close)
    page = Page(served)
    test.addCleanup(page.close)
    served.wait_state(lambda axis: axis["firmware"], "said hello")
    test.assertEqual(page.command("take")[0], 200)
    return served, page


def served_with_a_kept_motion(test):
    """The same, with a long motion running that the page keeps; the RUN's answer too."""
    served, page = served_with_a_holder(test)
    page.vouching()
    status, body = page.command("run", direction=1, rate=800, steps=20000, ms=30000)
    test.assertEqual((status, body["reason"]), (200, "STARTED"), body)
    return served, page, body


class Checks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.served = Served()
        cls.stream = Stream(cls.served)
        cls.seq = 0
        cls.served.wait_state(lambda axis: axis["firmware"], "said hello")
        status, body, _ = cls.served.request("POST", "/api/command", cls.body("take"))
        assert status == 200, body

    @classmethod
    def tearDownClass(cls):
        cls.stream.close()
        cls.served.close()

    @classmethod
    def body(cls, command, **fields):
        cls.seq += 1
        return json.dumps({"client": cls.stream.secret, "seq": cls.seq, "command": command,
                           "axis": 0,
                           **fields})

    def assert_nothing_sent(self, status_wanted, send):
        """send() -> (status, body); the controller must see no line and its "last" stay."""
        before_lines = self.served.lines
        before_logged = self.served.logged_sent()
        before = self.served.state()["frame"]
        status, body, headers = send()
        self.assertEqual(status, status_wanted, body)
        self.assertIsInstance(body, dict, body)
        self.assertTrue(body.get("error"), body)
        self.assertNotIn("Access-Control-Allow-Origin", headers)
        time.sleep(0.25)  # time for a line to reach the relay, were one sent
        self.assertEqual(self.served.lines, before_lines)
        self.assertEqual(self.served.logged_sent(), before_logged)
        after = self.served.state()["frame"]
        self.assertEqual((after["last"], after["reason"]), (before["last"], before["reason"]))

    def run_body(self, **overrides):
        fields = {"direction": 1, "rate": 800, "steps": 400, "ms": 5000}
        fields.update(overrides)
        return self.body("run", **fields)

    def test_token_missing_or_wrong_is_401(self):
        cookie = {"Cookie": f"fq_token_{self.served.port}={BAD_TOKEN}"}
        cases = [
            ("GET", "/", None, {}, False),
            ("GET", "/api/state", None, {}, False),
            ("GET", "/api/events", None, {}, False),
            ("GET", "/?token=" + BAD_TOKEN, None, {}, False),
            ("GET", "/api/state", None, {"Authorization": "Bearer " + BAD_TOKEN}, False),
            ("GET", "/api/state", None, cookie, False),
            ("POST", "/api/command", self.run_body(), {}, False),
            ("POST", "/api/command", self.run_body(),
             {"Authorization": "Bearer " + BAD_TOKEN}, False),
            ("POST", "/api/command", self.run_body(), dict(cookie, Origin=self.served.origin),
             False),
        ]
        for method, path, body, headers, token in cases:
            with self.subTest(method=method, path=path, headers=headers):
                self.assert_nothing_sent(401, lambda: self.served.request(
                    method, path, body, headers, token))

    def test_foreign_origin_or_host_is_403(self):
        cookie = f"fq_token_{self.served.port}={self.served.token}"
        cases = [
            ("GET", "/api/state", None, {"Host": "evil.example:" + str(self.served.port)}),
            ("POST", "/api/command", self.run_body(), {"Host": "evil.example"}),
            ("POST", "/api/command", self.run_body(), {"Origin": "http://evil.example"}),
            ("POST", "/api/command", self.run_body(), {"Origin": "null"}),
            ("POST", "/api/command", self.run_body(),
             {"Origin": "http://127.0.0.1:1"}),
            ("GET", "/api/state", None, {"Origin": "http://evil.example"}),
            ("POST", "/api/command", self.run_body(), {"Sec-Fetch-Site": "cross-site"}),
            # The cookie alone never carries a state change without this page's Origin.
            ("POST", "/api/command", self.run_body(), {"Cookie": cookie, "Authorization": None}),
        ]
        for method, path, body, headers in cases:
            with self.subTest(headers=headers):
                self.assert_nothing_sent(403, lambda: self.served.request(
                    method, path, body, headers))

    def test_malformed_out_of_range_and_extra_fields_are_400(self):
        secret = self.stream.secret
        cases = {
            "not JSON": "RUN 1 1 800 400 5000",
            "an array": "[1]",
            "truncated": self.run_body()[:-1],
            "a key twice": self.run_body()[:-1] + ', "rate": 2000}',
            "extra field": self.run_body(force=True),
            "nested value": self.run_body(steps=[400]),
            "unknown command": self.body("spin"),
            "raw line as command": self.body("RUN 9 1 800 400 5000"),
            "rate as text": self.run_body(rate="800"),
            "rate fractional": self.run_body(rate=800.5),
            "rate as float": self.run_body(rate=800.0),
            "direction true": self.run_body(direction=True),
            "direction 0": self.run_body(direction=0),
            "direction 2": self.run_body(direction=2),
            "rate 0": self.run_body(rate=0),
            "rate 2001": self.run_body(rate=2001),
            "load rate 51": self.body("load", direction=1, rate=51, steps=10, ms=1000),
            "steps 0": self.run_body(steps=0),
            "steps 20001": self.run_body(steps=20001),
            "ms 99": self.run_body(ms=99),
            "ms 30001": self.run_body(ms=30001),
            "steps huge": self.run_body(steps=2 ** 64 + 400),
            "steps missing": json.dumps({"client": secret, "seq": 9000, "command": "run",
                                         "axis": 0,
                                         "direction": 1, "rate": 800, "ms": 5000}),
            "axis 1 of one": self.body("zero", axis=1),
            "axis -1": self.body("zero", axis=-1),
            "limit 0": self.body("limit", steps=0),
            "jog with steps": self.body("jog", direction=1, rate=400, steps=10),
            "goto beyond the travel limit": self.body("goto", target=2001, rate=800),
            "goto beyond any": self.body("goto", target=40001, rate=800),
            "secret short": json.dumps({"client": "abc", "seq": 9001, "command": "zero",
                                        "axis": 0}),
            "no secret": json.dumps({"seq": 9002, "command": "zero", "axis": 0}),
            "seq 0": json.dumps({"client": secret, "seq": 0, "command": "zero", "axis": 0}),
            "longer than 1024 bytes": self.run_body()[:-1] + ', "pad": "' + "x" * 1100 + '"}',
        }
        for name, body in cases.items():
            with self.subTest(name):
                self.assert_nothing_sent(400, lambda: self.served.request(
                    "POST", "/api/command", body))
        # The media type is taken exactly: no prefix, no relative of it, none missing.
        for content_type in ["text/plain", "application/jsonp", "application/json-seq",
                             "application/jsonx; charset=utf-8", "text/json", None]:
            with self.subTest(content_type=content_type):
                self.assert_nothing_sent(400, lambda: self.served.request(
                    "POST", "/api/command", self.run_body(), {"Content-Type": content_type}))
        with self.subTest("heartbeat with a command"):
            self.assert_nothing_sent(400, lambda: self.served.request(
                "POST", "/api/heartbeat", self.body("zero")))

    def test_a_page_without_control_or_stream_is_403(self):
        watcher = Stream(self.served)
        try:
            self.seq += 1
            body = json.dumps({"client": watcher.secret, "seq": 1, "command": "zero", "axis": 0})
            self.assert_nothing_sent(403, lambda: self.served.request("POST", "/api/command", body))
        finally:
            watcher.close()
        unknown = json.dumps({"client": "a" * 32, "seq": 1, "command": "zero", "axis": 0})
        self.assert_nothing_sent(403, lambda: self.served.request("POST", "/api/command", unknown))

    def test_a_valid_command_reaches_the_line(self):
        """The same request, well formed, is carried out: the refusals above are the checks'.
        The media type's parameters and its case do not matter."""
        for content_type in ["application/json", "application/json; charset=utf-8",
                             "Application/JSON"]:
            with self.subTest(content_type=content_type):
                before = self.served.state()["frame"]["last"]
                status, body, _ = self.served.request(
                    "POST", "/api/command", self.body("zero"), {"Content-Type": content_type})
                self.assertEqual(status, 200, body)
                self.assertEqual(body["reason"], "REFERENCE_SET")
                self.assertIn(f"ZERO {before + 1}", self.served.lines)
                self.assertEqual(self.served.logged_sent()[-1], f"ZERO {before + 1}")

    def test_the_server_owns_the_port(self):
        """Another quill on the same port that may not go through the server (--direct) is
        turned away and sends nothing."""
        before_lines = self.served.lines
        done = subprocess.run([os.environ["QUILL"], "--direct", "--port", self.served.relay.path,
                               "status"], capture_output=True, timeout=30)
        self.assertEqual(done.returncode, 3, done.stderr)
        self.assertIn(f"is owned by quill serve pid {self.served.proc.pid}", done.stderr.decode())
        self.assertEqual(self.served.lines, before_lines)

    def test_printed_address_sets_a_strict_cookie_and_leaves_the_address_bar(self):
        status, _, headers = self.served.request(
            "GET", "/?token=" + self.served.token, token=False)
        self.assertEqual(status, 303)
        self.assertEqual(headers["Location"], "/")
        self.assertEqual(headers["Set-Cookie"],
                         f"fq_token_{self.served.port}={self.served.token}; Path=/; HttpOnly; "
                         "SameSite=Strict")
        cookie = {"Cookie": headers["Set-Cookie"].split(";")[0]}
        status, page, headers = self.served.request("GET", "/", headers=cookie, token=False)
        self.assertEqual(status, 200)
        self.assertIn('<script type="module" src="/dashboard.js"', page)
        self.assertIn("frame-ancestors 'none'", headers["Content-Security-Policy"])


class Ending(unittest.TestCase):
    def test_port_and_log_given_before_the_word_are_served(self):
        served = Served(options_before_word=True)
        self.addCleanup(served.close)
        served.wait_state(lambda axis: axis["firmware"], "said hello")
        self.assertEqual(served.lines, ["HELLO"])
        self.assertEqual(served.logged_sent(), ["HELLO"])


    def test_sigterm_stops_a_running_motion_first(self):
        served, _, body = served_with_a_kept_motion(self)
        served.proc.send_signal(signal.SIGTERM)
        self.assertEqual(served.proc.wait(30), 0)
        sent = served.lines
        run_at = sent.index(f"RUN {body['id']} 1 800 20000 30000")
        self.assertTrue(any(line.startswith("STOP ") for line in sent[run_at:]), sent)
        served.relay.stop()  # the relay no longer reads the device: the frame is read here whole
        frame = served.sim.state()
        self.assertIn(b'"mode":"HOLD"', frame)
        self.assertIn(b'"reason":"STOPPED"', frame)

    def test_no_hello_while_a_motion_runs(self):
        """Another host's RUN reaches the controller just as the server connects, after the
        first frame the server sees: HELLO (which would end the motion "CONNECTED") waits until
        frames show no motion, here once the lease has ended it."""
        served = Served(on_first_frame=lambda fd: os.write(fd, b"RUN 1 1 100 2000 5000\n"))
        self.addCleanup(served.close)
        served.wait_state(lambda axis: axis["firmware"], "said hello")
        self.assertEqual(served.lines, ["HELLO"])
        frame = served.state()["frame"]
        self.assertEqual((frame["mode"], frame["reason"], frame["last"]),
                         ("HOLD", "LEASE_EXPIRED", 1))
        with open(served.log_path, encoding="utf-8") as log:
            entries = [json.loads(line) for line in log]
        hello_at = next(i for i, e in enumerate(entries) if e.get("sent") == "HELLO")
        moving = [e for e in entries[:hello_at] if '"mode":"JOG"' in e.get("received", "")]
        self.assertTrue(moving, "the server saw the motion before its HELLO")


    def test_a_hello_lost_on_the_line_is_sent_again(self):
        served = Served(spoil_first="HELLO")
        self.addCleanup(served.close)
        axis = served.wait_state(lambda axis: axis["firmware"], "said hello")
        self.assertEqual(axis["firmware"], "fen-quill-3")
        self.assertEqual(served.lines, ["HELLO", "HELLO"])


class Motions(unittest.TestCase):
    """A request the server refuses changes nothing: neither the motion that runs nor what
    follows it."""

    def test_a_refused_goto_leaves_the_running_one_alone(self):
        # A 500 ms budget splits a goto of 300 steps into several motions.
        served, page = served_with_a_holder(self, settings=["time_budget_ms = 500"])
        page.vouching()
        status, body = page.command("goto", target=300, rate=800)
        self.assertEqual(status, 200, body)
        self.assertGreater(body["motions"], 2, body)
        served.wait_state(lambda axis: axis["frame"]["mode"] == "JOG", "moving")
        status, body = page.command("goto", target=-300, rate=800)
        self.assertEqual(status, 409, body)
        end = page.stream.event("motion", lambda m: m["state"] != "started" and not m["more"])
        self.assertEqual(end["reason"], "PULSE_LIMIT", end)
        frame = served.wait_state(lambda axis: axis["frame"]["mode"] == "HOLD", "at rest")["frame"]
        self.assertEqual(frame["position"], 300)
        runs = [line for line in served.lines if line.startswith("RUN ")]
        self.assertTrue(runs and all(line.split()[2] == "1" for line in runs), runs)


    def test_goto_counts_from_the_origin(self):
        """After ZERO the axis is at 0 as every front end shows it: goto 0 stays, goto 50 goes
        50 steps on, and the travel limit stays around the controller's own 0."""
        served, page = served_with_a_holder(self)
        page.vouching()
        status, body = page.command("run", direction=1, rate=800, steps=100, ms=5000)
        self.assertEqual(status, 200, body)
        served.wait_state(lambda axis: axis["frame"]["reason"] == "PULSE_LIMIT", "at +100")
        self.assertEqual(page.command("zero")[1]["reason"], "REFERENCE_SET")
        self.assertEqual(page.command("goto", target=0, rate=800)[1]["motions"], 0)
        status, body = page.command("goto", target=1901, rate=800)
        self.assertEqual((status, body["code"]), (400, "bad_params"), body)
        self.assertIn("from the origin, -2100..1900", body["error"])
        status, body = page.command("goto", target=50, rate=800)
        self.assertEqual(status, 200, body)
        frame = served.wait_state(lambda axis: axis["frame"]["position"] == 150 and
                                  axis["frame"]["mode"] == "HOLD", "at 50 from the origin")["frame"]
        self.assertEqual((frame["origin"], frame["reason"]), (100, "PULSE_LIMIT"))

    def test_a_run_the_controller_cannot_take_now_never_reaches_it_later(self):
        """The controller falls silent while RELEASEs keep the axis busy: the RUN queued behind
        them is answered with an error (it was not taken up in time, or the controller was
        silent), and it never reaches the line, not even once the controller is back."""
        served, page = served_with_a_holder(self)
        sim = served.sim.device.process
        sim.send_signal(signal.SIGSTOP)
        self.addCleanup(sim.send_signal, signal.SIGCONT)
        answers = {}

        def release(n):
            answers[n] = page.command("release")
        threads = [threading.Thread(target=release, args=(1,))]
        threads[0].start()
        deadline = time.monotonic() + 30
        while not any(line.startswith("RELEASE ") for line in served.lines):
            self.assertLess(time.monotonic(), deadline, "no RELEASE reached the line")
            time.sleep(0.01)
        for n in (2, 3):  # the axis is now waiting on the first one's answer
            threads.append(threading.Thread(target=release, args=(n,)))
            threads[-1].start()
        status, body = page.command("run", direction=1, rate=800, steps=400, ms=5000)
        self.assertIn((status, body.get("code")), [(503, "silent"), (504, "not_started")], body)
        sim.send_signal(signal.SIGCONT)
        for thread in threads:
            thread.join(30)
        served.wait_state(lambda axis: axis["frame"]["reason"] == "RELEASED", "frames again")
        status, body = page.command("zero")  # queued after everything above: all is done
        self.assertEqual(status, 200, body)
        self.assertFalse([line for line in served.lines if line.startswith("RUN ")], served.lines)
        self.assertFalse([line for line in served.logged_sent() if line.startswith("RUN ")])


    def test_a_stop_goes_out_even_when_its_sender_leaves_at_once(self):
        """A page going away sends STOP and closes: the STOP, queued behind a RELEASE the
        silent controller keeps waiting, is carried out all the same."""
        served, page = served_with_a_holder(self)
        sim = served.sim.device.process
        sim.send_signal(signal.SIGSTOP)
        self.addCleanup(sim.send_signal, signal.SIGCONT)
        release = threading.Thread(target=page.command, args=("release",))
        release.start()
        self.addCleanup(release.join, TIMEOUT_S)
        deadline = time.monotonic() + TIMEOUT_S
        while not any(line.startswith("RELEASE ") for line in served.lines):
            self.assertLess(time.monotonic(), deadline, "no RELEASE reached the line")
            time.sleep(0.01)
        body = json.dumps({"command": "stop", "axis": 0})
        with socket.create_connection(("127.0.0.1", served.port), timeout=TIMEOUT_S) as sock:
            sock.sendall(f"POST /api/command HTTP/1.1\r\nHost: {served.host}\r\n"
                         f"Authorization: Bearer {served.token}\r\nContent-Type: "
                         f"application/json\r\nContent-Length: {len(body)}\r\n\r\n{body}"
                         .encode())
        while not any(line.startswith("STOP ") for line in served.lines):
            self.assertLess(time.monotonic(), deadline, "the STOP never reached the line")
            time.sleep(0.01)


class Clients(unittest.TestCase):
    """Each client has a secret of its own, which no other client is ever shown: what others
    see is its display name. A STOP is obeyed from anyone with the token, whatever it
    carries."""

    @classmethod
    def setUpClass(cls):
        cls.served = Served()
        cls.holder = Page(cls.served)
        cls.watcher = Page(cls.served)
        cls.served.wait_state(lambda axis: axis["firmware"], "said hello")
        status, body = cls.holder.command("take")
        assert status == 200, body

    @classmethod
    def tearDownClass(cls):
        cls.holder.close()
        cls.watcher.close()
        cls.served.close()

    def test_a_secret_is_never_shown_to_other_clients(self):
        holder, watcher = self.holder, self.watcher
        holder.vouching()
        self.addCleanup(holder.stop_vouching)
        status, body = holder.command("run", direction=1, rate=800, steps=200, ms=5000)
        self.assertEqual(status, 200, body)
        end = watcher.stream.event("motion", lambda m: m["state"] != "started")
        self.assertEqual((end["owner"], end["reason"]), (holder.stream.name, "PULSE_LIMIT"))
        shown = "".join(watcher.stream.seen)
        self.assertIn(f'"holder":"{holder.stream.name}"', shown)
        status, state, _ = self.served.request("GET", "/api/state")
        self.assertEqual(state["axes"][0]["controller"], holder.stream.name)
        for text in [shown, json.dumps(state)]:
            self.assertNotIn(holder.stream.secret, text)
        # The request counts are only served to measure with (--instrument).
        self.assertEqual(self.served.request("GET", "/api/stats")[0], 404)

    def test_a_stop_is_obeyed_whoever_sends_it_and_whatever_its_number(self):
        holder, watcher = self.holder, self.watcher
        stops = {
            "another client's secret": {"client": watcher.stream.secret},
            "no secret": {},
            "a secret nobody has": {"client": "f" * 32},
            "not a secret": {"client": 7},
            "the largest number": {"client": watcher.stream.secret, "seq": 2 ** 53 - 1},
            "a number beyond any": {"seq": 2 ** 64},
            "a number twice": {"client": holder.stream.secret, "seq": 1},
        }
        holder.vouching()
        self.addCleanup(holder.stop_vouching)
        for name, fields in stops.items():
            with self.subTest(name):
                status, body = holder.command("run", direction=1, rate=800, steps=20000,
                                              ms=30000)
                self.assertEqual((status, body["reason"]), (200, "STARTED"), body)
                stop = json.dumps({"command": "stop", "axis": 0, **fields})
                status, body, _ = self.served.request("POST", "/api/command", stop)
                self.assertEqual(status, 200, body)
                self.assertEqual(body["command"], "STOP", body)
                end = self.served.wait_state(
                    lambda axis: axis["frame"]["mode"] == "HOLD", "stopped")["frame"]
                self.assertEqual(end["reason"], "STOPPED")
        # A number the holder used before, or the largest, does not lock it out either.
        holder.seq = 2 ** 53 - 2
        self.assertEqual(holder.heartbeat(), 200)
        holder.seq = 0
        self.assertEqual(holder.heartbeat(), 200)
        self.assertEqual(holder.command("zero")[0], 200)


class Connections(unittest.TestCase):
    """No connection holds up another: slow and idle ones neither delay a STOP nor stay
    forever, and those waiting from one address give way to newer ones."""

    def connect(self, served):
        sock = socket.create_connection(("127.0.0.1", served.port), timeout=TIMEOUT_S)
        self.addCleanup(sock.close)
        return sock

    @staticmethod
    def closed_by_server(sock):
        """True once the server has closed the connection (waits up to the socket's timeout)."""
        try:
            return sock.recv(1) == b""
        except ConnectionResetError:
            return True
        except TimeoutError:
            return False

    def request_on(self, served, sock):
        """A GET of the state on an open connection: its status, or None if it was closed."""
        try:
            sock.sendall(f"GET /api/state HTTP/1.1\r\nHost: {served.host}\r\nAuthorization: "
                         f"Bearer {served.token}\r\n\r\n".encode())
            reply = sock.recv(64)
        except OSError:
            return None
        return int(reply.split()[1]) if reply else None

    def test_slow_and_idle_connections_do_not_hold_off_a_stop(self):
        served, page, _ = served_with_a_kept_motion(self)
        idle = [self.connect(served) for _ in range(60)]
        slow = [self.connect(served) for _ in range(100)]
        stop_slow = threading.Event()

        for sock in slow:
            sock.sendall(b"GET /api/state HTTP/1.1\r\nX-Slow: ")
            sock.setblocking(False)

        def trickle():  # headers that never end: a byte on each connection every 200 ms
            while not stop_slow.wait(0.2):
                for sock in slow:
                    try:
                        sock.send(b"a")
                    except OSError:
                        pass
        thread = threading.Thread(target=trickle, daemon=True)
        thread.start()
        self.addCleanup(thread.join, TIMEOUT_S)
        self.addCleanup(stop_slow.set)
        status, body = page.command("stop")
        self.assertEqual((status, body["command"]), (200, "STOP"), body)
        end = served.wait_state(lambda axis: axis["frame"]["mode"] == "HOLD", "stopped")["frame"]
        self.assertEqual(end["reason"], "STOPPED")
        self.assertTrue(idle)

    def test_a_request_must_be_complete_in_bounded_time(self):
        served = Served()
        self.addCleanup(served.close)
        sock = self.connect(served)
        header = b"GET /api/state HTTP/1.1\r\nX-Slow: " + b"x" * 2000
        sent = 0
        for byte in header:  # a byte every 10 ms: far slower than any client sends
            try:
                sock.send(bytes([byte]))
            except OSError:
                break
            sent += 1
            if select.select([sock], [], [], 0.01)[0]:
                break
        self.assertLess(sent, len(header), "closed before the header was done")
        self.assertTrue(self.closed_by_server(sock), "the server closed the slow request")

    def test_waiting_connections_from_one_address_give_way_to_newer_ones(self):
        served = Served()
        self.addCleanup(served.close)
        waiting = [self.connect(served) for _ in range(40)]
        # Served in turn: once the newest is answered, every one before it was taken in.
        self.assertEqual(self.request_on(served, waiting[-1]), 200, "the newest is served")
        self.assertIsNone(self.request_on(served, waiting[0]), "the oldest was closed")

    def test_a_second_server_on_the_address_is_refused(self):
        served = Served()
        self.addCleanup(served.close)
        second = subprocess.run(
            [os.environ["QUILL"], "serve", "--port", "/dev/null", "--listen", served.host],
            capture_output=True, timeout=TIMEOUT_S)
        self.assertEqual(second.returncode, 3, second.stderr)
        self.assertIn(f"cannot listen on {served.host}: address in use", second.stderr.decode())
        self.assertNotIn(b"open http", second.stdout)
        self.assertEqual(served.request("GET", "/api/state")[0], 200, "the first one serves on")


class Ports(unittest.TestCase):
    def test_a_busy_port_is_said_and_tried_again(self):
        """Another program holds the port: the terminal and the panel say who, and the server
        takes the port once it is free."""
        sim = Sim()
        self.addCleanup(sim.close)
        holder = subprocess.Popen(
            [sys.executable, "-c", "import fcntl, os, sys\n"
             f"fd = os.open({sim.path!r}, os.O_RDWR | os.O_NOCTTY)\n"
             "fcntl.flock(fd, fcntl.LOCK_EX)\nprint('held', flush=True)\nsys.stdin.read()"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(holder.wait, TIMEOUT_S)
        self.addCleanup(holder.kill)
        read_line(holder.stdout, "held")
        with open(f"/proc/{holder.pid}/comm", encoding="utf-8") as comm:
            name = comm.read().strip()
        proc = subprocess.Popen([os.environ["QUILL"], "serve", "--port", sim.path, "--listen",
                                 "127.0.0.1:0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(proc.wait, TIMEOUT_S)
        self.addCleanup(proc.terminate)
        said = read_line(proc.stderr, "port busy")[-1]
        self.assertIn(f"port busy: {sim.path} is in use by pid {holder.pid} ({name})", said)
        served = Address(read_line(proc.stdout, "open http://"))
        axis = served.state()
        self.assertEqual(axis["state"], "gone")
        self.assertIn(f"in use by pid {holder.pid} ({name})", axis["why"])
        holder.kill()
        served.wait_state(lambda axis: axis["state"] == "connected", "took the port")


if __name__ == "__main__":
    unittest.main()

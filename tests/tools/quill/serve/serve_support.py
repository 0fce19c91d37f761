"""quill serve for the HTTP tests: started on a free port in front of fq-sim through a relay
that keeps every line the server sends to the controller, its printed address read, and
requests made with the standard library. Every wait is bounded."""
import http.client
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tty

HERE = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "support"))
from quill_support import Relay, Sim, TIMEOUT_S, read_line  # noqa: E402


class Served:
    """quill serve --port (a relay to fq-sim); `lines` are what it sent to the controller."""

    def __init__(self, before_serve=None, options_before_word=False, settings=None):
        """settings: lines of a configured controller ("time_budget_ms = 500"); given, the
        relay's port is served as controller "bench" of a config file with them."""
        self.sim = Sim()
        self.sim.device.open()
        tty.setraw(self.sim.device.fd)
        if before_serve:
            before_serve(self.sim.device.fd)
        self.relay = Relay(self.sim.device.fd, "\0never", lambda line, passing: None)
        self.relay.start()
        self.log_dir = tempfile.TemporaryDirectory()
        self.log_path = os.path.join(self.log_dir.name, "serve.jsonl")
        device = ["--port", self.relay.path, "--log", self.log_path]
        if settings is not None:
            config = os.path.join(self.log_dir.name, "quill.toml")
            with open(config, "w", encoding="utf-8") as out:
                out.write(f'[controllers.bench]\nport = "{self.relay.path}"\n' +
                          "".join(line + "\n" for line in settings))
            device = ["--config", config, "--controller", "bench", "--log", self.log_path]
        # quill's own options before the word (quill --port P serve) are serve's too.
        words = device + ["serve"] if options_before_word else ["serve"] + device
        self.proc = subprocess.Popen(
            [os.environ["QUILL"], *words, "--listen", "127.0.0.1:0"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        address = read_line(self.proc.stdout, "open http://")[-1].split()[1]
        self.host = address.split("/")[2]
        self.port = int(self.host.split(":")[1])
        self.token = address.split("token=")[1]
        self.origin = "http://" + self.host

    @property
    def lines(self):
        return list(self.relay.lines)

    def logged_sent(self):
        """The lines quill serve's --log shows it sent to the controller."""
        with open(self.log_path, encoding="utf-8") as log:
            return [json.loads(line)["sent"] for line in log if '"sent"' in line]

    def request(self, method, path, body=None, headers=None, token=True):
        """(status, parsed JSON body or text, response headers)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT_S)
        sent = {"Host": self.host}
        if token:
            sent["Authorization"] = "Bearer " + self.token
        if body is not None:
            sent["Content-Type"] = "application/json"
        sent.update(headers or {})
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        for name, value in sent.items():
            if value is not None:
                conn.putheader(name, value)
        data = body.encode() if isinstance(body, str) else body
        if data is not None:
            conn.putheader("Content-Length", str(len(data)))
        conn.endheaders(data)
        response = conn.getresponse()
        text = response.read().decode()
        conn.close()
        try:
            parsed = json.loads(text)
        except ValueError:
            parsed = text
        return response.status, parsed, dict(response.getheaders())

    def state(self):
        status, body, _ = self.request("GET", "/api/state")
        assert status == 200, body
        return body["axes"][0]

    def wait_state(self, check, what):
        deadline = time.monotonic() + TIMEOUT_S
        while time.monotonic() < deadline:
            axis = self.state()
            if axis["frame"] and check(axis):
                return axis
            time.sleep(0.05)
        raise AssertionError(f"never {what}; last {self.state()}")

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.relay.stop()
        self.sim.close()
        self.log_dir.cleanup()


class Stream:
    """An event stream held open like a page's; `page` is the id the server gave it."""

    def __init__(self, served):
        self.conn = http.client.HTTPConnection("127.0.0.1", served.port, timeout=TIMEOUT_S)
        self.conn.request("GET", "/api/events", headers={
            "Host": served.host, "Authorization": "Bearer " + served.token})
        self.response = self.conn.getresponse()
        assert self.response.status == 200, self.response.status
        event = None
        while True:
            line = self.response.fp.readline().decode()
            if line.startswith("event: "):
                event = line[7:].strip()
            elif line.startswith("data: ") and event == "welcome":
                self.page = json.loads(line[6:])["page"]
                return

    def event(self, kind, check=lambda data: True):
        """The next event of this kind for which check(data) holds (each read bounded)."""
        deadline = time.monotonic() + TIMEOUT_S
        event = None
        while time.monotonic() < deadline:
            line = self.response.fp.readline().decode()
            if not line:
                raise AssertionError(f"the stream ended before a {kind} event")
            if line.startswith("event: "):
                event = line[7:].strip()
            elif line.startswith("data: ") and event == kind:
                data = json.loads(line[6:])
                if check(data):
                    return data
        raise AssertionError(f"no {kind} event within {TIMEOUT_S} s")

    def close(self):
        self.conn.close()


class Page:
    """A page as the server sees one: its event stream, its numbered requests and, while
    `vouching`, its heartbeat (every 50 ms, well inside the 300 ms the server allows)."""

    def __init__(self, served):
        self.served = served
        self.stream = Stream(served)
        self.seq = 0
        self._lock = threading.Lock()
        self._beating = None

    def body(self, command, **fields):
        with self._lock:
            self.seq += 1
            return json.dumps({"page": self.stream.page, "seq": self.seq, "command": command,
                               **fields})

    def command(self, command, axis=0, **fields):
        """(status, body) of a command to the axis."""
        status, body, _ = self.served.request(
            "POST", "/api/command", self.body(command, axis=axis, **fields))
        return status, body

    def heartbeat(self):
        with self._lock:
            self.seq += 1
            body = json.dumps({"page": self.stream.page, "seq": self.seq})
        return self.served.request("POST", "/api/heartbeat", body)[0]

    def vouching(self):
        """Starts the heartbeat; stop it with stop_vouching (or close)."""
        stop = threading.Event()

        def beat():
            while not stop.wait(0.05):
                self.heartbeat()
        thread = threading.Thread(target=beat, daemon=True)
        thread.start()
        self._beating = (stop, thread)

    def stop_vouching(self):
        if self._beating:
            stop, thread = self._beating
            stop.set()
            thread.join(TIMEOUT_S)
            self._beating = None

    def close(self):
        self.stop_vouching()
        self.stream.close()

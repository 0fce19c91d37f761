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
import time
import tty

HERE = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "support"))
from quill_support import Relay, Sim, TIMEOUT_S, read_line  # noqa: E402


class Served:
    """quill serve --port (a relay to fq-sim); `lines` are what it sent to the controller."""

    def __init__(self, before_serve=None, options_before_word=False):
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

    def close(self):
        self.conn.close()

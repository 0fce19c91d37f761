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
from api_program import Program  # noqa: E402,F401

# Every quill serve started here, and every client that looks for one, sees a runtime
# directory of this run's own: no other run's servers, and none of this run's left behind.
RUNTIME_DIR = tempfile.TemporaryDirectory(prefix="fq-serve-run-")
os.environ["XDG_RUNTIME_DIR"] = RUNTIME_DIR.name


class OpeningRelay(Relay):
    """A relay that runs act(device_fd) once, right after passing on the first whole status
    frame quill serve (process `pid`) receives once it has opened its port: as if another
    host wrote to the controller just as the server connected."""

    def __init__(self, device_fd, hold="\0never", before=lambda line, passing: None):
        super().__init__(device_fd, hold, before)
        self.pid = None
        self.act = None
        self._stage = "closed"  # closed, open (a line cut by the opening), whole, done
        self._frame = b""

    def arm(self, pid, act):
        self.pid, self.act = pid, act

    def _opened(self):
        try:
            fds = os.listdir(f"/proc/{self.pid}/fd")
            return any(os.readlink(f"/proc/{self.pid}/fd/{fd}") == self.path for fd in fds)
        except OSError:
            return False

    def _to_quill(self, data):
        if self.act and self._stage == "closed" and self._opened():
            self._stage = "open"
        while data and self._stage in ("open", "whole"):
            end = data.find(b"\n")
            if end < 0:
                break
            os.write(self.peer.master, data[:end + 1])
            line, data = self._frame + data[:end], data[end + 1:]
            self._frame = b""
            if self._stage == "whole" and line.startswith(b'{"type":"status"'):
                self._stage = "done"
                self.act(self.device_fd)
            elif self._stage == "open":
                self._stage = "whole"
        if self._stage == "whole":
            self._frame += data
        if data:
            os.write(self.peer.master, data)


def end_server(proc):
    """SIGTERM, and SIGKILL if it has not ended within the bound."""
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(TIMEOUT_S)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def socket_path(printed):
    """The API socket quill serve said it listens on, from its first lines."""
    said = [line.split()[-1] for line in printed if "programs connect to" in line]
    return said[-1] if said else None


class Address:
    """Requests to a running quill serve, made with the standard library, at the address it
    printed (with its token); `socket` is its API's Unix socket."""

    def __init__(self, printed):
        address = printed[-1].split()[1]
        self.socket = socket_path(printed)
        self.host = address.split("/")[2]
        self.port = int(self.host.split(":")[1])
        self.token = address.split("token=")[1]
        self.origin = "http://" + self.host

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

    def state(self, axis=0):
        status, body, _ = self.request("GET", "/api/state")
        assert status == 200, body
        return body["axes"][axis]

    def wait_state(self, check, what):
        deadline = time.monotonic() + TIMEOUT_S
        while time.monotonic() < deadline:
            axis = self.state()
            if axis["frame"] and check(axis):
                return axis
            time.sleep(0.05)
        raise AssertionError(f"never {what}; last {self.state()}")


# quill serve ends with the program that started it, however that one ends.
ENDS_WITH_US = ["setpriv", "--pdeathsig", "TERM"]


class Started(Address):
    """quill serve with the arguments given (--sim N, ...), on a free port."""

    def __init__(self, *args):
        self.proc = subprocess.Popen(
            [*ENDS_WITH_US, os.environ["QUILL"], "serve", *args, "--listen", "127.0.0.1:0"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        super().__init__(read_line(self.proc.stdout, "open http://"))

    def close(self):
        end_server(self.proc)


class Served(Address):
    """quill serve --port (a relay to fq-sim); `lines` are what it sent to the controller."""

    def __init__(self, on_first_frame=None, options_before_word=False, settings=None,
                 spoil_first=None):
        """on_first_frame(device_fd): run once the server has its first whole frame (see
        OpeningRelay). settings: lines of a configured controller ("time_budget_ms = 500");
        given, the relay's port is served as controller "bench" of a config file with them.
        spoil_first: the first line from the server that starts with it reaches the
        controller spoilt (a byte before it), as a receive error would leave it."""
        self.sim = Sim()
        self.sim.device.open()
        tty.setraw(self.sim.device.fd)
        fd = self.sim.device.fd
        self.relay = OpeningRelay(fd, spoil_first or "\0never",
                                  lambda line, passing: os.write(fd, b"#"))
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
            [*ENDS_WITH_US, os.environ["QUILL"], *words, "--listen", "127.0.0.1:0"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        if on_first_frame:
            self.relay.arm(self.proc.pid, on_first_frame)
        super().__init__(read_line(self.proc.stdout, "open http://"))

    @property
    def lines(self):
        return list(self.relay.lines)

    def logged_sent(self):
        """The lines quill serve's --log shows it sent to the controller."""
        with open(self.log_path, encoding="utf-8") as log:
            return [json.loads(line)["sent"] for line in log if '"sent"' in line]

    def close(self):
        end_server(self.proc)
        self.relay.stop()
        self.sim.close()
        self.log_dir.cleanup()


class Stream:
    """An event stream held open like a page's; `secret` and `name` are what the server told
    it (its secret, and the name others see)."""

    def __init__(self, served, kind=None):
        self.conn = http.client.HTTPConnection("127.0.0.1", served.port, timeout=TIMEOUT_S)
        path = "/api/events" + (f"?kind={kind}" if kind else "")
        self.conn.request("GET", path, headers={
            "Host": served.host, "Authorization": "Bearer " + served.token})
        self.response = self.conn.getresponse()
        assert self.response.status == 200, self.response.status
        self.seen = []  # every line of the stream read so far
        event = None
        while True:
            line = self._line()
            if line.startswith("event: "):
                event = line[7:].strip()
            elif line.startswith("data: ") and event == "welcome":
                self.welcome = json.loads(line[6:])
                self.secret = self.welcome["client"]["secret"]
                self.name = self.welcome["client"]["name"]
                return

    def event(self, kind, check=lambda data: True):
        """The next event of this kind for which check(data) holds (each read bounded)."""
        deadline = time.monotonic() + TIMEOUT_S
        event = None
        while time.monotonic() < deadline:
            line = self._line()
            if not line:
                raise AssertionError(f"the stream ended before a {kind} event")
            if line.startswith("event: "):
                event = line[7:].strip()
            elif line.startswith("data: ") and event == kind:
                data = json.loads(line[6:])
                if check(data):
                    return data
        raise AssertionError(f"no {kind} event within {TIMEOUT_S} s")

    def _line(self):
        line = self.response.fp.readline().decode()
        self.seen.append(line)
        return line

    def close(self):
        self.response.close()  # it holds the socket open as long as it is open itself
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
            return json.dumps({"client": self.stream.secret, "seq": self.seq,
                               "command": command, **fields})

    def command(self, command, axis=0, **fields):
        """(status, body) of a command to the axis (None: to no axis, as STOP ALL)."""
        if axis is not None:
            fields["axis"] = axis
        status, body, _ = self.served.request("POST", "/api/command", self.body(command, **fields))
        return status, body

    def heartbeat(self):
        with self._lock:
            self.seq += 1
            body = json.dumps({"client": self.stream.secret, "seq": self.seq})
        return self.served.request("POST", "/api/heartbeat", body)[0]

    def vouching(self):
        """Starts the heartbeat; stop it with stop_vouching (or close)."""
        stop = threading.Event()

        def beat():
            try:
                while not stop.wait(0.05):
                    self.heartbeat()
            except OSError:
                pass  # the server has ended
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


class FrameRecorder(threading.Thread):
    """Reads the page's stream all along; keeps each frame with its arrival time."""

    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream = stream
        self.frames = []  # (arrived, epoch-ms "t" of the server, axis, frame)
        self.lock = threading.Lock()

    def run(self):
        event = None
        while True:
            line = self.stream.response.fp.readline().decode()
            if not line:
                return
            if line.startswith("event: "):
                event = line[7:].strip()
            elif line.startswith("data: ") and event == "frame":
                data = json.loads(line[6:])
                with self.lock:
                    self.frames.append((time.time(), data["t"], data["axis"], data["frame"]))

    def since(self, at):
        with self.lock:
            return [f for f in self.frames if f[0] >= at]


def wait_for(check, what, bound_s=TIMEOUT_S):
    """Waits until check() holds, for the measuring scripts."""
    deadline = time.monotonic() + bound_s
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.01)
    raise AssertionError(f"never {what}")


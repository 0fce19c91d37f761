"""A program on quill serve's Unix socket, for the tests and the figures script (standard
library only, no setup of its own: the holder program imports it too)."""
import json
import select
import socket
import time

TIMEOUT_S = 30


class Program:
    """A program on quill serve's Unix socket: numbered requests, each answer matched by its
    id, and the notifications that came meanwhile kept in order. Every read is bounded."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(TIMEOUT_S)
        self.sock.connect(path)
        self.received = b""
        self.sent = 0
        self.notes = []  # notifications not yet taken, oldest first

    def send_line(self, data):
        self.sock.sendall(data)

    def send(self, method, **params):
        self.sent += 1
        line = json.dumps({"id": self.sent, "method": method, "params": params}) + "\n"
        self.send_line(line.encode())
        return self.sent

    def message(self):
        """The next message from the server, whatever it is."""
        deadline = time.monotonic() + TIMEOUT_S
        while b"\n" not in self.received:
            if not select.select([self.sock], [], [], max(0, deadline - time.monotonic()))[0]:
                raise AssertionError(f"no message within {TIMEOUT_S} s")
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("quill serve closed the connection")
            self.received += chunk
        line, self.received = self.received.split(b"\n", 1)
        return json.loads(line)

    def answer(self, want):
        """The answer to request `want` (an id), whole: {"id", "result"} or {"id", "error"}."""
        while True:
            message = self.message()
            if "event" in message:
                self.notes.append(message)
            elif message.get("id") == want:
                return message

    def call(self, method, **params):
        return self.answer(self.send(method, **params))

    def result(self, method, **params):
        answer = self.call(method, **params)
        assert "result" in answer, answer
        return answer["result"]

    def start(self, method, **params):
        """The result of a motion's start. A controller silent for 500 ms (its frames late on
        a loaded machine) is refused starts, nothing sent: tried again, keeping meanwhile."""
        for _ in range(100):
            answer = self.call(method, **params)
            if answer.get("error", {}).get("code") != "silent":
                break
            self.result("keep")
            time.sleep(0.1)
        assert "result" in answer, answer
        return answer["result"]

    def event(self, kind, check=lambda data: True):
        """The first notification of this kind for which check(data) holds, taken from those
        that came (others stay)."""
        seen = 0  # notes before this are not it; others are kept for their own waits
        while True:
            while seen < len(self.notes):
                note = self.notes[seen]
                if note["event"] == kind and check(note["data"]):
                    return self.notes.pop(seen)["data"]
                seen += 1
            message = self.message()
            if "event" in message:
                self.notes.append(message)

    def close(self):
        self.sock.close()

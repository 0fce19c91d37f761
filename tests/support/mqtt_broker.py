"""A private mosquitto for a test: the fleet's own configuration (tools/mosquitto) on free
loopback ports, with its own password file and ACL, TLS certificates made by openssl, never
the system's broker. It can be killed and started again on the same ports mid-test.

    with Broker(tls=True) as broker:
        broker.url("alice")            # mqtt://alice@127.0.0.1:PORT
        broker.password_file("alice")  # the password, in a file only this user can read
        broker.kill(); broker.start()  # the same ports (pause(): kill -STOP)

Run as a program it serves C++ tests: it prints one JSON line (ports, CA file, password
files), then takes "pause", "kill", "start" and "quit" lines on stdin, answering each.
"""
from __future__ import annotations

import ctypes
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parents[2]
CONFIG = CHECKOUT / "tools" / "mosquitto" / "fen-quill.conf"
ACL = CHECKOUT / "tools" / "mosquitto" / "fen-quill.acl"
PLAIN_PORT, TLS_PORT = 1883, 8883  # the listeners of CONFIG, moved to free ports here
START_BOUND_S = 20.0  # for mosquitto to say it runs; far beyond what it takes


def rig_block(rig: str) -> str:
    """A rig's lines of the ACL, as tools/mosquitto/fen-quill.acl has them for rig-a."""
    return (f"user {rig}\n"
            f"topic write fenquill/v1/rig/{rig}/#\n"
            f"topic read fenquill/v1/request/{rig}/+\n"
            "topic write fenquill/v1/reply/#\n"
            "topic read fenquill/v1/client/#\n")


def acl_users(acl_text: str) -> list[str]:
    return re.findall(r"^user (\S+)$", acl_text, re.MULTILINE)


def end_with_parent():
    """In the broker's process before it runs: the kernel kills it when the thread that
    started it ends (tests start it from their main thread), so a test killed half-way
    leaves no broker behind."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(args: list[str], **kwargs):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kwargs)


def make_ca(directory: Path, name: str) -> tuple[Path, Path]:
    key, cert = directory / f"{name}.key", directory / f"{name}.crt"
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", str(key), "-out", str(cert), "-days", "2",
         "-subj", f"/CN=fen-quill test {name}"])
    return key, cert


def make_server_cert(directory: Path, ca_key: Path, ca_cert: Path) -> tuple[Path, Path]:
    """A certificate for localhost and 127.0.0.1, signed by the CA."""
    key, request, cert = (directory / f"server.{ext}" for ext in ("key", "csr", "crt"))
    extensions = directory / "server.ext"
    extensions.write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", str(key), "-out", str(request), "-subj", "/CN=localhost"])
    run(["openssl", "x509", "-req", "-in", str(request), "-CA", str(ca_cert), "-CAkey",
         str(ca_key), "-CAcreateserial", "-out", str(cert), "-days", "2", "-extfile",
         str(extensions)])
    return key, cert


class Broker:
    """mosquitto with the fleet's configuration and ACL (plus a block per extra rig), one
    random password per user of the ACL. Ports stay the same across kill() and start()."""

    def __init__(self, tls: bool = False, extra_rigs=()):
        self.tls = tls
        self.host = "127.0.0.1"
        self.dir = Path(tempfile.mkdtemp(prefix="fq-broker-"))
        os.chmod(self.dir, 0o700)
        acl_text = ACL.read_text() + "".join("\n" + rig_block(rig) for rig in extra_rigs)
        self.users = acl_users(acl_text)
        self._passwords = {user: secrets.token_urlsafe(18) for user in self.users}
        self._write(self.dir / "broker.acl", acl_text)
        self._write_passwords()
        self.ca_file = self.other_ca_file = None
        if tls:
            ca_key, self.ca_file = make_ca(self.dir, "ca")
            self._server_key, self._server_cert = make_server_cert(self.dir, ca_key, self.ca_file)
            self.other_ca_file = make_ca(self.dir, "other-ca")[1]
        self.port = free_port()
        self.tls_port = free_port() if tls else None
        self._config = self.dir / "broker.conf"
        self._write(self._config, self._configuration())
        self._process = None
        self._log: list[str] = []
        self._log_lock = threading.Lock()
        self.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @staticmethod
    def _write(path: Path, text: str):
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(text)

    def _write_passwords(self):
        """The broker's password file, hashed in place by mosquitto_passwd (no password on
        any command line), and one file per user holding that user's password."""
        hashed = self.dir / "broker.passwd"
        self._write(hashed, "".join(f"{u}:{p}\n" for u, p in self._passwords.items()))
        run(["mosquitto_passwd", "-U", str(hashed)])
        for user, password in self._passwords.items():
            self._write(self.password_file(user), password + "\n")

    def _configuration(self) -> str:
        """CONFIG's lines with its listeners on this broker's ports (loopback only) and its
        files this broker's own; every other setting as the fleet's configuration has it."""
        files = {"password_file": self.dir / "broker.passwd", "acl_file": self.dir / "broker.acl"}
        if self.tls:
            files.update(certfile=self._server_cert, keyfile=self._server_key)
        lines, skipping_tls = [], False
        for line in CONFIG.read_text().splitlines():
            words = line.split()
            key = words[0] if words and not line.startswith("#") else ""
            if key == "listener":
                skipping_tls = int(words[1]) == TLS_PORT and not self.tls
                if skipping_tls:
                    continue
                port = self.port if int(words[1]) == PLAIN_PORT else self.tls_port
                line = f"listener {port} {self.host}"
            elif skipping_tls and key in ("certfile", "keyfile", "tls_version"):
                continue
            elif key in files:
                line = f"{key} {files[key]}"
            lines.append(line)
        if os.geteuid() == 0:
            lines.append("user root")  # else mosquitto drops to "mosquitto", who cannot read dir
        lines += ["log_dest stderr", "log_type error", "log_type warning", "log_type notice",
                  "log_type information"]
        return "\n".join(lines) + "\n"

    def password(self, user: str) -> str:
        return self._passwords[user]

    def password_file(self, user: str) -> Path:
        return self.dir / f"{user}.password"

    def url(self, user: str | None = None, tls: bool = False, path: str = "") -> str:
        who = f"{user}@" if user else ""
        if tls:
            return f"mqtts://{who}localhost:{self.tls_port}{path}"
        return f"mqtt://{who}{self.host}:{self.port}{path}"

    def log(self) -> str:
        with self._log_lock:
            return "".join(self._log)

    def start(self):
        """Starts mosquitto and returns once it says it runs."""
        assert self._process is None, "already running"
        process = subprocess.Popen(["mosquitto", "-c", str(self._config)],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True,
                                   preexec_fn=end_with_parent)
        running = threading.Event()

        def read():
            for line in process.stderr:
                with self._log_lock:
                    self._log.append(line)
                if line.rstrip().endswith(" running"):
                    running.set()
            running.set()  # it ended

        threading.Thread(target=read, daemon=True).start()
        if not running.wait(START_BOUND_S) or process.poll() is not None:
            process.kill()
            process.wait()
            raise RuntimeError("mosquitto did not start:\n" + self.log())
        self._process = process

    def pause(self):
        """kill -STOP of the broker: connections stay open, nothing is read or answered."""
        self._process.send_signal(signal.SIGSTOP)

    def kill(self):
        """kill -9 of the broker: every connection drops at once, nothing is said."""
        if self._process is not None:
            self._process.send_signal(signal.SIGKILL)
            self._process.wait()
            self._process.stderr.close()
            self._process = None

    def close(self):
        self.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


def serve(args: list[str]):
    """The program form, for tests in other languages."""
    extra_rigs = [f"rig-{n}" for n in range(1, int(args[args.index("--rigs") + 1]) + 1)] \
        if "--rigs" in args else []
    with Broker(tls="--tls" in args, extra_rigs=extra_rigs) as broker:
        print(json.dumps({"host": broker.host, "port": broker.port, "tls_port": broker.tls_port,
                          "ca_file": str(broker.ca_file or ""),
                          "other_ca_file": str(broker.other_ca_file or ""),
                          "password_files": {u: str(broker.password_file(u))
                                             for u in broker.users}}), flush=True)
        for line in sys.stdin:
            word = line.strip()
            if word == "pause":
                broker.pause()
                print("paused", flush=True)
            elif word == "kill":
                broker.kill()
                print("killed", flush=True)
            elif word == "start":
                broker.start()
                print("started", flush=True)
            elif word == "quit":
                break
            else:
                print(f"unknown command {word!r}", flush=True)


if __name__ == "__main__":
    serve(sys.argv[1:])

"""An axis of a rig on an MQTT broker (docs/fleet.md), reached as through a local quill serve:
the rig takes the same requests as serve's API and sends the same events, so a
ServedController drives it over this channel as over serve's Unix socket.

    with Controller.open("mqtt://alice@broker.lab/rig-a/1") as axis:   # AXIS from 1

Requests go to fenquill/v1/request/RIG/USER with this client's reply topic and fresh
correlation data, motions with a deadline ("expires") and MQTT 5's message expiry, keeps at
QoS 0; answers, the axis's frames and its events come back as messages of the same shape as
the socket's. The client's presence carries a will, so a killed script's motion is stopped
by the rig as soon as the broker notices. Needs Debian's python3-paho-mqtt."""
from __future__ import annotations

import json
import queue
import secrets
import time
from dataclasses import dataclass

from . import mqtt
from .errors import ArgumentError, ConnectionLostError

MOTIONS = {"run", "load", "jog", "goto", "move"}
EXPIRES_IN_MS = 2000  # a motion request the rig has not read by then is refused, never run late
EXPIRY_S = 2
ONLINE, OFFLINE = b'{"online":true}', b'{"online":false}'


@dataclass(frozen=True)
class RigAxis:
    """Where the axis is: its rig, its number there (from 1) and the broker."""
    rig: str
    number: int
    broker: str  # the broker's address as shown, never with a password

    @property
    def axis(self) -> int:
        """Its index in the rig's requests and events (from 0)."""
        return self.number - 1

    @property
    def port(self) -> str:
        return f"{self.broker}/{self.rig}/{self.number}"

    def __str__(self):
        return f"rig {self.rig} on the broker at {self.broker}"


class RigChannel:
    """The broker connection for one axis, in the shape of a ServeConnection."""

    subscribes = False  # frames and events come by topic, not by a subscribe request

    def __init__(self, url: str, password_file: str | None = None,
                 ca_file: str | None = None):
        address = mqtt.parse_broker_url(url)
        if not address.rig or not address.axis:
            raise ArgumentError(f"{address.display()}: name the rig and the axis "
                                "(mqtt://HOST/RIG/AXIS)")
        if not address.axis.isdigit() or not 1 <= int(address.axis) <= mqtt.MAX_AXIS:
            raise ArgumentError(f"{address.display()}: the axis is its number on the rig, "
                                f"from 1 to {mqtt.MAX_AXIS}")
        self.record = RigAxis(address.rig, int(address.axis), address.display().rsplit(
            "/", 2)[0])
        self.port = self.record.port
        self._inbox: queue.SimpleQueue = queue.SimpleQueue()
        client_id = "fq-" + secrets.token_hex(8)
        self._presence = mqtt.client_topic(address.user, client_id)
        self._reply = mqtt.reply_topic(address.user, client_id)
        self._requests = mqtt.request_topic(address.rig, address.user)
        self._client = mqtt.BrokerClient.from_url(
            url, password_file=password_file, ca_file=ca_file, client_id=client_id,
            will=mqtt.Message(self._presence, OFFLINE, 1, True), on_lost=self._lost)
        try:
            self._client.connect()
            rig, number = address.rig, self.record.number
            self._client.subscribe(self._reply, self._answer)
            self._client.subscribe(mqtt.axis_topic(rig, number, "frame"), self._frame, qos=0)
            self._client.subscribe(mqtt.axis_topic(rig, number, "event"), self._event)
            self._client.publish(mqtt.Message(self._presence, ONLINE, 1, True))
        except mqtt.BrokerError:
            self._client.close()
            raise

    # ---- Out ----

    def write(self, data: bytes) -> None:
        """One request, as the socket takes it, published without waiting on the broker."""
        request = json.loads(data)
        method = request.get("method")
        if method == "keep":  # vouches for the motions of every axis this client holds
            message = mqtt.Message(self._requests, b'{"method":"keep"}', 0, False, self._reply)
        else:
            expiry = None
            if method in MOTIONS:
                request["expires"] = int(time.time() * 1000) + EXPIRES_IN_MS
                expiry = EXPIRY_S
            message = mqtt.Message(self._requests, json.dumps(request).encode(), 1, False,
                                   self._reply, str(request.get("id", "")).encode(), expiry)
        try:
            self._client.publish(message, timeout_s=None)
        except mqtt.BrokerError as error:
            raise ConnectionLostError(f"{self.record}: {error}") from None

    # ---- In (paho's thread) ----

    def _answer(self, message: mqtt.Message) -> None:
        self._put(message.payload)

    def _event(self, message: mqtt.Message) -> None:
        self._put(message.payload)

    def _frame(self, message: mqtt.Message) -> None:
        try:
            frame = json.loads(message.payload)
        except ValueError:
            frame = message.payload.decode("latin-1")  # refused by the frame check
        self._inbox.put({"event": "frame", "data": {
            "axis": self.record.axis, "t": int(time.time() * 1000), "frame": frame}})

    def _put(self, payload: bytes) -> None:
        try:
            message = json.loads(payload)
        except ValueError:
            message = None
        if isinstance(message, dict):
            self._inbox.put(message)

    def _lost(self, why: str) -> None:
        # Nothing resumes after an outage: control must be taken again, by a new Controller.
        self._inbox.put(ConnectionLostError(f"{self.record}: {why}"))

    def read_messages(self, timeout_s: float) -> list[dict]:
        messages = []
        try:
            item = self._inbox.get(timeout=max(0.0, timeout_s))
            while True:
                if isinstance(item, Exception):
                    raise item
                messages.append(item)
                item = self._inbox.get_nowait()
        except queue.Empty:
            return messages

    def close(self) -> None:
        try:
            self._client.publish(mqtt.Message(self._presence, OFFLINE, 1, True), timeout_s=1.0)
        except mqtt.BrokerError:
            pass  # the will says it
        self._client.close()

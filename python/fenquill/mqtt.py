"""The broker transport (docs/fleet.md): broker URLs, the fleet's topics, and a client that
connects to an MQTT broker, subscribes, and sends requests answered through MQTT 5's response
topic and correlation data, by the same layout as the C++ client (client/fleet.h).

    from fenquill import mqtt
    with mqtt.BrokerClient.from_url("mqtts://alice@broker.lab/", ca_file="ca.crt") as client:
        answer = client.request(mqtt.Message(mqtt.request_topic("rig-a", "alice"), b"{...}"))

Needs Debian's python3-paho-mqtt (1.6; paho-mqtt 2.x works too); the URLs and topics do not.
The password comes from a file, from $QUILL_MQTT_PASSWORD, or from the URL, in that order.
"""
from __future__ import annotations

import os
import re
import secrets
import ssl
import threading
from collections import OrderedDict
from dataclasses import dataclass, field

from .errors import ArgumentError, ConnectionLostError, FenquillError

try:
    import paho.mqtt.client as _paho
    from paho.mqtt.packettypes import PacketTypes as _PacketTypes
    from paho.mqtt.properties import Properties as _Properties
except ImportError:  # the URLs and topics still work
    _paho = _PacketTypes = _Properties = None

PREFIX = "fenquill/v1"
PASSWORD_ENV = "QUILL_MQTT_PASSWORD"
MQTT_PORT, MQTTS_PORT = 1883, 8883
MAX_NAME = 64
MAX_AXIS = 999
_ACKS_KEPT = 256  # acknowledgements kept for whoever waits for them
AXIS_TOPICS = ("online", "frame", "state", "event")
_NAME = re.compile(r"[A-Za-z0-9._-]{1,%d}" % MAX_NAME)
_HOST = re.compile(r"[A-Za-z0-9._-]+")
_IPV6 = re.compile(r"[0-9A-Fa-f:.]+")
_AXIS_LEVEL = re.compile(r"[1-9][0-9]{0,2}")


class MissingPackageError(FenquillError, ImportError):
    """paho-mqtt is not installed."""


class BrokerError(ConnectionLostError):
    """The broker could not be reached, refused us, or something sent through it failed.
    `kind`: "unreachable", "refused", "tls", "not_authorized", "not_connected", "lost" or
    "no_answer"."""

    def __init__(self, kind: str, message: str):
        super().__init__(message)
        self.kind = kind


# -- broker URLs ---------------------------------------------------------------------------

@dataclass
class BrokerAddress:
    """mqtt://[USER[:PASS]@]HOST[:PORT][/RIG[/AXIS]], or mqtts:// for TLS."""
    tls: bool = False
    host: str = ""
    port: int = MQTT_PORT
    user: str = ""
    password: str | None = field(default=None, repr=False)
    rig: str = ""
    axis: str = ""

    def display(self) -> str:
        """The address as messages show it, never with the password."""
        host = f"[{self.host}]" if ":" in self.host else self.host
        shown = ("mqtts://" if self.tls else "mqtt://") + (f"{self.user}@" if self.user else "")
        shown += f"{host}:{self.port}"
        for level in (self.rig, self.axis):
            if level:
                shown += "/" + level
        return shown


def _shown(url: str) -> str:
    """url with a password it carries as ***: everything up to the last @ is user:password."""
    start = url.find("://")
    start = 0 if start < 0 else start + 3
    at = url.rfind("@")
    colon = url.find(":", start, at) if at >= start else -1
    return url if colon < 0 else url[:colon + 1] + "***" + url[at:]


def parse_broker_url(url: str) -> BrokerAddress:
    """Raises ArgumentError saying what is wrong; its message never repeats the password."""
    def fail(why):
        raise ArgumentError(f'broker URL "{_shown(url)}": {why}')

    def decoded(text, what):
        out, i = bytearray(), 0
        while i < len(text):
            if text[i] != "%":
                out += text[i].encode()
                i += 1
                continue
            digits = text[i + 1:i + 3]
            if len(digits) != 2 or not all(c in "0123456789abcdefABCDEF" for c in digits):
                fail(f"a % in the {what} is not followed by two hex digits")
            out.append(int(digits, 16))
            i += 3
        return out.decode("utf-8", "replace")

    scheme, sep, rest = url.partition("://")
    if not sep:
        fail("not a broker URL: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]")
    scheme = scheme.lower()
    if scheme not in ("mqtt", "mqtts"):
        fail(f'unknown scheme "{scheme}": use mqtt:// or mqtts:// (TLS)')
    tls = scheme == "mqtts"
    address = BrokerAddress(tls=tls, port=MQTTS_PORT if tls else MQTT_PORT)
    at = rest.rfind("@")
    if at >= 0:
        user, colon, password = rest[:at].partition(":")
        address.user = decoded(user, "user name")
        if colon:
            address.password = decoded(password, "password")
            if "\0" in address.password:
                fail("the password holds a NUL byte (%00), which cannot be sent")
        if not address.user:
            fail("the user name before the @ is empty")
        if not is_name(address.user):
            fail(f'user "{address.user}" is not a name (A-Z a-z 0-9 . _ -, at most {MAX_NAME})')
        rest = rest[at + 1:]
    host_port, slash, path = rest.partition("/")
    path = slash + path
    if "?" in path or "#" in path:
        fail("a query or fragment (? or #) is not part of a broker URL")
    port_text = None
    if host_port.startswith("["):
        close = host_port.find("]")
        if close < 0:
            fail("the IPv6 address has no closing ]")
        address.host, after = host_port[1:close], host_port[close + 1:]
        if not _IPV6.fullmatch(address.host):
            fail(f'"{address.host}" in brackets is not an IPv6 address')
        if after and not after.startswith(":"):
            fail("expected :PORT after the ]")
        port_text = after[1:] if after else None
    else:
        address.host, colon, port_text = host_port.partition(":")
        port_text = port_text if colon else None
        if port_text is not None and ":" in port_text:
            fail("an IPv6 address goes in brackets: mqtt://[::1]:1883")
        if not address.host:
            fail("no host: mqtt://HOST[:PORT]")
        if not _HOST.fullmatch(address.host):
            fail(f'"{address.host}" is not a host name or address')
    if port_text is not None:
        if not port_text.isdigit() or len(port_text) > 5:
            fail(f'port "{port_text}" is not a number 1..65535')
        if not 1 <= int(port_text) <= 65535:
            fail(f"port {port_text} is not in 1..65535")
        address.port = int(port_text)
    if path not in ("", "/"):
        levels = path[1:].split("/", 1)
        address.rig = levels[0]
        if not is_name(address.rig):
            fail(f'rig "{address.rig}" is not a name (A-Z a-z 0-9 . _ -, at most {MAX_NAME})')
        if len(levels) == 2:
            address.axis = levels[1]
            if "/" in address.axis:
                fail(f'the path is /RIG or /RIG/AXIS, not "{path}"')
            if not is_name(address.axis):
                fail(f'axis "{address.axis}" is neither a number from 1 nor a name')
    return address


def broker_password(address: BrokerAddress, password_file: str | None = None) -> str | None:
    """The first line of password_file when one is named, else $QUILL_MQTT_PASSWORD when set,
    else the URL's; None when there is none."""
    if password_file:
        try:
            with open(password_file, encoding="utf-8") as f:
                line = f.readline()
        except OSError as e:
            raise ArgumentError(f"cannot read the password file {password_file}: {e.strerror}")
        if not line:
            raise ArgumentError(f"cannot read the password file {password_file}: it is empty")
        return line.rstrip("\r\n")
    return os.environ.get(PASSWORD_ENV) or address.password


# -- the fleet's topics ----------------------------------------------------------------------

def is_name(name: str) -> bool:
    """A rig, user or client id: one topic level of A-Z a-z 0-9 . _ -, 1 to 64 of them."""
    return bool(_NAME.fullmatch(name))


def _checked(what: str, name: str) -> str:
    if not is_name(name):
        raise ArgumentError(f'{what} "{name}" is not a name: 1 to {MAX_NAME} of A-Z a-z 0-9 . _ -')
    return name


def _join(*levels: str) -> str:
    return "/".join((PREFIX,) + levels)


def rig_online_topic(rig: str) -> str:
    return _join("rig", _checked("rig", rig), "online")


def axis_topic(rig: str, axis: int, kind: str) -> str:
    """kind: "online", "frame", "state" or "event"."""
    if not 1 <= axis <= MAX_AXIS:
        raise ArgumentError(f"axis {axis} is not 1..{MAX_AXIS}")
    if kind not in AXIS_TOPICS:
        raise ArgumentError(f"unknown axis topic {kind!r}")
    return _join("rig", _checked("rig", rig), str(axis), kind)


def request_topic(rig: str, user: str) -> str:
    return _join("request", _checked("rig", rig), _checked("user", user))


def request_filter(rig: str) -> str:
    return _join("request", _checked("rig", rig), "+")


def reply_topic(user: str, client: str) -> str:
    return _join("reply", _checked("user", user), _checked("client", client))


def client_topic(user: str, client: str) -> str:
    return _join("client", _checked("user", user), _checked("client", client))


def fleet_filter() -> str:
    return _join("rig", "#")


def _levels(topic: str) -> list[str] | None:
    if not topic.startswith(PREFIX + "/"):
        return None
    return topic[len(PREFIX) + 1:].split("/")


def request_user(rig: str, topic: str) -> str | None:
    """The user who sent a request to rig, from its topic; None when it is not one."""
    levels = _levels(topic)
    if levels and len(levels) == 3 and levels[0] == "request" and levels[1] == rig \
            and is_name(levels[2]):
        return levels[2]
    return None


def is_reply_topic_of(user: str, topic: str) -> bool:
    """A topic under fenquill/v1/reply/USER/, no wildcards: where a rig may answer user."""
    levels = _levels(topic)
    return bool(levels and len(levels) >= 3 and levels[0] == "reply" and levels[1] == user
                and is_name(user) and all(lv and "+" not in lv and "#" not in lv
                                          for lv in levels[2:]))


@dataclass
class RigTopic:
    rig: str
    axis: int  # 0: the rig's own presence
    kind: str


def parse_rig_topic(topic: str) -> RigTopic | None:
    levels = _levels(topic)
    if not levels or len(levels) < 3 or levels[0] != "rig" or not is_name(levels[1]):
        return None
    if len(levels) == 3:
        return RigTopic(levels[1], 0, "online") if levels[2] == "online" else None
    if len(levels) == 4 and _AXIS_LEVEL.fullmatch(levels[2]) and levels[3] in AXIS_TOPICS:
        return RigTopic(levels[1], int(levels[2]), levels[3])
    return None


# -- the client --------------------------------------------------------------------------------

@dataclass
class Message:
    topic: str
    payload: bytes = b""
    qos: int = 1
    retain: bool = False
    response_topic: str = ""
    correlation: bytes = b""
    expiry_s: int | None = None  # on a received message: what is left of it


def _reason(code) -> int:
    return int(getattr(code, "value", code or 0))


def _reason_text(code) -> str:
    name = code.getName() if hasattr(code, "getName") else str(code)
    return name[:1].lower() + name[1:]


def _new_paho_client(client_id: str):
    """paho 1.6's constructor, or 2.x's with its callback version named."""
    if _paho is None:
        raise MissingPackageError(
            "the MQTT transport needs paho-mqtt: sudo apt-get install python3-paho-mqtt")
    if hasattr(_paho, "CallbackAPIVersion"):
        return _paho.Client(_paho.CallbackAPIVersion.VERSION2, client_id=client_id,
                            protocol=_paho.MQTTv5)
    return _paho.Client(client_id=client_id, protocol=_paho.MQTTv5)


class BrokerClient:
    """A client of one broker. connect() makes the first connection or raises BrokerError;
    after that a lost connection is retried (on_lost, then on_restored) and every
    subscription made again. Handlers run on paho's thread: one may reply() or publish with
    timeout_s=None there, but not wait for the broker's answer. With a will, close() has the
    broker publish it too, so presence reads offline however the client ends."""

    def __init__(self, host: str, port: int = MQTT_PORT, *, tls: bool = False,
                 ca_file: str | None = None, user: str = "", password: str | None = None,
                 client_id: str | None = None, keepalive_s: int = 10,
                 will: Message | None = None, on_lost=None, on_restored=None):
        self.host, self.port, self.user, self.will = host, port, user, will
        self.client_id = client_id or "fq-" + secrets.token_hex(8)
        self.keepalive_s = keepalive_s
        self.on_lost, self.on_restored = on_lost, on_restored
        self._client = _new_paho_client(self.client_id)
        self._lock = threading.Condition()
        self._state = "idle"  # connecting, up, down, closing
        self._failure: BrokerError | None = None
        self._subscriptions: dict[int, tuple[str, int, object]] = {}
        self._next_subscription = 1
        self._acks: OrderedDict[int, int] = OrderedDict()  # reason codes by message id
        self._answers: dict[bytes, Message | None] = {}
        self._reply_topics: set[str] = set()
        c = self._client
        if user:
            c.username_pw_set(user, password or None)
        if tls:  # the CA file's, or the system's; the broker's name checked against its own
            c.tls_set_context(ssl.create_default_context(cafile=ca_file))
        if will is not None:
            c.will_set(will.topic, will.payload, will.qos, will.retain,
                       _properties(will, _PacketTypes.WILLMESSAGE))
        c.reconnect_delay_set(min_delay=0.1, max_delay=2)
        c.on_connect, c.on_disconnect = self._on_connect, self._on_disconnect
        c.on_subscribe, c.on_publish, c.on_message = \
            self._on_subscribe, self._on_publish, self._on_message

    @classmethod
    def from_url(cls, url: str, password_file: str | None = None, ca_file: str | None = None,
                 **options) -> BrokerClient:
        address = parse_broker_url(url)
        return cls(address.host, address.port, tls=address.tls, ca_file=ca_file,
                   user=address.user, password=broker_password(address, password_file),
                   **options)

    def __enter__(self):
        self.connect()
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def where(self) -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        return (f"{self.user}@" if self.user else "") + f"{host}:{self.port}"

    @property
    def connected(self) -> bool:
        with self._lock:
            return self._state == "up"

    def connect(self, timeout_s: float = 10.0):
        with self._lock:
            self._state, self._failure = "connecting", None
        try:
            self._client.connect(self.host, self.port, self.keepalive_s, clean_start=True)
        except ssl.SSLError as e:
            detail = getattr(e, "verify_message", None) or e.reason or str(e)
            what = "certificate verify failed" if isinstance(e, ssl.SSLCertVerificationError) \
                else "handshake failed"
            raise BrokerError("tls", f"cannot connect to the broker at {self.where}: "
                                     f"TLS failed: {what} ({detail})") from None
        except (OSError, ValueError) as e:
            raise BrokerError("unreachable", f"cannot reach the broker at {self.where}: "
                                             f"{getattr(e, 'strerror', None) or e}") from None
        self._client.loop_start()
        with self._lock:
            self._lock.wait_for(lambda: self._state != "connecting", timeout_s)
            state, failure = self._state, self._failure
        if state == "up":
            return
        self.close()
        raise failure or BrokerError(
            "unreachable", f"no answer from the broker at {self.where} within {timeout_s} s")

    def close(self):
        with self._lock:
            if self._state == "idle":
                return
            self._state = "closing"
            self._lock.notify_all()
        # With a will, the broker publishes it on this clean end too: presence goes offline.
        self._client.disconnect(reasoncode=_disconnect_with_will() if self.will else None)
        self._client.loop_stop()
        with self._lock:
            self._state = "idle"

    def subscribe(self, topic_filter: str, handler, qos: int = 1, timeout_s: float = 10.0):
        """handler(Message) for every message on topic_filter; BrokerError when refused."""
        with self._lock:
            self._require_up()
            number = self._next_subscription
            self._next_subscription += 1
            self._subscriptions[number] = (topic_filter, qos, handler)
        rc, mid = self._client.subscribe(topic_filter, qos,
                                         properties=_subscription_properties(number))
        granted = self._wait_ack(mid, timeout_s, f"the subscription to {topic_filter}")
        if granted >= 0x80:
            with self._lock:
                self._subscriptions.pop(number, None)
            raise BrokerError("not_authorized", f"the broker refused {self.user} the "
                                                f"subscription to {topic_filter}")

    def publish(self, message: Message, timeout_s: float | None = 10.0):
        """Hands message over and, for QoS 1 unless timeout_s is None, waits for the broker's
        acknowledgement: BrokerError "not_authorized" when its ACL refused it (paho 2.x says
        so; paho 1.6 does not tell, and the broker drops the message all the same)."""
        with self._lock:
            self._require_up()
        info = self._client.publish(message.topic, message.payload, message.qos, message.retain,
                                    _properties(message))
        if info.rc != 0:
            raise BrokerError("not_connected", f"cannot publish to {message.topic}: "
                                               f"{_paho.error_string(info.rc)}")
        if message.qos == 0 or timeout_s is None:
            return
        reason = self._wait_ack(info.mid, timeout_s, f"the message to {message.topic}")
        if reason >= 0x80:
            raise BrokerError("not_authorized", f"the broker refused {self.user} the message "
                                                f"to {message.topic}")

    def request(self, message: Message, reply_to: str | None = None,
                timeout_s: float = 5.0) -> Message:
        """Sends message with a response topic (by default this client's reply topic) and
        fresh correlation data; returns the answer that carries the same correlation data."""
        reply_to = reply_to or reply_topic(self.user, self.client_id)
        correlation = secrets.token_bytes(16)
        with self._lock:
            self._answers[correlation] = None
            subscribed = reply_to in self._reply_topics
        try:
            if not subscribed:
                self.subscribe(reply_to, self._answer, 1, timeout_s)
                with self._lock:
                    self._reply_topics.add(reply_to)
            self.publish(Message(message.topic, message.payload, message.qos, message.retain,
                                 reply_to, correlation, message.expiry_s), timeout_s)
            with self._lock:
                self._lock.wait_for(lambda: self._answers[correlation] is not None
                                    or self._state != "up", timeout_s)
                answer = self._answers[correlation]
                state = self._state
        finally:
            with self._lock:
                self._answers.pop(correlation, None)
        if answer is not None:
            return answer
        if state != "up":
            raise BrokerError("lost", f"the connection to the broker at {self.where} went down "
                                      f"before the answer to the request on {message.topic} came")
        raise BrokerError("no_answer", f"no answer to the request on {message.topic} within "
                                       f"{timeout_s} s")

    def reply(self, request: Message, payload: bytes):
        """Answers request on its response topic with its correlation data (QoS 1)."""
        if not request.response_topic:
            raise ArgumentError(f"the request on {request.topic} names no response topic")
        self.publish(Message(request.response_topic, payload, 1, False, "",
                             request.correlation), timeout_s=None)

    # -- paho's thread -------------------------------------------------------------------------

    def _require_up(self):
        if self._state != "up":
            why = f" ({self._failure})" if self._failure else ""
            raise BrokerError("not_connected", f"not connected to the broker at {self.where}{why}")

    def _wait_ack(self, mid: int, timeout_s: float, what: str) -> int:
        if threading.current_thread() is getattr(self._client, "_thread", None):
            raise ArgumentError(f"cannot wait for the broker's answer to {what} on paho's own "
                                "thread, which brings it")
        with self._lock:
            came = self._lock.wait_for(lambda: mid in self._acks or self._state != "up",
                                       timeout_s)
            reason = self._acks.pop(mid, None)
        if reason is not None:
            return reason
        if not came:
            raise BrokerError("no_answer", f"the broker at {self.where} did not acknowledge "
                                           f"{what} within {timeout_s} s")
        raise BrokerError("lost", f"the connection to the broker at {self.where} went down "
                                  f"before it acknowledged {what}")

    def _on_connect(self, client, userdata, flags, reason, properties=None):
        with self._lock:
            if _reason(reason) != 0:
                login = _reason(reason) in (0x86, 0x87)
                self._failure = BrokerError(
                    "refused" if login else "unreachable",
                    f"the broker at {self.where} refused " +
                    ("the login: wrong user name or password, or not allowed in" if login else
                     f"the connection: {_reason_text(reason)}"))
                if self._state == "connecting":
                    self._state = "failed"
                    self._lock.notify_all()
                return
            restored = self._state == "down"
            if self._state != "closing":
                self._state = "up"
            self._failure = None
            again = list(self._subscriptions.items())
            self._lock.notify_all()
        for number, (topic_filter, qos, _) in again if restored else ():
            client.subscribe(topic_filter, qos, properties=_subscription_properties(number))
        if restored and self.on_restored:
            self.on_restored()

    def _on_disconnect(self, client, userdata, *args):
        # paho 1.6: (rc, properties); 2.x: (flags, reason, properties)
        with self._lock:
            if self._state != "up":
                return
            self._state = "down"
            self._failure = BrokerError("lost", "the connection was lost")
            self._acks.clear()
            self._lock.notify_all()
        if self.on_lost:
            self.on_lost("the connection was lost")

    def _on_subscribe(self, client, userdata, mid, granted, properties=None):
        self._acknowledged(mid, _reason(granted[0]) if granted else 0x80)

    def _on_publish(self, client, userdata, mid, *args):
        # paho 1.6: no more; 2.x: (reason, properties)
        self._acknowledged(mid, _reason(args[0]) if args else 0)

    def _acknowledged(self, mid: int, reason: int):
        with self._lock:
            self._acks[mid] = reason
            while len(self._acks) > _ACKS_KEPT:
                self._acks.popitem(last=False)
            self._lock.notify_all()

    def _on_message(self, client, userdata, raw):
        props = getattr(raw, "properties", None)
        ids = list(getattr(props, "SubscriptionIdentifier", []) or [])
        message = Message(raw.topic, raw.payload, raw.qos, bool(raw.retain),
                          getattr(props, "ResponseTopic", "") or "",
                          getattr(props, "CorrelationData", b"") or b"",
                          getattr(props, "MessageExpiryInterval", None))
        with self._lock:
            handlers = [h for n, (f, _, h) in self._subscriptions.items()
                        if (n in ids if ids else _paho.topic_matches_sub(f, raw.topic))]
        for handler in handlers:
            handler(message)

    def _answer(self, answer: Message):
        with self._lock:
            if answer.correlation in self._answers and self._answers[answer.correlation] is None:
                self._answers[answer.correlation] = answer
                self._lock.notify_all()


def _properties(message: Message, packet=None):
    props = _Properties(packet if packet is not None else _PacketTypes.PUBLISH)
    if message.response_topic:
        props.ResponseTopic = message.response_topic
    if message.correlation:
        props.CorrelationData = message.correlation
    if message.expiry_s is not None:
        props.MessageExpiryInterval = message.expiry_s
    return props


def _subscription_properties(number: int):
    props = _Properties(_PacketTypes.SUBSCRIBE)
    props.SubscriptionIdentifier = number
    return props


def _disconnect_with_will():
    from paho.mqtt.reasoncodes import ReasonCodes
    return ReasonCodes(_PacketTypes.DISCONNECT, "Disconnect with will message")

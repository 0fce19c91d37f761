"""fenquill.mqtt: broker URLs and the fleet's topics against the cases the C++ client reads
too, the package's absence said clearly, and the client against a real mosquitto of the
test's own (tests/support/mqtt_broker.py): logins, the ACL, presence by will, request and
answer, TLS and reconnection."""
from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from fenquill import mqtt
from fenquill.errors import ArgumentError

CHECKOUT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(CHECKOUT / "tests" / "support"))
from mqtt_broker import Broker  # noqa: E402

CASES = json.loads((CHECKOUT / "tests" / "support" / "mqtt_cases.json").read_text())
BOUND_S = 20.0  # any wait for the broker: far beyond what anything takes


class Inbox:
    """Messages as a handler receives them, for the test to wait on."""

    def __init__(self):
        self.messages: list[mqtt.Message] = []
        self._taken = 0
        self._changed = threading.Condition()

    def __call__(self, message):
        with self._changed:
            self.messages.append(message)
            self._changed.notify_all()

    def next(self) -> mqtt.Message:
        with self._changed:
            assert self._changed.wait_for(lambda: self._taken < len(self.messages), BOUND_S), \
                "no message came"
            self._taken += 1
            return self.messages[self._taken - 1]


@pytest.fixture
def broker():
    with Broker() as b:
        yield b


def client(broker, user, **options) -> mqtt.BrokerClient:
    return mqtt.BrokerClient.from_url(broker.url(user), str(broker.password_file(user)),
                                      **options)


# -- URLs and topics, as the C++ client has them ---------------------------------------------

@pytest.mark.parametrize("case", CASES["urls"], ids=lambda c: c["url"])
def test_url_read_as_the_cpp_client_reads_it(case):
    address = mqtt.parse_broker_url(case["url"])
    assert (address.tls, address.host, address.port, address.user, address.password,
            address.rig, address.axis) == \
        (case["tls"], case["host"], case["port"], case["user"], case["password"], case["rig"],
         case["axis"])
    assert address.display() == case["display"]


@pytest.mark.parametrize("case", CASES["bad_urls"], ids=lambda c: c["url"])
def test_url_refused_saying_why_without_the_password(case):
    with pytest.raises(ArgumentError) as refused:
        mqtt.parse_broker_url(case["url"])
    message = str(refused.value)
    assert all(word in message for word in case["words"]), message
    assert "password" not in case or case["password"] not in message


def test_password_from_the_file_then_the_environment_then_the_url(tmp_path, monkeypatch):
    assert mqtt.PASSWORD_ENV == CASES["password_env"]
    in_url = mqtt.parse_broker_url("mqtt://alice:from-url@host")
    secret = tmp_path / "password"
    secret.write_text("from-file\r\nsecond line\n")
    monkeypatch.delenv(mqtt.PASSWORD_ENV, raising=False)
    assert mqtt.broker_password(in_url) == "from-url"
    assert mqtt.broker_password(mqtt.parse_broker_url("mqtt://alice@host")) is None
    monkeypatch.setenv(mqtt.PASSWORD_ENV, "from-env")
    assert mqtt.broker_password(in_url) == "from-env"
    assert mqtt.broker_password(in_url, str(secret)) == "from-file"
    with pytest.raises(ArgumentError, match="no-such-file"):
        mqtt.broker_password(in_url, str(tmp_path / "no-such-file"))


def built(case):
    calls = {"rig_online": mqtt.rig_online_topic, "axis": mqtt.axis_topic,
             "request": mqtt.request_topic, "request_filter": mqtt.request_filter,
             "reply": mqtt.reply_topic, "client": mqtt.client_topic,
             "fleet_filter": mqtt.fleet_filter}
    return calls[case["call"]](*case["args"])


def test_topics_built_and_read_as_the_cpp_client_does():
    assert mqtt.PREFIX == CASES["prefix"]
    for case in CASES["topics"]:
        assert built(case) == case["topic"], case
    for case in CASES["bad_topics"]:
        with pytest.raises(ArgumentError) as refused:
            built(case)
        assert all(word in str(refused.value) for word in case["words"]), (case, refused.value)
    for case in CASES["request_users"]:
        assert mqtt.request_user(case["rig"], case["topic"]) == case["user"], case
    for case in CASES["reply_topics"]:
        assert mqtt.is_reply_topic_of(case["user"], case["topic"]) == case["ok"], case
    for case in CASES["rig_topics"]:
        parsed = mqtt.parse_rig_topic(case["topic"])
        expected = None if case["rig"] is None else \
            mqtt.RigTopic(case["rig"], case["axis"], case["kind"])
        assert parsed == expected, case


# -- paho itself ----------------------------------------------------------------------------

def test_without_paho_the_error_names_the_package():
    script = ("import sys; sys.modules['paho'] = None\n"
              "from fenquill import mqtt\n"
              "print(mqtt.parse_broker_url('mqtt://h').host)\n"
              "mqtt.BrokerClient('h')\n")
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         cwd=CHECKOUT / "python", timeout=60)
    assert run.stdout == "h\n"  # URLs and topics need no paho
    assert "MissingPackageError" in run.stderr
    assert "sudo apt-get install python3-paho-mqtt" in run.stderr


def test_paho_2s_constructor_is_given_its_callback_version(monkeypatch):
    made = []

    class Paho2:
        MQTTv5 = 5

        class CallbackAPIVersion:
            VERSION1, VERSION2 = "v1", "v2"

        @staticmethod
        def Client(callback_api_version, client_id="", protocol=None):
            made.append((callback_api_version, client_id, protocol))
            raise RuntimeError("made")

    monkeypatch.setattr(mqtt, "_paho", Paho2)
    with pytest.raises(RuntimeError, match="made"):
        mqtt.BrokerClient("h", client_id="fq-1")
    assert made == [("v2", "fq-1", 5)]


# -- against the broker ---------------------------------------------------------------------

@pytest.mark.parametrize("user,password", [("alice", "wrong-secret"), ("mallory", "mallorys")])
def test_login_refused_saying_why_without_the_password(broker, user, password):
    refused = mqtt.BrokerClient(broker.host, broker.port, user=user, password=password)
    with pytest.raises(mqtt.BrokerError) as e:
        refused.connect(BOUND_S)
    assert e.value.kind == "refused"
    assert f"the broker at {user}@{broker.host}:{broker.port} refused the login" in str(e.value)
    assert password not in str(e.value)
    assert not refused.connected


def test_nobody_listening_is_said(broker):
    broker.kill()
    with pytest.raises(mqtt.BrokerError) as e:
        client(broker, "alice").connect(BOUND_S)
    assert e.value.kind == "unreachable"
    assert f"cannot reach the broker at alice@{broker.host}:{broker.port}: Connection refused" \
        in str(e.value)


def test_requests_answered_and_the_acl_keeps_out_who_may_not(broker):
    with client(broker, "rig-a") as rig, client(broker, "alice") as alice, \
            client(broker, "carol") as carol:
        seen, refused_on_its_thread = [], []

        def answer(request):
            try:  # the acknowledgement would come on this very thread
                rig.publish(mqtt.Message(mqtt.rig_online_topic("rig-a"), b"{}"))
            except ArgumentError:
                refused_on_its_thread.append(True)
            seen.append(request)
            rig.reply(request, b"answer to " + request.payload)

        rig.subscribe(mqtt.request_filter("rig-a"), answer)
        # carol may only watch: the broker drops her request (paho 2.x also says so).
        try:
            carol.publish(mqtt.Message(mqtt.request_topic("rig-a", "carol"), b"move"))
        except mqtt.BrokerError as refused:
            assert refused.kind == "not_authorized"
        got = alice.request(mqtt.Message(mqtt.request_topic("rig-a", "alice"), b"status"),
                            timeout_s=BOUND_S)
        assert got.payload == b"answer to status"
        assert [r.payload for r in seen] == [b"status"]  # carol's, sent first, never came
        request = seen[0]
        assert request.response_topic == mqtt.reply_topic("alice", alice.client_id)
        assert mqtt.request_user("rig-a", request.topic) == "alice"
        assert len(request.correlation) == 16 and got.correlation == request.correlation
        assert refused_on_its_thread == [True]

        with pytest.raises(mqtt.BrokerError) as unanswered:
            alice.request(mqtt.Message(mqtt.request_topic("rig-b", "alice"), b"?"),
                          timeout_s=0.3)
        assert unanswered.value.kind == "no_answer"


WILL_HOLDER = """
import sys, time
sys.path.insert(0, sys.argv[1])
from fenquill import mqtt
online = mqtt.Message(mqtt.rig_online_topic("rig-a"), b'{"online":true}', 1, True)
will = mqtt.Message(online.topic, b'{"online":false}', 1, True)
rig = mqtt.BrokerClient.from_url(sys.argv[2], sys.argv[3], will=will)
rig.connect()
rig.publish(online)
print("online", flush=True)
time.sleep(600)
"""


def test_presence_goes_offline_when_the_rig_is_killed(broker):
    holder = subprocess.Popen([sys.executable, "-c", WILL_HOLDER, str(CHECKOUT / "python"),
                               broker.url("rig-a"), str(broker.password_file("rig-a"))],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "online\n"
        with client(broker, "carol") as carol:
            seen = Inbox()
            carol.subscribe(mqtt.rig_online_topic("rig-a"), seen)
            first = seen.next()
            assert (first.payload, first.retain) == (b'{"online":true}', True)
            holder.send_signal(signal.SIGKILL)
            holder.wait()
            assert seen.next().payload == b'{"online":false}'
            will = mqtt.Message(mqtt.rig_online_topic("rig-a"), b'{"online":false}', 1, True)
            with client(broker, "rig-a", will=will) as rig:
                rig.publish(mqtt.Message(will.topic, b'{"online":true}', 1, True))
                assert seen.next().payload == b'{"online":true}'
            assert seen.next().payload == b'{"online":false}'  # the clean close, too
    finally:
        holder.kill()
        holder.wait()
        holder.stdout.close()


def test_tls_with_the_brokers_ca_only():
    with Broker(tls=True) as broker:
        password = str(broker.password_file("alice"))
        with mqtt.BrokerClient.from_url(broker.url("alice", tls=True), password,
                                        ca_file=str(broker.ca_file)) as alice:
            alice.publish(mqtt.Message(mqtt.client_topic("alice", alice.client_id), b"{}"))
        stranger = mqtt.BrokerClient.from_url(broker.url("alice", tls=True), password,
                                              ca_file=str(broker.other_ca_file))
        with pytest.raises(mqtt.BrokerError) as e:
            stranger.connect(BOUND_S)
        assert e.value.kind == "tls"
        assert "certificate verify failed" in str(e.value)


def test_reconnects_after_the_broker_restarts(broker):
    lost, restored = threading.Event(), threading.Event()
    with client(broker, "carol", on_lost=lambda why: lost.set(),
                on_restored=restored.set) as carol:
        seen = Inbox()
        carol.subscribe(mqtt.fleet_filter(), seen)
        broker.kill()
        assert lost.wait(BOUND_S)
        with pytest.raises(mqtt.BrokerError) as e:
            carol.publish(mqtt.Message(mqtt.client_topic("carol", carol.client_id), b"{}"))
        assert e.value.kind == "not_connected"
        broker.start()
        assert restored.wait(BOUND_S)
        with client(broker, "rig-a") as rig:
            rig.publish(mqtt.Message(mqtt.rig_online_topic("rig-a"), b'{"online":true}', 1, True))
        assert seen.next().topic == mqtt.rig_online_topic("rig-a")  # the subscription renewed

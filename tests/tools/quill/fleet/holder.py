"""A client that drives one axis of a rig through the broker and holds it, as a script would:
its presence with a will, control taken, motions started with "expires", and a keep every
100 ms. Run as its own process so that a test can kill it (-9) or freeze it (-STOP).

    holder.py URL PASSWORD_FILE CLIENT_ID

Reads one JSON request a line on stdin ({"rig": ..., "method": ..., "params": {...}}) and
prints each answer as one JSON line; keeps go to every axis it was answered "take" for."""
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "python"))
from fenquill.mqtt import (BrokerClient, BrokerError, Message, client_topic,  # noqa: E402
                           reply_topic, request_topic)

KEEP_EVERY_S = 0.1
MOTIONS = {"run", "load", "jog", "goto", "move"}
EXPIRES_IN_MS = 2000


def main():
    url, password_file, client_id = sys.argv[1:4]
    user = url.split("//")[1].split("@")[0]
    presence = client_topic(user, client_id)
    client = BrokerClient.from_url(url, password_file=password_file, client_id=client_id,
                                   will=Message(presence, b'{"online":false}', 1, True))
    client.connect()
    client.publish(Message(presence, b'{"online":true}', 1, True))
    held = set()  # rigs with an axis taken
    lock = threading.Lock()

    def keep():
        while True:
            with lock:
                rigs = sorted(held)
            for rig in rigs:
                try:
                    client.publish(Message(request_topic(rig, user), b'{"method":"keep"}', 0,
                                           False, reply_topic(user, client_id)), timeout_s=None)
                except BrokerError:
                    pass  # down: the keeps go on once the connection is back
            time.sleep(KEEP_EVERY_S)

    threading.Thread(target=keep, daemon=True).start()
    print(json.dumps({"ready": client_id}), flush=True)
    for line in sys.stdin:
        ask = json.loads(line)
        rig = ask.pop("rig")
        if ask["method"] in MOTIONS and "expires" not in ask:
            ask["expires"] = int(time.time() * 1000) + EXPIRES_IN_MS
        expiry = 2 if ask["method"] in MOTIONS else None
        try:
            answer = client.request(Message(request_topic(rig, user), json.dumps(ask).encode(),
                                            1, False, expiry_s=expiry), timeout_s=5.0)
            reply = json.loads(answer.payload)
        except BrokerError as e:
            reply = {"broker_error": e.kind, "message": str(e)}
        if ask["method"] == "take" and "result" in reply:
            with lock:
                held.add(rig)
        print(json.dumps(reply), flush=True)


if __name__ == "__main__":
    main()

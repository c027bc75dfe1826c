#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""dravelsund-mqtt between the running window and a real broker.

Debian's mosquitto runs on free ports of this test's own, with its own
configuration (a plain listener, one that asks for a password, and one with
TLS from a CA the test makes); mosquitto_sub and mosquitto_pub are the other
side, as Home Assistant or any MQTT tool would be. The real window runs
under strace on an Xvfb of this test's own (where a press can be made), with
a session bus of its own and COM1 and COM2 on pseudo-terminals, so every
command is checked at the line. The cases: Home Assistant's device
discovery (the device, the origin, the switches and the status sensor), and
1.5.0's discovery, one config per entity, moved to it by Home Assistant's
migration steps, once; set ON, OFF, TOGGLE, PULSE and com/set at the line;
the board's rules set over the bus (the switches named by the relays' names
at once, a PULSE longer than the longest on-time refused, logged and in the
status); the dead-man switch (a PULSE sent again before its end), and the
longest on-time that ends it whatever is sent, at the line; a board renamed
between two runs (the old board's topics removed, but not where another
bridge's mark is), and state files that cannot be trusted; a press and a
dravelsundctl request as state; a retained set carried out once, as sent,
and never again at a restart or a reconnect; Home Assistant's birth
message; a bridge for the window on COM2 as the window changes port; a
second window queued behind the first, found at once; payloads and topics
that are none of the commands ignored with one log line each; the relays
unreachable (offline, the status says why, a command changes nothing); the
window stopped past the bridge's wait (the command it gave up on never
carried out); the broker killed and started again (everything published
again, nothing switched); the window ended and a new one; SIGTERM; a
configuration that cannot be used; a password file others can read,
refused; TLS with the server's name checked. One bridge per board: a second
for the same board refused, one command giving one line request, and a
SIGKILLed bridge's claim gone with it. The QoS of the subscriptions, from
the broker's log, and of the messages. A client with the bridge's ID taking
its connection over: said, and the bridge waiting ever longer; brokers of
the test's own for MQTT 3.1.1 only, for a takeover that MQTT 5 tells, and
for refused subscriptions. A refused login said as such and tried again
after 60 s (the test's longest wait, run beside the rest). Log lines with
escapes, and no doubled punctuation. It measures a set to
the line, a press to its state received, and the bridge's wake-ups while
nothing happens.

usage: mqtt_test.py DRAVELSUND DRAVELSUNDCTL DRAVELSUND_MQTT [--homepage=URL]
"""
import hashlib
import json
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import no_ttys  # noqa: E402
from checks import Check  # noqa: E402
from session import Session, needs, requests_on, strace_calls, timed_requests, wait_for  # noqa: E402

PRESS = {"Re1": (276, 128), "Re2": (164, 128), "Re3": (60, 128)}
LOWERED = "TIOCMBIC, [TIOCM_DTR|TIOCM_RTS]"
RESET = ["TIOCMBIC, [TIOCM_RTS]", "TIOCCBRK", "TIOCMBIC, [TIOCM_DTR]"]
EXIT = ["TIOCCBRK", "TIOCMBIC, [TIOCM_DTR]", "TIOCMBIC, [TIOCM_RTS]"]
BOARD = "bench"
TOPIC = f"dravelsund/{BOARD}"
USER, PASSWORD = "relays", "s3cret pass"
RTS_ON, RTS_OFF = "TIOCMBIS, [TIOCM_RTS]", "TIOCMBIC, [TIOCM_RTS]"
MIGRATE = {"migrate_discovery": True}


def old_configs(board):
    """1.5.0's discovery of `board`, one retained config per entity, as it published it: [(topic, payload)]."""
    topic = f"dravelsund/{board}"
    device = {"identifiers": [f"dravelsund_{board}"], "model": "Dravelsund interfejs", "name": f"Dravelsund {board}",
              "sw_version": "1.5.0"}
    configs = [(f"homeassistant/switch/{board}_re{n}/config", {
        "availability_topic": f"{topic}/availability", "command_topic": f"{topic}/Re{n}/set", "device": device,
        "name": f"Re{n}", "payload_off": "OFF", "payload_on": "ON", "state_topic": f"{topic}/Re{n}/state",
        "unique_id": f"dravelsund_{board}_re{n}"}) for n in (1, 2, 3)]
    configs.append((f"homeassistant/sensor/{board}_status/config", {
        "device": device, "entity_category": "diagnostic", "name": "Status", "state_topic": f"{topic}/status",
        "unique_id": f"dravelsund_{board}_status", "value_template": "{{ value[:255] }}"}))
    return [(t, json.dumps(c, separators=(",", ":"), sort_keys=True).encode()) for t, c in configs]


def place_topics(board):
    """Every retained topic of a bridge's for `board`: its device config, 1.5.0's configs, its state and its mark."""
    return ([f"homeassistant/device/{board}/config"] + [t for t, _ in old_configs(board)]
            + [f"dravelsund/{board}/{name}" for name in
               ("availability", "Re1/state", "Re2/state", "Re3/state", "status", "com", "bridge")])


def device_config(sub, board=BOARD, after=0, wanted=lambda config: True, timeout=15):
    """The first device config of `board` since `after` that `wanted` holds for, parsed, once it comes; or None."""
    topic = f"homeassistant/device/{board}/config"
    return wait_for(lambda: next((c for c in (json.loads(m[2]) for m in sub.messages[after:]
                                              if m[1] == topic and m[2]) if wanted(c)), None), timeout)


def configure(s, *settings):
    """The window's rules set over the bus, as dravelsundctl config sets them (Configure, a{ss}): True, or why not."""
    r = subprocess.run(["busctl", "--user", "call", "invalid.dravelsund.Dravelsund", "/invalid/dravelsund/Dravelsund",
                        "invalid.dravelsund.Dravelsund", "Configure", "a{ss}", str(len(settings)),
                        *[word for setting in settings for word in setting]],
                       env=s.env, capture_output=True, text=True, timeout=60)
    return r.returncode == 0 or r.stderr


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def make_ca(scratch, name):
    """A CA of the test's own and a server certificate from it for localhost: (CA file, certificate, key)."""
    ca, key = os.path.join(scratch, f"{name}-ca.pem"), os.path.join(scratch, f"{name}-ca.key")
    cert, cert_key = os.path.join(scratch, f"{name}-server.pem"), os.path.join(scratch, f"{name}-server.key")
    run = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN={name} test CA",
        "-keyout", key, "-out", ca)
    csr = os.path.join(scratch, f"{name}.csr")
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", cert_key, "-out", csr)
    ext = os.path.join(scratch, f"{name}.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost\n")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", key, "-CAcreateserial", "-days", "2", "-extfile", ext,
        "-out", cert)
    return ca, cert, cert_key


class Broker:
    """mosquitto with a configuration of the test's own (never the system's), on free ports."""

    def __init__(self, scratch):
        self.port, self.auth_port, self.tls_port = free_port(), free_port(), free_port()
        # One for each refused login, so that the broker's log tells their tries apart.
        self.login_ports = [free_port(), free_port()]
        self.ca, cert, key = make_ca(scratch, "test")
        passwords = os.path.join(scratch, "broker-passwords")
        subprocess.run(["mosquitto_passwd", "-c", "-b", passwords, USER, PASSWORD], check=True, capture_output=True)
        self.config = os.path.join(scratch, "mosquitto.conf")
        with open(self.config, "w") as f:
            # The default kinds of line, and each subscription with its QoS.
            f.write(f"user root\npersistence false\nper_listener_settings true\n"
                    + "".join(f"log_type {t}\n" for t in ("error", "warning", "notice", "information", "subscribe"))
                    + f"listener {self.port} 127.0.0.1\nallow_anonymous true\n"
                    + "".join(f"listener {p} 127.0.0.1\nallow_anonymous false\npassword_file {passwords}\n"
                              for p in (self.auth_port, *self.login_ports))
                    + f"listener {self.tls_port} 127.0.0.1\nallow_anonymous true\n"
                    f"cafile {self.ca}\ncertfile {cert}\nkeyfile {key}\n")
        self.log = os.path.join(scratch, "mosquitto.log")
        self.process = None

    def start(self):
        self.process = subprocess.Popen(["mosquitto", "-c", self.config], stdout=subprocess.DEVNULL,
                                        stderr=open(self.log, "a"))
        # The listeners open in the order written, the TLS one last, before any is served; those for the refused
        # logins are not tried, so that their lines in the broker's log are the bridges' tries alone.
        if not wait_for(lambda: all(accepts(p) for p in (self.port, self.auth_port, self.tls_port))):
            sys.exit("the broker did not start: " + open(self.log).read())

    def kill(self):
        self.process.kill()
        self.process.wait()

    def lines(self):
        with open(self.log) as f:
            return f.read().splitlines()

    def subscriptions(self, client_id):
        """Every subscription `client_id` made, as {(topic, QoS)}, from the broker's log ("<time>: <id> <QoS> <topic>")."""
        found = (re.match(r"^\d+: (\S+) (\d) (\S+)$", line) for line in self.lines())
        return {(m.group(3), int(m.group(2))) for m in found if m and m.group(1) == client_id}

    def connections(self, port):
        """The time (in whole seconds) of every connection to the listener on `port`, from the broker's log."""
        found = (re.match(rf"^(\d+): New connection from \S+ on port {port}\.$", line) for line in self.lines())
        return [int(m.group(1)) for m in found if m]

    def publish(self, topic, payload, retain=False):
        """One message, as its own client sends it (payload: bytes; None for an empty one)."""
        args = ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.port), "-t", topic]
        args += ["-n"] if payload is None else ["-s"]
        subprocess.run(args + (["-r"] if retain else []), input=payload or b"", check=True, timeout=30)


class Subscriber:
    """mosquitto_sub on the test's topics, at QoS 1; every message kept as (time received, topic, payload, retained,
    QoS as published, or 1 where higher)."""

    def __init__(self, broker, *topics):
        self.messages = []
        self.process = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1", "-F", "%U %j", "-t", "test/ready",
             *[a for t in topics for a in ("-t", t)]], stdout=subprocess.PIPE, encoding="utf-8", errors="replace")
        threading.Thread(target=self.read, daemon=True).start()
        # Subscribed once a message of its own comes back.
        if not wait_for(lambda: broker.publish("test/ready", b"1") or self.find(lambda m: m[1] == "test/ready")):
            sys.exit("mosquitto_sub did not subscribe")

    def read(self):
        for line in self.process.stdout:
            stamp, message = line.split(" ", 1)
            m = json.loads(message)
            # An empty payload comes as null.
            self.messages.append((float(stamp), m["topic"], m["payload"] or "", bool(m["retain"]), m["qos"]))

    def find(self, wanted, after=0):
        return next((m for m in self.messages[after:] if wanted(m)), None)

    def wait(self, topic, payload, after=0, timeout=15):
        """The first message on `topic` with `payload` since `after`, once it comes, or None."""
        return wait_for(lambda: self.find(lambda m: m[1] == topic and m[2] == payload, after), timeout)

    def latest(self, topic):
        found = [m[2] for m in self.messages if m[1] == topic]
        return found[-1] if found else None

    def on(self, topic, after=0):
        return [m[2] for m in self.messages[after:] if m[1] == topic]

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


class Bridge:
    """dravelsund-mqtt with a configuration file of its own; its log lines kept."""
    made = []

    def __init__(self, s, program, scratch, name, **config):
        Bridge.made.append(self)
        self.s, self.program, self.name = s, program, name
        self.config = os.path.join(scratch, f"{name}.conf")
        self.write(**config)
        self.stderr = os.path.join(scratch, f"{name}.stderr")
        # Its state files in the test's own folder, never the user's.
        self.env = dict(s.env, XDG_STATE_HOME=os.path.join(scratch, "state"))
        self.process = None

    def write(self, **config):
        with open(self.config, "w") as f:
            f.write("[mqtt]\n" + "".join(f"{key} = {value}\n" for key, value in config.items()))

    def start(self, *wrapper):
        """The bridge, or `wrapper` (strace) running it."""
        self.process = self.s.spawn([*wrapper, self.program, "--config", self.config], env=self.env,
                                    stderr=open(self.stderr, "w"))
        return self

    def state_path(self):
        """Where it keeps where it last published: one file per configuration file, named by its path's hash."""
        name = hashlib.sha256(os.path.abspath(self.config).encode()).hexdigest()[:16]
        return os.path.join(self.env["XDG_STATE_HOME"], "Dravelsund", f"mqtt-{name}.json")

    def kept_board(self):
        """The board its state file names, where that is a regular file; else None."""
        path = self.state_path()
        if os.path.islink(path) or not os.path.isfile(path):
            return None
        try:
            with open(path) as f:
                return json.load(f).get("board")
        except ValueError:
            return None

    def lines(self):
        with open(self.stderr) as f:
            return f.read().splitlines()

    def says(self, text):
        return wait_for(lambda: any(text in line for line in self.lines()), 15)

    def client_id(self):
        """The client ID it last connected with, as its log says, or None."""
        found = [m.group(1) for m in (re.search(r"connected to \S+ as (\S+)", l) for l in self.lines()) if m]
        return found[-1] if found else None

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        return self.process.wait(30)

    def ended(self, timeout=30):
        """Its exit status once it has ended by itself; None, and it is ended, where it still runs."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None


def discovery(check, broker, sub, started, version, homepage):
    """One retained device config: the device, the origin, three switches and the status sensor, each with the
    unique ID it had as an entity of its own. 1.5.0's configs, one per entity, which the broker held retained before
    the bridge started, moved to it by Home Assistant's steps: {"migrate_discovery": true} to each, then the device
    config, then each removed (an empty retained message), as the broker sent them; none left retained."""
    topic = f"homeassistant/device/{BOARD}/config"
    config = device_config(sub, after=started) or {}
    components = config.get("cmps", {})
    check.equal("device discovery: its components", sorted(components), ["re1", "re2", "re3", "status"])
    for n in (1, 2, 3):
        check.equal(f"device discovery: switch Re{n}", {k: components.get(f"re{n}", {}).get(k) for k in (
            "platform", "name", "unique_id", "availability_topic", "state_topic", "command_topic", "payload_on",
            "payload_off", "qos")},
            {"platform": "switch", "name": f"Re{n}", "unique_id": f"dravelsund_{BOARD}_re{n}",
             "availability_topic": f"{TOPIC}/availability", "state_topic": f"{TOPIC}/Re{n}/state",
             "command_topic": f"{TOPIC}/Re{n}/set", "payload_on": "ON", "payload_off": "OFF", "qos": 1})
    status = components.get("status", {})
    check.equal("device discovery: the status sensor, with no availability",
                {k: status.get(k) for k in ("platform", "unique_id", "state_topic", "entity_category",
                                            "availability_topic")},
                {"platform": "sensor", "unique_id": f"dravelsund_{BOARD}_status", "state_topic": f"{TOPIC}/status",
                 "entity_category": "diagnostic", "availability_topic": None})
    check.equal("device discovery: the device", config.get("dev"),
                {"identifiers": [f"dravelsund_{BOARD}"], "name": f"Dravelsund {BOARD}", "model": "Dravelsund interfejs",
                 "sw_version": version})
    check.equal("device discovery: the origin, the project's page only where CMake's project() names one",
                config.get("o"), {"name": "dravelsund-mqtt", "sw": version, **({"url": homepage} if homepage else {})})

    old = [t for t, _ in old_configs(BOARD)]

    def kind(m):
        if m[1] == topic:
            return "device config"
        return "removed" if m[2] == "" else "migrate" if json.loads(m[2]) == MIGRATE else "other"
    steps = lambda: [(kind(m), m[1]) for m in sub.messages[started:] if m[1] in old or m[1] == topic]
    wait_for(lambda: len(steps()) >= 9)
    moved = steps()[:9]
    check.equal("1.5.0's configs moved: each migrated, then the device config, then each removed",
                ([k for k, _ in moved], sorted(t for _, t in moved[:4]), sorted(t for _, t in moved[5:])),
                (["migrate"] * 4 + ["device config"] + ["removed"] * 4, sorted(old), sorted(old)))

    seen = len(sub.messages)
    broker.publish("homeassistant/status", b"online")
    check.equal("Home Assistant's birth message: the device config sent again",
                bool(wait_for(lambda: sub.find(lambda m: m[1] == topic, seen))), True)
    later = Subscriber(broker, "homeassistant/#")
    ours = [(m[1], m[3]) for m in later.messages if m[1].startswith("homeassistant/")]
    check.equal("discovery: only the device config retained, as a later subscriber gets it", ours, [(topic, True)])
    later.stop()


def commands(check, broker, sub, log, com1, com2):
    """Each set reaches exactly its lines, and its state comes back."""
    rows = [
        ("Re1/set", b"ON", ["TIOCMBIS, [TIOCM_RTS]"], {"Re1/state": "ON"}),
        ("Re3/set", b"ON", ["TIOCMBIS, [TIOCM_DTR]"], {"Re3/state": "ON"}),
        ("Re1/set", b"OFF", ["TIOCMBIC, [TIOCM_RTS]"], {"Re1/state": "OFF"}),
        ("Re2/set", b"TOGGLE", ["TIOCSBRK"], {"Re2/state": "ON"}),
        ("Re2/set", b"TOGGLE", ["TIOCCBRK"], {"Re2/state": "OFF"}),
        ("Re3/set", b"OFF", ["TIOCMBIC, [TIOCM_DTR]"], {"Re3/state": "OFF"}),
        ("Re1/set", b"PULSE 300ms", ["TIOCMBIS, [TIOCM_RTS]", "TIOCMBIC, [TIOCM_RTS]"], {"Re1/state": "OFF"}),
    ]
    for topic, payload, lines, states in rows:
        what = f"{topic} {payload.decode()}"
        before, seen = len(requests_on(log, com1)), len(sub.messages)
        broker.publish(f"{TOPIC}/{topic}", payload)
        done = wait_for(lambda: len(requests_on(log, com1)) >= before + len(lines))
        for state, value in states.items():
            check.equal(f"{what}: {state} {value}", bool(sub.wait(f"{TOPIC}/{state}", value, seen)), True)
        check.equal(f"{what}: the lines", done and requests_on(log, com1)[before:], lines)
    check.equal("PULSE 300ms: ON, then OFF", sub.on(f"{TOPIC}/Re1/state", seen), ["ON", "OFF"])

    seen = len(sub.messages)
    broker.publish(f"{TOPIC}/com/set", b"COM2")
    check.equal("com/set COM2: com COM2", bool(sub.wait(f"{TOPIC}/com", "COM2", seen)), True)
    check.equal("com/set COM2: COM2 opened and reset", wait_for(lambda: requests_on(log, com2) == [LOWERED] + RESET),
                True)
    seen = len(sub.messages)
    broker.publish(f"{TOPIC}/com/set", b"COM1")
    check.equal("com/set COM1: com COM1", bool(sub.wait(f"{TOPIC}/com", "COM1", seen)), True)
    check.equal("com/set COM1: COM1 opened again and reset",
                wait_for(lambda: requests_on(log, com1) == [LOWERED] + RESET), True)


def rts_requests(log, after):
    """(time, request) of each request on RTS (Re1) since the `after`-th line request."""
    return [r for r in timed_requests(log)[after:] if "TIOCM_RTS" in r[1] and "DTR" not in r[1]]


def pulses_until(broker, every, done, timeout=15):
    """PULSE 3s on Re1 every `every` s, as an automation's dead-man switch sends it, until `done()` gives something
    (which is given) or `timeout` s have passed (None)."""
    first = time.time()
    for n in range(int(timeout / every)):
        # The automation's pace, not a wait for an event.
        time.sleep(max(0.0, first + n * every - time.time()))
        found = done(n)
        if found:
            return found
        broker.publish(f"{TOPIC}/Re1/set", b"PULSE 3s")
    return None


def rules(check, s, broker, sub, bridge, log, com1):
    """The dead-man switch: PULSE 3s sent again before its end keeps Re1 on, and it goes off 3 s after the last, at
    the line. The board's rules, set over the bus as dravelsundctl config sets them: the device config published
    again at once with the switches named by the relays' names; a PULSE longer than Re1's longest on-time (4 s)
    refused, with a log line giving the reason, and the status saying it until the next command; and the longest
    on-time ending the dead-man switch whatever is sent."""
    lines = len(timed_requests(log))
    pulses_until(broker, 0.5, lambda n: n == 3)
    done = wait_for(lambda: RTS_OFF in [r for _, r in rts_requests(log, lines)], 15)
    sent = rts_requests(log, lines)
    check.equal("PULSE 3s sent three times, 0.5 s apart: Re1 on, kept on, then off once",
                done and [r for _, r in sent], [RTS_ON] * 3 + [RTS_OFF])
    if done and len(sent) == 4:
        print(f"INFO   : the dead-man switch: off {sent[3][0] - sent[2][0]:.3f} s after the last PULSE 3s, "
              f"{sent[3][0] - sent[0][0]:.3f} s after the first")
        check.equal("... off 3 s after the last PULSE, not the first", sent[3][0] - sent[2][0] >= 2.85, True)

    seen = len(sub.messages)
    check.equal("Configure: Re1 and Re3 named, Re1 at most 4 s on",
                configure(s, ("Re1.name", "Garage up"), ("Re3.name", "Garage down"), ("Re1.longest", "4s")), True)
    named = device_config(sub, after=seen, wanted=lambda c: c["cmps"]["re1"]["name"] == "Garage up") or {}
    components = named.get("cmps", {})
    check.equal("a rule change: the device config published again at once, each switch named by its relay's name",
                [components.get(f"re{n}", {}).get("name") for n in (1, 2, 3)], ["Garage up", "Re2", "Garage down"])
    check.equal("... each with its unique ID as before", [components.get(c, {}).get("unique_id") for c in components],
                [f"dravelsund_{BOARD}_{c}" for c in ("re1", "re2", "re3", "status")])

    before, lines, seen = len(requests_on(log, com1)), len(bridge.lines()), len(sub.messages)
    broker.publish(f"{TOPIC}/Re1/set", b"PULSE 40s")
    said = wait_for(lambda: bridge.lines()[lines:], 10) or []
    check.equal("PULSE 40s, Re1 at most 4 s on: refused, one log line with the reason naming the limit and the name",
                [all(w in l for w in ('"PULSE 40s"', "refused by the board's rules", "4s", "Garage up")) for l in said],
                [True])
    status = wait_for(lambda: sub.find(lambda m: m[1] == f"{TOPIC}/status" and m[2], seen), 10)
    check.equal("... the status says so", bool(status) and status[2].startswith("Odbijena je naredba „PULSE 40s“ za Re1:")
                and "Garage up" in status[2], True)
    check.equal("... nothing at the line", requests_on(log, com1)[before:], [])
    seen = len(sub.messages)
    broker.publish(f"{TOPIC}/Re2/set", b"OFF")
    check.equal("the next command: the status the window's again (empty)", bool(sub.wait(f"{TOPIC}/status", "", seen)),
                True)

    lines = len(timed_requests(log))
    off = pulses_until(broker, 0.5, lambda n: [t for t, r in rts_requests(log, lines) if r == RTS_OFF])
    sent = rts_requests(log, lines)
    ons = [t for t, r in sent if r == RTS_ON and (not off or t < off[0])]
    check.equal("PULSE 3s every 0.5 s, Re1 at most 4 s on: it goes off all the same", bool(off and ons), True)
    if off and ons:
        print(f"INFO   : the longest on-time: off {off[0] - ons[0]:.3f} s after the on, {off[0] - ons[-1]:.3f} s "
              f"after the last PULSE 3s before it")
        check.equal("... 4 s after its on, while the last PULSE still had time to run",
                    (off[0] - ons[0] >= 3.8, off[0] - ons[-1] < 2.85), (True, True))
    broker.publish(f"{TOPIC}/Re1/set", b"OFF")
    wait_for(lambda: rts_requests(log, lines)[-1][1] == RTS_OFF and sub.latest(f"{TOPIC}/Re1/state") == "OFF")

    seen = len(sub.messages)
    check.equal("the rules back to none", configure(s, ("Re1.name", ""), ("Re3.name", ""), ("Re1.longest", "")), True)
    plain = device_config(sub, after=seen, wanted=lambda c: c["cmps"]["re1"]["name"] == "Re1") or {}
    check.equal("... the switches named Re1, Re2, Re3 again",
                [plain.get("cmps", {}).get(f"re{n}", {}).get("name") for n in (1, 2, 3)], ["Re1", "Re2", "Re3"])


def other_sources(check, s, ctl, sub, log, com1, window):
    """A press in the window and a script's request both show as state; the figure: from the line to the state."""
    seen = len(sub.messages)
    s.xdotool("mousemove", "--window", window, *map(str, PRESS["Re2"]), "click", "1")
    check.equal("a press on Re2: Re2/state ON", bool(sub.wait(f"{TOPIC}/Re2/state", "ON", seen)), True)
    seen = len(sub.messages)
    subprocess.run([ctl, "on", "Re3"], env=s.env, check=True, timeout=60)
    check.equal("dravelsundctl on Re3: Re3/state ON", bool(sub.wait(f"{TOPIC}/Re3/state", "ON", seen)), True)
    seen = len(sub.messages)
    subprocess.run([ctl, "off"], env=s.env, check=True, timeout=60)
    check.equal("dravelsundctl off: Re2 and Re3 OFF", bool(sub.wait(f"{TOPIC}/Re2/state", "OFF", seen))
                and bool(sub.wait(f"{TOPIC}/Re3/state", "OFF", seen)), True)

    delays = []
    for _ in range(20):
        seen, lines = len(sub.messages), len(timed_requests(log))
        s.xdotool("mousemove", "--window", window, *map(str, PRESS["Re1"]), "click", "1")
        on = wait_for(lambda: len(timed_requests(log)) > lines) and timed_requests(log)[lines]
        state = sub.wait(f"{TOPIC}/Re1/state", "ON" if on and on[1].startswith("TIOCMBIS") else "OFF", seen)
        if on and state:
            delays.append((state[0] - on[0]) * 1000)
    check.equal("20 presses: each one's state received", len(delays), 20)
    if delays:
        print(f"INFO   : a press's line to its state at mosquitto_sub: median {statistics.median(delays):.2f} ms, "
              f"max {max(delays):.2f} ms (20 presses)")


def mqtt_packet(kind, body):
    """An MQTT 3.1.1 packet: its type and flags, its remaining length, its body."""
    length, n = b"", len(body)
    while True:
        n, digit = n // 128, n % 128
        length += bytes([digit | (128 if n else 0)])
        if not n:
            return bytes([kind]) + length + body


def mqtt_string(text):
    return len(text).to_bytes(2, "big") + text


def set_to_line(check, broker, sub, log, com1):
    """The figure: from a set published to its line moving, through the broker, at the line. The set is sent
    by a client of the test's own, on one connection, timed as it hands the packet to the socket."""
    publisher = socket.create_connection(("127.0.0.1", broker.port))
    publisher.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    publisher.sendall(mqtt_packet(0x10, mqtt_string(b"MQTT") + bytes([4, 2, 0, 60]) + mqtt_string(b"test-timer")))
    check.equal("the timing client: connected", publisher.recv(4), bytes([0x20, 2, 0, 0]))
    toggle = mqtt_packet(0x30, mqtt_string(f"{TOPIC}/Re3/set".encode()) + b"TOGGLE")
    delays = []
    for n in range(40):
        lines, seen = len(timed_requests(log)), len(sub.messages)
        sent = time.time()
        publisher.sendall(toggle)
        if wait_for(lambda: len(timed_requests(log)) > lines, 10):
            delays.append((timed_requests(log)[lines][0] - sent) * 1000)
        sub.wait(f"{TOPIC}/Re3/state", "ON" if n % 2 == 0 else "OFF", seen)
    publisher.sendall(bytes([0xE0, 0]))
    publisher.close()
    check.equal("40 sets: each one at the line", len(delays), 40)
    if delays:
        print(f"INFO   : set published to the line: median {statistics.median(delays):.2f} ms, "
              f"max {max(delays):.2f} ms (40 TOGGLEs through the broker)")


def ignored(check, broker, bridge, log, com1):
    """Payloads and topics that are none of the commands: nothing at the line, one log line each, naming it, with
    escapes for control characters and for bytes that are no UTF-8."""
    rows = [
        ("Re1/set", b"on", '"on"'), ("Re1/set", b"ON ", '"ON "'), ("Re1/set", b"PULSE", '"PULSE"'),
        ("Re1/set", b"PULSE 0ms", '"PULSE 0ms"'), ("Re1/set", b"PULSE 25h", '"PULSE 25h"'),
        ("Re1/set", b"PULSE 1.5ms", '"PULSE 1.5ms"'), ("Re2/set", None, '""'),
        ("Re2/set", b"\x1b[2J\nON", r'"\x1b[2J\nON"'), ("Re2/set", b"ON\tOFF\r\x7f\x00", r'"ON\tOFF\r\x7f\x00"'),
        ("Re2/set", "\u202eNO\u0085\u2028\u200d".encode(), r'"\u202eNO\u0085\u2028\u200d"'),
        ("Re2/set", b'say "\\n"', r'"say \"\\n\""'), ("Re2/set", "Uključi 🙂".encode(), '"Uključi 🙂"'),
        # Overlong, a surrogate, none, one cut short.
        ("Re2/set", b"\xc0\xaf\xed\xa0\x80\xff\xfeON\xc5", r'"\xc0\xaf\xed\xa0\x80\xff\xfeON\xc5"'),
        ("Re3/set", b"X" * 5000, '"' + "X" * 80 + '…"'), ("com/set", b"COM3", '"COM3"'),
        ("Re4/set", b"ON", '"dravelsund/bench/Re4/set"'), ("status/set", b"ON", '"dravelsund/bench/status/set"'),
    ]
    before = len(requests_on(log, com1))
    for topic, payload, named in rows:
        what = f"{topic} {payload[:12] if payload else payload}"
        lines = len(bridge.lines())
        broker.publish(f"{TOPIC}/{topic}", payload)
        check.equal(f"ignored, {what}: one log line naming it",
                    wait_for(lambda: len(bridge.lines()) > lines, 10) and
                    [named in line and "ignored" in line for line in bridge.lines()[lines:]], [True])
    check.equal("ignored: nothing at the line", requests_on(log, com1)[before:], [])


def stopped_window(check, s, ctl, broker, sub, bridge, log, com1):
    """The window stopped (SIGSTOP) past the bridge's wait for its answer, then let go on (SIGCONT): the command
    the bridge gave up on is not carried out late."""
    before, lines = len(requests_on(log, com1)), len(bridge.lines())
    with open(log) as f:
        pid = int(f.readline().split()[0])
    os.kill(pid, signal.SIGSTOP)
    try:
        broker.publish(f"{TOPIC}/Re3/set", b"ON")
        gave_up = wait_for(lambda: any("not carried out" in line for line in bridge.lines()[lines:]), 30)
        check.equal("a stopped window: Re3/set ON not carried out, said once",
                    (bool(gave_up), len(bridge.lines()) - lines), (True, 1))
    finally:
        os.kill(pid, signal.SIGCONT)
    # Calls are read in order: once this one is answered, the window has read the bridge's before it.
    subprocess.run([ctl, "status"], env=s.env, capture_output=True, timeout=60)
    check.equal("a stopped window let go on: nothing at the line, Re3 OFF",
                (requests_on(log, com1)[before:], sub.latest(f"{TOPIC}/Re3/state")), ([], "OFF"))


def retained(check, s, broker, sub, bridge, log, com1):
    """A retained set is carried out as it is sent, and never again: not at a restart, not at a reconnect."""
    before, seen = len(requests_on(log, com1)), len(sub.messages)
    broker.publish(f"{TOPIC}/Re1/set", b"ON", retain=True)
    check.equal("retained ON, sent now: carried out once", bool(sub.wait(f"{TOPIC}/Re1/state", "ON", seen))
                and wait_for(lambda: requests_on(log, com1)[before:] == ["TIOCMBIS, [TIOCM_RTS]"]), True)
    broker.publish(f"{TOPIC}/Re1/set", b"OFF")
    wait_for(lambda: len(requests_on(log, com1)) == before + 2)

    seen = len(sub.messages)
    check.equal("SIGTERM: exit status 0", bridge.stop(), 0)
    check.equal("SIGTERM: offline published", bool(sub.wait(f"{TOPIC}/availability", "offline", seen)), True)
    before = len(requests_on(log, com1))
    bridge.start()
    check.equal("restarted: online", bool(sub.wait(f"{TOPIC}/availability", "online", seen)), True)
    check.equal("SIGTERM was a clean goodbye: offline once (no will), then online",
                sub.on(f"{TOPIC}/availability", seen), ["offline", "online"])
    check.equal("restarted: the retained ON ignored, with one log line",
                bridge.says('ignored "ON" on "dravelsund/bench/Re1/set": the broker kept it'), True)
    check.equal("restarted: Re1 still OFF, nothing at the line",
                (sub.latest(f"{TOPIC}/Re1/state"), requests_on(log, com1)[before:]), ("OFF", []))
    old = {t for t, _ in old_configs(BOARD)}
    check.equal("restarted: the device config published, and 1.5.0's configs, removed once, never touched again",
                bool(device_config(sub, after=seen)) and [m[1] for m in sub.messages[seen:] if m[1] in old], [])


def broker_restart(check, s, broker, bridge, log, com1):
    """The broker killed and started again (nothing kept): everything published again, nothing switched.
    The bridge is stopped (SIGSTOP) meanwhile, so that a retained set, and a command sent while it is away,
    are surely waiting before it is back: the retained one is ignored, the other never comes."""
    before = len(requests_on(log, com1))
    lines = len(bridge.lines())
    bridge.process.send_signal(signal.SIGSTOP)
    broker.kill()
    broker.start()
    broker.publish(f"{TOPIC}/Re2/set", b"ON", retain=True)
    broker.publish(f"{TOPIC}/Re3/set", b"ON")
    sub = Subscriber(broker, "dravelsund/#", "homeassistant/#")
    bridge.process.send_signal(signal.SIGCONT)
    back = sub.wait(f"{TOPIC}/availability", "online", timeout=30)
    check.equal("broker back: the bridge says so", bool(back) and bridge.says("connected to"), True)
    wanted = set(place_topics(BOARD)) - {t for t, _ in old_configs(BOARD)}
    check.equal("broker back: everything published again",
                wait_for(lambda: wanted <= {m[1] for m in sub.messages}) and sorted(wanted - {m[1] for m in sub.messages}),
                [])
    check.equal("broker back: the states", [sub.latest(f"{TOPIC}/Re{n}/state") for n in (1, 2, 3)], ["OFF"] * 3)
    check.equal("broker back: the retained ON ignored", bridge.says('ignored "ON" on "dravelsund/bench/Re2/set"'), True)
    check.equal("broker back: nothing switched", requests_on(log, com1)[before:], [])
    check.equal("broker gone: said once", len([l for l in bridge.lines()[lines:] if "trying again" in l]), 1)
    broker.publish(f"{TOPIC}/Re2/set", None, retain=True)
    return sub


def unreachable(check, s, broker, sub, bridge, log, link, pty):
    """The device gone: offline, the status says why; a command changes nothing. Back: online."""
    seen = len(sub.messages)
    os.remove(link)
    s.hang_up(pty)
    check.equal("device gone: offline", bool(sub.wait(f"{TOPIC}/availability", "offline", seen)), True)
    status = wait_for(lambda: sub.latest(f"{TOPIC}/status"))
    check.equal("device gone: the status says why", bool(status) and "uređaj je isključen" in status, True)
    calls, lines = len(strace_calls(log)), len(bridge.lines())
    broker.publish(f"{TOPIC}/Re1/set", b"ON")
    check.equal("unreachable: the command not carried out, with the status",
                wait_for(lambda: len(bridge.lines()) > lines, 10) and
                ["not carried out" in line and "uređaj je isključen" in line for line in bridge.lines()[lines:]], [True])
    check.equal("unreachable: no line request", [c for c in strace_calls(log)[calls:]
                                                 if re.search(r"TIOC[MS]BI[SC]|TIOC[SC]BRK", c)], [])
    check.equal("unreachable: Re1 still OFF", sub.latest(f"{TOPIC}/Re1/state"), "OFF")
    seen = len(sub.messages)
    os.symlink(s.pty(), link)
    check.equal("device back: online", bool(sub.wait(f"{TOPIC}/availability", "online", seen)), True)
    check.equal("device back: the status empty", bool(sub.wait(f"{TOPIC}/status", "", seen)), True)


def window_restart(check, s, program, sub, bridge, log, scratch):
    """The window ended: offline, the status says none runs; a new window: online with fresh states."""
    seen = len(sub.messages)
    with open(log) as f:
        os.kill(int(f.readline().split()[0]), signal.SIGTERM)
    check.equal("window ended: offline", bool(sub.wait(f"{TOPIC}/availability", "offline", seen)), True)
    check.equal("window ended: the status says so",
                bool(wait_for(lambda: "ne radi" in (sub.latest(f"{TOPIC}/status") or ""))), True)
    seen = len(sub.messages)
    log2 = os.path.join(scratch, "strace2.log")
    s.start(program, log2)
    check.equal("a new window: online", bool(sub.wait(f"{TOPIC}/availability", "online", seen))
                or (bridge.lines(), sub.messages[seen:]), True)
    check.equal("a new window: fresh states", [m[2] for m in sub.messages[seen:] if m[1].endswith("/state")],
                ["OFF"] * 3)
    return log2


def chosen_com(check, s, program, broker, sub, scratch):
    """A bridge for the window on COM2 follows the window's port changes: offline while it is on COM1. It has its
    QoS lowered to 0, for qos_used()."""
    second = "dravelsund/second"
    bridge = Bridge(s, program, scratch, "second", port=broker.port, board="second", com="COM2", qos=0).start()
    check.equal("com = COM2, the window on COM1: offline, saying so",
                bool(sub.wait(f"{second}/availability", "offline"))
                and wait_for(lambda: sub.latest(f"{second}/status") == "Nijedan prozor Dravelsund ne radi na COM2"), True)
    seen = len(sub.messages)
    broker.publish(f"{TOPIC}/com/set", b"COM2")
    check.equal("com = COM2, the window moved to COM2: online", bool(sub.wait(f"{second}/availability", "online", seen))
                and sub.latest(f"{second}/com"), "COM2")
    seen = len(sub.messages)
    broker.publish(f"{second}/com/set", b"COM1")
    check.equal("com = COM2, the window moved back by its com/set: offline",
                bool(sub.wait(f"{second}/availability", "offline", seen)), True)
    check.equal("... and the first bridge's com COM1", bool(sub.wait(f"{TOPIC}/com", "COM1", seen)), True)
    bridge.stop()
    return bridge


def second_window(check, s, program, sub, scratch):
    """A second window, queued behind the first for the bus name, is found at once: the bridge with no com
    then cannot tell which to follow, and says so; once it has gone, the first is followed again."""
    seen = len(sub.messages)
    log = os.path.join(scratch, "strace-second.log")
    s.start(program, log, DRAVELSUND_COM1=s.pty())
    check.equal("a second window: offline, saying that two run",
                bool(sub.wait(f"{TOPIC}/availability", "offline", seen))
                and bool(wait_for(lambda: (sub.latest(f"{TOPIC}/status") or "").startswith("Radi više prozora"))),
                True)
    seen = len(sub.messages)
    with open(log) as f:
        os.kill(int(f.readline().split()[0]), signal.SIGTERM)
    check.equal("the second window ended: online again", bool(sub.wait(f"{TOPIC}/availability", "online", seen)),
                True)


def renamed(check, s, program, broker, sub, scratch):
    """The board changed between two runs of one configuration: at the second start, every retained topic the first
    left (its device config, its state, its mark, and 1.5.0's configs of that board beside them) removed, the mark
    last, and the new board's published; nothing of the old board retained after. Where the old board's mark is
    another bridge's now (as one on another machine that took the name over leaves it), nothing of it is removed."""
    bridge = Bridge(s, program, scratch, "rename", port=broker.port, board="rename-a").start()
    check.equal("the first run: it keeps the board it published under",
                wait_for(lambda: bridge.kept_board() == "rename-a") and bool(device_config(sub, "rename-a")), True)
    bridge.stop()
    for topic, payload in old_configs("rename-a"):
        broker.publish(topic, payload, retain=True)
    before = Subscriber(broker, "dravelsund/#", "homeassistant/#")
    left = sorted(m[1] for m in before.messages if "rename-a" in m[1])
    before.stop()
    check.equal("the first run's retained topics, 1.5.0's configs beside them",
                set(left) >= set(place_topics("rename-a")) - {"dravelsund/rename-a/status"}, True)
    bridge.write(port=broker.port, board="rename-b")
    seen = len(sub.messages)
    bridge.start()
    kept = wait_for(lambda: bridge.kept_board() == "rename-b")
    removed = [m[1] for m in sub.messages[seen:] if "rename-a" in m[1] and m[2] == ""]
    check.equal("renamed: every retained topic of the old board removed, the mark last",
                bool(kept) and (sorted(removed), removed[-1:]), (left, ["dravelsund/rename-a/bridge"]))
    check.equal("renamed: the new board's device config published", bool(device_config(sub, "rename-b", seen)), True)
    later = Subscriber(broker, "dravelsund/#", "homeassistant/#")
    check.equal("renamed: nothing of the old board retained, the new one's mark and discovery are",
                ([m[1] for m in later.messages if "rename-a" in m[1]],
                 {"dravelsund/rename-b/bridge", "homeassistant/device/rename-b/config"} <= {m[1] for m in later.messages}),
                ([], True))
    later.stop()
    bridge.stop()

    bridge.write(port=broker.port, board="rename-c")
    bridge.start()
    wait_for(lambda: bridge.kept_board() == "rename-c")
    bridge.stop()
    elsewhere = "dravelsund-rename-c@elsewhere"
    broker.publish("dravelsund/rename-c/bridge", json.dumps({"client_id": elsewhere, "id": str(uuid.uuid4())}).encode(),
                   retain=True)
    bridge.write(port=broker.port, board="rename-d")
    seen = len(sub.messages)
    bridge.start()
    kept = wait_for(lambda: bridge.kept_board() == "rename-d")
    check.equal("renamed, the old board's mark another bridge's: nothing of it removed, said naming that bridge",
                (bool(kept), [m[1] for m in sub.messages[seen:] if "rename-c" in m[1]],
                 any("alone: another bridge publishes there now" in l and elsewhere in l for l in bridge.lines())), (True, [], True))
    bridge.stop()


def unsafe_states(check, s, program, broker, sub, scratch):
    """A state file that cannot be trusted is ignored, saying why, and written anew: a link (to a serial port,
    never opened), no JSON, values the configuration would refuse; and one that names a board another could have
    written in (others may write it, another user's, another configuration file's) removes nothing of that board,
    though its mark bears the file's ID, as the bridge's own would."""
    victim, victim_id = "victim", str(uuid.uuid4())
    broker.publish(f"homeassistant/device/{victim}/config", b'{"dev": {}}', retain=True)
    broker.publish(f"dravelsund/{victim}/bridge", json.dumps({"id": victim_id}).encode(), retain=True)
    wait_for(lambda: len([m for m in sub.messages if victim in m[1]]) == 2)
    bridge = Bridge(s, program, scratch, "unsafe", port=broker.port, board="unsafe")
    path = bridge.state_path()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    state = {"config": os.path.abspath(bridge.config), "board": victim, "topic_prefix": "dravelsund",
             "discovery_prefix": "homeassistant", "id": victim_id}
    port = s.pty()

    def write(data, mode=0o600, owner=None):
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else json.dumps(data).encode())
        os.chmod(path, mode)
        if owner:
            os.chown(path, int(subprocess.check_output(["id", "-u", owner])), 0)
    rows = [
        ("a link to a serial port", lambda: os.symlink(port, path), "it is not a regular file"),
        ("no JSON", lambda: write(b"\x1b[2J{"), "it is no JSON object"),
        ("a board that is no board's ID", lambda: write(dict(state, board="victim/#")), "its board is no board's ID"),
        ("a wildcard in its topic_prefix", lambda: write(dict(state, topic_prefix="dravelsund/+")),
         "its topic_prefix holds a wildcard"),
        ("one others may write", lambda: write(state, 0o666), "others may write it"),
        ("another user's", lambda: write(state, owner="nobody"), "it belongs to another user"),
        ("another configuration file's", lambda: write(dict(state, config="/elsewhere/mqtt.conf")),
         "it names another configuration file"),
    ]
    trace = os.path.join(scratch, "strace-unsafe.log")
    for what, make, why in rows:
        if os.path.lexists(path):
            os.remove(path)
        make()
        seen = len(sub.messages)
        bridge.start("strace", "-f", "-qq", "-e", "trace=open,openat", "-o", trace)
        kept = wait_for(lambda: bridge.kept_board() == "unsafe")
        check.equal(f"a state file {what}: ignored, saying why, and written anew",
                    (bool(bridge.says(f"{path} ignored: {why}")), bool(kept)), (True, True))
        check.equal(f"... nothing of the board it names removed, the port never opened",
                    ([m[1] for m in sub.messages[seen:] if victim in m[1] and m[2] == ""], port in open(trace).read()),
                    ([], False))
        with open(trace) as f:
            os.kill(int(f.readline().split()[0]), signal.SIGTERM)
        bridge.process.wait(30)


def configuration(check, s, program, scratch):
    """A configuration that cannot be used ends the program at once, exit status 2, naming the key and why;
    --help and --version print and end."""
    rows = [
        ({"board": "kitchen.local"}, "board must be"), ({"port": "70000"}, "port is no port number"),
        ({"com": "COM3"}, "com is neither"), ({"topic_prefix": "relays/+"}, "topic_prefix holds a wildcard"),
        ({"discovery_prefix": "/homeassistant"}, "discovery_prefix begins or ends with /"),
        ({"tls_ca": "missing.pem"}, "tls_ca names no file"), ({"password_file": "x"}, "password_file needs a username"),
        ({"qos": "2"}, "qos must be 0 or 1"), ({"qos": "one"}, "qos must be 0 or 1"),
    ]
    for config, why in rows:
        bridge = Bridge(s, program, scratch, "config", **config).start()
        check.equal(f"configuration {config}: refused", (bridge.ended(), any(why in l for l in bridge.lines())),
                    (2, True))
    # No session bus (a system unit, cron): no window could ever be found. Said, naming what to set, and a
    # failure that the user unit tries again, not a bridge that waits for good.
    bridge = Bridge(s, program, scratch, "nobus")
    # /run/user emptied in a mount namespace of its own, where it is there at all.
    bridge.process = s.spawn(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                              '! [ -d /run/user ] || mount -t tmpfs none /run/user && exec "$@"', "sh",
                              program, "--config", bridge.config], env={"PATH": os.environ["PATH"]},
                             stderr=open(bridge.stderr, "w"))
    check.equal("no session bus: exit 1, one line naming the variables to set",
                (bridge.process.wait(30), len(bridge.lines()),
                 all(v in "".join(bridge.lines()) for v in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"))), (1, 1, True))
    for args, code, out in ((["--config", "/nonexistent/mqtt.conf"], 2, ""), (["--version"], 0, "dravelsund-mqtt "),
                            (["--help"], 0, "Usage: "), (["--password", "x"], 2, "")):
        r = subprocess.run([program, *args], capture_output=True, text=True, timeout=30, env=s.env)
        check.equal(f"dravelsund-mqtt {' '.join(args)}", (r.returncode, r.stdout.startswith(out)), (code, True))


def passwords(check, s, program, broker, sub, scratch):
    """password_file: refused unless only its user can read it; then the broker's login works."""
    rows = [(0o644, None, "readable by others"), (0o640, None, "readable by others"),
            (0o600, "nobody", "another user"), (0o600, None, "")]
    for mode, owner, refused in rows:
        name = f"password-{mode:o}-{owner or 'own'}"
        path = os.path.join(scratch, name)
        with open(path, "w") as f:
            f.write(PASSWORD + "\n")
        os.chmod(path, mode)
        if owner:
            os.chown(path, int(subprocess.check_output(["id", "-u", owner])), 0)
        board = f"auth{mode:o}"
        bridge = Bridge(s, program, scratch, name, port=broker.auth_port, username=USER, password_file=path,
                        board=board).start()
        if refused:
            code = bridge.process.wait(30)
            text = " ".join(bridge.lines())
            check.equal(f"password file {mode:o} {owner or ''}: refused, saying why",
                        (code, "password_file" in text and ("chmod 600" in text), PASSWORD in text), (2, True, False))
        else:
            check.equal(f"password file {mode:o}: logged in",
                        bool(sub.wait(f"dravelsund/{board}/availability", "online")), True)
            bridge.stop()
    # A serial port named by mistake is not even opened: an open raises DTR and RTS.
    port = s.pty()
    bridge = Bridge(s, program, scratch, "password-port", port=broker.auth_port, username=USER, password_file=port)
    log = os.path.join(scratch, "strace-password-port.log")
    r = subprocess.run(["strace", "-f", "-qq", "-e", "trace=openat", "-o", log, program, "--config", bridge.config],
                       env=s.env, capture_output=True, text=True, timeout=30)
    check.equal("password_file a serial port: refused as no regular file, never opened",
                (r.returncode, "is not a regular file" in r.stderr, port in open(log).read()), (2, True, False))


def tls(check, s, program, broker, sub, scratch):
    """TLS with a CA: connected where the server's certificate is from it and names the host; else not."""
    other_ca = make_ca(scratch, "other")[0]
    rows = [("localhost", broker.ca, True, ""), ("127.0.0.1", broker.ca, False, "certificate verify failed"),
            ("localhost", other_ca, False, "certificate verify failed")]
    for n, (host, ca, connects, why) in enumerate(rows):
        board = f"tls{n}"
        bridge = Bridge(s, program, scratch, board, host=host, port=broker.tls_port, tls_ca=ca, board=board).start()
        what = f"TLS to {host}, {'its' if ca == broker.ca else 'another'} CA"
        if connects:
            check.equal(f"{what}: connected", bool(sub.wait(f"dravelsund/{board}/availability", "online")), True)
        else:
            check.equal(f"{what}: refused, saying why", bridge.says(why) or bridge.lines(), True)
            check.equal(f"{what}: nothing published", sub.latest(f"dravelsund/{board}/availability"), None)
        bridge.stop()


def idle(check, bridge):
    """While nothing changes, the bridge does not wake (its keepalive is 60 s)."""
    def switches():
        total = 0
        for task in os.listdir(f"/proc/{bridge.process.pid}/task"):
            with open(f"/proc/{bridge.process.pid}/task/{task}/status") as f:
                total += sum(int(line.split()[1]) for line in f if "ctxt_switches" in line)
        return total
    before = switches()
    time.sleep(10)  # the span measured, not a wait for anything
    woke = switches() - before
    print(f"INFO   : idle: {woke} context switches in 10 s, every thread of the bridge")
    check.equal("idle: no wake-up in 10 s", woke, 0)


def second_bridge(check, s, program, broker, sub, bridge, log, com1, scratch):
    """A second bridge for the board, as one started by hand beside the user unit: it refuses to start, saying why,
    and the first is left alone: a command is carried out once, and the availability stays online. The first
    SIGKILLed, its claim on the board goes with it: the next one starts."""
    availability = f"{TOPIC}/availability"
    second = Bridge(s, program, scratch, "same-board", port=broker.port, board=BOARD).start()
    # Where it does not refuse, it is let subscribe, as it would.
    wait_for(lambda: second.process.poll() is not None or second.client_id())
    text = " ".join(second.lines())
    check.equal("a second bridge for the board: exit 1, naming the board and the first one's PID",
                (second.process.poll(), f"for board {BOARD}" in text, f"PID {bridge.process.pid}" in text),
                (1, True, True))
    before = len(requests_on(log, com1))
    for state in ("ON", "OFF"):
        seen = len(sub.messages)
        broker.publish(f"{TOPIC}/Re3/set", b"TOGGLE")
        sub.wait(f"{TOPIC}/Re3/state", state, seen)
    check.equal("beside it, TOGGLE twice: each once at the line",
                requests_on(log, com1)[before:], ["TIOCMBIS, [TIOCM_DTR]", "TIOCMBIC, [TIOCM_DTR]"])
    if second.process.poll() is None:
        second.stop()
        wait_for(lambda: sub.latest(availability) != "online", 5)
    check.equal("beside it: the availability still online", sub.latest(availability), "online")

    seen = len(sub.messages)
    bridge.process.kill()
    bridge.process.wait()
    check.equal("the bridge SIGKILLed: offline, its will", bool(sub.wait(availability, "offline", seen)), True)
    bridge.start()
    check.equal("... the next bridge for the board starts", bool(sub.wait(availability, "online", seen))
                and bool(bridge.says("connected to")), True)


def mqtt_read(connection):
    """One MQTT packet from a socket, as (type and flags, body), or None once it has closed."""
    def exactly(n):
        data = b""
        while len(data) < n:
            more = connection.recv(n - len(data))
            if not more:
                raise EOFError
            data += more
        return data
    try:
        kind, length, shift = exactly(1)[0], 0, 0
        while True:
            digit = exactly(1)[0]
            length, shift = length | (digit & 127) << shift, shift + 7
            if digit < 128:
                return kind, exactly(length)
    except (EOFError, OSError):
        return None


def take_over(broker, client_id):
    """A client of the test's own with `client_id`, as another bridge with the same ID would be: its socket, once
    the broker has taken it."""
    connection = socket.create_connection(("127.0.0.1", broker.port))
    connection.sendall(mqtt_packet(0x10, mqtt_string(b"MQTT") + bytes([4, 2, 0, 60]) + mqtt_string(client_id.encode())))
    connection.settimeout(30)
    return connection if mqtt_read(connection) == (0x20, bytes([0, 0])) else None


def takeover(check, s, program, broker, scratch):
    """Another client with the bridge's client ID takes its connection over, again each time the bridge takes it
    back: said, naming the ID; and as its connections last no time, the bridge waits longer each time (1 s, 2 s,
    4 s), not once a second for good. (Debian 12's Mosquitto, 2.0.11, does not say why it closes the
    connection, as MQTT 5 has it do from 2.0.15 on: scripted_brokers() has one that does.)"""
    bridge = Bridge(s, program, scratch, "takeover", port=broker.port, board="takeover").start()
    client_id = wait_for(bridge.client_id) or ""
    check.equal("the client ID names the board and the host",
                (client_id.startswith("dravelsund-takeover"), socket.gethostname() in client_id), (True, True))
    lines, held = len(bridge.lines()), []
    for _ in range(3 if client_id else 0):
        connection = take_over(broker, client_id)
        taken = time.monotonic()
        # The broker closes it once the bridge has taken the connection back.
        if connection and mqtt_read(connection) is None:
            held.append(round(time.monotonic() - taken, 2))
        if connection:
            connection.close()
    print(f"INFO   : taken over three times: the bridge took its connection back after {held} s")
    check.equal("taken over three times: taken back after 1 s, 2 s and 4 s",
                # A timer of Qt's may fire up to 5 % early.
                len(held) == 3 and [h >= 0.8 * 2 ** n for n, h in enumerate(held)], [True] * 3)
    check.equal("taken over: said, naming the client ID",
                any("taken over by another client" in l and client_id in l for l in bridge.lines()[lines:]), True)
    check.equal("taken over: as the broker's log has it",
                any(f"Client {client_id} already connected, closing old connection." in l for l in broker.lines()), True)
    bridge.stop()


class ScriptedBroker:
    """A broker of the test's own for what Debian's Mosquitto does not do: `answer(connection, level, n)` answers
    the n-th CONNECT (from 0), of MQTT protocol level `level` (4: 3.1.1, 5: MQTT 5); the level of each is kept."""

    def __init__(self, answer):
        self.answer, self.levels = answer, []
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                connection, _ = self.server.accept()
            except OSError:
                return
            with connection:
                packet = mqtt_read(connection)
                if packet and packet[0] == 0x10:
                    self.levels.append(packet[1][6])
                    self.answer(connection, packet[1][6], len(self.levels) - 1)

    def close(self):
        self.server.close()


def only_311(connection, level, n):
    """MQTT 3.1.1's answer to a level it does not know, then a connection held."""
    if level != 4:
        connection.sendall(bytes([0x20, 2, 0, 1]))
        return
    connection.sendall(bytes([0x20, 2, 0, 0]))
    while mqtt_read(connection):
        pass


def takes_over_once(connection, level, n):
    """MQTT 5: the first connection, once it has subscribed, ended with DISCONNECT 0x8E (session taken over);
    the next held."""
    connection.sendall(bytes([0x20, 3, 0, 0, 0]))
    while (packet := mqtt_read(connection)) and not (n == 0 and packet[0] & 0xF0 == 0x80):
        pass
    if packet:
        connection.sendall(bytes([0xE0, 2, 0x8E, 0]))
        # Read on until the bridge closes: what it still sends meanwhile finds the socket open.
        connection.shutdown(socket.SHUT_WR)
        while mqtt_read(connection):
            pass


def refuses_subscriptions(connection, level, n):
    """MQTT 5: every subscription refused (0x87, not authorised), as a broker's ACL refuses it."""
    connection.sendall(bytes([0x20, 3, 0, 0, 0]))
    while packet := mqtt_read(connection):
        if packet[0] == 0x82:
            connection.sendall(bytes([0x90, 4, *packet[1][:2], 0, 0x87]))


def scripted_brokers(check, s, program, scratch):
    """A broker of MQTT 3.1.1 only (as Aedes, or Mosquitto before 1.6): asked again in MQTT 3.1.1, at once. One
    that says why it ends a connection (MQTT 5's 0x8E, session taken over): said as such. One that refuses a
    subscription (its ACL, where Debian 12's Mosquitto grants it and sends nothing): said, naming the topic."""
    rows = [("a broker of MQTT 3.1.1 only", only_311, "as dravelsund-only311", "(MQTT 3.1.1)", [5, 4], 0),
            ("a broker that says a connection was taken over", takes_over_once,
             "broker 127.0.0.1", "the connection was taken over by another client with this bridge's client ID", [5, 5],
             1),
            ("a broker that refuses the subscriptions", refuses_subscriptions,
             "refused the subscription to dravelsund/refusessubscriptions/+/set (Not authorized)",
             "let a client without a username read it", [5], 0)]
    for what, answer, line, said, levels, failures in rows:
        broker = ScriptedBroker(answer)
        board = answer.__name__.replace("_", "")
        bridge = Bridge(s, program, scratch, board, host="127.0.0.1", port=broker.port, board=board).start()
        check.equal(f"{what}: said", wait_for(lambda: any(line in l and said in l for l in bridge.lines()))
                    or bridge.lines(), True)
        check.equal(f"{what}: the protocols asked for", wait_for(lambda: len(broker.levels) >= len(levels))
                    and broker.levels, levels)
        check.equal(f"{what}: lines that say a try failed", len([l for l in bridge.lines() if "trying again" in l]),
                    failures)
        bridge.stop()
        broker.close()


LOGINS = [("a wrong password", "loginwrong", True), ("no username", "loginnone", False)]


def start_refused_logins(s, program, broker, scratch):
    """A bridge for each row of LOGINS, started first: the broker refuses the login, and the test ends after its
    second try at the soonest."""
    wrong = os.path.join(scratch, "password-wrong")
    with open(wrong, "w") as f:
        f.write("not " + PASSWORD + "\n")
    os.chmod(wrong, 0o600)
    return [(what, port, Bridge(s, program, scratch, board, port=port, board=board,
                                **({"username": USER, "password_file": wrong} if named else {})).start())
            for (what, board, named), port in zip(LOGINS, broker.login_ports)]


def refused_logins(check, broker, bridges):
    """A refused login is said as such, naming the keys to mend and the file, and is tried again after 60 s, not
    as soon as a lost connection is."""
    for what, port, bridge in bridges:
        said = [l for l in bridge.lines() if "login" in l and "refused" in l]
        check.equal(f"login refused, {what}: said so, naming username, password_file and the file",
                    bool(said) and all(word in said[0] for word in ("username", "password_file", bridge.config)), True)
        tries = wait_for(lambda: len(broker.connections(port)) >= 2 and broker.connections(port), 120)
        print(f"INFO   : login refused, {what}: tried at {tries}")
        check.equal(f"login refused, {what}: tried again after 60 s", bool(tries) and tries[1] - tries[0] >= 50, True)
        bridge.stop()


def qos_used(check, broker, sub, rows):
    """The command topics, and those it reads back at each connection (its mark and 1.5.0's configs), subscribed at
    the bridge's QoS, as the broker's log has it; its state and availability sent at that QoS (the subscriber asks
    for 1)."""
    for board, bridge, qos in rows:
        read_back = [f"dravelsund/{board}/bridge"] + [t for t, _ in old_configs(board)]
        check.equal(f"board {board}: subscribed at QoS {qos}", broker.subscriptions(bridge.client_id()),
                    {(t, qos) for t in [f"dravelsund/{board}/+/set", "homeassistant/status", *read_back]})
        sent = {m[4] for m in sub.messages if m[1].startswith(f"dravelsund/{board}/") and not m[1].endswith("/set")}
        check.equal(f"board {board}: state and availability sent at QoS {qos}", sent, {qos})


def log_lines(check):
    """No bridge's log line doubles its punctuation ("not authorised.; trying again")."""
    lines = [l for b in Bridge.made if os.path.exists(b.stderr) for l in b.lines()]
    check.equal("log lines: no doubled punctuation", [l for l in lines if re.search(r"[.!?][;,]", l)], [])


def main():
    no_ttys.ensure()
    needs("Xvfb", "xdotool", "strace", "dbus-daemon", "mosquitto", "mosquitto_sub", "mosquitto_pub",
          "mosquitto_passwd", "openssl")
    program, ctl, mqtt = (os.path.abspath(a) for a in sys.argv[1:4])
    homepage = next((a.split("=", 1)[1] for a in sys.argv[4:] if a.startswith("--homepage=")), "")
    version = subprocess.run([mqtt, "--version"], capture_output=True, text=True, timeout=30).stdout.split()[-1]
    check = Check()
    with tempfile.TemporaryDirectory() as scratch:
        s = Session(scratch)
        broker = Broker(scratch)
        sub = None
        try:
            s.start_buses()
            broker.start()
            sub = Subscriber(broker, "dravelsund/#", "homeassistant/#")
            # As a 1.5.0 bridge left its discovery: one retained config per entity.
            for topic, payload in old_configs(BOARD):
                broker.publish(topic, payload, retain=True)
            wait_for(lambda: {t for t, _ in old_configs(BOARD)} <= {m[1] for m in sub.messages})
            started = len(sub.messages)
            bridge = Bridge(s, mqtt, scratch, "bridge", port=broker.port, board=BOARD).start()
            logins = start_refused_logins(s, mqtt, broker, scratch)
            check.equal("no window: offline", bool(sub.wait(f"{TOPIC}/availability", "offline")), True)
            check.equal("no window: the status says how to start one",
                        "systemctl --user start dravelsund" in (sub.latest(f"{TOPIC}/status") or ""), True)

            link = os.path.join(scratch, "board")
            pty = s.pty()
            os.symlink(pty, link)
            log = os.path.join(scratch, "strace.log")
            seen = len(sub.messages)
            s.start(program, log, timestamps=True, seccomp=True, DRAVELSUND_COM1=link)
            window = s.window()
            check.equal("a window: online", bool(sub.wait(f"{TOPIC}/availability", "online", seen)), True)
            check.equal("a window: its states", [sub.latest(f"{TOPIC}/{t}") for t in
                                                 ("Re1/state", "Re2/state", "Re3/state", "com", "status")],
                        ["OFF", "OFF", "OFF", "COM1", ""])
            wait_for(lambda: requests_on(log, link) == [LOWERED] + RESET)

            discovery(check, broker, sub, started, version, homepage)
            commands(check, broker, sub, log, link, s.com[1])
            rules(check, s, broker, sub, bridge, log, link)
            second_bridge(check, s, mqtt, broker, sub, bridge, log, link, scratch)
            other_sources(check, s, ctl, sub, log, link, window)
            set_to_line(check, broker, sub, log, link)
            ignored(check, broker, bridge, log, link)
            idle(check, bridge)
            stopped_window(check, s, ctl, broker, sub, bridge, log, link)
            retained(check, s, broker, sub, bridge, log, link)
            sub.stop()
            sub = broker_restart(check, s, broker, bridge, log, link)
            unreachable(check, s, broker, sub, bridge, log, link, pty)
            lowered = chosen_com(check, s, mqtt, broker, sub, scratch)
            qos_used(check, broker, sub, [(BOARD, bridge, 1), ("second", lowered, 0)])
            second_window(check, s, program, sub, scratch)
            window_restart(check, s, program, sub, bridge, log, scratch)
            renamed(check, s, mqtt, broker, sub, scratch)
            unsafe_states(check, s, mqtt, broker, sub, scratch)
            configuration(check, s, mqtt, scratch)
            passwords(check, s, mqtt, broker, sub, scratch)
            tls(check, s, mqtt, broker, sub, scratch)
            takeover(check, s, mqtt, broker, scratch)
            scripted_brokers(check, s, mqtt, scratch)
            refused_logins(check, broker, logins)
            check.equal("the bridge: SIGTERM, exit status 0", bridge.stop(), 0)
            log_lines(check)
        finally:
            if sub:
                sub.stop()
            s.close()
            if broker.process:
                broker.kill()
    check.finish()


if __name__ == "__main__":
    main()

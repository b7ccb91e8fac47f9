#!/usr/bin/env python3
"""scripts/remote-client.py: the request that one typed line becomes, and the lines it prints of a reply ("lines");
how long it waits for a reply, on a clock of the test's ("wait"); the serial cable run as a program, with no unit,
with another client on it and with a stand-in unit at the other end ("serial"); TCP run as a program against a
stand-in unit that closes connections as the unit does ("tcp"). Runs the groups named as arguments, all without
one. Exits non-zero when a case is wrong."""
import contextlib
import hashlib
import importlib.util
import io
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import tty

# Loading the script leaves no bytecode cache in the checkout's scripts folder.
sys.dont_write_bytecode = True
source = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
loader_info = importlib.util.spec_from_file_location("remote_client", os.path.join(source, "scripts", "remote-client.py"))
client = importlib.util.module_from_spec(loader_info)
loader_info.loader.exec_module(client)

CASES = [
    # (typed line, request sent)
    ("browse root\n", "browse root"),
    # The unit's own list paths begin a segment with "n": typed as they are, sent as they are.
    ("browse root\\nam_amp\n", "browse root\\nam_amp"),
    ("read root\\nam_drive", "read root\\nam_drive"),
    ('write root\\sys\\wifi\\ssid:{"value":"a\\nb"}\n', 'write root\\sys\\wifi\\ssid:{"value":"a\\nb"}'),
    # A Tab separates the command lines of one request.
    ("browse root\\nam_amp\tread root\\app\n", "browse root\\nam_amp\r\nread root\\app"),
    ("token 0123\tbrowse root\tread root\\nam_drive\n", "token 0123\r\nbrowse root\r\nread root\\nam_drive"),
]

# Replies as the unit sends them, and the lines printed: each command line's part on lines of its own. The unit
# joins the parts as they stand: JSON lines end without CR LF after a part's last one, echoes and the token line
# with it.
AMP = 'root\\nam_amp:{"desc":"Amps","value":["",""],"type":"list","style":"img:nam;","item_type":"nam"}'
DRIVE = 'root\\nam_drive:{"desc":"Drives","value":["",""],"type":"list","style":"img:nam;","item_type":"nam"}'
GATE = 'root\\app\\gate\\on_off:{"desc":"Enable","value":"OFF","type":"enum","def":"OFF","options":["ON","OFF"]}'
SSID = 'root\\sys\\wifi\\ssid:{"value":"a}b{"}'  # braces inside a string
PRESET = 'root\\app\\preset:{"value":"Lead","save":"save"}'
APP = 'root\\app:{"desc":"Application","value":"","type":"item","item_type":"system","def":""}'
REPLIES = [
    # (request, reply, lines printed)
    ("browse root\\nam_amp\r\nbrowse root\\nam_drive", AMP + DRIVE, [AMP, DRIVE]),
    # A part of several JSON lines: CR LF between them, none after the last.
    ("browse root\\app\r\nbrowse root\\nam_amp", APP + "\r\n" + GATE + AMP, [APP, GATE, AMP]),
    ("browse root\\app\\gate\\on_off\r\nwrite " + SSID + "\r\nread root\\sys\\wifi\\ssid\r\nread root\\sys\\wifi\\ssid",
     GATE + SSID + "\r\n" + SSID + SSID, [GATE, SSID, SSID, SSID]),
    # A write's echo is the line as sent, also when it is no well-formed JSON line.
    ('write root\\x:{"value":"}\r\nbrowse root\\nam_amp', 'root\\x:{"value":"}\r\n' + AMP,
     ['root\\x:{"value":"}', AMP]),
    ("write " + PRESET + "\r\nbrowse root\\nam_amp", PRESET + "\r\nerror preset_too_long\r\n" + AMP,
     [PRESET, "error preset_too_long", AMP]),
    # A locked unit: the token line first, no echo of the write it did not run.
    ("token 0123\r\nwrite " + PRESET + "\r\nbrowse root\\app\\gate\\on_off\r\nbrowse root\\nam_amp",
     "token 89ABCDEF01234567 n\r\n" + GATE + AMP, ["token 89ABCDEF01234567 n", GATE, AMP]),
    ('dwrite root\\presets:{"index":0,"chunk":0}\r\nbrowse root\\app\\gate\\on_off',
     'dwrite root\\presets:{"index":-1,"chunk":-1}' + GATE, ['dwrite root\\presets:{"index":-1,"chunk":-1}', GATE]),
    ("browse root\\nam_amp\r\nbrowse root\\nam_drive", AMP + "\r\nreply limit reached\r\n",
     [AMP, "reply limit reached"]),
    # A path that names no node gives no part; a reply with nothing in it is a line of its own.
    ("browse root\\nosuch\r\nbrowse root\\nam_amp", AMP, [AMP]),
    ("browse root\\nosuch", "\r\n", [""]),
]

SCRIPT = os.path.join(source, "scripts", "remote-client.py")
# Bounds of the waits below: far above what a busy computer takes, so that a case fails instead of hanging.
EXIT_WAIT_S = 60
EVENT_WAIT_S = 30


def line_cases():
    failed = 0
    for typed, expected in CASES:
        got = client.request_of(typed)
        if got != expected:
            print(f"FAIL {typed!r}: sent {got!r}, expected {expected!r}")
            failed += 1
    for request, reply, expected in REPLIES:
        got = client.reply_lines(request, reply)
        if got != expected:
            print(f"FAIL reply to {request!r}: printed {got!r}, expected {expected!r}")
            failed += 1
    return len(CASES) + len(REPLIES), failed


def start_client(folder, data=None):
    """The client on the serial cable, started in folder; its data folder is data when given, else its default."""
    env = {k: v for k, v in os.environ.items() if k != "QUINTARVELLO_DATA"}
    if data is not None:
        env["QUINTARVELLO_DATA"] = data
    return subprocess.Popen([sys.executable, SCRIPT, "--serial"], cwd=folder, env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(proc, stdin_text=None):
    """(status, stdout, stderr) of the client, or None when it has not ended within EXIT_WAIT_S (it is killed)."""
    try:
        out, err = proc.communicate(stdin_text, timeout=EXIT_WAIT_S)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        return None
    return proc.returncode, out, err


def wait_for(condition):
    deadline = time.monotonic() + EVENT_WAIT_S
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def no_unit(folder, data):
    """No unit opens the cable: the client gives up by itself, names the data folder it used and how to name
    another, and leaves no link behind."""
    problems = []
    result = finish(start_client(folder, data), "browse root\n")
    used = data if data is not None else os.path.join(folder, "run")
    if result is None:
        problems.append(f"still waiting after {EXIT_WAIT_S} s")
    else:
        status, _, err = result
        if status == 0:
            problems.append("exit status 0")
        if used not in err or "QUINTARVELLO_DATA" not in err:
            problems.append(f"the message names neither the data folder {used} nor QUINTARVELLO_DATA: {err!r}")
    if os.path.lexists(os.path.join(used, "dev", "ttyGS0")):
        problems.append("the ttyGS0 link is left behind")
    # The client made the data folder and its dev folder: it takes them away again.
    if os.path.lexists(used):
        problems.append(f"the folder {used} that the client made is left behind")
    return problems


def interrupted(folder):
    """Ctrl-C while the client waits for the unit: it ends and takes its link away."""
    link = os.path.join(folder, "run", "dev", "ttyGS0")
    proc = start_client(folder)
    if not wait_for(lambda: os.path.lexists(link)):
        finish(proc)
        return [f"no link within {EVENT_WAIT_S} s"]
    proc.send_signal(signal.SIGINT)
    result = finish(proc)
    problems = []
    if result is None:
        problems.append(f"still running {EXIT_WAIT_S} s after Ctrl-C")
    else:
        status, _, err = result
        if status != 130 or "Traceback" in err:
            problems.append(f"status {status} after Ctrl-C (130 expected), stderr {err!r}")
    if os.path.lexists(link):
        problems.append("the ttyGS0 link is left behind")
    return problems


def with_unit(folder):
    """The test opens the cable's other end as the unit does and answers the request: the client prints the reply
    and ends with status 0, its link gone."""
    link = os.path.join(folder, "run", "dev", "ttyGS0")
    proc = start_client(folder)
    if not wait_for(lambda: os.path.lexists(link)):
        finish(proc)
        return [f"no link within {EVENT_WAIT_S} s"]
    port = os.open(link, os.O_RDWR | os.O_NOCTTY)
    problems = []
    try:
        tty.setraw(port)
        proc.stdin.write("browse root\\app\n")
        proc.stdin.flush()  # the client's input ends when finish() closes it
        request = b""
        deadline = time.monotonic() + EVENT_WAIT_S
        while b"\0" not in request and select.select([port], [], [], max(0, deadline - time.monotonic()))[0]:
            request += os.read(port, 4096)
        if request != b"browse root\\app\0":
            problems.append(f"the unit got {request!r}")
        os.write(port, APP.encode() + b"\r\n" + GATE.encode() + b"\0")
        result = finish(proc)
    finally:
        os.close(port)
    if result is None:
        problems.append(f"still running after {EXIT_WAIT_S} s")
    else:
        status, out, err = result
        if status != 0 or out != APP + "\n" + GATE + "\n":
            problems.append(f"status {status}, printed {out!r}, stderr {err!r}")
    if os.path.lexists(link):
        problems.append("the ttyGS0 link is left behind")
    return problems


def second_client(folder):
    """A second client started while another holds the cable: it says that the cable is in use and by which process,
    ends, and leaves the first client's link as it was."""
    link = os.path.join(folder, "run", "dev", "ttyGS0")
    first = start_client(folder)
    problems = []
    try:
        if not wait_for(lambda: os.path.lexists(link)):
            return [f"no link within {EVENT_WAIT_S} s"]
        target = os.readlink(link)
        result = finish(start_client(folder), "browse root\n")
        if result is None:
            problems.append(f"the second client still runs after {EXIT_WAIT_S} s")
        else:
            status, _, err = result
            if status == 0 or "in use" not in err or f"process {first.pid} " not in err or "Traceback" in err:
                problems.append(f"status {status}, stderr {err!r}: expected the cable in use by process {first.pid}")
        if not os.path.lexists(link) or os.readlink(link) != target:
            problems.append(f"the first client's link {target} was replaced or removed")
    finally:
        first.send_signal(signal.SIGINT)
        finish(first)
    return problems


def serial_cases():
    failed = 0
    cases = [
        # Started where ./run is no unit's data folder, as by someone whose unit runs elsewhere.
        ("no unit, the default data folder", lambda folder: no_unit(folder, None)),
        ("no unit, QUINTARVELLO_DATA", lambda folder: no_unit(folder, os.path.join(folder, "elsewhere"))),
        ("Ctrl-C while waiting for the unit", interrupted),
        ("a second client while another holds the cable", second_client),
        ("a unit answers", with_unit),
    ]
    for name, case in cases:
        with tempfile.TemporaryDirectory() as folder:
            problems = case(folder)
        for problem in problems:
            print(f"FAIL serial cable, {name}: {problem}")
        failed += 1 if problems else 0
    return len(cases), failed


class LateLink:
    """A link whose reply comes `after` seconds after the request, on the clock it keeps: waiting for it costs the
    test nothing."""

    def __init__(self, after):
        self.after = after
        self.clock = 0.0
        self.pending = b""

    def send(self, data):
        pass

    def wait_readable(self, timeout):
        if self.clock + timeout < self.after:
            self.clock += timeout
            return False
        self.clock = max(self.clock, self.after)
        return True

    def recv(self):
        return APP.encode() + b"\0"


def wait_cases():
    """A request waits for its reply as long as it takes (the unit answers a waiting request once a slot is free),
    says so every 10 s, and gives it up only after a limit that is asked for."""
    cases = [
        # (reply after s, --wait, the reply returned (None: given up), notes on stderr)
        (3, None, APP, 0),
        (43, None, APP, 4),
        (600, None, APP, 59),
        (43, 60, APP, 4),
        (43, 25, None, 2),
    ]
    failed = 0
    for after, limit, expected, notes in cases:
        link = LateLink(after)
        client.now = lambda: link.clock
        err = io.StringIO()
        try:
            with contextlib.redirect_stderr(err):
                got = client.exchange(link, "browse root\\app", limit)
        except Exception as error:  # noqa: BLE001 -- an end other than the client's own message fails the case
            if isinstance(error, getattr(client, "ClientError", ())):
                got = None
                err.write(f"ended: {error}\n")
            else:
                got = f"{type(error).__name__}: {error}"
        finally:
            client.now = time.monotonic
        lines = err.getvalue().splitlines()
        waiting = sum("still waiting" in line for line in lines)
        if got != expected or waiting != notes or (expected is None and f"no reply within {limit} s" not in lines[-1]):
            print(f"FAIL reply after {after} s, --wait {limit}: returned {got!r}, stderr {lines!r}; expected "
                  f"{expected!r} and {notes} notes")
            failed += 1
    return len(cases), failed


class StandIn:
    """A stand-in unit on a TCP port of its own: takes connections, reads requests and answers them when the case
    says so, and closes a connection as the unit does when nothing whole has come on it for a while."""

    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.server.settimeout(EVENT_WAIT_S)
        self.address = "127.0.0.1:%d" % self.server.getsockname()[1]
        self.conn = None
        self.buffer = b""

    def accept(self):
        self.conn, _ = self.server.accept()
        self.conn.settimeout(EVENT_WAIT_S)
        self.buffer = b""

    def request(self):
        while b"\0" not in self.buffer:
            data = self.conn.recv(65536)
            if not data:
                raise EOFError("the client closed the connection")
            self.buffer += data
        request, _, self.buffer = self.buffer.partition(b"\0")
        return request.decode()

    def close(self):
        if self.conn is not None:
            self.conn.close()
        self.conn = None

    def shut(self):
        self.close()
        self.server.close()


SALT_HEX = "00112233445566778899AABB"
PWD_JSON = 'root\\sys\\pwd:{"desc":"Password","value":"","type":"item","item_type":"string","salt":"%s"}' % SALT_HEX


def answer_of(password, token):
    """What a client holding the password answers to a token, worked out here from the README's words."""
    key = hashlib.scrypt(password.encode(), salt=bytes.fromhex(SALT_HEX), n=16384, r=8, p=1, dklen=16,
                         maxmem=64 * 1024 * 1024).hex().upper()
    return hashlib.sha256((key + token + "quintarvello").encode()).hexdigest()[:16].upper()


# Steps of a run against the stand-in: ("type", line) the client is given a line; ("accept",) a connection comes;
# ("expect", request) the request that comes on it; ("reply", text) the stand-in answers; ("close",) the stand-in
# closes the connection as the unit does once nothing whole has come on it for 5 s.
PAUSES = [
    ("a pause between lines", [], [
        ("accept",), ("type", "browse root\\app"), ("expect", "browse root\\app"), ("reply", APP), ("close",),
        ("type", "browse root\\app\\gate\\on_off"), ("accept",), ("expect", "browse root\\app\\gate\\on_off"),
        ("reply", GATE)], APP + "\n" + GATE + "\n"),
    ("a pause before the first line", [], [
        ("accept",), ("close",), ("type", "browse root\\app"), ("accept",), ("expect", "browse root\\app"),
        ("reply", APP)], APP + "\n"),
    ("a pause between lines, logged in", ["--password", "secret"], [
        ("accept",), ("expect", "browse root\\sys\\pwd"), ("reply", "token 1111111111111111 n\r\n" + PWD_JSON),
        ("type", "browse root\\app"),
        ("expect", "token %s\r\nbrowse root\\app" % answer_of("secret", "1111111111111111")),
        ("reply", "token 2222222222222222 y\r\n" + APP), ("close",),
        # The new connection has a token of its own: the client asks for it and answers it.
        ("type", "browse root\\app"), ("accept",), ("expect", "browse root\\sys\\pwd"),
        ("reply", "token 3333333333333333 n\r\n" + PWD_JSON),
        ("expect", "token %s\r\nbrowse root\\app" % answer_of("secret", "3333333333333333")),
        ("reply", "token 4444444444444444 y\r\n" + APP)],
     "token 2222222222222222 y\n" + APP + "\ntoken 4444444444444444 y\n" + APP + "\n"),
]


def run_steps(unit, proc, steps):
    for step in steps:
        if step[0] == "type":
            proc.stdin.write(step[1] + "\n")
            proc.stdin.flush()
        elif step[0] == "accept":
            unit.accept()
        elif step[0] == "expect":
            got = unit.request()
            if got != step[1]:
                return [f"the unit got {got!r}, expected {step[1]!r}"]
        elif step[0] == "reply":
            unit.conn.sendall(step[1].encode() + b"\0")
        elif step[0] == "close":
            unit.close()
    return []


def start_tcp_client(unit_address, options):
    return subprocess.Popen([sys.executable, SCRIPT, "--tcp", unit_address] + options, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def pause_case(options, steps, printed):
    """The stand-in closes a connection after a pause, as the unit does: the next line goes out on a new one."""
    unit = StandIn()
    proc = start_tcp_client(unit.address, options)
    try:
        problems = run_steps(unit, proc, steps)
    except (OSError, EOFError) as error:
        problems = [f"the stand-in unit: {error}"]
    finally:
        result = finish(proc)
        unit.shut()
    if result is None:
        return problems + [f"still running after {EXIT_WAIT_S} s"]
    status, out, err = result
    if status != 0 or out != printed or err.strip():
        problems.append(f"status {status}, printed {out!r}, stderr {err!r}; expected {printed!r}")
    return problems


def refused_port():
    """A port of this computer on which nothing listens (bound, so nothing else takes it while the case runs)."""
    held = socket.socket()
    held.bind(("127.0.0.1", 0))
    return held


# (name, options, steps, stdin text, exit status, what stderr says): the client ends with one line and no traceback.
ENDINGS = [
    ("no unit listens", [], [], "browse root\n", 1, "no unit listens on 127.0.0.1:"),
    ("the unit closes the connection before its reply", [], [("accept",), ("expect", "browse root"), ("close",)],
     "browse root\n", 1, "closed the connection before its reply"),
    ("no reply within --wait", ["--wait", "0.2"], [("accept",), ("expect", "browse root")], "browse root\n", 1,
     "no reply within 0.2 s"),
    # A locked unit runs no write of the request: the client says so and why, and goes on.
    ("a write refused for want of a login", [], [
        ("accept",), ("expect", 'write root\\sys\\wifi\\ssid:{"value":"home"}'),
        ("reply", "token 1234567890ABCDEF n\r\n")],
     'write root\\sys\\wifi\\ssid:{"value":"home"}\n', 0, "writes did not run: not logged in (give --password)"),
]


def ending_case(options, steps, stdin_text, status_expected, says):
    unit = StandIn()
    held = None
    if not steps:
        unit.shut()
        held = refused_port()
        address = "127.0.0.1:%d" % held.getsockname()[1]
    else:
        address = unit.address
    proc = start_tcp_client(address, options)
    try:
        proc.stdin.write(stdin_text)
        proc.stdin.flush()
        problems = run_steps(unit, proc, steps)
    except (OSError, EOFError) as error:
        problems = [f"the stand-in unit: {error}"]
    result = finish(proc)
    unit.shut()
    if held is not None:
        held.close()
    if result is None:
        return problems + [f"still running after {EXIT_WAIT_S} s"]
    status, _, err = result
    lines = err.splitlines()
    if status != status_expected or len(lines) != 1 or says not in lines[0]:
        problems.append(f"status {status}, stderr {err!r}; expected status {status_expected} and one line with "
                        f"{says!r}")
    return problems


def tcp_cases():
    cases = [(name, lambda o=options, s=steps, p=printed: pause_case(o, s, p))
             for name, options, steps, printed in PAUSES]
    cases += [(name, lambda o=options, s=steps, t=text, x=status, w=says: ending_case(o, s, t, x, w))
              for name, options, steps, text, status, says in ENDINGS]
    failed = 0
    for name, case in cases:
        problems = case()
        for problem in problems:
            print(f"FAIL tcp, {name}: {problem}")
        failed += 1 if problems else 0
    return len(cases), failed


groups = sys.argv[1:] or ["lines", "wait", "serial", "tcp"]
total = failed = 0
for group in groups:
    count, wrong = {"lines": line_cases, "wait": wait_cases, "serial": serial_cases, "tcp": tcp_cases}[group]()
    total += count
    failed += wrong
print(f"{total - failed} of {total} cases right")
sys.exit(1 if failed else 0)

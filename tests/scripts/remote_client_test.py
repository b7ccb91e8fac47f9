#!/usr/bin/env python3
"""scripts/remote-client.py: the request that one typed line becomes, and the lines it prints of a reply ("lines");
the serial cable run as a program, with no unit and with a stand-in unit at the other end ("serial"). Runs the
groups named as arguments, both without one. Exits non-zero when a case is wrong."""
import importlib.util
import os
import select
import signal
import subprocess
import sys
import tempfile
import time
import tty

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
    elif result[0] == 0:
        problems.append("exit status 0 after Ctrl-C")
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


def serial_cases():
    failed = 0
    cases = [
        # Started where ./run is no unit's data folder, as by someone whose unit runs elsewhere.
        ("no unit, the default data folder", lambda folder: no_unit(folder, None)),
        ("no unit, QUINTARVELLO_DATA", lambda folder: no_unit(folder, os.path.join(folder, "elsewhere"))),
        ("Ctrl-C while waiting for the unit", interrupted),
        ("a unit answers", with_unit),
    ]
    for name, case in cases:
        with tempfile.TemporaryDirectory() as folder:
            problems = case(folder)
        for problem in problems:
            print(f"FAIL serial cable, {name}: {problem}")
        failed += 1 if problems else 0
    return len(cases), failed


groups = sys.argv[1:] or ["lines", "serial"]
total = failed = 0
for group in groups:
    count, wrong = {"lines": line_cases, "serial": serial_cases}[group]()
    total += count
    failed += wrong
print(f"{total - failed} of {total} cases right")
sys.exit(1 if failed else 0)

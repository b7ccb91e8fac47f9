#!/usr/bin/env python3
"""scripts/remote-client.py: the request that one typed line becomes, the lines it prints of a reply, how many
command lines a reply that the unit cut says did not run, and the addresses --tcp takes and refuses ("lines"); how long the program waits for a reply that comes in pieces, and for
connections that the unit closes unanswered, on a clock of the test's ("wait"); the serial cable run as a program, with no unit, with another client on it, with a stand-in
unit at the other end that answers and then goes (and another that opens the cable again), after a killed client,
and a long line that the kernel takes in parts, what stands at the cable's files, a lock file
replaced by another's, --wait with no unit or a unit
that never opens the cable ("serial"); the serial cable against the built unit ("unit", not run by default); TCP run as a program against a stand-in unit that closes
or resets connections as the unit does, with the client's login, its own password writes and its salt connection,
lines over the limit or holding a NUL, replies that hold nothing or an error line, requests that the unit cut
(with the password written in them), a unit whose queue of new
connections is full, IPv6 and wrong options ("tcp"); each run's exit
status. Runs the groups named as arguments, all without one. Exits non-zero when a case is wrong."""
import contextlib
import errno
import fcntl
import hashlib
import importlib.util
import io
import os
import re
import select
import signal
import socket
import subprocess
import struct
import sys
import tempfile
import termios
import threading
import time
import tty

# Loading the script leaves no bytecode cache in the checkout's scripts folder.
sys.dont_write_bytecode = True
import built_unit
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
    # A Tab typed inside a JSON body, between its tokens, is a part of that body, never a separator.
    ('write root\\app\\output\\vol:{"value":\t30}\n', 'write root\\app\\output\\vol:{"value":\t30}'),
    ('write root\\app\\preset:{"value":"Foo7"\t,"save":"save"}\n',
     'write root\\app\\preset:{"value":"Foo7"\t,"save":"save"}'),
    ('write root\\app\\output\\vol: {\t"value":\t30 }\tread root\\app\tbrowse root\n',
     'write root\\app\\output\\vol: {\t"value":\t30 }\r\nread root\\app\r\nbrowse root'),
    ('read root\\app\twrite root\\x:{"value":\t{"a":\t"}"}}\tread root\\x\n',
     'read root\\app\r\nwrite root\\x:{"value":\t{"a":\t"}"}}\r\nread root\\x'),
    # A body that closes in no later piece is cut at its Tabs as typed (the unit refuses the part that does not
    # close); so is a text with a bare double quote, as older clients write it.
    ('write root\\x:{"value":"a\tread root\\app\n', 'write root\\x:{"value":"a\r\nread root\\app'),
    ('write root\\x:{"value":"Greenback 12""}\tread root\\app\n',
     'write root\\x:{"value":"Greenback 12""}\r\nread root\\app'),
    # Lines of a file written on another system end in CR LF: the CR is no part of the last command line.
    ("browse root\r\n", "browse root"),
    ("browse root\\nam_amp\tread root\\app\r\n", "browse root\\nam_amp\r\nread root\\app"),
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

# A model's chunk as scripts/list-upload.py writes it (position, chunk), its status and the answer to a chunk of a
# transfer the unit gave up.
CHUNK = 'dwrite root\\nam_amp:{"index":%d,"chunk":%d,"value":"00"}'
STATUS = 'dwrite root\\nam_amp:{"index":%d,"chunk":%d}'
ABANDONED = STATUS % (-1, -1) + "\r\nerror transfer_abandoned\r\n"
BUSY = STATUS % (-1, -1) + "\r\nerror list_busy\r\n"

# A reply the unit cut (its lines' time together, or its size): the lines it ran gave their parts, and the notice
# ends it. How many of the request's command lines did not run (0: the reply is no cut one; None: it does not tell).
CUT = "\r\nreply limit reached\r\n"
SAVES = ['write root\\app\\preset:{"value":"P%d","save":"save"}' % k for k in range(20)]
CHUNKS = ['dwrite root\\presets:{"index":3,"chunk":%d,"value":"%s"}' % (k, "00" * 256) for k in range(24)]
PIECES = ["upd " + "AB" * 2048] * 15
CUTS = [
    # (request, reply, command lines that did not run)
    ("\r\n".join(SAVES), "".join(line[6:] + "\r\n" for line in SAVES[:17]) + CUT, 3),
    ("browse root\\nam_amp\r\nbrowse root\\nam_drive", AMP + CUT, 1),
    ("browse root\\nam_amp\r\nbrowse root\\nam_drive", AMP + DRIVE, 0),
    # After the token line; a refusal after a part belongs to that part.
    ("\r\n".join(SAVES[:3]),
     "token 0123456789ABCDEF y\r\n" + SAVES[0][6:] + "\r\nerror preset_too_long\r\n" + CUT, 2),
    ("\r\n".join(CHUNKS), "".join('dwrite root\\presets:{"index":3,"chunk":%d}' % (k + 1) for k in range(10)) +
     "\r\nerror list_not_stored\r\n" + CUT, 14),
    # Image pieces answer bare counts with nothing between them, from an upload begun in this request or before.
    ("supd 90000\r\n" + "\r\n".join(PIECES), "2048" + "".join(str(2048 * (k + 1)) for k in range(11)) + CUT, 4),
    ("\r\n".join(PIECES), "".join(str(2048 * (k + 4)) for k in range(2)) + CUT, 13),
    ("\r\n".join(PIECES), "0000" + CUT, 11),
    # Lines that give nothing: those after the last part count among the lines not run (they change nothing).
    ("browse root\\app\r\nread root\\nosuch\r\nbrowse root\\nam_amp\r\nread root\\app\r\nbrowse root",
     APP + AMP + CUT, 2),
    # A locked request: its writes give nothing.
    ("\r\n".join(SAVES[:2]) + "\r\nbrowse root\\nam_amp\r\n" + SAVES[2],
     "token 0123456789ABCDEF n\r\n" + AMP + CUT, 1),
    # A reply of some other form: the client does not guess.
    ("browse root\\app\r\nbrowse root", "root\\elsewhere:{}" + CUT, None),
]

SCRIPT = os.path.join(source, "scripts", "remote-client.py")
# Bounds of the waits below: far above what a busy computer takes, so that a case fails instead of hanging.
EXIT_WAIT_S = 60
EVENT_WAIT_S = 30


# --tcp: (given, the address connected to, None: refused); a host name is resolved when the client connects.
ADDRESSES = [
    ("localhost", ("localhost", 8080)),
    ("localhost:8081", ("localhost", 8081)),
    (":9000", ("127.0.0.1", 9000)),
    ("127.0.0.2:65535", ("127.0.0.2", 65535)),
    # IPv6 as people type it: the address alone, or in brackets with a port or without.
    ("::1", ("::1", 8080)),
    ("[::1]:8081", ("::1", 8081)),
    ("[::1]", ("::1", 8080)),
    ("[fe80::1]:65535", ("fe80::1", 65535)),
    ("", None),
    ("127.0.0.1:65536", None),
    ("[::1]:65536", None),
    ("127.0.0.1:0", None),
    ("127.0.0.1:", None),
    (":", None),
    ("127.0.0.1:\u0668\u0660", None),  # digits, but not ASCII ones
    ("::1:8080:x", None),
    ("[::1", None),
    ("[::1]8080", None),
    ("[localhost]:8080", None),
]


def line_cases():
    failed = 0
    for given, expected in ADDRESSES:
        try:
            got = client.tcp_address(given)
        except ValueError as error:
            got = None if expected is None else f"ValueError: {error}"
        except Exception as error:  # noqa: BLE001 -- any failure fails the case
            got = f"{type(error).__name__}: {error}"
        if got != expected:
            print(f"FAIL --tcp {given}: {got!r}, expected {expected!r}")
            failed += 1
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
    for request, reply, expected in CUTS:
        try:
            got = client.lines_not_run(request, reply)
        except Exception as error:  # noqa: BLE001 -- any failure fails the case
            got = f"{type(error).__name__}: {error}"
        if got != expected:
            print(f"FAIL cut reply {reply[:60]!r}... to {request[:60]!r}...: {got!r} lines not run, expected "
                  f"{expected!r}")
            failed += 1
    return len(ADDRESSES) + len(CASES) + len(REPLIES) + len(CUTS), failed


def as_from_a_terminal():
    """Run in each client before it starts: Ctrl-C (SIGINT) ends it, as it does a client started from a person's
    terminal, also when this test runs in a background job or under a shell that ignores SIGINT there (the client
    would inherit that, and Python keeps a SIGINT it finds ignored ignored)."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def start_client(folder, data=None, options=()):
    """The client on the serial cable, started in folder; its data folder is data when given, else its default."""
    env = {k: v for k, v in os.environ.items() if k != "QUINTARVELLO_DATA"}
    if data is not None:
        env["QUINTARVELLO_DATA"] = data
    return subprocess.Popen([sys.executable, SCRIPT, "--serial", *options], cwd=folder, env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=as_from_a_terminal)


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
        # The scripts' own ending at Ctrl-C: its one line, once the link is taken away.
        says = "remote-client.py: stopped by Ctrl-C before it ended; what it printed is not all of its output\n"
        if status != 130 or not err.endswith("\n" + says) or "Traceback" in err:
            problems.append(f"status {status} after Ctrl-C, stderr {err!r}; expected 130 and {says!r}")
    if os.path.lexists(link):
        problems.append("the ttyGS0 link is left behind")
    return problems


def read_request(port):
    """What the client sent on the cable, up to its NUL or EVENT_WAIT_S."""
    request = b""
    deadline = time.monotonic() + EVENT_WAIT_S
    while b"\0" not in request and select.select([port], [], [], max(0, deadline - time.monotonic()))[0]:
        request += os.read(port, 4096)
    return request


def asked_on_cable(folder, link, options):
    """A client started on the cable, whose other end the test opens as the unit does, and the request of the line
    "browse root\\app" typed into it; (None, None, None) when the client made no link. The client's input ends when
    finish() closes it."""
    proc = start_client(folder, options=options)
    if not wait_for(lambda: os.path.lexists(link)):
        finish(proc)
        return None, None, None
    port = os.open(link, os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(port)
        proc.stdin.write("browse root\\app\n")
        proc.stdin.flush()
        return proc, port, read_request(port)
    except BaseException:
        os.close(port)
        raise


def with_unit(folder, reply=APP + "\r\n" + GATE, printed=APP + "\n" + GATE + "\n", status_expected=0):
    """The test opens the cable's other end as the unit does and answers the request with `reply`: the client prints
    it and ends with status_expected (0: the line was sent and answered), its link gone."""
    link = os.path.join(folder, "run", "dev", "ttyGS0")
    proc, port, request = asked_on_cable(folder, link, [])
    if proc is None:
        return [f"no link within {EVENT_WAIT_S} s"]
    problems = []
    try:
        if request != b"browse root\\app\0":
            problems.append(f"the unit got {request!r}")
        os.write(port, reply.encode() + b"\0")
        result = finish(proc)
    finally:
        os.close(port)
    if result is None:
        problems.append(f"still running after {EXIT_WAIT_S} s")
    else:
        status, out, err = result
        if status != status_expected or out != printed:
            problems.append(f"status {status}, printed {out!r}, stderr {err!r}")
    if os.path.lexists(link):
        problems.append("the ttyGS0 link is left behind")
    return problems


def second_client(folder, stale_number=False):
    """A second client started while another holds the cable: it says that the cable is in use and by which process,
    ends, and leaves the first client's link as it was. With stale_number the lock file names a process that is no
    client (the number that a client killed wrote may be another program's by now): the process named is the one
    that holds the lock, and only that one."""
    link = os.path.join(folder, "run", "dev", "ttyGS0")
    first = start_client(folder)
    problems = []
    try:
        if not wait_for(lambda: os.path.lexists(link)):
            return [f"no link within {EVENT_WAIT_S} s"]
        target = os.readlink(link)
        if stale_number:
            with open(link + ".lock", "r+") as lock:  # this process holds no lock of it: nothing is let go
                lock.truncate()
                lock.write(f"{os.getpid()}\n")
        result = finish(start_client(folder), "browse root\n")
        if result is None:
            problems.append(f"the second client still runs after {EXIT_WAIT_S} s")
        else:
            status, _, err = result
            if (status == 0 or "in use" not in err or f"process {first.pid} " not in err or
                    f"process {os.getpid()} " in err or "Traceback" in err):
                problems.append(f"status {status}, stderr {err!r}: expected the cable in use by process {first.pid}")
        if not os.path.lexists(link) or os.readlink(link) != target:
            problems.append(f"the first client's link {target} was replaced or removed")
    finally:
        first.send_signal(signal.SIGINT)
        finish(first)
    return problems


def lock_file_replaced(folder):
    """The client's lock file is replaced by another's while the client holds the cable (a person who removed it
    and a second client that made its own): the client, ending, removes only its own lock file and leaves the other
    in place as it stands."""
    link = os.path.join(folder, "run", "dev", "ttyGS0")
    lock = link + ".lock"
    proc, port, request = asked_on_cable(folder, link, [])
    if proc is None:
        return [f"no link within {EVENT_WAIT_S} s"]
    others = "1 /dev/pts/999 3\n"
    try:
        with open(lock + ".other", "w") as other:
            other.write(others)
        os.replace(lock + ".other", lock)
        os.write(port, APP.encode() + b"\0")
        result = finish(proc)
    finally:
        os.close(port)
    problems = []
    if request != b"browse root\\app\0":
        problems.append(f"the unit got {request!r}")
    if result is None:
        problems.append(f"still running after {EXIT_WAIT_S} s")
    elif result[0] != 0 or result[1] != APP + "\n":
        problems.append(f"status {result[0]}, printed {result[1]!r}, stderr {result[2]!r}")
    if not os.path.lexists(lock):
        problems.append("the other's lock file was removed")
    else:
        with open(lock) as other:
            if other.read() != others:
                problems.append("the other's lock file was changed")
    return problems


def answer_then_close(proc, port):
    """The unit's side of the cable: answers the client's first line, then closes its end (the unit stopped)."""
    problems = []
    try:
        os.write(port, APP.encode() + b"\0")
        if not wait_for(lambda: select.select([proc.stdout], [], [], 0)[0]):
            problems.append("the first reply was not printed")
    finally:
        os.close(port)
    return problems


def ended_on_closed_cable(result, link):
    """What a client that typed a line after the unit closed the cable must have done: ended with status 1 and one
    line that says so, having printed the first reply only, and taken its link away."""
    problems = []
    if result is None:
        problems.append(f"still running {EXIT_WAIT_S} s after a line typed with the unit gone")
    else:
        status, out, err = result
        lines = err.splitlines()
        if (status != 1 or out != APP + "\n" or "Traceback" in err or
                lines[-1:] != ["remote-client: the unit closed the serial cable before its reply"]):
            problems.append(f"status {status}, printed {out!r}, stderr {err!r}")
    if os.path.lexists(link):
        problems.append("the ttyGS0 link is left behind")
    return problems


def unit_gone(folder, options):
    """The unit answers a line and then closes its end of the cable (it stopped): the next line ends the client with
    one line that says so and status 1, whether or not --wait is given, and its link is gone."""
    link = os.path.join(folder, "run", "dev", "ttyGS0")
    proc, port, _ = asked_on_cable(folder, link, options)
    if proc is None:
        return [f"no link within {EVENT_WAIT_S} s"]
    problems = answer_then_close(proc, port)
    result = finish(proc, "browse root\\app\n")
    return problems + ended_on_closed_cable(result, link)


def unit_back_on_the_cable(folder):
    """The unit answers a line and stops while the client waits for the next one, and the unit that follows on the
    data folder (the launcher's recovery mode, with the system nodes only) opens the cable again where it finds it,
    every 2 s: once the unit has closed the cable the client lets it go (its link goes), and the next line ends the
    client with one line that says so and status 1, as for a client waiting on a reply. Nothing reaches the unit
    that follows."""
    link = os.path.join(folder, "run", "dev", "ttyGS0")
    proc, port, _ = asked_on_cable(folder, link, [])
    if proc is None:
        return [f"no link within {EVENT_WAIT_S} s"]
    problems = answer_then_close(proc, port)
    following = None
    if not wait_for(lambda: not os.path.lexists(link)):
        problems.append(f"the client still holds the cable {EVENT_WAIT_S} s after the unit closed it")
        following = os.open(link, os.O_RDWR | os.O_NOCTTY)
    try:
        proc.stdin.write("read root\\app\\output\\vol\n")
        proc.stdin.flush()
        if following is not None:
            tty.setraw(following)
            request = read_request(following)
            if request:
                problems.append(f"the unit that followed got {request!r}")
                os.write(following, b"\r\n\0")  # it has no root\app
        result = finish(proc)
    finally:
        if following is not None:
            os.close(following)
    return problems + ended_on_closed_cable(result, link)


class PartsOs:
    """The os module, but a write takes at most `most` bytes at a call, as the kernel's write may (one that a signal
    interrupts, say)."""

    def __init__(self, most):
        self.most = most

    def __getattr__(self, name):
        return getattr(os, name)

    def write(self, fd, data):
        return os.write(fd, data[:self.most])


def taken_in_parts(folder):
    """A line at the limit sent on the cable while each write takes only part of it: the unit gets it whole."""
    link = client.SerialLink(os.path.join(folder, "run"))
    request = b"browse root\\" + b"x" * 65523 + b"\0"
    problems = []
    unit = os.open(link.name, os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(unit)
        client.os = PartsOs(4096)
        sender = threading.Thread(target=link.send, args=(request,), daemon=True)
        sender.start()
        got = read_request(unit)
        sender.join(EVENT_WAIT_S)
        if got != request:
            problems.append(f"the unit got {len(got)} bytes, {got[-20:]!r} last, of the {len(request)} sent")
    finally:
        client.os = os
        os.close(unit)
        link.close()
    return problems


def own_terminal_link(folder):
    """A client killed (no clean-up) leaves its link, and the kernel may give its terminal's number to the next
    client's terminal: a link that points at the client's own terminal is put in place again, not taken for another
    client's."""
    link = client.SerialLink(os.path.join(folder, "run"))
    problems = []
    try:
        os.makedirs(os.path.dirname(link.link))
        os.symlink(link.name, link.link)
        with contextlib.redirect_stderr(io.StringIO()):
            link.attach()
        if os.readlink(link.link) != link.name:
            problems.append(f"the link points at {os.readlink(link.link)}, not at {link.name}")
    except client.ClientError as error:
        problems.append(f"refused: {error}")
    finally:
        link.close()
    if os.path.lexists(link.link):
        problems.append("the ttyGS0 link is left behind")
    return problems


def after_a_killed_client(folder):
    """A client killed while it holds the cable: the next one takes the cable (whatever terminal it gets) and, with
    no unit, ends with the message of a missing unit; its link goes with it."""
    link = os.path.join(folder, "run", "dev", "ttyGS0")
    first = start_client(folder)
    if not wait_for(lambda: os.path.lexists(link)):
        finish(first)
        return [f"no link within {EVENT_WAIT_S} s"]
    first.kill()
    finish(first)
    problems = []
    result = finish(start_client(folder), "browse root\n")
    if result is None:
        problems.append(f"the next client still runs after {EXIT_WAIT_S} s")
    else:
        status, _, err = result
        if status != 1 or "in use" in err or "no unit runs on the data folder" not in err or "Traceback" in err:
            problems.append(f"the next client: status {status}, stderr {err!r}")
    if os.path.lexists(link):
        problems.append("the ttyGS0 link is left behind")
    return problems


def link_to_another_program(folder):
    """A client killed leaves its link, and the kernel gives that terminal's number to another program (here the
    test's own terminal): no client holds the cable, so the next client takes it over, and with no unit ends with
    the message of a missing unit; its link goes with it."""
    link = os.path.join(folder, "run", "dev", "ttyGS0")
    master, slave = os.openpty()
    try:
        os.makedirs(os.path.dirname(link))
        os.symlink(os.ttyname(slave), link)
        result = finish(start_client(folder), "browse root\n")
    finally:
        os.close(slave)
        os.close(master)
    problems = []
    if result is None:
        problems.append(f"the client still runs after {EXIT_WAIT_S} s")
    else:
        status, _, err = result
        if status != 1 or "in use" in err or "no unit runs on the data folder" not in err or "Traceback" in err:
            problems.append(f"status {status}, stderr {err!r}")
    if os.path.lexists(link):
        problems.append("the ttyGS0 link is left behind")
    return problems


# The client as it runs, but for the hang-up of its window, which comes just as its clean-up begins: between its
# first step (from which a stop waits for it) and the removal of its link, every time.
HANGUP_IN_CLEANUP = """
import os, signal, sys, types
path = sys.argv[1]
sys.argv = sys.argv[1:]
client = types.ModuleType("remote_client")
client.__file__ = path
sys.modules["remote_client"] = client
with open(path) as source:
    exec(compile(source.read(), path, "exec"), client.__dict__)
close = client.SerialLink.close


def close_after_a_hangup(self):
    os.kill(os.getpid(), signal.SIGHUP)
    close(self)


client.SerialLink.close = close_after_a_hangup
sys.exit(client.run())
"""


def in_a_window(folder, leader):
    """The client on the serial cable in a window: its input and output are a pseudo-terminal the test holds (the
    window). As the window's own command it leads the terminal's session, and the hang-up of a closed window
    reaches it (during its clean-up: HANGUP_IN_CLEANUP); a client started in the background of a shell gets none.
    (process, the window's end)."""
    master, slave = os.openpty()
    env = {k: v for k, v in os.environ.items() if k != "QUINTARVELLO_DATA"}

    def in_its_session():
        as_from_a_terminal()
        if leader:
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    program = [sys.executable, "-c", HANGUP_IN_CLEANUP, SCRIPT] if leader else [sys.executable, SCRIPT]
    proc = subprocess.Popen(program + ["--serial"], cwd=folder, env=env, stdin=slave, stdout=slave,
                            stderr=slave, start_new_session=True, preexec_fn=in_its_session)
    os.close(slave)
    os.set_blocking(master, False)
    return proc, master


def shown(master):
    try:
        return os.read(master, 65536)
    except OSError:
        return b""


def reading_its_input(pid):
    """Whether the client waits in a read of its standard input (x86-64 and aarch64 numbers of read)."""
    try:
        with open(f"/proc/{pid}/syscall") as f:
            call = f.read().split()
    except OSError:
        return False
    return len(call) > 1 and call[0] in ("0", "63") and int(call[1], 16) == 0


def window_closed(folder, leader):
    """The window of a client that holds the cable is closed while the client waits for a line: its input reads EIO
    (the end of input) and, when the client leads the window's session, the hang-up comes during its clean-up (put
    there on purpose, and the kernel's own when the window closes): the clean-up ends, the link and the lock file go.
    Without a hang-up the client ends as at the end of its input, status 0; with one, by the hang-up (129)."""
    link = os.path.join(folder, "run", "dev", "ttyGS0")
    proc, master = in_a_window(folder, leader)
    problems = []
    port = None
    try:
        if not wait_for(lambda: os.path.lexists(link)):
            return [f"no link within {EVENT_WAIT_S} s"]
        port = os.open(link, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(port)
        os.write(master, b"browse root\\app\n")
        if read_request(port) != b"browse root\\app\0":
            return ["the line typed did not reach the unit"]
        os.write(port, APP.encode() + b"\0")
        printed = b""

        def printed_and_waiting():
            nonlocal printed
            printed += shown(master)
            return b"Application" in printed and reading_its_input(proc.pid)

        if not wait_for(printed_and_waiting):
            return [f"the reply was not printed, or the client did not wait for the next line: {printed!r}"]
        os.close(master)
        master = None
        try:
            proc.wait(EXIT_WAIT_S)
            # The kernel's hang-up after the clean-up, while Python ends, ends it by the signal itself.
            if proc.returncode not in ((128 + signal.SIGHUP, -signal.SIGHUP) if leader else (0,)):
                problems.append(f"status {proc.returncode}")
        except subprocess.TimeoutExpired:
            problems.append(f"still running {EXIT_WAIT_S} s after its window was closed")
    finally:
        if master is not None:
            os.close(master)
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        if port is not None:
            os.close(port)
    for name in ("ttyGS0", "ttyGS0.lock"):
        if os.path.lexists(os.path.join(folder, "run", "dev", name)):
            problems.append(f"{name} is left behind")
    return problems


def link_of_another_container(folder):
    """A client lets the cable go (the unit closed its end), and a client in another container takes it and puts its
    own link there, naming its terminal, which has the same name as this client's (/dev/pts/0 in each): this client,
    ending, leaves that link alone. It removes only the link it made, whatever another names."""
    link = client.SerialLink(os.path.join(folder, "run"))
    problems = []
    try:
        with contextlib.redirect_stderr(io.StringIO()):
            link.attach()
        # The other client's link, made while this one's still stands (a new file, whatever the disk's clock says).
        os.symlink(link.name, link.link + ".other")
        link.let_go()  # as its watcher does when the unit closes its end
        os.rename(link.link + ".other", link.link)
    finally:
        link.close()
    if not os.path.islink(link.link):
        problems.append("the other container's link was removed")
    return problems


FOLDER_REFUSALS = {
    "ttyGS0.lock": "remote-client: cannot take the serial cable: {path} is a folder, where the cable's lock file "
                   "belongs; nothing was written. Remove that name (no client uses it) and start again",
    "ttyGS0": "remote-client: cannot take the serial cable: {path} is a folder, where the cable's link belongs; the "
              "client removes only a link there. Move it away and start again",
}


def lock_file_in_the_way(folder, kind):
    """What stands at the lock file's place is no regular file of one name that the user owns: a symbolic link (to a
    file outside the data folder, or dangling), a hard link of such a file, or a fifo. The client refuses in one
    line that names it and what to do, writes nothing anywhere (the outside file keeps its bytes, a dangling link's
    target is not made, the fifo's bytes stay) and leaves no link."""
    dev = os.path.join(folder, "run", "dev")
    os.makedirs(dev)
    lock = os.path.join(dev, "ttyGS0.lock")
    outside = os.path.join(folder, "outside")
    kept = b"a person's file\n"
    fifo_fd = None
    if kind in ("symbolic link", "hard link"):
        with open(outside, "wb") as file:
            file.write(kept)
    if kind == "symbolic link":
        os.symlink(outside, lock)
    elif kind == "dangling link":
        os.symlink(outside, lock)
    elif kind == "hard link":
        os.link(outside, lock)
    elif kind == "fifo":
        os.mkfifo(lock)
        fifo_fd = os.open(lock, os.O_RDWR | os.O_NONBLOCK)
        os.write(fifo_fd, kept)
    problems = []
    try:
        result = finish(start_client(folder), "browse root\n")
        if fifo_fd is not None:
            try:
                left = os.read(fifo_fd, 100)
            except BlockingIOError:
                left = b""
            if left != kept:
                problems.append(f"the fifo holds {left!r}, not {kept!r}")
    finally:
        if fifo_fd is not None:
            os.close(fifo_fd)
    if result is None:
        return problems + [f"still running after {EXIT_WAIT_S} s"]
    status, _, err = result
    what = {"symbolic link": f"a symbolic link (to {outside})", "dangling link": f"a symbolic link (to {outside})",
            "hard link": "a hard link of a file that has 2 names", "fifo": "a fifo"}[kind]
    if status != 1 or err.splitlines() != [f"remote-client: cannot take the serial cable: {lock} is {what}, where the "
                                           "cable's lock file belongs; nothing was written. Remove that name (no "
                                           "client uses it) and start again"]:
        problems.append(f"status {status}, stderr {err!r}")
    if kind == "dangling link":
        if os.path.lexists(outside):
            problems.append("the dangling link's target was made")
    elif kind != "fifo":
        with open(outside, "rb") as file:
            if file.read() != kept:
                problems.append("the outside file was changed")
    if os.path.lexists(os.path.join(dev, "ttyGS0")):
        problems.append("a ttyGS0 link was made")
    return problems


def file_at_the_link(folder):
    """A person's regular file at the cable's place dev/ttyGS0: kept with its bytes, and the client refuses in one
    line that names it and what to do; the lock file it made goes with it."""
    dev = os.path.join(folder, "run", "dev")
    os.makedirs(dev)
    place = os.path.join(dev, "ttyGS0")
    with open(place, "wb") as file:
        file.write(b"notes\n")
    result = finish(start_client(folder), "browse root\n")
    problems = []
    if result is None:
        return [f"still running after {EXIT_WAIT_S} s"]
    status, _, err = result
    if status != 1 or err.splitlines() != [f"remote-client: cannot take the serial cable: {place} is a regular file, "
                                           "where the cable's link belongs; the client removes only a link there. "
                                           "Move it away and start again"]:
        problems.append(f"status {status}, stderr {err!r}")
    if os.path.islink(place) or not os.path.isfile(place) or open(place, "rb").read() != b"notes\n":
        problems.append("the file at dev/ttyGS0 was not kept")
    if os.path.lexists(place + ".lock"):
        problems.append("the lock file is left behind")
    return problems


def linked_dev_folder(folder, dangling=False):
    """The data folder's dev is a link to a folder elsewhere (or to none): refused in one line, nothing made or
    removed there."""
    data = os.path.join(folder, "run")
    elsewhere = os.path.join(folder, "elsewhere")
    os.makedirs(data)
    os.symlink(elsewhere, os.path.join(data, "dev"))
    if dangling:
        result = finish(start_client(folder), "browse root\n")
        if result is None:
            return [f"still running after {EXIT_WAIT_S} s"]
        status, _, err = result
        dev = os.path.join(data, "dev")
        if status != 1 or not err.startswith(f"remote-client: cannot take the serial cable: {dev} is a symbolic link "
                                             f"(to {elsewhere}), where the data folder's own dev folder belongs"):
            return [f"status {status}, stderr {err!r}"]
        return [f"{elsewhere} was made"] if os.path.lexists(elsewhere) else []
    os.makedirs(elsewhere)
    os.symlink("/dev/null", os.path.join(elsewhere, "ttyGS0"))
    result = finish(start_client(folder), "browse root\n")
    problems = []
    if result is None:
        return [f"still running after {EXIT_WAIT_S} s"]
    status, _, err = result
    dev = os.path.join(data, "dev")
    if status != 1 or err.splitlines() != [f"remote-client: cannot take the serial cable: {dev} is a symbolic link "
                                           f"(to {elsewhere}), where the data folder's own dev folder belongs; nothing "
                                           "was written. Make it a real folder (remove the link) and start again"]:
        problems.append(f"status {status}, stderr {err!r}")
    if sorted(os.listdir(elsewhere)) != ["ttyGS0"] or os.readlink(os.path.join(elsewhere, "ttyGS0")) != "/dev/null":
        problems.append(f"the linked folder changed: {sorted(os.listdir(elsewhere))}")
    return problems


def wait_without_unit(folder, holds_unit_lock):
    """--serial --wait 1 and no unit opens the cable: the client gives up (within S, as the result shows: it ends and
    says 1 s), and tells a unit that runs on the data folder (its unit.lock held: here by the test) from none."""
    data = os.path.join(folder, "run")
    os.makedirs(data)
    held = None
    if holds_unit_lock:
        held = os.open(os.path.join(data, "unit.lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        fcntl.flock(held, fcntl.LOCK_EX)
    try:
        result = finish(start_client(folder, options=["--wait", "1"]), "browse root\n")
    finally:
        if held is not None:
            os.close(held)
    if result is None:
        return [f"still running after {EXIT_WAIT_S} s"]
    status, out, err = result
    last = err.splitlines()[-1:]
    expected = (f"remote-client: a unit runs on the data folder {data} (its unit.lock is held) but did not open the "
                "serial cable within 1 s" if holds_unit_lock else
                f"remote-client: no unit runs on the data folder {data} (its unit.lock is not held).")
    if status != 1 or out or not last or not last[0].startswith(expected) or "Traceback" in err:
        return [f"status {status}, printed {out!r}, stderr {err!r}"]
    return []


def folder_in_the_way(folder, name):
    """A folder stands where the cable's file `name` belongs: the client says so in one line and how to go on, ends
    with status 1, and leaves the folder and no link."""
    dev = os.path.join(folder, "run", "dev")
    in_the_way = os.path.join(dev, name)
    os.makedirs(in_the_way)
    result = finish(start_client(folder), "browse root\n")
    problems = []
    if result is None:
        problems.append(f"still running after {EXIT_WAIT_S} s")
    else:
        status, _, err = result
        if status != 1 or err.splitlines() != [FOLDER_REFUSALS[name].format(path=in_the_way)]:
            problems.append(f"status {status}, stderr {err!r}")
    if not os.path.isdir(in_the_way):
        problems.append("the folder is gone")
    if os.path.islink(os.path.join(dev, "ttyGS0")):
        problems.append("the ttyGS0 link is left behind")
    return problems


def stopped_unit_long_line(folder):
    """--wait 2, and the unit holds its end of the cable but reads nothing (its process stopped): a line of 60 KB,
    far more than the terminal takes, is given up by --wait as on TCP, with one line that says so and status 1; its
    link goes."""
    link = os.path.join(folder, "run", "dev", "ttyGS0")
    proc = start_client(folder, options=["--wait", "2"])
    if not wait_for(lambda: os.path.lexists(link)):
        finish(proc)
        return [f"no link within {EVENT_WAIT_S} s"]
    port = os.open(link, os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(port)
        result = finish(proc, "browse root\\" + "x" * 60000 + "\n")
    finally:
        os.close(port)
    problems = []
    if result is None:
        problems.append(f"still running after {EXIT_WAIT_S} s")
    else:
        status, out, err = result
        if (status != 1 or out or "Traceback" in err or err.splitlines()[-1:] !=
                ["remote-client: no reply within 2 s (--wait): the unit did not take the request"]):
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
        ("a second client while another holds the cable", second_client),
        ("the lock file replaced by another's while the client holds the cable", lock_file_replaced),
        ("a unit answers", with_unit),
        # As on TCP: a reply that holds nothing for the line ends the run with status 16.
        ("a unit answers with nothing", lambda folder: with_unit(folder, "\r\n", "\n", 16)),
        ("the unit gone, then a line", lambda folder: unit_gone(folder, [])),
        ("the unit gone, then a line, with --wait", lambda folder: unit_gone(folder, ["--wait", "5"])),
        ("the unit gone while the client waits for a line, and a unit back on the cable", unit_back_on_the_cable),
        ("a line on the cable that each write takes in parts", taken_in_parts),
        ("a link left at the client's own terminal", own_terminal_link),
        ("a client killed, then the next", after_a_killed_client),
        ("a link left at a terminal that another program holds", link_to_another_program),
        ("the window closed, the client leading its session", lambda folder: window_closed(folder, True)),
        ("the window closed, the client in the background", lambda folder: window_closed(folder, False)),
        ("another container's link of the same text, put after the client let go", link_of_another_container),
        ("a second client, the lock file naming a process that is no client",
         lambda folder: second_client(folder, stale_number=True)),
        ("a folder where the lock file belongs", lambda folder: folder_in_the_way(folder, "ttyGS0.lock")),
        ("a folder where the link belongs", lambda folder: folder_in_the_way(folder, "ttyGS0")),
        ("a line of 60 KB, the unit stopped, --wait 2", stopped_unit_long_line),
        ("a symbolic link at the lock file", lambda folder: lock_file_in_the_way(folder, "symbolic link")),
        ("a dangling link at the lock file", lambda folder: lock_file_in_the_way(folder, "dangling link")),
        ("a hard link at the lock file", lambda folder: lock_file_in_the_way(folder, "hard link")),
        ("a fifo at the lock file", lambda folder: lock_file_in_the_way(folder, "fifo")),
        ("a person's file at the link's place", file_at_the_link),
        ("a dev folder that is a link", linked_dev_folder),
        ("a dev folder that is a dangling link", lambda folder: linked_dev_folder(folder, dangling=True)),
        ("--wait 1, no unit", lambda folder: wait_without_unit(folder, False)),
        ("--wait 1, a unit that never opens the cable", lambda folder: wait_without_unit(folder, True)),
    ]
    for name, case in cases:
        with tempfile.TemporaryDirectory() as folder:
            problems = case(folder)
        for problem in problems:
            print(f"FAIL serial cable, {name}: {problem}")
        failed += 1 if problems else 0
    return len(cases), failed


class PiecesLink:
    """A connection on which the reply comes in pieces, each at its time after the request, on a clock the link
    keeps: waiting for it costs the test nothing."""

    kind = "tcp"
    closed_what = "the connection"
    connections = 1  # connections made, as the client's link counts them

    def __init__(self, pieces):
        self.pieces = list(pieces)  # (seconds after the request, bytes)
        self.clock = 0.0
        self.pending = b""
        self.replies = 0

    def connect(self, deadline=None):
        pass

    def close(self):
        pass

    def closed_by_unit(self):
        return False

    def send(self, data, deadline=None):
        pass

    def wait_readable(self, timeout):
        if not self.pieces or self.clock + timeout < self.pieces[0][0]:
            self.clock += timeout
            return False
        self.clock = max(self.clock, self.pieces[0][0])
        return True

    def recv(self):
        return self.pieces.pop(0)[1]


def run_program(argv, stdin_text, link):
    """(status, stdout, stderr) of the client's main() run in this process on `link` and its clock (its pauses
    between tries move that clock)."""
    saved = client.TcpLink, client.now, client.sleep, sys.stdin
    client.TcpLink = lambda address: link
    client.now = lambda: link.clock
    client.sleep = lambda seconds: setattr(link, "clock", link.clock + seconds)
    sys.stdin = io.StringIO(stdin_text)
    out, err = io.StringIO(), io.StringIO()
    try:
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = client.main(argv)
    except Exception as error:  # noqa: BLE001 -- an end other than the client's own fails the case
        status = f"{type(error).__name__}: {error}"
    finally:
        client.TcpLink, client.now, client.sleep, sys.stdin = saved
    return status, out.getvalue(), err.getvalue()


def pieces(*times):
    """The reply APP cut into as many pieces as times given, the NUL with the last."""
    data = APP.encode() + b"\0"
    cut = [len(data) * k // len(times) for k in range(len(times) + 1)]
    return [(t, data[cut[k]:cut[k + 1]]) for k, t in enumerate(times)]


def wait_cases():
    """A request waits for its reply as long as it takes (the unit answers a waiting request once a slot is free),
    says so every 10 s, and gives it up only after a limit that is asked for, counted from the last byte that came.
    The program runs with its own options and their defaults."""
    cases = [
        # (the reply's pieces, --wait, reply printed (None: given up), notes on stderr)
        (pieces(3), None, True, 0),
        (pieces(43), None, True, 4),
        (pieces(600), None, True, 59),
        (pieces(43), 60, True, 4),
        (pieces(43), 25, None, 2),
        # Bytes keep coming, none more than 25 s after the one before: the reply is waited for to its end.
        (pieces(20, 40, 60), 25, True, 5),
        # A pause longer than the limit between two pieces gives the reply up.
        (pieces(20, 50), 25, None, 4),
    ]
    failed = 0
    for parts, limit, printed, notes in cases:
        times = [t for t, _ in parts]
        argv = ["--tcp", "127.0.0.1:1"] + ([] if limit is None else ["--wait", str(limit)])
        status, out, err = run_program(argv, "browse root\\app\n", PiecesLink(parts))
        lines = err.splitlines()
        waiting = sum("still waiting" in line for line in lines)
        if printed:
            right = status == 0 and out == APP + "\n" and waiting == notes and len(lines) == notes
        else:
            right = (status == 1 and out == "" and waiting == notes and len(lines) == notes + 1 and
                     lines[-1] == f"remote-client: no reply within {limit} s (--wait)")
        if not right:
            print(f"FAIL reply in pieces at {times} s, --wait {limit}: status {status}, printed {out!r}, stderr "
                  f"{lines!r}; expected {'the reply' if printed else 'to give up'} and {notes} notes")
            failed += 1
    count, wrong = retry_cases()
    login_count, login_wrong = login_cases()
    return len(cases) + count + login_count, failed + wrong + login_wrong


class ClosingLink:
    """A unit whose slots and waiting places are busy: each connection takes `handshake` seconds to be made and is
    held silent for `hold` seconds, then closed unanswered; a connection made from `answered_from` on (a slot has
    come free) is answered at once. On a clock the link keeps."""

    kind = "tcp"
    closed_what = "the connection"

    def __init__(self, handshake, hold, answered_from=None):
        self.handshake = handshake
        self.hold = hold
        self.answered_from = answered_from
        self.clock = 0.0
        self.made = None  # when the connection open now was made
        self.connections = 0
        self.pending = b""
        self.replies = 0

    def answers(self):
        return self.answered_from is not None and self.made >= self.answered_from

    def connect(self, deadline=None):
        # A handshake that would end after the deadline is given up at it, as the client's link does.
        if deadline is not None and self.clock + self.handshake > deadline:
            self.clock = max(self.clock, deadline)
            raise client.NotTaken()
        self.clock += self.handshake
        self.made = self.clock
        self.connections += 1

    def close(self):
        self.made = None

    def closed_by_unit(self):
        return self.made is None or (not self.answers() and self.clock >= self.made + self.hold)

    def send(self, data, deadline=None):
        pass

    def wait_readable(self, timeout):
        if self.answers():
            return True
        if self.clock + timeout >= self.made + self.hold:
            self.clock = max(self.clock, self.made + self.hold)
            return True
        self.clock += timeout
        return False

    def recv(self):
        if self.answers():
            return APP.encode() + b"\0"
        raise EOFError("connection closed")


def retry_cases():
    """While the unit closes each new connection before its reply, the client tries again, says so once every
    10 s, and with --wait S gives the line up S s after its first try, whatever each connection takes (a handshake,
    a connection held before its close): never a whole S again for each new connection, and the wait of the first
    connection, made before the first line, counts in that line's. A line given up after such closes says so. Tries
    come a little later each time as the closes go on: a peer that closes each connection at once is not asked
    thousands of times a second."""
    cases = [
        # (handshake s, hold s, connections answered from (s), --wait, reply printed, notes of the retries,
        #  connections made at most)
        (0.01, 0.3, 35, None, True, 4, None),
        (0.01, 0.3, None, 25, False, 3, None),
        # The first connection, made before the line, closed after a while: tried again silently (it may have been
        # closed for a pause), and within the same limit.
        (0.01, 4.5, None, 5, False, 0, None),
        (0.9, 3.5, None, 5, False, 0, None),
        (0.01, 2, None, 5, False, 1, None),
        (0.01, 0.3, 4, 5, True, 1, None),
        # The unit's queue of new connections full for 2 s (the first connection's handshake), then no answer.
        (2, 1000, None, 6, False, 0, None),
        # A peer that closes each connection at once (a port forward whose target is down), without --wait: about
        # one try in 2 s once the closes have gone on, not one per handshake.
        (0.0001, 0, 30, None, True, 3, 25),
    ]
    failed = 0
    for handshake, hold, answered, limit, printed, notes, most in cases:
        link = ClosingLink(handshake, hold, answered)
        argv = ["--tcp", "127.0.0.1:1"] + ([] if limit is None else ["--wait", str(limit)])
        status, out, err = run_program(argv, "browse root\\app\n", link)
        lines = err.splitlines()
        said = sum(line.startswith("remote-client: the unit closed a new connection before its reply") for line in
                   lines)
        if printed:
            right = status == 0 and out == APP + "\n" and said == notes and len(lines) == notes
        else:
            # Given up at the limit, not a handshake or a wait later; after retries, saying why.
            right = (status == 1 and out == "" and said == notes and len(lines) == notes + 1 and
                     lines[-1].startswith(f"remote-client: no reply within {limit} s (--wait)") and
                     (not notes or "the unit closed each new connection before its reply" in lines[-1]) and
                     link.clock <= limit + 1e-6)
        right = right and (most is None or link.connections <= most)
        if not right:
            print(f"FAIL connections closed unanswered (handshake {handshake} s, held {hold} s, answered from "
                  f"{answered} s), --wait {limit}: status {status}, printed {out!r}, stderr {lines!r}, ended at "
                  f"{link.clock:.2f} s after {link.connections} connections; expected "
                  f"{'the reply' if printed else 'to give up'} and {notes} notes"
                  f"{'' if most is None else f', {most} connections at most'}")
            failed += 1
    return len(cases), failed


class SlowUnit:
    """A unit with a password behind a slow link: the replies to the requests come each `delays[k]` s after the
    k-th request, and the unit closes a connection once it has answered a line on it (the line after comes after a
    pause): each line logs in afresh on a new connection. The links it hands out share its clock."""

    def __init__(self, delays):
        self.delays = list(delays)
        self.clock = 0.0

    def link(self):
        return SlowLink(self)


class SlowLink:
    kind = "tcp"
    closed_what = "the connection"

    def __init__(self, unit):
        self.unit = unit
        self.address = unit  # the client makes its salt connection as type(link)(link.address)
        self.open = False
        self.due = None  # when the reply to the request sent comes
        self.reply = b""
        self.connections = 0
        self.pending = b""
        self.replies = 0

    @property
    def clock(self):
        return self.unit.clock

    @clock.setter
    def clock(self, value):
        self.unit.clock = value

    def connect(self, deadline=None):
        self.open = True
        self.connections += 1

    def close(self):
        self.open = False

    def closed_by_unit(self):
        return not self.open

    def send(self, data, deadline=None):
        request = data.rstrip(b"\0").decode()
        if request == "browse root\\sys\\pwd":
            reply = "token 0000000000000000 n\r\n" + PWD_JSON
        elif request == "\r\n":
            reply = "token 1111111111111111 n\r\n"
        else:
            reply = "token 2222222222222222 y\r\n" + APP
        self.reply = reply.encode() + b"\0"
        self.due = self.clock + self.unit.delays.pop(0)

    def wait_readable(self, timeout):
        if self.clock + timeout < self.due:
            self.clock += timeout
            return False
        self.clock = max(self.clock, self.due)
        return True

    def recv(self):
        if self.reply.startswith(b"token 2222"):
            self.open = False  # a line answered: the connection is closed after a pause
        reply, self.reply = self.reply, b""
        return reply


def login_cases():
    """With --password, the salt's reply and the token's are part of the line's wait: --wait S gives the line up S s
    after its first try, however the login's replies came (the first line's count holds the first connection's
    login, made before it)."""
    cases = [
        # (delays of the replies: the salt's, the first token's, the first line's, then the next token's and line's
        #  for each line after; --wait; lines answered; when the line after them is given up)
        ([0.1, 0.1, 0.1, 1.6, 1.6], 3, 1, 0.3 + 3),
        ([0.1, 0.1, 0.1, 1.4, 1.4], 3, 2, None),
        ([1.6, 0.1, 1.6], 3, 0, 3),
        ([0.9, 0.9, 0.9], 3, 1, None),
    ]
    failed = 0
    for delays, limit, answered, given_up in cases:
        unit = SlowUnit(delays)
        typed = 1 + (len(delays) - 3) // 2
        status, out, err = run_program(["--tcp", "127.0.0.1:1", "--password", "secret", "--wait", str(limit)],
                                       "browse root\\app\n" * typed, unit.link())
        printed = ("token 2222222222222222 y\n" + APP + "\n") * answered
        lines = err.splitlines()
        if given_up is None:
            right = status == 0 and out == printed and not lines
        else:
            right = (status == 1 and out == printed and lines == [f"remote-client: no reply within {limit} s (--wait)"]
                     and abs(unit.clock - given_up) < 1e-6)
        if not right:
            print(f"FAIL logged in through a slow link, replies after {delays} s, --wait {limit}: status {status}, "
                  f"printed {out!r}, stderr {lines!r}, ended at {unit.clock:.2f} s; expected {answered} of {typed} "
                  f"lines answered" + ("" if given_up is None else f", the next given up at {given_up} s"))
            failed += 1
    return len(cases), failed


class StandIn:
    """A stand-in unit on a TCP port of its own: takes connections, reads requests and answers them when the case
    says so, and closes a connection as the unit does when nothing whole has come on it for a while."""

    def __init__(self, host="127.0.0.1"):
        ipv6 = ":" in host
        self.server = socket.create_server((host, 0), family=socket.AF_INET6 if ipv6 else socket.AF_INET)
        self.server.settimeout(EVENT_WAIT_S)
        self.address = ("[%s]:%d" if ipv6 else "%s:%d") % (host, self.server.getsockname()[1])
        self.conn = None
        self.buffer = b""
        self.earlier = []  # (connection, buffer) of the connections still open below the current one

    def accept(self):
        """A new connection becomes the current one; the one before stays open below it."""
        if self.conn is not None:
            self.earlier.append((self.conn, self.buffer))
        self.conn, _ = self.server.accept()
        self.conn.settimeout(EVENT_WAIT_S)
        self.buffer = b""

    def back(self):
        """Closes the current connection; the one below it is current again."""
        self.close()
        if self.earlier:
            self.conn, self.buffer = self.earlier.pop()

    def closed_by_client(self):
        """Waits for the client to close the current connection (EOFError when it sends more, OSError when it does
        not close it within EVENT_WAIT_S), then goes back to the one below it."""
        if self.buffer or self.conn.recv(1):
            raise EOFError("the client sent more where it should have closed the connection")
        self.back()

    def reset(self):
        """Closes the current connection with a reset, as the unit's kernel does when it closes a connection with
        bytes unread."""
        self.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close()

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
        for conn, _ in self.earlier:
            conn.close()
        self.earlier = []
        self.server.close()


SALT_HEX = "00112233445566778899AABB"
SALT2_HEX = "FFEEDDCCBBAA998877665544"
PWD_NONE = 'root\\sys\\pwd:{"desc":"Password","value":"","type":"item","item_type":"string"}'
PWD_JSON = PWD_NONE[:-1] + ',"salt":"%s"}' % SALT_HEX
PWD_JSON2 = PWD_NONE[:-1] + ',"salt":"%s"}' % SALT2_HEX


def answer_of(password, token, salt=SALT_HEX):
    """What a client holding the password answers to a token, worked out here from the README's words."""
    key = hashlib.scrypt(password.encode(), salt=bytes.fromhex(salt), n=16384, r=8, p=1, dklen=16,
                         maxmem=64 * 1024 * 1024).hex().upper()
    return hashlib.sha256((key + token + "quintarvello").encode()).hexdigest()[:16].upper()


def login(password, token, request, salt=SALT_HEX):
    return "token %s\r\n%s" % (answer_of(password, token, salt), request)


SSID = 'write root\\sys\\wifi\\ssid:{"value":"home"}'
DREAD = 'dread root\\presets:{"index":0,"chunk":1}'
SSID_ECHO = SSID[len("write "):]


def pwd_write(password):
    return 'write root\\sys\\pwd:{"value":"%s"}' % password


# The client learns the salt on a connection of its own, which it closes at once (else it would hold a client slot
# of the unit until the unit closes it): ("accept",), the request, the reply, ("closed",).
def salt_read(reply):
    return [("accept",), ("expect", "browse root\\sys\\pwd"), ("reply", reply), ("closed",)]


# Steps of a run against the stand-in: ("type", line) the client is given a line; ("accept",) a connection comes;
# ("expect", request) the request that comes on it; ("reply", text) the stand-in answers; ("close",) the stand-in
# closes the connection as the unit does once nothing whole has come on it for 5 s; ("reset",) it closes it with a
# reset; ("closed",) the client closes the connection (the one below it is current again).
PAUSES = [
    ("a pause between lines", [], [
        ("accept",), ("type", "browse root\\app"), ("expect", "browse root\\app"), ("reply", APP), ("close",),
        ("type", "browse root\\app\\gate\\on_off"), ("accept",), ("expect", "browse root\\app\\gate\\on_off"),
        ("reply", GATE)], APP + "\n" + GATE + "\n"),
    ("a pause before the first line", [], [
        ("accept",), ("close",), ("type", "browse root\\app"), ("accept",), ("expect", "browse root\\app"),
        ("reply", APP)], APP + "\n"),
    # The salt is read once, on a connection of the client's own; each connection of the requests gets its first
    # token from a request of one empty line, which moves no read mark: "read" gives what it gives without a
    # password.
    ("a pause between lines, logged in", ["--password", "secret"],
     salt_read("token 0000000000000000 n\r\n" + PWD_JSON) + [
        ("accept",), ("expect", "\r\n"), ("reply", "token 1111111111111111 n\r\n"),
        ("type", "read root\\app"), ("expect", login("secret", "1111111111111111", "read root\\app")),
        ("reply", "token 2222222222222222 y\r\n" + APP), ("close",),
        ("type", "read root\\app"), ("accept",), ("expect", "\r\n"), ("reply", "token 3333333333333333 n\r\n"),
        ("expect", login("secret", "3333333333333333", "read root\\app")),
        ("reply", "token 4444444444444444 y\r\n" + APP)],
     "token 2222222222222222 y\n" + APP + "\ntoken 4444444444444444 y\n" + APP + "\n"),
    # The unit has no password: the client's own requests answer no token and read nothing.
    ("--password, the unit without one", ["--password", "secret"], salt_read(PWD_NONE) + [
        ("accept",), ("expect", "\r\n"), ("reply", "\r\n"),
        ("type", "read root\\app"), ("expect", "read root\\app"), ("reply", APP)], APP + "\n"),
    # A connection the unit closes just as a request leaves on it (after a pause of 5 s): the request goes out once
    # more, on a new connection.
    ("a connection closed as the request left", [], [
        ("accept",), ("type", "browse root\\app"), ("expect", "browse root\\app"), ("reply", APP),
        ("type", "browse root\\app\\gate\\on_off"), ("expect", "browse root\\app\\gate\\on_off"), ("close",),
        ("accept",), ("expect", "browse root\\app\\gate\\on_off"), ("reply", GATE)], APP + "\n" + GATE + "\n"),
    # The client's own writes of the password: it goes on logged in with the password it set, changed or cleared.
    ("a password set in the session", ["--password", "np"], salt_read(PWD_NONE) + [
        ("accept",), ("expect", "\r\n"), ("reply", "\r\n"),
        ("type", pwd_write("np")), ("expect", pwd_write("np")), ("reply", pwd_write("np")[6:] + "\r\n"),
        *salt_read("token 5555555555555555 n\r\n" + PWD_JSON),
        ("expect", "\r\n"), ("reply", "token 1111111111111111 n\r\n"),
        ("type", SSID), ("expect", login("np", "1111111111111111", SSID)),
        ("reply", "token 2222222222222222 y\r\n" + SSID_ECHO + "\r\n")],
     pwd_write("np")[6:] + "\ntoken 2222222222222222 y\n" + SSID_ECHO + "\n"),
    ("a password set in the session, started without --password", [], [
        ("accept",), ("type", pwd_write("np")), ("expect", pwd_write("np")),
        ("reply", pwd_write("np")[6:] + "\r\n"), *salt_read("token 5555555555555555 n\r\n" + PWD_JSON),
        ("expect", "\r\n"), ("reply", "token 1111111111111111 n\r\n"),
        ("type", SSID), ("expect", login("np", "1111111111111111", SSID)),
        ("reply", "token 2222222222222222 y\r\n" + SSID_ECHO + "\r\n")],
     pwd_write("np")[6:] + "\ntoken 2222222222222222 y\n" + SSID_ECHO + "\n"),
    ("a password changed in the session", ["--password", "secret"],
     salt_read("token 0000000000000000 n\r\n" + PWD_JSON) + [
        ("accept",), ("expect", "\r\n"), ("reply", "token 1111111111111111 n\r\n"),
        ("type", pwd_write("secret2")), ("expect", login("secret", "1111111111111111", pwd_write("secret2"))),
        ("reply", "token 2222222222222222 y\r\n" + pwd_write("secret2")[6:] + "\r\n"),
        *salt_read("token 5555555555555555 n\r\n" + PWD_JSON2),
        ("type", SSID), ("expect", login("secret2", "2222222222222222", SSID, SALT2_HEX)),
        ("reply", "token 3333333333333333 y\r\n" + SSID_ECHO + "\r\n")],
     "token 2222222222222222 y\n" + pwd_write("secret2")[6:] + "\ntoken 3333333333333333 y\n" + SSID_ECHO + "\n"),
    # A write of the password it has already changes nothing, its salt included: the client goes on as before.
    ("the same password written again", ["--password", "secret"],
     salt_read("token 0000000000000000 n\r\n" + PWD_JSON) + [
        ("accept",), ("expect", "\r\n"), ("reply", "token 1111111111111111 n\r\n"),
        ("type", pwd_write("secret")), ("expect", login("secret", "1111111111111111", pwd_write("secret"))),
        ("reply", "token 2222222222222222 y\r\n" + pwd_write("secret")[6:] + "\r\n"),
        *salt_read("token 5555555555555555 n\r\n" + PWD_JSON),
        ("type", SSID), ("expect", login("secret", "2222222222222222", SSID)),
        ("reply", "token 3333333333333333 y\r\n" + SSID_ECHO + "\r\n")],
     "token 2222222222222222 y\n" + pwd_write("secret")[6:] + "\ntoken 3333333333333333 y\n" + SSID_ECHO + "\n"),
    ("a password cleared in the session", ["--password", "secret"],
     salt_read("token 0000000000000000 n\r\n" + PWD_JSON) + [
        ("accept",), ("expect", "\r\n"), ("reply", "token 1111111111111111 n\r\n"),
        ("type", pwd_write("")), ("expect", login("secret", "1111111111111111", pwd_write(""))),
        ("reply", "token 2222222222222222 y\r\n" + pwd_write("")[6:] + "\r\n"), *salt_read(PWD_NONE),
        ("type", SSID), ("expect", SSID), ("reply", SSID_ECHO + "\r\n")],
     "token 2222222222222222 y\n" + pwd_write("")[6:] + "\n" + SSID_ECHO + "\n"),
    # A request the unit cut at its limit (its lines' time together) ran its first lines only: the client says how
    # many did not run and ends with status 64, and follows a password only when its line ran.
    ("a request cut", [], [
        ("accept",), ("type", "\t".join(SAVES)), ("expect", "\r\n".join(SAVES)),
        ("reply", "".join(line[6:] + "\r\n" for line in SAVES[:17]) + CUT)],
     "".join(line[6:] + "\n" for line in SAVES[:17]) + "\nreply limit reached\n",
     "the unit stopped the request at its limit (reply limit reached): the last 3 of its 20 command lines did not "
     "run; they may be sent again", 64),
    ("a password written, then a write cut", ["--password", "secret"],
     salt_read("token 0000000000000000 n\r\n" + PWD_JSON) + [
        ("accept",), ("expect", "\r\n"), ("reply", "token 1111111111111111 n\r\n"),
        ("type", pwd_write("secret2") + "\t" + SSID),
        ("expect", login("secret", "1111111111111111", pwd_write("secret2") + "\r\n" + SSID)),
        ("reply", "token 2222222222222222 y\r\n" + pwd_write("secret2")[6:] + "\r\n" + CUT),
        *salt_read("token 5555555555555555 n\r\n" + PWD_JSON2),
        ("type", SSID), ("expect", login("secret2", "2222222222222222", SSID, SALT2_HEX)),
        ("reply", "token 3333333333333333 y\r\n" + SSID_ECHO + "\r\n")],
     "token 2222222222222222 y\n" + pwd_write("secret2")[6:] + "\n\nreply limit reached\ntoken 3333333333333333 y\n" +
     SSID_ECHO + "\n", "the unit stopped the request at its limit (reply limit reached): the last 1 of its 2 command "
     "lines did not run", 64),
    # The password's line cut: the unit keeps the password it had, and so does the client (it reads no salt).
    ("a write, then the password's line cut", ["--password", "secret"],
     salt_read("token 0000000000000000 n\r\n" + PWD_JSON) + [
        ("accept",), ("expect", "\r\n"), ("reply", "token 1111111111111111 n\r\n"),
        ("type", SSID + "\t" + pwd_write("secret2")),
        ("expect", login("secret", "1111111111111111", SSID + "\r\n" + pwd_write("secret2"))),
        ("reply", "token 2222222222222222 y\r\n" + SSID_ECHO + "\r\n" + CUT),
        ("type", SSID), ("expect", login("secret", "2222222222222222", SSID)),
        ("reply", "token 3333333333333333 y\r\n" + SSID_ECHO + "\r\n")],
     "token 2222222222222222 y\n" + SSID_ECHO + "\n\nreply limit reached\ntoken 3333333333333333 y\n" + SSID_ECHO +
     "\n", "the unit stopped the request at its limit (reply limit reached): the last 1 of its 2 command lines did "
     "not run", 64),
    # Two passwords written, the second's line cut: the unit has the first, and the client goes on with it.
    ("a password written, then another's line cut", ["--password", "secret"],
     salt_read("token 0000000000000000 n\r\n" + PWD_JSON) + [
        ("accept",), ("expect", "\r\n"), ("reply", "token 1111111111111111 n\r\n"),
        ("type", pwd_write("secret2") + "\t" + pwd_write("secret3")),
        ("expect", login("secret", "1111111111111111", pwd_write("secret2") + "\r\n" + pwd_write("secret3"))),
        ("reply", "token 2222222222222222 y\r\n" + pwd_write("secret2")[6:] + "\r\n" + CUT),
        *salt_read("token 5555555555555555 n\r\n" + PWD_JSON2),
        ("type", SSID), ("expect", login("secret2", "2222222222222222", SSID, SALT2_HEX)),
        ("reply", "token 3333333333333333 y\r\n" + SSID_ECHO + "\r\n")],
     "token 2222222222222222 y\n" + pwd_write("secret2")[6:] + "\n\nreply limit reached\ntoken 3333333333333333 y\n" +
     SSID_ECHO + "\n", "the unit stopped the request at its limit (reply limit reached): the last 1 of its 2 command "
     "lines did not run", 64),
    # A line longer than the unit takes (65,535 bytes before the NUL, on TCP and on the serial cable) is not sent;
    # one at the limit is. The limit is in bytes: "\u00e9" is two of them.
    ("a line over the limit", [], [
        ("accept",), ("type", "browse root\\" + "x" * 65524), ("type", "browse root\\" + "x" * 65523),
        ("expect", "browse root\\" + "x" * 65523), ("reply", APP)], APP + "\n",
     "the line is not sent: it is 65,536 bytes, and a request to the unit holds at most 65,535", 4),
    ("a line over the limit in UTF-8 bytes", [], [
        ("accept",), ("type", "browse root\\" + "\u00e9" * 32762), ("type", "browse root\\x" + "\u00e9" * 32761),
        ("expect", "browse root\\x" + "\u00e9" * 32761), ("reply", APP)], APP + "\n",
     "the line is not sent: it is 65,536 bytes, and a request to the unit holds at most 65,535", 4),
    # A unit without a password gets no login line: the whole request is the line.
    ("a line over the limit, --password, the unit without one", ["--password", "secret"], salt_read(PWD_NONE) + [
        ("accept",), ("expect", "\r\n"), ("reply", "\r\n"),
        ("type", "browse root\\" + "x" * 65524), ("type", "browse root\\" + "x" * 65523),
        ("expect", "browse root\\" + "x" * 65523), ("reply", APP)], APP + "\n",
     "the line is not sent: it is 65,536 bytes, and a request to the unit holds at most 65,535", 4),
    # A unit with a password: the login line of 24 bytes comes before the line.
    ("a line over the limit, --password", ["--password", "secret"],
     salt_read("token 0000000000000000 n\r\n" + PWD_JSON) + [
        ("accept",), ("expect", "\r\n"), ("reply", "token 1111111111111111 n\r\n"),
        ("type", "browse root\\" + "x" * 65500), ("type", "browse root\\" + "x" * 65499),
        ("expect", login("secret", "1111111111111111", "browse root\\" + "x" * 65499)),
        ("reply", "token 2222222222222222 y\r\n" + APP)], "token 2222222222222222 y\n" + APP + "\n",
     "the line is not sent: it is 65,512 bytes, and a request to the unit holds at most 65,535 with the login line "
     "of 24 bytes", 4),
    # A NUL ends a request: a line that holds one would be two requests, and every later reply would be printed
    # against the wrong line. It is not sent.
    ("a line with a NUL", [], [
        ("accept",), ("type", "browse root\0read root\\app"), ("type", "browse root\\app"),
        ("expect", "browse root\\app"), ("reply", APP)], APP + "\n",
     "the line is not sent: it holds a NUL byte", 4),
    ("a line with a NUL, --password", ["--password", "secret"],
     salt_read("token 0000000000000000 n\r\n" + PWD_JSON) + [
        ("accept",), ("expect", "\r\n"), ("reply", "token 1111111111111111 n\r\n"),
        ("type", "browse root\0" + SSID), ("type", SSID), ("expect", login("secret", "1111111111111111", SSID)),
        ("reply", "token 2222222222222222 y\r\n" + SSID_ECHO + "\r\n")],
     "token 2222222222222222 y\n" + SSID_ECHO + "\n", "the line is not sent: it holds a NUL byte", 4),
    # A line that ends in CR LF (run_steps adds the LF).
    ("lines ending in CR LF", [], [
        ("accept",), ("type", "browse root\\app\r"), ("expect", "browse root\\app"), ("reply", APP),
        ("type", "browse root\\app\tbrowse root\\app\\gate\\on_off\r"),
        ("expect", "browse root\\app\r\nbrowse root\\app\\gate\\on_off"), ("reply", APP + GATE)],
     APP + "\n" + APP + "\n" + GATE + "\n"),
    # A reply that holds nothing for the line (as a unit in recovery mode answers a path of root\app) is said.
    ("a reply that holds nothing", [], [
        ("accept",), ("type", "read root\\app\\output\\vol"), ("expect", "read root\\app\\output\\vol"),
        ("reply", "\r\n")], "\n", "the unit's reply holds nothing for the line", 16),
    ("a reply that holds nothing, logged in", ["--password", "secret"],
     salt_read("token 0000000000000000 n\r\n" + PWD_JSON) + [
        ("accept",), ("expect", "\r\n"), ("reply", "token 1111111111111111 n\r\n"),
        ("type", "read root\\app\\output\\vol"),
        ("expect", login("secret", "1111111111111111", "read root\\app\\output\\vol")),
        ("reply", "token 2222222222222222 y\r\n")], "token 2222222222222222 y\n",
     "the unit's reply holds nothing for the line", 16),
    # A run that meets more than one of these ends with the sum of their statuses; the lines after them are sent and
    # answered as ever.
    ("a line not sent, a write not run and a reply that holds nothing, in one run", [], [
        ("accept",), ("type", "browse root\0"), ("type", SSID), ("expect", SSID),
        ("reply", "token 1234567890ABCDEF n\r\n"), ("type", "read root\\app\\output\\vol"),
        ("expect", "read root\\app\\output\\vol"), ("reply", "\r\n"), ("type", "browse root\\app"),
        ("expect", "browse root\\app"), ("reply", APP)], "token 1234567890ABCDEF n\n\n" + APP + "\n",
     ("the line is not sent: it holds a NUL byte", "the request's writes did not run: not logged in",
      "the unit's reply holds nothing for the line"), 4 + 8 + 16),
    # A kind met twice counts once: two lines of one kind end the run with its status, not with the next one's.
    ("two writes not run", [], [
        ("accept",), ("type", SSID), ("expect", SSID), ("reply", "token 1234567890ABCDEF n\r\n"), ("type", SSID),
        ("expect", SSID), ("reply", "token 1234567890ABCDEF n\r\n")],
     "token 1234567890ABCDEF n\n" * 2, ("the request's writes did not run: not logged in",) * 2, 8),
    ("two lines of each kind in one run", [], [
        ("accept",), ("type", "browse root\0"), ("type", "read root\0"), ("type", SSID), ("expect", SSID),
        ("reply", "token 1234567890ABCDEF n\r\n"), ("type", SSID), ("expect", SSID),
        ("reply", "token 1234567890ABCDEF n\r\n"), ("type", "read root\\app\\output\\vol"),
        ("expect", "read root\\app\\output\\vol"), ("reply", "\r\n"), ("type", "read root\\app\\output\\vol"),
        ("expect", "read root\\app\\output\\vol"), ("reply", "\r\n")], "token 1234567890ABCDEF n\n" * 2 + "\n\n",
     ("the line is not sent: it holds a NUL byte",) * 2 + ("the request's writes did not run: not logged in",) * 2 +
     ("the unit's reply holds nothing for the line",) * 2, 4 + 8 + 16),
    # The status counts lines as sent: a request of two command lines (Tab-joined) is one line, and a reply that
    # holds something for it (here for its first command line only) is no reply that holds nothing.
    ("a line of two command lines, the second answered with nothing", [], [
        ("accept",), ("type", "browse root\\app\tread root\\app\\output\\vol"),
        ("expect", "browse root\\app\r\nread root\\app\\output\\vol"), ("reply", APP)], APP + "\n"),
    # A reply that holds an error line (a refusal the unit adds after the line's part) ends the run with status 32,
    # said on stderr with the error line; a line of Tab-joined command lines whose second is refused counts so too.
    ("a write refused with an error line", [], [
        ("accept",), ("type", "write " + PRESET), ("expect", "write " + PRESET),
        ("reply", PRESET + "\r\nerror preset_list_full\r\n")], PRESET + "\nerror preset_list_full\n",
     "the unit did not carry out all of the line: its reply holds error preset_list_full", 32),
    ("an upload's last chunk refused, then a line that holds nothing", [], [
        ("accept",), ("type", 'browse root\\app\tdwrite root\\nam_amp:{"index":1,"chunk":9,"value":"67"}'),
        ("expect", 'browse root\\app\r\ndwrite root\\nam_amp:{"index":1,"chunk":9,"value":"67"}'),
        ("reply", APP + 'dwrite root\\nam_amp:{"index":1,"chunk":-1}\r\nerror model_refused\r\n'),
        ("type", "read root\\app\\output\\vol"), ("expect", "read root\\app\\output\\vol"), ("reply", "\r\n")],
     APP + '\ndwrite root\\nam_amp:{"index":1,"chunk":-1}\nerror model_refused\n\n',
     ("the unit did not carry out all of the line: its reply holds error model_refused",
      "the unit's reply holds nothing for the line"), 32 + 16),
    # An upload's transfer that the unit gave up (another client's transfer, a swap or a move in the list meanwhile):
    # each chunk after it is refused the same way, and the client says once that the element was not stored, naming
    # the causes (a closed connection and a silence among them).
    ("an upload given up by the unit", [], [
        ("accept",), ("type", CHUNK % (10, 0) + "\t" + CHUNK % (10, 1)),
        ("expect", CHUNK % (10, 0) + "\r\n" + CHUNK % (10, 1)), ("reply", STATUS % (10, 1) + ABANDONED),
        ("type", CHUNK % (10, 2) + "\t" + CHUNK % (10, 3)), ("expect", CHUNK % (10, 2) + "\r\n" + CHUNK % (10, 3)),
        ("reply", ABANDONED + ABANDONED)],
     STATUS % (10, 1) + "\n" + (STATUS % (-1, -1) + "\nerror transfer_abandoned\n") * 3,
     "the element was not stored: the unit gave its transfer up (its own rename or delete, a chunk out of turn, a "
     "rename, delete, move or swap of its record meanwhile, the connection closed between two chunks, or a silence of "
     "more than 10 s between two chunks while another client began a transfer; the unit's log says what); it may be "
     "sent again, from its chunk 0", 32),
    # An upload refused while another client's transfer holds the list: its chunk 0 and every chunk after it are
    # answered list_busy; the client says once, in one line, that the element was not stored and when to send it
    # again, and ends with status 128 alone (not 32).
    ("an upload refused while another client's transfer holds the list", [], [
        ("accept",), ("type", CHUNK % (10, 0) + "\t" + CHUNK % (10, 1)),
        ("expect", CHUNK % (10, 0) + "\r\n" + CHUNK % (10, 1)), ("reply", BUSY + BUSY),
        ("type", CHUNK % (10, 2) + "\t" + CHUNK % (10, 3)), ("expect", CHUNK % (10, 2) + "\r\n" + CHUNK % (10, 3)),
        ("reply", BUSY + BUSY)],
     (STATUS % (-1, -1) + "\nerror list_busy\n") * 4,
     "the element was not stored: the list is taking another client's transfer (error list_busy); send it again in "
     "1 s, from its chunk 0", 128),
    # An image upload refused while another client's upload is under way: its start and its pieces are answered
    # "0" and upload_busy; the client says once that the image was not taken and when to send it again, status 128.
    ("an image upload refused while another client's upload is under way", [], [
        ("accept",), ("type", "supd 5000"), ("expect", "supd 5000"), ("reply", "0\r\nerror upload_busy\r\n"),
        ("type", "upd 00FF"), ("expect", "upd 00FF"), ("reply", "0\r\nerror upload_busy\r\n")],
     "0\nerror upload_busy\n" * 2,
     "the image was not taken: the unit is taking another client's upload (error upload_busy); send it again in 1 s, "
     "from its supd", 128),
    # A unit of an earlier version gives the status of no transfer alone.
    ("an upload given up by a unit that says no more than its status", [], [
        ("accept",), ("type", CHUNK % (10, 0) + "\t" + CHUNK % (10, 1)),
        ("expect", CHUNK % (10, 0) + "\r\n" + CHUNK % (10, 1)), ("reply", STATUS % (10, 1) + STATUS % (-1, -1))],
     STATUS % (10, 1) + "\n" + STATUS % (-1, -1) + "\n", "the element was not stored: the unit gave its transfer up",
     32),
    # An upload taken, a rename and a delete: status 0, nothing said.
    ("an upload taken, a rename and a delete", [], [
        ("accept",), ("type", CHUNK % (10, 0) + "\t" + CHUNK % (10, 1)),
        ("expect", CHUNK % (10, 0) + "\r\n" + CHUNK % (10, 1)), ("reply", STATUS % (10, 1) + STATUS % (10, -1)),
        ("type", CHUNK % (3, -1)), ("expect", CHUNK % (3, -1)), ("reply", STATUS % (3, -1))],
     STATUS % (10, 1) + "\n" + STATUS % (10, -1) + "\n" + STATUS % (3, -1) + "\n"),
    # A value that reads "error ..." is no error line.
    ("a value that begins with the word error", [], [
        ("accept",), ("type", 'write root\\sys\\wifi\\ssid:{"value":"error x"}'),
        ("expect", 'write root\\sys\\wifi\\ssid:{"value":"error x"}'),
        ("reply", 'root\\sys\\wifi\\ssid:{"value":"error x"}\r\n')],
     'root\\sys\\wifi\\ssid:{"value":"error x"}\n'),
    # An empty line (it keeps the connection open) asks for nothing: its reply is no news.
    ("an empty line, logged in", ["--password", "secret"], salt_read("token 0000000000000000 n\r\n" + PWD_JSON) + [
        ("accept",), ("expect", "\r\n"), ("reply", "token 1111111111111111 n\r\n"),
        ("type", ""), ("expect", login("secret", "1111111111111111", "")), ("reply", "token 2222222222222222 y\r\n")],
     "token 2222222222222222 y\n"),
    # A new connection that the unit closes before its reply (its slots and waiting places busy: it holds the
    # connection a second, then closes it) is made again at once, within the few seconds the unit keeps the
    # computer's place in its line; the client says so once, not at every try.
    ("a new connection closed before its reply", [], [
        ("accept",), ("type", "browse root\\app"), ("expect", "browse root\\app"), ("reset",), ("accept",),
        ("expect", "browse root\\app"), ("close",), ("accept",), ("expect", "browse root\\app"), ("reply", APP)],
     APP + "\n", "the unit closed a new connection before its reply"),
    ("a new connection closed before its token, logged in", ["--password", "secret"],
     salt_read("token 0000000000000000 n\r\n" + PWD_JSON) + [
        ("accept",), ("expect", "\r\n"), ("close",), ("accept",), ("expect", "\r\n"),
        ("reply", "token 1111111111111111 n\r\n"), ("type", "read root\\app"),
        ("expect", login("secret", "1111111111111111", "read root\\app")), ("reply", "token 2222222222222222 y\r\n" + APP)],
     "token 2222222222222222 y\n" + APP + "\n", "the unit closed a new connection before its reply"),
    # A connection that the unit reset while the client waited for a line is closed: the line goes out on a new one.
    ("a connection reset before the first line", [], [
        ("accept",), ("reset",), ("type", "browse root\\app"), ("accept",), ("expect", "browse root\\app"),
        ("reply", APP)], APP + "\n"),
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
        elif step[0] == "part":
            unit.conn.sendall(step[1].encode())
        elif step[0] == "close":
            unit.close()
        elif step[0] == "reset":
            unit.reset()
        elif step[0] == "closed":
            unit.closed_by_client()
        elif step[0] == "back":
            unit.back()
    return []


# The data folder of TCP clients: a client that took the serial cable by mistake would put its link there.
SCRATCH = tempfile.TemporaryDirectory()


def start_tcp_client(unit_address, options):
    # The lines typed and printed are UTF-8 whatever the test's locale, so that their bytes are the test's own.
    env = dict(os.environ, PYTHONIOENCODING="utf-8", QUINTARVELLO_DATA=os.path.join(SCRATCH.name, "run"))
    return subprocess.Popen([sys.executable, SCRIPT, "--tcp", unit_address] + options, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, encoding="utf-8", env=env,
                            preexec_fn=as_from_a_terminal)


def pause_case(options, steps, printed, said=(), status_expected=0, host="127.0.0.1"):
    """The stand-in closes a connection after a pause, as the unit does: the next line goes out on a new one. The
    client says nothing on stderr, or a line for each text that `said` gives (one or a tuple), beginning with it,
    and ends with status_expected: 0 when every line was sent and answered. The stand-in listens on `host`."""
    try:
        unit = StandIn(host)
    except OSError as error:
        if host != "::1" or error.errno not in (errno.EADDRNOTAVAIL, errno.EAFNOSUPPORT):
            raise
        print(f"note: this computer has no IPv6 loopback address ({error.strerror}): the case is not run")
        return []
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
    lines = err.splitlines()
    said = (said,) if isinstance(said, str) else said
    right_err = len(lines) == len(said) and all(line.startswith("remote-client: " + text)
                                                for line, text in zip(lines, said))
    if status != status_expected or out != printed or not right_err:
        problems.append(f"status {status}, printed {out!r}, stderr {err!r}; expected status {status_expected}, "
                        f"printed {printed!r}")
    return problems


def refused_port():
    """A port of this computer on which nothing listens (bound, so nothing else takes it while the case runs)."""
    held = socket.socket()
    held.bind(("127.0.0.1", 0))
    return held


# (name, options, steps, stdin text, exit status, what stderr says): the client ends with one line and no traceback.
ENDINGS = [
    # (name, options, steps, stdin text, exit status, the one line on stderr after "remote-client: ", a pattern)
    ("no unit listens", [], [], "browse root\n", 1, r"no unit listens on 127\.0\.0\.1:\d+ .*"),
    # The client says what it knows: the unit closed the connection, and no guess why. A request part of whose
    # reply came may have run: it is not sent again.
    ("the unit closes the connection within its reply", [],
     [("accept",), ("expect", "browse root"), ("part", APP[:20]), ("close",)],
     "browse root\n", 1, r"the unit closed the connection before its reply was whole"),
    ("no reply within --wait", ["--wait", "0.2"], [("accept",), ("expect", "browse root")], "browse root\n", 1,
     r"no reply within 0\.2 s \(--wait\)"),
    # A locked unit runs no write of the request: the client says so and why, goes on, and ends with status 8.
    ("a write refused for want of a login", [], [("accept",), ("expect", SSID), ("reply", "token 1234567890ABCDEF n\r\n")],
     SSID + "\n", 8, r"the request's writes did not run: not logged in \(give --password\)"),
    ("a write refused, the password wrong", ["--password", "wrong"],
     salt_read("token 0000000000000000 n\r\n" + PWD_JSON) + [
        ("accept",), ("expect", "\r\n"), ("reply", "token 1111111111111111 n\r\n"),
        ("expect", login("wrong", "1111111111111111", SSID)), ("reply", "token 2222222222222222 n\r\n")],
     SSID + "\n", 8, r"the request's writes did not run: not logged in \(the password given is not the unit's\)"),
    # The unit had no password when the client read the salt; one was set since (by another client).
    ("a write refused, a password set meanwhile", ["--password", "secret"], salt_read(PWD_NONE) + [
        ("accept",), ("expect", "\r\n"), ("reply", "\r\n"), ("expect", SSID),
        ("reply", "token 1111111111111111 n\r\n")],
     SSID + "\n", 8, r"the request's writes did not run: not logged in \(the unit has a password that it had not "
     r"when this client read its salt; the next line logs in\)"),
    # A locked unit runs only "browse" and "read": a dread gives nothing, and the client says that the login, not the
    # path, is what it wants.
    ("a dread refused for want of a login", [], [("accept",), ("expect", DREAD),
                                                 ("reply", "token 1234567890ABCDEF n\r\n")],
     DREAD + "\n", 8, r"the request's dread lines did not run: not logged in \(give --password\)"),
    ("a dread refused, the password wrong", ["--password", "wrong"],
     salt_read("token 0000000000000000 n\r\n" + PWD_JSON) + [
        ("accept",), ("expect", "\r\n"), ("reply", "token 1111111111111111 n\r\n"),
        ("expect", login("wrong", "1111111111111111", DREAD)), ("reply", "token 2222222222222222 n\r\n")],
     DREAD + "\n", 8, r"the request's dread lines did not run: not logged in \(the password given is not the unit's\)"),
    ("a browse, a write and a dread in one line, not logged in", [],
     [("accept",), ("expect", "browse root\\app\r\n" + SSID + "\r\n" + DREAD),
      ("reply", "token 1234567890ABCDEF n\r\n" + APP)],
     "browse root\\app\t" + SSID + "\t" + DREAD + "\n", 8,
     r"the request's writes and dread lines did not run: not logged in \(give --password\)"),
    # Wrong options: one line, no traceback.
    ("--tcp with a port that is no number", ["--tcp", "127.0.0.1:abc"], None, "", 2, r"argument --tcp.*'127\.0\.0\.1:abc'.*"),
    ("--tcp with port 0", ["--tcp", "127.0.0.1:0"], None, "", 2, r"argument --tcp.*"),
    ("--tcp with port 65536", ["--tcp", "127.0.0.1:65536"], None, "", 2, r"argument --tcp.*'127\.0\.0\.1:65536'.*"),
    ("--tcp=", ["--tcp="], None, "", 2, r"argument --tcp.*''.*"),
    ("--tcp with an IPv6 address and a port, no brackets", ["--tcp", "::1:80:x"], None, "", 2,
     r"argument --tcp.*\[ADDRESS\]:PORT.*"),
    ("--serial with --tcp", ["--serial"], None, "", 2, r"argument --serial: not allowed with argument --tcp.*"),
    ("--wait 0", ["--wait", "0"], None, "", 2, r"argument --wait: --wait takes a positive number of seconds, not '0'.*"),
    ("--wait -1", ["--wait", "-1"], None, "", 2, r"argument --wait: .* not '-1'.*"),
    ("--wait nan", ["--wait", "nan"], None, "", 2, r"argument --wait: .* not 'nan'.*"),
    ("--wait x", ["--wait", "x"], None, "", 2, r"argument --wait: .* not 'x'.*"),
]


def ending_case(options, steps, stdin_text, status_expected, says):
    unit = StandIn()
    held = None
    if steps is None:  # the client ends before it connects
        steps = []
        address = unit.address
    elif not steps:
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
    if (status != status_expected or len(lines) != 1 or "Traceback" in err or
            not re.fullmatch("remote-client: " + says, lines[0])):
        problems.append(f"status {status}, stderr {err!r}; expected status {status_expected} and one line with "
                        f"{says!r}")
    return problems


def output_closed():
    """The reader of the client's output goes before a reply is printed (a pipe into `head -c`): the client ends
    with one line and no traceback."""
    unit = StandIn()
    proc = start_tcp_client(unit.address, [])
    problems = []
    try:
        proc.stdin.write("browse root\n")
        proc.stdin.flush()
        unit.accept()
        unit.request()
        proc.stdout.close()
        unit.conn.sendall("\r\n".join([GATE] * 20000).encode() + b"\0")
        proc.stdin.close()
        proc.wait(timeout=EXIT_WAIT_S)
        err = proc.stderr.read()
        lines = err.splitlines()
        if proc.returncode != 1 or len(lines) != 1 or "Traceback" in err or "output was closed" not in err:
            problems.append(f"status {proc.returncode}, stderr {err!r}")
    except (OSError, EOFError) as error:
        problems.append(f"the stand-in unit: {error}")
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        problems.append(f"still running after {EXIT_WAIT_S} s")
    finally:
        proc.stderr.close()
        unit.shut()
    return problems


class FullQueue:
    """A listening socket on a loopback port of its own whose queue of new connections the test has filled: the
    kernel drops further handshakes, as it does for a unit whose queue is full. drain() empties it and takes the next
    connection (the client's) as a stand-in unit."""

    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 0), backlog=0)
        self.address = "127.0.0.1:%d" % self.server.getsockname()[1]
        self.fillers = []
        while len(self.fillers) < 32:  # the queue takes one or two for a backlog of 0
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex(self.server.getsockname())
            self.fillers.append(filler)
            if not select.select([], [filler], [], 1.0)[1]:
                return  # this one's handshake was dropped: the queue is full
        raise OSError("the queue of new connections does not fill")

    def drain(self):
        """Lets the fillers go and takes the client's connection (a StandIn on it); None when none comes."""
        ours = set()
        for filler in self.fillers:
            try:
                ours.add(filler.getsockname()[1])
            except OSError:
                pass
            filler.close()
        self.server.settimeout(EVENT_WAIT_S)
        unit = StandIn()
        while True:
            try:
                conn, peer = self.server.accept()
            except OSError:
                unit.shut()
                return None
            if peer[1] in ours:
                conn.close()
                continue
            unit.conn = conn
            conn.settimeout(EVENT_WAIT_S)
            return unit

    def shut(self):
        for filler in self.fillers:
            filler.close()
        self.server.close()


def handshake_bounded_by_wait():
    """--wait 2 with the unit's queue of new connections full (its handshakes dropped): the client gives the line up
    about 2 s after it started, with one line that says so and status 1, not after the kernel's two minutes of
    handshakes."""
    try:
        queue = FullQueue()
    except OSError as error:
        return [f"no stand-in unit with its queue full: {error}"]
    try:
        started = time.monotonic()
        proc = start_tcp_client(queue.address, ["--wait", "2"])
        result = finish(proc, "browse root\\app\n")
        took = time.monotonic() - started
    finally:
        queue.shut()
    if result is None:
        return [f"still running after {EXIT_WAIT_S} s"]
    status, out, err = result
    lines = err.splitlines()
    # A generous bound on "about a second" past the limit: the start of Python on a busy computer included.
    if (status != 1 or out != "" or len(lines) != 1 or "Traceback" in err or
            not lines[0].startswith("remote-client: no reply within 2 s (--wait)") or took > 2 + 8):
        return [f"status {status}, printed {out!r}, stderr {err!r}, ended after {took:.1f} s; expected status 1 "
                f"and one line, within about 2 s"]
    return []


def handshake_tried_again():
    """Without --wait, the unit's queue of new connections full: the client keeps trying its handshake and says so
    every 10 s; once the queue has room, its line is sent and answered."""
    try:
        queue = FullQueue()
    except OSError as error:
        return [f"no stand-in unit with its queue full: {error}"]
    proc = start_tcp_client(queue.address, [])
    problems = []
    unit = None
    try:
        proc.stdin.write("browse root\\app\n")
        proc.stdin.flush()
        note = []
        deadline = time.monotonic() + 10 + EVENT_WAIT_S
        while not note and time.monotonic() < deadline and proc.poll() is None:
            if select.select([proc.stderr], [], [], 1.0)[0]:
                line = proc.stderr.readline()
                if line.startswith("remote-client: the unit has not taken the connection after"):
                    note.append(line)
                elif line:
                    problems.append(f"said {line!r}")
        if not note:
            problems.append(f"no note of the handshake tried again within {10 + EVENT_WAIT_S} s")
        unit = queue.drain()
        if unit is None:
            problems.append("the client's connection did not come once the queue had room")
        else:
            got = unit.request()
            if got != "browse root\\app":
                problems.append(f"the unit got {got!r}")
            unit.conn.sendall(APP.encode() + b"\0")
    except (OSError, EOFError) as error:
        problems.append(f"the stand-in unit: {error}")
    finally:
        result = finish(proc)
        if unit is not None:
            unit.shut()
        queue.shut()
    if result is None:
        return problems + [f"still running after {EXIT_WAIT_S} s"]
    status, out, err = result
    if status != 0 or out != APP + "\n" or "Traceback" in err:
        problems.append(f"status {status}, printed {out!r}, stderr {err!r}")
    return problems


def tcp_cases():
    cases = [(name, lambda o=options, s=steps, p=printed, w=said: pause_case(o, s, p, *w))
             for name, options, steps, printed, *said in PAUSES]
    cases += [(name, lambda o=options, s=steps, t=text, x=status, w=says: ending_case(o, s, t, x, w))
              for name, options, steps, text, status, says in ENDINGS]
    cases.append(("the output closed", output_closed))
    cases.append(("--wait with the unit's queue of new connections full", handshake_bounded_by_wait))
    cases.append(("the unit's queue of new connections full, then room", handshake_tried_again))
    # --tcp [ADDRESS]:PORT reaches a unit on an IPv6 address.
    cases.append(("a unit on the IPv6 loopback address", lambda: pause_case(
        [], [("accept",), ("type", "browse root\\app"), ("expect", "browse root\\app"), ("reply", APP)], APP + "\n",
        host="::1")))
    failed = 0
    for name, case in cases:
        problems = case()
        for problem in problems:
            print(f"FAIL tcp, {name}: {problem}")
        failed += 1 if problems else 0
    return len(cases), failed


def built_unit_cases():
    """The client on the serial cable against the built unit (run by scripts/run-host.sh on a data folder of its
    own): while the client holds the cable its lock file names its process, its terminal (the link's target) and the
    descriptor it holds it under; the unit opens that terminal and answers; the client ends with status 0 and takes
    its link and lock file away."""
    build = os.path.abspath(os.environ.get("QV_BUILD_DIR", os.path.join(source, "build")))
    program = os.path.join(build, "app", "quintarvello")
    if not os.access(program, os.X_OK):
        print(f"FAIL built unit: no built program at {program} (build it first)")
        return 1, 1
    pid = os.getpid()
    address = "127.%d.%d.%d:18080" % (2 + (pid // 62500) % 250, 1 + (pid // 250) % 250, 1 + pid % 250)
    problems = []
    with tempfile.TemporaryDirectory() as folder:
        data = os.path.join(folder, "run")
        env = dict(os.environ, QUINTARVELLO_DATA=data, QUINTARVELLO_LISTEN=address)
        env.pop("QUINTARVELLO_AUDIO", None)
        log_path = os.path.join(folder, "unit.log")
        with open(log_path, "w") as log:
            unit = subprocess.Popen(["bash", os.path.join(source, "scripts", "run-host.sh"), build], env=env,
                                    stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            link = os.path.join(data, "dev", "ttyGS0")
            deadline = time.monotonic() + EXIT_WAIT_S
            served = None
            while served is None and time.monotonic() < deadline and unit.poll() is None:
                proc = start_client(folder, data)
                text = ""
                if wait_for(lambda: os.path.exists(link + ".lock") and os.path.lexists(link)):
                    with open(link + ".lock") as lock:
                        text = lock.read()
                    target = os.readlink(link)
                result = finish(proc, "browse root\\sys\\alias\n")
                if result is not None and result[0] == 0:
                    served = (result, text, proc.pid, target)
            if served is None:
                problems.append(f"the client was not served within {EXIT_WAIT_S} s; the unit's log ends: "
                                f"{open(log_path).read()[-1500:]!r}")
            else:
                (status, out, err), text, client_pid, target = served
                fields = text.split()
                if (len(fields) != 3 or fields[0] != str(client_pid) or fields[1] != target or
                        not fields[2].isdigit() or not text.endswith("\n")):
                    problems.append(f"the lock file held {text!r}: not \"{client_pid} {target} FD\"")
                if not out.startswith("root\\sys\\alias:{") or "Traceback" in err:
                    problems.append(f"printed {out!r}, stderr {err!r}")
                if os.path.lexists(link) or os.path.lexists(link + ".lock"):
                    problems.append("the link or the lock file is left behind")
        finally:
            os.killpg(unit.pid, signal.SIGTERM)
            try:
                unit.wait(EXIT_WAIT_S)
            except subprocess.TimeoutExpired:
                os.killpg(unit.pid, signal.SIGKILL)
                unit.wait()
            # Nothing the unit started writes in its folder when the folder is removed.
            built_unit.end_session(unit.pid)
    for problem in problems:
        print(f"FAIL built unit: {problem}")
    return 1, 1 if problems else 0


groups = sys.argv[1:] or ["lines", "wait", "serial", "tcp"]
total = failed = 0
for group in groups:
    count, wrong = {"lines": line_cases, "wait": wait_cases, "serial": serial_cases, "tcp": tcp_cases,
                     "unit": built_unit_cases}[group]()
    total += count
    failed += wrong
print(f"{total - failed} of {total} cases right")
sys.exit(1 if failed else 0)

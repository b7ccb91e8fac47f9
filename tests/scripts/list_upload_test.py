#!/usr/bin/env python3
"""The worked example of docs/protocol.md ("Loading a model or an impulse response") run as written against the
built unit (scripts/run-host.sh on a data folder of its own, serving on a loopback address of this process), with
cabinet files as they come (16-bit, 24-bit and 32-bit float WAV files, mono and stereo, 50 to 500 ms at 48 kHz):
its commands print what the page says and make the response of the file's first 2048 samples; a file at 44.1 kHz,
pasted after a good one in the same folder by a shell that goes on after a failing line, is refused with what to
do and no earlier response is sent for it. scripts/list-upload.py refuses each file it cannot send with one line and status 2.
The unit's log names the refused model and response with their reasons, the names show in the lists, and a model
whose last chunk was not sent shows no name. Nothing is left in the temporary folder. Exits non-zero on the first
wrong case."""
import gzip
import importlib.util
import json
import math
import os
import queue
import re
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

from built_unit import exchange, fail, own_loopback_address, source
import built_unit

DOC = os.path.join(source, "docs", "protocol.md")
# Bound of a command's wait: far above what a busy computer takes, so that a case fails instead of hanging.
COMMAND_S = 300


def doc_blocks():
    """The example's commands and the lines the page says they print: the two indented blocks after the line that
    introduces the example."""
    with open(DOC) as f:
        text = f.read()
    start = text.find("## Loading a model or an impulse response")
    if start < 0:
        fail("docs/protocol.md has no section \"Loading a model or an impulse response\"")
    blocks = re.findall(r"(?:^    .*\n)+", text[start:text.find("\n## ", start + 1)], re.M)
    if len(blocks) < 2:
        fail("the section's worked example (commands, then what they print) is missing")
    strip = lambda b: [line[4:] for line in b.rstrip("\n").split("\n")]
    return strip(blocks[0]), strip(blocks[1])


# Cabinet files at 48 kHz as they come: (what, milliseconds, sample form, channels, written by an editor that uses
# the extensible form and adds a chunk of its own, the file's size in bytes or None).
PCM16, PCM24, FLOAT32 = (1, 16), (1, 24), (3, 32)
CABINETS = [
    ("a 100 ms 16-bit file", 100, PCM16, 1, False, 9644),
    ("a 50 ms 16-bit file (shorter than 2048 samples)", 50, PCM16, 1, False, 4844),
    ("a 100 ms 24-bit file", 100, PCM24, 1, False, 14444),
    ("a 500 ms 32-bit float file", 500, FLOAT32, 1, False, 96044),
    ("a 200 ms 24-bit file in the extensible form", 200, PCM24, 1, True, None),
    ("a 100 ms 32-bit float file in the extensible form", 100, FLOAT32, 1, True, None),
    ("a 100 ms 16-bit stereo file", 100, PCM16, 2, False, 19244),
]


def write_cabinet_wav(path, ms=100, form=PCM16, channels=1, editor=False, rate=48000):
    """A cabinet response as a guitarist has one, written as a WAV file; the samples of its first channel as the
    floats they stand for."""
    n = rate * ms // 1000
    values = [0.9 * math.exp(-0.004 * i) * math.cos(0.3 * i) for i in range(n)]
    code, bits = form
    width = bits // 8
    if form == PCM16:
        ints = [int(round(v * 32767)) for v in values]
        samples = [i / 32768 for i in ints]
        encode = [i.to_bytes(2, "little", signed=True) for i in ints]
    elif form == PCM24:
        ints = [int(round(v * 8388607)) for v in values]
        samples = [i / 8388608 for i in ints]
        encode = [i.to_bytes(3, "little", signed=True) for i in ints]
    else:
        encode = [struct.pack("<f", v) for v in values]
        samples = [struct.unpack("<f", e)[0] for e in encode]
    # The other channel holds another response: only the first is taken.
    frames = b"".join(e + b"\x11" * width * (channels - 1) for e in encode)
    block = channels * width
    fmt = struct.pack("<HHIIHH", code, channels, rate, rate * block, block, bits)
    extra = b""
    if editor:
        fmt = struct.pack("<HHIIHHHHI", 0xFFFE, channels, rate, rate * block, block, bits, 22, bits, 4)
        fmt += struct.pack("<H", code) + b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
        # A chunk the reader passes over, of an odd size with its pad byte.
        extra = b"LIST" + struct.pack("<I", 5) + b"INFOx\0"
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + extra + b"data" + struct.pack("<I", len(frames))
    body += frames
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)
    return samples


def load_list_upload():
    """scripts/list-upload.py as a module (no bytecode left in the checkout)."""
    sys.dont_write_bytecode = True
    info = importlib.util.spec_from_file_location("list_upload", os.path.join(source, "scripts", "list-upload.py"))
    module = importlib.util.module_from_spec(info)
    info.loader.exec_module(module)
    return module


def run_example(script, work, env, printed, what, log_path):
    """The example's commands, as the page gives them, on the cab.wav in work: they print what the page says;
    returns the client's stderr."""
    run = subprocess.run(["bash", "-e", "-c", script], cwd=work, env=env, capture_output=True, text=True,
                         timeout=COMMAND_S)
    got = run.stdout.rstrip("\n").split("\n")
    if run.returncode != 0 or got != printed:
        fail("%s: the example printed %r (status %d, stderr %r); the page says %r" %
             (what, got, run.returncode, run.stderr[-2000:], printed), log_path)
    return run.stderr


def refusals(work, data_dir):
    """scripts/list-upload.py with a file it cannot send: one line on stderr that says why, nothing printed,
    status 2."""
    model = os.path.join(source, "tests", "data", "nam", "wavenet-nano.nam")
    with open(model, "rb") as f, open(os.path.join(work, "nano.nam.gz"), "wb") as out:
        out.write(gzip.compress(f.read()))
    says_file = lambda path, why: "%s: %s" % (path, why)
    cases = [
        # (list, name, file, what stderr says after "list-upload.py: error: ")
        ("amp", "X", "missing.nam", says_file("missing.nam", "there is no such file")),
        ("ir", "X", "missing.f32", says_file("missing.f32", "there is no such file")),
        ("amp", "X", data_dir, says_file(data_dir, "it is a folder, not a file")),
        ("amp", "X", "nano.nam.gz", says_file("nano.nam.gz", "it is a gzip file, send the .nam itself")),
        ("drive", "X", "nano.nam.gz", says_file("nano.nam.gz", "it is a gzip file, send the .nam itself")),
        ("ir", "X", "cab.wav", says_file("cab.wav", "it is a WAV file; a response is sent as raw 32-bit float samples")),
        ("ir", "X", model, says_file(model, "it is 11107 bytes: a response is whole 32-bit float samples")),
        # A name the list refuses is the name's fault, not the file's, with a good file as with a bad one.
        ("amp", "", model, "the name '' is refused: it is empty"),
        ("amp", "tab\there", model, "the name 'tab\\there' is refused: it holds a control character"),
        ("drive", "n" * 64, model, "the name '%s' is refused: it is 64 bytes, and a name holds at most 63" % ("n" * 64)),
        ("ir", '""', "cab.wav", "the name '\"\"' is refused: it holds nothing but double quotes, which a name never "
         "shows"),
    ]
    for name, title, path, says in cases:
        run = subprocess.run([sys.executable, os.path.join(source, "scripts", "list-upload.py"), name, "3", title, path],
                             cwd=work, capture_output=True, text=True, timeout=COMMAND_S)
        last = run.stderr.rstrip("\n").split("\n")[-1]
        if (run.returncode != 2 or run.stdout or "Traceback" in run.stderr or
                not last.startswith("list-upload.py: error: " + says)):
            fail("list-upload.py %s %r with %s: status %d, printed %r, stderr %r; expected status 2 and %r" %
                 (name, title, path, run.returncode, run.stdout[:200], run.stderr[-1000:], says))
    # A name of 64 bytes whose double quote the unit does not show is sent as given.
    run = subprocess.run([sys.executable, os.path.join(source, "scripts", "list-upload.py"), "amp", "3",
                          '12"' + "q" * 61, model], cwd=work, capture_output=True, text=True, timeout=COMMAND_S)
    if run.returncode != 0 or ("313222" + "71" * 61) not in run.stdout:
        fail("list-upload.py with a name of 64 bytes, one a double quote: status %d, stderr %r" %
             (run.returncode, run.stderr[-1000:]))


class Client:
    """scripts/remote-client.py run as a script runs it (list-upload.py's lines piped in), given one line at a time:
    each waits for the reply lines of its command lines."""

    def __init__(self, address, env):
        self.proc = subprocess.Popen([sys.executable, os.path.join(source, "scripts", "remote-client.py"), "--tcp",
                                      address], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env)
        self.lines = queue.Queue()
        self.printed = []
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answered = 0
        while answered < line.count("\t") + 1:
            try:
                got = self.lines.get(timeout=COMMAND_S)
            except queue.Empty:
                got = None
            if got is None:
                return False
            self.printed.append(got)
            answered += got.startswith("dwrite ")
        return True

    def finish(self):
        """(exit status, the lines of stderr)."""
        self.proc.stdin.close()
        status = self.proc.wait(timeout=COMMAND_S)
        return status, self.proc.stderr.read().splitlines()


def stored_models(address):
    """Each element of root\\nam_amp: {name: (position, the gzip image's hex that dread gives)}."""
    browse = exchange(address, "browse root\\nam_amp") or ""
    names = json.loads(browse[browse.index(":") + 1:browse.index("\r\n") if "\r\n" in browse else None])["value"]
    out = {}
    for position, name in enumerate(names):
        if not name:
            continue
        first = exchange(address, 'dread root\\nam_amp:{"index":%d,"chunk":1}' % position) or ""
        size = int(re.search(r'"size":(\d+),', first).group(1))
        reply = exchange(address, "\r\n".join('dread root\\nam_amp:{"index":%d,"chunk":%d}' % (position, k)
                                               for k in range(1, (size + 1023) // 1024 + 1))) or ""
        out[name] = (position, "".join(re.findall(r'"value":"([0-9a-f]*)"', reply)))
    return out


def abandoned_uploads(address, env, log_path):
    """Uploads as scripts run them (list-upload.py piped into remote-client.py, a model of two requests), the unit
    giving one up: another client's swap or move between a transfer's requests. Each client given up ends with
    status 32 and one line on stderr; every stored model keeps its bytes, at the position the other client's change
    put it. Another client's rename of another position between them leaves the transfer alone: it ends with 0 and is
    stored. An upload alone ends with 0."""
    lite = os.path.join(source, "tests", "data", "nam", "wavenet-lite.nam")

    def upload_lines(index, name):
        run = subprocess.run([sys.executable, os.path.join(source, "scripts", "list-upload.py"), "amp", str(index),
                              name, lite], capture_output=True, text=True, timeout=COMMAND_S)
        lines = run.stdout.splitlines()
        if run.returncode != 0 or len(lines) != 2:
            fail("list-upload.py gave %d requests for %s (status %d), not 2" % (len(lines), lite, run.returncode))
        return lines

    before = stored_models(address)
    if len(before) < 2:
        fail("root\\nam_amp holds %r: two models are needed" % sorted(before))
    first, second = sorted(before, key=lambda name: before[name][0])[:2]
    p0, p1 = before[first][0], before[second][0]
    rename = lambda position, name: 'dwrite root\\nam_amp:{"index":%d,"chunk":-1,"value":"%s"}' % (
        position, name.encode().ljust(128, b"\0").hex())
    cases = [
        # (what, the steps: ("a"|"b", request k) or ("other", a request), after: {name: position}, the requests
        # that put the list back)
        ("another client's rename of another position between two requests",
         [("a", 0), ("other", rename(p1, "Renamed")), ("a", 1)], {"Renamed": p1, "Lite A": 12},
         [rename(p1, second), rename(12, "")]),
        ("a swap into the empty position between two requests",
         [("a", 0), ("other", 'dswap root\\nam_amp:{"index":%d,"index2":12}' % p0), ("a", 1)], {first: 12},
         ['dswap root\\nam_amp:{"index":%d,"index2":12}' % p0]),
        ("a move between two requests",
         [("a", 0), ("other", 'dmove root\\nam_amp:{"index":%d,"index2":12}' % p0), ("a", 1)],
         {first: 12, second: p1 - 1}, ['dmove root\\nam_amp:{"index":12,"index2":%d}' % p0]),
    ]
    for what, steps, moved, back in cases:
        lines = {"a": upload_lines(12, "Lite A"), "b": upload_lines(13, "Lite B")}
        clients = {}
        for who, step in steps:
            if who == "other":
                if not (exchange(address, step) or "").startswith(step.split(":{")[0]):
                    fail("%s: %r was not taken" % (what, step), log_path)
                continue
            client = clients.setdefault(who, Client(address, env))
            if not client.send(lines[who][step]):
                fail("%s: client %s printed %r and no more" % (what, who, client.printed[-3:]), log_path)
        for who, client in clients.items():
            status, said = client.finish()
            if "Lite A" in moved:
                if status != 0 or said:
                    fail("%s: client %s ended with status %d, stderr %r; expected 0 and nothing said" % (
                        what, who, status, said), log_path)
                continue
            if status != 32 or len(said) != 1 or not said[0].startswith(
                    "remote-client: the element was not stored: ") or "may be sent again" not in said[0]:
                fail("%s: client %s ended with status %d, stderr %r; expected 32 and one line that the element was "
                     "not stored" % (what, who, status, said), log_path)
        after = stored_models(address)
        wanted = {({"Renamed": second}.get(name, name)): data for name, (_, data) in after.items()
                  if name != "Lite A"}
        if wanted != {name: data for name, (_, data) in before.items()}:
            fail("%s: the models stored are %r, not %r" % (what, sorted(after), sorted(before)), log_path)
        for name, (position, _) in after.items():
            if position != moved.get(name, before.get(name, (position,))[0]):
                fail("%s: %s stands at position %d" % (what, name, position), log_path)
        for request in back:
            exchange(address, request)
        if stored_models(address) != before:
            fail("%s: the list was not put back" % what, log_path)
    line = "ERROR (NodeList): Transfer of Lite A to root\\nam_amp position 12 abandoned at chunk"
    if line not in built_unit.logged(log_path, [line]):
        fail("the unit's log does not say what gave the upload up", log_path)
    # An upload alone is taken: status 0, nothing said.
    client = Client(address, env)
    for line in upload_lines(12, "Lite A"):
        client.send(line)
    status, said = client.finish()
    if status != 0 or said or client.printed[-1] != 'dwrite root\\nam_amp:{"index":12,"chunk":-1}':
        fail("an upload alone ended with status %d, stderr %r, last line %r" % (status, said, client.printed[-1:]),
             log_path)
    if "Lite A" not in stored_models(address):
        fail("an upload alone was not stored", log_path)


def model_at(address, position):
    """(the name at the position of root\\nam_amp, the model it holds: the unit's image gunzipped, up to its first zero
    byte)."""
    browse = exchange(address, "browse root\\nam_amp") or ""
    names = json.loads(browse[browse.index(":") + 1:browse.index("\r\n") if "\r\n" in browse else None])["value"]
    first = exchange(address, 'dread root\\nam_amp:{"index":%d,"chunk":1}' % position) or ""
    size = re.search(r'"size":(\d+),', first)
    if not names[position] or size is None:
        return names[position], b""
    size = int(size.group(1))
    reply = exchange(address, "\r\n".join('dread root\\nam_amp:{"index":%d,"chunk":%d}' % (position, k)
                                           for k in range(1, (size + 1023) // 1024 + 1))) or ""
    image = bytes.fromhex("".join(re.findall(r'"value":"([0-9a-f]*)"', reply)))
    try:
        return names[position], gzip.decompress(image[:size]).split(b"\0", 1)[0]
    except (OSError, EOFError):
        return names[position], b"(no gzip image)"


def uploads_at_once(address, env, log_path):
    """Two of the project's `list-upload.py | remote-client.py` pipelines into one position at once: the second
    begins while the first is between its two requests (the test holds the first's pipe there), is told list_busy
    and ends with status 128 and one line; the first goes on and is stored, and the second, run again after a
    second as the documents say, is stored: each position's name and bytes are judged after each. Then a client
    killed between its requests and its pipeline run again: stored at once, and no log line names another client."""
    py = shlex.quote(sys.executable)
    files = {"Lite A": os.path.join(source, "tests", "data", "nam", "wavenet-lite.nam"),
             "Nano B": os.path.join(source, "tests", "data", "nam", "wavenet-nano.nam")}
    models = {}
    for name, path in files.items():
        with open(path, "rb") as f:
            models[name] = f.read()

    def lines_of(name):
        run = subprocess.run([sys.executable, os.path.join(source, "scripts", "list-upload.py"), "amp", "12", name,
                              files[name]], capture_output=True, text=True, timeout=COMMAND_S)
        lines = run.stdout.splitlines()
        if run.returncode != 0 or len(lines) < 2:
            fail("list-upload.py gave %d requests for %s (status %d), not 2 or more" % (len(lines), name,
                                                                                     run.returncode))
        return lines

    def pipeline(name):
        """The pipeline as a person runs it: (its status, the lines of its stderr)."""
        command = "%s scripts/list-upload.py amp 12 %s %s | %s scripts/remote-client.py --tcp %s" % (
            py, shlex.quote(name), shlex.quote(files[name]), py, shlex.quote(address))
        run = subprocess.run(["bash", "-c", command], cwd=source, env=env, capture_output=True, text=True,
                             timeout=COMMAND_S)
        return run.returncode, run.stderr.splitlines()

    def judge(what, name):
        got_name, got = model_at(address, 12)
        if got_name != name or got != models[name]:
            fail("%s: position 12 holds %r (%d bytes%s), not %s" % (what, got_name, len(got), ", its own" if got ==
                 models.get(got_name) else "", name), log_path)

    first = Client(address, env)
    lines = lines_of("Lite A")
    if not first.send(lines[0]):
        fail("the first pipeline printed %r and no more" % first.printed[-3:], log_path)
    # The second pipeline, whole, while the first is between its requests.
    status, said = pipeline("Nano B")
    if status != 128 or len(said) != 1 or not said[0].startswith(
            "remote-client: the element was not stored: the list is taking another client's transfer (error "
            "list_busy); send it again in 1 s"):
        fail("the second pipeline, begun while the first held the list, ended with status %d, stderr %r; expected "
             "128 and one line that the list is busy" % (status, said), log_path)
    for line in lines[1:]:
        if not first.send(line):
            fail("the first pipeline printed %r and no more" % first.printed[-3:], log_path)
    status, said = first.finish()
    if status != 0 or said:
        fail("the first pipeline ended with status %d, stderr %r" % (status, said), log_path)
    judge("the first pipeline stored", "Lite A")
    # Sent again as the documents say: after a second, until it ends with 0.
    for tries in range(1, 6):
        time.sleep(1)
        status, said = pipeline("Nano B")
        if status != 128:
            break
    if status != 0 or said or tries > 1:
        fail("the second pipeline sent again ended with status %d after %d tries, stderr %r" % (status, tries, said),
             log_path)
    judge("the second pipeline sent again", "Nano B")
    line = ("ERROR (NodeList): Transfer of Nano B to root\\nam_amp position 12 refused: the list is taking another "
            "client's transfer")
    if line not in built_unit.logged(log_path, [line]):
        fail("the unit's log does not say why the second upload was refused", log_path)

    # A client killed between its requests; the pipeline run again is stored at once.
    killed = Client(address, env)
    if not killed.send(lines_of("Lite A")[0]):
        fail("the client to be killed printed %r and no more" % killed.printed[-3:], log_path)
    logged = os.path.getsize(log_path)
    killed.proc.kill()
    killed.proc.wait(timeout=COMMAND_S)
    status, said = pipeline("Lite A")
    if status != 0 or said:
        fail("an upload sent again after its client was killed ended with status %d, stderr %r" % (status, said),
             log_path)
    judge("an upload sent again after its client was killed", "Lite A")
    since = built_unit.logged(log_path, ["Transfer to root\\nam_amp position 12 given up at its chunk"], logged)
    if "Transfer to root\\nam_amp position 12 given up at its chunk" not in since or "another" in since:
        fail("after the kill the unit's log says %r" % since[-2000:], log_path)


def main():
    commands, printed = doc_blocks()
    built_unit.program_or_fail()
    address = own_loopback_address()
    data = tempfile.mkdtemp(prefix="qv-list-upload-")
    work = tempfile.mkdtemp(prefix="qv-list-upload-work-")
    # The unit's log goes with the work folder.
    log_path = os.path.join(work, "unit.log")
    unit = None
    try:
        # The example runs from a checkout: its scripts and test data, and cab.wav beside them.
        for entry in ("scripts", "tests"):
            os.symlink(os.path.join(source, entry), os.path.join(work, entry))
        unit, env = built_unit.start(data, address, log_path)
        write_cabinet_wav(os.path.join(work, "cab.wav"))
        refusals(work, data)

        # The application (not the launcher's recovery mode) serves the lists.
        built_unit.wait_served(unit, address, log_path, "root\\nam_amp")

        # The commands as the page gives them, the client pointed at this unit, with each cabinet file.
        script = "\n".join(commands).replace("scripts/remote-client.py", "scripts/remote-client.py --tcp " + address)
        for what, ms, form, channels, editor, size in CABINETS:
            wav = os.path.join(work, "cab.wav")
            samples = write_cabinet_wav(wav, ms, form, channels, editor)
            if size is not None and os.path.getsize(wav) != size:
                fail("%s: the fixture is %d bytes, not %d" % (what, os.path.getsize(wav), size))
            said = run_example(script, work, env, printed, what, log_path)
            if (channels > 1) != ("the first (left) is taken" in said):
                fail("%s: the Python lines said %r" % (what, said))
            # cab.f32 holds the WAV file's first 2048 samples (of its first channel) as floats.
            with open(os.path.join(work, "cab.f32"), "rb") as f:
                raw = f.read()
            wanted = samples[:2048]
            if len(raw) != 4 * len(wanted):
                fail("%s: cab.f32 holds %d bytes, not %d samples" % (what, len(raw), len(wanted)))
            floats = struct.unpack("<%df" % len(wanted), raw)
            if any(abs(a - b) > 1e-7 for a, b in zip(floats, wanted)):
                fail("%s: cab.f32 does not hold the samples of cab.wav" % what)

        # Then a file at 44.1 kHz, in the same folder, its lines pasted as a person pastes them (a shell that goes on
        # after a line that fails): the Python lines say what to do, and the next line sends no earlier cab.f32, so
        # nothing prints that the response was stored.
        write_cabinet_wav(os.path.join(work, "cab.wav"), rate=44100)
        run = subprocess.run(["bash", "-c", script], cwd=work, env=env, capture_output=True, text=True,
                             timeout=COMMAND_S)
        got = run.stdout.rstrip("\n").split("\n")
        wanted = [line for line in printed if not line.startswith("dwrite root\\ir_list:")]
        if (got != wanted or "Traceback" in run.stderr or os.path.exists(os.path.join(work, "cab.f32")) or
                "cab.wav is at 44100 Hz: resample it to 48000 Hz" not in run.stderr or
                "cab.f32: there is no such file" not in run.stderr):
            fail("a 44.1 kHz file pasted after a good one: the lines printed %r (the page's lines but the response's "
                 "are %r), stderr %r" % (got, wanted, run.stderr[-2000:]), log_path)

        # The unit still refuses a WAV file sent as a response some other way (list-upload.py sends none), with
        # its reason in the log.
        small = os.path.join(work, "small.wav")
        write_cabinet_wav(small, 40)  # 1920 samples: a WAV file that the list could hold
        with open(small, "rb") as f:
            lines = load_list_upload().element_lines("root\\ir_list", 1, "Wav Cab", f.read(), False, 8192)
        reply = exchange(address, "\r\n".join(lines)) or ""
        if not reply.endswith('dwrite root\\ir_list:{"index":1,"chunk":-1}\r\nerror ir_refused\r\n'):
            fail("a WAV file sent as a response was answered %r" % reply[-200:], log_path)

        # The log names what was refused and why; the good ones are not named.
        refused = ("ERROR (NamPlayer): Model Junk (root\\nam_amp position 1) cannot be loaded: model file is not "
                   "valid JSON",
                   "ERROR (IrLoader): Impulse response Wav Cab (root\\ir_list position 1) is a WAV file, not 2048 "
                   "raw 32-bit float samples at 48 kHz; it is not played")
        log_text = built_unit.logged(log_path, refused)
        for line in refused:
            if line not in log_text:
                fail("the unit's log lacks %r" % line, log_path)
        if "Model Nano" in log_text or "Impulse response My Cab" in log_text:
            fail("a good model or response is named as refused", log_path)

        # The names show; a model whose last chunk was not sent shows none.
        amp = exchange(address, "browse root\\nam_amp") or ""
        if '"value":["Nano","Junk",""' not in amp:
            fail("root\\nam_amp shows %r" % amp[:200], log_path)
        if '"value":["My Cab","Wav Cab",""' not in (exchange(address, "browse root\\ir_list") or ""):
            fail("root\\ir_list does not show the two responses", log_path)
        upload = subprocess.run([sys.executable, os.path.join(source, "scripts", "list-upload.py"), "amp", "2",
                                 "Partial", os.path.join(source, "tests", "data", "nam", "wavenet-lite.nam")],
                                capture_output=True, text=True, timeout=COMMAND_S)
        first = upload.stdout.split("\n")[0].split("\t")
        if upload.returncode != 0 or len(first) < 3:
            fail("list-upload.py gave no request of several lines: %r" % upload.stderr)
        reply = exchange(address, "\r\n".join(first[:-1]))  # every chunk but the last of that request
        expected = "".join('dwrite root\\nam_amp:{"index":2,"chunk":%d}' % k for k in range(1, len(first)))
        if reply != expected:
            fail("the chunks answered %r, not %r" % (reply, expected), log_path)
        if '"value":["Nano","Junk","",' not in (exchange(address, "browse root\\nam_amp") or ""):
            fail("a model shows before its last chunk came", log_path)

        # dread of a model gives the whole slot: a gzip image that the unit made (its length is "size") of the model
        # padded with zero bytes to 1 MiB, then zero bytes to the slot's end.
        with open(os.path.join(source, "tests", "data", "nam", "wavenet-nano.nam"), "rb") as f:
            model = f.read()
        first = exchange(address, 'dread root\\nam_amp:{"index":0,"chunk":1}') or ""
        size = re.search(r'"size":(\d+),', first)
        size = int(size.group(1)) if size else 0
        chunks = range(1, (size + 1023) // 1024 + 1)
        reply = exchange(address, "\r\n".join('dread root\\nam_amp:{"index":0,"chunk":%d}' % k for k in chunks)) or ""
        image = bytes.fromhex("".join(re.findall(r'"value":"([0-9a-f]*)"', reply)))
        try:
            read_back = gzip.decompress(image[:size])
        except (OSError, EOFError):
            read_back = None
        last = exchange(address, 'dread root\\nam_amp:{"index":0,"chunk":1024}') or ""
        if (read_back != model.ljust(1048576, b"\0") or image[size:] != bytes(len(image) - size) or
                '"chunk":1024,"value":"%s"}' % ("00" * 1024) not in last):
            fail("dread of the model gave %r ... %r: not its gzip image of %d bytes, then zero bytes" %
                 (first[:120], last[:120], size), log_path)
        # A preset that named a model renamed since keeps the block's selection when recalled, and the log says so.
        for request, wanted in (('write root\\app\\amp\\model:{"value":"Nano"}', None),
                                ('write root\\app\\preset:{"value":"With Nano","save":"save"}', None),
                                ('write root\\app\\amp\\model:{"value":"Junk"}', None),
                                ('dwrite root\\nam_amp:{"index":0,"chunk":-1,"value":"%s"}' %
                                 b"Nano 2".ljust(128, b"\0").hex(), 'dwrite root\\nam_amp:{"index":0,"chunk":-1}'),
                                ('write root\\app\\preset:{"value":"With Nano"}', None),
                                ("read root\\app\\amp\\model", 'root\\app\\amp\\model:{"value":"Junk"}')):
            reply = exchange(address, request) or ""
            if wanted is not None and not reply.startswith(wanted):
                fail("%r was answered %r, not %r" % (request, reply, wanted), log_path)
        end = time.monotonic() + COMMAND_S
        line = "ERROR (NodeParList): Value 'Nano' not found in list 'root\\nam_amp' (type=nam)"
        while line not in open(log_path, errors="replace").read():
            if time.monotonic() > end:
                fail("the unit's log lacks %r" % line, log_path)
            time.sleep(0.2)
        abandoned_uploads(address, env, log_path)
        uploads_at_once(address, env, log_path)
        print("the worked example printed what docs/protocol.md says with %d cabinet files; refusals named in the "
              "log; uploads given up said; two pipelines at once both stored, the second sent again once" % len(CABINETS))
        return 0
    finally:
        built_unit.stop(unit)
        shutil.rmtree(data, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

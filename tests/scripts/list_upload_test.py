#!/usr/bin/env python3
"""The worked example of docs/protocol.md ("Loading a model or an impulse response") run as written against the
built unit (scripts/run-host.sh on a data folder of its own, serving on a loopback address of this process): its
commands print what the page says, the unit's log names the refused model and response with their reasons, the
names show in the lists, and a model whose last chunk was not sent shows no name. Exits non-zero on the first
wrong case."""
import math
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import wave

source = os.path.abspath(os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")))
build = os.path.abspath(os.environ.get("QV_BUILD_DIR", os.path.join(source, "build")))
DOC = os.path.join(source, "docs", "protocol.md")
# Bounds of the waits: far above what a busy computer takes, so that a case fails instead of hanging.
START_S = 180
COMMAND_S = 300


def fail(message, log_path=None):
    print("FAIL: " + message)
    if log_path and os.path.exists(log_path):
        with open(log_path, errors="replace") as f:
            print("--- the unit's log (end) ---\n" + f.read()[-6000:])
    sys.exit(1)


def own_loopback_address():
    """A loopback address of this process's own, so that parallel runs never share the unit's fixed port."""
    pid = os.getpid()
    return "127.%d.%d.%d" % (2 + (pid // 62500) % 250, 1 + (pid // 250) % 250, 1 + pid % 250)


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


def write_cabinet_wav(path):
    """A cabinet response as a guitarist has one: 2000 samples of 16-bit mono at 48 kHz."""
    samples = [int(round(30000 * math.exp(-0.004 * i) * math.cos(0.3 * i))) for i in range(2000)]
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(struct.pack("<%dh" % len(samples), *samples))
    return samples


def exchange(address, request):
    """One request on a connection of its own and its reply (None when the unit is not there)."""
    try:
        with socket.create_connection((address, 8080), timeout=30) as s:
            s.sendall(request.encode() + b"\0")
            reply = b""
            while b"\0" not in reply:
                data = s.recv(65536)
                if not data:
                    return None
                reply += data
            return reply.partition(b"\0")[0].decode("utf-8", "replace")
    except OSError:
        return None


def main():
    commands, printed = doc_blocks()
    program = os.path.join(build, "app", "quintarvello")
    if not os.access(program, os.X_OK):
        fail("no built program at %s (build it first)" % program)
    address = own_loopback_address()
    data = tempfile.mkdtemp(prefix="qv-list-upload-")
    work = tempfile.mkdtemp(prefix="qv-list-upload-work-")
    log_path = os.path.join(data, "..", os.path.basename(data) + ".log")
    unit = None
    try:
        # The example runs from a checkout: its scripts and test data, and cab.wav beside them.
        for entry in ("scripts", "tests"):
            os.symlink(os.path.join(source, entry), os.path.join(work, entry))
        samples = write_cabinet_wav(os.path.join(work, "cab.wav"))
        env = dict(os.environ, QUINTARVELLO_DATA=data, QUINTARVELLO_LISTEN=address)
        env.pop("QUINTARVELLO_AUDIO", None)
        with open(log_path, "w") as log:
            unit = subprocess.Popen(["bash", os.path.join(source, "scripts", "run-host.sh"), build], env=env,
                                    stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        # The application (not the launcher's recovery mode) serves the lists.
        end = time.monotonic() + START_S
        while "nam_amp:" not in (exchange(address, "browse root\\nam_amp") or ""):
            if unit.poll() is not None:
                fail("the unit ended with status %d" % unit.returncode, log_path)
            if time.monotonic() > end:
                fail("the unit did not serve root\\nam_amp within %d s on %s" % (START_S, address), log_path)
            time.sleep(0.2)

        # The commands as the page gives them, the client pointed at this unit.
        script = "\n".join(commands).replace("scripts/remote-client.py", "scripts/remote-client.py --tcp " + address)
        run = subprocess.run(["bash", "-e", "-c", script], cwd=work, env=env, capture_output=True, text=True,
                             timeout=COMMAND_S)
        got = run.stdout.rstrip("\n").split("\n")
        if run.returncode != 0 or got != printed:
            fail("the example printed %r (status %d, stderr %r); the page says %r" %
                 (got, run.returncode, run.stderr[-2000:], printed), log_path)

        # cab.f32 holds the WAV file's samples as floats.
        with open(os.path.join(work, "cab.f32"), "rb") as f:
            floats = struct.unpack("<2000f", f.read())
        if any(abs(a - b / 32768) > 1e-7 for a, b in zip(floats, samples)):
            fail("cab.f32 does not hold the samples of cab.wav")

        # The log names what was refused and why; the good ones are not named.
        with open(log_path, errors="replace") as f:
            log_text = f.read()
        for line in ("ERROR (NamPlayer): Model Junk (root\\nam_amp position 1) cannot be loaded: model file is not "
                     "valid JSON",
                     "ERROR (IrLoader): Impulse response Wav Cab (root\\ir_list position 1) is a WAV file, not 2048 "
                     "raw 32-bit float samples at 48 kHz; it is not played"):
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
        print("the worked example printed what docs/protocol.md says; refusals named in the log")
        return 0
    finally:
        if unit is not None and unit.poll() is None:
            os.killpg(unit.pid, signal.SIGKILL)
            unit.wait(timeout=60)
        shutil.rmtree(data, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)
        if os.path.exists(log_path):
            os.remove(log_path)


if __name__ == "__main__":
    sys.exit(main())

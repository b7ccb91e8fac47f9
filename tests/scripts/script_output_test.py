#!/usr/bin/env python3
"""The project's scripts whose output goes into a pipe whose reader has ended (`| head`, a client that stopped): each
ends with status 1 and one line on standard error that says so, never a traceback. No unit runs. Exits non-zero on
the first wrong case."""
import os
import subprocess
import sys
import tempfile

from built_unit import own_loopback_address

source = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
# Bound of a script's run: far above what a busy computer takes, so that a case fails instead of hanging.
RUN_S = 300


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def script(name, *args):
    return [sys.executable, os.path.join(source, "scripts", name)] + list(args)


def into_ended_reader(command):
    """Runs `command` with its output into a pipe whose reader has ended; its status and what it said on standard
    error."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    with tempfile.TemporaryFile() as said:
        try:
            run = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=write_end,
                                 stderr=said, timeout=RUN_S)
        finally:
            os.close(write_end)
        said.seek(0)
        return run.returncode, said.read().decode(errors="replace")


def into_client_without_unit(command):
    """Runs `command` into scripts/remote-client.py pointed at an address where no unit listens: the client ends
    with its own line, and the script finds no reader. The script's status and what it said on standard error."""
    with tempfile.TemporaryFile() as said:
        upload = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=said)
        client = subprocess.run(script("remote-client.py", "--tcp", own_loopback_address() + ":8080"), stdin=upload.stdout,
                                capture_output=True, text=True, timeout=RUN_S)
        upload.stdout.close()
        try:
            upload.wait(timeout=RUN_S)
        except subprocess.TimeoutExpired:
            upload.kill()
            upload.wait(timeout=30)
            fail("%s went on %d s after its client had ended" % (command[1], RUN_S))
        if client.returncode == 0 or "no unit listens" not in client.stderr:
            fail("the client without a unit: status %d, said %r" % (client.returncode, client.stderr))
        said.seek(0)
        return upload.returncode, said.read().decode(errors="replace")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        # A model of 1 MB whose requests (2 MB) far exceed what a pipe holds, and a response of 2048 samples.
        model = os.path.join(tmp, "big.nam")
        with open(model, "wb") as f:
            f.write(os.urandom(1000000))
        response = os.path.join(tmp, "cab.f32")
        with open(response, "wb") as f:
            f.write(bytes(8192))
        says = "%s: the reader of its output ended before all of it was printed\n"
        cases = [
            # (what, its command, how it is run, what it says on its standard error)
            ("list-upload.py into remote-client.py with no unit there", script("list-upload.py", "amp", "3", "Big", model),
             into_client_without_unit, says % "list-upload.py"),
            ("list-upload.py into a reader that has ended", script("list-upload.py", "ir", "3", "Cab", response),
             into_ended_reader, says % "list-upload.py"),
            ("check-layers.py into a reader that has ended", script("check-layers.py", source), into_ended_reader,
             says % "check-layers.py"),
        ]
        for what, command, how, wanted in cases:
            status, said = how(command)
            if status != 1 or said != wanted:
                fail("%s: status %d, said %r; expected status 1 and %r" % (what, status, said, wanted))
            print("%s: ok" % what)


if __name__ == "__main__":
    main()

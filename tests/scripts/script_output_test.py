#!/usr/bin/env python3
"""The project's scripts whose output goes into a pipe whose reader has ended (`| head`, a client that stopped): each
ends with status 1 and one line on standard error that says so, never a traceback; and each stopped by Ctrl-C (group
"ctrl-c") ends with status 130 and one line that says so, never a traceback. No unit runs. Exits non-zero on the first
wrong case."""
import fcntl
import mmap
import os
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import time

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


def reader_ends():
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


# ---- Ctrl-C ----

def wait_for(condition, seconds=RUN_S, every=0.05):
    end = time.monotonic() + seconds
    while not condition() and time.monotonic() < end:
        time.sleep(every)
    return condition()


def pipe_full(read_end):
    """Whether the pipe holds as much as it can: more than its pages but one (the last may be part filled), so that its
    writer waits for its reader."""
    held = int.from_bytes(fcntl.ioctl(read_end, termios.FIONREAD, bytes(4)), sys.byteorder)
    return held > fcntl.fcntl(read_end, fcntl.F_GETPIPE_SZ) - mmap.PAGESIZE


def unit_listener():
    """Where a unit would serve, on this process's own loopback address: it takes connections and never answers."""
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((own_loopback_address(), 8080))
    server.listen(64)
    server.setblocking(False)
    return server


def connected(server, taken):
    """Whether a connection came (kept open in `taken`, so that its client waits for a reply)."""
    try:
        while True:
            taken.append(server.accept()[0])
    except BlockingIOError:
        return bool(taken)


def ctrl_c(command, stdout, ready, reader=None, stdin=subprocess.DEVNULL):
    """Runs `command` in a process group of its own, as a shell's job, its output into `stdout`; once ready() holds, a
    Ctrl-C to the group (ready() is given the script's process). `reader`: the read end of the pipe that is `stdout`,
    closed once the script has said what stopped it (its reader ended by the same Ctrl-C, as
    `scripts/list-upload.py ... | scripts/remote-client.py` is). Its status and what it said on standard error."""
    with tempfile.TemporaryFile() as said:
        script = subprocess.Popen(command, stdin=stdin, stdout=stdout, stderr=said, start_new_session=True)
        try:
            if not wait_for(lambda: ready(script) or script.poll() is not None, every=0.001):
                fail("%s: not under way within %d s" % (command[1], RUN_S))
            if script.poll() is not None:
                said.seek(0)
                fail("%s ended before its Ctrl-C: status %d, said %r" % (command[1], script.returncode, said.read()))
            os.killpg(script.pid, signal.SIGINT)
            if reader is not None:
                wait_for(lambda: os.fstat(said.fileno()).st_size > 0 or script.poll() is not None)
                os.close(reader)
            script.wait(timeout=RUN_S)
        except subprocess.TimeoutExpired:
            fail("%s went on %d s after its Ctrl-C" % (command[1], RUN_S))
        finally:
            if script.poll() is None:
                os.killpg(script.pid, signal.SIGKILL)
                script.wait(timeout=30)
        said.seek(0)
        return script.returncode, said.read().decode(errors="replace")


def stopped_by_ctrl_c():
    """Each script that the shared ending serves, stopped by Ctrl-C while it waits: on the reader of its output (a
    client that waits for the unit), on a unit that does not answer, in a pause of its keys. Each ends with status 130
    and its one line."""
    with tempfile.TemporaryDirectory() as tmp, unit_listener() as server:
        address = own_loopback_address()
        model = os.path.join(tmp, "big.nam")
        with open(model, "wb") as f:
            f.write(os.urandom(1000000))
        # A source tree that goes against its layers on each of 2000 lines: check-layers.py prints far more than a
        # pipe holds, in lines shorter than its output's buffer.
        layers = os.path.join(tmp, "layers")
        for folder in ("zuro", "porting"):
            os.makedirs(os.path.join(layers, folder))
        open(os.path.join(layers, "zuro", "Node.h"), "w").close()
        with open(os.path.join(layers, "porting", "Crosses.h"), "w") as f:
            f.write('#include "zuro/Node.h"\n' * 2000)
        # A data folder whose unit runs (its lock held as the start script holds it), for unit-panel.py.
        data = os.path.join(tmp, "data")
        os.makedirs(data)
        lock = open(os.path.join(data, "unit.lock"), "a")
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        taken = []
        output = os.path.join(tmp, "output")

        def to_a_waiting_reader(command, reader_ends):
            """`command` into a pipe that is not read (a client waiting for the unit) until it is full."""
            def run():
                read_end, write_end = os.pipe()
                try:
                    return ctrl_c(command, write_end, lambda _: pipe_full(read_end),
                                  read_end if reader_ends else None)
                finally:
                    os.close(write_end)
                    if not reader_ends:
                        os.close(read_end)
            return run

        def to_a_file(command, ready, typed=None):
            def run():
                with open(output, "wb") as out, tempfile.TemporaryFile() as lines:
                    if typed is not None:
                        lines.write(typed.encode())
                        lines.seek(0)
                    return ctrl_c(command, out, ready, stdin=subprocess.DEVNULL if typed is None else lines)
            return run

        def started(script):
            """Whether the script's own first line has started what runs it: its process is no longer the `env` of
            that line (the interpreter or what finds it runs), while Python starts and the script's modules load."""
            try:
                return os.readlink("/proc/%d/exe" % script.pid) != os.path.realpath("/usr/bin/env")
            except OSError:
                return False

        upload = script("list-upload.py", "amp", "3", "Big", model)
        check = script("check-layers.py", layers)
        cases = [
            # (the script, how it is run and when it is stopped)
            ("list-upload.py", "its client waits for the unit", to_a_waiting_reader(upload, False)),
            ("list-upload.py", "its client ends by the same Ctrl-C", to_a_waiting_reader(upload, True)),
            # Many short lines, where list-upload.py prints a few long ones: the Ctrl-C comes as the buffer of its
            # output is written.
            ("check-layers.py", "its reader waits", to_a_waiting_reader(check, False)),
            ("check-layers.py", "its reader ends by the same Ctrl-C", to_a_waiting_reader(check, True)),
        ]
        slot = script("slot-probe.py", "--unit", address + ":8080", "--workers", "1", "--hostile", "0",
                      "--newcomers", "0")
        churn = script("churn-probe.py", "--unit", address, "--churners", "1")
        soak = script("soak-client.py", "--data", data, "--address", address, "--log", os.path.join(data, "unit.log"),
                      "--model", model)
        panel = script("unit-panel.py", "--data", data, "--edition", "pro", "--keys", "d" + "." * 400)
        client = script("remote-client.py", "--tcp", address + ":8080")
        cases += [
            ("slot-probe.py", "a unit that does not answer", to_a_file(slot, lambda _: connected(server, taken))),
            ("churn-probe.py", "a unit that does not answer", to_a_file(churn, lambda _: connected(server, taken))),
            ("soak-client.py", "a unit that does not answer", to_a_file(soak, lambda _: connected(server, taken))),
            ("unit-panel.py", "a pause of its keys",
             to_a_file(panel, lambda _: os.path.exists(os.path.join(data, "sim")))),
            ("remote-client.py", "a unit that does not answer its line", to_a_file(
                client, lambda _: connected(server, taken), typed="browse root\n")),
        ]
        # Each run as a person runs it, by its own first line (the command without the interpreter before it), and
        # stopped as soon as that line has started it, while Python starts and the script's modules load.
        cases += [(command[1].rsplit("/", 1)[-1], "its first moment", to_a_file(command[1:], started))
                  for command in (upload, check, slot, churn, soak, panel, client)]
        says = "%s: stopped by Ctrl-C before it ended; what it printed is not all of its output\n"
        for name, what, run in cases:
            status, said = run()
            # Every connection of the script that ended, so that the next is stopped only once it connects.
            connected(server, taken)
            for connection in taken:
                connection.close()
            taken.clear()
            if status != 130 or said != says % name:
                fail("%s stopped by Ctrl-C (%s): status %d, said %r; expected status 130 and %r" %
                     (name, what, status, said, says % name))
            print("%s stopped by Ctrl-C (%s): ok" % (name, what))
        lock.close()


if __name__ == "__main__":
    for group in sys.argv[1:] or ["reader"]:
        {"reader": reader_ends, "ctrl-c": stopped_by_ctrl_c}[group]()

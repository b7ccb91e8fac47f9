"""What the scripts' tests that run the built unit share: the unit started by scripts/run-host.sh on a data folder of
its own, serving on a loopback address of this process, its requests and its log."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

source = os.path.abspath(os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")))
build = os.path.abspath(os.environ.get("QV_BUILD_DIR", os.path.join(source, "build")))
# Bound of the wait for the start: far above what a busy computer takes, so that a case fails instead of hanging.
START_S = 180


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


def exchange(address, request, timeout=120):
    """One request on a connection of its own and its reply (None when the unit is not there)."""
    try:
        with socket.create_connection((address, 8080), timeout=timeout) as s:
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


def logged(log_path, lines, since=0, seconds=START_S):
    """The unit's log from the offset `since`, once it holds every one of `lines` (or `seconds` have passed). A line is
    logged before the reply that follows it is sent, but the unit's log writer hands it to the output a moment later:
    a test that reads the log after a reply waits for the line."""
    end = time.monotonic() + seconds
    while True:
        with open(log_path, errors="replace") as f:
            f.seek(since)
            text = f.read()
        if all(line in text for line in lines) or time.monotonic() > end:
            return text
        time.sleep(0.05)


def program_or_fail():
    program = os.path.join(build, "app", "quintarvello")
    if not os.access(program, os.X_OK):
        fail("no built program at %s (build it first)" % program)
    return program


def start(data, address, log_path, output=None, directly=False):
    """The unit as the start script starts it, its output in log_path (or into the descriptor `output`, a pipe say,
    when given); ended by stop(). It leads a process group of its own, as a shell's job does. `directly`: the
    program itself is started as the launcher (`QUINTARVELLO_DATA=run build/app/quintarvello`), the build installed
    as its application image and the launcher input set to 1 as the start script does."""
    env = dict(os.environ, QUINTARVELLO_DATA=data, QUINTARVELLO_LISTEN=address)
    env.pop("QUINTARVELLO_AUDIO", None)
    env.pop("APP_CALLED", None)
    command = ["bash", os.path.join(source, "scripts", "run-host.sh"), build]
    if directly:
        command = [program_or_fail()]
        os.makedirs(os.path.join(data, "home"), exist_ok=True)
        os.makedirs(os.path.join(data, "sim", "gpio"), exist_ok=True)
        shutil.copy(command[0], os.path.join(data, "home", "app_run"))
        with open(os.path.join(data, "sim", "gpio", "40"), "w") as f:
            f.write("1\n")

    def unit(out):
        return subprocess.Popen(command, env=env, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
    if output is not None:
        return unit(output), env
    with open(log_path, "w") as log:
        return unit(log), env


def wait_served(unit, address, log_path, node):
    """Waits until the application (not the launcher's recovery mode) serves `node` (a list: browse names it)."""
    end = time.monotonic() + START_S
    while node.split("\\")[-1] + ":" not in (exchange(address, "browse " + node) or ""):
        if unit.poll() is not None:
            fail("the unit ended with status %d" % unit.returncode, log_path)
        if time.monotonic() > end:
            fail("the unit did not serve %s within %d s on %s" % (node, START_S, address), log_path)
        time.sleep(0.2)


def session_processes(sid):
    """The processes of the session `sid` that have not ended, as {pid: command line}: for a unit started in a session
    of its own (start() starts it so), the launcher, its application and every command they started, whatever
    process group it is in."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[3]) != sid or fields[0] in ("Z", "X"):
                continue
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                found[int(entry)] = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except (OSError, ValueError, IndexError):
            pass
    return found


def end_session(sid):
    """Once the unit has ended: waits until nothing it started runs any more, killing what still runs after a while,
    so that its data folder can be removed (a command still writing there would fill it again). What was still
    running when the unit had ended, as {pid: command line}."""
    left = session_processes(sid)
    end = time.monotonic() + 60
    while session_processes(sid) and time.monotonic() < end:
        time.sleep(0.1)
    for pid in session_processes(sid):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    end = time.monotonic() + 60
    while session_processes(sid) and time.monotonic() < end:
        time.sleep(0.1)
    return left


def stop(unit):
    """Stops the unit's whole process group: a clean stop first, killed when it does not end; then waits for
    everything it started (end_session)."""
    if unit is None:
        return
    if unit.poll() is None:
        os.killpg(unit.pid, signal.SIGTERM)
        try:
            unit.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(unit.pid, signal.SIGKILL)
            unit.wait(timeout=60)
    end_session(unit.pid)

#!/usr/bin/env python3
"""scripts/run-host.sh: one unit per data folder, and a banner that says what Ctrl-C does. The program the script
starts is a stand-in that records its start and runs until the test lets it end, so no unit runs. Exits non-zero on
the first wrong case."""
import os
import subprocess
import sys
import tempfile
import time

source = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(source, "scripts", "run-host.sh")

# The stand-in program: writes its process number to `starts` and waits (at most 60 s) for `release`.
STANDIN = """#!/bin/sh
echo $$ >> "$QUINTARVELLO_DATA/starts"
i=0
while [ ! -e "$QUINTARVELLO_DATA/release" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
"""


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def wait_for(condition, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def starts(data):
    try:
        with open(os.path.join(data, "starts")) as f:
            return [int(line) for line in f.read().split()]
    except FileNotFoundError:
        return []


def start(build, data, gpio40=None):
    """Starts the script on `data`; the launcher input is seeded with `gpio40` when given."""
    os.makedirs(os.path.join(data, "sim", "gpio"), exist_ok=True)
    if gpio40 is not None:
        with open(os.path.join(data, "sim", "gpio", "40"), "w") as f:
            f.write(gpio40 + "\n")
    env = dict(os.environ, QUINTARVELLO_DATA=data)
    return subprocess.Popen(["bash", SCRIPT, build], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def release(data, unit):
    open(os.path.join(data, "release"), "w").close()
    out, err = unit.communicate(timeout=30)
    os.remove(os.path.join(data, "release"))
    return out, err


def main():
    with tempfile.TemporaryDirectory() as tmp:
        build = os.path.join(tmp, "build")
        os.makedirs(os.path.join(build, "app"))
        program = os.path.join(build, "app", "quintarvello")
        with open(program, "w") as f:
            f.write(STANDIN)
        os.chmod(program, 0o755)

        # A second start on a folder that a running unit holds is refused, naming the process that holds it;
        # once the first has ended the folder is free again.
        data = os.path.join(tmp, "shared")
        first = start(build, data)
        if not wait_for(lambda: len(starts(data)) == 1):
            fail("the first unit did not start: " + first.stderr.read())
        holder = starts(data)[0]
        second = start(build, data)
        wait_for(lambda: second.poll() is not None or len(starts(data)) > 1)
        if len(starts(data)) > 1 or second.poll() is None:
            open(os.path.join(data, "release"), "w").close()  # ends both
            first.communicate(timeout=30)
            second.communicate(timeout=30)
            fail("a second unit runs beside the first on one data folder (starts %s)" % starts(data))
        out, err = second.communicate(timeout=30)
        if second.returncode == 0:
            release(data, first)
            fail("the second start was refused with status 0")
        if "in use by a running unit" not in err or ("process %d: " % holder) not in err or program not in err:
            fail("the refusal does not name the holder %d (%s): %r" % (holder, program, err))
        release(data, first)
        third = start(build, data)
        if not wait_for(lambda: len(starts(data)) == 2):
            fail("a start after the first unit ended was refused: " + third.stderr.read())
        release(data, third)

        # The banner, for each launcher input: what a Ctrl-C does.
        for gpio40, banner in [("1", "Ctrl-C stops the application; the launcher then goes on in recovery mode"),
                               ("0", "recovery mode: sim/gpio/40 is not 1; Ctrl-C to stop")]:
            data = os.path.join(tmp, "banner" + gpio40)
            unit = start(build, data, gpio40)
            if not wait_for(lambda: len(starts(data)) == 1):
                fail("the program did not start (gpio40 %s): %s" % (gpio40, unit.stderr.read()))
            out, _ = release(data, unit)
            if banner not in out:
                fail("gpio40 %s: banner %r not in %r" % (gpio40, banner, out))
    print("run-host.sh: ok")


if __name__ == "__main__":
    main()

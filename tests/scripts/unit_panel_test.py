#!/usr/bin/env python3
"""scripts/unit-panel.py: what a key of --keys writes to the simulated inputs, level by level, and how long each
level is held, that it presses nothing on a folder where no unit runs, and that it lets go of the buttons it holds
however it ends. Runs without a unit (the folder's lock is held as a running unit holds it): the script's waits are
recorded, not slept, but where the panel runs as a process of its own. Counts the wrong cases and exits non-zero when
there is one."""
import contextlib
import fcntl
import termios
import importlib.util
import io
import os
import signal
import subprocess
import sys
import tempfile
import time

real_sleep = time.sleep  # the cases below put stand-ins of their own in its place

source = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
loader_info = importlib.util.spec_from_file_location("unit_panel", os.path.join(source, "scripts", "unit-panel.py"))
panel = importlib.util.module_from_spec(loader_info)
loader_info.loader.exec_module(panel)

LONG_PRESS_S = 1.5  # what the unit counts as a long press
DEBOUNCE_S = 0.05
# The unit looks at the CORE encoder buttons every 10 ms (at the chain's file every 5 ms): a press may be seen
# that much later than it was written.
LOOK_S = 0.01


class Recorder:
    """Stands in for time.sleep: keeps the time the script would have waited and the levels of encoder 1 (button,
    line A, line B) after every wait."""

    def __init__(self, unit):
        self.unit = unit
        self.now = 0.0
        self.levels = []  # (time, (button, A, B)), one entry per change

    def encoder1(self):
        button, a, b = self.unit.wiring["encoders"][0]
        level = self.unit.get_gpio(button[1]) if isinstance(button, tuple) else self.unit.get_bit(button)
        return (level, self.unit.get_bit(a), self.unit.get_bit(b))

    def sleep(self, seconds):
        now = self.encoder1()
        if not self.levels or self.levels[-1][1] != now:
            self.levels.append((self.now, now))
        self.now += seconds


PRESSED, RELEASED = 1, 0
# Encoder 1's (button, A, B) from start to end. A right turn (next) has line A ahead: A/B 10, 11, 01, 00.
RIGHT = [(1, 0), (1, 1), (0, 1), (0, 0)]
LEFT = [(0, 1), (1, 1), (1, 0), (0, 0)]


def held(button, steps):
    return [(button,) + s for s in steps]


CASES = [
    # (edition, key, levels of encoder 1 after the start level (0, 0, 0), whether the button is down long enough
    #  to be a long press)
    ("pro", "S", held(PRESSED, [(0, 0)] + RIGHT) + [(RELEASED, 0, 0)], False),
    ("pro", "A", held(PRESSED, [(0, 0)] + LEFT) + [(RELEASED, 0, 0)], False),
    ("core", "S", held(PRESSED, [(0, 0)] + RIGHT) + [(RELEASED, 0, 0)], False),
    ("core", "A", held(PRESSED, [(0, 0)] + LEFT) + [(RELEASED, 0, 0)], False),
    # The gestures beside it stay as they were: a turn without the button, a click, a long press.
    ("pro", "s", held(RELEASED, RIGHT), None),
    ("pro", "d", [(PRESSED, 0, 0), (RELEASED, 0, 0)], False),
    ("core", "D", [(PRESSED, 0, 0), (RELEASED, 0, 0)], True),
]


def run_case(edition, key, expected, long_press):
    with tempfile.TemporaryDirectory() as data:
        unit = panel.Unit(data, edition)
        recorder = Recorder(unit)
        panel.time.sleep = recorder.sleep
        start = recorder.encoder1()
        recorder.levels.append((0.0, start))
        if not unit.key(key):
            return f"no control on {key!r}"
        recorder.sleep(0)
        changes = [level for _, level in recorder.levels]
        if start != (0, 0, 0):
            return f"started at {start}"
        if changes[1:] != expected:
            return f"levels {changes[1:]}, expected {expected}"
        # Every level stays for twice the 5 ms in which the unit looks at the file, so that it sees each one.
        times = [t for t, _ in recorder.levels]
        short = [changes[i] for i in range(1, len(times) - 1) if times[i + 1] - times[i] < 0.01]
        if short:
            return f"levels held too briefly for the unit to see: {short}"
        # A turn while the button is down comes only once the unit has taken the press: the button stays down past
        # the debounce (and the time the unit may take to see it) before the turn's first step.
        down = [t for t, level in recorder.levels if level[0] == PRESSED]
        turned = [t for t, level in recorder.levels if level[0] == PRESSED and level[1:] != (0, 0)]
        if turned and turned[0] - down[0] <= DEBOUNCE_S + LOOK_S:
            return f"the turn starts {turned[0] - down[0]:.3f} s after the press, within the debounce"
        if long_press is not None:
            up = [t for t, level in recorder.levels if t > down[0] and level[0] == RELEASED]
            hold = up[0] - down[0]
            if hold <= DEBOUNCE_S or (hold >= LONG_PRESS_S) != long_press:
                return f"button held {hold:.2f} s"
        return None


failed = 0
for edition, key, expected, long_press in CASES:
    problem = run_case(edition, key, expected, long_press)
    if problem is not None:
        print(f"FAIL {edition} {key!r}: {problem}")
        failed += 1


def hold_lock(data):
    """The folder's lock as scripts/run-host.sh holds it while a unit runs; held until the returned file closes."""
    lock = open(os.path.join(data, "unit.lock"), "a")
    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    return lock


# --keys: a string of keys runs to its end; a key without a control stops with status 2.
with tempfile.TemporaryDirectory() as data, hold_lock(data):
    recorder = Recorder(panel.Unit(data, "pro"))
    panel.time.sleep = recorder.sleep
    for keys, status in [("dS.A", 0), ("S?", 2)]:
        sys.argv = ["unit-panel.py", "--data", data, "--edition", "pro", "--keys", keys]
        got = panel.main()
        if got != status:
            print(f"FAIL --keys {keys!r}: status {got}, expected {status}")
            failed += 1

# A folder where no unit runs: a fresh one, and one whose unit has ended (its lock left, not held). The panel says
# so, ends with status 1 and writes nothing there.
NO_UNIT = ["no lock", "a lock nobody holds"]
for case in NO_UNIT:
    with tempfile.TemporaryDirectory() as data:
        if case == "a lock nobody holds":
            hold_lock(data).close()
        before = sorted(os.listdir(data))
        sys.argv = ["unit-panel.py", "--data", data, "--edition", "core", "--keys", "d1"]
        said = io.StringIO()
        with contextlib.redirect_stderr(said):
            got = panel.main()
        if got != 1 or f"no unit runs on the data folder {data}" not in said.getvalue():
            print(f"FAIL {case}: status {got}, said {said.getvalue()!r}")
            failed += 1
        if sorted(os.listdir(data)) != before:
            print(f"FAIL {case}: the panel wrote {sorted(set(os.listdir(data)) - set(before))}")
            failed += 1

# A second name of a person's file (a hard link) at a name the panel writes (its temporary file, the file it
# replaces): the person's file keeps its bytes, and the panel's file is its own.
SECOND_NAMES = [("core", "d", ["sim/gpio/{line}.panel", "sim/gpio/{line}"]),
                ("pro", "S", ["sim/spi/inputs.panel", "sim/spi/inputs"])]
for edition, key, names in SECOND_NAMES:
    with tempfile.TemporaryDirectory() as data:
        unit = panel.Unit(data, edition)
        panel.time.sleep = lambda seconds: None
        button = unit.wiring["encoders"][0][0]
        line = button[1] if isinstance(button, tuple) else None
        outside = []
        for name in names:
            path = os.path.join(data, name.format(line=line))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            mine = os.path.join(data, f"mine{len(outside)}")
            with open(mine, "w") as f:
                f.write("a note of mine\n")
            os.link(mine, path)
            outside.append(mine)
        unit.key(key)
        for mine in outside:
            with open(mine) as f:
                text = f.read()
            if text != "a note of mine\n":
                print(f"FAIL {edition} {key!r}: {mine}, a second name at a name the panel writes, now holds {text!r}")
                failed += 1
        written = os.path.join(data, names[-1].format(line=line))
        if any(os.path.samefile(mine, written) for mine in outside) or os.path.exists(written + ".panel"):
            print(f"FAIL {edition} {key!r}: {written} is not the panel's own file")
            failed += 1


# However the panel ends while it holds buttons, it lets go of them first: a button left down would turn every later
# press of it into a release. The panel runs as a process of its own on a folder whose lock is held; once it is seen
# holding (stopped there, so that it still holds when the ending comes), it is ended.
CTRL_C_SAYS = "unit-panel.py: stopped by Ctrl-C before it ended; what it printed is not all of its output\n"
# Bound of the panel's run: far above what a busy computer takes, so that a case fails instead of hanging.
RUN_S = 120


def fail_a_write(data, window):
    """The next write of the shift-register inputs fails: a folder stands at the panel's temporary name."""
    os.makedirs(os.path.join(data, "sim", "spi", "inputs.panel"))


def close_the_window(data, window):
    os.close(window)


WINDOW = "its window, D typed"  # keys: the panel reads its terminal, where D is typed


ENDINGS = [
    # (edition, keys, the buttons they hold, how the panel is ended, its status, what it says on stderr (None: not
    #  looked at))
    ("pro", "D", lambda w: [w["encoders"][0][0]], signal.SIGINT, 130, CTRL_C_SAYS),  # a long press
    ("pro", "S" * 10, lambda w: [w["encoders"][0][0]], signal.SIGINT, 130, CTRL_C_SAYS),  # a hold and turn
    ("pro", "q" * 10, lambda w: w["footswitches"][:2], signal.SIGINT, 130, CTRL_C_SAYS),  # two footswitches at once
    ("core", "D", lambda w: [w["encoders"][0][0]], signal.SIGINT, 130, CTRL_C_SAYS),  # a GPIO line's button
    ("pro", "!", lambda w: w["footswitches"][:1], signal.SIGTERM, 128 + signal.SIGTERM, ""),
    ("core", "S" * 10, lambda w: [w["encoders"][0][0]], signal.SIGHUP, 128 + signal.SIGHUP, ""),  # its window closed
    # CORE's BROWSE is a GPIO line, its turn is in the shift-register inputs: the turn's write fails while it is held
    # (the next turn's at the latest).
    ("core", "S" * 10, lambda w: [w["encoders"][0][0]], fail_a_write, 1, None),
    # The panel at the keyboard, its terminal's window closed (the terminal hangs up).
    ("pro", WINDOW, lambda w: [w["encoders"][0][0]], close_the_window, 128 + signal.SIGHUP, None),
]


def ended_while_holding(edition, keys, buttons_of, ending, status, says):
    with tempfile.TemporaryDirectory() as data, hold_lock(data):
        unit = panel.Unit(data, edition)
        buttons = buttons_of(unit.wiring)

        def holding():
            return any(unit._level(b) for b in buttons)

        command = [sys.executable, os.path.join(source, "scripts", "unit-panel.py"), "--data", data, "--edition",
                   edition]
        window = None
        with tempfile.TemporaryFile() as said:
            if keys == WINDOW:
                # The panel leads a session whose terminal is a pseudo-terminal held here, as a window's command.
                window, terminal = os.openpty()
                script = subprocess.Popen(command, stdin=terminal, stdout=terminal, stderr=terminal,
                                          start_new_session=True,
                                          preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
                os.close(terminal)
            else:
                script = subprocess.Popen(command + ["--keys", keys], stdin=subprocess.DEVNULL,
                                          stdout=subprocess.DEVNULL, stderr=said)
            try:
                caught = False
                end = time.monotonic() + RUN_S
                typed = window is None
                while not caught and script.poll() is None and time.monotonic() < end:
                    if not typed and not termios.tcgetattr(window)[3] & termios.ICANON:
                        # Typed once the panel reads key by key (a key typed before would be dropped then).
                        os.write(window, b"D")
                        typed = True
                    if holding():
                        script.send_signal(signal.SIGSTOP)
                        caught = holding()  # stopped while it still holds: the ending comes before it lets go
                        if caught:
                            if callable(ending):
                                ending(data, window)
                                window = None if ending is close_the_window else window
                            else:
                                script.send_signal(ending)
                        script.send_signal(signal.SIGCONT)
                    else:
                        real_sleep(0.002)
                if not caught:
                    return f"the panel was not seen holding {buttons} (status {script.poll()})"
                try:
                    got = script.wait(timeout=RUN_S)
                except subprocess.TimeoutExpired:
                    return f"still running {RUN_S} s after its ending"
            finally:
                if script.poll() is None:
                    script.kill()
                    script.wait()
                if window is not None:
                    os.close(window)
            said.seek(0)
            text = said.read().decode(errors="replace")
        still = [b for b in buttons if unit._level(b)]
        if still:
            return f"ended with {still} still held"
        if got != status or (says is not None and text != says):
            return f"status {got}, said {text!r}; expected status {status}" + (f" and {says!r}" if says else "")
    return None


for edition, keys, buttons_of, ending, status, says in ENDINGS:
    problem = ended_while_holding(edition, keys, buttons_of, ending, status, says)
    what = f"{edition} {keys if keys == WINDOW else repr(keys[0])}, ended by " + \
        (getattr(ending, "name", None) or ending.__name__) + " while held"
    if problem is not None:
        print(f"FAIL {what}: {problem}")
        failed += 1
    else:
        print(f"{what}: ok")

total = len(CASES) + 2 + len(NO_UNIT) + len(SECOND_NAMES) + len(ENDINGS)
print(f"{total - failed} of {total} cases right")
sys.exit(1 if failed else 0)

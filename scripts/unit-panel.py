#!/usr/bin/env -S --block-signal=INT python3
"""Control panel of the host simulation: turns key presses into footswitch presses, long presses and encoder turns
and clicks of the running unit, through the simulated inputs of the data folder (see docs/host-io.md):

- the shift-register inputs, run/sim/spi/inputs (footswitches and encoder lines of both editions, and the encoder
  buttons of PRO);
- the SoC GPIO lines, run/sim/gpio/N (the encoder buttons of CORE: GPIO 5, 40 and 13).

Watch run/display.png while you press keys: the unit rewrites it on every change. The panel works only while a
unit runs on the data folder (started by `make run`, which holds the folder's lock): on a folder where none runs it
says so and exits with status 1, pressing nothing.

    scripts/unit-panel.py                    # the edition of run/sim/gpio/2 (1: PRO, else CORE)
    scripts/unit-panel.py --edition core
    scripts/unit-panel.py --keys 'd.s.s.d'   # press keys without a terminal, then exit ('.' pauses 0.3 s; a
                                             # space is a click of encoder 1, as at the keyboard)
    scripts/unit-panel.py --keys 'dsSS'      # PRO: the chain editor, the cursor one cell on, its block dragged
                                             # two cells on

A button counts as released at the level it had when the unit started, so a press flips its level and the release
flips it back; each level is held longer than the unit's 50 ms debounce. An encoder detent is one full cycle of
its two lines, line A ahead for a turn to the right (next). Holding BROWSE and turning (A / S) presses the button,
turns one detent while it is down and lets it go, well within the 1.5 s of a long press. The hold has a meaning
of its own only on the PRO home page (preset steps) and in the PRO chain editor (dragging a block); every other
page, and so every CORE page, takes it as a turn and then a click.

However the panel ends (Ctrl-C, Q, SIGTERM, its terminal closed, an error), it first lets go of the buttons it holds
(a long press, a hold and turn, two footswitches together): each is back at its released level.
"""

import argparse
import fcntl
import os
import select
import signal
import stat
import sys
import termios
import time
import tty

HOLD_S = 0.12  # a short press, well over the 50 ms debounce
LONG_S = 1.8  # a long press: over 1.5 s
STEP_S = 0.02  # one quadrature step; the unit looks at the file every 5 ms
GAP_S = 0.12  # between two gestures

# Shift-register inputs: input n is bit n mod 8 of byte n / 8.
PRO = {
    "footswitches": [23, 16, 0],
    # encoder: (button, A, B); the button is a shift-register input on PRO
    "encoders": [(22, 21, 20), (19, 17, 18), (12, 13, 14), (10, 11, 4), (5, 3, 6)],
}
CORE = {
    "footswitches": [0],
    # the buttons are SoC GPIO lines on CORE: ("gpio", line)
    "encoders": [(("gpio", 5), 2, 4), (("gpio", 40), 7, 5), (("gpio", 13), 3, 6)],
}

# Keys: per encoder turn left (previous), turn right (next), click, long press.
ENCODER_KEYS = ["asdD", "fghH", "jklL", "zxcC", "vbnN"]
# Hold BROWSE (encoder 1) and turn it left / right.
HOLD_TURN_KEYS = "AS"
FOOTSWITCH_KEYS = "123"
FOOTSWITCH_LONG_KEYS = "!@#"

HELP = """\
Quintarvello control panel ({edition}) - data folder {data}
  encoder 1 (BROWSE): a / s or arrows  turn,  d, Enter or Space  click,  D  long press,
                      A / S  hold BROWSE and turn (one detent while held){hold_turn}
  encoder 2 (knob 1): f / g  turn,  h, Backspace or Esc  click,  H  long press
  encoder 3 (knob 2): j / k  turn,  l  click,  L  long press{more_encoders}
  {footswitches}
  ?  this help,  Ctrl-C or Q  quit.  Watch {data}/display.png.
"""
# No CORE page gives the hold a meaning of its own: the page takes the turn as a turn and the release as a click.
CORE_HOLD_TURN = """; no CORE page
                             uses the hold: a turn, then a click (home page: the middle
                             slider one step, Volume on the main page, then the chain page)"""


def replace_file(path, text):
    """`text` as the whole of the file `path`: written to a new file beside it that a rename puts in place, so that
    nothing is written through what stands at either name (a link, a second name of another file). A regular file at
    the temporary name is what a write cut short left, and is removed first."""
    tmp = path + ".panel"
    try:
        if stat.S_ISREG(os.lstat(tmp).st_mode):
            os.unlink(tmp)
    except FileNotFoundError:
        pass
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.replace(tmp, path)


class Unit:
    def __init__(self, data, edition):
        self.data = data
        self.edition = edition
        self.wiring = PRO if edition == "pro" else CORE
        self.inputs_file = os.path.join(data, "sim", "spi", "inputs")
        self.log = []
        # The buttons pressed and not yet let go, each with the level it goes back to.
        self.held = {}

    # ---- shift-register inputs ----

    def read_inputs(self):
        levels = [0, 0, 0]
        try:
            with open(self.inputs_file) as f:
                tokens = []
                for line in f:
                    tokens += line.split("#", 1)[0].split()
            for i, t in enumerate(tokens[:3]):
                levels[i] = int(t, 16) & 0xFF
        except (OSError, ValueError):
            pass
        return levels

    def write_inputs(self, levels):
        os.makedirs(os.path.dirname(self.inputs_file), exist_ok=True)
        replace_file(self.inputs_file, "# written by scripts/unit-panel.py\n%s\n" % " ".join("%02x" % b for b in levels))

    def get_bit(self, n):
        return (self.read_inputs()[n // 8] >> (n % 8)) & 1

    def set_bits(self, changes):
        levels = self.read_inputs()
        for n, level in changes.items():
            if level:
                levels[n // 8] |= 1 << (n % 8)
            else:
                levels[n // 8] &= ~(1 << (n % 8))
        self.write_inputs(levels)

    # ---- SoC GPIO lines ----

    def gpio_file(self, line):
        return os.path.join(self.data, "sim", "gpio", str(line))

    def get_gpio(self, line):
        try:
            with open(self.gpio_file(line)) as f:
                return 1 if f.read(1) == "1" else 0
        except OSError:
            return 0

    def set_gpio(self, line, level):
        path = self.gpio_file(line)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        replace_file(path, "%d\n" % level)

    # ---- gestures ----

    def _level(self, button):
        return self.get_gpio(button[1]) if isinstance(button, tuple) else self.get_bit(button)

    def _set(self, button, level):
        if isinstance(button, tuple):
            self.set_gpio(button[1], level)
        else:
            self.set_bits({button: level})

    def _press(self, button):
        # Noted before it is written: a stop between the two lets go of a button still at its released level, which
        # leaves it there.
        released = self._level(button)
        self.held[button] = released
        self._set(button, 1 - released)

    def _release(self, button):
        self._set(button, self.held[button])
        del self.held[button]

    def let_go(self):
        """Every button still held back at its released level."""
        for button in list(self.held):
            self._release(button)

    def press(self, buttons, hold):
        for b in buttons:
            self._press(b)
        time.sleep(hold)
        for b in buttons:
            self._release(b)
        time.sleep(GAP_S)

    def turn(self, encoder, right):
        _, a, b = self.wiring["encoders"][encoder]
        # Phases 2A + B in the order of a turn with line A ahead: 0, 2, 3, 1.
        order = [0, 2, 3, 1]
        phase = 2 * self.get_bit(a) + self.get_bit(b)
        i = order.index(phase)
        for _ in range(4):
            i = (i + (1 if right else -1)) % 4
            p = order[i]
            self.set_bits({a: p >> 1, b: p & 1})
            time.sleep(STEP_S)
        time.sleep(GAP_S)

    def hold_and_turn(self, encoder, right):
        button = self.wiring["encoders"][encoder][0]
        self._press(button)
        time.sleep(HOLD_S)  # the press is taken (debounced) before the turn comes
        self.turn(encoder, right)
        self._release(button)
        time.sleep(GAP_S)

    def note(self, text):
        self.log.append(text)
        print(text, flush=True)

    # ---- keys ----

    def key(self, k):
        encoders = self.wiring["encoders"]
        aliases = {"LEFT": "a", "UP": "a", "RIGHT": "s", "DOWN": "s", "\r": "d", "\n": "d", " ": "d",
                   "\x7f": "h", "\x08": "h", "ESC": "h"}
        k = aliases.get(k, k)
        for e, keys in enumerate(ENCODER_KEYS):
            if e >= len(encoders) or k not in keys:
                continue
            action = keys.index(k)
            if action < 2:
                self.turn(e, right=action == 1)
                self.note("encoder %d %s" % (e + 1, "next" if action == 1 else "previous"))
            else:
                self.press([encoders[e][0]], LONG_S if action == 3 else HOLD_S)
                self.note("encoder %d %s" % (e + 1, "long press" if action == 3 else "click"))
            return True
        if k in HOLD_TURN_KEYS:
            right = k == HOLD_TURN_KEYS[1]
            self.hold_and_turn(0, right)
            self.note("encoder 1 held, %s" % ("next" if right else "previous"))
            return True
        switches = self.wiring["footswitches"]
        if k in FOOTSWITCH_KEYS and FOOTSWITCH_KEYS.index(k) < len(switches):
            n = FOOTSWITCH_KEYS.index(k)
            self.press([switches[n]], HOLD_S)
            self.note("footswitch %d" % (n + 1))
            return True
        if k in FOOTSWITCH_LONG_KEYS and FOOTSWITCH_LONG_KEYS.index(k) < len(switches):
            n = FOOTSWITCH_LONG_KEYS.index(k)
            self.press([switches[n]], LONG_S)
            self.note("footswitch %d long press" % (n + 1))
            return True
        if self.edition == "pro" and k in "qw":
            pair = [switches[0], switches[1]] if k == "q" else [switches[1], switches[2]]
            self.press(pair, HOLD_S)
            self.note("footswitches %s together" % ("1 and 2" if k == "q" else "2 and 3"))
            return True
        return False

    def help(self):
        more = ""
        if len(self.wiring["encoders"]) > 3:
            more = ("\n  encoder 4 (knob 3): z / x  turn,  c  click,  C  long press"
                    "\n  encoder 5 (knob 4): v / b  turn,  n  click,  N  long press")
        if self.edition == "pro":
            footswitches = "footswitches      : 1 2 3  press,  ! @ #  long press,  q  1+2,  w  2+3"
        else:
            footswitches = "footswitch        : 1  press,  !  long press"
        hold_turn = CORE_HOLD_TURN if self.edition == "core" else ""
        return HELP.format(edition=self.edition.upper(), data=self.data, hold_turn=hold_turn, more_encoders=more,
                           footswitches=footswitches)


def unit_runs(data):
    """Whether a unit runs on the data folder: its lock, unit.lock, is held (by scripts/run-host.sh or the program
    itself) while the launcher or its application runs. The lock is only tried for a moment (shared), never kept."""
    try:
        fd = os.open(os.path.join(data, "unit.lock"), os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except OSError:
        return True
    finally:
        os.close(fd)


def read_key(fd):
    ch = os.read(fd, 1).decode(errors="replace")
    if ch != "\x1b":
        return ch
    # An escape sequence (arrows) or the Esc key alone.
    if not select.select([fd], [], [], 0.05)[0]:
        return "ESC"
    seq = os.read(fd, 2).decode(errors="replace")
    return {"[A": "UP", "[B": "DOWN", "[C": "RIGHT", "[D": "LEFT"}.get(seq, "")


def interactive(unit):
    print(unit.help(), flush=True)
    fd = sys.stdin.fileno()
    saved = termios.tcgetattr(fd)
    try:
        tty.setcbreak(fd)
        while True:
            k = read_key(fd)
            if k in ("\x03", "\x04", "Q"):
                break
            if k == "?":
                print(unit.help(), flush=True)
            elif k and not unit.key(k):
                print("(no control on %r; ? for help)" % k, flush=True)
    except KeyboardInterrupt:
        pass
    finally:
        try:
            termios.tcsetattr(fd, termios.TCSADRAIN, saved)
        except (termios.error, OSError):
            pass  # the terminal is gone (its window closed): nothing to give back


def main():
    parser = argparse.ArgumentParser(description="Operate the simulated unit from the keyboard.")
    parser.add_argument("--data", default=os.environ.get("QUINTARVELLO_DATA", "run"),
                        help="data folder of the running unit (default: $QUINTARVELLO_DATA or ./run)")
    parser.add_argument("--edition", choices=["pro", "core"],
                        help="the edition's wiring (default: from sim/gpio/2: 1 is PRO)")
    parser.add_argument("--keys", help="press these keys one after the other and exit (a space is a click of "
                        "encoder 1; '.' pauses 0.3 s); without it the panel reads the terminal")
    args = parser.parse_args()

    if not unit_runs(args.data):
        print("unit-panel: no unit runs on the data folder %s (start one with make run, or name its folder with "
              "--data or QUINTARVELLO_DATA)" % os.path.abspath(args.data), file=sys.stderr)
        return 1
    edition = args.edition
    if edition is None:
        try:
            with open(os.path.join(args.data, "sim", "gpio", "2")) as f:
                edition = "pro" if f.read(1) == "1" else "core"
        except OSError:
            edition = "pro"
    unit = Unit(args.data, edition)
    # SIGTERM and a closed terminal (SIGHUP) end the panel as Ctrl-C does, through the let-go below.
    kept = {signum: signal.signal(signum, stopped_by) for signum in (signal.SIGTERM, signal.SIGHUP)}
    try:
        return operate(unit, args.keys)
    finally:
        # A second stop while the buttons are let go does not cut it short.
        stops = {signum: signal.signal(signum, signal.SIG_IGN) for signum in STOPS}
        try:
            unit.let_go()
        finally:
            for signum, handler in {**stops, **kept}.items():
                signal.signal(signum, handler)


STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def stopped_by(signum, frame):
    sys.exit(128 + signum)


def operate(unit, keys):
    if keys is not None:
        for k in keys:
            if k == ".":
                time.sleep(0.3)
            elif not unit.key(k):
                print("no control on %r" % k, file=sys.stderr)
                return 2
        return 0
    if not sys.stdin.isatty():
        print("unit-panel: no terminal; use --keys", file=sys.stderr)
        return 2
    interactive(unit)
    return 0


if __name__ == "__main__":
    from script_output import run

    sys.exit(run(main, "unit-panel.py"))

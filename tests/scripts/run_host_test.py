#!/usr/bin/env python3
"""scripts/run-host.sh: one unit per data folder, a banner that says what Ctrl-C does, links in the data folder that
are never written through, a data folder whose disk has too little room, and a reader of its output that ended before
its first line. The program the script starts is a stand-in that records its start and runs until the test lets it
end, so no unit runs; the groups "window", "nohup", "reader", "unread" (a reader of its output that does not read),
"burst" (a burst of logged requests to an output read at once) and "commands" (the commands the unit started, at its
stop) run the built unit. Exits non-zero on the first wrong
case."""
import errno
import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import select
import socket
import tempfile
import termios
import threading
import time

import built_unit

source = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(source, "scripts", "run-host.sh")

# The stand-in program. As the launcher it writes its process number to `starts`; when the data folder holds
# `with-application` it also starts the installed image as its application (which inherits the folder's lock) and
# names it in the lock, as the launcher does. Each waits (at most 60 s) for `release`; the application writes its
# process number to `application`.
STANDIN = """#!/bin/sh
wait_release() {
  i=0
  while [ ! -e "$QUINTARVELLO_DATA/release" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
}
if [ -n "$APP_CALLED" ]; then
  echo $$ > "$QUINTARVELLO_DATA/application"
  wait_release
  exit 0
fi
echo $$ >> "$QUINTARVELLO_DATA/starts"
if [ -e "$QUINTARVELLO_DATA/with-application" ]; then
  APP_CALLED=1 "$QUINTARVELLO_DATA/home/app_run" &
  echo "application $!" >> "$QUINTARVELLO_DATA/unit.lock"
fi
wait_release
"""

# Time a start is given to be refused or to run: far more than either takes, so that a slow machine never fails
# the test; a refusal that takes this long is reported as such.
DECISION_S = 120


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


def start(build, data, gpio40=None, path=None, stdout=subprocess.PIPE):
    """Starts the script on `data`; the launcher input is seeded with `gpio40` when given; `path` goes first on
    PATH; its output goes to `stdout` (a pipe the test reads unless given)."""
    os.makedirs(os.path.join(data, "sim", "gpio"), exist_ok=True)
    if gpio40 is not None:
        with open(os.path.join(data, "sim", "gpio", "40"), "w") as f:
            f.write(gpio40 + "\n")
    env = dict(os.environ, QUINTARVELLO_DATA=data)
    if path is not None:
        env["PATH"] = path + os.pathsep + env["PATH"]
    return subprocess.Popen(["bash", SCRIPT, build], env=env, stdout=stdout, stderr=subprocess.PIPE, text=True)


def refused(second, data, holding):
    """Waits for a second start on a held folder to end or to run; its standard error once it was refused. Fails
    when it ran beside the first or took more than DECISION_S to decide; `holding` ends the first on a failure."""
    wait_for(lambda: second.poll() is not None or len(starts(data)) > 1, DECISION_S)
    if len(starts(data)) > 1 or second.poll() is None:
        ran = len(starts(data)) > 1
        second.kill()
        holding()
        second.communicate(timeout=30)
        if ran:
            fail("a second unit runs beside the first on one data folder (starts %s)" % starts(data))
        fail("a second start on a held folder was neither refused nor run within %d s" % DECISION_S)
    _, err = second.communicate(timeout=30)
    if second.returncode == 0:
        holding()
        fail("the second start was refused with status 0")
    return err


def ended(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def named_processes(err):
    return [int(m.group(1)) for m in re.finditer(r"^  process (\d+)\b", err, re.M)]


def release(data, unit):
    open(os.path.join(data, "release"), "w").close()
    out, err = unit.communicate(timeout=30)
    os.remove(os.path.join(data, "release"))
    return out, err


# Runs the script in a mount namespace of its own, on a small file system mounted over the data folder: filled up
# first ("full") or with room for the folder's small files but not for the program ("small"). Prints the script's
# output, then what the data folder's home holds.
IN_FULL_DISK = """mount -t tmpfs -o size=128k none "$1" || exit 99
[ "$2" = full ] && dd if=/dev/zero of="$1/fill" bs=4k 2> /dev/null
bash "$3" "$4"
status=$?
echo "home: $(ls -A "$1/home" 2> /dev/null)"
exit $status
"""


# What a start on a disk with too little room says: the room there is, the room a unit needs (as the README gives it)
# and the image's share of it.
ROOM = re.compile(r"The disk of the data folder (.+) has too little room to start a unit there: ([0-9.]+) MiB free, "
                  r"and a unit needs about (\d+) MiB \(the application image alone ([0-9.]+) MiB\)\.")


def readme_room():
    with open(os.path.join(source, "README.md")) as f:
        found = re.search(r"Give its disk (\d+) MiB or more", f.read())
    if found is None:
        fail("the README gives no room for a data folder's disk (\"Give its disk N MiB or more\")")
    return int(found.group(1))


def full_disk(tmp):
    """A data folder whose disk has too little room, full or with room for the folder's small files but not for the
    program: the start says the room there is and the room a unit needs, in place of the error of the write that
    failed, and leaves no image cut short behind."""
    if subprocess.run(["unshare", "-rm", "true"], capture_output=True).returncode != 0:
        print("run-host.sh: the full disk cases are left out: this machine gives no private mount namespace "
              "(unshare -rm)")
        return
    # A program bigger than the small file system.
    build = os.path.join(tmp, "big")
    os.makedirs(os.path.join(build, "app"))
    program = os.path.join(build, "app", "quintarvello")
    with open(program, "w") as f:
        f.write(STANDIN + ("# " + "x" * 98 + "\n") * 2000)
    os.chmod(program, 0o755)
    image_mib = "%.1f" % (os.path.getsize(program) / 1048576)
    # The file system is 128 KiB: a full one has nothing free, the other less than all of it.
    for mode, most_free in [("full", 0.0), ("small", 0.125)]:
        data = os.path.join(tmp, "disk-" + mode)
        os.makedirs(data)
        env = dict(os.environ, QUINTARVELLO_DATA=data)
        run = subprocess.run(["unshare", "-rm", "sh", "-c", IN_FULL_DISK, "sh", data, mode, SCRIPT, build], env=env,
                             capture_output=True, text=True, timeout=DECISION_S)
        if run.returncode == 99:
            print("run-host.sh: the full disk cases are left out: no file system can be mounted here (%s)" %
                  run.stderr.strip())
            return
        said = ROOM.search(run.stderr)
        if run.returncode != 1 or said is None or "No space left on device" in run.stderr:
            fail("%s disk: status %d, %r, expected the room there is and the room needed" %
                 (mode, run.returncode, run.stderr))
        where, free, needed, image = said.groups()
        if where != data or not 0 <= float(free) <= most_free or int(needed) != readme_room() or image != image_mib:
            fail("%s disk: said %r: expected %s, at most %.1f MiB free, the README's %d MiB and an image of %s MiB" %
                 (mode, said.group(0), data, most_free, readme_room(), image_mib))
        if "Data folder:" in run.stdout or starts(data) or "home: \n" not in run.stdout + "\n":
            fail("%s disk: the start went on or left files in home: %r" % (mode, run.stdout))


def readme_new_build_room():
    with open(os.path.join(source, "README.md")) as f:
        found = re.search(r"give the disk (\d+) MiB or more to start new builds", f.read())
    if found is None:
        fail("the README gives no room for a disk that takes new builds (\"give the disk N MiB or more to start new "
             "builds\")")
    return int(found.group(1))


# What a new build's start says on a disk with room for the installed image but not for its own beside it.
NEW_BUILD_ROOM = re.compile(r"The disk of the data folder (.+) has too little room to install this build there: "
                            r"([0-9.]+) MiB free, and its application image needs ([0-9.]+) MiB beside the installed "
                            r"one until it replaces it \(a disk that takes new builds: about (\d+) MiB\)\.")


def write_program(build, padding_lines):
    """A stand-in program of about `padding_lines` hundred bytes at `build`/app/quintarvello, written anew (a new
    file, as a build links one); its path."""
    os.makedirs(os.path.join(build, "app"), exist_ok=True)
    program = os.path.join(build, "app", "quintarvello")
    if os.path.exists(program):
        os.remove(program)
    with open(program, "w") as f:
        f.write(STANDIN + ("# " + "x" * 98 + "\n") * padding_lines)
    os.chmod(program, 0o755)
    return program


def run_once(build, data):
    """A start that ends at once (`release` is there): status, output, error and how many starts the folder saw."""
    open(os.path.join(data, "release"), "w").close()
    env = dict(os.environ, QUINTARVELLO_DATA=data)
    run = subprocess.run(["bash", SCRIPT, build], env=env, capture_output=True, text=True, timeout=DECISION_S)
    return run.returncode, run.stdout, run.stderr, len(starts(data))


def same_file_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def installed_image_is_checked(tmp):
    """An installed image that is not the build, whole and runnable, is installed again at the next start, whatever
    its size and time: the start never runs an image that a check of size and time alone would take for the build."""
    build = os.path.join(tmp, "checked")
    program = write_program(build, 100)
    with open(program, "rb") as f:
        size = len(f.read())

    def changed_byte(image):
        stat = os.stat(image)
        with open(image, "r+b") as f:
            f.seek(size - 2)
            f.write(b"y")
        os.utime(image, ns=(stat.st_atime_ns, stat.st_mtime_ns))

    def cut_short(image):
        os.truncate(image, size // 2)

    def not_executable(image):
        os.chmod(image, 0o644)

    def link_to_build(image):
        os.remove(image)
        os.symlink(program, image)

    for name, damage in [("one byte changed, same size and time", changed_byte), ("cut short", cut_short),
                         ("not executable", not_executable), ("a link to the build", link_to_build)]:
        data = os.path.join(tmp, "checked-" + name.replace(" ", "-").replace(",", ""))
        os.makedirs(data)
        status, _, err, _ = run_once(build, data)
        if status != 0:
            fail("%s: the first start failed: %r" % (name, err))
        image = os.path.join(data, "home", "app_run")
        damage(image)
        status, _, err, count = run_once(build, data)
        if status != 0 or count != 2:
            fail("%s: the start after it failed (status %d, %d starts): %r" % (name, status, count, err))
        if os.path.islink(image) or not os.access(image, os.X_OK) or not same_file_bytes(image, program):
            fail("%s: the start left an image that is not the build, whole and runnable" % name)


# The small disk's case, run inside a mount namespace of its own (unshare -rm) on a tmpfs mounted over `data`.
SMALL_DISK_KIB = 1024
PROGRAM_LINES = 2500  # about 244 KiB


def small_disk_inside(tmp, data):
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dk" % SMALL_DISK_KIB, "none", data]).returncode != 0:
        sys.exit(99)
    build = os.path.join(tmp, "small-build")
    program = write_program(build, PROGRAM_LINES)
    image_bytes = os.path.getsize(program)
    image = os.path.join(data, "home", "app_run")

    status, out, err, count = run_once(build, data)
    if status != 0 or count != 1 or "Data folder:" not in out:
        fail("small disk: the first start did not start (status %d): %r" % (status, err))
    # The unit's stored settings take the disk but for less than the image's room, as a 160 MiB disk after a first
    # start (6.9 MiB left beside a 29.6 MiB image).
    fill = os.path.join(data, "fill")
    subprocess.run(["dd", "if=/dev/zero", "of=" + fill, "bs=4k"], capture_output=True)
    left = 64 * 1024
    os.truncate(fill, os.path.getsize(fill) - left)
    free = os.statvfs(data).f_bavail * os.statvfs(data).f_frsize
    if not 0 < free < image_bytes:
        fail("small disk: %d bytes free after the fill, expected fewer than the image's %d" % (free, image_bytes))

    # Started again and again, the build already installed copies nothing and runs.
    before = os.stat(image).st_ino
    for n in (2, 3):
        status, out, err, count = run_once(build, data)
        if status != 0 or count != n or "Data folder:" not in out:
            fail("small disk: start %d of the installed build was refused (status %d): %r" % (n, status, err))
    if os.stat(image).st_ino != before or not same_file_bytes(image, program):
        fail("small disk: the installed build was copied again")

    # A new build is refused: the room there is, the room its image needs beside the installed one (which it leaves
    # whole and runnable) and the room of a disk that takes new builds (README).
    with open(image, "rb") as f:
        old_bytes = f.read()
    program = write_program(build, PROGRAM_LINES + 5)
    new_mib = "%.1f" % (os.path.getsize(program) / 1048576)
    status, out, err, count = run_once(build, data)
    said = NEW_BUILD_ROOM.search(err)
    if status != 1 or said is None or count != 3 or "Data folder:" in out:
        fail("small disk: a new build: status %d, %d starts, %r, expected the room its image needs" %
             (status, count, err))
    where, free_mib, needed, disk = said.groups()
    if where != data or not 0 < float(free_mib) < float(new_mib) or needed != new_mib or \
            int(disk) != readme_new_build_room():
        fail("small disk: a new build: said %r: expected %s, under %s MiB free, the image's %s MiB and the README's "
             "%d MiB" % (said.group(0), data, new_mib, new_mib, readme_new_build_room()))
    if "rm %s" % image not in err:
        fail("small disk: a new build: the refusal names no way out that frees the room: %r" % err)
    with open(image, "rb") as f:
        if f.read() != old_bytes or not os.access(image, os.X_OK):
            fail("small disk: the refused new build changed the installed image")
    if sorted(os.listdir(os.path.join(data, "home"))) != ["app_run"]:
        fail("small disk: the refused new build left %s in home" % os.listdir(os.path.join(data, "home")))

    # With that room made, the new build is installed and runs.
    os.remove(fill)
    status, out, err, count = run_once(build, data)
    if status != 0 or count != 4 or not same_file_bytes(image, program):
        fail("small disk: the new build with room for it: status %d, %d starts: %r" % (status, count, err))


def small_disk_restarts(tmp):
    """The README's example, scaled down: a disk with room for the image at the first start, which the unit's stored
    settings then fill but for less than the image's room. A restart of the installed build copies nothing and
    starts; a new build is refused, saying the room its image needs beside the installed one, which it leaves whole;
    once there is that room it is installed."""
    if subprocess.run(["unshare", "-rm", "true"], capture_output=True).returncode != 0:
        print("run-host.sh: the small disk case is left out: this machine gives no private mount namespace "
              "(unshare -rm)")
        return
    data = os.path.join(tmp, "small-disk")
    os.makedirs(data)
    run = subprocess.run(["unshare", "-rm", sys.executable, os.path.abspath(__file__), "small-disk-inside", tmp, data],
                         capture_output=True, text=True, timeout=6 * DECISION_S)
    if run.returncode == 99:
        print("run-host.sh: the small disk case is left out: no file system can be mounted here")
        return
    if run.returncode != 0:
        fail("%s%s" % (run.stdout.replace("FAIL: ", ""), run.stderr))


def foreign_lock(tmp, build):
    """What stands at the folder's lock when it is no file of the unit's (a link, also to a name not there yet; a
    second name of another file; a fifo; a folder): the start is refused in one line saying what it is, and nothing
    is written, through it or to it."""
    outside = os.path.join(tmp, "theirs")
    missing = os.path.join(tmp, "not-there")
    for what, make, said in [
            ("a link", lambda lock: os.symlink(outside, lock), "a symbolic link"),
            ("a link to a name not there", lambda lock: os.symlink(missing, lock), "a symbolic link"),
            ("a hard link", lambda lock: os.link(outside, lock), "a second name of another file (a hard link: 2 names)"),
            ("a fifo", os.mkfifo, "a fifo"),
            ("a folder", os.mkdir, "a folder")]:
        data = os.path.join(tmp, "lock-" + what.replace(" ", "-"))
        os.makedirs(data)
        with open(outside, "w") as f:
            f.write("theirs\n")
        lock = os.path.join(data, "unit.lock")
        make(lock)
        reader = os.open(lock, os.O_RDONLY | os.O_NONBLOCK) if what == "a fifo" else None
        unit = start(build, data)
        try:
            _, err = unit.communicate(timeout=DECISION_S)
        except subprocess.TimeoutExpired:
            unit.kill()
            open(os.path.join(data, "release"), "w").close()
            fail("%s at unit.lock: the start neither ended nor was refused" % what)
        line = ("The data folder's lock %s is %s, not a file of the unit: nothing was written to it. Remove it (or "
                "move it away) and start again, or set QUINTARVELLO_DATA to another folder.\n" % (lock, said))
        if unit.returncode != 1 or err != line or starts(data):
            open(os.path.join(data, "release"), "w").close()
            fail("%s at unit.lock: status %s, starts %s, said %r" % (what, unit.returncode, starts(data), err))
        with open(outside) as f:
            if f.read() != "theirs\n":
                fail("%s at unit.lock: the other file was written" % what)
        if os.path.lexists(missing):
            fail("%s at unit.lock: a file was made through the link" % what)
        if reader is not None:
            try:
                written = os.read(reader, 1)
            except BlockingIOError:
                written = b""
            os.close(reader)
            if written:
                fail("a fifo at unit.lock: the start wrote into it")


def links_in_the_data_folder(tmp, build):
    """Links where the start makes its files (the launcher input, the folders it writes in, the installed image),
    pointing out of the data folder: nothing is written through them. A link at the launcher input that leads
    nowhere, or one at a folder of the unit, refuses the start in one line saying what stands there; a link to a file
    of the person's is read, never written; a link at the image's name is replaced by the image."""
    outside = os.path.join(tmp, "outside")

    def gpio40_dangling(data):
        os.makedirs(os.path.join(data, "sim", "gpio"))
        os.symlink(os.path.join(outside, "40"), os.path.join(data, "sim", "gpio", "40"))
        return os.path.join(data, "sim", "gpio", "40"), "a symbolic link (to %s)" % os.path.join(outside, "40")

    def folder_link(name):
        def make(data):
            os.makedirs(os.path.dirname(os.path.join(data, name)), exist_ok=True)
            os.symlink(outside, os.path.join(data, name))
            return os.path.join(data, name), "a symbolic link (to %s)" % outside
        return make

    def gpio40_to_their_file(data):
        os.makedirs(os.path.join(data, "sim", "gpio"))
        with open(os.path.join(outside, "level"), "w") as f:
            f.write("1\n")
        os.symlink(os.path.join(outside, "level"), os.path.join(data, "sim", "gpio", "40"))
        return None, None

    def image_link_to_a_folder(data):
        os.makedirs(os.path.join(data, "home"))
        os.symlink(outside, os.path.join(data, "home", "app_run"))
        return None, None

    for what, make in [("a link at sim/gpio/40 to a name not there", gpio40_dangling),
                       ("sim a link to a folder outside", folder_link("sim")),
                       ("sim/gpio a link to a folder outside", folder_link("sim/gpio")),
                       ("home a link to a folder outside", folder_link("home")),
                       ("a link at sim/gpio/40 to a file of the person's", gpio40_to_their_file),
                       ("a link at home/app_run to a folder outside", image_link_to_a_folder)]:
        shutil.rmtree(outside, ignore_errors=True)
        os.makedirs(outside)
        data = os.path.join(tmp, "links-" + re.sub(r"\W+", "-", what))
        os.makedirs(data)
        name, said = make(data)
        before = sorted((d, sorted(f)) for d, _, f in os.walk(outside))
        status, _, err, runs = run_once(build, data)
        after = sorted((d, sorted(f)) for d, _, f in os.walk(outside))
        if after != before or (os.path.exists(os.path.join(outside, "level"))
                               and open(os.path.join(outside, "level")).read() != "1\n"):
            fail("%s: written through the link: %s became %s" % (what, before, after))
        if name is None:
            if status != 0 or runs != 1:
                fail("%s: the start did not run (status %s): %r" % (what, status, err))
            image = os.path.join(data, "home", "app_run")
            if os.path.islink(image) and "app_run" in what:
                fail("%s: the image was not put in the link's place" % what)
            continue
        stands = "The launcher input %s is %s, not a file" if name.endswith("40") else "The data folder's %s is %s,"
        if status != 1 or runs != 0 or len(err.splitlines()) != 1 or not err.startswith(stands % (name, said)):
            fail("%s: status %s, starts %s, said %r" % (what, status, runs, err))


def reader_gone_before_the_start(tmp, build):
    """The start's output into a pipe whose reader has already ended (`make run | head -1` once the build's line
    was read): the banner is a line that goes nowhere, and the program starts all the same, saying nothing of it."""
    data = os.path.join(tmp, "reader-gone")
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        unit = start(build, data, stdout=write_end)
    finally:
        os.close(write_end)
    if not wait_for(lambda: len(starts(data)) == 1 or unit.poll() is not None, DECISION_S) or not starts(data):
        unit.kill()
        _, err = unit.communicate(timeout=30)
        fail("with the reader of its output gone, the start ended with status %s before the program started: %r" %
             (unit.returncode, err))
    _, err = release(data, unit)
    if unit.returncode != 0 or err:
        fail("with the reader of its output gone: status %s, said %r" % (unit.returncode, err))


def restart():
    with tempfile.TemporaryDirectory() as tmp:
        installed_image_is_checked(tmp)
        small_disk_restarts(tmp)
    print("run-host.sh: restarts ok")


def one_unit_per_folder():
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
        err = refused(second, data, lambda: release(data, first))
        if "in use by a running unit" not in err or named_processes(err) != [holder] or program not in err:
            release(data, first)
            fail("the refusal does not name the holder %d (%s) alone: %r" % (holder, program, err))
        release(data, first)
        third = start(build, data)
        if not wait_for(lambda: len(starts(data)) == 2):
            fail("a start after the first unit ended was refused: " + third.stderr.read())
        release(data, third)

        # The launcher killed while its application runs on: the application holds the folder, and a start is
        # refused naming it, from the folder's lock alone (no process's open files are looked through: `readlink`
        # records every call).
        data = os.path.join(tmp, "orphan")
        os.makedirs(data)
        open(os.path.join(data, "with-application"), "w").close()
        tools = os.path.join(tmp, "tools")
        os.makedirs(tools)
        calls = os.path.join(tmp, "readlink-calls")
        with open(os.path.join(tools, "readlink"), "w") as f:
            f.write('#!/bin/sh\necho "$@" >> "%s"\nexec "%s" "$@"\n' % (calls, shutil.which("readlink")))
        os.chmod(os.path.join(tools, "readlink"), 0o755)
        launcher = start(build, data)
        application_file = os.path.join(data, "application")
        if not wait_for(lambda: os.path.exists(application_file) and open(application_file).read().strip()):
            release(data, launcher)
            fail("the stand-in's application did not start: " + launcher.stderr.read())
        application = int(open(application_file).read())
        launcher.kill()
        launcher.wait(timeout=30)  # its output stays open in the application
        launcher.stdout.close()
        launcher.stderr.close()
        # The lock as the launcher left it, and then with the launcher's number taken by an unrelated process (one
        # that does not hold the lock), as when the system gives a dead launcher's number to a new process: the
        # refusal names the application alone either way.
        lock = os.path.join(data, "unit.lock")
        with open(lock) as f:
            as_left = f.read()
        if not re.search(r"^launcher \d+$", as_left, re.M):
            open(os.path.join(data, "release"), "w").close()
            fail("the lock names no launcher: %r" % as_left)
        unrelated = subprocess.Popen(["sleep", "120"])
        for what, text in [("the launcher killed", as_left),
                           ("its number reused by an unrelated process",
                            re.sub(r"^launcher \d+$", "launcher %d" % unrelated.pid, as_left, flags=re.M))]:
            with open(lock, "w") as f:  # the same file: the application keeps its lock on it
                f.write(text)
            second = start(build, data, path=tools)
            err = refused(second, data, lambda: open(os.path.join(data, "release"), "w").close())
            if os.path.exists(calls):
                open(os.path.join(data, "release"), "w").close()
                fail("the refusal looked through open files: readlink %s" % open(calls).read().split("\n")[:3])
            if named_processes(err) != [application] or "(the application)" not in err:
                open(os.path.join(data, "release"), "w").close()
                unrelated.kill()
                fail("%s: the refusal does not name the application %d alone: %r" % (what, application, err))
        unrelated.kill()
        unrelated.wait(timeout=30)
        open(os.path.join(data, "release"), "w").close()
        if not wait_for(lambda: ended(application)):
            fail("the application %d did not end" % application)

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

        reader_gone_before_the_start(tmp, build)
        foreign_lock(tmp, build)
        links_in_the_data_folder(tmp, build)
        full_disk(tmp)
    print("run-host.sh: ok")


# ---- The built unit started by `make run` as a window's own command ----

def built():
    """The build folder holding the built program; the test fails without it (make build first)."""
    build = os.environ.get("QV_BUILD_DIR", os.path.join(source, "build"))
    if not os.access(os.path.join(build, "app", "quintarvello"), os.X_OK):
        fail("no built program in %s: run make build first" % build)
    return build


def pids_in_lock(data):
    """The launcher's and the application's process numbers as the lock names them ({} while none)."""
    try:
        with open(os.path.join(data, "unit.lock")) as f:
            return {role: int(pid) for role, pid in (line.split()[:2] for line in f if len(line.split()) >= 2)
                    if pid.isdigit()}
    except OSError:
        return {}


def signal_pending(pid, signum):
    try:
        with open("/proc/%d/status" % pid) as f:
            status = f.read()
    except OSError:
        return False
    return any(line.startswith(field) and (int(line.split()[1], 16) >> (signum - 1)) & 1
               for line in status.splitlines() for field in ("SigPnd:", "ShdPnd:"))


def lock_free(data):
    fd = os.open(os.path.join(data, "unit.lock"), os.O_RDONLY | os.O_CLOEXEC)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except OSError as error:
        if error.errno != errno.EWOULDBLOCK:
            raise
        return False
    finally:
        os.close(fd)


def answers(address):
    """Whether the unit answers a request on its TCP port."""
    try:
        with socket.create_connection((address, 8080), timeout=60) as sock:
            sock.sendall(b"browse root\\sys\0")
            reply = b""
            while not reply.endswith(b"\0"):
                got = sock.recv(4096)
                if not got:
                    return False
                reply += got
            return b"root\\sys" in reply
    except OSError:
        return False


class Window:
    """A window whose own command is `make run` (`ssh -t host make run`, a terminal started with `make run` as its
    command; not `script -qfc 'make run'` or `tmux new-session 'make run'`, whose terminal a closed window does not
    hang up): make leads a session whose terminal is a pseudo-terminal the test holds, and closing the window
    is closing that. The Makefile runs the start script as the project's does, and records the status it ended with
    in `ended`. With `nohup`, make runs under nohup (its output in nohup.out)."""

    def __init__(self, tmp, name, nohup=False):
        self.data = os.path.join(tmp, name)
        os.makedirs(os.path.join(self.data, "sim", "gpio"))
        with open(os.path.join(self.data, "sim", "gpio", "2"), "w") as f:
            f.write("0\n")
        self.ended_file = os.path.join(tmp, name + ".ended")
        makefile = os.path.join(tmp, name + ".mk")
        with open(makefile, "w") as f:
            f.write("run:\n\t@bash %s %s; echo $$? > %s\n" % (SCRIPT, built(), self.ended_file))
        # A loopback address of this run's own, so that the port cannot clash with another unit.
        self.address = "127.81.%d.%d" % (os.getpid() % 250 + 1, 20 if nohup else 10)
        env = dict(os.environ, QUINTARVELLO_DATA=self.data, QUINTARVELLO_LISTEN=self.address)
        env.pop("APP_CALLED", None)
        self.master, slave = os.openpty()
        os.set_blocking(self.master, False)
        command = (["nohup"] if nohup else []) + ["make", "-s", "-f", makefile, "run"]
        self.make = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave, cwd=tmp, env=env,
                                     start_new_session=True,
                                     preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        self.shown = b""

    def drain(self):
        """What the window shows is read, as a terminal does, so that the unit never waits on a full one."""
        if self.master is None:
            return
        try:
            while True:
                got = os.read(self.master, 65536)
                if not got:
                    return
                self.shown += got
        except (BlockingIOError, OSError):
            pass

    def started(self):
        """Whether the application runs and has made its MIDI link."""
        self.drain()
        application = pids_in_lock(self.data).get("application")
        return (application is not None and not ended(application) and
                os.path.islink(os.path.join(self.data, "dev", "ttyS0")))

    def close(self):
        os.close(self.master)
        self.master = None

    def ended_with(self):
        try:
            with open(self.ended_file) as f:
                return f.read().strip()
        except OSError:
            return None

    def end(self):
        """Whatever happened, nothing the test started runs on: every process of make's session is killed (a number
        that leads a session is not given to another process while one of the session lives)."""
        if self.master is not None:
            self.close()
        for entry in os.listdir("/proc"):
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[3]) == self.make.pid:
                    os.kill(int(entry), signal.SIGKILL)
            except (OSError, ValueError, IndexError):
                pass
        self.make.wait(timeout=60)

    def said(self):
        return self.shown.decode(errors="replace")[-3000:]


def closed_window():
    """`make run` as the window's own command, the window then closed: the hang-up reaches make alone, which holds
    it while its child runs; the unit sees its terminal hang up and stops cleanly as on a hang-up: its application
    first (its MIDI link goes), then its launcher, by the hang-up, and the data folder is free."""
    with tempfile.TemporaryDirectory() as tmp:
        window = Window(tmp, "window")
        try:
            if not wait_for(window.started, DECISION_S):
                fail("the unit did not start in the window: %r" % window.said())
            pids = pids_in_lock(window.data)
            window.close()
            if not wait_for(lambda: window.make.poll() is not None, DECISION_S):
                fail("the unit still runs %d s after its window was closed (launcher %s, application %s)" %
                     (DECISION_S, "ended" if ended(pids["launcher"]) else "running",
                      "ended" if ended(pids["application"]) else "running"))
            if not wait_for(lambda: ended(pids["application"]), DECISION_S):
                fail("the application runs on after its launcher ended")
            if window.ended_with() != str(128 + signal.SIGHUP):
                fail("the launcher ended with status %s, expected %d (by the hang-up, after its application)" %
                     (window.ended_with(), 128 + signal.SIGHUP))
            if os.path.lexists(os.path.join(window.data, "dev", "ttyS0")):
                fail("the MIDI link dev/ttyS0 is left behind")
            if not lock_free(window.data):
                fail("the data folder is still held")
        finally:
            window.end()
    print("run-host.sh, a closed window: ok")


def under_nohup():
    """`nohup make run` in a window: the unit was meant to outlive its window. The window closed and a hang-up sent to
    every process of the start, the launcher and its application run on and answer; a SIGTERM then stops them."""
    with tempfile.TemporaryDirectory() as tmp:
        window = Window(tmp, "nohup", nohup=True)
        try:
            if not wait_for(lambda: window.started() and answers(window.address), DECISION_S):
                fail("the unit did not start under nohup: %r" % window.said())
            pids = pids_in_lock(window.data)
            window.close()
            os.killpg(window.make.pid, signal.SIGHUP)
            if not wait_for(lambda: not any(signal_pending(pid, signal.SIGHUP) for pid in pids.values()),
                            DECISION_S):
                fail("the hang-up was never taken")
            if not wait_for(lambda: answers(window.address), DECISION_S):
                fail("the unit does not answer after the hang-up")
            gone = [role for role, pid in pids.items() if ended(pid)]
            if gone or not os.path.islink(os.path.join(window.data, "dev", "ttyS0")):
                fail("after the hang-up: %s ended, MIDI link %s" %
                     (", ".join(gone) or "nothing", "kept" if os.path.islink(
                         os.path.join(window.data, "dev", "ttyS0")) else "gone"))
            os.kill(pids["launcher"], signal.SIGTERM)
            if not wait_for(lambda: window.make.poll() is not None, DECISION_S):
                fail("the unit did not stop on SIGTERM")
            if window.ended_with() != str(128 + signal.SIGTERM):
                fail("the launcher ended with status %s after SIGTERM" % window.ended_with())
        finally:
            window.end()
    print("run-host.sh under nohup: ok")


# ---- The built unit with its output into a pipe whose reader ends ----

class OutputReader:
    """The reader at the other end of a pipe that holds the unit's output (`make run 2>&1 | tee run.log`): it copies
    what it reads into a log file until end(), which closes its end of the pipe; from then on every line the unit
    writes finds no reader."""

    def __init__(self, log_path):
        self.read_end, self.write_end = os.pipe()
        self.log = open(log_path, "wb")
        self.ending = threading.Event()
        self.thread = threading.Thread(target=self.copy, daemon=True)
        self.thread.start()

    def copy(self):
        try:
            while not self.ending.is_set():
                if select.select([self.read_end], [], [], 0.1)[0]:
                    got = os.read(self.read_end, 65536)
                    if not got:
                        return
                    self.log.write(got)
                    self.log.flush()
        finally:
            os.close(self.read_end)
            self.log.close()

    def started(self):
        """The write end, once the unit holds it: the reader's own copy is closed."""
        os.close(self.write_end)

    def end(self):
        self.ending.set()
        self.thread.join(timeout=60)
        if self.thread.is_alive():
            fail("the reader of the unit's output did not end")


def asked(address, request, expected, log_path):
    """Sends `request` and fails unless the reply holds `expected`."""
    reply = built_unit.exchange(address, request)
    if reply is None:
        built_unit.fail("%s: no reply (the unit has gone)" % request, log_path)
    if expected not in reply:
        built_unit.fail("%s: the reply was %r, not one holding %r" % (request, reply, expected), log_path)


def goes_on(unit, pids, log_path):
    """Fails unless the launcher and its application both run."""
    gone = [role for role, pid in pids.items() if ended(pid)]
    if gone or unit.poll() is not None:
        built_unit.fail("%s ended once the reader of the output had ended (the unit's status %s)" %
                        (" and ".join(gone) or "nothing", unit.returncode), log_path)


def in_recovery_mode(unit, pids, data, address, log_path):
    """The first Ctrl-C: the application ends, saving its settings and removing its MIDI link, and its launcher goes
    on in recovery mode and answers; a second Ctrl-C then ends the launcher too."""
    if not wait_for(lambda: ended(pids["application"]), DECISION_S):
        built_unit.fail("the application did not end on Ctrl-C", log_path)
    if unit.poll() is not None or not wait_for(lambda: answers(address), DECISION_S):
        built_unit.fail("the launcher did not go on in recovery mode after the first Ctrl-C (%s)" %
                        ("running, not answering" if unit.poll() is None else "ended, status %d" % unit.returncode),
                        log_path)
    if os.path.lexists(os.path.join(data, "dev", "ttyS0")):
        built_unit.fail("the MIDI link dev/ttyS0 is left behind after the first Ctrl-C", log_path)
    os.killpg(unit.pid, signal.SIGINT)
    return signal.SIGINT


def stopped_by(signum, whom):
    def stop(unit, pids, data, address, log_path):
        os.kill(pids["launcher"], signum) if whom == "launcher" else os.killpg(unit.pid, signum)
        return signum
    return stop


def ctrl_c(unit, pids, data, address, log_path):
    os.killpg(unit.pid, signal.SIGINT)
    return in_recovery_mode(unit, pids, data, address, log_path)


# When the reader of the unit's output ends: before the start (`make run | head -1` once the build's line was read),
# with the stop, or while the unit runs, which then runs on and answers (a log line of its then finds no reader)
# before the stop.
BEFORE_THE_START, WITH_THE_STOP, WHILE_IT_RUNS = "before the start", "with the stop", "while it runs"

# How the unit is stopped once the reader of its output has ended (each stop is sent to the whole process group
# where a terminal sends it so: Ctrl-C, and the shell's hang-up to its jobs when the window closes), and when the
# reader ends. A program the start script runs inherits SIGPIPE ignored from the script, so each of the two that
# ignore it has a row of its own: the row that starts the program directly as the launcher, without the script, the
# program's own; the row whose reader ended before the start, the script's (its banner, before the program runs).
READER_ROWS = [
    ("Ctrl-C as the reader ends (tee ended by the same Ctrl-C)", WITH_THE_STOP, ctrl_c, False),
    ("the reader ends on its own (| head, less quit), then Ctrl-C", WHILE_IT_RUNS, ctrl_c, False),
    ("the reader ends on its own, then SIGTERM to the launcher", WHILE_IT_RUNS, stopped_by(signal.SIGTERM, "launcher"),
     False),
    ("the reader ends on its own, then a closed window's hang-up to the job", WHILE_IT_RUNS,
     stopped_by(signal.SIGHUP, "group"), False),
    ("the program started directly, the reader ends on its own, then Ctrl-C", WHILE_IT_RUNS, ctrl_c, True),
    ("the reader ended before the start (| head -1 once the build's line was read), then Ctrl-C", BEFORE_THE_START,
     ctrl_c, False),
]


def reader_row(tmp, number, what, reader_ends, stop, directly):
    data = os.path.join(tmp, "reader%d" % number)
    address = built_unit.own_loopback_address()
    log_path = os.path.join(tmp, "reader%d.log" % number)
    reader = OutputReader(log_path)
    unit = None
    try:
        if reader_ends == BEFORE_THE_START:
            reader.end()
        unit, _ = built_unit.start(data, address, log_path, output=reader.write_end, directly=directly)
        reader.started()
        built_unit.wait_served(unit, address, log_path, "root\\presets")
        if not wait_for(lambda: {"launcher", "application"} <= set(pids_in_lock(data)), DECISION_S):
            built_unit.fail("%s: the lock does not name the launcher and the application" % what, log_path)
        pids = pids_in_lock(data)
        asked(address, 'write root\\app\\output\\vol:{"value":31}', '"value":31', log_path)
        alias = "before"
        asked(address, 'write root\\sys\\alias:{"value":"%s"}' % alias, '"value":"%s"' % alias, log_path)
        reader.end()
        if reader_ends != WITH_THE_STOP:
            # A request refused is logged: a line that finds no reader. The unit answers on, and what it answers is
            # stored.
            asked(address, 'write root\\app\\nosuch:{"value":1}', "error node_not_found", log_path)
            alias = "after"
            asked(address, 'write root\\sys\\alias:{"value":"%s"}' % alias, '"value":"%s"' % alias, log_path)
            goes_on(unit, pids, log_path)
        ends_by = stop(unit, pids, data, address, log_path)
        try:
            unit.wait(timeout=DECISION_S)
        except subprocess.TimeoutExpired:
            built_unit.fail("%s: the unit did not stop" % what, log_path)
        if unit.returncode != -ends_by or not ended(pids["application"]):
            built_unit.fail("%s: the launcher ended with status %d, not by signal %d after its application" %
                            (what, unit.returncode, ends_by), log_path)
        if os.path.lexists(os.path.join(data, "dev", "ttyS0")):
            built_unit.fail("%s: the MIDI link dev/ttyS0 is left behind" % what, log_path)

        # What the stop stored: the changes answered before and after the reader ended.
        log_path = os.path.join(tmp, "reader%d-restart.log" % number)
        unit, _ = built_unit.start(data, address, log_path)
        built_unit.wait_served(unit, address, log_path, "root\\presets")
        asked(address, "read root\\app\\output\\vol", '"value":31', log_path)
        asked(address, "read root\\sys\\alias", '"value":"%s"' % alias, log_path)
    finally:
        built_unit.stop(unit)
        reader.end()


def reader_ends():
    """The unit's output into a pipe whose reader ends before the stop: the unit goes on, and each stop is as clean
    as without a pipe: every answered change stored, the MIDI link gone, the launcher in recovery mode after the
    first Ctrl-C."""
    built_unit.program_or_fail()
    with tempfile.TemporaryDirectory() as tmp:
        for number, row in enumerate(READER_ROWS):
            reader_row(tmp, number, *row)
            print("a reader of the output that ends: %s: ok" % row[0])



# ---- The built unit with its output to a reader that does not read ----

def readme_backlog():
    """The log's backlog as the README gives it, in bytes."""
    with open(os.path.join(source, "README.md")) as f:
        found = re.search(r"keeps up to\s+(\d+)\s+KiB\s+of\s+log\s+lines\s+waiting", f.read())
    if found is None:
        fail("the README gives no bound of the log's backlog (\"keeps up to N KiB of log lines waiting\")")
    return int(found.group(1)) * 1024


# Connections of one computer that the unit serves at once (README: its three slots).
FLOOD_CONNECTIONS = 3
# A pipe's room once the test makes it as small as the kernel allows (a page).
SMALL_PIPE = 4096
# The length of a refused request's line in the log, at most ("ERROR (Node): Write not carried out: root\app\nosuch<N>
# names no node").
REFUSED_LINE = 72


def flood(address, count, log_path):
    """`count` requests on a few connections at once, each refused and logged in a line of its own that names its
    number ("root\\app\\nosuch<N> names no node"); fails unless every one is answered."""
    problems = []

    def requests(first):
        try:
            with socket.create_connection((address, 8080), timeout=built_unit.START_S) as sock:
                for n in range(first, count, FLOOD_CONNECTIONS):
                    sock.sendall(b'write root\\app\\nosuch%d:{"value":1}\0' % n)
                    reply = b""
                    while not reply.endswith(b"\0"):
                        got = sock.recv(65536)
                        if not got:
                            problems.append("request %d: the connection was closed unanswered" % n)
                            return
                        reply += got
                    if b"error node_not_found" not in reply:
                        problems.append("request %d: answered %r" % (n, reply))
                        return
        except OSError as error:
            problems.append("requests from %d on: %s" % (first, error))

    threads = [threading.Thread(target=requests, args=(k,)) for k in range(FLOOD_CONNECTIONS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if problems:
        built_unit.fail("%d requests, each logged, to a unit whose output is not read: %s" %
                        (count, "; ".join(problems[:3])), log_path)


class HeldOutput:
    """The reader at the other end of the unit's output that reads nothing until read(): a pipe (made as small as the
    kernel allows, so that few lines fill it) or a pseudo-terminal stopped with Ctrl-S. What it read is kept in a log
    file for a failure's message."""

    def __init__(self, kind, log_path):
        self.kind = kind
        self.log_path = log_path
        self.text = b""
        if kind == "pipe":
            self.read_end, self.unit_end = os.pipe()
            fcntl.fcntl(self.unit_end, fcntl.F_SETPIPE_SZ, SMALL_PIPE)
        else:
            self.read_end, self.unit_end = os.openpty()
        os.set_blocking(self.read_end, False)

    def started(self):
        os.close(self.unit_end)
        self.unit_end = None

    def read_now(self):
        """Reads what is there now, as a terminal shows it."""
        try:
            while True:
                got = os.read(self.read_end, 65536)
                if not got:
                    break
                self.text += got
        except (BlockingIOError, OSError):
            pass
        with open(self.log_path, "wb") as f:
            f.write(self.text)

    def read_until(self, needles, seconds=DECISION_S):
        """Reads until every needle is in what was read; whether they are."""
        return wait_for(lambda: self.read_now() or all(n.encode() in self.text for n in needles), seconds)

    def close(self):
        for fd in (self.read_end, self.unit_end):
            if fd is not None:
                os.close(fd)


# A count of lines dropped, in the words of any of its reasons.
COUNT_LINE = r"^W \(Log\): (\d+) log lines dropped: (the output was not read|the output did not take them in time)\r?$"


def dropped_where_lines_are_missing(output, count, log_path):
    """What the output got once it was read again: the requests' lines up to a gap, the counts of the lines dropped
    there ("N log lines dropped: the output was not read"), adding up to at least the requests' lines missing, and the
    newest lines after them."""
    text = output.text.decode(errors="replace")
    said = list(re.finditer(COUNT_LINE, text, re.M))
    if not said:
        built_unit.fail("the output, read again, does not say how many lines were dropped", log_path)
    seen = {int(n) for n in re.findall(r"root\\app\\nosuch(\d+) names no node", text)}
    missing = count - len(seen)
    counted = sum(int(n) for n, _ in re.findall(COUNT_LINE, text, re.M))
    if missing <= 0 or counted < missing:
        built_unit.fail("%d of the %d requests' lines are missing from the output, and its counts say %d were "
                        "dropped" % (missing, count, counted), log_path)
    # The oldest lines were dropped: those after the counts are the newest requests', the last one's among them, and
    # those before them (the output's first lines) are older.
    before = {int(n) for n in re.findall(r"nosuch(\d+) names no node", text[:said[0].start()])}
    after = {int(n) for n in re.findall(r"nosuch(\d+) names no node", text[said[-1].end():])}
    if max(after, default=-1) < count - FLOOD_CONNECTIONS or (before and max(before) >= min(after)):
        built_unit.fail("the count of the lines dropped is not where they are missing (requests' lines %s before it, "
                        "%s after it)" % (sorted(before)[-3:], sorted(after)[:3] + sorted(after)[-3:]), log_path)
    return counted


def unread_row(tmp, number, what, kind, stop):
    """One row: the unit's output to a reader that does not read while clients send more logged requests than the
    output and the backlog hold; every request is answered; then `stop` ends or resumes it."""
    data = os.path.join(tmp, "unread%d" % number)
    address = built_unit.own_loopback_address()
    log_path = os.path.join(tmp, "unread%d.log" % number)
    output = HeldOutput(kind, log_path)
    unit = None
    try:
        unit, _ = built_unit.start(data, address, log_path, output=output.unit_end)
        output.started()
        built_unit.wait_served(unit, address, log_path, "root\\presets")
        if kind == "terminal":
            # What the terminal has shown so far is read; then Ctrl-S stops its output.
            output.read_now()
            os.write(output.read_end, b"\x13")
        if not wait_for(lambda: {"launcher", "application"} <= set(pids_in_lock(data)), DECISION_S):
            built_unit.fail("%s: the lock does not name the launcher and the application" % what, log_path)
        pids = pids_in_lock(data)
        # Half as many lines again as the output and the backlog hold.
        count = 3 * (readme_backlog() + SMALL_PIPE) // (2 * REFUSED_LINE)
        flood(address, count, log_path)
        asked(address, 'write root\\sys\\alias:{"value":"answered"}', '"value":"answered"', log_path)
        stop(unit, pids, data, address, output, count, log_path)
    finally:
        built_unit.stop(unit)
        output.close()


def ctrl_c_while_unread(unit, pids, data, address, output, count, log_path):
    """Ctrl-C with the output still unread: the application's stop is done (its MIDI link removed) and it ends, and
    the launcher answers in recovery mode with the setting the stop saved; once the output is read again it shows the
    count of the lines dropped, then the stop's lines; a second Ctrl-C ends the launcher."""
    os.killpg(unit.pid, signal.SIGINT)
    if not wait_for(lambda: ended(pids["application"]), DECISION_S):
        built_unit.fail("the application did not end on Ctrl-C while its output was not read", log_path)
    if os.path.lexists(os.path.join(data, "dev", "ttyS0")):
        built_unit.fail("the MIDI link dev/ttyS0 is left behind after Ctrl-C", log_path)
    if unit.poll() is not None or not wait_for(lambda: answers(address), DECISION_S):
        built_unit.fail("the launcher did not go on in recovery mode (%s)" %
                        ("ended" if unit.poll() is not None else "not answering"), log_path)
    asked(address, "read root\\sys\\alias", '"value":"answered"', log_path)
    stop_lines = ["W (Stop): signal 2, saving settings", "I (Stop): Settings saved",
                  "W (Update): application ended by signal 2", "I (Update): running update app"]
    if not output.read_until(["log lines dropped: the output was not read"] + stop_lines):
        built_unit.fail("the output, read again, lacks the count of the lines dropped or the stop's lines", log_path)
    dropped_where_lines_are_missing(output, count, log_path)
    text = output.text.decode(errors="replace")
    if text.index("log lines dropped") > text.index(stop_lines[0]):
        built_unit.fail("the stop's lines come before the count of the lines dropped", log_path)
    os.killpg(unit.pid, signal.SIGINT)
    if not wait_for(lambda: output.read_now() or unit.poll() is not None, DECISION_S):
        built_unit.fail("the launcher did not end on the second Ctrl-C", log_path)
    if unit.returncode != -signal.SIGINT:
        built_unit.fail("the launcher ended with status %d, not by SIGINT" % unit.returncode, log_path)


def sigterm_while_unread(unit, pids, data, address, output, count, log_path):
    """SIGTERM to the launcher with the output never read again: the stop is done, the application and the launcher
    end (the launcher by SIGTERM) without the output taking their last lines, and the setting answered before is
    stored (a restart reads it)."""
    os.kill(pids["launcher"], signal.SIGTERM)
    try:
        unit.wait(timeout=DECISION_S)
    except subprocess.TimeoutExpired:
        built_unit.fail("SIGTERM did not stop the unit while its output was not read", log_path)
    if unit.returncode != -signal.SIGTERM or not ended(pids["application"]):
        built_unit.fail("the launcher ended with status %d, not by SIGTERM after its application" % unit.returncode,
                        log_path)
    if os.path.lexists(os.path.join(data, "dev", "ttyS0")):
        built_unit.fail("the MIDI link dev/ttyS0 is left behind after SIGTERM", log_path)
    built_unit.end_session(unit.pid)
    restart_log = log_path + ".restart"
    again, _ = built_unit.start(data, address, restart_log)
    try:
        built_unit.wait_served(again, address, restart_log, "root\\presets")
        asked(address, "read root\\sys\\alias", '"value":"answered"', restart_log)
    finally:
        built_unit.stop(again)


def ctrl_q_reads_on(unit, pids, data, address, output, count, log_path):
    """Ctrl-Q: the terminal shows the count of the lines dropped where they are missing, then the newest lines."""
    os.write(output.read_end, b"\x11")
    if not output.read_until(["log lines dropped: the output was not read", "nosuch%d names no node" % (count - 1)]):
        built_unit.fail("after Ctrl-Q the terminal does not show the count of the lines dropped and the newest lines",
                        log_path)
    dropped_where_lines_are_missing(output, count, log_path)


# How the output is held (a pipe nobody reads: `make run 2>&1 | less` on its first page; a terminal stopped with
# Ctrl-S) and what comes then.
UNREAD_ROWS = [
    ("a pipe nobody reads, then Ctrl-C twice", "pipe", ctrl_c_while_unread),
    ("a pipe nobody reads, then SIGTERM to the launcher", "pipe", sigterm_while_unread),
    ("a terminal stopped with Ctrl-S, then Ctrl-Q", "terminal", ctrl_q_reads_on),
]


def reader_does_not_read():
    """The unit's output to a reader that does not read: no request waits on it, each stop is done and ends, and
    once the output is read again it says how many lines were dropped."""
    built_unit.program_or_fail()
    with tempfile.TemporaryDirectory() as tmp:
        for number, row in enumerate(UNREAD_ROWS):
            unread_row(tmp, number, *row)
            print("a reader of the output that does not read: %s: ok" % row[0])


# ---- The built unit with its output read at once ----

def burst(address, clients, requests, lines, log_path):
    """`clients` connections at once, each sending `requests` requests of `lines` command lines, each line refused
    and logged in a line of its own that names its number ("root\\app\\nosuch<N> names no node"), as fast as the
    unit answers. The numbers of the lines that ran (a request cut by the unit's time limit leaves its last lines
    unrun, and unlogged)."""
    ran = set()
    problems = []

    def client(k):
        try:
            with socket.create_connection((address, 8080), timeout=built_unit.START_S) as sock:
                for r in range(requests):
                    first = (k * requests + r) * lines
                    sock.sendall(b"\r\n".join(b'write root\\app\\nosuch%d:{"value":1}' % n
                                              for n in range(first, first + lines)) + b"\0")
                    reply = b""
                    while not reply.endswith(b"\0"):
                        got = sock.recv(65536)
                        if not got:
                            problems.append("client %d: the connection was closed unanswered" % k)
                            return
                        reply += got
                    ran.update(range(first, first + reply.count(b"error node_not_found")))
        except OSError as error:
            problems.append("client %d: %s" % (k, error))

    threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if problems:
        built_unit.fail("a burst of logged requests: %s" % "; ".join(problems[:3]), log_path)
    return ran


def burst_row(tmp, number, what, through_pipe, clients, requests, lines):
    """A burst of logged requests to a unit whose output is read at once (`make run 2>&1 | cat > file`, or `> file`):
    it passes both backlogs (the application's, then its launcher's), and every line missing from the output,
    whichever backlog dropped it, is in the counts the output says."""
    data = os.path.join(tmp, "burst%d" % number)
    address = built_unit.own_loopback_address()
    log_path = os.path.join(tmp, "burst%d.log" % number)
    reader = OutputReader(log_path) if through_pipe else None
    unit = None
    try:
        unit, _ = built_unit.start(data, address, log_path, output=reader.write_end if reader else None)
        if reader:
            reader.started()
        built_unit.wait_served(unit, address, log_path, "root\\presets")
        ran = burst(address, clients, requests, lines, log_path)
        # A line logged after the burst: once the output shows it, it shows all it will of the burst.
        asked(address, 'write root\\app\\nosuchend:{"value":1}', "error node_not_found", log_path)
        if not wait_for(lambda: "nosuchend names no node" in open(log_path, errors="replace").read(), DECISION_S):
            built_unit.fail("%s: the output never showed the line logged after the burst" % what, log_path)
        text = open(log_path, errors="replace").read()
        seen = {int(n) for n in re.findall(r"root\\app\\nosuch(\d+) names no node", text)}
        missing = len(ran - seen)
        counted = sum(int(n) for n, _ in re.findall(COUNT_LINE, text, re.M))
        if counted < missing:
            built_unit.fail("%s: %d of the %d lines logged are missing from the output, and its counts say %d were "
                            "dropped" % (what, missing, len(ran), counted), log_path)
        print("a burst to an output read at once: %s: %d of %d lines missing, %d counted: ok" %
              (what, missing, len(ran), counted))
    finally:
        built_unit.stop(unit)
        if reader:
            reader.end()


# The output, and the burst: clients, requests each, command lines a request.
BURST_ROWS = [
    ("one client's 10 requests of 1000 lines to a pipe read at once (| cat > file)", True, 1, 10, 1000),
    ("three clients' requests of 450 lines to a pipe read at once", True, 3, 1, 450),
    ("one client's 10 requests of 1000 lines to a file (> file)", False, 1, 10, 1000),
]


def burst_read_at_once():
    built_unit.program_or_fail()
    with tempfile.TemporaryDirectory() as tmp:
        for number, row in enumerate(BURST_ROWS):
            burst_row(tmp, number, *row)


# ---- The stop and the commands the unit started ----

def stop_ends_commands():
    """SIGTERM to the launcher while a system command of the application's runs and does not end (a stand-in waiting
    for the lock of the stand-ins' log, held here): the stop ends it, with what it started, and says so; once the
    launcher has ended nothing of the unit runs, so nothing writes in the data folder."""
    built_unit.program_or_fail()
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "commands")
        address = built_unit.own_loopback_address()
        log_path = os.path.join(tmp, "commands.log")
        unit = None
        held = None
        try:
            unit, _ = built_unit.start(data, address, log_path)
            built_unit.wait_served(unit, address, log_path, "root\\presets")
            if not wait_for(lambda: {"launcher", "application"} <= set(pids_in_lock(data)), DECISION_S):
                built_unit.fail("the lock does not name the launcher and the application", log_path)
            pids = pids_in_lock(data)
            held = os.open(os.path.join(data, "sim", "commands.log"), os.O_WRONLY | os.O_APPEND | os.O_CLOEXEC)
            fcntl.flock(held, fcntl.LOCK_EX)

            # The power query asks vcgencmd about once a second, the Wi-Fi side asks nmcli: a stand-in they start
            # waits for the lock (in `flock`).
            def waiting():
                return [command for command in built_unit.session_processes(unit.pid).values()
                        if command.startswith("flock")]
            if not wait_for(waiting, DECISION_S):
                built_unit.fail("no stand-in came to wait for the lock of its log", log_path)
            os.kill(pids["launcher"], signal.SIGTERM)
            try:
                unit.wait(timeout=DECISION_S)
            except subprocess.TimeoutExpired:
                built_unit.fail("SIGTERM did not stop the unit", log_path)
            left = built_unit.session_processes(unit.pid)
            if left:
                built_unit.fail("once the launcher had ended, what the unit started still ran: %s" %
                                "; ".join("%d %s" % item for item in sorted(left.items())), log_path)
            if unit.returncode != -signal.SIGTERM:
                built_unit.fail("the launcher ended with status %d, not by SIGTERM" % unit.returncode, log_path)
            with open(log_path, errors="replace") as f:
                if not re.search(r"^W \(Stop\): still running 2 s into the stop, ended: \w", f.read(), re.M):
                    built_unit.fail("the stop's log does not name the command it ended", log_path)
        finally:
            if held is not None:
                os.close(held)
            built_unit.stop(unit)
    print("the stop ends the commands that still run: ok")

if __name__ == "__main__":
    if sys.argv[1:2] == ["small-disk-inside"]:
        small_disk_inside(*sys.argv[2:4])
    else:
        for group in sys.argv[1:] or ["folder", "restart"]:
            {"folder": one_unit_per_folder, "restart": restart, "window": closed_window,
             "nohup": under_nohup, "reader": reader_ends, "unread": reader_does_not_read,
             "commands": stop_ends_commands, "burst": burst_read_at_once}[group]()

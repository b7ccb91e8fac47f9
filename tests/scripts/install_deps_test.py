#!/usr/bin/env python3
"""scripts/install-deps.sh: asks dpkg once for all its packages and installs only those missing; while another
program holds the package manager's lock it waits (saying so) instead of stopping, and any other failure of apt-get
stops it. The script runs from a copy beside a stand-in of fetch-fonts.sh, with stand-ins of dpkg-query, apt-get,
sudo, sleep and npm first on PATH that record their calls: nothing is installed, and nothing waits. Exits non-zero
on the first wrong case."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

source = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(source, "scripts", "install-deps.sh")

# dpkg-query -W -f=FORMAT NAME... (its arguments recorded on a line, a Tab between them): each name in UNKNOWN is unknown (said on stderr, status 1 at the end, as dpkg
# does), each in REMOVED removed with its configuration kept, every other one installed; the format's ${Package},
# ${Status} and \n are filled in.
DPKG_QUERY = r"""#!/usr/bin/env python3
import os, sys
with open(os.path.join(os.environ["CALLS"], "dpkg-query"), "a") as f:
    f.write("\t".join(sys.argv[1:]) + "\n")
form = next(a[3:] for a in sys.argv[1:] if a.startswith("-f="))
names = [a for a in sys.argv[1:] if not a.startswith("-")]
unknown = os.environ.get("UNKNOWN", "").split()
removed = os.environ.get("REMOVED", "").split()
status = 0
for name in names:
    if name in unknown:
        sys.stderr.write("dpkg-query: no packages found matching %s\n" % name)
        status = 1
        continue
    state = "deinstall ok config-files" if name in removed else "install ok installed"
    sys.stdout.write(form.replace("${Package}", name).replace("${Status}", state).replace("\\n", "\n"))
sys.exit(status)
"""

RECORD = """#!/bin/sh
echo "$*" >> "$CALLS/%s"
"""

# apt-get: its calls recorded; while fewer than LOCKED calls came before, it fails as apt-get does when another
# program holds the lock (status 100); with BROKEN it fails with another error.
APT_GET = r"""#!/bin/sh
calls=$(cat "$CALLS/apt-get" 2>/dev/null | wc -l)
echo "$*" >> "$CALLS/apt-get"
if [ "$calls" -lt "${LOCKED:-0}" ]; then
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (unattended-upgr)" >&2
  echo "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?" >&2
  exit 100
fi
if [ -n "${BROKEN:-}" ]; then
  echo "E: Unable to locate package $BROKEN" >&2
  exit 100
fi
"""

SUDO = """#!/bin/sh
echo "$*" >> "$CALLS/sudo"
exec "$@"
"""


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def calls(folder, tool):
    try:
        with open(os.path.join(folder, tool)) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def packages():
    """The package list, as the script names it."""
    with open(SCRIPT) as f:
        text = f.read()
    block = re.search(r"^PACKAGES=\((.*?)^\)", text, re.S | re.M)
    if block is None:
        fail("no PACKAGES=( ... ) list in %s" % SCRIPT)
    return block.group(1).split()


# Which packages dpkg does not know or knows only as removed, and what must then be installed; how many calls of
# apt-get find the lock held, and the package apt-get cannot find (an error of another kind).
CASES = [
    ("everything installed", [], [], [], 0, ""),
    ("one unknown to dpkg, one removed", ["libsodium-dev"], ["clang-format"], ["libsodium-dev", "clang-format"], 0,
     ""),
    # A name that is part of an installed one's is no sign of its own package.
    ("clang unknown beside an installed clang-format", ["clang"], [], ["clang"], 0, ""),
    ("clang removed beside an installed clang-format", [], ["clang"], ["clang"], 0, ""),
    ("none known", "all", [], "all", 0, ""),
    # Another program holds the package manager's lock for a while (the system's own updates): the update waits.
    ("the lock held for 30 tries", ["clang"], [], ["clang"], 30, ""),
    ("apt-get fails otherwise", ["clang"], [], ["clang"], 0, "clang"),
]


def main():
    if not os.path.exists(SCRIPT):
        fail("no script at %s (QV_SOURCE_DIR)" % SCRIPT)
    names = packages()
    with tempfile.TemporaryDirectory() as tmp:
        scripts = os.path.join(tmp, "scripts")
        tools = os.path.join(tmp, "tools")
        os.makedirs(scripts)
        os.makedirs(tools)
        shutil.copy(SCRIPT, os.path.join(scripts, "install-deps.sh"))
        stand_ins = {"dpkg-query": DPKG_QUERY, "apt-get": APT_GET, "npm": RECORD % "npm", "sudo": SUDO,
                     "sleep": RECORD % "sleep"}
        for tool, text in stand_ins.items():
            with open(os.path.join(tools, tool), "w") as f:
                f.write(text)
            os.chmod(os.path.join(tools, tool), 0o755)
        with open(os.path.join(scripts, "fetch-fonts.sh"), "w") as f:
            f.write(RECORD % "fetch-fonts")
        for what, unknown, removed, wanted, locked, broken in CASES:
            unknown = names if unknown == "all" else unknown
            wanted = names if wanted == "all" else wanted
            record = os.path.join(tmp, "calls-" + what.replace(" ", "-").replace(",", ""))
            os.makedirs(record)
            env = dict(os.environ, CALLS=record, UNKNOWN=" ".join(unknown), REMOVED=" ".join(removed),
                       LOCKED=str(locked), BROKEN=broken, PATH=tools + os.pathsep + os.environ["PATH"])
            run = subprocess.run(["bash", os.path.join(scripts, "install-deps.sh")], env=env, capture_output=True,
                                 text=True, timeout=120)
            if broken:
                # The failure as apt-get said it, and nothing after it.
                if (run.returncode == 0 or "Unable to locate package " + broken not in run.stderr or
                        calls(record, "sleep") or calls(record, "fetch-fonts")):
                    fail("%s: status %d, stderr %r, waited %d times" %
                         (what, run.returncode, run.stderr, len(calls(record, "sleep"))))
                continue
            if run.returncode != 0:
                fail("%s: status %d: %s" % (what, run.returncode, run.stderr))
            # Each try that found the lock held waited once; the wait is said at once, then once a minute (5 s a
            # try): 30 tries, 150 s, say it three times. The updates come again after the lock.
            said = [line for line in run.stderr.splitlines() if "package manager's lock" in line]
            updates = [c for c in calls(record, "apt-get") if c.split()[:1] == ["update"]]
            if (len(calls(record, "sleep")) != locked or len(said) != (locked + 11) // 12 or
                    (locked and "held by process 4242" not in said[0]) or len(updates) != (1 + locked if wanted else 0)):
                fail("%s: waited %d times, said %r, updated %d times, for the lock held for %d tries" %
                     (what, len(calls(record, "sleep")), said, len(updates), locked))
            queries = calls(record, "dpkg-query")
            if len(queries) != 1:
                fail("%s: dpkg-query ran %d times, not once for all packages" % (what, len(queries)))
            asked = [a for a in queries[0].split("\t") if not a.startswith("-")]
            if sorted(asked) != sorted(names):
                fail("%s: dpkg-query asked about %s, not the script's packages %s" % (what, asked, names))
            installs = [c for c in calls(record, "apt-get") if c.split()[:1] == ["install"]]
            if not wanted:
                if installs or calls(record, "apt-get"):
                    fail("%s: apt-get ran though nothing is missing: %s" % (what, calls(record, "apt-get")))
            else:
                if len(installs) != 1:
                    fail("%s: apt-get install ran %d times: %s" % (what, len(installs), calls(record, "apt-get")))
                listed = [a for a in installs[0].split() if not a.startswith("-") and a != "install"]
                if sorted(listed) != sorted(wanted):
                    fail("%s: installed %s, wanted %s" % (what, listed, wanted))
            if len(calls(record, "fetch-fonts")) != 1:
                fail("%s: the fonts were not fetched once" % what)
    print("install-deps.sh: ok")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""scripts/fetch-fonts.sh: says what it fetches, and that it needs the network, before npm runs (npm says nothing for
a minute or more, and fails late where there is no network); fetches nothing once the fonts are there. The script
runs from a copy in a scratch checkout, with a stand-in of npm first on PATH that records its call and puts the two
font files in place, or fails as npm does without a network: nothing is fetched. Exits non-zero on the first wrong
case."""
import os
import shutil
import subprocess
import sys
import tempfile

source = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(source, "scripts", "fetch-fonts.sh")

MONT = "node_modules/@expo-google-fonts/montserrat/500Medium/Montserrat_500Medium.ttf"
SYM = "node_modules/@fortawesome/fontawesome-free/webfonts/fa-solid-900.ttf"

# npm install ... --prefix DEST PACKAGES: prints a line of its own; with OFFLINE set it fails as npm does without a
# network, else it writes the two fonts under DEST.
NPM = r"""#!/usr/bin/env python3
import os, sys
args = sys.argv[1:]
with open(os.path.join(os.environ["CALLS"], "npm"), "a") as f:
    f.write(" ".join(args) + "\n")
print("npm: at work", flush=True)
if os.environ.get("OFFLINE"):
    sys.stderr.write("npm ERR! code EAI_AGAIN\n")
    sys.exit(1)
dest = args[args.index("--prefix") + 1]
for font in ("%s", "%s"):
    path = os.path.join(dest, font)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "w").close()
""" % (MONT, SYM)


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def main():
    if not os.path.exists(SCRIPT):
        fail("no script at %s (QV_SOURCE_DIR)" % SCRIPT)
    with tempfile.TemporaryDirectory() as tmp:
        checkout = os.path.join(tmp, "checkout")
        tools = os.path.join(tmp, "tools")
        os.makedirs(os.path.join(checkout, "scripts"))
        os.makedirs(tools)
        script = os.path.join(checkout, "scripts", "fetch-fonts.sh")
        shutil.copy(SCRIPT, script)
        with open(os.path.join(tools, "npm"), "w") as f:
            f.write(NPM)
        os.chmod(os.path.join(tools, "npm"), 0o755)

        # (what, the network there, the status, whether npm runs, whether the fonts are there afterwards)
        cases = [
            ("no network", False, 1, True, False),
            ("the first run", True, 0, True, True),
            ("the fonts already there", True, 0, False, True),
        ]
        for what, online, status, runs, fetched in cases:
            calls = os.path.join(tmp, "calls-" + what.replace(" ", "-"))
            os.makedirs(calls)
            env = dict(os.environ, CALLS=calls, PATH=tools + os.pathsep + os.environ["PATH"])
            env.pop("OFFLINE", None)
            if not online:
                env["OFFLINE"] = "1"
            # Its output and npm's in one stream, in the order written.
            run = subprocess.run(["bash", script], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 text=True, timeout=120)
            lines = run.stdout.splitlines()
            npm_ran = os.path.exists(os.path.join(calls, "npm"))
            if run.returncode != status or npm_ran != runs:
                fail("%s: status %d, npm %s: %r" % (what, run.returncode, "ran" if npm_ran else "did not run",
                                                    run.stdout))
            have = all(os.path.exists(os.path.join(checkout, "third_party", "fonts", f)) for f in (MONT, SYM))
            if have != fetched:
                fail("%s: the fonts are %sthere" % (what, "" if have else "not "))
            if not runs:
                if lines:
                    fail("%s: printed %r, nothing expected" % (what, run.stdout))
                continue
            said = lines[0] if lines else ""
            if not (said.startswith("fetch-fonts: fetching the display's outline fonts") and "network" in said and
                    "once" in said) or "npm: at work" not in lines[1:]:
                fail("%s: what is fetched and that it needs the network is not said before npm runs: %r" %
                     (what, run.stdout))
            if not online and not lines[-1].startswith("fetch-fonts: npm could not fetch the fonts"):
                fail("%s: the failure is not said last: %r" % (what, run.stdout))
    print("fetch-fonts.sh: ok")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""What the README and docs/protocol.md tell a script author, followed as written against the built unit
(scripts/run-host.sh on a data folder of its own, serving on a loopback address of this process):
- "Requests and replies": a request is run once its NUL has come; bytes with a line end and no NUL change nothing and
  get nothing back until the unit closes the connection. A request's lines stop once their replies reach 1 MiB or
  they have taken 0.25 s, and the reply then ends with "reply limit reached"; the client ends with status 64.
- The README's login recipe, made here from its three steps with hashlib (not the project's client): its worked
  example's numbers, the Python lines it gives, and a login to the unit with a password of non-ASCII text and double
  quotes: the answer is taken (the write runs), a wrong one is not.
- A dread without a login: the unit runs it only logged in; the client names the login and ends with status 8, and
  with --password reads the record.
Exits non-zero on the first wrong case."""
import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

from built_unit import exchange, fail, own_loopback_address, source
import built_unit

CLIENT = os.path.join(source, "scripts", "remote-client.py")
# Bound of a command's wait: far above what a busy computer takes, so that a case fails instead of hanging.
COMMAND_S = 120
NOTICE = "\r\nreply limit reached\r\n"
MIB = 1048576


class Connection:
    """One TCP connection to the unit: requests sent as a script sends them, replies read up to their NUL."""

    def __init__(self, address):
        self.sock = socket.create_connection((address, 8080), timeout=COMMAND_S)
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data)

    def reply(self):
        """The next reply, without its NUL; None when the unit closed the connection first."""
        while b"\0" not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buffer += data
        reply, _, self.buffer = self.buffer.partition(b"\0")
        return reply.decode("utf-8", "replace")

    def request(self, text):
        self.send(text.encode() + b"\0")
        return self.reply()

    def close(self):
        self.sock.close()


def readme():
    with open(os.path.join(source, "README.md")) as f:
        return f.read()


# The README's recipe, step by step, as its text says it.
def salt_bytes(salt_hex):
    """Step 1: the salt's 24 hex digits stand for 12 bytes, which are scrypt's salt."""
    return bytes.fromhex(salt_hex)


def login_key(password, salt_hex):
    """Step 2: scrypt of the password's UTF-8 bytes, N 16384, r 8, p 1, 16 bytes, as 32 upper-case hex digits."""
    return hashlib.scrypt(password.encode("utf-8"), salt=salt_bytes(salt_hex), n=16384, r=8, p=1,
                          dklen=16).hex().upper()


def answer(password, salt_hex, token):
    """Step 3: the key's hex, the token and the word joined with nothing between; SHA-256; its first 16 upper-case
    hex digits."""
    text = login_key(password, salt_hex) + token + "quintarvello"
    return hashlib.sha256(text.encode("ascii")).hexdigest().upper()[:16]


def recipe_example():
    """The worked example's numbers and the README's Python lines give what the steps give."""
    text = readme()
    example = re.search(r"The password `([^`]+)` with the salt `([0-9A-F]{24})` gives the key `([0-9A-F]{32})`, and\s+"
                        r"with the token `([0-9A-F]{16})` the answer `([0-9A-F]{16})`", text)
    if example is None:
        fail("the README has no worked example of the login answer")
    password, salt, key, token, wanted = example.groups()
    if login_key(password, salt) != key or answer(password, salt, token) != wanted:
        fail("the README's example says key %s and answer %s; its steps give %s and %s" %
             (key, wanted, login_key(password, salt), answer(password, salt, token)))
    code = re.search(r"In Python, [^\n]*:\n\n((?:    .*\n)+)", text)
    if code is None:
        fail("the README gives no Python lines of the login answer")
    names = {"hashlib": hashlib, "password": password, "salt": salt, "token": token}
    exec("\n".join(line[4:] for line in code.group(1).splitlines()), names)
    if names.get("key") != key or names.get("answer") != wanted:
        fail("the README's Python lines give key %r and answer %r" % (names.get("key"), names.get("answer")))


def token_of(reply):
    match = re.match(r"token ([0-9A-F]{16}) ([yn])\r\n", reply or "")
    return match.groups() if match else (None, None)


def alias(address):
    reply = exchange(address, "browse root\\sys\\alias") or ""
    match = re.search(r'root\\sys\\alias:\{[^\r\n]*?"value":"([^"]*)"', reply)
    return match.group(1) if match else None


def client(address, options, text):
    return subprocess.run([sys.executable, CLIENT, "--tcp", address] + options, input=text, capture_output=True,
                          text=True, timeout=COMMAND_S)


def request_needs_nul(address, log_path):
    """A request with a line end and no NUL changes nothing and gets nothing, until the unit closes the connection;
    the same with its NUL is run and echoed."""
    conn = Connection(address)
    try:
        conn.send(b'write root\\sys\\alias:{"value":"no nul"}\n')
        # The unit closes a connection on which nothing whole has come for 5 s: the close is the condition waited on.
        if conn.reply() is not None or conn.buffer:
            fail("a request without its NUL was answered %r" % conn.buffer, log_path)
    finally:
        conn.close()
    if alias(address) != "":
        fail("a request without its NUL changed the alias to %r" % alias(address), log_path)
    reply = exchange(address, 'write root\\sys\\alias:{"value":"home"}')
    if reply != 'root\\sys\\alias:{"value":"home"}\r\n' or alias(address) != "home":
        fail("the request with its NUL was answered %r" % reply, log_path)


def request_cut(address, log_path):
    """Enough lines of `browse root` for their replies to pass 1 MiB: the unit runs none after the limit, whichever
    came first, and says so; the client ends with status 64 and says how many did not run."""
    one = exchange(address, "browse root") or ""
    if len(one) < 1000:
        fail("browse root gave %d bytes" % len(one), log_path)
    lines = MIB // len(one) + 3
    reply = exchange(address, "\r\n".join(["browse root"] * lines)) or ""
    if not reply.endswith(NOTICE):
        fail("%d lines of browse root, %d bytes, were answered without the notice (%r)" %
             (lines, len(one) * lines, reply[-60:]), log_path)
    body = reply[:-len(NOTICE)]
    ran = body.count("root:{")
    # No line starts once the replies hold 1 MiB: the last one that ran started below it.
    if not 1 <= ran < lines or len(body) - len(one) * 1.5 >= MIB:
        fail("the cut reply holds %d bytes of %d lines of %d" % (len(body), ran, lines), log_path)
    run = client(address, [], "\t".join(["browse root"] * lines) + "\n")
    if run.returncode != 64 or not re.search(r"the last \d+ of its %d command lines did not run" % lines, run.stderr):
        fail("the client of a cut request ended with status %d, stderr %r" % (run.returncode, run.stderr[-400:]),
             log_path)


def login_by_recipe(address, log_path):
    """A password set, then a login with the README's recipe on one connection: the right answer runs the write, a
    wrong one does not."""
    password = 'caf\u00e9 "12"'
    reply = exchange(address, 'write root\\sys\\pwd:{"value":"caf\\u00e9 \\"12\\""}')
    if reply is None or "error" in reply:
        fail("the password's write was answered %r" % reply, log_path)
    conn = Connection(address)
    try:
        browsed = conn.request("browse root\\sys\\pwd")
        token, state = token_of(browsed)
        salt = re.search(r'"salt":"([0-9A-F]{24})"', browsed or "")
        if token is None or state != "n" or salt is None:
            fail("browse root\\sys\\pwd with a password set gave %r" % browsed, log_path)
        write = 'write root\\sys\\alias:{"value":"recipe"}'
        reply = conn.request("token %s\r\n%s" % (answer(password, salt.group(1), token), write))
        token, state = token_of(reply)
        if state != "y" or not reply.endswith("\r\n" + write[len("write "):] + "\r\n"):
            fail("the recipe's answer was answered %r" % reply, log_path)
        wrong = answer(password + " ", salt.group(1), token)
        reply = conn.request('token %s\r\nwrite root\\sys\\alias:{"value":"wrong"}' % wrong)
        if token_of(reply)[1] != "n" or "wrong" in reply:
            fail("a wrong answer was answered %r" % reply, log_path)
    finally:
        conn.close()
    if alias(address) != "recipe":
        fail("after the logins the alias is %r" % alias(address), log_path)
    return password


def dread_needs_login(address, password, log_path):
    """A dread of a stored preset: refused for want of a login without --password, read with it."""
    run = client(address, ["--password", password], 'write root\\app\\preset:{"value":"Doc","save":"save"}\n')
    if run.returncode != 0:
        fail("the save with --password ended with status %d: %r" % (run.returncode, run.stderr), log_path)
    dread = 'dread root\\presets:{"index":0,"chunk":1}\n'
    run = client(address, [], dread)
    said = "remote-client: the request's dread lines did not run: not logged in (give --password)\n"
    if run.returncode != 8 or run.stderr != said:
        fail("a dread without --password ended with status %d, stderr %r" % (run.returncode, run.stderr), log_path)
    run = client(address, ["--password", password], dread)
    if run.returncode != 0 or 'dread root\\presets:{"index":0,"chunk":1,"value":"' not in run.stdout:
        fail("a dread with --password ended with status %d: %r %r" % (run.returncode, run.stdout[:200], run.stderr),
             log_path)


def main():
    recipe_example()
    built_unit.program_or_fail()
    address = own_loopback_address()
    data = tempfile.mkdtemp(prefix="qv-protocol-docs-")
    work = tempfile.mkdtemp(prefix="qv-protocol-docs-log-")
    log_path = os.path.join(work, "unit.log")
    unit = None
    try:
        unit, _ = built_unit.start(data, address, log_path)
        built_unit.wait_served(unit, address, log_path, "root\\presets")
        request_needs_nul(address, log_path)
        request_cut(address, log_path)
        password = login_by_recipe(address, log_path)
        dread_needs_login(address, password, log_path)
        print("a request waits for its NUL, a long one is cut with its notice, the README's login recipe logs in, a "
              "dread needs the login")
        return 0
    finally:
        built_unit.stop(unit)
        shutil.rmtree(data, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Line-based client of the unit's remote protocol, for the host simulation.

Every line typed is sent as one request (NUL-terminated); a Tab inside a line stands for the CR LF that separates
command lines of one request (a Tab is in no path or name, while "\\n" begins paths such as "root\\nam_amp").
The reply is printed line by line, each command line's part on lines of its own (the unit joins the parts without
a separator; see reply_lines).

  scripts/remote-client.py                  # TCP, 127.0.0.1:8080
  scripts/remote-client.py --tcp HOST:PORT
  scripts/remote-client.py --serial         # the USB serial cable: a pseudo-terminal linked as dev/ttyGS0 in the
                                            # data folder ($QUINTARVELLO_DATA, else ./run); it ends with status 1
                                            # when no unit opens it within 5 s, and removes its link on exit
  scripts/remote-client.py --password PW    # answers each login token with the digest of PW's login key

Examples of requests: "browse root", "read root\\app", "write root\\sys\\wifi\\ssid:{"value":"home"}",
"browse root\\nam_amp<Tab>read root\\app" (two command lines).
"""
import argparse
import errno
import hashlib
import json
import os
import select
import signal
import socket
import sys
import time
import tty

SALT = "quintarvello"
PASSWORD_NODE = "root\\sys\\pwd"
# The unit tries to open its end of the serial cable every 2 s; a busy computer may make it later.
UNIT_OPEN_WAIT_S = 5
# A reply that has not moved on for this long is given up.
REPLY_WAIT_S = 30


def digest(text):
    return hashlib.sha256((text + SALT).encode()).hexdigest()[:16].upper()


def login_key(password, salt_hex):
    """The unit keeps only scrypt(password, salt); the salt is in the full JSON of the password node."""
    key = hashlib.scrypt(password.encode(), salt=bytes.fromhex(salt_hex), n=16384, r=8, p=1, dklen=16,
                         maxmem=64 * 1024 * 1024)
    return key.hex().upper()


def salt_of(reply):
    for line in reply.split("\r\n"):
        if line.startswith(PASSWORD_NODE + ":{"):
            return json.loads(line[len(PASSWORD_NODE) + 1:]).get("salt", "")
    return ""


class TcpLink:
    def __init__(self, address):
        host, _, port = address.rpartition(":")
        self.sock = socket.create_connection((host or "127.0.0.1", int(port)))

    def send(self, data):
        self.sock.sendall(data)

    def recv(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        return data


class SerialLink:
    """Holds the host computer's end of a pseudo-terminal; the unit opens the other end as /dev/ttyGS0, which in the
    host simulation is the link ttyGS0 in the dev folder of its data folder. The link is this client's: close()
    removes it."""

    def __init__(self, data_dir):
        self.master, slave = os.openpty()
        tty.setraw(self.master)
        self.name = os.ttyname(slave)
        os.close(slave)
        self.link = os.path.join(data_dir, "dev", "ttyGS0")

    def attach(self):
        """Puts the link in place (apart from the constructor, so that whoever holds the object removes it)."""
        os.makedirs(os.path.dirname(self.link), exist_ok=True)
        if os.path.lexists(self.link):
            os.unlink(self.link)
        os.symlink(self.name, self.link)
        print(f"serial cable: {self.link} -> {self.name} (the unit opens it within 2 s)", file=sys.stderr)

    def close(self):
        # Another client may have put its own link in place since: only ours is removed.
        try:
            if os.readlink(self.link) == self.name:
                os.unlink(self.link)
        except OSError:
            pass
        os.close(self.master)

    def unit_has_opened(self, timeout):
        """Whether the unit holds its end within timeout seconds: while it does not, the terminal's end is hung
        up (we closed our handle of the unit's end)."""
        poller = select.poll()
        poller.register(self.master, select.POLLHUP)
        deadline = time.monotonic() + timeout
        while True:
            if not any(events & select.POLLHUP for _, events in poller.poll(0)):
                return True
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.05)

    def send(self, data):
        os.write(self.master, data)

    def recv(self):
        try:
            return os.read(self.master, 65536)
        except OSError as error:  # EIO: the unit does not hold its end (any more)
            if error.errno != errno.EIO:
                raise
            time.sleep(0.1)
            return b""


def request_of(line):
    """The request of one typed line: a Tab separates its command lines, everything else is sent as typed."""
    return line.rstrip("\n").replace("\t", "\r\n")


def object_end(text, start, limit):
    """The index just past the JSON object that opens at text[start] ("{"), or -1 when it does not close before
    limit. Braces inside strings do not count."""
    depth = 0
    in_string = False
    escaped = False
    for i in range(start, limit):
        c = text[i]
        if in_string:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
        elif c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
            if depth == 0:
                return i + 1
    return -1


def reply_lines(request, reply):
    """The lines to print for the reply to a request: the reply's own lines, and a line break wherever one command
    line's part ends and the next one's follows on the same line.

    The unit appends each command line's part to the reply as it stands: the token line and a "write " echo (and
    its "error ..." line) end with CR LF, while the JSON lines of "browse " and "read " are joined by CR LF with none
    after the last, as is the single JSON line of "dwrite ", "dswap ", "dmove " and "dread ". A JSON line is a node
    path or command word, ":{", and one JSON object, so the part ends where that object closes. A write's echo is
    taken whole as the line sent, whatever it holds. The bare numbers that "supd " and "upd " answer carry no end
    that tells two of them apart."""
    echoes = [line[len("write "):] + "\r\n" for line in request.split("\r\n") if line.startswith("write ")]
    lines = []
    pos = 0
    while pos < len(reply):
        # Echoes come in the order of their lines; a write that a locked unit did not run has none.
        echo = next((i for i, e in enumerate(echoes) if reply.startswith(e, pos)), None)
        if echo is not None:
            lines.append(echoes[echo][:-2])
            pos += len(echoes[echo])
            del echoes[:echo + 1]
            continue
        eol = reply.find("\r\n", pos)
        if eol < 0:
            eol = len(reply)
        brace = reply.find(":{", pos, eol)
        end = object_end(reply, brace + 1, eol) if brace >= 0 else -1
        if 0 <= end < eol:
            lines.append(reply[pos:end])  # the next command line's part follows at once
            pos = end
        else:
            lines.append(reply[pos:eol])
            pos = eol + 2
    return lines


def exchange(link, request, pending=b""):
    link.send(request.encode("utf-8", "surrogateescape") + b"\0")
    buffer = pending
    deadline = time.monotonic() + REPLY_WAIT_S
    while b"\0" not in buffer:
        remaining = deadline - time.monotonic()
        ready = []
        if remaining > 0:
            ready, _, _ = select.select([link.sock if isinstance(link, TcpLink) else link.master], [], [], remaining)
        if not ready:
            raise TimeoutError(f"no reply within {REPLY_WAIT_S} s")
        data = link.recv()
        if data:
            buffer += data
            deadline = time.monotonic() + REPLY_WAIT_S
    reply, _, rest = buffer.partition(b"\0")
    return reply.decode("utf-8", "replace"), rest


def stop_on_signal(signum, frame):
    sys.exit(128 + signum)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tcp", default="127.0.0.1:8080")
    parser.add_argument("--serial", action="store_true")
    parser.add_argument("--password")
    args = parser.parse_args()
    data_dir = os.environ.get("QUINTARVELLO_DATA", os.path.join(os.getcwd(), "run"))
    # A terminal closed or a kill ends the client through the same clean-up as Ctrl-C.
    signal.signal(signal.SIGTERM, stop_on_signal)
    signal.signal(signal.SIGHUP, stop_on_signal)
    link = None
    try:
        link = SerialLink(data_dir) if args.serial else TcpLink(args.tcp)
        if args.serial:
            link.attach()
            if not link.unit_has_opened(UNIT_OPEN_WAIT_S):
                print(f"remote-client: no unit opened the serial cable within {UNIT_OPEN_WAIT_S} s. The data folder "
                      f"used is {data_dir}; is a unit running on it? Set QUINTARVELLO_DATA to the data folder of "
                      "the running unit (without it the client takes ./run of the current folder).",
                      file=sys.stderr)
                return 1
        session(link, args.password)
    except KeyboardInterrupt:
        return 130
    finally:
        if isinstance(link, SerialLink):
            link.close()
    return 0


def session(link, password):
    token = None
    key = None
    rest = b""
    if password is not None:
        # A first request fetches the salt (readable while locked) and the token that the next request answers.
        reply, rest = exchange(link, "browse " + PASSWORD_NODE, rest)
        token = reply[6:22] if reply.startswith("token ") else None
        salt = salt_of(reply)
        key = login_key(password, salt) if salt else None
    for line in sys.stdin:
        request = request_of(line)
        if key is not None and token is not None:
            request = f"token {digest(key + token)}\r\n{request}"
        reply, rest = exchange(link, request, rest)
        if reply.startswith("token "):
            token = reply[6:22]
        print("\n".join(reply_lines(request, reply)), flush=True)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Line-based client of the unit's remote protocol, for the host simulation.

Every line typed is sent as one request (NUL-terminated); a Tab inside a line stands for the CR LF that separates
command lines of one request (a Tab is in no path or name, while "\\n" begins paths such as "root\\nam_amp").
The reply is printed line by line, each command line's part on lines of its own (the unit joins the parts without
a separator; see reply_lines).

  scripts/remote-client.py                  # TCP, 127.0.0.1:8080
  scripts/remote-client.py --tcp HOST:PORT
  scripts/remote-client.py --serial         # the USB serial cable: a pseudo-terminal under the data folder
  scripts/remote-client.py --password PW    # answers each login token with the digest of PW's login key

Examples of requests: "browse root", "read root\\app", "write root\\sys\\wifi\\ssid:{"value":"home"}",
"browse root\\nam_amp<Tab>read root\\app" (two command lines).
"""
import argparse
import hashlib
import json
import os
import select
import socket
import sys
import time
import tty

SALT = "quintarvello"
PASSWORD_NODE = "root\\sys\\pwd"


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
    """Holds the host computer's end of a pseudo-terminal; the unit opens the other end as /dev/ttyGS0."""

    def __init__(self, data_dir):
        self.master, slave = os.openpty()
        tty.setraw(self.master)
        name = os.ttyname(slave)
        os.close(slave)
        link = os.path.join(data_dir, "dev", "ttyGS0")
        os.makedirs(os.path.dirname(link), exist_ok=True)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(name, link)
        print(f"serial cable: {link} -> {name} (the unit opens it within 2 s)", file=sys.stderr)

    def send(self, data):
        os.write(self.master, data)

    def recv(self):
        while True:
            try:
                return os.read(self.master, 65536)
            except OSError:  # the unit has not opened its end yet
                time.sleep(0.1)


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
    while b"\0" not in buffer:
        ready, _, _ = select.select([link.sock if isinstance(link, TcpLink) else link.master], [], [], 30)
        if not ready:
            raise TimeoutError("no reply within 30 s")
        buffer += link.recv()
    reply, _, rest = buffer.partition(b"\0")
    return reply.decode("utf-8", "replace"), rest


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tcp", default="127.0.0.1:8080")
    parser.add_argument("--serial", action="store_true")
    parser.add_argument("--password")
    args = parser.parse_args()
    data_dir = os.environ.get("QUINTARVELLO_DATA", os.path.join(os.getcwd(), "run"))
    link = SerialLink(data_dir) if args.serial else TcpLink(args.tcp)

    token = None
    key = None
    rest = b""
    if args.password is not None:
        # A first request fetches the salt (readable while locked) and the token that the next request answers.
        reply, rest = exchange(link, "browse " + PASSWORD_NODE, rest)
        token = reply[6:22] if reply.startswith("token ") else None
        salt = salt_of(reply)
        key = login_key(args.password, salt) if salt else None
    for line in sys.stdin:
        request = request_of(line)
        if key is not None and token is not None:
            request = f"token {digest(key + token)}\r\n{request}"
        reply, rest = exchange(link, request, rest)
        if reply.startswith("token "):
            token = reply[6:22]
        print("\n".join(reply_lines(request, reply)), flush=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Line-based client of the unit's remote protocol, for the host simulation.

Every line typed is sent as one request (NUL-terminated); a Tab inside a line stands for the CR LF that separates
command lines of one request (a Tab is in no path or name, while "\\n" begins paths such as "root\\nam_amp").
Replies are printed with their CR LF shown as line breaks.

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
        print(reply.replace("\r\n", "\n"), flush=True)


if __name__ == "__main__":
    main()

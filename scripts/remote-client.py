#!/usr/bin/env -S --block-signal=INT python3
"""Line-based client of the unit's remote protocol, for the host simulation.

Every line typed is sent as one request (NUL-terminated); a Tab inside a line stands for the CR LF that separates
command lines of one request (a Tab is in no path or name, while "\\n" begins paths such as "root\\nam_amp"),
except a Tab inside a JSON body that closes later in the line, which is a part of that body.
The reply is printed line by line, each command line's part on lines of its own (the unit joins the parts without
a separator; see reply_lines).

  scripts/remote-client.py                  # TCP, 127.0.0.1:8080
  scripts/remote-client.py --tcp HOST:PORT   # HOST alone: port 8080; a host name is resolved; an IPv6
                                            # address alone (::1) or in brackets ([::1], [::1]:8080)
  scripts/remote-client.py --serial         # the USB serial cable: a pseudo-terminal linked as dev/ttyGS0 in the
                                            # data folder ($QUINTARVELLO_DATA, else ./run); it ends with status 1
                                            # when no unit opens it within 5 s (--wait S: S if shorter; it says
                                            # whether a unit runs on the folder at all) or when another client
                                            # holds the cable (its lock, fcntl's, on dev/ttyGS0.lock, naming its
                                            # process, terminal and the terminal's descriptor: a link that a
                                            # client killed left is taken over; the unit opens the terminal
                                            # through the lock holder's descriptor, never by the link), and
                                            # removes its link (and the folders it made) on exit. A link, a hard
                                            # link, a fifo or a folder at the lock file, anything but a link at
                                            # dev/ttyGS0, or a dev folder that is a link is refused: nothing is
                                            # written;
                                            # a unit that closes the cable ends it with status 1 (an idle
                                            # client at its next line)
  scripts/remote-client.py --password PW    # answers each login token with the digest of PW's login key; a
                                            # password this client sets, changes or clears is followed
  scripts/remote-client.py --wait S         # gives a line up after S s without a byte from the unit, counted
                                            # from its first try: connecting again, the handshakes, the login
                                            # and the writing of the line included (default: waits on)

The unit closes a TCP connection on which nothing whole has come for 5 s: a line typed after a longer pause goes
out on a new connection (with --password, logged in afresh with that connection's token). A new connection that the
unit closes before its reply (every slot and waiting place busy) is made again, and the client says so: the unit
keeps the computer's place in its line of waiting computers for a few seconds after such a close. It is made again
at once when the unit held it a while; closes that come sooner make the client wait longer between tries, up to
2 s (a peer that closes each connection at once). A request waits as long
as the unit's client slots are busy; while no reply comes the client says so every 10 s on stderr. A handshake that
the unit does not answer (its queue of new connections is full) is tried again as long, said every 10 s. A line whose
request would be longer than the unit takes (65,535 bytes, on TCP and on the serial cable; the login line that
--password adds to a unit with a password counts, 24 bytes), and a line that holds a NUL byte (which would end the
request there), is not sent: the client says so and goes on with the next line. Lines may end in LF or CR LF. A
reply that holds nothing for a line is said on stderr: the unit gives nothing for a path it does not have (a unit in
recovery mode has the system nodes only).

Exit status: 0 when every line was sent and its reply printed, with writes run and something in each reply; 1 when the
client stopped before the end of its input (it says why); 2 for wrong options; 130 on Ctrl-C (it says so in one line). A
run that went through its input but met one of the following ends with its number, or the sum of those it met (each
once, counted per line sent: a line of Tab-joined command lines is one): 4, a line was not sent (too long, or holding a
NUL); 8, a request's writes or dread lines did not run for want of a login (a unit with a password runs only "browse"
and "read" for a request that is not logged in); 16, a reply held nothing for a line (a path the unit does not have, or
a read of a folder where nothing changed); 32, a reply held an error line ("error WORD": the unit did not carry out
something of the line; the client names it on stderr), or a list transfer's chunk was not taken ("error
transfer_abandoned", or its status {"index":-1,"chunk":-1} alone: the client says once that the element was not stored
and may be sent again); 64, the unit stopped running a request at its limit ("reply limit reached": its lines took 0.25
s together, or its reply reached 1 MiB) before its last command lines: the client says how many did not run (they may be
sent again), and follows a password written in such a request only when its line ran; 128, a list transfer's chunk was
refused because another client's transfer held the list ("error list_busy": the client says once that the element was
not stored; send it again after 1 s, from its chunk 0, until it is taken), or an image upload's start or piece because
another client's upload was under way ("error upload_busy": the client says once that the image was not taken; send it
again after 1 s, from its "supd"). A sum is a multiple of 4: never a signal's status (129, 130, 143).

The client's own requests leave the user's alone: with --password it reads the password's salt on a connection of
its own (on TCP) and asks for a login token with an empty command line, so "read" gives what it would give without
--password. The serial cable has one read mark whoever is on it: there the salt is read on the cable itself.

Examples of requests: "browse root", "read root\\app", "write root\\sys\\wifi\\ssid:{"value":"home"}",
"browse root\\nam_amp<Tab>read root\\app" (two command lines).
"""
import argparse
import errno
import fcntl
import hashlib
import json
import math
import os
import re
import select
import signal
import socket
import stat
import struct
import sys
import termios
import threading
import time

SALT = "quintarvello"
PASSWORD_NODE = "root\\sys\\pwd"
# A request's length before its NUL that the unit takes, on TCP and on the serial cable: each holds a request in a
# buffer of 65,536 bytes, its NUL included.
MAX_REQUEST_BYTES = 65535
# The login line a request with --password begins with: "token ", 16 hex digits, CR LF.
LOGIN_LINE_BYTES = 24
DEFAULT_PORT = 8080
# The unit tries to open its end of the serial cable every 2 s; a busy computer may make it later.
UNIT_OPEN_WAIT_S = 5
# While a reply does not come, the client says so this often.
NOTE_EVERY_S = 10
# The lines that change the unit: a unit with a password runs them only for a logged-in request.
CHANGE_WORDS = ("write ", "dwrite ", "dswap ", "dmove ", "supd ", "upd ")
# The lines a unit with a password runs only for a logged-in request: the changes and a list's reads (a request that
# is not logged in runs its "browse " and "read " lines alone).
LOGIN_WORDS = CHANGE_WORDS + ("dread ",)
# The exit statuses of a run that went through its input but not as asked, added up when it met more than one: a
# script tells them apart from each other and from 1 (the client stopped) and 2 (wrong options).
STATUS_LINE_NOT_SENT = 4
STATUS_WRITES_NOT_RUN = 8
STATUS_REPLY_HELD_NOTHING = 16
STATUS_REPLY_HELD_ERROR = 32
STATUS_LINES_CUT = 64
STATUS_LIST_BUSY = 128
# The line the unit adds to a reply for a request it did not carry out, after that request's part: "error WORD".
ERROR_LINE = re.compile(r"error [A-Za-z0-9_]+")
# A list transfer's chunk that the unit did not take: its transfer was given up (its own rename or delete, a chunk out
# of turn, a rename, delete, swap or move of its record meanwhile, its connection closed between two chunks, or its
# silence of more than 10 s while another client began a transfer), answered with the status of no transfer and this
# word (a unit of an earlier version gives the status alone). Nothing of the element is stored.
ABANDONED = "error transfer_abandoned"
ABANDONED_STATUS = re.compile(r'dwrite [^\r\n]*:\{"index":-1,"chunk":-1\}')
NOT_STORED = ("the element was not stored: the unit gave its transfer up (its own rename or delete, a chunk out of "
              "turn, a rename, delete, move or swap of its record meanwhile, the connection closed between two chunks, "
              "or a silence of more than 10 s between two chunks while another client began a transfer; the unit's "
              "log says what); it may be sent again, from its chunk 0")
# A list transfer's chunk refused while another client's transfer holds the list: nothing of it is stored, the other
# goes on, and it is sent again a second later (docs/protocol.md, "Error lines").
BUSY = "error list_busy"
BUSY_SAID = ("the element was not stored: the list is taking another client's transfer (error list_busy); send it "
             "again in 1 s, from its chunk 0")
# An image upload's start or piece refused while another client's upload is under way: nothing of it is taken, the
# other goes on, and the image is sent again a second later, from its "supd".
UPLOAD_BUSY = "error upload_busy"
UPLOAD_BUSY_SAID = ("the image was not taken: the unit is taking another client's upload (error upload_busy); send it "
                    "again in 1 s, from its supd")
# The clock of the waits and the pause between tries (a test may put its own in place).
now = time.monotonic
sleep = time.sleep
# While the unit keeps closing new connections before their replies, a try begins this long after the one before it
# at the earliest; each close that comes sooner doubles it, up to RETRY_GAP_MAX_S. The unit holds a connection it has
# no room for about a second before it closes it, and such a connection is made again at once, while a peer that
# closes each connection at once (a port forward whose target is down) is asked about once in 2 s, not thousands of
# times a second. The unit keeps a computer's place in its line 3.5 s after its last connection: 2 s keeps it.
RETRY_GAP_FIRST_S = 0.1
RETRY_GAP_MAX_S = 2.0


class ClientError(Exception):
    """Ends the client with its message, one line, and status 1."""


class UnitClosed(ClientError):
    """The unit closed the connection (or the serial cable) before the reply was whole."""

    def __init__(self, received, what="the connection"):
        self.received = received  # bytes of the reply that came before the close
        super().__init__(f"the unit closed {what} before its reply" + (" was whole" if received else ""))


class WaitOver(ClientError):
    """--wait has run out for a line."""


class NotTaken(Exception):
    """The unit has not taken a new connection, or the request sent on one, by the deadline of --wait."""


class LineRefused(Exception):
    """A line whose request the unit would not take as typed; nothing of it is sent."""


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


def is_ipv6(text):
    try:
        socket.inet_pton(socket.AF_INET6, text)
    except (OSError, ValueError):
        return False
    return True


def tcp_address(text):
    """(host, port) of --tcp: HOST:PORT, HOST (port 8080) or :PORT (127.0.0.1); an IPv6 address alone (::1, port
    8080) or in brackets ([::1]:8080, [::1]). ValueError names what is wrong."""
    usage = f"--tcp takes HOST:PORT, HOST or :PORT with a port from 1 to 65535, or [IPV6]:PORT, not {text!r}"
    if text.startswith("["):
        host, bracket, rest = text[1:].partition("]")
        if not bracket or not is_ipv6(host) or rest[:1] not in ("", ":"):
            raise ValueError(usage)
        port = rest[1:] if rest else str(DEFAULT_PORT)
    elif text.count(":") > 1:
        # Only an IPv6 address holds more than one colon; with a port it is written in brackets.
        if not is_ipv6(text):
            raise ValueError(f"{usage} (an IPv6 address with a port is written [ADDRESS]:PORT)")
        host, port = text, str(DEFAULT_PORT)
    else:
        host, colon, port = text.partition(":")
        if not colon:
            port = str(DEFAULT_PORT)
        if not text:
            raise ValueError(usage)
    if not (port.isascii() and port.isdigit()) or not 0 < int(port) < 65536:
        raise ValueError(usage)
    return host or "127.0.0.1", int(port)


def address_text(address):
    host, port = address
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def open_socket(address, timeout):
    """A connected socket (blocking) of the first of the address's forms that takes the connection within timeout
    seconds each; the error of the last one when none does."""
    error = OSError(errno.EADDRNOTAVAIL, "no address")
    for family, kind, protocol, _, where in socket.getaddrinfo(*address, 0, socket.SOCK_STREAM):
        sock = socket.socket(family, kind, protocol)
        sock.settimeout(timeout)
        try:
            sock.connect(where)
        except (ConnectionResetError, ConnectionAbortedError):
            # The handshake was made and the unit has closed the connection already (the connect's outcome is
            # looked at after it): a connection that the unit closed, as a connect without a time limit gives it.
            pass
        except OSError as failed:
            sock.close()
            error = failed
            continue
        sock.settimeout(None)
        return sock
    raise error


class TcpLink:
    """A connection to the unit's TCP server, made afresh whenever the unit has closed the last one."""

    kind = "tcp"
    closed_what = "the connection"

    def __init__(self, address):
        self.address = address  # (host, port); a host name is resolved at each connection
        self.sock = None
        self.pending = b""  # bytes that came after the last reply's end
        self.replies = 0  # replies that came on this connection
        self.connections = 0  # connections made

    def connect(self, deadline=None):
        """Makes a new connection. A handshake that the unit does not answer (the kernel's queue of its new
        connections is full: it drops the attempts) is tried again as long as it takes, said every NOTE_EVERY_S
        seconds, or until `deadline` (on the clock `now`): NotTaken then."""
        self.close()
        where = address_text(self.address)
        start = now()
        while True:
            timeout = NOTE_EVERY_S if deadline is None else deadline - now()
            if timeout <= 0:
                raise NotTaken()
            try:
                self.sock = open_socket(self.address, min(timeout, NOTE_EVERY_S))
                self.connections += 1
                return
            except ConnectionRefusedError:
                raise ClientError(f"no unit listens on {where} (is the unit running? --tcp HOST:PORT names "
                                  "another address)") from None
            except OSError as error:  # a host name that does not resolve included
                if not isinstance(error, socket.timeout) and error.errno != errno.ETIMEDOUT:
                    raise ClientError(f"cannot connect to {where}: {error.strerror or error}") from None
            if deadline is None or now() < deadline:
                print(f"remote-client: the unit has not taken the connection after {now() - start:.0f} s (its queue "
                      "of new connections is full); trying again (Ctrl-C gives up)", file=sys.stderr, flush=True)

    def close(self):
        if self.sock is not None:
            self.sock.close()
        self.sock = None
        self.pending = b""
        self.replies = 0

    def closed_by_unit(self):
        """Whether the unit has closed the connection (looked at without waiting); True when there is none."""
        if self.sock is None:
            return True
        if not select.select([self.sock], [], [], 0)[0]:
            return False
        try:
            return not self.sock.recv(1, socket.MSG_PEEK)
        except OSError:
            return True

    def wait_readable(self, timeout):
        return bool(select.select([self.sock], [], [], timeout)[0])

    def send(self, data, deadline=None):
        if deadline is not None:
            self.sock.settimeout(max(0.001, deadline - now()))
        try:
            self.sock.sendall(data)
        except socket.timeout:
            raise NotTaken() from None
        finally:
            self.sock.settimeout(None)

    def recv(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        return data


def process_text(pid):
    """A process as "process PID (command)", its command when this user may see it."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            command = cmdline.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return f"process {pid}"
    return f"process {pid} ({command})"


def lock_holder(fd):
    """The process that holds a lock on the open file fd (fcntl's record locks, of the whole file): its number, 0
    when the kernel does not say (a process of another PID namespace); None when no process holds one."""
    probe = struct.pack("hhqqi", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0)
    kind, _, _, _, pid = struct.unpack("hhqqi", fcntl.fcntl(fd, fcntl.F_GETLK, probe))
    return None if kind == fcntl.F_UNLCK else pid


def what_stands(path):
    """What stands at path, in a few words ("a symbolic link to X", "a fifo", "a folder", ...)."""
    try:
        info = os.lstat(path)
    except OSError:
        return "missing"
    if stat.S_ISLNK(info.st_mode):
        try:
            target = os.readlink(path)
        except OSError:
            target = "?"
        return f"a symbolic link (to {target})"
    if stat.S_ISDIR(info.st_mode):
        return "a folder"
    if stat.S_ISFIFO(info.st_mode):
        return "a fifo"
    if stat.S_ISSOCK(info.st_mode):
        return "a socket"
    if stat.S_ISCHR(info.st_mode) or stat.S_ISBLK(info.st_mode):
        return "a device"
    return "a regular file"


def unit_runs(data_dir):
    """Whether a unit runs on the data folder: its lock, unit.lock, is held while the launcher or its application
    runs. The file is opened only when it is a regular file, and its lock only tried for a moment (shared)."""
    path = os.path.join(data_dir, "unit.lock")
    try:
        if not stat.S_ISREG(os.lstat(path).st_mode):
            return False
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except OSError:
        return True
    finally:
        os.close(fd)


def in_the_way(error):
    """What the client says of a file of the cable that it cannot make or open (error: an OSError naming it)."""
    path = error.filename
    if path is not None and os.path.isdir(path) and not os.path.islink(path):
        return (f"cannot take the serial cable: {path} is a folder, where a file of the cable belongs; remove it "
                "(no client uses it) and start again")
    return f"cannot take the serial cable: {path}: {error.strerror or error}"


def link_identity(info):
    """What identifies a link: the file itself and when it was made (a number freed is given to the next file)."""
    return (info.st_dev, info.st_ino, info.st_ctime_ns) if stat.S_ISLNK(info.st_mode) else None


class SerialLink:
    """Holds the host computer's end of a pseudo-terminal; the unit opens the other end as /dev/ttyGS0, which in the
    host simulation stands in the dev folder of its data folder. The link ttyGS0 there, to the terminal, is for
    people and tools to see; close() removes it.

    A client holds the cable with a lock (fcntl's, of the whole file) on the file ttyGS0.lock beside the link, which
    names its process, its terminal and the descriptor under which it holds that terminal ("PID TERMINAL FD"): the
    lock goes with the client however it ends, so a link whose lock no client holds was left by a client that is
    gone (killed), and is taken over. The unit opens the terminal through the descriptor of the process that holds
    the lock (as the kernel says), never by the link or the path: it reaches this client's own terminal also from
    another mount namespace, and never another program's. The client holds the terminal under that descriptor until
    the unit has opened it (it makes it raw).

    The lock file is opened without following links, and only a regular file of one name that this user owns is
    written; only a link stands at ttyGS0 to be removed; the dev folder must be a real folder. Anything else is
    refused with what stands there, and nothing is written.

    The host's end is non-blocking: a unit that has stopped reading (a stopped process) takes a few KB of a request,
    and the rest waits for it as long as --wait allows."""

    kind = "serial"
    closed_what = "the serial cable"

    def __init__(self, data_dir):
        self.master, self.slave = os.openpty()  # the slave end held until the unit has opened it
        os.set_blocking(self.master, False)
        self.name = os.ttyname(self.slave)
        self.folder = os.path.join(data_dir, "dev")
        self.link = os.path.join(self.folder, "ttyGS0")
        self.hold_path = self.link + ".lock"
        self.dev_fd = None  # the dev folder, opened without following a link: every name below is taken in it
        self.hold_fd = None  # the lock file, locked, while this client holds the cable
        self.made = []  # the folders attach() made, outermost first
        self.attached = False
        self.identity = None  # what tells the link this client made from any other at its name
        self.pending = b""
        self.hung_up = threading.Event()  # the unit closed its end since watch()
        self.watcher = None
        self.stop_watch = None  # the pipe that ends the watcher: (read end, write end)

    def attach(self):
        """Takes the cable and puts the link in place (apart from the constructor, so that whoever holds the object
        removes it). A cable that another client holds is left alone: ClientError says which process holds it."""
        if os.path.islink(self.folder):
            self.refuse_dev_folder()
        missing = self.folder
        while missing and not os.path.lexists(missing):
            self.made.insert(0, missing)
            missing = os.path.dirname(missing)
        try:
            os.makedirs(self.folder, exist_ok=True)
        except OSError as error:  # a file where a folder of the cable belongs, say
            raise ClientError(in_the_way(error)) from None
        try:
            self.dev_fd = os.open(self.folder, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            self.refuse_dev_folder()
        self.hold()
        name = os.path.basename(self.link)
        for _ in range(2):
            try:
                os.symlink(self.name, name, dir_fd=self.dev_fd)
                self.identity = link_identity(os.stat(name, dir_fd=self.dev_fd, follow_symlinks=False))
                break
            except FileExistsError:
                pass
            if not stat.S_ISLNK(os.stat(name, dir_fd=self.dev_fd, follow_symlinks=False).st_mode):
                raise ClientError(f"cannot take the serial cable: {self.link} is {what_stands(self.link)}, where the "
                                  "cable's link belongs; the client removes only a link there. Move it away and "
                                  "start again")
            os.unlink(name, dir_fd=self.dev_fd)  # left behind by a client that is gone: no client holds the cable
        else:
            raise ClientError(f"cannot put the serial cable's link in place: {self.link}")
        self.attached = True
        print(f"serial cable: {self.link} -> {self.name} (the unit opens it within 2 s)", file=sys.stderr)

    def refuse_dev_folder(self):
        raise ClientError(f"cannot take the serial cable: {self.folder} is {what_stands(self.folder)}, where the data "
                          "folder's own dev folder belongs; nothing was written. Make it a real folder (remove the "
                          "link) and start again")

    def hold(self):
        """Locks the cable's lock file and writes this client's process number, terminal and the terminal's
        descriptor in it; ClientError, naming the holder, when another client holds it. The holder named is the
        process the kernel says holds the lock, not a number the file holds (that of a client killed may be another
        program's by now). A file that the client before let go of (removed) while this one opened it is opened
        again.

        The lock is fcntl's: the unit sees it without taking it. It is the process's, so the client opens the file
        nowhere else while it holds it (a close of any descriptor of the file would let it go)."""
        name = os.path.basename(self.hold_path)
        while True:
            self.check_lock_file(name)
            try:
                fd = os.open(name, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, 0o600,
                             dir_fd=self.dev_fd)
            except OSError:
                self.check_lock_file(name)  # something was put there meanwhile
                raise
            info = os.fstat(fd)
            if not stat.S_ISREG(info.st_mode) or info.st_nlink != 1 or info.st_uid != os.geteuid():
                os.close(fd)
                self.check_lock_file(name)
                raise ClientError(f"cannot take the serial cable: {self.hold_path} changed while it was opened; "
                                  "nothing was written. Start again")
            try:
                fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError as error:
                if error.errno not in (errno.EACCES, errno.EAGAIN):
                    os.close(fd)
                    raise
                holder = lock_holder(fd)
                os.close(fd)
                if holder is None:
                    continue  # let go of since
                where = f"{self.link} -> {os.readlink(self.link)}" if os.path.islink(self.link) else self.link
                who = process_text(holder) if holder > 0 else "another client"
                raise ClientError(f"the serial cable is in use: {where} is held by {who}; end that client "
                                  "first") from None
            try:
                same = os.fstat(fd).st_ino == os.stat(name, dir_fd=self.dev_fd, follow_symlinks=False).st_ino
            except FileNotFoundError:
                same = False
            if same:
                break
            os.close(fd)
        os.ftruncate(fd, 0)
        os.write(fd, f"{os.getpid()} {self.name} {self.slave}\n".encode())
        self.hold_fd = fd

    def check_lock_file(self, name):
        """ClientError when what stands at the lock file's place is not a regular file of one name that this user
        owns (nothing there is fine: it is made)."""
        try:
            info = os.stat(name, dir_fd=self.dev_fd, follow_symlinks=False)
        except FileNotFoundError:
            return
        if stat.S_ISREG(info.st_mode) and info.st_nlink == 1 and info.st_uid == os.geteuid():
            return
        if stat.S_ISREG(info.st_mode) and info.st_nlink != 1:
            what = f"a hard link of a file that has {info.st_nlink} names"
        elif stat.S_ISREG(info.st_mode):
            what = "a file of another user"
        else:
            what = what_stands(self.hold_path)
        raise ClientError(f"cannot take the serial cable: {self.hold_path} is {what}, where the cable's lock file "
                          "belongs; nothing was written. Remove that name (no client uses it) and start again")

    def let_go(self):
        """Removes the link when it is ours (another client may have put its own in place since) and lets the cable
        go: the lock file's name is removed only while it is still the file this client holds."""
        self.unlink()
        if self.hold_fd is not None:
            try:
                name = os.path.basename(self.hold_path)
                here = os.stat(name, dir_fd=self.dev_fd, follow_symlinks=False)
                ours = os.fstat(self.hold_fd)
                if (here.st_dev, here.st_ino) == (ours.st_dev, ours.st_ino):
                    os.unlink(name, dir_fd=self.dev_fd)  # while it is locked: no other client holds it
            except OSError:
                pass
            os.close(self.hold_fd)
            self.hold_fd = None

    def watch(self):
        """From now on (the unit holds its end) notes the unit closing its end, also while no request is under way:
        a unit that stops closes it, and the unit that follows on the same data folder (the launcher's recovery
        mode, say) would open the cable again before the next line. The client then lets the cable go (the link
        goes) and sends nothing more on it."""
        self.stop_watch = os.pipe()
        self.watcher = threading.Thread(target=self.watch_for_hangup, daemon=True)
        self.watcher.start()

    def watch_for_hangup(self):
        poller = select.poll()
        poller.register(self.master, 0)  # a hang-up is reported whatever is asked for
        poller.register(self.stop_watch[0], select.POLLIN)
        while True:
            for fd, events in poller.poll():
                if fd == self.stop_watch[0]:
                    return
                if events & (select.POLLHUP | select.POLLERR):
                    self.hung_up.set()
                    self.let_go()
                    return

    def unlink(self):
        """Removes the link when it is the one this client made: the same file, made when it was. What it names is
        no sign: another client (one in another container, whose terminals have names of their own) may have put a
        link there since that names a terminal of the same name."""
        try:
            name = os.path.basename(self.link)
            if self.attached and link_identity(os.stat(name, dir_fd=self.dev_fd,
                                                       follow_symlinks=False)) == self.identity:
                os.unlink(name, dir_fd=self.dev_fd)
        except OSError:
            pass

    def close(self):
        if self.watcher is not None:
            os.write(self.stop_watch[1], b"x")
            self.watcher.join()
            for fd in self.stop_watch:
                os.close(fd)
            self.watcher = None
        # Only a link of ours is removed, and only the folders we made that nothing else has filled since.
        self.let_go()
        self.let_slave_go()
        if self.dev_fd is not None:
            os.close(self.dev_fd)
            self.dev_fd = None
        for folder in reversed(self.made):
            try:
                os.rmdir(folder)
            except OSError:
                break
        os.close(self.master)

    def let_slave_go(self):
        if self.slave is not None:
            os.close(self.slave)
            self.slave = None

    def wait_readable(self, timeout):
        return bool(select.select([self.master], [], [], timeout)[0])

    def unit_has_opened(self, timeout):
        """Whether the unit holds its end within timeout seconds: it makes the terminal raw once it has opened it
        (a new terminal has its line mode on). The client then lets its own hold of the unit's end go, so that the
        unit closing its end hangs the terminal up."""
        deadline = time.monotonic() + timeout
        while True:
            if not termios.tcgetattr(self.master)[3] & termios.ICANON:
                self.let_slave_go()
                return True
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.05)

    def send(self, data, deadline=None):
        """Writes data as the unit takes it; NotTaken when it has not taken all by `deadline` (on the clock
        `now`)."""
        if self.hung_up.is_set():
            raise OSError(errno.EIO, "the unit closed the serial cable")
        poller = select.poll()
        poller.register(self.master, select.POLLOUT)
        while data:
            try:
                data = data[os.write(self.master, data):]
                continue
            except BlockingIOError:
                pass
            if deadline is None:
                poller.poll()
                continue
            left = deadline - now()
            if left <= 0:
                raise NotTaken()
            poller.poll(max(1, math.ceil(left * 1000)))

    def recv(self):
        try:
            data = os.read(self.master, 65536)
        except OSError as error:  # EIO: the unit does not hold its end any more
            if error.errno != errno.EIO:
                raise
            data = b""
        if not data:
            raise EOFError("the unit closed the serial cable")
        return data


def request_of(line):
    """The request of one typed line: a Tab separates its command lines, everything else is sent as typed. A Tab
    inside a command line's JSON body (between its tokens, as JSON allows) is no separator: the pieces from one whose
    body opens to the one where it closes are one command line, Tabs kept. A body that closes in no later piece is
    cut at the Tabs as typed (the unit refuses a body that does not close). The line ends in LF or CR LF (a file
    written on another system): neither is sent."""
    for end in ("\r\n", "\n"):
        if line.endswith(end):
            line = line[:-len(end)]
            break
    pieces = line.split("\t")
    lines = []
    first = 0
    while first < len(pieces):
        last = first
        brace = body_start(pieces[first])
        if brace >= 0 and object_end(pieces[first], brace, len(pieces[first])) < 0:
            for k in range(first + 1, len(pieces)):
                joined = "\t".join(pieces[first:k + 1])
                if object_end(joined, brace, len(joined)) >= 0:
                    last = k
                    break
        lines.append("\t".join(pieces[first:last + 1]))
        first = last + 1
    return "\r\n".join(lines)


def body_start(command):
    """Where the JSON body of a command line (PATH:{...}, whitespace allowed before its brace) opens; -1 for none."""
    colon = command.find(":")
    if colon < 0:
        return -1
    brace = colon + 1
    while brace < len(command) and command[brace] in " \t":
        brace += 1
    return brace if command.startswith("{", brace) else -1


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


def exchange(link, request, limit=None, since=None):
    """Sends one request and returns its reply. Waits for it as long as it takes, saying so every NOTE_EVERY_S
    seconds, or at most `limit` seconds without a byte of it, counted from `since` (the line's first try; default:
    now) until its first byte. UnitClosed when the unit closes the connection (or the serial cable) first."""
    start = now()
    moved = start if since is None else since
    try:
        link.send(request.encode("utf-8", "surrogateescape") + b"\0", None if limit is None else moved + limit)
    except NotTaken:
        raise WaitOver(f"no reply within {limit:g} s (--wait): the unit did not take the request") from None
    except OSError:  # the unit has closed the connection (reset, broken pipe) or the serial cable
        raise UnitClosed(b"", link.closed_what) from None
    buffer = link.pending
    link.pending = b""
    next_note = start + NOTE_EVERY_S
    while b"\0" not in buffer:
        due = next_note if limit is None else min(next_note, moved + limit)
        if link.wait_readable(max(0.0, due - now())):
            try:
                buffer += link.recv()
            except (EOFError, OSError):
                raise UnitClosed(buffer, link.closed_what) from None
            moved = now()
            continue
        t = now()
        if limit is not None and t >= moved + limit:
            raise WaitOver(f"no reply within {limit:g} s (--wait)")
        if t >= next_note:
            slots = "; the unit answers once one of its client slots is free" if link.kind == "tcp" else ""
            print(f"remote-client: still waiting for the reply after {t - start:.0f} s{slots} (Ctrl-C gives up)",
                  file=sys.stderr, flush=True)
            next_note += NOTE_EVERY_S
    reply, _, link.pending = buffer.partition(b"\0")
    return reply.decode("utf-8", "replace")


def not_logged_in(reply):
    """Whether the reply says that its request was not logged in: it begins with the token line ending in " n"."""
    first = reply.split("\r\n", 1)[0]
    return first.startswith("token ") and first.endswith(" n")


def refused_changes(request, reply):
    """Whether the unit ran none of the request's changes because it was not logged in."""
    return not_logged_in(reply) and any(line.startswith(CHANGE_WORDS) for line in request.split("\r\n"))


def refused_for_login(request, reply):
    """What of the request the unit did not run because it was not logged in, as the client names it: "writes",
    "dread lines", both, or nothing."""
    if not not_logged_in(reply):
        return []
    lines = request.split("\r\n")
    kinds = [("writes", CHANGE_WORDS), ("dread lines", ("dread ",))]
    return [name for name, words in kinds if any(line.startswith(words) for line in lines)]


PASSWORD_WRITE = "write " + PASSWORD_NODE + ":"


def password_written(request):
    """(whether the request writes the password node, the text its last such line writes: None when it holds no
    text this client can read)."""
    wrote, value = False, None
    for line in request.split("\r\n"):
        if line.startswith(PASSWORD_WRITE):
            wrote = True
            try:
                value = json.loads(line[len(PASSWORD_WRITE):]).get("value")
            except (ValueError, AttributeError):
                value = None
            if not isinstance(value, str):
                value = None
    return wrote, value


# What the unit puts at the end of a reply when it stopped running a request's lines (their time together, 0.25 s,
# or the reply's size, 1 MiB): it stops only before a line, so at least the last one did not run; the reply does not
# say how many more.
CUT_NOTICE = "\r\nreply limit reached\r\n"
TOKEN_LINE = re.compile(r"token [0-9A-F]{16} ([yn])\r\n")
LIST_WORDS = ("dwrite ", "dswap ", "dmove ", "dread ")
UPLOAD_WORDS = ("supd ", "upd ")
# A refusal after a line's part, or in its place: "error WORD" CR LF, after a CR LF where the part has no line end.
AFTER_ERROR = re.compile(r"(?:\r\n)?error [A-Za-z0-9_]+\r\n")
COUNT = re.compile(r"0|[1-9][0-9]*")
DIGITS = re.compile(r"[0-9]*")
# The steps a reading of a cut reply may take before the client gives up telling how many lines did not run: far
# more than a reply read at its first try takes (two for each line of a request, which holds at most 32,768), and
# a second or so of work.
READING_TRIES = 100000


def command_lines(request):
    """The command lines of a request as the unit splits it: at each CR LF, a final CR LF opening no empty line."""
    if not request:
        return []
    lines = request.split("\r\n")
    return lines[:-1] if request.endswith("\r\n") else lines


def json_lines_end(body, pos, path):
    """Where the part of "browse PATH" or "read PATH" that begins at pos ends: JSON lines of PATH's subtree joined
    by CR LF, none after the last; pos when none begins there."""
    end = pos
    while True:
        eol = body.find("\r\n", pos)
        eol = len(body) if eol < 0 else eol
        brace = body.find(":{", pos, eol)
        head = body[pos:brace]
        if brace < 0 or not (head == path or head.startswith(path + "\\")):
            return end
        close = object_end(body, brace + 1, eol)
        if close < 0:
            return end
        end = close
        if not body.startswith("\r\n", end):
            return end
        pos = end + 2


def with_refusal(body, ends):
    """The ends of `ends`, each after the end of an error line that follows it (a refusal belongs to the part
    before it rather than to the next line)."""
    more = []
    for end in ends:
        refusal = AFTER_ERROR.match(body, end)
        if refusal:
            more.append(refusal.end())
        more.append(end)
    return more


def part_ends(line, body, pos, locked, count):
    """The ways the part of one command line that ran may stand at pos of the reply: [(end, count after it)], the
    part that gives nothing included when the line may give nothing. `count` follows an image upload through the
    request: the bytes the unit has of it ("known", N), that it has refused it ("refused",) or not known (None)."""
    if locked and line.startswith(LOGIN_WORDS):
        return [(pos, count)]  # not logged in: the line does not run and gives nothing
    if line.startswith("write "):
        echo = line[len("write "):] + "\r\n"
        return [(end, count) for end in with_refusal(body, [pos + len(echo)])] if body.startswith(echo, pos) else []
    ways = []
    stopping = "error stopping\r\n"  # a change the unit refuses while it stops
    if line.startswith(("browse ", "read ")):
        end = json_lines_end(body, pos, line.partition(" ")[2])
        if end > pos:
            ways.append((end, count))
    elif line.startswith(LIST_WORDS):
        word = line[:line.index(" ") + 1]
        eol = body.find("\r\n", pos)
        eol = len(body) if eol < 0 else eol
        brace = body.find(":{", pos, eol)
        ends = []
        if body.startswith(word, pos) and brace >= 0:
            close = object_end(body, brace + 1, eol)
            if close >= 0:
                ends.append(close)
        ends = with_refusal(body, ends)
        refusal = AFTER_ERROR.match(body, pos)  # a line the list did not read, a swap it refused
        if refusal and word != "dwrite ":  # a dwrite's status line comes first
            ends.append(refusal.end())
        if word != "dread " and body.startswith(stopping, pos):
            ends.append(pos + len(stopping))
        ways += [(end, count) for end in ends]
    elif line.startswith(UPLOAD_WORDS):
        # Bare numbers, with nothing between those of two lines: the bytes each piece adds tell them apart.
        if body.startswith(stopping, pos):
            return [(pos + len(stopping), count)]
        digits = DIGITS.match(body, pos).group()
        start = line.startswith("supd ")
        size = len(line) - len("upd ")
        for length in range(1, len(digits) + 1):
            text = digits[:length]
            if not COUNT.fullmatch(text):
                continue
            answer = int(text)
            if answer == 0:
                ways.append((pos + length, ("refused",)))
            elif start:
                if answer == 2048:
                    ways.append((pos + length, ("known", 0)))
            elif count is None or (count[0] == "known" and answer == count[1] + size // 2):
                ways.append((pos + length, ("known", answer)))
        return ways  # a piece always gives its count
    return ways + [(pos, count)]


def lines_not_run(request, reply):
    """For a reply that the unit cut (it ends with CUT_NOTICE): how many of the request's command lines did not run,
    counted from the end (those after the last one whose part is in the reply: a line after it that ran and gave
    nothing changed nothing, and may be sent again as well); None when the reply does not tell. Not a cut reply: 0.

    The unit puts each line's part after the one before, with nothing between, and stops before a line. The reply
    is read as the parts of the lines in their order, each line's part or nothing where the line may give nothing;
    of the readings that take the whole reply, the one where the earlier lines gave their parts is taken."""
    if not reply.endswith(CUT_NOTICE):
        return 0
    lines = command_lines(request)
    body = reply[:-len(CUT_NOTICE)]
    token = TOKEN_LINE.match(body)
    locked = token is not None and token.group(1) == "n"
    start = token.end() if token else 0
    # The readings are tried in order of preference, the earlier lines' parts before their giving nothing, and the
    # first that takes the whole reply is taken (the lines after it did not run); a place of the reply that one line
    # and upload count reached and that led nowhere is not tried again. The last line never ran.
    failed = set()
    tries = 0
    stack = [[0, start, None, 0, None]]  # line, place in the reply, upload count, lines answered, its ways left
    while stack and tries < READING_TRIES:
        tries += 1
        top = stack[-1]
        i, pos, count, answered, ways = top
        if pos == len(body):
            return len(lines) - answered
        if ways is None:
            if i >= len(lines) - 1 or (i, pos, count) in failed:
                failed.add((i, pos, count))
                stack.pop()
                continue
            ways = top[4] = iter(part_ends(lines[i], body, pos, locked, count))
        way = next(ways, None)
        if way is None:
            failed.add((i, pos, count))
            stack.pop()
            continue
        end, after = way
        stack.append([i + 1, end, after, i + 1 if end > pos else answered, None])
    return None


class Session:
    """The requests of one run: on TCP each goes out on the connection of the last one while the unit keeps it open,
    else on a new one; with a password each answers the token of the reply before it on its connection.

    The client's own requests leave what the user's return as it is: "read" gives the changes since the last
    "browse" or "read" of the connection, so the salt is read on a connection of its own (TCP; the serial cable has
    but one), and a token is asked for with a request of one empty line, which reads nothing."""

    def __init__(self, link, password, limit):
        self.link = link
        self.password = password
        self.limit = limit
        self.token = None
        self.salt = None  # the password node's salt as last read ("": no password set); None: not read
        self.key = None
        self.answered = False  # whether the last request went out with a login answer
        # With --wait: since when the line under way has waited without a byte of its reply (its first try, or the
        # last reply that came for it), on the clock `now`: the client's own requests (the salt, a token) are part
        # of that wait, not a new start; and how long the first connection, made before the first line, waited so
        # (counted in that line's wait).
        self.since = now()
        self.carried = 0.0

    def connect(self, link):
        """Makes a new connection of `link` (TCP), within --wait."""
        try:
            link.connect(None if self.limit is None else self.since + self.limit)
        except NotTaken:
            raise WaitOver(f"no reply within {self.limit:g} s (--wait): the unit has not taken a new connection "
                              "(its queue of new connections is full)") from None

    def tcp(self):
        return self.link.kind == "tcp"

    def open(self):
        """Makes a connection (TCP) and, with a password, learns the salt and the connection's first token."""
        if self.tcp():
            if self.password is not None and self.salt is None:
                self.learn_salt()  # before the connection of the requests takes a slot
            self.connect(self.link)
        self.token = None
        if self.password is not None:
            self.ask_token()
            if self.token is not None and self.key is None:
                self.learn_salt()  # a password set since the salt was read (or on the serial cable: not read yet)

    def ask_token(self):
        # One empty command line: with a password set its reply is the token line alone.
        self.exchange("\r\n")

    def learn_salt(self):
        """Reads the salt of the password node (readable while locked) and derives the login key."""
        request = "browse " + PASSWORD_NODE
        if self.tcp():
            side = type(self.link)(self.link.address)
            self.connect(side)
            try:
                reply = exchange(side, request, self.limit, self.since)
            finally:
                side.close()
        else:
            _, reply = self.exchange(request)
        salt = salt_of(reply)
        if salt != self.salt or self.key is None:
            self.key = login_key(self.password, salt) if salt and self.password is not None else None
        self.salt = salt

    def exchange(self, request):
        """Sends the request, with the login line when the unit has a password, and returns (what was sent, the
        reply). LineRefused, and nothing sent, when that is longer than the unit takes."""
        answered = self.key is not None and self.token is not None
        size = len(request.encode("utf-8", "surrogateescape"))
        if size + (LOGIN_LINE_BYTES if answered else 0) > MAX_REQUEST_BYTES:
            login = (f" with the login line of {LOGIN_LINE_BYTES} bytes that --password puts before it (the unit has a "
                     f"password)" if answered else "")
            raise LineRefused(f"the line is not sent: it is {size:,} bytes, and a request to the unit holds at most "
                              f"{MAX_REQUEST_BYTES:,}{login}")
        self.answered = answered
        if self.answered:
            request = f"token {digest(self.key + self.token)}\r\n{request}"
        reply = exchange(self.link, request, self.limit, self.since)
        self.token = reply[6:22] if reply.startswith("token ") else None
        if self.tcp():
            self.link.replies += 1
        return request, reply

    def retrying(self, action):
        """What `action` gives, tried again on a new connection (TCP) while the unit closes one before its reply:
        a connection that has carried a reply may have been closed just as the request left, after a pause (once,
        silently); a new one finds the unit's slots and waiting places busy (saying so: the unit keeps the
        computer's place in its line for a few seconds after the close). A try begins a gap after the one before at
        the earliest, which grows as closes come sooner (RETRY_GAP_FIRST_S). With --wait, given up once that long has
        passed without a byte from the unit, connections, their handshakes and the login included: the connection
        and the exchange each keep to that deadline."""
        tries = 0
        said = None
        silent = False  # the close of a connection that had carried a reply was taken silently
        gap = RETRY_GAP_FIRST_S
        while True:
            began = now()
            before = self.link.connections if self.tcp() and not self.link.closed_by_unit() else None
            try:
                return action()
            except UnitClosed as closed:
                if not self.tcp() or closed.received:
                    raise
                self.link.close()
                if before == self.link.connections and not silent:
                    silent = True
                    continue
            except WaitOver:
                if not tries:
                    raise
                raise WaitOver(f"no reply within {self.limit:g} s (--wait): the unit closed each new connection "
                               f"before its reply ({tries} tries)") from None
            tries += 1
            t = now()
            pause = max(0.0, began + gap - t)
            if pause > 0:
                gap = min(RETRY_GAP_MAX_S, gap * 2)
            if self.limit is not None:
                pause = max(0.0, min(pause, self.since + self.limit - t))
            if said is None or t >= said + NOTE_EVERY_S:
                when = "at once" if pause == 0 else f"in {pause:.1f} s"
                print(f"remote-client: the unit closed a new connection before its reply (its client slots are "
                      f"busy); trying again {when} ({tries} so far)", file=sys.stderr, flush=True)
                said = t
            if pause > 0:
                sleep(pause)

    def open_and_run(self, request):
        if self.tcp() and self.link.closed_by_unit():
            self.open()
        if self.password is not None and self.key is None and self.token is not None:
            self.learn_salt()  # a password was set since the last salt was read
        return self.exchange(request)

    def run(self, request):
        """The request as sent and its reply, tried again on a new connection while the unit closes one before the
        reply (see retrying). LineRefused when the unit would not take the request as typed: it holds a NUL (which
        ends a request) or is longer than the unit takes."""
        if "\0" in request:
            raise LineRefused("the line is not sent: it holds a NUL byte, which would end the request there")
        self.since = now() - self.carried
        self.carried = 0.0
        sent, reply = self.retrying(lambda: self.open_and_run(request))
        self.since = now()  # what follows the reply (the salt of a password it wrote) waits afresh
        answered = self.answered
        # A cut request ran only its first lines: a password written after the cut was not set.
        left = lines_not_run(request, reply)
        ran = command_lines(request)
        ran = [] if left is None else ran[:len(ran) - left]
        self.follow_password("\r\n".join(ran), sent, reply)
        self.answered = answered
        return sent, reply

    def follow_password(self, request, sent, reply):
        """After a request of this client that wrote the password: the password the unit now has, its key, and a
        token to answer when the request left none."""
        wrote, value = password_written(request)
        if not wrote or refused_changes(sent, reply):
            return
        before = self.salt
        self.learn_salt()
        if self.salt != before:
            # A new salt: the password was set to the text written (a write that changed nothing keeps its salt).
            self.password = value if self.salt else self.password
            self.key = login_key(self.password, self.salt) if self.salt and self.password is not None else None
        if self.key is None:
            self.token = None  # no password: the token of the request's reply asks for nothing
        elif self.token is None:
            self.ask_token()


def transfer_abandoned(request, printed, refusals):
    """Whether the reply says that a list transfer's chunk of the request was not taken: the unit's word for it, or
    (a unit of an earlier version) a chunk after the first answered with the status of no transfer and no error."""
    if ABANDONED in refusals:
        return True
    chunks = any(line.startswith("dwrite ") and not re.search(r'"chunk"\s*:\s*(?:0|-1)\s*[,}]', line)
                 for line in command_lines(request))
    return chunks and not refusals and any(ABANDONED_STATUS.fullmatch(line) for line in printed)


def holds_nothing(request, reply):
    """Whether the reply gives nothing for a request of at least one command line: it is CR LF alone, or the token
    line alone."""
    if not any(request.split("\r\n")):
        return False
    if reply.startswith("token "):
        reply = reply.partition("\r\n")[2]
    return reply in ("", "\r\n")


# What the client says of a reply that holds nothing.
NOTHING = ("the unit's reply holds nothing for the line: it gives nothing for a path it does not have (in recovery "
           "mode it has the system nodes only), a command it does not know, a read of a folder where nothing changed, "
           "a dswap, dmove or dread it refused")


# Set once the clean-up has begun: a stop that comes then (the hang-up of a closed window follows the end of its input)
# is noted and lets the clean-up finish; the client then ends with the status it asked for.
cleaning = False
stopped_by = None


def stop_on_signal(signum, frame):
    global stopped_by
    if cleaning:
        stopped_by = stopped_by or signum
        return
    sys.exit(128 + signum)


def input_lines():
    """The lines typed or piped in. A terminal that has gone (its window closed) reads EIO: the end of input."""
    while True:
        try:
            line = sys.stdin.readline()
        except OSError as error:
            if error.errno != errno.EIO:
                raise
            return
        if not line:
            return
        yield line


class OutputClosed(Exception):
    """The reader of the client's output has gone (a pipe into `head`, say)."""


def show(text):
    try:
        print(text, flush=True)
    except BrokenPipeError:
        raise OutputClosed() from None


class Parser(argparse.ArgumentParser):
    def error(self, message):
        print(f"remote-client: {message} (--help lists the options)", file=sys.stderr)
        sys.exit(2)


def tcp_option(text):
    try:
        return tcp_address(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def seconds_option(text):
    try:
        seconds = float(text)
    except ValueError:
        seconds = math.nan
    if not math.isfinite(seconds) or seconds <= 0:
        raise argparse.ArgumentTypeError(f"--wait takes a positive number of seconds, not {text!r}")
    return seconds


def main(argv=None):
    parser = Parser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    transport = parser.add_mutually_exclusive_group()
    transport.add_argument("--tcp", type=tcp_option, default=("127.0.0.1", DEFAULT_PORT), metavar="HOST:PORT")
    transport.add_argument("--serial", action="store_true")
    parser.add_argument("--password")
    parser.add_argument("--wait", type=seconds_option, metavar="SECONDS",
                        help="give a line up after this long without a byte from the unit, counted from its first "
                        "try, connecting and its handshakes included (default: wait on)")
    args = parser.parse_args(argv)
    data_dir = os.environ.get("QUINTARVELLO_DATA", os.path.join(os.getcwd(), "run"))
    global cleaning, stopped_by
    cleaning = False
    stopped_by = None
    # A terminal closed or a kill ends the client through the same clean-up as Ctrl-C.
    signal.signal(signal.SIGTERM, stop_on_signal)
    signal.signal(signal.SIGHUP, stop_on_signal)
    link = None
    try:
        started = now()
        link = SerialLink(data_dir) if args.serial else TcpLink(args.tcp)
        if args.serial:
            link.attach()
            # --wait bounds the whole first line, the wait for the unit to open the cable included.
            waited = UNIT_OPEN_WAIT_S if args.wait is None else min(args.wait, UNIT_OPEN_WAIT_S)
            if not link.unit_has_opened(waited):
                if unit_runs(data_dir):
                    print(f"remote-client: a unit runs on the data folder {data_dir} (its unit.lock is held) but did "
                          f"not open the serial cable within {waited:g} s: it is busy or stopped, or it would not "
                          "serve this client (it serves only a client whose process it can see: one of its own PID "
                          "namespace); its log says why.", file=sys.stderr)
                else:
                    print(f"remote-client: no unit runs on the data folder {data_dir} (its unit.lock is not held). "
                          "Start one (make run), or set QUINTARVELLO_DATA to the data folder of the running unit "
                          "(without it the client takes ./run of the current folder).", file=sys.stderr)
                return 1
            link.watch()
        session = Session(link, args.password, args.wait)
        session.since = started
        session.retrying(session.open)
        session.carried = now() - session.since
        status = 0
        abandoned_said = False
        busy_said = set()
        for line in input_lines():
            typed = request_of(line)
            try:
                request, reply = session.run(typed)
            except LineRefused as error:
                print(f"remote-client: {error}", file=sys.stderr, flush=True)
                status |= STATUS_LINE_NOT_SENT
                continue
            printed = reply_lines(request, reply)
            show("\n".join(printed))
            refusals = [line for line in printed if ERROR_LINE.fullmatch(line)]
            if transfer_abandoned(request, printed, refusals):
                # Said once: every chunk after it is refused the same way.
                if not abandoned_said:
                    print(f"remote-client: {NOT_STORED}", file=sys.stderr, flush=True)
                abandoned_said = True
                status |= STATUS_REPLY_HELD_ERROR
            for word, said in ((BUSY, BUSY_SAID), (UPLOAD_BUSY, UPLOAD_BUSY_SAID)):
                if word in refusals:
                    # Said once: every chunk or piece after it is refused the same way.
                    if word not in busy_said:
                        print(f"remote-client: {said}", file=sys.stderr, flush=True)
                    busy_said.add(word)
                    status |= STATUS_LIST_BUSY
            refusals = [line for line in refusals if line not in (ABANDONED, BUSY, UPLOAD_BUSY)]
            if refusals:
                print(f"remote-client: the unit did not carry out all of the line: its reply holds "
                      f"{', '.join(refusals)} (docs/protocol.md says what each means; the unit's log says why)",
                      file=sys.stderr, flush=True)
                status |= STATUS_REPLY_HELD_ERROR
            left = lines_not_run(typed, reply)
            if left != 0:
                total = len(command_lines(typed))
                which = (f"the last {left} of its {total} command lines did not run" if left is not None else
                         "its last command lines did not run (how many, the reply does not tell)")
                print(f"remote-client: the unit stopped the request at its limit (reply limit reached): {which}; they "
                      "may be sent again", file=sys.stderr, flush=True)
                status |= STATUS_LINES_CUT
            refused = refused_for_login(request, reply)
            if refused:
                if session.answered:
                    why = "the password given is not the unit's"
                elif session.password is None:
                    why = "give --password"
                else:
                    why = "the unit has a password that it had not when this client read its salt; the next line logs in"
                print(f"remote-client: the request's {' and '.join(refused)} did not run: not logged in ({why})",
                      file=sys.stderr, flush=True)
                status |= STATUS_WRITES_NOT_RUN
            elif holds_nothing(typed, reply):
                print(f"remote-client: {NOTHING}", file=sys.stderr, flush=True)
                status |= STATUS_REPLY_HELD_NOTHING
    except ClientError as error:
        print(f"remote-client: {error}", file=sys.stderr)
        return 1
    except OutputClosed:
        # Nothing more can be printed: what Python would flush at exit goes nowhere.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        print("remote-client: the output was closed before all replies were printed", file=sys.stderr)
        return 1
    finally:
        # First, before anything that may take a signal: from here a stop (Ctrl-C too) waits for the clean-up.
        cleaning = True
        interrupt = signal.signal(signal.SIGINT, stop_on_signal)
        if link is not None:
            link.close()
        signal.signal(signal.SIGINT, interrupt)
    return status


def run(argv=None):
    """main(), ending with the status of a stop that came during the clean-up, if one did. A Ctrl-C goes on to the
    scripts' shared ending once the clean-up is done (script_output.run: status 130 and its one line)."""
    status = main(argv)
    return status if stopped_by is None else 128 + stopped_by


if __name__ == "__main__":
    from script_output import run as ending

    sys.exit(ending(run, "remote-client.py"))

#!/usr/bin/env -S --block-signal=INT python3
"""Measures what one computer's churn costs another computer's connections, on a running host unit.

One computer (--churn-from, a loopback address) keeps --churners silent connections open to the unit, each
connecting again at once when the unit closes it (with --reset: resets each connection as soon as it is made, and
connects again at once; with --churn-hosts K: K computers, the next addresses after --churn-from, share the
connections). A silent connection whose handshake the unit's kernel dropped after the client had its answer (the
queue was full) is open at the client only and would wait for good: one that the unit has not closed --dead-after
seconds after it was made (more than the unit keeps a silent connection) is reset and made again, as a client that
means to cost the unit most would. Beside them another computer (--probe-from) connects every
--every seconds for --seconds and closes each connection as soon as its handshake is done. Start the unit listening
on a loopback address that both reach, e.g.

    QUINTARVELLO_DATA=/tmp/churn QUINTARVELLO_LISTEN=127.200.64.1 make run
    scripts/churn-probe.py --unit 127.200.64.1 --churners 200 --pid $(pgrep -f /tmp/churn/home/app_run)

It prints how many of the probe's handshakes took over 1 s (the kernel dropped a first attempt while the unit's
queue was full, and the connecting computer sent it again) and the longest; how often the unit closed the churning
computer's connections (the mean over the probe's minute, and the worst and mildest whole seconds); and, with
--pid, the CPU the unit's process took over the minute, as a share of one core, with the machine's load average.

The load is bounded: it only connects to loopback addresses, stops by itself --seconds after it starts (plus
--drain seconds for the handshakes still under way), and makes at most --most-connections connections.
"""
import argparse
import errno
import ipaddress
import os
import selectors
import socket
import statistics
import struct
import sys
import threading
import time


def loopback(text):
    if ipaddress.ip_address(text) not in ipaddress.ip_network("127.0.0.0/8"):
        raise argparse.ArgumentTypeError(f"{text} is no loopback address: the probe sends only on loopback")
    return text


def cpu_seconds(pid):
    """User and system time of the process (all its threads), in seconds; None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    # After the command: state is field 3, utime 14 and stime 15 of the whole line.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Churn:
    """The churning computers: silent connections, each back at once when the unit closes it, or resetters."""

    def __init__(self, unit, port, sources, count, reset, dead_after, budget):
        self.unit = (unit, port)
        self.dead_after = dead_after
        self.made = {}  # the open connections, by when they were made
        self.dead = 0
        self.sources = sources
        self.count = count
        self.reset = reset
        self.budget = budget
        self.selector = selectors.DefaultSelector()
        self.closes = []  # the time of each close the unit made (of each reset, with --reset)
        self.connections = 0
        self.stop = threading.Event()

    def open_one(self):
        """Whether a connection is under way; False when the budget is spent or the attempt failed at once."""
        if self.connections >= self.budget:
            return False
        self.connections += 1
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.bind((self.sources[self.connections % len(self.sources)], 0))
        err = s.connect_ex(self.unit)
        if err not in (0, errno.EINPROGRESS):
            s.close()
            return False  # tried again at the next turn of the loop
        self.selector.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, "connecting")
        return True

    def run(self):
        missing = self.count
        while not self.stop.is_set():
            while missing > 0 and self.open_one():
                missing -= 1
            for key, events in self.selector.select(timeout=0.05):
                s = key.fileobj
                if key.data == "connecting":
                    if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                        self.selector.unregister(s)
                        s.close()
                        missing += 1
                        continue
                    if self.reset:
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        self.closes.append(time.monotonic())
                        self.selector.unregister(s)
                        s.close()
                        missing += 1
                        continue
                    self.selector.modify(s, selectors.EVENT_READ, "open")
                    self.made[s] = time.monotonic()
                    continue
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                if data:
                    continue  # a reply (it sends nothing, so none comes)
                self.closes.append(time.monotonic())
                self.made.pop(s, None)
                self.selector.unregister(s)
                s.close()
                missing += 1
            if self.dead_after > 0:
                old = time.monotonic() - self.dead_after
                for s in [s for s, at in self.made.items() if at < old]:
                    del self.made[s]
                    self.dead += 1
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    self.selector.unregister(s)
                    s.close()
                    missing += 1
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()


def probe(unit, port, source, at, results, lock):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(90)
    s.bind((source, 0))
    began = time.monotonic()
    try:
        s.connect((unit, port))
        took = time.monotonic() - began
    except OSError as e:
        took = None
        print(f"probe connection at {at:.1f} s failed: {e}", file=sys.stderr)
    finally:
        s.close()
    with lock:
        results.append((at, took))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--unit", type=loopback, required=True, help="the loopback address the unit listens on")
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--churn-from", type=loopback, default="127.200.64.10")
    parser.add_argument("--probe-from", type=loopback, default="127.200.64.6")
    parser.add_argument("--churners", type=int, default=200)
    parser.add_argument("--churn-hosts", type=int, default=1)
    parser.add_argument("--reset", action="store_true", help="the churners reset each connection as it is made")
    parser.add_argument("--dead-after", type=float, default=7, help="0: a silent connection waits for its close")
    parser.add_argument("--every", type=float, default=0.5)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--warm-up", type=float, default=5, help="churn before the probe's first connection")
    parser.add_argument("--drain", type=float, default=15)
    parser.add_argument("--most-connections", type=int, default=200000)
    parser.add_argument("--pid", type=int, help="the unit's application process, for its CPU")
    args = parser.parse_args()
    if args.churners < 0 or args.churners > 1000 or args.seconds > 600 or args.every < 0.05:
        parser.error("at most 1000 churners, 600 s and a connection every 0.05 s")
    if not 1 <= args.churn_hosts <= 64:
        parser.error("1 to 64 churning computers")
    first = ipaddress.ip_address(args.churn_from)
    sources = [loopback(str(first + i)) for i in range(args.churn_hosts)]
    if args.probe_from in sources:
        parser.error("the probe's address is one of the churning computers'")

    churn = Churn(args.unit, args.port, sources, args.churners, args.reset, args.dead_after, args.most_connections)
    churner = threading.Thread(target=churn.run, daemon=True)
    churner.start()
    time.sleep(args.warm_up)

    results = []
    lock = threading.Lock()
    probes = []
    load_before = os.getloadavg()
    cpu_before = cpu_seconds(args.pid) if args.pid else None
    dead_before = churn.dead
    start = time.monotonic()
    n = 0
    while True:
        at = n * args.every
        if at >= args.seconds:
            break
        delay = start + at - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        t = threading.Thread(target=probe, args=(args.unit, args.port, args.probe_from, at, results, lock), daemon=True)
        t.start()
        probes.append(t)
        n += 1
    end = start + args.seconds
    time.sleep(max(0.0, end - time.monotonic()))
    cpu_after = cpu_seconds(args.pid) if args.pid else None
    dead = churn.dead - dead_before
    load_after = os.getloadavg()
    closes = [t - start for t in churn.closes if start <= t < end]
    for t in probes:
        t.join(timeout=max(0.0, end + args.drain - time.monotonic()))
    churn.stop.set()
    churner.join(timeout=5)

    done = [took for _, took in results if took is not None]
    slow = [took for took in done if took > 1.0]
    # A handshake still under way when the probe stops has taken at least this long.
    finished = {at for at, _ in results}
    stopped = time.monotonic() - start
    waiting = [stopped - i * args.every for i in range(n) if i * args.every not in finished]
    what = "connections reset as they are made" if args.reset else "silent connections, each back at once when closed"
    print(f"churn: {args.churners} {what}, from {', '.join(sources)}")
    over = len(slow) + len(waiting)
    print(
        f"probe from {args.probe_from}: {n} connections, {len(done)} made, {over} handshakes over 1 s "
        f"({100.0 * over / max(1, n):.0f} in 100), longest {max(done, default=0):.2f} s, "
        f"median {statistics.median(done) if done else 0:.3f} s; {len(waiting)} unfinished"
        + (f" (under way for {min(waiting):.0f} s and more)" if waiting else "")
        + f", {len(results) - len(done)} failed"
    )
    per_second = [0] * int(args.seconds)
    for t in closes:
        per_second[min(int(t), len(per_second) - 1)] += 1
    print(
        f"{'resets by' if args.reset else 'closes of'} the churning computers: {len(closes) / args.seconds:.0f} a "
        f"second, worst second {max(per_second, default=0)}, mildest {min(per_second, default=0)}; "
        f"{dead} connections open at the client only, made again"
    )
    if cpu_before is not None and cpu_after is not None:
        print(f"unit CPU: {100.0 * (cpu_after - cpu_before) / args.seconds:.1f} % of one core")
    print(f"load average: {load_before[0]:.1f} before, {load_after[0]:.1f} at the end ({os.cpu_count()} CPUs)")


if __name__ == "__main__":
    from script_output import run

    sys.exit(run(main, "churn-probe.py"))

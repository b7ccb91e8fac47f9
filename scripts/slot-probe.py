#!/usr/bin/env -S --block-signal=INT python3
"""Measures how the TCP server's slots share out among honest and hostile clients, on a running host unit.

Every client binds a loopback source address of its own (127.X.Y.Z), so the unit counts it as a host of its own;
start the unit listening on a loopback address other than 127.0.0.1, which every 127/8 source reaches, e.g.

    QUINTARVELLO_DATA=/tmp/probe QUINTARVELLO_LISTEN=127.164.0.1 make run
    scripts/slot-probe.py --unit 127.164.0.1 --hostile 20 --newcomers 13 --out /tmp/probe-20.json

Roles (all sending REQUEST, one whole NUL-ended request, default a cheap `read` of one node):
  workers     (--workers N) send a request every second (--worker-rest S: S s after each answer) on a connection
              they keep (--worker-mode kept), on one they find closed after a rest and open again (rest: the same,
              for rests beyond the unit's 5 s close), or on a new connection for each request (fresh); a request
              closed unanswered is sent again at once on a new connection, until answered or 60 s have passed
              (given up).
  hostile     (--hostile N) clients that ask and stay (--hostile-mode stay: send the request, never read, stay until
              the unit closes the connection) or ask, read and reconnect (read); each connects again at once when
              its connection ends. With --hostile-hosts 0 (the default) every connection comes from an address never
              used before; with --hostile-hosts K the N clients are spread over K fixed addresses.
  newcomers   (--newcomers N, one every --every 3 s from the first at 3 s) each from a fresh address: send the
              request and, when closed unanswered, try again at once from the same address, until answered or
              --cap 60 s after its first try.
"Overtaken": for each newcomer, the hostile hosts first seen (connection made) after its first connection was made
that were answered (a byte of their reply came) before it (before its give-up when it was not answered); the summary
also gives those answered over 0.1 s before it (the others were seated as a slot freed beside the newcomer's).

The load is bounded: it stops by itself once every newcomer is answered or has given up (at most --every * N + cap
seconds, or --least s when longer), after at most --most-connections connections, and it only ever connects to the
loopback address given. It prints a summary; --out keeps every event (JSON) for a closer look, and --summarize FILE
prints its summary again.

Rows measured with it (each on a freshly started unit): --hostile 3, 5, 20; --hostile 10 --workers 0; --hostile 20
--newcomers 99 (five minutes); --hostile 20 --worker-mode rest --worker-rest 6 --least 75; --hostile 20 --worker-mode
fresh --least 75; --hostile 5 --worker-mode fresh --newcomers 99; --hostile 6 --hostile-hosts 3 --hostile-mode read;
--hostile 8 --hostile-hosts 2.
"""
import argparse
import json
import os
import select
import socket
import statistics
import sys
import threading
import time

T0 = time.monotonic()
SAME_PASS_S = 0.1


def now():
    return time.monotonic() - T0


class Budget:
    """The bound on connections of the whole run, and the stop flag."""

    def __init__(self, most):
        self.lock = threading.Lock()
        self.left = most
        self.stop = threading.Event()

    def take(self):
        with self.lock:
            if self.left <= 0:
                self.stop.set()
                return False
            self.left -= 1
            return True


class Addresses:
    """Loopback source addresses: one block per role, each address handed out once."""

    def __init__(self, second_octet):
        self.base = second_octet
        self.next = 0
        self.lock = threading.Lock()

    def fresh(self):
        with self.lock:
            k = self.next
            self.next += 1
        block, rest = divmod(k, 250 * 250)
        if self.base + block > 254:
            raise RuntimeError("out of loopback source addresses")
        return f"127.{self.base + block}.{rest // 250}.{rest % 250 + 1}"


def connect(unit, source, timeout):
    """A connection from `source` (bound before connecting); (socket, time made) or (None, None)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.bind((source, 0))
        sock.settimeout(timeout)
        sock.connect(unit)
        return sock, now()
    except OSError:
        sock.close()
        return None, None


def ask(sock, request, deadline):
    """Sends `request` and reads its reply up to the NUL: (time of its first byte, whole) or (None, False) when the
    connection ended first or the deadline passed."""
    first = None
    try:
        sock.sendall(request)
        buffer = b""
        while b"\0" not in buffer:
            left = deadline - now()
            if left <= 0:
                return first, False
            sock.settimeout(left)
            data = sock.recv(65536)
            if not data:
                return first, False
            if first is None:
                first = now()
            buffer += data
        return first, True
    except OSError:
        return first, False


def one_request(unit, source, request, cap, budget, sock=None):
    """One request until answered, from `source`, trying again at once on a new connection when the unit closes it
    unanswered, for at most `cap` s. `sock`: a kept connection to try first. Returns a record and the connection
    that was answered (open), or None."""
    start = now()
    rec = {"start": start, "tries": 0, "refused": 0, "answer": None, "first_made": None, "log": []}
    while now() - start < cap and not budget.stop.is_set():
        if sock is None:
            if not budget.take():
                break
            began = now()
            sock, made = connect(unit, source, max(0.1, cap - (now() - start)))
            rec["log"].append([began, made])  # each new connection: when it was begun and made (None: failed)
            if sock is None:
                rec["tries"] += 1
                rec["refused"] += 1
                time.sleep(0.05)
                continue
            if rec["first_made"] is None:
                rec["first_made"] = made
        rec["tries"] += 1
        first, whole = ask(sock, request, start + cap)
        if whole:
            rec["answer"] = first
            rec["end"] = now()
            return rec, sock
        sock.close()
        sock = None
        rec["refused"] += 1
    rec["end"] = now()
    if sock is not None:
        sock.close()
    return rec, None


def closed_by_unit(sock):
    if not select.select([sock], [], [], 0)[0]:
        return False
    try:
        return not sock.recv(1, socket.MSG_PEEK)
    except OSError:
        return True


def worker(index, args, unit, request, budget, out):
    source = f"127.166.{index}.1"
    rest = args.worker_rest
    sock = None
    requests = []
    out.append({"source": source, "requests": requests})
    while not budget.stop.is_set():
        if sock is not None and (args.worker_mode == "fresh" or closed_by_unit(sock)):
            sock.close()
            sock = None
        rec, sock = one_request(unit, source, request, args.cap, budget, sock)
        requests.append(rec)
        if args.worker_mode == "fresh" and sock is not None:
            sock.close()
            sock = None
        pause = rest - (now() - rec["start"]) if args.worker_mode == "kept" and rest <= 1 else rest
        if budget.stop.wait(max(0.0, pause)):
            break
    if sock is not None:
        sock.close()


def hostile(index, args, unit, request, budget, addresses, fixed, out):
    """Asks and stays (never reading, until closed) or asks, reads and reconnects; again at once when it ends."""
    while not budget.stop.is_set():
        if not budget.take():
            break
        source = fixed[index % len(fixed)] if fixed else addresses.fresh()
        sock, made = connect(unit, source, 10)
        if sock is None:
            time.sleep(0.05)
            continue
        rec = {"source": source, "made": made, "answer": None, "end": None}
        out.append(rec)
        try:
            sock.sendall(request)
        except OSError:
            sock.close()
            rec["end"] = now()
            continue
        if args.hostile_mode == "read":
            first, _ = ask(sock, b"", now() + 30)
            rec["answer"] = first
        else:
            poller = select.poll()
            poller.register(sock, select.POLLIN | select.POLLRDHUP)
            while not budget.stop.is_set():
                events = poller.poll(200)
                if not events:
                    continue
                ev = events[0][1]
                if rec["answer"] is None and ev & select.POLLIN:
                    try:
                        if sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT):
                            rec["answer"] = now()
                    except OSError:
                        pass
                    # From here on only the close is looked for; the reply stays unread.
                    poller.modify(sock, select.POLLRDHUP)
                if ev & (select.POLLRDHUP | select.POLLHUP | select.POLLERR):
                    break
        rec["end"] = now()
        sock.close()


def newcomer(index, args, unit, request, budget, addresses, out):
    source = addresses.fresh()
    rec, sock = one_request(unit, source, request, args.cap, budget)
    if sock is not None:
        sock.close()
    rec["source"] = source
    out.append(rec)


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))] if values else None


def summary(args, result):
    hosts = {}
    for h in result["hostile"]:
        first = hosts.setdefault(h["source"], {"seen": h["made"], "answer": None})
        first["seen"] = min(first["seen"], h["made"])
        if h["answer"] is not None and (first["answer"] is None or h["answer"] < first["answer"]):
            first["answer"] = h["answer"]
    lines = []
    waits, tries, overtaken, earlier = [], [], [], []
    answered = 0
    for n in result["newcomers"]:
        tries.append(n["tries"])
        until = n["answer"] if n["answer"] is not None else n["start"] + args.cap
        if n["answer"] is not None:
            answered += 1
            waits.append(n["answer"] - n["start"])
        made = n["first_made"] if n["first_made"] is not None else n["start"]
        ahead = [h["answer"] for h in hosts.values()
                 if h["seen"] > made and h["answer"] is not None and h["answer"] < until]
        n["overtaken"] = len(ahead)
        # Those seated in the same pass as the newcomer (their reply came within SAME_PASS_S before its own) took a
        # slot that freed beside the newcomer's, not the newcomer's turn.
        n["overtaken_before_its_pass"] = sum(1 for a in ahead if a < until - SAME_PASS_S)
        overtaken.append(n["overtaken"])
        earlier.append(n["overtaken_before_its_pass"])
    count = len(result["newcomers"])
    connections = len(result["hostile"])
    span = result["end"] - result["start"]
    lines.append(f"hostile: {args.hostile} ({args.hostile_mode}, "
                 f"{'new address each connection' if not args.hostile_hosts else f'{args.hostile_hosts} hosts'}), "
                 f"{connections} connections in {span:.0f} s ({connections / max(span, 1e-9):.1f}/s), "
                 f"{sum(1 for h in result['hostile'] if h['answer'] is not None)} answered")
    if count:
        lines.append(f"newcomers: {answered} of {count} answered within {args.cap:g} s"
                     + (f", median {statistics.median(waits):.2f} s, worst {max(waits):.2f} s" if waits else "")
                     + f"; tries {sum(tries)} (most {max(tries)}); "
                     f"overtaken {sum(overtaken)} (worst {max(overtaken)}), "
                     f"{sum(earlier)} (worst {max(earlier)}) answered over {SAME_PASS_S:g} s before it")
    for w in result["workers"]:
        reqs = w["requests"]
        # Only what happened while the newcomers came and waited (before the load stopped).
        done = [r for r in reqs if r["answer"] is not None and r["answer"] <= result["end"]]
        given = [r for r in reqs if r["answer"] is None and r.get("end", 0) - r["start"] >= args.cap - 0.5]
        ww = [r["answer"] - r["start"] for r in done]
        marks = [result["start"]] + [r["answer"] for r in done] + [result["end"]]
        gaps = [b - a for a, b in zip(marks, marks[1:])]
        unanswered_tail = result["end"] - marks[-2]
        lines.append(f"worker {w['source']} ({args.worker_mode}, rest {args.worker_rest:g} s): {len(done)} requests "
                     f"done, {len(given)} given up after {args.cap:g} s, "
                     f"{sum(r['refused'] for r in reqs)} refusals, {sum(r['tries'] for r in reqs)} tries; "
                     + (f"wait median {statistics.median(ww):.2f} s, worst {max(ww):.2f} s; " if ww else "")
                     + f"longest gap {max(gaps):.1f} s; unanswered for the last {unanswered_tail:.1f} s")
    lines.append(f"load average {result['load_start']} -> {result['load_end']}")
    return lines


def loadavg():
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "?"


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--unit", default="127.164.0.1", help="the unit's loopback address (port 8080; HOST:PORT too)")
    p.add_argument("--request", default="read root\\app\\gate\\threshold", help="each client's request (NUL added)")
    p.add_argument("--workers", type=int, default=2)
    p.add_argument("--worker-mode", choices=["kept", "rest", "fresh"], default="kept")
    p.add_argument("--worker-rest", type=float, default=1.0, help="s between a worker's requests (kept: from send)")
    p.add_argument("--hostile", type=int, default=3)
    p.add_argument("--hostile-mode", choices=["stay", "read"], default="stay")
    p.add_argument("--hostile-hosts", type=int, default=0, help="0: every hostile connection from a new address")
    p.add_argument("--newcomers", type=int, default=13)
    p.add_argument("--every", type=float, default=3.0)
    p.add_argument("--cap", type=float, default=60.0)
    p.add_argument("--least", type=float, default=0.0, help="s the load lasts at least (workers' figures)")
    p.add_argument("--most-connections", type=int, default=60000)
    p.add_argument("--out", help="file for every event (JSON)")
    p.add_argument("--label", default="")
    p.add_argument("--summarize", metavar="FILE", help="print the summary of an earlier run's --out file and stop")
    args = p.parse_args()
    if args.summarize:
        with open(args.summarize) as f:
            result = json.load(f)
        print("\n".join(summary(argparse.Namespace(**result["args"]), result)))
        return

    host, _, port = args.unit.partition(":")
    if not host.startswith("127."):
        sys.exit("slot-probe: the unit must be on a loopback address (127.0.0.0/8)")
    unit = (host, int(port or 8080))
    request = args.request.encode() + b"\0"
    budget = Budget(args.most_connections)
    result = {"label": args.label, "args": vars(args), "hostile": [], "newcomers": [], "workers": [],
              "load_start": loadavg()}
    threads = []

    def start(target, *a):
        t = threading.Thread(target=target, args=a, daemon=True)
        t.start()
        threads.append(t)
        return t

    hostile_addresses = Addresses(168)
    fixed = [f"127.165.{k}.1" for k in range(args.hostile_hosts)]
    result["start"] = now()
    for i in range(args.workers):
        start(worker, i, args, unit, request, budget, result["workers"])
    for i in range(args.hostile):
        start(hostile, i, args, unit, request, budget, hostile_addresses, fixed, result["hostile"])
    newcomer_addresses = Addresses(167)
    arrivals = []
    for i in range(args.newcomers):
        due = result["start"] + args.every * (i + 1)
        if budget.stop.wait(max(0.0, due - now())):
            break
        arrivals.append(start(newcomer, i, args, unit, request, budget, newcomer_addresses, result["newcomers"]))
    if args.newcomers == 0:
        budget.stop.wait(args.cap)
    for t in arrivals:
        t.join()
    budget.stop.wait(max(0.0, result["start"] + args.least - now()))
    result["end"] = now()
    result["load_end"] = loadavg()
    budget.stop.set()
    for t in threads:
        t.join(timeout=15)
    result["newcomers"].sort(key=lambda n: n["start"])
    lines = summary(args, result)
    if args.label:
        print(f"== {args.label}")
    print("\n".join(lines))
    result["summary"] = lines
    if args.out:
        with open(args.out, "w") as f:
            json.dump(result, f)


if __name__ == "__main__":
    from script_output import run

    sys.exit(run(main, "slot-probe.py"))

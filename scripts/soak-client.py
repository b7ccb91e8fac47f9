#!/usr/bin/env -S --block-signal=INT python3
"""Drives a running host unit for the soak (scripts/soak.sh) and reports its real-time figures.

Through the remote protocol on a loopback address it stores a standard WaveNet model in both model lists and a
cabinet response, places the costliest chain the PRO grid holds and switches every part of it on; then, for the
soak's length, it keeps a bounded protocol traffic going (a read of the tree and a change of a shown value
several times a second, so the pages redraw). At the end it reports, from the unit's own cycle statistics (its
log lines every 2 s) and from /proc, the audio thread's mean and longest cycle, the overruns of every real-time
thread and the CPU time of every thread.
"""
import argparse
import importlib.util
import os
import random
import re
import socket
import struct
import sys
import time

# The costliest chain (see bench/bench_edition_pro.cpp): 14 cells of row 0.
CHAIN = ["dyna_comp", "pitch", "pickup", "flanger", "chorus", "drive", "amp", "ir", "dtchr", "rotary", "delay2",
         "delay", "reverb", "reverb2"]
# The element writes of scripts/list-upload.py (a file name with a dash: loaded by path).
sys.dont_write_bytecode = True
_spec = importlib.util.spec_from_file_location("list_upload", os.path.join(os.path.dirname(__file__), "list-upload.py"))
list_upload = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(list_upload)
CYCLES_PER_SECOND = 48000 / 16
# Log line of the unit's cycle statistics: "W (cycle ): exec / cycle max max_exec [min max] - overruns".
STATS = re.compile(r"W \((cycle |cpu 1|cpu 2)\): (\d+) / (\d+) max (\d+) \[(\d+) (\d+)\] - (\d+)")


class Link:
    """A TCP connection to the unit; the unit closes a connection idle for 5 s, so a closed one is opened again."""

    def __init__(self, address, port):
        self.address = (address, port)
        self.connect(60)

    def connect(self, patience):
        deadline = time.time() + patience
        while True:
            try:
                self.sock = socket.create_connection(self.address, timeout=30)
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.5)
        self.rest = b""

    def exchange(self, text):
        self.sock.sendall(text.encode() + b"\0")
        while b"\0" not in self.rest:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("the unit closed the connection")
            self.rest += data
        reply, _, self.rest = self.rest.partition(b"\0")
        return reply.decode("utf-8", "replace")

    def request(self, text):
        try:
            return self.exchange(text)
        except (OSError, EOFError):
            self.sock.close()
            self.connect(5)
            return self.exchange(text)


def store_element(link, list_path, name, data, gzipped):
    """Writes one list element at position 0 through the transfer commands (scripts/list-upload.py makes the lines);
    the unit must take it."""
    size = 1048576 if gzipped else 8192
    reply = ""
    for request in list_upload.requests(list_upload.element_lines(list_path, 0, name, data, gzipped, size)):
        reply = link.request("\r\n".join(request))
        if not reply.startswith("dwrite"):
            raise RuntimeError("list write refused: " + reply)
    if not reply.endswith('{"index":0,"chunk":-1}'):
        raise RuntimeError("list write not taken: " + reply[-200:])


def write(link, path, value):
    link.request('write %s:{"value":%s}' % (path, value))


def set_up_costliest(link, model_text, response):
    store_element(link, "root\\nam_amp", "soak", model_text, True)
    store_element(link, "root\\nam_drive", "soak", model_text, True)
    store_element(link, "root\\ir_list", "soak", response, False)
    cells = ['"root\\\\app\\\\%s"' % c for c in CHAIN]
    row = [cells[0]]
    for c in cells[1:]:
        row += ['"s"', c]
    write(link, "root\\app\\router", "[[%s]]" % ",".join(row))
    for block in CHAIN:
        write(link, "root\\app\\%s\\on_off" % block, '"ON"')
    for sub in ["amp\\nam2", "ir\\ir2", "pitch\\v2folder", "reverb\\shfolder", "reverb2\\shfolder"]:
        write(link, "root\\app\\%s\\on_off" % sub, '"ON"')
    for selector in ["amp\\model", "amp\\nam2\\model", "drive\\model", "ir\\ir", "ir\\ir2\\ir"]:
        write(link, "root\\app\\%s" % selector, '"soak"')


def app_pid(data_dir):
    """The application process: the installed image under the data folder (the launcher is its parent)."""
    image = os.path.realpath(os.path.join(data_dir, "home", "app_run"))
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.realpath("/proc/%s/exe" % entry) == image:
                return int(entry)
        except OSError:
            continue
    return None


def threads(pid):
    """{tid: (name, cpu_ns, policy, minor faults, major faults)} from /proc; empty once the process is gone."""
    out = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                cpu = int(f.read().split()[0])
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            policy = int(fields[38])  # field 41 of stat: 0 normal, 1 FIFO
            minflt, majflt = int(fields[7]), int(fields[9])
            out[int(tid)] = (name, cpu, policy, minflt, majflt)
        except (OSError, IndexError, ValueError):
            continue
    return out


def log_stats(log_path, start_offset):
    """The unit's statistics lines written after `start_offset` of its log: {tag: [(exec, max_exec, overruns)]}."""
    stats = {}
    with open(log_path, "rb") as f:
        f.seek(start_offset)
        for line in f.read().decode("utf-8", "replace").splitlines():
            m = STATS.search(line)
            if m:
                tag = m.group(1).strip()
                stats.setdefault(tag, []).append((int(m.group(2)), int(m.group(4)), int(m.group(7))))
    return stats


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--data", required=True)
    parser.add_argument("--address", required=True)
    parser.add_argument("--seconds", type=int, default=600)
    parser.add_argument("--log", required=True)
    parser.add_argument("--model", required=True)
    args = parser.parse_args()

    with open(args.model, "rb") as f:
        model_text = f.read()
    rng = random.Random(5)
    response = b"".join(struct.pack("<f", rng.gauss(0, 0.1) * 2.718281828 ** (-0.003 * i)) for i in range(2048))

    link = Link(args.address, 8080)
    pid = None
    while pid is None:
        pid = app_pid(args.data)
        time.sleep(0.2)
    set_up_costliest(link, model_text, response)
    time.sleep(5)  # models built, crossfades done

    names = {"cycle": "audioLoop", "cpu 1": "NAM player (amp)", "cpu 2": "NAM player (drive)"}
    offset = os.path.getsize(args.log)
    before = threads(pid)
    t0 = time.time()
    requests = 0
    value = 0
    ended = None
    after = before
    while time.time() - t0 < args.seconds:
        try:
            link.request("read root\\app\\amp")
            value = (value + 1) % 40
            write(link, "root\\app\\amp\\gain", str(value - 20))
        except (OSError, EOFError) as e:
            ended = str(e)
            break
        requests += 2
        now = threads(pid)
        if not now:
            ended = "the application process is gone"
            break
        after = now
        time.sleep(0.2)
    elapsed = time.time() - t0
    time.sleep(2.5)  # one more statistics line
    stats = log_stats(args.log, offset)

    print("soak: %.0f s on the silent codec, costliest PRO chain, %d protocol requests on %s" %
          (elapsed, requests, args.address))
    print("machine load at the end: %s" % open("/proc/loadavg").read().strip())
    if ended:
        print("THE SOAK ENDED EARLY after %.0f s: %s (see the unit's log)" % (elapsed, ended))
    audio = [t for t in after if after[t][0] == "audioLoop"]
    if audio and audio[0] in before:
        cpu = after[audio[0]][1] - before[audio[0]][1]
        print("audio thread: mean %.1f us of CPU per cycle (%.1f %% of the 333 us budget)" %
              (cpu / 1000 / (elapsed * CYCLES_PER_SECOND), 100 * cpu / 1e9 / elapsed))
    for tag, rows in sorted(stats.items()):
        overruns = rows[-1][2] - rows[0][2] if len(rows) > 1 else 0
        print("%-20s longest cycle %7.1f us, sampled mean %6.1f us, overruns %d (cumulative %d)" %
              (names.get(tag, tag), max(r[1] for r in rows) / 1000, sum(r[0] for r in rows) / len(rows) / 1000,
               overruns, rows[-1][2]))
    print("CPU per thread over the soak (% of one core; page faults minor/major):")
    for tid, (name, cpu, policy, minflt, majflt) in sorted(after.items(), key=lambda kv: -(kv[1][1] - before.get(kv[0], (0, 0))[1])):
        start = before.get(tid, (name, 0, policy, 0, 0))
        print("  %-16s %6d %s %6.2f %%  faults %d/%d" % (name, tid, "FIFO" if policy == 1 else "    ",
                                                        100 * (cpu - start[1]) / 1e9 / elapsed,
                                                        minflt - start[3], majflt - start[4]))


if __name__ == "__main__":
    from script_output import run

    sys.exit(run(main, "soak-client.py"))

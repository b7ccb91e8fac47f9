"""How the project's scripts end when the reader of their output has ended (`| head`, `| grep -m1`, `less` quit, a
client that stopped: `scripts/list-upload.py ... | scripts/remote-client.py` with no unit there): one line on standard
error that says so and status 1, never a traceback; and on Ctrl-C: one line that says so and status 130, as a shell
reports a command that Ctrl-C ended. Imported by a script run as such (its folder is then first on sys.path):

    if __name__ == "__main__":
        from script_output import run
        sys.exit(run(main, "list-upload.py"))

A Ctrl-C that comes before run() (while Python starts and the script's modules load) ends the script the same way
when the script is started by its own first line, `#!/usr/bin/env -S --block-signal=INT python3`: the signal waits,
blocked from the start, and run() lets it in once its ending is in place.
"""
import os
import select
import signal
import sys


def reader_gone(fd):
    """Whether `fd` is a pipe whose reader has ended (the kernel then reports an error on it)."""
    poller = select.poll()
    poller.register(fd, select.POLLOUT)
    return any(events & select.POLLERR for _, events in poller.poll(0))


def run(main, name):
    """main()'s status; 1 and one line on standard error when its output found no reader; 130 and one line when a
    Ctrl-C stopped it. A broken pipe of another kind (a socket a peer closed) is main's own and goes on as it came."""
    try:
        try:
            # A Ctrl-C that came while the script started, held by its first line, arrives here.
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
            status = main()
            sys.stdout.flush()  # here, not at the exit, where a reader gone would make Python say it in its own lines
            return status
        except BrokenPipeError:
            if not reader_gone(sys.stdout.fileno()):
                raise
            why, status = "the reader of its output ended before all of it was printed", 1
    except KeyboardInterrupt:
        # The same Ctrl-C may have ended the reader first (`| scripts/remote-client.py`): the stop is said, not the
        # pipe. A second Ctrl-C while it is said is the same stop, not a traceback from within it.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        why, status = "stopped by Ctrl-C before it ended; what it printed is not all of its output", 130
    # Nothing more is printed: what Python would flush at its exit goes nowhere (its reader may be gone).
    os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    print(f"{name}: {why}", file=sys.stderr, flush=True)
    return status

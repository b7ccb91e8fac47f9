#!/usr/bin/env python3
"""scripts/remote-client.py: the request that one typed line becomes. Exits non-zero on the first wrong case."""
import importlib.util
import os
import sys

source = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
loader_info = importlib.util.spec_from_file_location("remote_client", os.path.join(source, "scripts", "remote-client.py"))
client = importlib.util.module_from_spec(loader_info)
loader_info.loader.exec_module(client)

CASES = [
    # (typed line, request sent)
    ("browse root\n", "browse root"),
    # The unit's own list paths begin a segment with "n": typed as they are, sent as they are.
    ("browse root\\nam_amp\n", "browse root\\nam_amp"),
    ("read root\\nam_drive", "read root\\nam_drive"),
    ('write root\\sys\\wifi\\ssid:{"value":"a\\nb"}\n', 'write root\\sys\\wifi\\ssid:{"value":"a\\nb"}'),
    # A Tab separates the command lines of one request.
    ("browse root\\nam_amp\tread root\\app\n", "browse root\\nam_amp\r\nread root\\app"),
    ("token 0123\tbrowse root\tread root\\nam_drive\n", "token 0123\r\nbrowse root\r\nread root\\nam_drive"),
]

failed = 0
for typed, expected in CASES:
    got = client.request_of(typed)
    if got != expected:
        print(f"FAIL {typed!r}: sent {got!r}, expected {expected!r}")
        failed += 1
print(f"{len(CASES) - failed} of {len(CASES)} cases right")
sys.exit(1 if failed else 0)

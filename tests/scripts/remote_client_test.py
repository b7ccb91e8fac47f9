#!/usr/bin/env python3
"""scripts/remote-client.py: the request that one typed line becomes, and the lines it prints of a reply. Exits
non-zero when a case is wrong."""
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

# Replies as the unit sends them, and the lines printed: each command line's part on lines of its own. The unit
# joins the parts as they stand: JSON lines end without CR LF after a part's last one, echoes and the token line
# with it.
AMP = 'root\\nam_amp:{"desc":"Amps","value":["",""],"type":"list","style":"img:nam;","item_type":"nam"}'
DRIVE = 'root\\nam_drive:{"desc":"Drives","value":["",""],"type":"list","style":"img:nam;","item_type":"nam"}'
GATE = 'root\\app\\gate\\on_off:{"desc":"Enable","value":"OFF","type":"enum","def":"OFF","options":["ON","OFF"]}'
SSID = 'root\\sys\\wifi\\ssid:{"value":"a}b{"}'  # braces inside a string
PRESET = 'root\\app\\preset:{"value":"Lead","save":"save"}'
APP = 'root\\app:{"desc":"Application","value":"","type":"item","item_type":"system","def":""}'
REPLIES = [
    # (request, reply, lines printed)
    ("browse root\\nam_amp\r\nbrowse root\\nam_drive", AMP + DRIVE, [AMP, DRIVE]),
    # A part of several JSON lines: CR LF between them, none after the last.
    ("browse root\\app\r\nbrowse root\\nam_amp", APP + "\r\n" + GATE + AMP, [APP, GATE, AMP]),
    ("browse root\\app\\gate\\on_off\r\nwrite " + SSID + "\r\nread root\\sys\\wifi\\ssid\r\nread root\\sys\\wifi\\ssid",
     GATE + SSID + "\r\n" + SSID + SSID, [GATE, SSID, SSID, SSID]),
    # A write's echo is the line as sent, also when it is no well-formed JSON line.
    ('write root\\x:{"value":"}\r\nbrowse root\\nam_amp', 'root\\x:{"value":"}\r\n' + AMP,
     ['root\\x:{"value":"}', AMP]),
    ("write " + PRESET + "\r\nbrowse root\\nam_amp", PRESET + "\r\nerror preset_too_long\r\n" + AMP,
     [PRESET, "error preset_too_long", AMP]),
    # A locked unit: the token line first, no echo of the write it did not run.
    ("token 0123\r\nwrite " + PRESET + "\r\nbrowse root\\app\\gate\\on_off\r\nbrowse root\\nam_amp",
     "token 89ABCDEF01234567 n\r\n" + GATE + AMP, ["token 89ABCDEF01234567 n", GATE, AMP]),
    ('dwrite root\\presets:{"index":0,"chunk":0}\r\nbrowse root\\app\\gate\\on_off',
     'dwrite root\\presets:{"index":-1,"chunk":-1}' + GATE, ['dwrite root\\presets:{"index":-1,"chunk":-1}', GATE]),
    ("browse root\\nam_amp\r\nbrowse root\\nam_drive", AMP + "\r\nreply limit reached\r\n",
     [AMP, "reply limit reached"]),
    # A path that names no node gives no part; a reply with nothing in it is a line of its own.
    ("browse root\\nosuch\r\nbrowse root\\nam_amp", AMP, [AMP]),
    ("browse root\\nosuch", "\r\n", [""]),
]

failed = 0
for typed, expected in CASES:
    got = client.request_of(typed)
    if got != expected:
        print(f"FAIL {typed!r}: sent {got!r}, expected {expected!r}")
        failed += 1
for request, reply, expected in REPLIES:
    got = client.reply_lines(request, reply)
    if got != expected:
        print(f"FAIL reply to {request!r}: printed {got!r}, expected {expected!r}")
        failed += 1
total = len(CASES) + len(REPLIES)
print(f"{total - failed} of {total} cases right")
sys.exit(1 if failed else 0)

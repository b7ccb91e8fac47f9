#!/usr/bin/env -S --block-signal=INT python3
"""Prints the requests that store a model file or an impulse response in one of the unit's lists, for
scripts/remote-client.py to send (docs/protocol.md, "Loading a model or an impulse response").

  scripts/list-upload.py LIST INDEX NAME FILE | scripts/remote-client.py

LIST is `amp` (root\\nam_amp), `drive` (root\\nam_drive) or `ir` (root\\ir_list); INDEX the position (0 to 59 for
the model lists, 0 to 49 for the responses); NAME the name the list shows (1 to 63 bytes of UTF-8, no control
character; the unit shows a name without its double quotes, and takes it so); FILE a model file (.nam, sent gzip-compressed) or an impulse response (at most 2048 samples of 32-bit
float, little-endian, at 48 kHz, without a header: a shorter one is padded with silence).

Each line printed is one request of the client: its command lines joined by Tabs, well within the unit's request
limit. The client prints one reply line per command line; the last is the answer to the last chunk:
`dwrite LIST:{"index":INDEX,"chunk":-1}` alone when the unit took the file, followed by `error model_refused` or
`error ir_refused` when it stored it but will not play it, and by another `error WORD` when it did not store it
(`list_name_taken`: another position holds NAME; `list_image_broken`, `list_image_oversize`, `list_not_read`;
`transfer_abandoned`: its record was renamed, moved or swapped meanwhile, and the client says once that the
element was not stored and may be sent again) or could not write it yet (`list_not_stored`): docs/protocol.md,
"Error lines". The unit's log says why; the client then ends with status 32 (a reply held an error line). While
another client's upload holds the list, every chunk is answered `error list_busy`: nothing is stored, the other
upload goes on, and the client says so once and ends with status 128; run the pipeline again after a second, until
it ends with 0 (uploads started at once into one list are stored one after the other so). The other options of the client (--tcp, --serial, --password) work
as for any request. Exits with status 2, printing nothing but a line that says why on stderr, for a NAME the list
refuses, and for a file it cannot send: one that is not there or cannot be read, a folder, a gzip file (send the
.nam itself), a WAV file as a response (make its samples of it first, as docs/protocol.md shows), or a file the list
cannot hold. Exits with status 1 and one line on stderr when the client ended before every request was printed (no
unit there, the unit stopped mid-upload: the client's own line says why), and with status 130 and one line on a
Ctrl-C.
"""
import argparse
import gzip
import sys

CHUNK = 1024  # bytes of one transfer chunk, in every list
LISTS = {
    # name: (path, element size in bytes, positions, gzip transfer)
    "amp": ("root\\nam_amp", 1048576, 60, True),
    "drive": ("root\\nam_drive", 1048576, 60, True),
    "ir": ("root\\ir_list", 8192, 50, False),
}
# dwrite lines per request: about 2.1 KB each, so a request stays far below the unit's 65,535 bytes.
LINES_PER_REQUEST = 24


def name_fault(name):
    """Why the list refuses the name, as the unit does (the name as it shows it, without double quotes), or None."""
    try:
        shown = name.replace('"', "").encode("utf-8")
    except UnicodeEncodeError:
        return "it is not UTF-8 text"
    if not shown:
        return "it holds nothing but double quotes, which a name never shows" if name else "it is empty"
    if len(shown) > 63:
        return "it is %d bytes, and a name holds at most 63" % len(shown)
    if any(c < 0x20 for c in shown):
        return "it holds a control character (a Tab among them)"
    return None


def element_lines(list_path, index, name, data, gzipped, element_size):
    """The dwrite command lines that write one element: chunk 0 with the name area, then the data in chunks of
    CHUNK bytes (hex). A gzip list takes the compressed image, "gz" right after its last byte and the rest of that
    chunk as padding; a plain list takes the data padded with zeros to the element size. ValueError for a name or
    data the list cannot hold."""
    why = name_fault(name)
    if why is not None:
        raise ValueError("the name %r is refused: %s" % (name, why))
    encoded = name.encode("utf-8")
    head = 'dwrite %s:{"index":%d,"chunk":' % (list_path, index)
    lines = [head + '0,"value":"%s"}' % encoded.ljust(128, b"\0").hex()]
    if gzipped:
        if len(data) > element_size:
            raise ValueError("the file is %d bytes; the list holds %d" % (len(data), element_size))
        image = gzip.compress(data, mtime=0)
        pieces = [image[k:k + CHUNK].hex() for k in range(0, len(image), CHUNK)]
        if not pieces or len(pieces[-1]) == 2 * CHUNK:
            pieces.append("")  # the image fills its last chunk: "gz" opens one more
        if len(pieces) > element_size // CHUNK:
            raise ValueError("the compressed file does not fit the list's %d chunks" % (element_size // CHUNK))
        pieces[-1] += "gz"
    else:
        if len(data) > element_size:
            raise ValueError("the file is %d bytes; the list holds %d" % (len(data), element_size))
        data = data.ljust(element_size, b"\0")
        pieces = [data[k:k + CHUNK].hex() for k in range(0, element_size, CHUNK)]
    for k, piece in enumerate(pieces, 1):
        lines.append(head + '%d,"value":"%s"}' % (k, piece.ljust(2 * CHUNK, "0")))
    return lines


def refusal(data, gzipped):
    """Why the bytes of a file are not sent as they are, or None."""
    if data[:2] == b"\x1f\x8b":
        what = ".nam" if gzipped else "file"
        return f"it is a gzip file, send the {what} itself (gunzip it first)"
    if not gzipped and data[:4] == b"RIFF" and data[8:12] == b"WAVE":
        return ("it is a WAV file; a response is sent as raw 32-bit float samples: make them of it first, as "
                "docs/protocol.md shows (\"Loading a model or an impulse response\")")
    return None


def read_file(path):
    """The bytes of the file; ValueError says why there are none."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        raise ValueError("there is no such file") from None
    except IsADirectoryError:
        raise ValueError("it is a folder, not a file") from None
    except OSError as error:
        raise ValueError("cannot read it: %s" % (error.strerror or error)) from None


def requests(lines):
    """The command lines grouped into requests of at most LINES_PER_REQUEST lines."""
    return [lines[k:k + LINES_PER_REQUEST] for k in range(0, len(lines), LINES_PER_REQUEST)]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("list", choices=sorted(LISTS))
    parser.add_argument("index", type=int)
    parser.add_argument("name")
    parser.add_argument("file")
    args = parser.parse_args(argv)
    path, size, count, gzipped = LISTS[args.list]
    if not 0 <= args.index < count:
        parser.error("%s has positions 0 to %d" % (path, count - 1))
    # The name is the problem, whatever the file.
    why = name_fault(args.name)
    if why is not None:
        parser.error("the name %r is refused: %s" % (args.name, why))
    try:
        data = read_file(args.file)
        why = refusal(data, gzipped)
        if why is not None:
            raise ValueError(why)
        if not gzipped and len(data) % 4:
            raise ValueError("it is %d bytes: a response is whole 32-bit float samples" % len(data))
        lines = element_lines(path, args.index, args.name, data, gzipped, size)
    except ValueError as error:
        parser.error("%s: %s" % (args.file, error))
    for request in requests(lines):
        print("\t".join(request))
    return 0


if __name__ == "__main__":
    from script_output import run

    sys.exit(run(main, "list-upload.py"))

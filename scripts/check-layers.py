#!/usr/bin/env -S --block-signal=INT python3
"""Checks that our folders keep their layers.

Reads every quoted #include of the library folders and the libraries each folder's CMakeLists.txt links, and
reports, one line each:
  - an include or a link that goes against the allowed direction (LAYERS below);
  - an include of one of our headers by its bare name ("Node.h" where "zuro/Node.h" is meant);
  - a link to one of our libraries, or to an outside package, that the folder's sources never include.
Tests, benchmarks and tools may use every layer and are not checked.

Exit status 0 when the tree keeps its layers, 1 otherwise. Usage: scripts/check-layers.py [repository root]
"""
import os
import re
import sys

# Each layer and the layers it may use. A layer is a folder with its subfolders, except where a subfolder is a
# layer of its own. Every stand-in under platform/ is a leaf: a real library could take its place.
PLATFORM = "platform/*"
LAYERS = {
    "porting": set(),
    "zuro": {"porting"},
    "zuro/driver": {"porting", "zuro"},
    "audio": {"porting", "zuro", "zuro/driver", PLATFORM},
    "app/Effects": {"porting", "zuro", "zuro/driver", "audio", PLATFORM},
    "app/Update": {"porting"},
    "remote": {"porting", "zuro", "zuro/driver", "audio", PLATFORM},
    # The pages show the effects they edit (the tuner's note, the tempo, an equaliser's curve).
    "ui": {"porting", "zuro", "zuro/driver", "audio", "app/Effects", PLATFORM},
    "app": {"porting", "zuro", "zuro/driver", "audio", "app/Effects", "app/Update", "remote", "ui", PLATFORM},
    PLATFORM: set(),
}
# Folders that are not layers of the product; nothing in them is checked.
UNCHECKED = ("tests", "bench", "tools", "third_party", "build", "scripts", "docs", "cmake")

# An outside package's CMake target and the include that shows a folder uses it.
PACKAGE_INCLUDES = {
    "Eigen3::Eigen": r"Eigen/",
    "nlohmann_json::nlohmann_json": r"nlohmann/",
    "ZLIB::ZLIB": r"zlib\.h",
    "PkgConfig::SODIUM": r"sodium",
    "PkgConfig::GIO": r"(gio|glib)",
    "PkgConfig::ALSA": r"alsa/",
    "PkgConfig::SNDFILE": r"sndfile",
    "PNG::PNG": r"png\.h",
}

INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE_EXT = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc")


def layer_of(rel):
    """The layer a repository path belongs to, or None outside the layers."""
    parts = rel.split("/")
    if parts[0] in UNCHECKED or len(parts) < 2:
        return None
    if parts[0] == "platform":
        return "platform/" + parts[1] if len(parts) > 2 else None
    for depth in (2, 1):
        candidate = "/".join(parts[:depth])
        if candidate in LAYERS and len(parts) > depth:
            return candidate
    return None


def allowed(src, dst):
    if src == dst:
        return True
    rule = LAYERS[PLATFORM] if src.startswith("platform/") else LAYERS[src]
    if dst.startswith("platform/"):
        return PLATFORM in rule
    return dst in rule


def scan(root):
    sources = []  # repository-relative paths of every source in a layer
    headers_by_name = {}  # bare file name -> repository-relative paths
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        if rel_dir == ".":
            dirnames[:] = [d for d in dirnames if d not in UNCHECKED and not d.startswith(".")
                           and not d.startswith("build")]
            continue
        for name in filenames:
            rel = os.path.join(rel_dir, name).replace(os.sep, "/")
            if name.endswith(SOURCE_EXT) and layer_of(rel):
                sources.append(rel)
                headers_by_name.setdefault(name, []).append(rel)
    return sorted(sources), headers_by_name


def resolve(root, src_rel, target, headers_by_name):
    """The repository path a quoted include names, and whether it was named bare."""
    if "/" in target and layer_of(target) and os.path.isfile(os.path.join(root, target)):
        return target, False
    # Relative to the including file (a stand-in's own headers).
    here = os.path.normpath(os.path.join(os.path.dirname(src_rel), target)).replace(os.sep, "/")
    if os.path.isfile(os.path.join(root, here)):
        return here, not src_rel.startswith("platform/")
    # By name: a stand-in's header, which everybody includes by its name as the real library's would be.
    candidates = headers_by_name.get(os.path.basename(target), [])
    standins = [c for c in candidates if c.startswith("platform/")]
    if "/" not in target and standins:
        return standins[0], False
    if "/" not in target and candidates:
        return candidates[0], True
    return None, False


def check_includes(root, sources, headers_by_name, used):
    problems = []
    for rel in sources:
        src_layer = layer_of(rel)
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE_RE.match(line)
                if not m:
                    continue
                bracket, target = m.groups()
                used.setdefault(src_layer, set()).add(("<" if bracket == "<" else '"') + target)
                if bracket == "<":
                    continue
                dst, bare = resolve(root, rel, target, headers_by_name)
                if dst is None:
                    continue
                dst_layer = layer_of(dst)
                used[src_layer].add(dst_layer)
                where = f"{rel}:{number}"
                if bare:
                    problems.append(f'{where}: includes our header "{target}" by its bare name; write "{dst}"')
                if not allowed(src_layer, dst_layer):
                    problems.append(f"{where}: {src_layer}/ may not use {dst_layer}/ (includes \"{target}\"); "
                                    f"{describe(src_layer)}")
    return problems


def describe(layer):
    rule = LAYERS[PLATFORM] if layer.startswith("platform/") else LAYERS[layer]
    if not rule:
        return "it uses nothing of ours" if layer != PLATFORM else "a stand-in uses nothing of ours"
    return "it may use " + ", ".join(sorted(r + "/" for r in rule))


LIBRARY_RE = re.compile(r"qv_folder_library\(\s*(\w+)([^)]*)\)", re.S)
LINK_RE = re.compile(r"target_link_libraries\(\s*(\w+)([^)]*)\)", re.S)
KEYWORDS = {"DEPS", "EXTRA_SOURCES", "INCLUDE_DIRS", "EXCLUDE", "SOURCES_DIR", "PUBLIC", "PRIVATE", "INTERFACE"}


def check_links(root, used):
    """Links of the folder libraries: direction, and links that the folder's sources never use."""
    problems = []
    targets = {}  # library target -> layer
    links = []  # (cmake file, line, layer, dependency)
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root).replace(os.sep, "/")
        if rel_dir == ".":
            dirnames[:] = [d for d in dirnames if d not in UNCHECKED and not d.startswith(".")
                           and not d.startswith("build")]
            continue
        if "CMakeLists.txt" not in filenames:
            continue
        layer = layer_of(rel_dir + "/CMakeLists.txt")
        if layer is None:
            continue
        cmake = rel_dir + "/CMakeLists.txt"
        text = open(os.path.join(root, cmake), encoding="utf-8").read()
        for regex in (LIBRARY_RE, LINK_RE):
            for m in regex.finditer(text):
                target, args = m.group(1), m.group(2)
                if regex is LIBRARY_RE:
                    targets[target] = layer
                    deps = re.search(r"\bDEPS\b(.*)", args, re.S)
                    words = deps.group(1).split() if deps else []
                elif target in targets or target.startswith("qv_"):
                    words = args.split()
                else:
                    continue
                line = text.count("\n", 0, m.start()) + 1
                for word in words:
                    if word in KEYWORDS:
                        if regex is LIBRARY_RE and word != "DEPS":
                            break
                        continue
                    if word.startswith("$") or word.startswith("-"):
                        continue
                    links.append((cmake, line, layer, word))
    for cmake, line, layer, dep in links:
        where = f"{cmake}:{line}"
        if dep in targets:
            dst = targets[dep]
            if not allowed(layer, dst):
                problems.append(f"{where}: {layer}/ may not link {dep} ({dst}/); {describe(layer)}")
            elif dst != layer and dst not in used.get(layer, set()):
                problems.append(f"{where}: {layer}/ links {dep} but includes nothing of {dst}/")
        elif dep in PACKAGE_INCLUDES:
            pattern = re.compile(PACKAGE_INCLUDES[dep])
            if not any(pattern.search(inc) for inc in used.get(layer, set()) if isinstance(inc, str)
                       and inc[:1] in "<\""):
                problems.append(f"{where}: {layer}/ links {dep} but includes none of its headers")
    return problems


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    sources, headers_by_name = scan(root)
    used = {}
    problems = check_includes(root, sources, headers_by_name, used)
    problems += check_links(root, used)
    for p in problems:
        print(p)
    if problems:
        print(f"check-layers: {len(problems)} crossing(s); the allowed directions are in scripts/check-layers.py "
              "and docs/architecture.md")
        return 1
    print(f"check-layers: {len(sources)} files keep their layers")
    return 0


if __name__ == "__main__":
    from script_output import run

    sys.exit(run(main, "check-layers.py"))

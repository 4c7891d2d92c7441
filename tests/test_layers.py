#!/usr/bin/env python3
"""The folders are rooms and each may use only the rooms it names below: in
what its files include (in any spelling, resolved to the file they name the
way the compiler finds it) and in what its targets link (the build's own link
graph, read from CMake's file API in the build folder). Every folder holding
sources or targets must be one of the rooms.

usage: test_layers.py SOURCE_DIR BUILD_DIR [--graph]
Prints every use that breaks the rooms; --graph prints every use seen."""
import glob
import json
import os
import re
import shlex
import subprocess
import sys

ENGINE = "engines/p2pcore"
# The platform files the engine compiles in (the settings-file reader, the
# descriptor and address-space probes, the library and libcurl loaders) or
# takes header-only (the lock types): the engine's CMakeLists.txt lists them.
ENGINE_PLATFORM = {"platform/Profile.h", "platform/Descriptors.h", "platform/AddressSpace.h", "platform/Curl.h",
                   "platform/Module.h", "platform/Mutex.h", "platform/ThreadAnnotations.h"}

# room -> rooms it may use. A room is a folder; "tree" rooms take their
# subfolders with them, the others do not (a new subfolder needs its own
# line). An entry naming a file allows that file alone.
ROOMS = {
    # Below everything.
    "platform": set(),
    # The engine interface: standard headers only, below the stream object,
    # the updater and every engine.
    "plugin": set(),
    "resources": {"platform"},
    "update": {"platform", "resources", "plugin"},
    # The stream object owns its updater: it starts update runs and hands
    # them the engine, so it sits above update/.
    "stream": {"platform", "resources", "plugin", "update"},
    "soap": {"platform", "resources", "stream", "update"},
    "host": {"platform", "resources", "plugin", "stream", "soap", "update"},
    # The client tool links the door's client side, which lives with the
    # host's marshalling of the stream interface, and the SOAP client.
    "ctl": {"platform", "stream", "soap", "host"},
    # The engine plug-in: the interface, its own rooms, and the platform
    # files of standard and POSIX headers compiled into it (ENGINE_PLATFORM);
    # nothing of ours linked. Its rooms use the face (session, runtime,
    # trace); the loops carry the HTTP source's transfers, the cache hands
    # pieces to the torrent module's interface, and the HTTP source's start
    # picks a torrent source for torrent links.
    ENGINE: {"plugin", ENGINE + "/loops", ENGINE + "/cache", ENGINE + "/play", ENGINE + "/sources/http",
             ENGINE + "/sources/torrent"} | ENGINE_PLATFORM,
    ENGINE + "/loops": {ENGINE, ENGINE + "/sources/http"} | ENGINE_PLATFORM,
    ENGINE + "/cache": {"plugin", ENGINE, ENGINE + "/loops", ENGINE + "/sources/torrent"} | ENGINE_PLATFORM,
    ENGINE + "/play": {ENGINE, ENGINE + "/loops"} | ENGINE_PLATFORM,
    ENGINE + "/sources/http": {"plugin", ENGINE, ENGINE + "/loops", ENGINE + "/cache", ENGINE + "/play",
                               ENGINE + "/sources/torrent"} | ENGINE_PLATFORM,
    ENGINE + "/sources/torrent": {"plugin", ENGINE, ENGINE + "/play", ENGINE + "/sources/http"} | ENGINE_PLATFORM,
    # Install layout and the unit writer: the build's top only.
    "packaging": {"platform"},
    # Tests and benchmarks reach every room they exercise.
    "tests": "*",
    "bench": "*",
}
TREES = {"plugin", "tests", "bench"}
# Folders that hold no sources of ours.
IGNORED = {".git", "docs", "scripts", "node_modules"}

SOURCE = re.compile(r"\.(h|hpp|c|cc|cpp)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def room_of(rel):
    """The room of a folder relative to the top, or None if it has none."""
    best = None
    for room in ROOMS:
        if rel == room or (room in TREES and rel.startswith(room + "/")):
            if best is None or len(room) > len(best):
                best = room
    return best


def allowed(room, used_room, used_file):
    if used_room == room:
        return True
    rule = ROOMS[room]
    return rule == "*" or used_room in rule or used_file in rule


def inside(path, folder):
    return path == folder or path.startswith(folder + os.sep)


def include_dirs(src, build):
    """Per source file the folders of the tree on its include path, and all
    of them together for headers (which the build does not list)."""
    per_file, union = {}, []
    build = os.path.realpath(build)
    path = os.path.join(build, "compile_commands.json")
    for entry in load(path) if os.path.exists(path) else []:
        words = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
        dirs = []
        for i, word in enumerate(words):
            for flag in ("-I", "-isystem"):
                if word == flag and i + 1 < len(words):
                    dirs.append(words[i + 1])
                elif word.startswith(flag) and len(word) > len(flag):
                    dirs.append(word[len(flag):])
        dirs = [os.path.realpath(os.path.join(entry["directory"], d)) for d in dirs]
        # Generated code in the build folder is its target's, which the
        # link graph places.
        dirs = [d for d in dirs if inside(d, src) and not inside(d, build)]
        per_file[os.path.realpath(os.path.join(entry["directory"], entry["file"]))] = dirs
        union += [d for d in dirs if d not in union]
    return per_file, union


def resolve(path, quote, name, dirs):
    candidates = ([os.path.dirname(path)] if quote == '"' else []) + dirs
    for d in candidates:
        target = os.path.realpath(os.path.join(d, name))
        if os.path.isfile(target):
            return target
    return None


def source_files(src):
    for dirpath, dirnames, names in os.walk(src):
        rel = os.path.relpath(dirpath, src)
        rel = "" if rel == "." else rel
        # Build folders (a CMake cache in them) hold generated code only.
        dirnames[:] = [d for d in dirnames if d not in IGNORED and not d.startswith(".")
                       and not os.path.exists(os.path.join(dirpath, d, "CMakeCache.txt"))]
        for name in sorted(names):
            if SOURCE.search(name):
                yield rel, os.path.join(dirpath, name)


def include_uses(src, build):
    """(file, line, room, used room, used file, text) for each include of a
    file of the tree that names a file of the tree."""
    per_file, union = include_dirs(src, build)
    for rel, path in source_files(src):
        room = room_of(rel)
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = resolve(path, m.group(1), m.group(2), per_file.get(os.path.realpath(path), union))
                if target is None or not target.startswith(src + os.sep):
                    continue  # a system or library header
                used_file = os.path.relpath(target, src)
                used_room = room_of(os.path.dirname(used_file))
                yield "%s:%d" % (os.path.relpath(path, src), number), room, used_room, used_file, line.strip()


def load(path):
    with open(path) as f:
        return json.load(f)


def link_uses(src, build):
    """(target, room, used room, used target) for each target our targets
    link or depend on, directly or through another, from the file API; a
    target that uses none comes once with None for both."""
    pattern = os.path.join(build, ".cmake/api/v1/reply/codemodel-v2-*.json")
    if not glob.glob(pattern):
        # CMake answers a query at the configure after the one that made it.
        query = os.path.join(build, ".cmake/api/v1/query/codemodel-v2")
        os.makedirs(os.path.dirname(query), exist_ok=True)
        open(query, "a").close()
        subprocess.run(["cmake", build], check=True, stdout=subprocess.DEVNULL)
    replies = sorted(glob.glob(pattern), key=os.path.getmtime)[-1:]
    reply_dir = os.path.dirname(replies[0])
    model = load(replies[0])
    targets = {}
    for ref in model["configurations"][0]["targets"]:
        targets[ref["id"]] = load(os.path.join(reply_dir, ref["jsonFile"]))

    def room(t):
        # The folder of the file that made the target (a .cmake file
        # included from another folder makes it for its own).
        graph = t["backtraceGraph"]
        made_in = graph["files"][graph["nodes"][t["backtrace"]]["file"]]
        folder = os.path.relpath(os.path.dirname(os.path.join(src, made_in)), src)
        return room_of("" if folder == "." else folder)

    for t in targets.values():
        if not t.get("dependencies"):
            yield t["name"], room(t), None, None
        for dep in t.get("dependencies", []):
            used = targets[dep["id"]]
            yield t["name"], room(t), room(used), used["name"]


def breaks(src, build, show=None):
    src = os.path.realpath(src)
    found = []
    for rel, _ in source_files(src):
        if room_of(rel) is None:
            found.append("folder %s is no room" % (rel or "."))
    for where, room, used_room, used_file, text in include_uses(src, build):
        if show:
            show("include %s %s -> %s" % (room, used_room, used_file))
        if room is None:
            continue  # said above
        if used_room is None or not allowed(room, used_room, used_file):
            found.append("%s: %s may not include %s: %s" % (where, room, used_file, text))
    for name, room, used_room, used_name in link_uses(src, build):
        if show:
            show("link %s %s -> %s" % (room, used_room, used_name))
        if room is None:
            found.append("target %s: its folder is no room" % name)
        elif used_name is not None and (used_room is None or not allowed(room, used_room, None)):
            found.append("target %s (%s) may not link %s (%s)" % (name, room, used_name, used_room))
    return sorted(set(found))


if __name__ == "__main__":
    seen = set()
    graph = "--graph" in sys.argv
    problems = breaks(sys.argv[1], sys.argv[2], seen.add if graph else None)
    for line in sorted(seen):
        print(line)
    for p in problems:
        print(p)
    print("%d uses across rooms" % len(problems))
    sys.exit(1 if problems else 0)

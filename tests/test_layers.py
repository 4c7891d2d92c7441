#!/usr/bin/env python3
"""The folders are layers: a lower one never includes a header of a higher
one (platform/ below everything, stream/ and update/ below the doors and the
host, the doors below the host). Prints every include that breaks it."""
import os
import re
import sys

# folder -> folders of the project it must not include
FORBIDDEN = {
    "platform": {"host", "soap", "stream", "update", "resources", "engines"},
    "stream": {"host", "soap"},
    "update": {"host", "soap"},
    "soap": {"host"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z]+)/')


def breaks(root):
    found = []
    for folder, forbidden in FORBIDDEN.items():
        for dirpath, _, names in os.walk(os.path.join(root, folder)):
            for name in sorted(names):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if m and m.group(1) in forbidden:
                            found.append("%s:%d: %s" % (os.path.relpath(path, root), number, line.strip()))
    return found


if __name__ == "__main__":
    problems = breaks(sys.argv[1])
    for p in problems:
        print(p)
    print("%d includes across layers" % len(problems))
    sys.exit(1 if problems else 0)

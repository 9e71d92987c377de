#!/usr/bin/env python3
"""Fails when a source file includes a header from a layer above its own.

Layers, lowest first: platform < foundation < websockets protocol <
websockets core < websockets server < websockets auth < gateway, watchdog.
The websockets protocol layer is the list QIR_PROTOCOL_SOURCES in
websockets/core/CMakeLists.txt (its headers and tests go with it); it also
includes nothing from platform/net. The test kits (testing/) serve tests
only. Tools, benchmarks, fuzz targets and whole-program tests sit on top and
are not checked.

Usage: check_layers.py [source root]   (exit status 1 on a violation)
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
LAYER_NAMES = ["platform", "foundation", "websockets protocol", "websockets core", "websockets server",
               "websockets auth", "gateway"]


def protocol_units(root):
    text = open(os.path.join(root, "websockets/core/CMakeLists.txt"), encoding="utf-8").read()
    m = re.search(r"set\(QIR_PROTOCOL_SOURCES(.*?)\)", text, re.S)
    if not m:
        sys.exit("check_layers: QIR_PROTOCOL_SOURCES not found in websockets/core/CMakeLists.txt")
    return {os.path.splitext(os.path.basename(s))[0] for s in m.group(1).split()}


def layer_of(path, protocol):
    """Layer number of a repository path, or None for files above every layer."""
    parts = path.split("/")
    top = parts[0]
    if top == "platform":
        return 0
    if top == "foundation":
        return 1
    if top == "websockets" and len(parts) > 2:
        if parts[1] == "core":
            unit = os.path.splitext(parts[-1])[0]
            unit = re.sub(r"_(test|fuzz)$", "", unit)
            return 2 if unit in protocol else 3
        return {"server": 4, "auth": 5}.get(parts[1])
    if top in ("gateway", "watchdog"):
        return 6
    return None


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    protocol = protocol_units(root)
    problems = []
    checked = 0
    for folder in ("platform", "foundation", "websockets", "gateway", "watchdog"):
        for dirpath, _, files in os.walk(os.path.join(root, folder)):
            for name in files:
                if not name.endswith((".h", ".cpp")):
                    continue
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, root).replace(os.sep, "/")
                own = layer_of(rel, protocol)
                if own is None:
                    continue
                checked += 1
                text = open(full, encoding="utf-8", errors="replace").read()
                test_only = name.endswith("_test.cpp") or "/testing/" in rel or "testdata/" in rel or "TestKit" in name
                for inc in INCLUDE.findall(text):
                    if "/" not in inc:
                        continue  # generated or local headers
                    if inc.startswith("testing/") and not test_only:
                        problems.append(f"{rel}: includes the test kit {inc} outside a test")
                        continue
                    target = layer_of(inc, protocol)
                    if target is None:
                        continue
                    if target > own:
                        problems.append(f"{rel}: includes {inc} ({LAYER_NAMES[target]} is above "
                                        f"{LAYER_NAMES[own]})")
                    elif own == 2 and inc.startswith("platform/net/"):
                        problems.append(f"{rel}: includes {inc} (the protocol layer takes no socket header)")
    for p in problems:
        print(p)
    print(f"{checked} files checked, {len(problems)} layering violations")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

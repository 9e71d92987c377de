#!/usr/bin/env python3
"""Fails when a source file includes a header from a layer above its own.

Layers, lowest first: platform < foundation < the folders of websockets/core
(protocol < base < tls < websocket < http2 < transport < clients) <
websockets/server < websockets/auth < gateway, watchdog. A file's folder is
its layer; the protocol folder also includes nothing from platform/net. The
test kits (testing/) serve tests only; a test of qir_core above the
protocol folder may use any of qir_core, which it links whole. Tools, benchmarks, fuzz targets and
whole-program tests sit on top and are not checked.

Usage: check_layers.py [source root]   (exit status 1 on a violation, 2 when the
       root holds no sources)
"""
import os
import re
import sys

if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip())
    sys.exit(0)

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
CORE_FOLDERS = ["protocol", "base", "tls", "websocket", "http2", "transport", "clients"]
LAYER_NAMES = (["platform", "foundation"] + ["websockets/core/" + f for f in CORE_FOLDERS] +
               ["websockets/server", "websockets/auth", "gateway"])
PROTOCOL = LAYER_NAMES.index("websockets/core/protocol")
CORE_TOP = LAYER_NAMES.index("websockets/core/clients")


def layer_of(path):
    """Layer number of a repository path, or None for files above every layer."""
    parts = path.split("/")
    top = parts[0]
    if top == "platform":
        return 0
    if top == "foundation":
        return 1
    if top == "websockets" and len(parts) > 2:
        if parts[1] == "core":
            if len(parts) > 3 and parts[2] in CORE_FOLDERS:
                return LAYER_NAMES.index("websockets/core/" + parts[2])
            return None  # test kits, test data, assets
        name = "websockets/" + parts[1]
        return LAYER_NAMES.index(name) if name in LAYER_NAMES else None
    if top in ("gateway", "watchdog"):
        return LAYER_NAMES.index("gateway")
    return None


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    missing = [f for f in ("platform", "foundation", "websockets") if not os.path.isdir(os.path.join(root, f))]
    if missing:
        print(f"{root} is no source root: {', '.join(missing)} missing")
        return 2
    problems = []
    checked = 0
    for folder in ("platform", "foundation", "websockets", "gateway", "watchdog"):
        for dirpath, _, files in os.walk(os.path.join(root, folder)):
            for name in files:
                if not name.endswith((".h", ".cpp")):
                    continue
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, root).replace(os.sep, "/")
                own = layer_of(rel)
                if own is None:
                    if re.fullmatch(r"websockets/core/[^/]+", rel):
                        problems.append(f"{rel}: lies in no layer folder of websockets/core")
                    continue
                checked += 1
                text = open(full, encoding="utf-8", errors="replace").read()
                test_only = name.endswith("_test.cpp") or "/testing/" in rel or "testdata/" in rel or "TestKit" in name
                if test_only and PROTOCOL < own <= CORE_TOP:
                    own = CORE_TOP  # a test links the whole of qir_core
                for inc in INCLUDE.findall(text):
                    if "/" not in inc:
                        continue  # generated or local headers
                    if inc.startswith("testing/") and not test_only:
                        problems.append(f"{rel}: includes the test kit {inc} outside a test")
                        continue
                    target = layer_of(inc)
                    if target is None:
                        continue
                    if target > own:
                        problems.append(f"{rel}: includes {inc} ({LAYER_NAMES[target]} is above "
                                        f"{LAYER_NAMES[own]})")
                    elif own == PROTOCOL and inc.startswith("platform/net/"):
                        problems.append(f"{rel}: includes {inc} (the protocol layer takes no socket header)")
    for p in problems:
        print(p)
    print(f"{checked} files checked, {len(problems)} layering violations")
    if not checked:
        return 2
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env bash
# Echo round trips and latency of our server (tools/wsecho) beside Node's ws
# and python3-websockets echo servers, then the idle cost of 1,000
# connections. Needs node with the ws package (scripts/test installs it into
# build/node) and python3-websockets.
#   bench/ws/run.sh [build dir] [seconds per row]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
secs=${2:-3}
export NODE_PATH=$build/node/node_modules
here=$top/bench/ws
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

ulimit -n 8192 2>/dev/null || true
"$build/tools/wsecho/wsecho" --port 18001 --quiet < <(sleep 100000) & ours=$!; pids+=($ours)
node "$here/node_echo.js" 18002 & pids+=($!)
/usr/bin/python3 "$here/py_echo.py" 18003 & pids+=($!)
sleep 1
for conns in 1 64 512; do
  for size in 32 65536; do
    for port in 18001 18002 18003; do
      node "$here/load.js" "ws://127.0.0.1:$port/" "$conns" "$size" "$secs"
    done
  done
done
/usr/bin/python3 "$here/idle.py" "$ours" 18001 1000 5

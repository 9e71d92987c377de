#!/usr/bin/env bash
# Echo round trips and latency of our server (tools/wsecho) beside Node's ws
# and python3-websockets echo servers, all under the same load client
# (bench/wsload: C++, many connections per thread, one message in flight per
# connection), then the idle cost of 1,000 connections. Needs a build with
# -DQIR_BENCH=ON (scripts/bench makes build-bench), node with the ws package
# and python3-websockets. The ws package is looked for in NODE_PATH, then
# bench/relay/node_modules (scripts/bench), then the build tree's
# node/node_modules (scripts/test installs it there). Rows: wsecho thread per
# connection (18001), wsecho on the engine (18004), Node ws (18002),
# python3-websockets (18003). scripts/bench runs the full table.
#   bench/ws/run.sh [build dir] [seconds per row]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build-bench}
secs=${2:-3}
if [ -z "${NODE_PATH:-}" ]; then
  for d in "$top/bench/relay/node_modules" "$build/node/node_modules" "$top/build/node/node_modules"; do
    if [ -d "$d/ws" ]; then NODE_PATH=$d; break; fi
  done
fi
[ -n "${NODE_PATH:-}" ] && [ -d "$NODE_PATH/ws" ] || { echo "node's ws package not found (set NODE_PATH)" >&2; exit 1; }
export NODE_PATH
here=$top/bench/ws
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

ulimit -n 8192 2>/dev/null || true
# wsecho runs until its stdin ends: keep a writer on a fifo open.
fifo=$(mktemp -u); mkfifo "$fifo"
sleep 100000 > "$fifo" 2>/dev/null & pids+=($!)
"$build/tools/wsecho/wsecho" --port 18001 --quiet < "$fifo" > /dev/null 2>&1 & ours=$!; pids+=($ours)
# The same server on the engine scheduler (a few threads, steps).
"$build/tools/wsecho/wsecho" --port 18004 --io iocp --quiet < "$fifo" > /dev/null 2>&1 & pids+=($!)
sleep 0.2; rm -f "$fifo"
node "$here/node_echo.js" 18002 > /dev/null 2>&1 & pids+=($!)
/usr/bin/python3 "$here/py_echo.py" 18003 > /dev/null 2>&1 & pids+=($!)
sleep 1
for conns in 1 64 512; do
  for size in 32 65536; do
    for port in 18001 18004 18002 18003; do
      case $port in 18001) who="wsecho threads";; 18004) who="wsecho engine";; 18002) who="node ws";; *) who="python3";; esac
      printf '%-15s ' "$who"
      "$build/bench/wsload" 127.0.0.1 "$port" "$conns" "$size" "$secs" 4
    done
  done
done
/usr/bin/python3 "$here/idle.py" "$ours" 18001 1000 5

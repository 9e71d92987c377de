#!/usr/bin/env bash
# Echo round trips and latency of our server (tools/wsecho) beside Node's ws
# and python3-websockets echo servers, all under the same load client
# (bench/wsload: C++, many connections per thread, one message in flight per
# connection), then the idle cost of 1,000 connections. Needs a build with
# -DQIR_BENCH=ON (scripts/bench makes build-bench), node with the ws package
# (NODE_PATH) and python3-websockets. scripts/bench runs the full table.
#   bench/ws/run.sh [build dir] [seconds per row]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build-bench}
secs=${2:-3}
export NODE_PATH=${NODE_PATH:-$top/bench/relay/node_modules}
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
      "$build/bench/wsload" 127.0.0.1 "$port" "$conns" "$size" "$secs" 4
    done
  done
done
/usr/bin/python3 "$here/idle.py" "$ours" 18001 1000 5

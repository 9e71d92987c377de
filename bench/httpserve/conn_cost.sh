#!/bin/bash
# What one connection at keep-alive off costs httpserve: allocations, mutex
# locks and instructions (callgrind), from "ab -n 2200 -c 1" minus
# "ab -n 200 -c 1", per connection. Counts, not rates: load does not change
# them, so no benchmark lock is needed.
#
#   bench/httpserve/conn_cost.sh [BUILD]     (default build-bench)
#
# Installs ab and valgrind when missing.
set -e
TOP=$(cd "$(dirname "$0")/../.." && pwd)
. "$TOP/scripts/setup.sh"
QIR_PACKAGES+=(apache2-utils valgrind)
ensure_packages
EXE=${1:-$TOP/build-bench}/bench/httpserve
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cc -O2 -shared -fPIC -o "$WORK/count.so" "$TOP/bench/httpserve/count_preload.c" -ldl

# serve N MODE SCHED WRAPPER...: the server under the wrapper, N requests.
serve() {
  local n=$1 mode=$2 sched=$3
  shift 3
  rm -f "$WORK/in" "$WORK/out"
  mkfifo "$WORK/in"
  "$@" "$EXE" "$mode" --keep-alive off --scheduler "$sched" <"$WORK/in" >"$WORK/out" 2>/dev/null &
  local pid=$!
  exec 9>"$WORK/in"
  for _ in $(seq 600); do grep -q port "$WORK/out" && break; sleep 0.1; done
  ab -q -n "$n" -c 1 "http://127.0.0.1:$(awk '/port/{print $2}' "$WORK/out")/" >/dev/null 2>&1
  exec 9>&-
  wait $pid
}
counts() {
  rm -f "$WORK/counts"
  serve "$1" "$2" "$3" env COUNT_FILE="$WORK/counts" LD_PRELOAD="$WORK/count.so"
  awk '{print $2, $4}' "$WORK/counts" | tail -1
}
instructions() {
  serve "$1" "$2" "$3" valgrind -q --tool=callgrind --callgrind-out-file="$WORK/cg"
  awk '/^summary:|^totals:/{print $2; exit}' "$WORK/cg"
}
printf "%-44s %12s %11s %13s\n" "per connection, keep-alive off" allocations "lock pairs" instructions
for row in "engine threads" "engine io" "component threads" "component io"; do
  set -- $row
  a=($(counts 200 "$1" "$2") $(instructions 200 "$1" "$2"))
  b=($(counts 2200 "$1" "$2") $(instructions 2200 "$1" "$2"))
  label="HTTP engine"; [ "$1" = component ] && label="server component"
  [ "$2" = threads ] && label="$label, thread per connection" || label="$label, I/O engine"
  awk -v l="$label" -v a0="${a[0]}" -v a1="${a[1]}" -v a2="${a[2]}" -v b0="${b[0]}" -v b1="${b[1]}" -v b2="${b[2]}" \
    'BEGIN { printf "%-44s %12.1f %11.1f %12.1fk\n", l, (b0-a0)/2000, (b1-a1)/2000, (b2-a2)/2000000 }'
done

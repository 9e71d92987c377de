"""Idle cost and echo rate of wsecho on the engine scheduler (--io iocp)
beside thread per connection (--io default), in one run:
  python3 bench/ws/engine.py WSECHO [IDLE_CONNECTIONS] [SECONDS]
For each scheduler: N idle WebSocket connections, then the server's RSS
per idle connection, its threads and its idle CPU; then echo round trips
per second and p99 latency on 64 and on 1,000 of those connections (one
message of 32 bytes in flight per connection; the client is asyncio, so
the rates compare the two servers, not absolute limits)."""
import asyncio
import base64
import os
import resource
import subprocess
import sys
import time

wsecho = sys.argv[1]
idle_n = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
secs = float(sys.argv[3]) if len(sys.argv) > 3 else 3
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


async def open_ws(port):
    r, w = await asyncio.open_connection("127.0.0.1", port)
    key = base64.b64encode(os.urandom(16)).decode()
    w.write(("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
    await r.readuntil(b"\r\n\r\n")
    return r, w


FRAME = bytes([0x81, 0x80 | 32]) + b"\0\0\0\0" + b"x" * 32  # masked with a zero key


async def echo(conns, secs):
    lat = []
    stop = time.monotonic() + secs

    async def one(r, w):
        while time.monotonic() < stop:
            t = time.perf_counter()
            w.write(FRAME)
            await r.readexactly(2 + 32)
            lat.append(time.perf_counter() - t)
    await asyncio.gather(*(one(r, w) for r, w in conns))
    lat.sort()
    return len(lat) / secs, lat[int(len(lat) * 0.99)] * 1000 if lat else 0


async def measure(io, port):
    env = dict(os.environ)
    p = subprocess.Popen([wsecho, "--port", str(port), "--io", io, "--quiet", "--read-timeout", "600000"],
                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    await asyncio.sleep(1)
    rss0 = status(p.pid, "VmRSS")
    conns = []
    for i in range(0, idle_n, 200):
        conns += await asyncio.gather(*(open_ws(port) for _ in range(min(200, idle_n - i))))
    await asyncio.sleep(2)
    rss1 = status(p.pid, "VmRSS")
    threads = status(p.pid, "Threads")
    c0, t0 = cpu(p.pid), time.monotonic()
    await asyncio.sleep(secs)
    idle_cpu = 100 * (cpu(p.pid) - c0) / (time.monotonic() - t0)
    print("%-8s %6d idle: RSS %.1f KiB/connection, %d threads, idle CPU %.2f%%" %
          (io, len(conns), (rss1 - rss0) / len(conns), threads, idle_cpu), flush=True)
    for active in (64, 1000):
        rate, p99 = await echo(conns[:active], secs)
        print("%-8s echo on %4d of them: %8.0f round trips/s, p99 %.2f ms" % (io, active, rate, p99), flush=True)
    for r, w in conns:
        w.close()
    p.stdin.close()
    p.wait(30)


async def main():
    await measure("iocp", 18011)
    await measure("default", 18012)


asyncio.run(main())

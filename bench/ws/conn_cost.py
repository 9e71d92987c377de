"""What connections cost a WebSocket server process, read from /proc.

  python3 conn_cost.py idle PID PORT N        server RSS and threads with N idle
                                              connections, per connection
  python3 conn_cost.py cycles PID PORT N C    server RSS after each of C cycles
                                              of N connections opened, upgraded
                                              and closed

Fails (exit 1) when the server does not answer a handshake."""
import base64
import os
import socket
import sys
import time


def status(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return int(out["VmRSS"].split()[0]), int(out["Threads"])


def upgrade(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(4096)
        if not chunk:
            sys.exit("server on port %d closed during the handshake" % port)
        buf += chunk
    if not buf.startswith(b"HTTP/1.1 101"):
        sys.exit("server on port %d refused the upgrade: %r" % (port, buf[:40]))
    return s


def open_many(port, n):
    socks = []
    for _ in range(n):
        socks.append(upgrade(port))
    return socks


def idle(pid, port, n):
    rss0, th0 = status(pid)
    socks = open_many(port, n)
    time.sleep(2)
    rss1, th1 = status(pid)
    print("%d idle connections: RSS +%.1f MB (%.1f KB each), threads +%d (%.2f each)"
          % (n, (rss1 - rss0) / 1024, (rss1 - rss0) / n, th1 - th0, (th1 - th0) / n))
    for s in socks:
        s.close()


def cycles(pid, port, n, count):
    rss = [status(pid)[0]]
    for _ in range(count):
        for s in open_many(port, n):
            s.close()
        time.sleep(1)
        rss.append(status(pid)[0])
    print("RSS over %d cycles of %d connections (MB): %s" % (count, n, " ".join("%.0f" % (r / 1024) for r in rss)))


mode = sys.argv[1]
args = [int(a) for a in sys.argv[2:]]
if mode == "idle":
    idle(*args)
elif mode == "cycles":
    cycles(*args)
else:
    sys.exit(__doc__)

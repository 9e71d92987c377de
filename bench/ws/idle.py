"""Opens N idle WebSocket connections to a server and measures the server
process's CPU use over a few seconds: python3 idle.py PID PORT N SECONDS"""
import base64
import os
import socket
import sys
import time

pid, port, n, secs = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
socks = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += s.recv(4096)
    socks.append(s)


def cpu():
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


time.sleep(1)
c0, t0 = cpu(), time.monotonic()
time.sleep(secs)
c1, t1 = cpu(), time.monotonic()
print("%d idle connections: server CPU %.2f%% of one core" % (n, 100.0 * (c1 - c0) / (t1 - t0)))

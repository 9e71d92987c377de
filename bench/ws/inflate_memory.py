"""Memory of a WebSocket server under connections that each send one
compressed message inflating close to the message limit.

  python3 bench/ws/inflate_memory.py gateway BUILD/gateway/gateway [N] [MIB]
  python3 bench/ws/inflate_memory.py wsecho BUILD/tools/wsecho/wsecho [N] [MIB]

N connections (20) each send a text message of about 64 KB that inflates to
MIB MiB of zeros (63), all at once; prints the server's resident size
before, its peak while they are read, and its resident size after they
closed, in MiB, and how many were echoed or closed with 1009."""

import os
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))

from test_wsdeflate import DeflateClient, bomb  # noqa: E402
from gwtest import Installation, free_port  # noqa: E402


def kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def start_gateway(binary):
    os.environ["GATEWAY_BIN"] = binary
    inst = Installation()
    port = free_port()
    inst.hold("zelk")
    inst.write_ini("[web]\nport=%d\nwsport=%d\nip=127.0.0.1\n" % (port, free_port()))
    proc = inst.start()
    wait_port(port)
    return proc, port, inst.close


def start_wsecho(binary):
    proc = subprocess.Popen([binary, "--port", "0", "--deflate"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    while not line.startswith("port "):
        line = proc.stdout.readline()
    port = int(line.split()[1])

    def stop():
        proc.kill()
        proc.wait()
    return proc, port, stop


def wait_port(port):
    deadline = time.monotonic() + 20
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def main():
    kind, binary = sys.argv[1], sys.argv[2]
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    mib = int(sys.argv[4]) if len(sys.argv) > 4 else 63
    proc, port, stop = (start_gateway if kind == "gateway" else start_wsecho)(binary)
    try:
        payload, size = bomb(mib << 20)
        warm = DeflateClient(port, "permessage-deflate; client_max_window_bits")
        warm.close()
        time.sleep(0.5)
        before = kib(proc.pid, "VmRSS")
        with open("/proc/%d/clear_refs" % proc.pid, "w") as f:
            f.write("5")
        clients = [DeflateClient(port, "permessage-deflate; client_max_window_bits") for _ in range(n)]
        outcome = []

        def one(c):
            c.send(0x1, payload, rsv1=True)
            c.sock.settimeout(120)
            try:
                b0, p = c.read()
                outcome.append("close %d" % int.from_bytes(p[:2], "big") if b0 & 0x0F == 8 else "echo")
            except (ConnectionError, OSError) as e:
                outcome.append("dropped")

        threads = [threading.Thread(target=one, args=(c,)) for c in clients]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        peak = kib(proc.pid, "VmHWM")
        for c in clients:
            c.close()
        time.sleep(3)
        after = kib(proc.pid, "VmRSS")
        print("%s: %d connections x %d MiB: before %.0f MiB, peak %.0f MiB, after close %.0f MiB; %s" % (
            kind, n, mib, before / 1024, peak / 1024, after / 1024,
            ", ".join("%s %d" % (k, outcome.count(k)) for k in sorted(set(outcome)))))
    finally:
        stop()


if __name__ == "__main__":
    main()

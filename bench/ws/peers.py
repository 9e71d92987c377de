#!/usr/bin/env python3
"""WebSocket echo of tools/wsecho beside Boost.Beast and libwebsockets.

Servers: wsecho with a thread per connection, wsecho on the engine
(--io iocp --io-threads 4), bench/beast_echo (one io_context on 4 threads)
and bench/lws_echo (one context per thread, 4 threads, 64 KiB reads), all pinned to the
server cores; bench/wsload with 4 threads pinned to the load cores. Every
row runs the servers in turn, ROUNDS times; a cell is the median msg/s, a
ratio the median of the per-round ratios. The 1-core row pins the same
servers to the first server core for its runs. Idle memory: RSS growth of
each server over N idle upgraded connections, per connection.

  peers.py BUILD [--seconds S] [--rounds R] [--idle N] [--rows 2,3,6] [--servers engine,lws]
           [--server-cores 0-3] [--load-cores 4-7] [--counts | --counts-only] [--instructions]

--counts adds CPU time (user and system, microseconds), system calls,
context switches and migrations per echoed message on each server (perf
stat and the process's CPU times; 64 B and 64 KiB messages, and the 1-core
row), the calls that matter broken out (read/write: the engine's wake-ups
between its threads), and the share of the server cores the server had
beside how busy those cores were (what other work took); --counts-only
prints just those. --instructions runs each
server under callgrind instead (nothing else is measured) and prints the instructions it executes per
echoed message (counters zeroed once it listens, so start-up is left out);
they barely depend on the machine's load. --rows keeps the rows of these
numbers (1-6 in the order printed, 7 the idle row), --servers the servers
whose name contains one of the words. A server whose program is missing is
left out with a note."""
import argparse
import base64
import os
import re
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def load_avg():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


class Server:
    def __init__(self, name, argv, port, cores, start_wait=20):
        self.name, self.port = name, port
        self.proc = subprocess.Popen(["taskset", "-c", cores] + argv, stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + start_wait
        while True:
            if self.proc.poll() is not None:
                sys.exit("%s exited at start (%s)" % (name, " ".join(argv)))
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    sys.exit("%s does not listen on port %d" % (name, port))
                time.sleep(0.05)

    def pin(self, cores):
        subprocess.run(["taskset", "-a", "-p", "-c", cores, str(self.proc.pid)],
                       stdout=subprocess.DEVNULL, check=True)

    def status(self):
        out = {}
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                k, _, v = line.partition(":")
                out[k] = v.strip()
        return int(out["VmRSS"].split()[0]), int(out["Threads"])

    def cpu(self):
        """(user, system) seconds of CPU the server has used."""
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        tick = os.sysconf("SC_CLK_TCK")
        return int(fields[11]) / tick, int(fields[12]) / tick

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def wsload(build, port, conns, size, secs, cores):
    out = subprocess.run(["taskset", "-c", cores, os.path.join(build, "bench", "wsload"), "127.0.0.1",
                          str(port), str(conns), str(size), str(secs), "4"],
                         capture_output=True, text=True)
    m = re.search(r"([0-9.]+) msg/s", out.stdout)
    if out.returncode != 0 or not m:
        sys.exit("wsload on port %d: %s" % (port, (out.stderr or out.stdout).strip()))
    return float(m.group(1))


def upgrade_many(port, n):
    """N upgraded connections, handshakes pipelined a few hundred at a time."""
    socks = []
    while len(socks) < n:
        batch = []
        for _ in range(min(256, n - len(socks))):
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            key = base64.b64encode(os.urandom(16)).decode()
            s.sendall(("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
            batch.append(s)
        for s in batch:
            buf = b""
            while b"\r\n\r\n" not in buf:
                chunk = s.recv(4096)
                if not chunk:
                    raise OSError("closed during the handshake")
                buf += chunk
            if not buf.startswith(b"HTTP/1.1 101"):
                raise OSError("upgrade refused: %r" % buf[:40])
        socks += batch
    return socks


def idle_cost(server, n):
    """(KiB per connection, threads per connection, count) at the largest of
    n, n/2, ... that the limits allow."""
    while n >= 500:
        rss0, th0 = server.status()
        socks = []
        try:
            socks = upgrade_many(server.port, n)
            time.sleep(2)
            rss1, th1 = server.status()
            return (rss1 - rss0) / n, (th1 - th0) / n, n
        except OSError:
            n //= 2
        finally:
            for s in socks:
                s.close()
            time.sleep(1)
    return None


COUNTED = [("recv", ["recvfrom", "recvmsg"]), ("send", ["sendto", "sendmsg", "writev"]),
           ("read/write", ["read", "write"]),
           ("poll", ["poll", "ppoll", "epoll_wait", "epoll_pwait", "select", "pselect6"]),
           ("epoll_ctl", ["epoll_ctl"]), ("futex", ["futex"])]


def cpu_ticks(cores):
    """Ticks of the given cores (a comma or dash list) from /proc/stat: (busy, all)."""
    want = set()
    for part in cores.split(","):
        lo, _, hi = part.partition("-")
        want.update(range(int(lo), int(hi or lo) + 1))
    busy = total = 0
    with open("/proc/stat") as f:
        for line in f:
            name = line.split()[0]
            if name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in want:
                v = [int(x) for x in line.split()[1:9]]
                total += sum(v)
                busy += sum(v) - v[3] - v[4]
    return busy, total


def counts(build, server, conns, size, secs, cores, server_cores):
    events = ["context-switches", "cpu-migrations", "raw_syscalls:sys_enter"]
    for _, calls in COUNTED:
        events += ["syscalls:sys_enter_" + c for c in calls]
    perf = subprocess.Popen(["perf", "stat", "-x,", "-e", ",".join(events), "-p", str(server.proc.pid)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    time.sleep(0.3)
    cpu0 = server.cpu()
    ticks0 = cpu_ticks(server_cores)
    rate = wsload(build, server.port, conns, size, secs, cores)
    cpu1 = server.cpu()
    ticks1 = cpu_ticks(server_cores)
    perf.send_signal(2)
    _, err = perf.communicate()
    got = {}
    for line in err.splitlines():
        f = line.split(",")
        if len(f) > 2 and f[0].strip().isdigit():
            got[f[2]] = int(f[0])
    # wsload's rate is its echo count over the measured seconds; the
    # handshakes and closes counted beside them are a few calls a connection.
    msgs = rate * secs
    row = {"user us": (cpu1[0] - cpu0[0]) / msgs * 1e6, "system us": (cpu1[1] - cpu0[1]) / msgs * 1e6,
           "context switches": got.get("context-switches", 0) / msgs,
           "migrations": got.get("cpu-migrations", 0) / msgs,
           "system calls": got.get("raw_syscalls:sys_enter", 0) / msgs}
    for name, calls in COUNTED:
        row[name] = sum(got.get("syscalls:sys_enter_" + c, 0) for c in calls) / msgs
    # How much of the server cores this server had: below their busy share,
    # other work took the rest (a server that sleeps leaves them idle).
    tick = os.sysconf("SC_CLK_TCK")
    all_ticks = max(ticks1[1] - ticks0[1], 1)
    row["server %"] = 100.0 * (cpu1[0] - cpu0[0] + cpu1[1] - cpu0[1]) * tick / all_ticks
    row["cores busy %"] = 100.0 * (ticks1[0] - ticks0[0]) / all_ticks
    return rate, row


def instructions(build, name, argv, conns, size, secs, cores, load_cores):
    """Instructions per echoed message of one server under callgrind."""
    out = tempfile.mkdtemp(prefix="peers-cg-")
    port = free_port()
    server = Server(name, ["valgrind", "--tool=callgrind", "--callgrind-out-file=%s/cg.%%p" % out] + argv(port),
                    port, cores, start_wait=120)
    try:
        pid = str(server.proc.pid)
        # taskset execs valgrind: the pid is the callgrind process's own.
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
        subprocess.run(["callgrind_control", "-z", pid], **quiet)
        rate = wsload(build, port, conns, size, secs, load_cores)
        subprocess.run(["callgrind_control", "-d", pid], **quiet)
        total = 0
        for f in os.listdir(out):
            if re.match(r"cg\.\d+\.\d+", f):
                with open(os.path.join(out, f)) as fh:
                    for line in fh:
                        if line.startswith("summary:"):
                            total += int(line.split()[1])
                            break
        return rate, total / (rate * secs)
    finally:
        server.stop()
        shutil.rmtree(out, ignore_errors=True)


def table(a, b, servers, one_core):
    names = [s.name for s in servers]

    def ratio(cells, x, y):
        if x not in cells or y not in cells:
            return "-"
        return "%.2f" % statistics.median(cells[x][r] / cells[y][r] for r in range(a.rounds))

    print("== WebSocket echo beside Beast and libwebsockets: servers on cores %s with 4 threads, "
          "wsload (4 threads) on %s, %gs per run, %d interleaved rounds, medians; load: 1-minute load average"
          % (a.server_cores, a.load_cores, a.seconds, a.rounds))
    head = "| row | load | " + " | ".join(names) + " | engine / lws | threads / Beast |"
    print(head)
    print("|" + "---|" * (head.count("|") - 1))
    rows = [("64 B, 1 connection", 1, 64, False), ("64 B, 64 connections", 64, 64, False),
            ("64 B, 512 connections", 512, 64, False), ("64 KiB, 1 connection", 1, 65536, False),
            ("64 KiB, 64 connections", 64, 65536, False), ("64 B, 64 connections, 1 core", 64, 64, True)]
    for number, (label, conns, size, single) in enumerate(rows, 1):
        if a.rows and number not in a.rows:
            continue
        load = load_avg()
        if single:
            for s in servers:
                s.pin(one_core)
        cells = {n: [] for n in names}
        for _ in range(a.rounds):
            for s in servers:
                cells[s.name].append(wsload(b, s.port, conns, size, a.seconds, a.load_cores))
        if single:
            for s in servers:
                s.pin(a.server_cores)
        print("| %s | %s | %s | %s | %s |" % (
            label, load, " | ".join("%.1fk" % (statistics.median(cells[n]) / 1000) for n in names),
            ratio(cells, "wsecho engine", "lws"), ratio(cells, "wsecho threads", "Beast")), flush=True)
    if a.rows and 7 not in a.rows:
        return
    idle = {}
    load = load_avg()
    for s in servers:
        idle[s.name] = idle_cost(s, a.idle)
    cells = []
    for n in names:
        c = idle[n]
        if c is None:
            cells.append("failed")
            continue
        text = "%.1f KiB" % c[0]
        if c[1] >= 0.5:
            text += " + a thread"
        if c[2] != a.idle:
            text += " (at %d)" % c[2]
        cells.append(text)
    mem = "-"
    if idle.get("wsecho engine") and idle.get("lws") and idle["lws"][0] > 0:
        mem = "%.2fx the memory" % (idle["wsecho engine"][0] / idle["lws"][0])
    print("| idle connection at %d | %s | %s | %s | |" % (a.idle, load, " | ".join(cells), mem), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seconds", type=float, default=3)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--idle", type=int, default=10000)
    ap.add_argument("--server-cores", default="0-3")
    ap.add_argument("--load-cores", default="4-7")
    ap.add_argument("--counts", action="store_true")
    ap.add_argument("--counts-only", action="store_true")
    ap.add_argument("--instructions", action="store_true")
    ap.add_argument("--rows", default="")
    ap.add_argument("--servers", default="")
    a = ap.parse_args()
    a.counts = a.counts or a.counts_only
    a.rows = {int(r) for r in a.rows.split(",") if r.strip()}
    words = [w for w in a.servers.split(",") if w.strip()]
    b = a.build
    one_core = a.server_cores.split("-")[0].split(",")[0]
    wsecho = os.path.join(b, "tools", "wsecho", "wsecho")
    specs = [
        ("wsecho threads", lambda p: [wsecho, "--port", str(p), "--quiet"]),
        ("wsecho engine", lambda p: [wsecho, "--port", str(p), "--quiet", "--io", "iocp", "--io-threads", "4"]),
        ("Beast", lambda p: [os.path.join(b, "bench", "beast_echo"), str(p), "4"]),
        ("lws", lambda p: [os.path.join(b, "bench", "lws_echo"), str(p), "4"]),
    ]
    specs = [(n, argv) for n, argv in specs if not words or any(w in n for w in words)]
    if a.instructions:
        print("== Instructions per echoed message (callgrind on the server, %gs of wsload, start-up left out)"
              % a.seconds)
        print("| server | message | connections | msg/s under callgrind | instructions per echo |")
        print("|---|---|---|---|---|")
        for conns, size in ((64, 64), (1, 65536)):
            for name, argv in specs:
                if not os.access(argv(0)[0], os.X_OK):
                    continue
                rate, per = instructions(b, name, argv, conns, size, a.seconds, a.server_cores, a.load_cores)
                print("| %s | %d B | %d | %.1fk | %.0f |" % (name, size, conns, rate / 1000, per), flush=True)
        return
    servers = []
    try:
        for name, argv in specs:
            port = free_port()
            cmd = argv(port)
            if not os.access(cmd[0], os.X_OK):
                print("(%s left out: %s is not built)" % (name, cmd[0]))
                continue
            servers.append(Server(name, cmd, port, a.server_cores))
        if not a.counts_only:
            table(a, b, servers, one_core)
        if a.counts:
            print()
            print("== Per echoed message (perf stat on the server; load %s)" % load_avg())
            cols = ["user us", "system us", "context switches", "migrations", "system calls"] + \
                [n for n, _ in COUNTED] + ["server %", "cores busy %"]
            print("| server | message | connections | msg/s | " + " | ".join(cols) + " |")
            print("|" + "---|" * (len(cols) + 4))
            # Numbered as the table's rows, for --rows.
            for number, conns, size, single in ((1, 1, 64, False), (2, 64, 64, False), (3, 512, 64, False),
                                                (4, 1, 65536, False), (6, 64, 64, True)):
                if a.rows and number not in a.rows:
                    continue
                cores = one_core if single else a.server_cores
                for s in servers:
                    if single:
                        s.pin(one_core)
                        time.sleep(0.5)  # the engine's sweep sees its new CPU set
                    rate, row = counts(b, s, conns, size, a.seconds, a.load_cores, cores)
                    if single:
                        s.pin(a.server_cores)
                    print("| %s | %d B | %d%s | %.1fk | %s |" % (s.name, size, conns, ", 1 core" if single else "",
                                                                 rate / 1000, " | ".join("%.2f" % row[c] for c in cols)),
                          flush=True)
    finally:
        for s in servers:
            s.stop()


if __name__ == "__main__":
    main()

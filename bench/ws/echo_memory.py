"""Peak resident growth of tools/wsecho while N connections of
python3-websockets echo one message each at once (permessage-deflate with
--deflate): text records that deflate to about a third, or noise with
--binary.

  WSECHO_BIN=build/tools/wsecho/wsecho /usr/bin/python3 bench/ws/echo_memory.py \
      [--deflate] [--binary] [-n N] [--mib SIZE] [-- WSECHO OPTIONS]

Ten 63 MiB messages need --max-message-memory above 512 MiB (each holds its
compressed payload and its inflated message while it inflates)."""
import asyncio
import os
import subprocess
import sys
import time

import websockets
from websockets.extensions.permessage_deflate import ClientPerMessageDeflateFactory

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))

from test_wsbounds import reset_peak, status_kib  # noqa: E402

MIB = 1 << 20


def text_message(n):
    block = "".join('{"id":%d,"name":"user%d","v":"%s"},' % (i, i % 50, os.urandom(6).hex()) for i in range(4000))
    return (block * (n // len(block) + 1))[:n]


async def one(uri, msg, deflate):
    kw = dict(max_size=None, ping_interval=None, close_timeout=60, compression=None)
    if deflate:
        kw["extensions"] = [ClientPerMessageDeflateFactory(client_max_window_bits=True)]
    async with websockets.connect(uri, **kw) as ws:
        await ws.send(msg)
        back = await ws.recv()
        assert back == msg, "echo differs"


async def main(binary, deflate, count, size, extra):
    wsecho = os.environ["WSECHO_BIN"]
    args = [wsecho, "--port", "0"] + (["--deflate"] if deflate else []) + extra
    p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = None
    while port is None:
        line = p.stdout.readline()
        if line.startswith("port "):
            port = int(line.split()[1])
    uri = "ws://127.0.0.1:%d/" % port
    await one(uri, "warm", deflate)
    msg = os.urandom(size) if binary else text_message(size)
    time.sleep(0.3)
    reset_peak(p.pid)
    before = status_kib(p.pid, "VmRSS")
    await asyncio.gather(*(one(uri, msg, deflate) for _ in range(count)))
    peak = status_kib(p.pid, "VmHWM")
    p.stdin.write("quit\n")
    p.stdin.flush()
    p.wait(30)
    grown = (peak - before) * 1024
    print("%-6s %-9s n=%-2d size=%dMiB  grown %7.1f MB  = %.2f x message x n" % (
        "binary" if binary else "text", "deflate" if deflate else "plain", count, size // MIB, grown / 1e6,
        grown / (size * count)))


if __name__ == "__main__":
    binary = "--binary" in sys.argv
    deflate = "--deflate" in sys.argv
    count = int(sys.argv[sys.argv.index("-n") + 1]) if "-n" in sys.argv else 1
    size = int(sys.argv[sys.argv.index("--mib") + 1]) * MIB if "--mib" in sys.argv else 63 * MIB
    extra = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
    asyncio.run(main(binary, deflate, count, size, extra))

"""Independent WebSocket peer for the frame engine's tests (python3-wsproto).

  gen        frame streams wsproto writes, one case a line:
             name <TAB> masked(0/1) <TAB> hex <TAB> expected messages
  parse M    reads hex streams from stdin (one a line) and parses them with
             wsproto as the receiving side; M=1: the frames come from a
             client (masked). Prints one line per stream: the frames as
             "opcode,fin,hex" joined by ";", or "error,<code>".
  inflate    like "parse 0", with permessage-deflate negotiated (the peer
             is the client); prints the messages as "opcode,hex".
  utf8       reads hex lines, prints 1 (strict UTF-8) or 0 for each.
"""
import sys

from wsproto.frame_protocol import FrameProtocol, ParseFailed, CloseReason


def hexs(b):
    return bytes(b).hex()


def writer(masked):
    return FrameProtocol(client=masked, extensions=[])


def gen():
    cases = []
    for masked in (True, False):
        tag = "masked" if masked else "plain"
        for n in (0, 1, 125, 126, 127, 65535, 65536, 70000):
            p = writer(masked)
            payload = bytes((i * 7 + 3) & 0xFF for i in range(n))
            cases.append((f"binary{n}_{tag}", masked, p.send_data(payload), [f"binary:{hexs(payload)}"]))
            text = ("aé€𝄞" * (n // 10 + 1)).encode()[:n].decode("utf-8", "ignore")
            cases.append((f"text{n}_{tag}", masked, writer(masked).send_data(text), [f"text:{hexs(text.encode())}"]))
        p = writer(masked)
        data = p.send_data("Hello ", fin=False) + p.ping(b"are you there") + p.send_data("wor", fin=False) \
            + p.send_data("ld", fin=True)
        cases.append((f"fragments_ping_{tag}", masked, data,
                      ["ping:" + hexs(b"are you there"), "text:" + hexs(b"Hello world")]))
        p = writer(masked)
        data = p.send_data(b"\x00\x01", fin=False) + p.pong(b"") + p.send_data(b"", fin=False) \
            + p.send_data(b"\x02", fin=True)
        cases.append((f"binary_fragments_pong_{tag}", masked, data, ["pong:", "binary:000102"]))
        p = writer(masked)
        cases.append((f"close_reason_{tag}", masked, p.close(CloseReason.GOING_AWAY, "bye ü"),
                      [f"close:1001:{hexs('bye ü'.encode())}"]))
        cases.append((f"close_empty_{tag}", masked, writer(masked).close(), ["close:0:"]))
        p = writer(masked)
        data = p.send_data("one") + p.send_data(b"two") + p.ping(b"x" * 125) + p.close(4000, "")
        cases.append((f"sequence_{tag}", masked, data,
                      ["text:" + hexs(b"one"), "binary:" + hexs(b"two"), "ping:" + hexs(b"x" * 125), "close:4000:"]))
    for name, masked, data, expect in cases:
        print(f"{name}\t{int(masked)}\t{hexs(data)}\t{' '.join(expect)}")


def parse(masked):
    for line in sys.stdin:
        line = line.strip()
        # Frames from a client are read by a server, and the other way round.
        p = FrameProtocol(client=not masked, extensions=[])
        out = []
        try:
            p.receive_bytes(bytes.fromhex(line))
            for f in p.received_frames():
                payload = f.payload
                if isinstance(payload, tuple):
                    code, reason = payload
                    payload = int(code).to_bytes(2, "big") + reason.encode()
                elif isinstance(payload, str):
                    payload = payload.encode()
                out.append(f"{int(f.opcode)},{int(f.message_finished)},{hexs(payload)}")
        except ParseFailed as e:
            out.append(f"error,{int(e.code)}")
        print(";".join(out))
        sys.stdout.flush()


def inflate():
    from wsproto.extensions import PerMessageDeflate
    for line in sys.stdin:
        ext = PerMessageDeflate()
        ext.finalize("permessage-deflate")
        p = FrameProtocol(client=True, extensions=[ext])
        out, parts = [], {}
        try:
            p.receive_bytes(bytes.fromhex(line.strip()))
            for f in p.received_frames():
                payload = f.payload.encode() if isinstance(f.payload, str) else bytes(f.payload)
                parts.setdefault("cur", []).append(payload)
                if f.message_finished:
                    out.append(f"{int(f.opcode)},{b''.join(parts.pop('cur')).hex()}")
        except ParseFailed as e:
            out.append(f"error,{int(e.code)}")
        print(";".join(out))


def utf8():
    for line in sys.stdin:
        try:
            bytes.fromhex(line.strip()).decode("utf-8", "strict")
            print(1)
        except UnicodeDecodeError:
            print(0)


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "gen":
        gen()
    elif cmd == "parse":
        parse(sys.argv[2] == "1")
    elif cmd == "inflate":
        inflate()
    elif cmd == "utf8":
        utf8()

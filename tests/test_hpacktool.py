"""HPACK against python3-hpack (Debian) as the independent peer, in both
directions: its encoder's blocks through `hpacktool decode`, and blocks of
`hpacktool encode` through its decoder. Random header lists with non-ASCII
values, table-size changes, entries larger than the table and never-indexed
fields; the same seeds every run."""

import json
import os
import random
import subprocess
import unittest

import hpack
from hpack import HeaderTuple, NeverIndexedHeaderTuple

TOOL = os.environ.get("HPACKTOOL_BIN", "")

NAMES = [b":method", b":path", b":authority", b":scheme", b":status", b"accept", b"accept-encoding",
         b"cookie", b"user-agent", b"content-type", b"x-custom", b"x-\xc3\xbc", b"set-cookie", b"authorization"]


def run(args, lines):
    p = subprocess.run([TOOL] + args, input="".join(l + "\n" for l in lines).encode(),
                       capture_output=True, timeout=60)
    return p.returncode, p.stdout.decode().split("\n")[:-1] if p.stdout else []


def to_json(fields):
    return json.dumps([[n.decode("latin-1"), v.decode("latin-1")] for n, v in fields])


def from_json(line):
    return [(n.encode("latin-1"), v.encode("latin-1")) for n, v in json.loads(line)]


def random_value(rng, big):
    kind = rng.random()
    if kind < 0.15:
        return b""
    if kind < 0.35:
        return bytes(rng.randrange(0x80, 0x100) for _ in range(rng.randrange(1, 20)))
    if kind < 0.45:
        return "grüße €".encode() * rng.randrange(1, 4)
    if kind < 0.55 and big:
        return bytes(rng.randrange(0x20, 0x7f) for _ in range(rng.randrange(big, big * 2)))
    return bytes(rng.randrange(0x20, 0x7f) for _ in range(rng.randrange(1, 40)))


def random_blocks(rng, count, table, allow_sensitive):
    """Header lists that repeat earlier fields (so the tables are used)."""
    seen = []
    blocks = []
    for _ in range(count):
        fields = []
        for _ in range(rng.randrange(0, 16)):
            if seen and rng.random() < 0.4:
                fields.append(rng.choice(seen))
                continue
            name = rng.choice(NAMES) if rng.random() < 0.7 else \
                bytes(rng.randrange(0x61, 0x7b) for _ in range(rng.randrange(1, 12)))
            f = (name, random_value(rng, max(table, 1)))
            seen.append(f)
            fields.append(f)
        blocks.append(fields)
    return blocks


def plain(fields):
    return [(bytes(n), bytes(v)) for n, v in fields]


@unittest.skipUnless(TOOL, "HPACKTOOL_BIN not set")
class HpackPeer(unittest.TestCase):
    def test_python_encoder_to_hpacktool(self):
        for seed in range(40):
            rng = random.Random(seed)
            start = rng.choice([0, 64, 256, 4096])
            limit = 8192
            enc = hpack.Encoder()
            enc.header_table.maxsize = start
            lines, expected = [], []
            for fields in random_blocks(rng, 12, start or 100, True):
                if rng.random() < 0.2:
                    enc.header_table_size = rng.choice([0, 50, 200, 4096, limit])
                tuples = [NeverIndexedHeaderTuple(n, v) if n == b"authorization" else HeaderTuple(n, v)
                          for n, v in fields]
                lines.append(enc.encode(tuples, huffman=rng.random() < 0.5).hex())
                expected.append(fields)
            # --table-size is both the start and the limit of updates: start
            # at the limit and shrink to `start` with an update in block one.
            lines[0] = self.size_update(start) + lines[0]
            rc, out = run(["decode", "--table-size", str(limit)], lines)
            self.assertEqual(rc, 0, out[-1:] if out else "")
            self.assertEqual([from_json(l) for l in out], expected, "seed %d" % seed)

    @staticmethod
    def size_update(n):
        # 001xxxxx with a 5-bit prefix.
        out = bytearray()
        if n < 31:
            out.append(0x20 | n)
        else:
            out.append(0x3f)
            n -= 31
            while n >= 128:
                out.append((n & 0x7f) | 0x80)
                n >>= 7
            out.append(n)
        return out.hex()

    def test_hpacktool_encoder_to_python_decoder(self):
        for seed in range(40):
            rng = random.Random(1000 + seed)
            start = rng.choice([0, 64, 256, 4096])
            huffman = rng.choice(["never", "always", "smaller"])
            dec = hpack.Decoder(max_header_list_size=1 << 24)
            dec.header_table.maxsize = start
            dec.max_allowed_table_size = start
            lines, expected = [], []
            for fields in random_blocks(rng, 12, start or 100, False):
                if rng.random() < 0.2:
                    lines.append(json.dumps({"table_size": rng.choice([0, 50, 200, start])}))
                lines.append(to_json(fields))
                expected.append(fields)
            rc, out = run(["encode", "--table-size", str(start), "--huffman", huffman], lines)
            self.assertEqual(rc, 0, out[-1:] if out else "")
            self.assertEqual(len(out), len(expected))
            for n, (block, fields) in enumerate(zip(out, expected)):
                got = plain(dec.decode(bytes.fromhex(block), raw=True))
                self.assertEqual(got, fields, "seed %d block %d" % (seed, n))

    def test_round_trip_through_both_tools(self):
        rng = random.Random(7)
        blocks = random_blocks(rng, 30, 120, False)
        rc, enc = run(["encode", "--table-size", "120"], [to_json(b) for b in blocks])
        self.assertEqual(rc, 0)
        rc, dec = run(["decode", "--table-size", "120"], enc)
        self.assertEqual(rc, 0)
        self.assertEqual([from_json(l) for l in dec], blocks)

    def test_decoding_errors(self):
        cases = [
            ("80", "index 0"),
            ("be", "index beyond the table"),
            ("4082", "block ends inside a string"),
            ("ffffffffff0f", "integer overflow"),
            ("3fe21f", "size update above the limit"),
            ("82 3f e1 1f", "size update after a field"),
            ("0081ff0161", "padding longer than 7 bits"),
        ]
        for hexblock, why in cases:
            rc, out = run(["decode"], [hexblock])
            self.assertEqual(rc, 1, why)
            self.assertTrue(out and out[-1].startswith("error"), why)
            # The same block is refused by the independent decoder too.
            with self.assertRaises(Exception, msg=why):
                hpack.Decoder().decode(bytes.fromhex(hexblock.replace(" ", "")))

    def test_encoder_matches_rfc_example_c3_and_c4(self):
        reqs = [
            [(":method", "GET"), (":scheme", "http"), (":path", "/"), (":authority", "www.example.com")],
            [(":method", "GET"), (":scheme", "http"), (":path", "/"), (":authority", "www.example.com"),
             ("cache-control", "no-cache")],
        ]
        lines = [json.dumps(r) for r in reqs]
        self.assertEqual(run(["encode", "--huffman", "never"], lines)[1],
                         ["828684410f7777772e6578616d706c652e636f6d", "828684be58086e6f2d6361636865"])
        self.assertEqual(run(["encode", "--huffman", "always"], lines)[1],
                         ["828684418cf1e3c2e5f23a6ba0ab90f4ff", "828684be5886a8eb10649cbf"])


if __name__ == "__main__":
    unittest.main()

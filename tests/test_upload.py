"""Multipart uploads into files against real peers: curl -F, bodies written
byte by byte in python, python's email parser as the oracle.

The server is tools/upload (TqirWebSocketHTTPServer with HTTPUploadFiles on
file streams), which prints "input NAME HEXVALUE" and "file NAME PATH" per
event; each body ends with a field "end" whose line says that the body was
decoded. The body file goes after the answer."""

import email.parser
import email.policy
import hashlib
import http.client
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

UPLOAD = os.environ.get("UPLOAD_BIN", "")
BOUNDARY = "qirT3stB0undary4f9d2c"


def sha(data):
    return hashlib.sha256(data).hexdigest()


class Server:
    """tools/upload as a child process; its event lines are collected."""

    def __init__(self, folder, *args):
        self.folder = folder
        self.proc = subprocess.Popen([UPLOAD, "--dir", folder, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     encoding="utf-8", errors="surrogateescape", bufsize=1)
        self.lines = []
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.port = int(self.wait_for("port ").split()[1])

    def _read(self):
        for line in self.proc.stdout:
            with self.cv:
                self.lines.append(line.rstrip("\n"))
                self.cv.notify_all()

    def mark(self):
        with self.cv:
            return len(self.lines)

    def wait_for(self, prefix, timeout=60, start=0, count=1):
        """The `count`-th line from index `start` that begins with prefix."""
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                found = [l for l in self.lines[start:] if l.startswith(prefix)]
                if len(found) >= count:
                    return found[count - 1]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no %r in %r" % (prefix, self.lines[-20:]))
                self.cv.wait(left)

    def since(self, start):
        with self.cv:
            return list(self.lines[start:])

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(20)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


def part(disposition, content, ctype=None):
    head = b"Content-Disposition: " + disposition
    if ctype:
        head += b"\r\nContent-Type: " + ctype
    return head + b"\r\n\r\n" + content


def multipart(parts, boundary=BOUNDARY, end=True):
    """parts: (disposition bytes, content bytes); a field "end" closes it."""
    b = boundary.encode()
    out = b""
    items = [part(d, c, b"application/octet-stream" if b"filename" in d else None) for d, c in parts]
    if end:
        items.append(part(b'form-data; name="end"', b"1"))
    for item in items:
        out += b"--" + b + b"\r\n" + item + b"\r\n"
    return out + b"--" + b + b"--\r\n"


def file_part(name, content, field="f"):
    return (b'form-data; name="' + field.encode() + b'"; filename="' + name + b'"', content)


def post(port, body, boundary=BOUNDARY, conn=None):
    c = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    c.request("POST", "/upload", body=body,
              headers={"Content-Type": "multipart/form-data; boundary=" + boundary})
    r = c.getresponse()
    data = r.read()
    if conn is None:
        c.close()
    return r.status, data


def leftovers(folder):
    return [n for n in os.listdir(folder) if n.endswith(".qir_ps") or n.startswith(".qir_up_")]


def oracle(body, boundary=BOUNDARY):
    """Fields and files of a body as python's email parser reads them."""
    msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"MIME-Version: 1.0\r\nContent-Type: multipart/form-data; boundary=" + boundary.encode() + b"\r\n\r\n" + body)
    fields, files = {}, {}
    for p in msg.iter_parts():
        name = p.get_param("name", header="content-disposition")
        filename = p.get_param("filename", header="content-disposition")
        payload = p.get_payload(decode=True)
        if filename is not None:
            files[os.path.basename(filename)] = payload
        else:
            fields[name] = payload
    return fields, files


@unittest.skipUnless(UPLOAD and os.path.exists(UPLOAD), "tools/upload not built")
class UploadTest(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="qir_upload_")
        self.dir = os.path.join(self.top, "in")
        os.mkdir(self.dir)
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.close()
        shutil.rmtree(self.top, ignore_errors=True)

    def server(self, *args):
        s = Server(self.dir, *args)
        self.servers.append(s)
        return s

    def decoded(self, srv, start):
        """Fields (name -> bytes) and files (name -> path) of one decoded body."""
        srv.wait_for("input end ", start=start)
        # The body file goes right after the last event.
        self.assertEqual(self.wait_gone(), [])
        fields, files = {}, {}
        for line in srv.since(start):
            kind, _, rest = line.partition(" ")
            if kind == "input":
                name, _, value = rest.rpartition(" ")
                if name != "end":
                    fields[name] = bytes.fromhex(value)
            elif kind == "file":
                for name in os.listdir(self.dir):
                    if rest == name + " " + os.path.join(self.dir, name):
                        files[name] = os.path.join(self.dir, name)
                        break
                else:
                    self.fail("unexpected line " + line)
            elif kind == "error":
                self.fail(line)
            if line.startswith("input end "):
                break
        return fields, files

    def test_curl_fields_and_files(self):
        self.curl_fields_and_files(self.server(), [])

    def test_curl_fields_and_files_over_http2(self):
        self.curl_fields_and_files(self.server("--http2"), ["--http2-prior-knowledge"])

    def test_oversized_http2_upload_leaves_nothing(self):
        srv = self.server("--http2", "--max-body", "100000")
        path = os.path.join(self.top, "big.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(300000))
        # The answer is 413 and then RST_STREAM NO_ERROR while the body is
        # still being sent; nghttp reads that as RFC 9113 says, where curl
        # 7.88 at times reports the reset as a framing error.
        out = subprocess.run(["nghttp", "-v", "-H", "content-type: multipart/form-data; boundary=x", "-d", path,
                              "http://127.0.0.1:%d/upload" % srv.port], capture_output=True, text=True, timeout=60)
        self.assertIn(":status: 413", out.stdout)
        self.assertEqual(self.wait_empty(self.dir), [])

    def curl_fields_and_files(self, srv, http):
        src = os.path.join(self.top, "src")
        os.mkdir(src)
        blobs = {"one.bin": os.urandom(70000), "two.txt": b"hello\r\n--" + BOUNDARY.encode()[:-1] + b"\r\n",
                 "three.png": os.urandom(3000)}
        for n, data in blobs.items():
            with open(os.path.join(src, n), "wb") as f:
                f.write(data)
        utf8_name = "Grüße €uro.bin"
        cases = [
            (["-F", "a=hello"], {"a": b"hello"}, {}),
            (["--form-string", "text=ä;b=c, \"q\"", "-F", "f=@" + os.path.join(src, "one.bin")],
             {"text": "ä;b=c, \"q\"".encode()}, {"one.bin": blobs["one.bin"]}),
            (["-F", "f=@" + os.path.join(src, "one.bin"), "-F", "g=@" + os.path.join(src, "two.txt"),
              "-F", "h=@" + os.path.join(src, "three.png") + ";type=image/png", "-F", "empty="],
             {"empty": b""}, blobs),
            (["-F", "f=@" + os.path.join(src, "three.png") + ";filename=" + utf8_name],
             {}, {utf8_name: blobs["three.png"]}),
        ]
        for args, fields, files in cases:
            for n in os.listdir(self.dir):
                os.remove(os.path.join(self.dir, n))
            start = srv.mark()
            out = subprocess.run(["curl", "-sS", *http, "-o", "/dev/null", "-w", "%{http_code}", *args, "-F", "end=1",
                                  "http://127.0.0.1:%d/upload" % srv.port], capture_output=True, check=True)
            self.assertEqual(out.stdout, b"200")
            got_fields, got_files = self.decoded(srv, start)
            self.assertEqual(got_fields, fields, args)
            self.assertEqual(sorted(got_files), sorted(files), args)
            for n, data in files.items():
                with open(got_files[n], "rb") as f:
                    self.assertEqual(sha(f.read()), sha(data), n)
            self.assertEqual(leftovers(self.dir), [])

    def test_hostile_names_stay_in_folder(self):
        srv = self.server()
        # Names that cannot be saved refuse the whole body (400); an empty
        # one is a file input left empty and only skips its part.
        cases = [(b"../x", "x"), (b"..\\x", "x"), (b"/abs", "abs"), (b"a/b", "b"), (b"", None), (b".", 400),
                 (b"..", 400), (b"../../../../../../../../tmp/qir_escape", "qir_escape"), (b"a\x01b", 400),
                 (b"n" * 256, 400), (b"n" * 255, "n" * 255)]
        for sent, saved in cases:
            for n in os.listdir(self.dir):
                os.remove(os.path.join(self.dir, n))
            start = srv.mark()
            body = multipart([file_part(sent, b"payload")])
            status, answer = post(srv.port, body)
            if saved == 400:
                self.assertEqual(status, 400, sent)
                self.assertIn(b"Multipart file name ", answer)
                self.assertEqual(self.wait_empty(self.dir), [], sent)
                # The refusal is reported after its answer; wait for it so
                # that it is not read as the next case's.
                srv.wait_for("error Upload: Multipart file name", start=start)
                self.assertEqual([l for l in srv.since(start) if l.startswith(("input", "file"))], [], sent)
                continue
            self.assertEqual(status, 200, sent)
            fields, files = self.decoded(srv, start)
            self.assertEqual(sorted(files), [saved] if saved else [], sent)
            # Nothing outside the folder, ever.
            self.assertEqual(sorted(os.listdir(self.top)), ["in"], sent)
            self.assertEqual(sorted(os.listdir(self.dir)), [saved] if saved else [], sent)
        self.assertFalse(os.path.exists("/abs"))
        self.assertFalse(os.path.exists("/tmp/qir_escape"))

    def curl_form(self, srv, forms, http=()):
        """curl with these form lines in a config file; status and body."""
        config = os.path.join(self.top, "form.cfg")
        with open(config, "w") as f:
            f.write("".join('form = "%s"\n' % line for line in forms))
        out = subprocess.run(["curl", "-sS", *http, "-K", config, "-w", "\n%{http_code}",
                              "http://127.0.0.1:%d/upload" % srv.port], capture_output=True, check=True, timeout=120)
        body, _, code = out.stdout.rpartition(b"\n")
        return int(code), body

    def saved(self):
        return sorted(n for n in os.listdir(self.dir) if not n.startswith(".") and not n.endswith(".qir_ps"))

    def test_parts_and_files_of_a_body_are_bounded(self):
        # Scaled down from one body of 100,000 tiny files: refused whole,
        # nothing on disk at any time; at the bound the answer follows the
        # complete files.
        tiny, big = os.path.join(self.top, "tiny.bin"), os.path.join(self.top, "big.bin")
        data = os.urandom(60000)
        with open(tiny, "wb") as f:
            f.write(b"x" * 40)
        with open(big, "wb") as f:
            f.write(data)
        cases = [
            ("files", ["f%d=@%s;filename=n%d.bin" % (i, tiny, i) for i in range(3000)], 413, b"more than 100 files"),
            ("parts", ["v%d=1" % i for i in range(3000)], 413, b"more than 1000 parts"),
            ("long name", ["f=@%s;filename=%s" % (tiny, "n" * 10240)], 400, b"longer than 255 bytes"),
            ("at the bound", ["f%d=@%s;filename=n%d.bin" % (i, big, i) for i in range(100)] +
             ["v%d=1" % i for i in range(899)], 200, b"ok "),
        ]
        srv = self.server("--http2")
        for http in ([], ["--http2-prior-knowledge"]):
            for name, forms, status, reason in cases:
                for n in os.listdir(self.dir):
                    os.remove(os.path.join(self.dir, n))
                start = srv.mark()
                got, answer = self.curl_form(srv, forms + ["end=1"], http)
                # Looked at right after the answer, without waiting.
                listed = self.saved()
                self.assertEqual((got, reason in answer), (status, True), (name, http, answer[:200]))
                if status != 200:
                    self.assertEqual(listed, [], (name, http))
                    self.assertEqual(self.wait_empty(self.dir), [], (name, http))
                    self.assertEqual([l for l in srv.since(start) if l.startswith(("input", "file"))], [])
                    continue
                self.assertEqual(listed, sorted("n%d.bin" % i for i in range(100)), http)
                used = 0
                for n in listed:
                    st = os.stat(os.path.join(self.dir, n))
                    self.assertEqual(st.st_size, len(data), n)
                    used += st.st_blocks * 512
                self.assertLess(used, 100 * (len(data) + 8192))
                with open(os.path.join(self.dir, listed[-1]), "rb") as f:
                    self.assertEqual(f.read(), data)
                srv.wait_for("input end ", start=start)
                self.assertEqual(self.wait_gone(), [])

    def test_sizes_and_block_edges(self):
        srv = self.server()
        conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=120)
        prefix_len = len(multipart([file_part(b"s.bin", b"")], end=False).split(b"\r\n\r\n", 1)[0]) + 4
        sizes = [0, 1, 1 << 20] + list(range(99990, 100011))
        # The delimiter itself at body offsets around the 100000-byte block.
        sizes += [off - prefix_len for off in range(99990, 100011)]
        lookalike = b"\r\n--" + BOUNDARY.encode()[:-1]
        for size in sizes:
            data = bytearray(os.urandom(size))
            if size > 64:
                data[size // 2:size // 2 + len(lookalike)] = lookalike
                data[10:14] = b"\r\n--"
            data = bytes(data)
            start = srv.mark()
            body = multipart([file_part(b"s.bin", data)])
            self.assertEqual(post(srv.port, body, conn=conn)[0], 200)
            fields, files = self.decoded(srv, start)
            with open(files["s.bin"], "rb") as f:
                self.assertEqual(sha(f.read()), sha(data), size)
        conn.close()
        self.assertEqual(leftovers(self.dir), [])

    def test_fifty_mebibytes(self):
        srv = self.server("--max-body", str(64 << 20))
        data = os.urandom(50 << 20)
        start = srv.mark()
        self.assertEqual(post(srv.port, multipart([file_part(b"big.bin", data)]))[0], 200)
        fields, files = self.decoded(srv, start)
        with open(files["big.bin"], "rb") as f:
            self.assertEqual(sha(f.read()), sha(data))
        self.assertEqual(leftovers(self.dir), [])

    def test_email_parser_agrees(self):
        srv = self.server()
        b = BOUNDARY.encode()
        bodies = [
            multipart([(b'form-data; name="a"', b"1"), file_part(b"x.txt", b"abc")]),
            multipart([(b'form-data; name="v"', b"line1\r\nline2\r\n"),
                       (b'form-data; name="w"', b"\r\n--" + b[:-1]),
                       file_part(b"crlf.bin", b"\r\n--\r\n\r\n"),
                       file_part(b"look.bin", b"x\r\n--" + b + b"X\r\ny"),
                       file_part(b"empty.bin", b""),
                       (b'form-data; name="filename"', b"not a file")]),
            multipart([file_part(b"r%d.bin" % i, os.urandom(n)) for i, n in enumerate((1, 99999, 100001, 250000))]),
            b"preamble\r\n" + multipart([(b'form-data; name="u"', "ünïcødé".encode())]) + b"epilogue",
        ]
        for body in bodies:
            for n in os.listdir(self.dir):
                os.remove(os.path.join(self.dir, n))
            start = srv.mark()
            self.assertEqual(post(srv.port, body)[0], 200)
            fields, files = self.decoded(srv, start)
            want_fields, want_files = oracle(body)
            want_fields.pop("end")
            self.assertEqual(fields, want_fields)
            self.assertEqual(sorted(files), sorted(want_files))
            for n, path in files.items():
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), want_files[n], n)

    def test_ten_uploads_at_once(self):
        srv = self.server()
        datas = [os.urandom((2 << 20) + i * 1111) for i in range(10)]
        results = [None] * 10

        def one(i):
            results[i] = post(srv.port, multipart([file_part(b"c%d.bin" % i, datas[i])]))[0]

        start = srv.mark()
        threads = [threading.Thread(target=one, args=(i,)) for i in range(10)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [200] * 10)
        srv.wait_for("input end ", start=start, count=10)
        self.assertEqual(self.wait_gone(), [])
        for i in range(10):
            with open(os.path.join(self.dir, "c%d.bin" % i), "rb") as f:
                self.assertEqual(sha(f.read()), sha(datas[i]), i)
        self.assertEqual(sorted(os.listdir(self.dir)), sorted("c%d.bin" % i for i in range(10)))

    def wait_gone(self, seconds=10):
        deadline = time.monotonic() + seconds
        while leftovers(self.dir) and time.monotonic() < deadline:
            time.sleep(0.02)
        return leftovers(self.dir)

    def wait_empty(self, folder, seconds=10):
        deadline = time.monotonic() + seconds
        while os.listdir(folder) and time.monotonic() < deadline:
            time.sleep(0.05)
        return os.listdir(folder)

    def test_oversized_upload_leaves_nothing(self):
        srv = self.server("--max-body", "100000")
        body = multipart([file_part(b"big.bin", os.urandom(300000))])
        # By Content-Length: refused before anything is stored.
        self.assertEqual(post(srv.port, body)[0], 413)
        self.assertEqual(self.wait_empty(self.dir), [])
        # Chunked: refused once the sum passes the limit, the begun
        # temporary file removed.
        s = socket.create_connection(("127.0.0.1", srv.port))
        s.sendall(b"POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                  b"Content-Type: multipart/form-data; boundary=" + BOUNDARY.encode() + b"\r\n\r\n")
        answer = b""
        try:
            for i in range(0, len(body), 30000):
                piece = body[i:i + 30000]
                s.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
                time.sleep(0.01)
            s.sendall(b"0\r\n\r\n")
        except OSError:
            pass
        try:
            s.settimeout(10)
            while True:
                d = s.recv(65536)
                if not d:
                    break
                answer += d
        except OSError:
            pass
        s.close()
        self.assertTrue(answer.startswith(b"HTTP/1.1 413"), answer[:100])
        self.assertEqual(self.wait_empty(self.dir), [])
        # The server still works.
        start = srv.mark()
        self.assertEqual(post(srv.port, multipart([file_part(b"ok.bin", b"ok")]))[0], 200)
        self.assertIn("ok.bin", self.decoded(srv, start)[1])

    def test_min_size_keeps_small_bodies_in_memory(self):
        srv = self.server("--min-size", "1000000")
        body = multipart([(b'form-data; name="a"', b"1")], end=False)
        status, answer = post(srv.port, body)
        self.assertEqual((status, answer), (200, b"ok %d\n" % len(body)))  # the body reached the handler
        big = multipart([file_part(b"big.bin", os.urandom(1000000))])
        start = srv.mark()
        self.assertEqual(post(srv.port, big), (200, b"ok 0\n"))
        self.decoded(srv, start)
        self.assertEqual([l for l in srv.since(0) if l.startswith("input a ")], [])
        self.assertEqual(sorted(os.listdir(self.dir)), ["big.bin"])

    def test_keep_raw_keeps_the_body_file(self):
        srv = self.server("--keep-raw")
        body = multipart([file_part(b"x.bin", b"xyz")])
        self.assertEqual(post(srv.port, body)[0], 200)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            names = os.listdir(self.dir)
            if len(names) == 1 and names[0].endswith(".qir_ps"):
                with open(os.path.join(self.dir, names[0]), "rb") as f:
                    if f.read() == body:
                        break
            time.sleep(0.05)
        else:
            self.fail("no raw body file: %r" % os.listdir(self.dir))
        self.assertRegex(names[0], r"^\d{17}_[0-9a-f]{16}\.qir_ps$")
        self.assertEqual([l for l in srv.since(0) if l.startswith(("input", "file"))], [])

    def test_broken_body_reported_and_removed(self):
        srv = self.server()
        body = b"--" + BOUNDARY.encode() + b'\r\nContent-Disposition: form-data; name="f"; filename="cut.bin"\r\n\r\n'
        body += os.urandom(200000)
        start = srv.mark()
        status, answer = post(srv.port, body)
        self.assertEqual(status, 400)
        self.assertIn(b"ends inside a part", answer)
        self.assertIn("ends inside a part", srv.wait_for("error ", start=start))
        self.assertEqual(self.wait_empty(self.dir), [])


if __name__ == "__main__":
    unittest.main()

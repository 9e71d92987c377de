#!/usr/bin/python3
"""A scripted HTTP/2 server (h2c, python3-h2) for the HTTP/2 client tests.

Usage: h2_scripted_server.py SCENARIO
Prints "PORT <n>" once listening on 127.0.0.1, then one line per event:
"REQ <conn> <stream> <method> <path> <authorization> <body length>",
"RST <conn> <stream> <code>", "GOAWAY <conn> <code>", "CLOSED <conn>",
"HEADERS <conn> <stream> <json of the received fields>".
Paths answer by scenario (see handle()).
"""
import json
import socket
import sys
import threading
import time
import zlib
import gzip

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import hyperframe.frame

SCENARIO = sys.argv[1]
lock = threading.Lock()
conn_counter = [0]


def log(*parts):
    with lock:
        print(" ".join(str(p) for p in parts), flush=True)


BOMB = None
if SCENARIO == "gzip":
    BOMB = gzip.compress(b"\0" * (8 << 20))


def ping_first(sock, cid):
    """Sends a PING before any SETTINGS and reports what the client does."""
    sock.sendall(hyperframe.frame.PingFrame(0, b"12345678").serialize())
    data = b""
    sock.settimeout(5)
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    pos = 24 if data.startswith(b"PRI * HTTP/2.0") else 0
    while pos + 9 <= len(data):
        length = int.from_bytes(data[pos:pos + 3], "big")
        ftype = data[pos + 3]
        payload = data[pos + 9:pos + 9 + length]
        if ftype == 7 and len(payload) >= 8:
            log("GOAWAY", cid, int.from_bytes(payload[4:8], "big"))
        pos += 9 + length
    log("CLOSED", cid)


class Conn:
    def __init__(self, sock, cid):
        self.sock = sock
        self.cid = cid
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        self.streams = {}
        self.requests = 0
        self.pending = []  # streams held for a later answer
        self.wlock = threading.Lock()

    def send(self):
        data = self.h2.data_to_send()
        if data:
            self.sock.sendall(data)

    def answer(self, sid, status, body=b"", headers=()):
        with self.wlock:
            hs = [(":status", str(status)), ("content-length", str(len(body)))] + list(headers)
            try:
                self.h2.send_headers(sid, hs, end_stream=not body)
                if body:
                    self.send_body(sid, body)
            except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError):
                return
            self.send()

    def send_body(self, sid, body):
        # Within the windows; the rest waits for WINDOW_UPDATE in run().
        while body:
            room = min(self.h2.local_flow_control_window(sid), self.h2.max_outbound_frame_size)
            if room <= 0:
                self.streams.setdefault(sid, {})["rest"] = body
                return
            self.h2.send_data(sid, body[:room], end_stream=len(body) <= room)
            body = body[room:]

    def handle(self, sid, fields, body):
        method, path = fields.get(":method"), fields.get(":path")
        auth = fields.get("authorization", "-").replace(" ", "_")
        log("REQ", self.cid, sid, method, path, auth, len(body))
        self.requests += 1
        s = SCENARIO
        if path == "/headers":
            log("HEADERS", self.cid, sid, json.dumps(self.raw_fields[sid]))
            return self.answer(sid, 200, b"ok")
        if s == "goaway":
            # The first connection: four requests, GOAWAY naming the second as
            # the last processed, both answered, then the close.
            if self.cid == 1:
                self.pending.append((sid, path))
                if len(self.pending) == 4:
                    with self.wlock:
                        # Written around h2's state, which sends nothing after its own GOAWAY.
                        self.send()
                        self.sock.sendall(hyperframe.frame.GoAwayFrame(0, last_stream_id=self.pending[1][0]).serialize())
                    time.sleep(0.2)
                    for psid, ppath in self.pending[:2]:
                        self.answer(psid, 200, ppath.encode())
                    time.sleep(0.3)
                    self.sock.close()
                return
            return self.answer(sid, 200, path.encode())
        if s == "rst":
            if path == "/reset":
                with self.wlock:
                    self.h2.reset_stream(sid, 2)
                    self.send()
                return
            return self.answer(sid, 200, b"fine")
        if s == "redirect":
            if path == "/loop":
                return self.answer(sid, 302, b"", [("location", "/loop")])
            if path.startswith("/r") and path[2:].isdigit() and int(path[2:]) > 0:
                return self.answer(sid, 302, b"", [("location", "/r" + str(int(path[2:]) - 1))])
            if path == "/other":
                return self.answer(sid, 302, b"moved", [("location", "http://other.example:81/x")])
            if path == "/abs":
                return self.answer(sid, 302, b"", [("location", "http://" + fields[":authority"] + "/r0")])
            return self.answer(sid, 200, ("done " + path).encode())
        if s == "auth":
            want = {"/basic": "Basic dTpw", "/bearer": "Bearer tok"}.get(path)
            kind = "Basic" if path == "/basic" else "Bearer"
            if fields.get("authorization") == want:
                return self.answer(sid, 200, (method + " " + body.decode()).encode())
            return self.answer(sid, 401, b"no", [("www-authenticate", kind + ' realm="x"')])
        if s == "gzip":
            if path == "/gz":
                return self.answer(sid, 200, gzip.compress(b"hello " * 1000), [("content-encoding", "gzip")])
            if path == "/deflate":
                return self.answer(sid, 200, zlib.compress(b"abc" * 500), [("content-encoding", "deflate")])
            if path == "/bomb":
                return self.answer(sid, 200, BOMB, [("content-encoding", "gzip")])
            if path == "/broken":
                return self.answer(sid, 200, b"not gzip at all", [("content-encoding", "gzip")])
            return self.answer(sid, 200, b"plain")
        if s == "stall":
            if path == "/stall":
                with self.wlock:
                    self.h2.send_headers(sid, [(":status", "200")])
                    self.send()
                return
            return self.answer(sid, 200, b"quick")
        if s == "drop":
            # Never answers; the connection closes after two requests.
            if self.requests >= 2:
                time.sleep(0.1)
                self.sock.shutdown(socket.SHUT_RDWR)
            return
        if s == "window":
            # What the client granted: its connection window and the stream
            # window its SETTINGS announced.
            text = "connection %d stream %d" % (self.h2.outbound_flow_control_window,
                                                self.h2.remote_settings.initial_window_size)
            return self.answer(sid, 200, text.encode())
        if s == "echo":
            return self.answer(sid, 200, body, [("x-method", method)])
        if s == "slow":
            if path == "/slow":
                threading.Timer(0.4, self.answer, (sid, 200, b"slow body")).start()
                return
            return self.answer(sid, 200, ("fast " + path).encode())
        return self.answer(sid, 404, b"unknown")

    def run(self):
        self.raw_fields = {}
        self.h2.initiate_connection()
        self.send()
        bodies = {}
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                break
            if not data:
                break
            try:
                with self.wlock:
                    events = self.h2.receive_data(data)
                    self.send()
            except h2.exceptions.ProtocolError as e:
                log("PROTOCOL_ERROR", self.cid, e)
                break
            for ev in events:
                if isinstance(ev, h2.events.RequestReceived):
                    self.raw_fields[ev.stream_id] = [[n, v] for n, v in ev.headers]
                    bodies[ev.stream_id] = (dict(ev.headers), b"")
                    if ev.stream_ended:
                        f, b = bodies.pop(ev.stream_id)
                        self.handle(ev.stream_id, f, b)
                elif isinstance(ev, h2.events.DataReceived):
                    with self.wlock:
                        self.h2.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                        self.send()
                    f, b = bodies[ev.stream_id]
                    bodies[ev.stream_id] = (f, b + ev.data)
                    if ev.stream_ended:
                        f, b = bodies.pop(ev.stream_id)
                        self.handle(ev.stream_id, f, b)
                elif isinstance(ev, h2.events.StreamEnded):
                    if ev.stream_id in bodies:
                        f, b = bodies.pop(ev.stream_id)
                        self.handle(ev.stream_id, f, b)
                elif isinstance(ev, h2.events.StreamReset):
                    log("RST", self.cid, ev.stream_id, ev.error_code)
                elif isinstance(ev, h2.events.ConnectionTerminated):
                    log("GOAWAY", self.cid, ev.error_code)
                elif isinstance(ev, h2.events.WindowUpdated):
                    with self.wlock:
                        for sid, st in list(self.streams.items()):
                            rest = st.pop("rest", None)
                            if rest:
                                try:
                                    self.send_body(sid, rest)
                                except h2.exceptions.StreamClosedError:
                                    pass
                        self.send()
        log("CLOSED", self.cid)
        try:
            self.sock.close()
        except OSError:
            pass


def serve(sock):
    with lock:
        conn_counter[0] += 1
        cid = conn_counter[0]
    if SCENARIO == "ping-first":
        ping_first(sock, cid)
        sock.close()
        return
    Conn(sock, cid).run()


def main():
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    log("PORT", srv.getsockname()[1])
    while True:
        s, _ = srv.accept()
        threading.Thread(target=serve, args=(s,), daemon=True).start()


if __name__ == "__main__":
    main()

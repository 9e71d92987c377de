"""A load balancer for the tests, on python3-websockets, written from the
link's message formats.

Servers connect on "/qir@load_balancer_client" and announce themselves with
JSON messages ("qir@lb@server@data", "qir@lb@server@binding",
"qir@lb@client@connection") and the text "qir@lb@server@ready". Their
requests come as texts (three-digit length of the JSON part, the JSON part
{"guid","channel","protocol","include","exclude"}, the payload) or binaries
(ten-digit length of the Guid, the Guid, the payload). A request with a Guid
goes to the server that announced that connection; one without goes to every
ready server, the sender included. Requests are passed on byte for byte.

"GET /qir@lb@client@get@binding" answers one binding of a ready server as
JSON (empty when there is none).

Everything a link sent is kept in order (Link.log); anything malformed is
noted in Balancer.errors."""

import asyncio
import http
import json
import threading

import websockets
import websockets.exceptions

PATH = "/qir@load_balancer_client"
READY = "qir@lb@server@ready"
REQUEST_MEMBERS = ("guid", "channel", "protocol", "include", "exclude")


class Loop:
    """An asyncio loop on a thread of its own."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

    def call(self, coro, timeout=30):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def spawn(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self.loop)

    def close(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


class Link:
    """One server's link as the balancer sees it."""

    def __init__(self, ws):
        self.ws = ws
        self.log = []  # every message, str or bytes, in order
        self.guid = None
        self.bindings = []
        self.connections = {}  # connection Guid -> its last message
        self.ready = False
        self.closed = False


class Balancer:
    def __init__(self, loop):
        self.loop = loop
        self.cv = threading.Condition()
        self.links = []
        self.asked = []  # paths of plain HTTP requests
        self.errors = []
        self.requests = []  # (link, kind, guid, header or None, payload)
        self.server = None
        self.port = 0
        # The server Guid whose binding GET answers (None: the first ready one).
        self.prefer = None

    # ---- life

    def start(self, port=0):
        self.loop.call(self._start(port))

    async def _start(self, port):
        self.server = await websockets.serve(self._handler, "127.0.0.1", port, process_request=self._http,
                                             max_size=None, ping_interval=None)
        self.port = self.server.sockets[0].getsockname()[1]

    def stop(self):
        self.loop.call(self._stop())

    async def _stop(self):
        self.server.close()
        await self.server.wait_closed()

    # ---- what the tests look at

    def wait(self, predicate, timeout=20):
        with self.cv:
            if not self.cv.wait_for(predicate, timeout):
                raise AssertionError("balancer: condition not met; links %r errors %r" %
                                     ([(l.guid, l.log) for l in self.links], self.errors))

    def ready_link(self, guid, after=0):
        """The open, ready link of the server with that Guid, counting links
        from index `after`."""
        found = []

        def ready():
            found[:] = [l for l in self.links[after:] if l.guid == guid and l.ready and not l.closed]
            return found

        self.wait(ready)
        return found[-1]

    def holder(self, guid):
        for link in self.links:
            if not link.closed and guid in link.connections:
                return link
        return None

    def inject(self, message):
        """Sends a request of the balancer's own to every ready server."""
        with self.cv:
            targets = [l for l in self.links if l.ready and not l.closed]
        for link in targets:
            self.loop.call(link.ws.send(message))

    # ---- the link

    async def _http(self, path, headers):
        if path == PATH:
            return None
        with self.cv:
            self.asked.append(path)
            binding = self._choose_binding() if path == "/qir@lb@client@get@binding" else None
        if path != "/qir@lb@client@get@binding":
            return http.HTTPStatus.NOT_FOUND, [("Content-Length", "0")], b""
        body = json.dumps(binding, separators=(",", ":")).encode() if binding else b""
        return http.HTTPStatus.OK, [("Content-Type", "application/json"), ("Content-Length", str(len(body)))], body

    def _choose_binding(self):
        for link in self.links:
            if link.closed or not link.ready or (self.prefer and link.guid != self.prefer):
                continue
            for b in link.bindings:
                if b["host"] == "127.0.0.1":
                    return b
        return None

    async def _handler(self, ws, path):
        link = Link(ws)
        with self.cv:
            self.links.append(link)
            self.cv.notify_all()
        try:
            async for message in ws:
                with self.cv:
                    link.log.append(message)
                    try:
                        targets = self._take(link, message)
                    except (ValueError, KeyError, TypeError) as e:
                        self.errors.append("%r: %s" % (message, e))
                        targets = []
                    self.cv.notify_all()
                for target in targets:
                    try:
                        await target.ws.send(message)
                    except websockets.exceptions.ConnectionClosed:
                        pass
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            with self.cv:
                link.closed = True
                self.cv.notify_all()

    def _take(self, link, message):
        """Notes the message; answers the links a request goes on to."""
        if isinstance(message, bytes):
            if len(message) < 10 or not message[:10].isdigit():
                raise ValueError("binary request without a ten-digit length")
            n = int(message[:10])
            if 10 + n > len(message):
                raise ValueError("Guid past the end")
            guid = message[10:10 + n].decode()
            self.requests.append((link, "binary", guid, None, message[10 + n:]))
            return self._route(guid)
        if message == READY:
            link.ready = True
            return []
        if message.startswith("{"):
            obj = json.loads(message)
            method = obj["method"]
            if method == "qir@lb@server@data":
                link.guid = obj["guid"]
            elif method == "qir@lb@server@binding":
                for k, t in (("protocol", str), ("host", str), ("port", int), ("ssl", bool)):
                    if not isinstance(obj[k], t):
                        raise TypeError("binding member %s" % k)
                link.bindings.append(obj)
            elif method == "qir@lb@client@connection":
                if not isinstance(obj["active"], bool):
                    raise TypeError("active is not a Boolean")
                for k in ("guid", "ip", "channel", "protocol"):
                    if not isinstance(obj[k], str):
                        raise TypeError("connection member %s" % k)
                if obj["active"]:
                    link.connections[obj["guid"]] = obj
                else:
                    link.connections.pop(obj["guid"], None)
            else:
                raise ValueError("unknown method %r" % method)
            return []
        if len(message) < 3 or not message[:3].isdigit():
            raise ValueError("text request without a three-digit length")
        n = int(message[:3])
        if 3 + n > len(message):
            raise ValueError("JSON part past the end")
        header = json.loads(message[3:3 + n])
        if list(header) != list(REQUEST_MEMBERS) or not all(isinstance(header[k], str) for k in header):
            raise ValueError("request members %r" % list(header))
        self.requests.append((link, "text", header["guid"], header, message[3 + n:]))
        return self._route(header["guid"])

    def _route(self, guid):
        if guid:
            holder = self.holder(guid)
            return [holder] if holder else []
        return [l for l in self.links if l.ready and not l.closed]

"""The reference connector (tools/connector) against a stand-in endpoint made
with python3-websockets: what it sends and how it answers."""
import asyncio
import base64
import io
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
import zipfile

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
CONNECTOR = os.path.join(HERE, "..", "tools", "connector")


def make_cert(folder):
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


class Endpoint:
    """One TLS WebSocket endpoint that hands each connection to a queue."""

    def __init__(self, folder):
        cert, key = make_cert(folder)
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        self.conns = asyncio.Queue()

    async def start(self):
        async def handler(ws, path=None):
            done = asyncio.get_running_loop().create_future()
            await self.conns.put((ws, done))
            await done

        self.server = await websockets.serve(handler, "127.0.0.1", 0, ssl=self.ctx)
        return self.server.sockets[0].getsockname()[1]

    async def accept(self):
        return await asyncio.wait_for(self.conns.get(), 20)


async def recv_json(ws):
    return json.loads(await asyncio.wait_for(ws.recv(), 20))


class Connector:
    def __init__(self, proc):
        self.proc = proc

    @classmethod
    async def start(cls, port, *args):
        proc = await asyncio.create_subprocess_exec("/usr/bin/python3", CONNECTOR, "--port", str(port), "--control",
                                                    *args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        return cls(proc)

    async def command(self, **cmd):
        self.proc.stdin.write((json.dumps(cmd) + "\n").encode())
        await self.proc.stdin.drain()

    async def event(self, kind, **match):
        """The next event of that kind whose members equal `match`."""
        while True:
            line = await asyncio.wait_for(self.proc.stdout.readline(), 20)
            if not line:
                raise EOFError("connector ended")
            ev = json.loads(line)
            if ev["event"] == kind and all(ev.get(k) == v for k, v in match.items()):
                return ev

    async def stop(self):
        if self.proc.returncode is None:
            self.proc.kill()
        await self.proc.wait()


class ConnectorTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qirconn.")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def run_async(self, body):
        async def main():
            ep = Endpoint(self.folder)
            port = await ep.start()
            conns = []
            try:
                await body(ep, port, conns)
            finally:
                for c in conns:
                    await c.stop()
                ep.server.close()
        asyncio.run(main())

    def test_auth_carries_settings_and_zipped_folder(self):
        app = os.path.join(self.folder, "app")
        os.makedirs(os.path.join(app, "css"))
        with open(os.path.join(app, "index.html"), "w") as f:
            f.write("<html>$(content)</html>")
        with open(os.path.join(app, "css", "a.css"), "w") as f:
            f.write("a{}")

        async def body(ep, port, conns):
            conns.append(await Connector.start(port, "--token", "tok", "--title", "Praxis Süd", "--flags",
                                               "chat,docadd", "--version", "7", "--app-folder", app))
            ws, done = await ep.accept()
            auth = await recv_json(ws)
            self.assertEqual(list(auth)[:2], ["type", "token"])
            self.assertEqual((auth["type"], auth["token"], auth["apptitle"], auth["version"]),
                             ("auth", "tok", "Praxis Süd", 7))
            self.assertEqual([auth[k] for k in ("appchat", "applab", "applabadd", "appdoc", "appdocadd", "appappts")],
                             ["Y", "N", "N", "N", "Y", "N"])
            z = zipfile.ZipFile(io.BytesIO(base64.b64decode(auth["app"])))
            self.assertEqual(sorted(z.namelist()), ["css/a.css", "index.html"])
            self.assertEqual(z.read("css/a.css"), b"a{}")
            done.set_result(None)
        self.run_async(body)

    def test_answers_by_action(self):
        async def body(ep, port, conns):
            conns.append(await Connector.start(port))
            ws, done = await ep.accept()
            auth = await recv_json(ws)
            self.assertNotIn("version", auth)
            self.assertNotIn("app", auth)

            async def ask(query, rid="{1}"):
                await ws.send(json.dumps({"type": "request", "id": rid, "payload": query}))
                msg = await recv_json(ws)
                self.assertEqual((msg["type"], msg["id"]), ("response", rid))
                return msg["payload"]

            self.assertIn("token", json.loads(await ask("action=login&user=demo&password=demo")))
            self.assertIn('"error":', (await ask("action=login&user=demo&password=x")).replace(" ", ""))
            self.assertEqual(json.loads(await ask("action=getdata&x=1&token=T")), {"echo": "action=getdata&x=1&token=T"})
            reset = json.loads(await ask("action=resetpw&user=demo"))
            self.assertEqual(set(reset), {"resettoken", "URL", "email", "name"})
            mail = json.loads(await ask("action=resetpwlink&token=" + reset["resettoken"]))
            self.assertEqual(set(mail), {"pw", "email", "name"})
            self.assertIn("token", json.loads(await ask("action=login&user=demo&password=" +
                                                        urllib.parse.quote(mail["pw"]))))
            self.assertIn("error", await ask("action=resetpwlink&token=" + reset["resettoken"]))
            cred = json.dumps({"id": "CRED1", "userName": "demo"})
            self.assertEqual(await ask("action=getcreds&user=demo"), "")
            # storecred: only with the token of a session of that user.
            for refused in ("", "&token=nope"):
                self.assertIn("error", json.loads(await ask("action=storecred&user=demo&cred=" +
                                                            urllib.parse.quote_plus(cred) + refused)))
            self.assertEqual(await ask("action=getcreds&user=demo"), "")
            tok = "&token=" + json.loads(await ask("action=login&user=demo&password=" +
                                                   urllib.parse.quote(mail["pw"])))["token"]
            await ask("action=storecred&user=demo&cred=" + urllib.parse.quote_plus(cred) + tok)
            await ask("action=storecred&user=demo&cred=" + urllib.parse.quote_plus(cred.replace("1", "2")) + tok)
            self.assertEqual(len((await ask("action=getcreds&user=demo")).splitlines()), 2)
            self.assertEqual(json.loads(await ask("action=gettoken&user=CRED2"))["name"], "demo")
            self.assertIn("token", json.loads(await ask("action=walogin2&user=demo")))
            done.set_result(None)
        self.run_async(body)

    def test_delay_drop_duplicate_empty_and_control(self):
        async def body(ep, port, conns):
            c = await Connector.start(port, "--delay", "slow=300", "--drop", "lost", "--duplicate", "twice",
                                      "--empty", "blank")
            conns.append(c)
            ws, done = await ep.accept()
            await recv_json(ws)
            for rid, action in (("a", "slow"), ("b", "lost"), ("c", "twice"), ("d", "blank"), ("e", "quick")):
                await ws.send(json.dumps({"type": "request", "id": rid, "payload": "action=" + action}))
            got = [await recv_json(ws) for _ in range(5)]
            # "quick" overtakes "slow"; "lost" never comes; "twice" twice.
            self.assertEqual([m["id"] for m in got], ["c", "c", "d", "e", "a"])
            self.assertEqual(got[2]["payload"], "")

            await c.command(mail='{"pw":"x"}')
            self.assertEqual(await recv_json(ws), {"type": "mail", "payload": '{"pw":"x"}'})
            await c.command(send="[1,2]")
            self.assertEqual(await asyncio.wait_for(ws.recv(), 20), "[1,2]")
            await c.command(auth={"token": "other"})
            self.assertEqual(await recv_json(ws), {"type": "auth", "token": "other"})
            await ws.send("text from the gateway")
            await c.event("received", text="text from the gateway")
            await ws.close()
            await c.event("closed")
            self.assertEqual(await asyncio.wait_for(c.proc.wait(), 20), 0)
            done.set_result(None)
        self.run_async(body)


if __name__ == "__main__":
    unittest.main()

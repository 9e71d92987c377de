// The relay a user might write instead of the gateway, doing the same job:
// HTTP in; one TLS WebSocket from the connector; each API call becomes a
// JSON "request" with a fresh id and the session's token appended, answered
// by the connector's "response" with that id, or empty after the time-out.
// The session is a cookie "sid" looked up in a map, as the gateway looks up
// its session. Keep-alive is off, as in the gateway.
//
// usage: node peer.js HTTP_PORT WSS_PORT CERT.pem KEY.pem
"use strict";
const fs = require("fs");
const http = require("http");
const https = require("https");
const crypto = require("crypto");
const { WebSocketServer } = require("ws");

const [httpPort, wssPort, certFile, keyFile] = process.argv.slice(2);
const TIMEOUT_MS = 3000;
const sessions = new Map([["bench", "Sbench"]]);
const pending = new Map();
let connector = null;

const tls = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) });
const wss = new WebSocketServer({ server: tls, perMessageDeflate: false });
wss.on("connection", (ws) => {
  if (connector) {
    ws.close();
    return;
  }
  connector = ws;
  ws.on("message", (data) => {
    const msg = JSON.parse(data.toString());
    if (msg.type !== "response") return;
    const done = pending.get(msg.id);
    if (done) {
      pending.delete(msg.id);
      done(msg.payload);
    }
  });
  ws.on("close", () => {
    if (connector === ws) connector = null;
  });
});
tls.listen(Number(wssPort), "127.0.0.1");

function sessionToken(req) {
  const m = /(?:^|;\s*)sid=([^;]*)/.exec(req.headers.cookie || "");
  return m ? sessions.get(m[1]) || "" : "";
}

const server = http.createServer((req, res) => {
  res.shouldKeepAlive = false;
  const q = req.url.indexOf("?");
  const path = q < 0 ? req.url : req.url.slice(0, q);
  const query = q < 0 ? "" : req.url.slice(q + 1);
  const token = sessionToken(req);
  if (path !== "/api" || !token) {
    res.writeHead(path === "/api" ? 200 : 404, { Connection: "close" });
    res.end();
    return;
  }
  if (!connector) {
    res.writeHead(200, { "Content-Type": "application/json; charset=utf-8", Connection: "close" });
    res.end('{"error":"no connector"}');
    return;
  }
  const id = crypto.randomUUID();
  const timer = setTimeout(() => {
    pending.delete(id);
    res.writeHead(200, { Connection: "close" });
    res.end();
  }, TIMEOUT_MS);
  pending.set(id, (payload) => {
    clearTimeout(timer);
    res.writeHead(200, { "Content-Type": "application/json; charset=utf-8", Connection: "close" });
    res.end(payload);
  });
  connector.send(JSON.stringify({ type: "request", id, payload: query + "&token=" + token }));
});
server.keepAliveTimeout = 0;
server.listen(Number(httpPort), "127.0.0.1");

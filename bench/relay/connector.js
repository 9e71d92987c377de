// Fast connector for the relay benchmark: connects to an app-connector
// endpoint (wss, certificate not checked), authenticates and answers every
// "request" at once: a login with a fixed session token, anything else with
// {"echo": query}. On SIGUSR1 it prints its count of answered requests and
// its mean time per answer (parse, build, send), then starts counting anew.
//
// usage: node connector.js wss://127.0.0.1:PORT/ TOKEN
"use strict";
const WebSocket = require("ws");

const [url, token] = process.argv.slice(2);
let handled = 0;
let busyNs = 0n;

function connect() {
  const ws = new WebSocket(url, { rejectUnauthorized: false, perMessageDeflate: false });
  ws.on("open", () => {
    ws.send(JSON.stringify({ type: "auth", token, apptitle: "Bench" }));
    console.log("connected");
  });
  ws.on("message", (data) => {
    const t0 = process.hrtime.bigint();
    const msg = JSON.parse(data.toString());
    if (msg.type !== "request") return;
    const answer = msg.payload.startsWith("action=login")
      ? JSON.stringify({ token: "Sbench", name: "Bench" })
      : JSON.stringify({ echo: msg.payload });
    ws.send(JSON.stringify({ type: "response", id: msg.id, payload: answer }));
    busyNs += process.hrtime.bigint() - t0;
    handled++;
  });
  ws.on("close", () => setTimeout(connect, 200));
  ws.on("error", () => {});
}

process.on("SIGUSR1", () => {
  const meanUs = handled ? Number(busyNs / BigInt(handled)) / 1000 : 0;
  console.log(JSON.stringify({ handled, meanUs }));
  handled = 0;
  busyNs = 0n;
});

connect();

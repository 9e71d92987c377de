// Runs the client script as the server serves it (argv[2]: a file holding
// the served body) in a context without WebSocket, with stand-ins for
// EventSource and XMLHttpRequest, and prints what the event-stream fallback
// did, one JSON line per step.
"use strict";
const fs = require("fs");
const vm = require("vm");

const sources = [];
const posts = [];
class FakeEventSource {
  constructor(url) {
    this.url = url;
    this.closed = false;
    sources.push(this);
  }
  close() { this.closed = true; }
}
class FakeXHR {
  open(method, url, async) { this.method = method; this.url = url; this.async = async; }
  setRequestHeader(name, value) { this.type = name + ": " + value; }
  send(body) { this.body = body; posts.push(this); }
  answer(status) {
    this.readyState = 4;
    this.status = status;
    this.onreadystatechange();
  }
}

const timers = [];
const context = {
  EventSource: FakeEventSource,
  XMLHttpRequest: FakeXHR,
  setTimeout: (fn) => timers.push(fn),
};
vm.createContext(context);
vm.runInContext(fs.readFileSync(process.argv[2], "utf8"), context);
const flush = () => { while (timers.length) timers.shift()(); };
const say = (step, value) => console.log(JSON.stringify({ step, value }));

say("transports", Object.keys(context.qirWebSocketsTransports).sort());
say("available", context.qirWebSocket.availableTransports());

const ws = new context.qirWebSocket("wss://example.org:8443/room?x=1", ["chat"]);
const got = [];
ws.onopen = () => got.push("open " + ws.protocol);
ws.onmessage = (e) => got.push("message " + e.data);
ws.onclose = (e) => got.push("close " + e.code + " " + e.wasClean);
say("transport", ws.transport);
say("stream", sources[0].url);
let early = "";
try { ws.send("too early"); } catch (e) { early = e.message; }
say("early send", early);

const guid = "0123456789ABCDEF0123456789ABCDEF";
sources[0].onmessage({ data: guid });
sources[0].onmessage({ data: guid });  // named twice
sources[0].onmessage({ data: "first" });
sources[0].onmessage({ data: guid });  // from now on a message like any other
say("events", got.splice(0));

ws.send("one");
ws.send("two");
say("posts in flight", posts.map((p) => [p.method, p.url, p.type, p.body, p.async]));
posts[0].answer(200);
say("posts after the first answer", posts.map((p) => p.body));
let binary = "";
try { ws.send(new Uint8Array(2)); } catch (e) { binary = e.name; }
say("binary send", binary);

ws.close();
flush();
say("after close", [got.splice(0), sources[0].closed, ws.readyState]);

// A stream that fails before it named the connection.
const failed = new context.qirWebSocket("ws://example.org/", []);
failed.onerror = () => got.push("error");
failed.onclose = (e) => got.push("close " + e.code + " " + e.wasClean);
say("second stream", sources[1].url);
sources[1].onerror({});
say("failed", [got.splice(0), sources[1].closed]);

// Nothing offered: error, then close 1006.
const none = new context.qirWebSocket("ws://example.org/", [], { transports: ["websocket", "flash"] });
none.onerror = () => got.push("error");
none.onclose = (e) => got.push("close " + e.code + " " + e.reason);
flush();
say("no transport", [none.transport, got.splice(0)]);

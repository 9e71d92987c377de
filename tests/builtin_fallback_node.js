// Runs the client script as the server serves it (argv[2]: a file holding
// the served body) in contexts without WebSocket: one with stand-ins for
// EventSource and XMLHttpRequest, one with a page that has the Flash
// plug-in. Prints what the fallbacks did, one JSON line per step.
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

// The Flash bridge: a browser without WebSocket but with the plug-in.
const calls = [];
const appended = [];
const element = (tag) => ({
  tag, style: {}, children: [],
  appendChild(child) { this.children.push(child); },
});
const flashTimers = [];
const flash = {
  navigator: { mimeTypes: { "application/x-shockwave-flash": { enabledPlugin: {} } } },
  location: { protocol: "http:", host: "page.example" },
  document: {
    createElement: element,
    body: { appendChild: (e) => appended.push(e) },
  },
  setTimeout: (fn) => flashTimers.push(fn),
};
vm.createContext(flash);
vm.runInContext(fs.readFileSync(process.argv[2], "utf8"), flash);
const flashFlush = () => { while (flashTimers.length) flashTimers.shift()(); };
say("flash available", flash.qirWebSocket.availableTransports());
const fws = new flash.qirWebSocket("wss://example.org:8443/chat", ["chat", "v2"]);
const fgot = [];
fws.onopen = () => fgot.push("open " + fws.protocol);
fws.onmessage = (e) => fgot.push("message " + e.data);
fws.onclose = (e) => fgot.push("close " + e.code + " " + e.reason + " " + e.wasClean);
const movie = appended[0].children[0];
for (const name of ["qirOpen", "qirSend", "qirClose"]) movie[name] = (...args) => calls.push([name, ...args]);
say("movie", [fws.transport, movie.type, movie.data, movie.children.map((p) => p.name + "=" + p.value)]);
say("calls before ready", calls.length);
flash.qirWebSocketsFlash.ready();
flash.qirWebSocketsFlash.dispatch(1, "open", "chat");
flash.qirWebSocketsFlash.dispatch(1, "message", "from movie");
flash.qirWebSocketsFlash.dispatch(2, "message", "for nobody");
flashFlush();
fws.send("to movie");
fws.close(4000, "done");
flash.qirWebSocketsFlash.dispatch(1, "close", 4000, "done", true);
flashFlush();
say("flash calls", calls);
say("flash events", fgot);

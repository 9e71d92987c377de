// npm socket.io-client 4 over the WebSocket transport only: connects,
// sends an event, prints what comes back, counts the server's pings and
// stays connected for HOLD_MS before it disconnects.
//   node socketio_node_client.js URL HOLD_MS
const { io } = require("socket.io-client");

const url = process.argv[2];
const hold = Number(process.argv[3] || 0);
const socket = io(url, { transports: ["websocket"], reconnection: false, timeout: 10000 });
let pings = 0;
let dropped = false;
socket.io.on("open", () => socket.io.engine.on("ping", () => pings++));
socket.on("connect", () => {
  console.log("connect " + socket.id);
  socket.emit("chat", "hello", { n: 42 });
});
socket.on("chat", (text, obj) => {
  console.log("chat " + JSON.stringify([text, obj]));
  setTimeout(() => {
    console.log((socket.connected && !dropped ? "connected" : "lost") + " after " + hold + " pings " + pings);
    socket.disconnect();
    process.exit(0);
  }, hold);
});
socket.on("disconnect", (reason) => {
  if (reason !== "io client disconnect") {
    dropped = true;
    console.log("disconnect " + reason);
  }
});
socket.on("connect_error", (e) => {
  console.log("connect_error " + e.message);
  process.exit(1);
});
setTimeout(() => {
  console.log("timeout");
  process.exit(1);
}, hold + 20000);

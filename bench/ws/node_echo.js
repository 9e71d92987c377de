// Reference echo server on Node's ws: node node_echo.js PORT
const WebSocket = require('ws');
const wss = new WebSocket.WebSocketServer({ port: +process.argv[2], perMessageDeflate: false, maxPayload: 64 << 20 });
wss.on('connection', (ws) => ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary })));

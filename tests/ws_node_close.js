// Node's ws package: echo over permessage-deflate with the given options,
// then a close of its own with the given code (or none). Prints "echo ok"
// and "closed CODE" as ws reports the server's answer.
const WebSocket = require('ws');
const [url, optionsText, codeText] = process.argv.slice(2);
const options = JSON.parse(optionsText || 'false');
const ws = new WebSocket(url, { perMessageDeflate: options, maxPayload: 64 << 20 });
const message = 'x'.repeat(100000) + 'end';
function fail(msg) { console.log('FAIL ' + msg); process.exit(1); }
ws.on('open', () => ws.send(message));
ws.on('message', (data) => {
  if (data.toString() !== message) fail('echo differs');
  console.log('echo ok ' + ws.extensions);
  if (codeText === 'none') ws.close(); else ws.close(Number(codeText));
});
ws.on('close', (code) => { console.log('closed ' + code); process.exit(0); });
ws.on('error', (e) => fail(String(e)));
setTimeout(() => fail('timeout'), 50000);

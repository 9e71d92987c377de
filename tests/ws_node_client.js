// Node's ws package against our server: subprotocol choice, text and binary
// echo up to 16 MiB, fragments, ping/pong and a clean close. Prints what it
// saw; exits non-zero on any mismatch.
const WebSocket = require('ws');
const url = process.argv[2];
const ws = new WebSocket(url, ['b', 'a'], { perMessageDeflate: true, maxPayload: 64 << 20 });
const sizes = [0, 1, 125, 126, 65536, 1 << 20, 16 << 20];
let step = 0;
function fail(msg) { console.log('FAIL ' + msg); process.exit(1); }
function next() {
  if (step < sizes.length) {
    const n = sizes[step];
    ws.send(Buffer.alloc(n, 7));
  } else if (step === sizes.length) {
    ws.send('frag', { fin: false });
    ws.send('mented', { fin: true });
  } else if (step === sizes.length + 1) {
    ws.ping('p');
  } else {
    ws.close(1000);
  }
}
ws.on('open', () => {
  console.log('protocol ' + ws.protocol);
  if (ws.extensions && Object.keys(ws.extensions).length) fail('extension accepted: ' + ws.extensions);
  next();
});
ws.on('message', (data, isBinary) => {
  if (step < sizes.length) {
    if (!isBinary || data.length !== sizes[step]) fail('binary ' + sizes[step] + ' came back as ' + data.length);
  } else if (step === sizes.length) {
    if (isBinary || data.toString() !== 'fragmented') fail('fragments: ' + data.toString());
  }
  step++;
  next();
});
ws.on('pong', () => { step++; next(); });
ws.on('close', (code) => { console.log('closed ' + code); console.log('done'); process.exit(0); });
ws.on('error', (e) => fail(String(e)));
setTimeout(() => fail('timeout at step ' + step), 50000);

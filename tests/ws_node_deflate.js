// Node's ws package with permessage-deflate against our echo server. The
// second argument is the perMessageDeflate option as JSON. Every message is
// compressed (threshold 0); each echo must come back equal. Prints the
// negotiated extension and "done"; exits non-zero on any mismatch.
const WebSocket = require('ws');
const url = process.argv[2];
const options = Object.assign({ threshold: 0 }, JSON.parse(process.argv[3] || '{}'));
const ws = new WebSocket(url, { perMessageDeflate: options, maxPayload: 64 << 20 });

function sample(n, text, seed) {
  if (text) {
    let s = '';
    for (let i = 0; s.length < n; i++) s += '{"id":' + ((i * 7 + seed) % 1000) + ',"name":"user' + (i % 50) + '"},';
    return s.slice(0, n);
  }
  const b = Buffer.alloc(n);
  let x = seed * 2654435761 + 1;
  for (let i = 0; i < n; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    b[i] = (i >> 6) & 1 ? x >>> 24 : (x >>> 30);
  }
  return b;
}

const messages = [];
for (const n of [0, 1, 125, 65535, 65536, 1 << 20]) {
  messages.push(sample(n, true, n));
  messages.push(sample(n, false, n));
}
for (let i = 0; i < 100; i++) messages.push('{"seq":' + i + ',"type":"update","payload":{"user":"demo","text":"hello again"}}');

let step = 0;
function fail(msg) { console.log('FAIL ' + msg); process.exit(1); }
function next() {
  if (step < messages.length) ws.send(messages[step]);
  else ws.close(1000);
}
ws.on('open', () => {
  console.log('extensions ' + ws.extensions);
  if (!ws.extensions.includes('permessage-deflate')) fail('permessage-deflate not negotiated');
  next();
});
ws.on('message', (data, isBinary) => {
  const want = messages[step];
  const text = typeof want === 'string';
  if (isBinary === text) fail('message ' + step + ': type changed');
  if (!(text ? data.toString() === want : Buffer.compare(data, want) === 0))
    fail('message ' + step + ' of ' + want.length + ' bytes came back as ' + data.length);
  step++;
  next();
});
ws.on('close', (code) => {
  if (step !== messages.length) fail('closed ' + code + ' at message ' + step);
  console.log('done');
  process.exit(0);
});
ws.on('error', (e) => fail(String(e)));
setTimeout(() => fail('timeout at message ' + step), 100000);

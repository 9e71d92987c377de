// Echo load client: round trips per second and latency percentiles.
//   node load.js URL CONNECTIONS SIZE SECONDS
// Each connection keeps one message in flight (send, wait for the echo,
// send again). Prints one JSON line.
const WebSocket = require('ws');
const [url, conns, size, seconds] = [process.argv[2], +process.argv[3], +process.argv[4], +process.argv[5]];
const payload = Buffer.alloc(size, 97);
const lat = [];
let done = 0, open = 0, stop = false, started = 0;
function percentile(p) {
  if (!lat.length) return 0;
  lat.sort((a, b) => a - b);
  return lat[Math.min(lat.length - 1, Math.floor(p / 100 * lat.length))];
}
function finish() {
  const secs = (process.hrtime.bigint() - started) / 1000000n;
  console.log(JSON.stringify({ url, conns, size, rtt_per_s: Math.round(done / (Number(secs) / 1000)),
                               p50_us: Math.round(percentile(50)), p99_us: Math.round(percentile(99)) }));
  process.exit(0);
}
for (let i = 0; i < conns; i++) {
  const ws = new WebSocket(url, { perMessageDeflate: false });
  let t0;
  const send = () => { t0 = process.hrtime.bigint(); ws.send(payload, { binary: false }); };
  ws.on('open', () => {
    if (++open === conns) {
      started = process.hrtime.bigint();
      setTimeout(() => { stop = true; setTimeout(finish, 200); }, seconds * 1000);
      for (const f of starters) f();
    }
  });
  const starters = (global.starters = global.starters || []);
  starters.push(send);
  ws.on('message', () => {
    if (stop) return;
    lat.push(Number(process.hrtime.bigint() - t0) / 1000);
    done++;
    send();
  });
  ws.on('error', (e) => { console.error(String(e)); process.exit(1); });
}

// Decrypts "aes128gcm" Web Push bodies with npm http_ece, for
// tests/test_webpush.py.
// stdin: {"privateKey": b64url, "authSecret": b64url, "bodies": [b64url, ...]}
// stdout: JSON list of the plaintexts in base64url (null where decryption failed).
const crypto = require('crypto');
const ece = require('http_ece');

async function main() {
  let input = '';
  for await (const chunk of process.stdin) input += chunk;
  const req = JSON.parse(input);
  const out = req.bodies.map((body) => {
    const ecdh = crypto.createECDH('prime256v1');
    ecdh.setPrivateKey(Buffer.from(req.privateKey, 'base64url'));
    try {
      return ece.decrypt(Buffer.from(body, 'base64url'), {
        version: 'aes128gcm',
        privateKey: ecdh,
        authSecret: req.authSecret,
      }).toString('base64url');
    } catch (e) {
      process.stderr.write(String(e) + '\n');
      return null;
    }
  });
  process.stdout.write(JSON.stringify(out));
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack || e));
  process.exit(1);
});

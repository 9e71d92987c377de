// Signs or verifies one token with npm jose, for tests/test_jwt.py.
// stdin: {"mode":"sign"|"verify","alg":..,"key":..,"token":..,"claims":{..}}
// stdout: the token, or the verified payload as JSON.
const jose = require('jose');

async function key(alg, text, isPrivate) {
  if (alg.startsWith('HS')) return new TextEncoder().encode(text);
  return isPrivate ? jose.importPKCS8(text, alg) : jose.importSPKI(text, alg);
}

async function main() {
  let input = '';
  for await (const chunk of process.stdin) input += chunk;
  const req = JSON.parse(input);
  if (req.mode === 'sign') {
    const token = await new jose.SignJWT(req.claims)
      .setProtectedHeader({ alg: req.alg, typ: 'JWT' })
      .sign(await key(req.alg, req.key, true));
    process.stdout.write(token);
  } else {
    const { payload } = await jose.jwtVerify(req.token, await key(req.alg, req.key, false), {
      algorithms: [req.alg],
    });
    process.stdout.write(JSON.stringify(payload));
  }
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack || e));
  process.exit(1);
});

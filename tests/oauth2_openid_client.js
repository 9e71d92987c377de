// npm openid-client against tools/oauth2server, for tests/test_oauth2server.py:
// an authorization code with PKCE (signing in through the page's form
// fields), client credentials and a refresh. The server's certificate is
// trusted through NODE_EXTRA_CA_CERTS.
// stdin: {"base","client_id","client_secret","redirect","user","password"}
// stdout: {"code":tokens,"client_credentials":tokens,"refreshed":tokens}
const https = require('https');
const { Issuer, generators } = require('openid-client');

function request(url, form) {
  return new Promise((resolve, reject) => {
    const options = form === undefined ? {} : {
      method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    };
    const rq = https.request(url, options, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    rq.on('error', reject);
    rq.end(form === undefined ? undefined : form.toString());
  });
}

async function main() {
  let input = '';
  for await (const chunk of process.stdin) input += chunk;
  const req = JSON.parse(input);
  const issuer = new Issuer({
    issuer: req.base,
    authorization_endpoint: req.base + '/qir/oauth2/auth',
    token_endpoint: req.base + '/qir/oauth2/token',
  });
  const client = new issuer.Client({
    client_id: req.client_id,
    client_secret: req.client_secret,
    redirect_uris: [req.redirect],
    response_types: ['code'],
    token_endpoint_auth_method: 'client_secret_post',
  });
  const verifier = generators.codeVerifier();
  const state = generators.state();
  const pageUrl = client.authorizationUrl({
    scope: 'read', state, code_challenge: generators.codeChallenge(verifier), code_challenge_method: 'S256',
  });
  const page = await request(pageUrl);
  page.url = pageUrl;
  if (page.status !== 200) throw new Error('authorization page: ' + page.status);
  const id = /name="id" value="([0-9a-f]{64})"/.exec(page.body)[1];
  // The page's form posts to the page's own address.
  const signIn = new URLSearchParams({ request_type: 'sign-in', username: req.user, password: req.password, id });
  const redirect = await request(page.url, signIn);
  if (redirect.status !== 302) throw new Error('sign-in: ' + redirect.status);
  const params = client.callbackParams(redirect.headers.location);
  const code = await client.oauthCallback(req.redirect, params, { state, code_verifier: verifier });
  const refreshed = await client.refresh(code.refresh_token);
  if (!refreshed.refresh_token || refreshed.refresh_token === code.refresh_token) throw new Error('refresh token kept');
  const cc = await client.grant({ grant_type: 'client_credentials', scope: 'read' });
  process.stdout.write(JSON.stringify({ code, refreshed, client_credentials: cc }));
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack || e) + '\n');
  process.exit(1);
});

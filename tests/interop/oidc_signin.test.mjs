// The zozi sign-in against a real OpenID provider: discovery of its
// endpoints, a browser sign-in (this script plays the browser and the
// person), a device-code sign-in, and a refresh whose refresh token rotates.
// Usage: node oidc_signin.test.mjs <oidc_driver>
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import Provider from 'oidc-provider';

const driver = process.argv[2];
const CLIENT_ID = '7e5c0a1d-3b9f-4c2e-8d6a-0f4b2c9e1a57';
const SCOPES = ['openid', 'profile', 'email', 'offline_access', 'zozi-cli:access', 'api:access',
  'conversations:read', 'conversations:write', 'workspaces:read', 'workspaces:write'];

// ---- the provider ----------------------------------------------------------------
const server = http.createServer();
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const issuer = `http://127.0.0.1:${server.address().port}`;
const provider = new Provider(issuer, {
  clients: [{
    client_id: CLIENT_ID,
    application_type: 'native',
    token_endpoint_auth_method: 'none',
    grant_types: ['authorization_code', 'refresh_token', 'urn:ietf:params:oauth:grant-type:device_code'],
    response_types: ['code'],
    redirect_uris: ['http://127.0.0.1/callback'],
  }],
  scopes: SCOPES,
  features: { deviceFlow: { enabled: true }, devInteractions: { enabled: false } },
  interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
  issueRefreshToken: async () => true,
  rotateRefreshToken: true,
  findAccount: async (ctx, sub) => ({ accountId: sub, claims: async () => ({ sub }) }),
  ttl: { AccessToken: 3600, Interaction: 600, Session: 600, Grant: 600, RefreshToken: 3600, IdToken: 600, DeviceCode: 600 },
});
provider.proxy = false;
const callback = provider.callback();
// The person: signs in as user-7 and agrees to everything asked.
server.on('request', async (req, res) => {
  if (!req.url.startsWith('/interaction/')) return callback(req, res);
  try {
    const details = await provider.interactionDetails(req, res);
    if (details.prompt.name === 'login') {
      return await provider.interactionFinished(req, res, { login: { accountId: 'user-7' } });
    }
    const grant = details.grantId
      ? await provider.Grant.find(details.grantId)
      : new provider.Grant({ accountId: details.session.accountId, clientId: details.params.client_id });
    grant.addOIDCScope(String(details.params.scope ?? SCOPES.join(' ')));
    const grantId = await grant.save();
    return await provider.interactionFinished(req, res, { consent: { grantId } }, { mergeWithLastSubmission: true });
  } catch (error) {
    res.statusCode = 500;
    res.end(String(error));
  }
});

// ---- a browser with cookies that follows redirects and submits forms --------------
const cookies = new Map();
async function request(url, init = {}) {
  const headers = { ...(init.headers ?? {}) };
  if (cookies.size) headers.cookie = [...cookies].map(([k, v]) => `${k}=${v}`).join('; ');
  const res = await fetch(url, { ...init, headers, redirect: 'manual' });
  for (const line of res.headers.getSetCookie()) {
    const [pair] = line.split(';');
    const at = pair.indexOf('=');
    cookies.set(pair.slice(0, at), pair.slice(at + 1));
  }
  return res;
}
async function follow(url, init) {
  let res = await request(url, init);
  for (let hops = 0; hops < 30; hops += 1) {
    const location = res.headers.get('location');
    if (!location) return { res, url, body: await res.text() };
    url = new URL(location, url).toString();
    res = await request(url);
  }
  throw new Error('too many redirects');
}
// Submits the first form of a page with its hidden fields plus `fields`.
async function submit(page, fields) {
  const form = page.body.match(/<form[^>]*>[\s\S]*?<\/form>/i);
  assert.ok(form, `no form on ${page.url}`);
  const action = (form[0].match(/action="([^"]*)"/i) ?? [, page.url])[1];
  const data = new URLSearchParams();
  for (const input of form[0].matchAll(/<input[^>]*type="hidden"[^>]*>/gi)) {
    const name = input[0].match(/name="([^"]*)"/i)?.[1];
    const value = input[0].match(/value="([^"]*)"/i)?.[1] ?? '';
    if (name) data.set(name, value);
  }
  for (const [k, v] of Object.entries(fields)) data.set(k, v);
  return follow(new URL(action, page.url).toString(), {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: data.toString(),
  });
}

// ---- the program under test --------------------------------------------------------
function run(mode, home, onLine = async () => {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(driver, [mode, issuer, home], { stdio: ['ignore', 'pipe', 'pipe'] });
    const lines = [];
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      lines.push(line);
      onLine(line).catch(reject);
    });
    child.on('exit', (code) => resolve({ code, lines, stderr }));
  });
}
const accessTokenOf = (home) => JSON.parse(readFileSync(path.join(home, 'auth.zozi.json'), 'utf8'));

const home = mkdtempSync(path.join(tmpdir(), 'vesk-oidc-'));
try {
  // Browser sign-in: the authorization address comes from discovery.
  const browser = await run('browser', home, async (line) => {
    if (!line.startsWith('OPEN ')) return;
    const url = new URL(line.slice(5));
    assert.equal(`${url.origin}${url.pathname}`, `${issuer}/auth`);
    assert.equal(url.searchParams.get('code_challenge_method'), 'S256');
    const page = await follow(url.toString());
    assert.equal(page.res.status, 200, page.body);
    assert.match(page.body, /Signed in/);
  });
  assert.equal(browser.code, 0, browser.lines.join('\n') + browser.stderr);
  // Opaque access tokens: the account is the stable id of the token.
  assert.match(browser.lines.at(-1), /^OK oidc [0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  let doc = accessTokenOf(home);
  const first = doc.accounts[doc.active].tokens;
  assert.ok(first.refresh_token);
  assert.equal(first.issuer, issuer);

  // Refresh: the provider rotates the refresh token, and the new one is stored.
  const refreshed = await run('refresh', home);
  assert.equal(refreshed.code, 0, refreshed.lines.join('\n') + refreshed.stderr);
  doc = accessTokenOf(home);
  const second = doc.accounts[doc.active].tokens;
  assert.notEqual(second.refresh_token, first.refresh_token);
  assert.notEqual(second.access_token, first.access_token);
  const again = await run('refresh', home);
  assert.equal(again.code, 0, again.lines.join('\n') + again.stderr);

  // Device code: the person enters the code on the provider's own pages.
  rmSync(path.join(home, 'auth.zozi.json'));
  const device = await run('device', home, async (line) => {
    if (!line.startsWith('CODE ')) return;
    const [, code, address] = line.split(' ');
    assert.equal(address, `${issuer}/device`);
    const entry = await follow(address);
    const confirm = await submit(entry, { user_code: code });
    const done = await submit(confirm, { confirm: 'yes' });
    assert.equal(done.res.status, 200, done.body);
  });
  assert.equal(device.code, 0, device.lines.join('\n') + device.stderr);
  assert.match(device.lines.at(-1), /^OK device-code [0-9a-f-]{36}$/);
  console.log('oidc interop: browser, refresh with rotation, device code: ok');
} finally {
  rmSync(home, { recursive: true, force: true });
  server.close();
}
process.exit(0);

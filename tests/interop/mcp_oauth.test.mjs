// `vesk mcp login` against the MCP SDK's example server with OAuth in strict
// mode (tokens must be issued for that server): metadata discovery, dynamic
// client registration, a browser (a script that follows the redirects), the
// code exchange; the stored token opens the server; `logout` discards it.
// Usage: node mcp_oauth.test.mjs <vesk>
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const vesk = process.argv[2];
// Beside this file, as `npm ci` installed it.
const example = path.join(path.dirname(fileURLToPath(import.meta.url)),
  'node_modules/@modelcontextprotocol/sdk/dist/esm/examples/server/simpleStreamableHttp.js');

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

const mcpPort = await freePort();
const authPort = await freePort();
const child = spawn(process.execPath, [example, '--oauth', '--oauth-strict'], {
  env: { ...process.env, MCP_PORT: String(mcpPort), MCP_AUTH_PORT: String(authPort) },
  stdio: ['ignore', 'pipe', 'inherit'],
});
let output = '';
await new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error(`the example server did not start: ${output}`)), 60_000);
  child.stdout.on('data', (chunk) => {
    output += chunk;
    if (output.includes(`listening on port ${mcpPort}`)) {
      clearTimeout(timer);
      resolve();
    }
  });
  child.on('exit', (code) => reject(new Error(`the example server exited (${code}): ${output}`)));
});

const dir = mkdtempSync(path.join(tmpdir(), 'vesk-mcp-oauth-'));
try {
  const home = path.join(dir, 'home');
  const project = path.join(dir, 'project');
  mkdirSync(home);
  mkdirSync(project);
  const browser = path.join(dir, 'browser.mjs');
  writeFileSync(browser, `#!${process.execPath}\nawait fetch(process.argv[2]);\n`);
  chmodSync(browser, 0o700);

  const run = (args) => {
    const env = { ...process.env, HOME: path.join(dir, 'user'), VESK_HOME: home, BROWSER: browser };
    for (const name of ['VESK_LOG', 'VESK_PROVIDER', 'VESK_MODEL']) delete env[name];
    const result = spawnSync(vesk, ['mcp', ...args], { cwd: project, env, encoding: 'utf8', timeout: 120_000 });
    return { status: result.status, out: result.stdout, err: result.stderr };
  };

  const url = `http://localhost:${mcpPort}/mcp`;
  const added = run(['add', '--transport', 'http', 'example', url, '--no-login']);
  assert.equal(added.status, 0, added.err);

  const login = run(['login', 'example']);
  assert.equal(login.status, 0, login.out + login.err);
  assert.match(login.out, /signed in to `example`\n/);

  const mcpDir = path.join(home, 'mcp');
  const documents = readdirSync(mcpDir).filter((name) => name.startsWith('auth.example-') && name.endsWith('.json'));
  assert.equal(documents.length, 1);
  const documentPath = path.join(mcpDir, documents[0]);
  assert.equal(statSync(documentPath).mode & 0o777, 0o600);
  assert.equal(statSync(path.join(mcpDir, 'clients.json')).mode & 0o777, 0o600);

  // The token opens the server, which accepts only tokens minted for it.
  const document = JSON.parse(readFileSync(documentPath, 'utf8'));
  const token = Object.values(document.accounts)[0].tokens.access_token;
  const initialize = (bearer) => fetch(url, {
    method: 'POST',
    headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream',
      ...(bearer ? { authorization: `Bearer ${bearer}` } : {}) },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize',
      params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'interop', version: '1' } } }),
  });
  assert.equal((await initialize(null)).status, 401);
  assert.equal((await initialize(token)).status, 200);

  const logout = run(['logout', 'example']);
  assert.equal(logout.status, 0, logout.err);
  assert.equal(logout.out, 'discarded the token for `example`\n');
  assert.equal(existsSync(documentPath), false);
  assert.ok(existsSync(path.join(mcpDir, 'clients.json')), 'the client registration stays');
  console.log('mcp oauth interop: ok');
} finally {
  child.kill('SIGTERM');
  rmSync(dir, { recursive: true, force: true });
}

// The public MCP example servers ("everything" and "filesystem") serve tools
// to `vesk exec`, whose model is the scripted vendor: an echo of non-ASCII
// text, an image, the server's environment (a `${VAR}` expanded) and a file
// read. The "everything" server runs over stdio, over streamable HTTP and
// over the older HTTP+SSE transport on loopback; the filesystem server over
// stdio. Each run's rollout must hold the four results, and no server process
// vesk started may remain.
//
//   node mcp_servers.test.mjs <vesk binary> <scripted vendor binary>
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const [vesk, vendorBinary] = process.argv.slice(2);
const here = dirname(fileURLToPath(import.meta.url));
const everything = join(here, "node_modules/@modelcontextprotocol/server-everything/dist/index.js");
const filesystem = join(here, "node_modules/@modelcontextprotocol/server-filesystem/dist/index.js");

const dir = mkdtempSync(join(tmpdir(), "vesk-mcp-interop-"));
const home = join(dir, "home");
const project = join(dir, "project");
mkdirSync(home);
mkdirSync(project);
execFileSync("git", ["init", "-q", project]);
const note = join(project, "note.txt");
writeFileSync(note, "Notiz: Grüße aus der Datei ✓\n");

const transports = ["stdio", "streamableHttp", "sse"];
const vendor = spawn(vendorBinary, ["mcp", note, String(transports.length)], { stdio: ["pipe", "pipe", "inherit"] });
const vendorLines = createInterface({ input: vendor.stdout })[Symbol.asyncIterator]();
const baseUrl = (await vendorLines.next()).value;

writeFileSync(
  join(home, "config.toml"),
  `provider = "x"\nmodel = "test-model"\napproval_policy = "never"\nsandbox_mode = "danger_full_access"\n\n` +
    `[providers.x]\nbase_url = "${baseUrl}/v1"\nwire = "chat_completions"\n`,
);

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Starts the "everything" server on its own for a remote transport and waits
// until it listens.
async function startRemote(kind) {
  const port = await freePort();
  const child = spawn(process.execPath, [everything, kind], {
    env: { ...process.env, PORT: String(port), INTEROP_WORD: "remote-word" },
    stdio: ["ignore", "ignore", "pipe"],
  });
  const lines = createInterface({ input: child.stderr });
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the ${kind} server did not start`)), 60000);
    lines.on("line", (line) => {
      if (/listening|running/i.test(line)) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.once("exit", (code) => reject(new Error(`the ${kind} server ended with ${code}`)));
  });
  const url = kind === "sse" ? `http://127.0.0.1:${port}/sse` : `http://127.0.0.1:${port}/mcp`;
  return { child, url };
}

function runExec(prompt) {
  const env = { ...process.env, HOME: join(dir, "user"), VESK_HOME: home, VESK_CREDENTIAL_STORE: "file" };
  for (const name of ["VESK_LOG", "VESK_PROVIDER", "VESK_MODEL", "XAI_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY"]) {
    delete env[name];
  }
  env.VESK_INTEROP_WORD = "world";
  return new Promise((resolve) => {
    const child = spawn(vesk, ["exec", prompt], { cwd: project, env, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (err += d));
    child.on("exit", (code) => resolve({ code, out, err }));
  });
}

function rollouts() {
  const found = [];
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const path = join(d, name);
      if (statSync(path).isDirectory()) walk(path);
      else if (name === "rollout.jsonl") found.push(path);
    }
  };
  walk(join(home, "sessions"));
  return found;
}

// Processes still running one of the example servers from this test's packages.
function serverProcesses() {
  const left = [];
  for (const pid of readdirSync("/proc")) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const cmdline = readFileSync(`/proc/${pid}/cmdline`, "utf8");
      const state = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1]?.[0];
      if (state !== "Z" && (cmdline.includes(everything) || cmdline.includes(filesystem))) left.push(pid);
    } catch {
      // gone meanwhile
    }
  }
  return left;
}

async function noneLeft() {
  for (let i = 0; i < 100 && serverProcesses().length > 0; ++i) await new Promise((r) => setTimeout(r, 100));
  return serverProcesses();
}

const remotes = [];
try {
  const seen = new Set();
  for (const kind of transports) {
    let remote;
    let everythingServer;
    if (kind === "stdio") {
      everythingServer = { command: process.execPath, args: [everything, "stdio"], env: { INTEROP_WORD: "hello-${VESK_INTEROP_WORD}" } };
    } else {
      remote = await startRemote(kind);
      remotes.push(remote.child);
      everythingServer = { type: kind === "sse" ? "sse" : "http", url: remote.url };
    }
    writeFileSync(
      join(home, ".mcp.json"),
      JSON.stringify({
        mcpServers: {
          everything: everythingServer,
          files: { command: process.execPath, args: [filesystem, project] },
        },
      }),
    );
    const run = await runExec(`Use the tools (${kind}).`);
    assert.equal(run.code, 0, `${kind}: ${run.err}`);
    assert.equal(run.out, "All four answered.\n", kind);

    const fresh = rollouts().filter((p) => !seen.has(p));
    assert.equal(fresh.length, 1, kind);
    seen.add(fresh[0]);
    const rollout = readFileSync(fresh[0], "utf8");
    assert.ok(rollout.includes("grüße ✓ 日本"), `${kind}: the echo`);
    // The model is told an image came; the rollout may keep the image itself.
    assert.ok(rollout.includes("image/png") || rollout.includes("[image content omitted]"), `${kind}: the image`);
    assert.ok(rollout.includes(kind === "stdio" ? "hello-world" : "remote-word"), `${kind}: the environment`);
    assert.ok(rollout.includes("Grüße aus der Datei ✓"), `${kind}: the file`);

    if (remote) {
      remote.child.kill();
      await new Promise((r) => remote.child.once("exit", r));
    }
    assert.deepEqual(await noneLeft(), [], `${kind}: no server process remains`);
  }
  vendor.stdin.end();
  const bodies = [];
  for await (const line of vendorLines) bodies.push(JSON.parse(line));
  assert.equal(bodies.length, 2 * transports.length);
  console.log("mcp interop: ok");
} finally {
  for (const child of remotes) child.kill("SIGKILL");
  vendor.kill();
  rmSync(dir, { recursive: true, force: true });
}

// The public ACP TypeScript SDK's client drives the built `vesk agent stdio`
// (protocol version 1) against the scripted vendor server: a plugin's
// command announced to the editor, a write allowed through a permission
// request, a cancelled prompt, the session list, a second process that
// loads the session and continues it, and a third that is refused it while
// the second holds it. Then sessions whose MCP servers fail to start, in
// both protocol versions: what vesk tells of them never joins the model's
// reply (version 2 is checked with the SDK's own version-2 update guards).
//
//   node acp_client.test.mjs <vesk binary> <scripted vendor binary>
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { Readable, Writable } from "node:stream";

import { client, methods, ndJsonStream } from "@agentclientprotocol/sdk";
import { SessionUpdate as SessionUpdateV2 } from "@agentclientprotocol/sdk/experimental/v2";

const [vesk, vendorBinary] = process.argv.slice(2);
const dir = mkdtempSync(join(tmpdir(), "vesk-interop-"));
const home = join(dir, "home");
const project = join(dir, "project");
mkdirSync(home);
mkdirSync(project);
execFileSync("git", ["init", "-q", project]);
// A project plugin with one command, which the interface's /help lists too.
mkdirSync(join(project, ".vesk/plugins/team/commands"), { recursive: true });
writeFileSync(
  join(project, ".vesk/plugins/team/commands/review.md"),
  "---\ndescription: Review the staged change\n---\nReview the staged change.\n",
);

const vendor = spawn(vendorBinary, [], { stdio: ["pipe", "pipe", "inherit"] });
const vendorLines = createInterface({ input: vendor.stdout });
const vendorIterator = vendorLines[Symbol.asyncIterator]();
const baseUrl = (await vendorIterator.next()).value;

writeFileSync(
  join(home, "config.toml"),
  `provider = "x"\nmodel = "test-model"\napproval_policy = "on_request"\nsandbox_mode = "danger_full_access"\n\n` +
    `[providers.x]\nbase_url = "${baseUrl}/v1"\nwire = "chat_completions"\n`,
);

function startAgent() {
  const env = { ...process.env, HOME: join(dir, "user"), VESK_HOME: home, VESK_CREDENTIAL_STORE: "file" };
  for (const name of ["VESK_LOG", "VESK_PROVIDER", "VESK_MODEL", "XAI_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY"]) {
    delete env[name];
  }
  const child = spawn(vesk, ["agent", "stdio"], { cwd: project, env, stdio: ["pipe", "pipe", "inherit"] });
  const stream = ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
  return { child, stream };
}

function exited(child) {
  return new Promise((resolve) => child.on("exit", (code) => resolve(code)));
}

const updates = [];
const permissionRequests = [];

function editorClient() {
  return client({ name: "vesk-interop" })
    .onNotification(methods.client.session.update, ({ params }) => {
      updates.push(params);
    })
    .onRequest(methods.client.session.requestPermission, ({ params }) => {
      permissionRequests.push(params);
      return { outcome: { outcome: "selected", optionId: "allow" } };
    });
}

let sessionId;
try {
  // First process: a write, a cancelled prompt, the list.
  {
    const { child, stream } = startAgent();
    const done = exited(child);
    await editorClient().connectWith(stream, async (ctx) => {
      const init = await ctx.request(methods.agent.initialize, { protocolVersion: 1, clientCapabilities: {} });
      assert.equal(init.protocolVersion, 1);
      assert.equal(init.agentInfo.name, "vesk");

      const opened = await ctx.request(methods.agent.session.new, { cwd: project, mcpServers: [] });
      sessionId = opened.sessionId;
      assert.ok(opened.configOptions.some((o) => o.id === "approval_policy"));
      // Announced before the answer that opened the session.
      const announced = updates.filter((u) => u.update.sessionUpdate === "available_commands_update");
      assert.equal(announced.length, 1);
      assert.equal(announced[0].sessionId, sessionId);
      assert.deepEqual(announced[0].update.availableCommands, [
        { name: "review", description: "Review the staged change" },
      ]);

      const wrote = await ctx.request(methods.agent.session.prompt, {
        sessionId,
        prompt: [{ type: "text", text: "Write a greeting to hello.txt" }],
      });
      assert.equal(wrote.stopReason, "end_turn");
      assert.equal(readFileSync(join(project, "hello.txt"), "utf8"), "hello from the model\n");
      const call = updates.find((u) => u.update.sessionUpdate === "tool_call");
      assert.ok(call, "a tool_call update");
      assert.equal(call.update.kind, "edit");
      assert.deepEqual(call.update.locations, [{ path: join(project, "hello.txt") }]);
      assert.equal(permissionRequests.length, 1);
      assert.deepEqual(
        permissionRequests[0].options.map((o) => [o.optionId, o.name, o.kind]),
        [
          ["allow", "Allow once", "allow_once"],
          ["allow-always", "Allow for the rest of this session", "allow_always"],
          ["deny", "Deny", "reject_once"],
        ],
      );

      const before = updates.length;
      const cancelled = ctx.request(methods.agent.session.prompt, {
        sessionId,
        prompt: [{ type: "text", text: "Count to a million" }],
      });
      while (!updates.slice(before).some((u) => u.update.sessionUpdate === "agent_message_chunk")) {
        await new Promise((r) => setTimeout(r, 10));
      }
      const cancelledAt = Date.now();
      await ctx.notify(methods.agent.session.cancel, { sessionId });
      assert.equal((await cancelled).stopReason, "cancelled");
      assert.ok(Date.now() - cancelledAt < 1000, "the cancelled prompt answers within a second");

      const listed = await ctx.request(methods.agent.session.list, { cwd: project });
      assert.deepEqual(
        listed.sessions.map((s) => s.sessionId),
        [sessionId],
      );
      child.stdin.end();
    });
    assert.equal(await done, 0);
  }

  // Second process: load, replay, continue.
  {
    updates.length = 0;
    const { child, stream } = startAgent();
    const done = exited(child);
    await editorClient().connectWith(stream, async (ctx) => {
      await ctx.request(methods.agent.initialize, { protocolVersion: 1, clientCapabilities: {} });
      await ctx.request(methods.agent.session.load, { sessionId, cwd: project, mcpServers: [] });
      const replayed = updates.map((u) => [u.update.sessionUpdate, u.update.content?.text]);
      assert.deepEqual(replayed.slice(0, 3), [
        ["available_commands_update", undefined],
        ["user_message_chunk", "Write a greeting to hello.txt"],
        ["agent_message_chunk", "I wrote hello.txt."],
      ]);
      const next = await ctx.request(methods.agent.session.prompt, {
        sessionId,
        prompt: [{ type: "text", text: "Are you there?" }],
      });
      assert.equal(next.stopReason, "end_turn");

      // A third process cannot write the session this one holds, and the
      // editor is told so in words it can show.
      const other = startAgent();
      const otherDone = exited(other.child);
      await editorClient().connectWith(other.stream, async (otherCtx) => {
        await otherCtx.request(methods.agent.initialize, { protocolVersion: 1, clientCapabilities: {} });
        await assert.rejects(
          otherCtx.request(methods.agent.session.load, { sessionId, cwd: project, mcpServers: [] }),
          (error) => {
            assert.equal(error.code, -32603);
            assert.equal(error.message, "Internal error");
            assert.match(error.data, /the session is being written by another process/);
            return true;
          },
        );
        other.child.stdin.end();
      });
      assert.equal(await otherDone, 0);
      child.stdin.end();
    });
    assert.equal(await done, 0);
  }

  // Sessions whose MCP servers fail to start, one at once and one after a
  // while: vesk tells the person, apart from the model's reply.
  const failingServers = [
    { name: "failing", command: "sh", args: ["-c", "echo 'cannot open database' >&2; exit 3"], env: [] },
    { name: "slow", command: "sh", args: ["-c", "sleep 3; exit 4"], env: [] },
  ];
  const reply = "Here is my answer.";
  const failedNotice = /^MCP server `failing` .*exited with status 3; its standard error ended with:$/;

  // Version 1, an editor that presents notices: the protocol's notice.
  {
    updates.length = 0;
    const { child, stream } = startAgent();
    const done = exited(child);
    await editorClient().connectWith(stream, async (ctx) => {
      await ctx.request(methods.agent.initialize, {
        protocolVersion: 1,
        clientCapabilities: { session: { notices: {} } },
      });
      const opened = await ctx.request(methods.agent.session.new, { cwd: project, mcpServers: failingServers });
      const answered = await ctx.request(methods.agent.session.prompt, {
        sessionId: opened.sessionId,
        prompt: [{ type: "text", text: "Answer me" }],
      });
      assert.equal(answered.stopReason, "end_turn");
      const turn = updates.filter((u) => u.sessionId === opened.sessionId).map((u) => u.update);
      // What the SDK's own `readText` gathers as the reply: the model's words alone.
      const said = turn.filter((u) => u.sessionUpdate === "agent_message_chunk").map((u) => u.content.text);
      assert.equal(said.join(""), reply);
      const notices = turn.filter((u) => u.sessionUpdate === "notice");
      assert.ok(notices.every((n) => n.severity === "warning"), JSON.stringify(notices));
      assert.ok(notices.some((n) => /^waiting for MCP: .*slow/.test(n.title)), JSON.stringify(notices));
      const failed = notices.find((n) => failedNotice.test(n.title));
      assert.ok(failed, JSON.stringify(notices));
      assert.equal(failed.description, "  cannot open database");
      assert.ok(notices.some((n) => /^MCP server `slow` .*exited with status 4/.test(n.title)), JSON.stringify(notices));
      child.stdin.end();
    });
    assert.equal(await done, 0);
  }

  // Version 1, an editor that does not present notices: messages of vesk's
  // own, apart from the reply's by their message ids.
  {
    updates.length = 0;
    const { child, stream } = startAgent();
    const done = exited(child);
    await editorClient().connectWith(stream, async (ctx) => {
      await ctx.request(methods.agent.initialize, { protocolVersion: 1, clientCapabilities: {} });
      const opened = await ctx.request(methods.agent.session.new, { cwd: project, mcpServers: failingServers });
      await ctx.request(methods.agent.session.prompt, {
        sessionId: opened.sessionId,
        prompt: [{ type: "text", text: "Answer me" }],
      });
      const messages = new Map();
      for (const { update } of updates) {
        if (update.sessionUpdate !== "agent_message_chunk") continue;
        assert.ok(update.messageId, JSON.stringify(update));
        messages.set(update.messageId, (messages.get(update.messageId) ?? "") + update.content.text);
      }
      assert.equal(messages.get("1-agent"), reply);
      const told = [...messages].filter(([id]) => id !== "1-agent").map(([, text]) => text);
      assert.ok(told.length >= 3, JSON.stringify(told));
      assert.ok(told.every((text) => text.startsWith("vesk: ")), JSON.stringify(told));
      assert.ok(told.some((text) => text.includes("`failing`") && text.includes("cannot open database")));
      child.stdin.end();
    });
    assert.equal(await done, 0);
  }

  // Version 2: the protocol's notice, needing no capability. The SDK's
  // version-2 client expects a draft newer than the one vesk speaks, so the
  // messages go by hand and each update is checked by the SDK's guards.
  {
    const { child } = startAgent();
    const done = exited(child);
    const received = [];
    const lines = createInterface({ input: child.stdout });
    lines.on("line", (line) => received.push(JSON.parse(line)));
    const ask = async (id, method, params) => {
      child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id, method, params }) + "\n");
      for (;;) {
        const answer = received.find((m) => m.id === id && !m.method);
        if (answer) return answer;
        await new Promise((r) => setTimeout(r, 10));
      }
    };
    assert.equal((await ask(1, "initialize", { protocolVersion: 2 })).result.protocolVersion, 2);
    const opened = (await ask(2, "session/new", { cwd: project, mcpServers: failingServers })).result;
    const answered = await ask(3, "session/prompt", {
      sessionId: opened.sessionId,
      prompt: [{ type: "text", text: "Answer me" }],
    });
    assert.deepEqual(answered.result, {});
    const turn = received.filter((m) => m.method === "session/update").map((m) => m.params.update);
    const chunks = turn.filter((u) => u.sessionUpdate === "agent_message_chunk");
    assert.ok(chunks.every((u) => SessionUpdateV2.isAgentMessageChunk(u)), JSON.stringify(chunks));
    assert.equal(chunks.map((u) => u.content.text).join(""), reply);
    const notices = turn.filter((u) => u.sessionUpdate === "notice");
    assert.ok(notices.length >= 3, JSON.stringify(turn));
    assert.ok(notices.every((u) => SessionUpdateV2.isNotice(u)), JSON.stringify(notices));
    assert.ok(notices.some((n) => failedNotice.test(n.title) && n.description === "  cannot open database"));
    child.stdin.end();
    assert.equal(await done, 0);
  }

  vendor.stdin.end();
  const bodies = [];
  for await (const line of vendorLines) bodies.push(JSON.parse(line));
  assert.equal(bodies.length, 7);
  assert.ok(bodies[3].includes("I wrote hello.txt."), "the loaded session's request carries the earlier turn");
  console.log(
    "ok: the ACP SDK client drove vesk agent stdio through commands, write, cancel, list and load, " +
      "and vesk's notices stayed apart from the replies",
  );
} finally {
  vendor.kill();
  rmSync(dir, { recursive: true, force: true });
}

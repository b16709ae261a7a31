// The MCP SDK's own client calls the "everything" example server's echo tool
// over stdio, one call after another, for the MCP benchmark to compare with.
// Prints one JSON line: the calls, their total time and per-call quantiles.
//
//   node mcp_echo_bench.mjs <calls>
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const calls = Number(process.argv[2] ?? 1000);
const here = dirname(fileURLToPath(import.meta.url));
const everything = join(here, "node_modules/@modelcontextprotocol/server-everything/dist/index.js");

const client = new Client({ name: "echo-bench", version: "1" });
await client.connect(new StdioClientTransport({ command: process.execPath, args: [everything, "stdio"], stderr: "ignore" }));
const message = "grüße ✓ 日本";
for (let i = 0; i < 20; ++i) await client.callTool({ name: "echo", arguments: { message } });

const each = [];
const start = process.hrtime.bigint();
for (let i = 0; i < calls; ++i) {
  const t = process.hrtime.bigint();
  const result = await client.callTool({ name: "echo", arguments: { message } });
  each.push(Number(process.hrtime.bigint() - t) / 1000);
  if (!JSON.stringify(result.content).includes(message)) throw new Error("the echo lost its text");
}
const totalMs = Number(process.hrtime.bigint() - start) / 1e6;
each.sort((a, b) => a - b);
const at = (q) => each[Math.min(each.length - 1, Math.floor(q * each.length))];
console.log(JSON.stringify({ calls, total_ms: totalMs, median_us: at(0.5), p99_us: at(0.99) }));
await client.close();

// The yardstick: a minimal MCP server written the usual way with the official
// TypeScript SDK, exposing a tool equivalent to list_install_profiles (same
// name, annotations, YAML text and structured document) and a slow one that
// waits for a shell command, like run_shell. It is given every
// advantage: the answer is built once at start, not per call, and HTTP answers
// are plain JSON rather than event streams.
//
//   node server.mjs --transport stdio
//   node server.mjs --transport http [--host 127.0.0.1] [--port 0]
// Over HTTP it logs "Listening on http://<host>:<port>" on standard error.
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import http from 'node:http';

import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';
import { z } from 'zod';

const PROFILES = [
  ['full', 'Everything: metadata (onec+RAG), live-db (querydb), syntax help.', ['onec', 'querydb', 'syntax'], true,
    'Heaviest: pulls torch + embedding models. Needs the most disk/RAM.'],
  ['metadata', 'Read-only knowledge: config metadata (onec+RAG) + syntax help. No live DB / COM.', ['onec', 'syntax'],
    true, 'No querydb, so no pywin32/COM and no infobase credentials needed.'],
  ['lite', 'Metadata (onec, RAG off) + live-db (querydb). No runtime model download.', ['onec', 'querydb'], false,
    'onec runs with rag=false \u2014 no ~1.5 GB model fetch at runtime; best for closed networks.'],
  ['live-db', 'Live-database queries only (querydb).', ['querydb'], true,
    'Smallest MCP footprint; Windows + matching-bitness Python for COM.'],
];

const DOCUMENT = { status: 'ok', count: PROFILES.length, profiles: {} };
let TEXT = `status: ok\ncount: ${PROFILES.length}\nprofiles:\n`;
for (const [name, description, servers, rag, note] of PROFILES) {
  const components = [...servers, 'connector'];
  DOCUMENT.profiles[name] = { name, description, components, rag, note };
  TEXT += `  ${name}:\n    name: ${name}\n    description: '${description}'\n    components:\n`;
  TEXT += components.map((c) => `    - ${c}\n`).join('');
  TEXT += `    rag: ${rag}\n    note: '${note}'\n`;
}

function makeServer() {
  const server = new McpServer({ name: 'sdk-peer', version: '1.0.0' });
  server.registerTool(
    'list_install_profiles',
    {
      description: 'List the available install profiles and what each contains.',
      annotations: { readOnlyHint: true, destructiveHint: false, idempotentHint: true, openWorldHint: false },
    },
    async () => ({ content: [{ type: 'text', text: TEXT }], structuredContent: DOCUMENT }),
  );
  // The counterpart of run_shell with execute=true: a child process that the
  // call waits for, the slow call of the benchmark.
  server.registerTool(
    'run_shell',
    {
      description: 'Run a shell command and wait for it.',
      inputSchema: { command: z.string(), execute: z.boolean().optional(), timeout: z.number().int().optional() },
    },
    async ({ command }) => {
      const code = await new Promise((resolve) => {
        spawn('/bin/sh', ['-c', command], { stdio: 'ignore' }).on('exit', (c) => resolve(c ?? -1));
      });
      const document = { status: 'ok', command, returncode: code, success: code === 0 };
      return { content: [{ type: 'text', text: `status: ok\ncommand: ${command}\nreturncode: ${code}\n` }],
        structuredContent: document };
    },
  );
  return server;
}

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const transport = option('--transport', 'stdio');
if (transport === 'stdio') {
  await makeServer().connect(new StdioServerTransport());
} else if (transport === 'http') {
  const host = option('--host', '127.0.0.1');
  const port = Number(option('--port', '0'));
  const sessions = new Map();

  const httpServer = http.createServer(async (req, res) => {
    try {
      if (!req.url.startsWith('/mcp')) {
        res.writeHead(404).end();
        return;
      }
      let body;
      if (req.method === 'POST') {
        const chunks = [];
        for await (const c of req) chunks.push(c);
        body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      }
      const id = req.headers['mcp-session-id'];
      let t = id ? sessions.get(id) : undefined;
      if (!t && !id && req.method === 'POST' && isInitializeRequest(body)) {
        t = new StreamableHTTPServerTransport({
          sessionIdGenerator: () => randomUUID(),
          enableJsonResponse: true,
          onsessioninitialized: (sid) => sessions.set(sid, t),
        });
        t.onclose = () => t.sessionId && sessions.delete(t.sessionId);
        await makeServer().connect(t);
      }
      if (!t) {
        res.writeHead(id ? 404 : 400).end();
        return;
      }
      await t.handleRequest(req, res, body);
    } catch (e) {
      if (!res.headersSent) res.writeHead(500).end(String(e));
    }
  });
  httpServer.listen(port, host, () => {
    const a = httpServer.address();
    process.stderr.write(`Listening on http://${host}:${a.port}\n`);
  });
  const stop = () => httpServer.close(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
} else {
  process.stderr.write(`unknown transport ${transport}\n`);
  process.exit(2);
}

// Starting the real mcp-quorvel binary on a throw-away stack root and
// connecting the official MCP client to it over each transport. Every wait is
// bounded, so a hung server fails the test instead of stalling the run.
import { spawn } from 'node:child_process';
import { mkdtempSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { SSEClientTransport } from '@modelcontextprotocol/sdk/client/sse.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

export const WAIT_MS = 10_000;

// Polls until check() holds; standard error arrives on its own pipe, with no
// ordering against the answers on the other channel.
export async function eventually(check, what, ms = WAIT_MS) {
  const until = Date.now() + ms;
  while (!check()) {
    if (Date.now() > until) throw new Error(`timed out after ${ms} ms: ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

export function binary() {
  const bin = process.env.QUORVEL_BIN;
  if (!bin) throw new Error('QUORVEL_BIN must name the mcp-quorvel binary (CTest sets it)');
  return bin;
}

export function withTimeout(promise, ms, what) {
  let timer;
  const expiry = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  return Promise.race([promise, expiry]).finally(() => clearTimeout(timer));
}

// A fresh directory holding the stack root. The server is started from the
// directory with a relative --stack-root, so the instructions must show the
// path the server resolved, not what it was given.
export function freshStack() {
  const base = realpathSync(mkdtempSync(path.join(tmpdir(), 'quorvel-e2e-')));
  return {
    base,
    root: path.join(base, 'stack'),
    relative: 'stack',
    remove: () => rmSync(base, { recursive: true, force: true }),
  };
}

// The server over HTTP on a port the kernel picks; the port is read from its
// "Listening on http://..." log line.
export async function startHttpServer(stack, extraArgs = []) {
  const child = spawn(
    binary(),
    ['--stack-root', stack.relative, '--transport', 'sse', '--host', '127.0.0.1', '--port', '0', ...extraArgs],
    { cwd: stack.base, stdio: ['ignore', 'pipe', 'pipe'] },
  );
  let stderr = '';
  let stdout = '';
  child.stdout.setEncoding('utf8').on('data', (s) => { stdout += s; });
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => resolve({ code, signal }));
  });
  const listening = new Promise((resolve, reject) => {
    child.stderr.setEncoding('utf8').on('data', (s) => {
      stderr += s;
      const m = /Listening on (http:\/\/[^\s]+)/.exec(stderr);
      if (m) resolve(new URL(m[1]));
    });
    child.on('error', reject);
    exited.then(({ code, signal }) =>
      reject(new Error(`server exited (code ${code}, signal ${signal}) before listening:\n${stderr}`)));
  });
  let url;
  try {
    url = await withTimeout(listening, WAIT_MS, 'the server to log its listening address');
  } catch (e) {
    child.kill('SIGKILL');
    throw e;
  }
  return {
    url,
    origin: url.origin,
    child,
    stderr: () => stderr,
    stdout: () => stdout,
    exited,
    // SIGTERM is the service manager's Ctrl+C: the server must end its open
    // streams and exit on its own. SIGKILL is only the last resort so that a
    // failing test never leaves a server behind.
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return exited;
      child.kill('SIGTERM');
      try {
        return await withTimeout(exited, WAIT_MS, 'the server to exit after SIGTERM');
      } catch (e) {
        child.kill('SIGKILL');
        await exited;
        throw e;
      }
    },
    kill() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      return exited;
    },
  };
}

// One connected SDK client. kind is 'stdio', 'sse' or 'streamable'. For the
// HTTP kinds, server is what startHttpServer returned.
export async function connectClient(kind, { stack, server }) {
  const client = new Client({ name: 'quorvel-e2e', version: '1.0.0' });
  const errors = [];
  client.onerror = (e) => errors.push(e);
  let transport;
  let stderr = '';
  if (kind === 'stdio') {
    transport = new StdioClientTransport({
      command: binary(),
      args: ['--stack-root', stack.relative, '--transport', 'stdio'],
      cwd: stack.base,
      stderr: 'pipe',
    });
    transport.stderr.setEncoding('utf8').on('data', (s) => { stderr += s; });
  } else if (kind === 'sse') {
    transport = new SSEClientTransport(new URL('/sse', server.url));
  } else if (kind === 'streamable') {
    transport = new StreamableHTTPClientTransport(new URL('/mcp', server.url));
  } else {
    throw new Error(`unknown transport ${kind}`);
  }
  // The client keeps the negotiated protocol version to itself; read it off
  // the initialize answer on its way in.
  let negotiated;
  const start = transport.start.bind(transport);
  transport.start = async () => {
    const deliver = transport.onmessage;
    transport.onmessage = (message, extra) => {
      if (negotiated === undefined && message?.result?.protocolVersion) negotiated = message.result.protocolVersion;
      deliver?.(message, extra);
    };
    return start();
  };
  await withTimeout(client.connect(transport, { timeout: WAIT_MS }), WAIT_MS + 1000, `connect over ${kind}`);
  return {
    client,
    transport,
    errors,
    negotiated: () => negotiated,
    stderr: () => (server ? server.stderr() : stderr),
    close: () => withTimeout(client.close(), WAIT_MS, `close the ${kind} client`),
  };
}

export const opts = { timeout: WAIT_MS };

// A raw JSON-RPC exchange over Streamable HTTP, for what the SDK client does
// not let us choose (protocol version, headers). Answers may come as JSON or
// as an SSE stream of one message.
export async function rawPost(url, body, headers = {}) {
  const res = await withTimeout(
    fetch(url, {
      method: 'POST',
      headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream', ...headers },
      body: typeof body === 'string' ? body : JSON.stringify(body),
    }),
    WAIT_MS,
    `POST ${url}`,
  );
  const text = await withTimeout(res.text(), WAIT_MS, `body of POST ${url}`);
  let message = null;
  const type = res.headers.get('content-type') ?? '';
  if (type.startsWith('application/json') && text) {
    message = JSON.parse(text);
  } else if (type.startsWith('text/event-stream')) {
    const data = text.split('\n').filter((l) => l.startsWith('data:')).map((l) => l.slice(5).trim());
    if (data.length) message = JSON.parse(data[data.length - 1]);
  }
  return { status: res.status, headers: res.headers, text, message };
}

// A server started with an HTTP token, spoken to by the official client over
// both HTTP transports: with the token in its requests it lists and calls
// tools; without it, or with another token, it is turned away at the door.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { SSEClientTransport } from '@modelcontextprotocol/sdk/client/sse.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { freshStack, rawPost, startHttpServer, WAIT_MS, withTimeout } from './lib/harness.mjs';

const TOKEN = 'e2e-token-5b8c1d';

// A transport of the given kind whose every request carries `authorization`
// (the SSE stream's GET included), or none when it is undefined.
function transport(kind, url, authorization) {
  const headers = authorization ? { authorization } : {};
  if (kind === 'streamable') return new StreamableHTTPClientTransport(new URL('/mcp', url), { requestInit: { headers } });
  return new SSEClientTransport(new URL('/sse', url), {
    requestInit: { headers },
    eventSourceInit: { fetch: (input, init) => fetch(input, { ...init, headers: { ...init?.headers, ...headers } }) },
  });
}

async function connect(kind, url, authorization) {
  const client = new Client({ name: 'quorvel-e2e-token', version: '1.0.0' });
  await withTimeout(client.connect(transport(kind, url, authorization), { timeout: WAIT_MS }), WAIT_MS + 1000,
    `connect over ${kind}`);
  return client;
}

describe('a server with an HTTP token', () => {
  let stack;
  let server;
  before(async () => {
    stack = freshStack();
    process.env.MCP_QUORVEL_HTTP_TOKEN = TOKEN;
    try {
      server = await startHttpServer(stack);
    } finally {
      delete process.env.MCP_QUORVEL_HTTP_TOKEN;
    }
  });
  after(async () => {
    await server?.kill();
    stack?.remove();
  });

  for (const kind of ['streamable', 'sse']) {
    it(`serves the official client over ${kind} when it sends the token`, async () => {
      const client = await connect(kind, server.url, `Bearer ${TOKEN}`);
      try {
        const { tools } = await client.listTools();
        assert.ok(tools.some((t) => t.name === 'list_install_profiles'));
        const result = await client.callTool({ name: 'list_install_profiles', arguments: {} });
        assert.equal(result.isError ?? false, false);
        assert.equal(result.structuredContent.count, 4);
      } finally {
        await client.close();
      }
    });

    it(`turns the official client away over ${kind} without the token or with another one`, async () => {
      for (const authorization of [undefined, 'Bearer not-the-token', TOKEN]) {
        await assert.rejects(connect(kind, server.url, authorization), `${kind}, authorization ${authorization}`);
      }
    });
  }

  it('answers 401 with a Bearer challenge, and never repeats the token', async () => {
    const res = await rawPost(new URL('/mcp', server.url), { jsonrpc: '2.0', id: 1, method: 'ping' },
      { authorization: 'Bearer wrong' });
    assert.equal(res.status, 401, res.text);
    assert.match(res.headers.get('www-authenticate') ?? '', /^Bearer/);
    assert.ok(!res.text.includes(TOKEN));
    assert.ok(!server.stderr().includes(TOKEN), 'the token reached the log');
  });
});

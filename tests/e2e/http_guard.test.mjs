// What the HTTP endpoints must refuse, spoken to directly: a browser page on
// another origin (DNS rebinding), unknown sessions, and arguments that do not
// match, for a client that negotiated a revision before 2025-11-25.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { freshStack, rawPost, startHttpServer, WAIT_MS, withTimeout } from './lib/harness.mjs';

const initialize = (version) => ({
  jsonrpc: '2.0',
  id: 1,
  method: 'initialize',
  params: { protocolVersion: version, capabilities: {}, clientInfo: { name: 'raw', version: '0' } },
});

describe('the HTTP endpoints', () => {
  let stack;
  let server;
  before(async () => {
    stack = freshStack();
    server = await startHttpServer(stack);
  });
  after(async () => {
    await server?.kill();
    stack?.remove();
  });

  it('refuse a non-local Origin with 403 on every endpoint, and accept local and absent ones', async () => {
    const evil = { origin: 'http://evil.example' };
    const mcp = new URL('/mcp', server.url);

    const refused = await rawPost(mcp, initialize('2025-06-18'), evil);
    assert.equal(refused.status, 403, refused.text);
    assert.equal(refused.headers.get('mcp-session-id'), null, 'no session for a refused origin');

    const sse = await withTimeout(fetch(new URL('/sse', server.url), { headers: { accept: 'text/event-stream', ...evil } }),
      WAIT_MS, 'GET /sse');
    assert.equal(sse.status, 403);
    await sse.body?.cancel();

    const posted = await rawPost(new URL('/messages/?session_id=0123456789abcdef', server.url),
      { jsonrpc: '2.0', id: 1, method: 'ping' }, evil);
    assert.equal(posted.status, 403, posted.text);

    for (const origin of [server.origin, `http://localhost:${server.url.port}`, undefined]) {
      const res = await rawPost(mcp, initialize('2025-06-18'), origin ? { origin } : {});
      assert.equal(res.status, 200, `origin ${origin}: ${res.text}`);
      assert.ok(res.headers.get('mcp-session-id'), `origin ${origin} gets a session`);
    }
  });

  it('answer an unknown session with 404, and an argument mismatch with -32602 before 2025-11-25', async () => {
    const mcp = new URL('/mcp', server.url);
    const version = '2025-06-18';
    const init = await rawPost(mcp, initialize(version));
    assert.equal(init.status, 200, init.text);
    assert.equal(init.message.result.protocolVersion, version);
    const session = init.headers.get('mcp-session-id');
    const headers = { 'mcp-session-id': session, 'mcp-protocol-version': version };

    const note = await rawPost(mcp, { jsonrpc: '2.0', method: 'notifications/initialized' }, headers);
    assert.equal(note.status, 202, note.text);

    const stranger = await rawPost(mcp, { jsonrpc: '2.0', id: 2, method: 'ping' },
      { ...headers, 'mcp-session-id': 'not-a-session' });
    assert.equal(stranger.status, 404, stranger.text);

    const bad = await rawPost(mcp, { jsonrpc: '2.0', id: 3, method: 'tools/call',
      params: { name: 'list_install_profiles', arguments: { bogus: 1 } } }, headers);
    assert.equal(bad.status, 200, bad.text);
    assert.equal(bad.message.id, 3);
    assert.equal(bad.message.error?.code, -32602, bad.text);
    assert.match(bad.message.error.message, /bogus/);

    const good = await rawPost(mcp, { jsonrpc: '2.0', id: 4, method: 'tools/call',
      params: { name: 'list_install_profiles', arguments: {} } }, headers);
    assert.equal(good.message.result.isError ?? false, false, good.text);
    assert.equal(good.message.result.structuredContent.count, 4);

    const garbled = await rawPost(mcp, '{"jsonrpc": "2.0", "id": 5, "method": ', headers);
    assert.equal(garbled.message?.error?.code, -32700, garbled.text);

    assert.equal(existsSync(path.join(stack.root, 'logs', 'audit.log')), false, 'nothing was audited');
  });

  it('keep answering while many legacy SSE streams stay open', async () => {
    const streams = [];
    try {
      for (let i = 0; i < 24; i++) {
        const controller = new AbortController();
        const res = await withTimeout(fetch(new URL('/sse', server.url),
          { headers: { accept: 'text/event-stream' }, signal: controller.signal }), WAIT_MS, `open stream ${i}`);
        assert.equal(res.status, 200);
        streams.push({ controller, res });
        // Each stream announces where to post; a starved server never does.
        const reader = res.body.getReader();
        const endpoint = /event: endpoint\r?\ndata: ([^\r\n]+)\r?\n/;
        let seen = '';
        while (!endpoint.test(seen)) {
          const { value, done } = await withTimeout(reader.read(), WAIT_MS, `endpoint event of stream ${i}`);
          assert.ok(!done, `stream ${i} ended early: ${seen}`);
          seen += Buffer.from(value).toString('utf8');
        }
        assert.match(endpoint.exec(seen)[1], /^\/messages\/\?session_id=\S+$/);
        reader.releaseLock();
      }
      const init = await rawPost(new URL('/mcp', server.url), initialize('2025-11-25'));
      assert.equal(init.status, 200, init.text);
      assert.equal(init.message.result.serverInfo.name, 'mcp-quorvel');
    } finally {
      for (const s of streams) s.controller.abort();
    }
  });
});

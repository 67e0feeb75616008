// stdio: the official client, then the wire itself — standard output must
// carry nothing but JSON-RPC messages, and end of input ends the server.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { binary, freshStack, withTimeout, WAIT_MS } from './lib/harness.mjs';
import { clientSuite } from './lib/suite.mjs';

clientSuite('stdio');

describe('the stdio wire', () => {
  let stack;
  before(() => { stack = freshStack(); });
  after(() => stack?.remove());

  it('answers line by line on standard output, refuses bad input by code, and exits 0 at end of input', async () => {
    const child = spawn(binary(), ['--stack-root', stack.relative, '--transport', 'stdio'], {
      cwd: stack.base,
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    let stdout = '';
    let stderr = '';
    const waiting = new Map();
    child.stderr.setEncoding('utf8').on('data', (s) => { stderr += s; });
    child.stdout.setEncoding('utf8').on('data', (s) => {
      stdout += s;
      for (const line of s.split('\n')) {
        if (!line.trim()) continue;
        let m;
        try { m = JSON.parse(line); } catch { continue; }  // judged below, on the whole output
        const key = JSON.stringify(m.id ?? null);
        waiting.get(key)?.(m);
      }
    });
    const answer = (id) => withTimeout(new Promise((resolve) => waiting.set(JSON.stringify(id), resolve)),
      WAIT_MS, `answer to ${JSON.stringify(id)}`);
    const send = (m) => child.stdin.write(`${typeof m === 'string' ? m : JSON.stringify(m)}\n`);

    try {
      let pending = answer(1);
      send({ jsonrpc: '2.0', id: 1, method: 'initialize',
        params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '0' } } });
      const init = await pending;
      assert.equal(init.result.protocolVersion, '2025-06-18');
      assert.equal(init.result.serverInfo.name, 'mcp-quorvel');
      send({ jsonrpc: '2.0', method: 'notifications/initialized' });

      const answers = [answer(2), answer(3), answer('four'), answer(null)];
      send({ jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'list_install_profiles', arguments: { bogus: true } } });
      send({ jsonrpc: '2.0', id: 3, method: 'no/such/method', params: {} });
      send({ jsonrpc: '2.0', id: 'four', method: 'ping' });
      send('{"jsonrpc": "2.0", "id": 5, "method": ');
      const [badArgs, unknownMethod, ping, parseError] = await Promise.all(answers);

      // Before 2025-11-25 an argument mismatch is a JSON-RPC invalid-params error.
      assert.equal(badArgs.error?.code, -32602, JSON.stringify(badArgs));
      assert.match(badArgs.error.message, /bogus/);
      assert.equal(unknownMethod.error?.code, -32601, JSON.stringify(unknownMethod));
      assert.deepEqual(ping.result, {});
      assert.equal(parseError.error?.code, -32700, JSON.stringify(parseError));

      child.stdin.end();
      const { code, signal } = await withTimeout(exited, WAIT_MS, 'exit after end of input');
      assert.equal(signal, null);
      assert.equal(code, 0, stderr);
    } finally {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    }

    const lines = stdout.split('\n');
    assert.equal(lines.pop(), '', 'output ends with a line break');
    for (const line of lines) {
      const m = JSON.parse(line);
      assert.equal(m.jsonrpc, '2.0', line);
    }
    assert.equal(lines.length, 5, 'one answer per request, nothing else on standard output');
    assert.equal(existsSync(path.join(stack.root, 'logs', 'audit.log')), false, 'nothing was audited');
  });
});

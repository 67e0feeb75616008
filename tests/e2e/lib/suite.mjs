// The checks every transport must pass with the official client: the same
// suite runs over stdio, legacy SSE and Streamable HTTP.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { McpError } from '@modelcontextprotocol/sdk/types.js';
import YAML from 'yaml';

import { CATALOGUE, INSTALL_PROFILES, LIST_INSTALL_PROFILES_ANNOTATIONS, wrongValueFor } from './expected.mjs';
import { connectClient, eventually, freshStack, opts, startHttpServer } from './harness.mjs';

// How a call was refused: as a JSON-RPC error, or as a failed tool result.
async function outcome(call) {
  try {
    const result = await call();
    const text = (result.content ?? []).map((c) => c.text ?? '').join('\n');
    return { kind: result.isError ? 'failed-result' : 'result', result, text };
  } catch (e) {
    if (e instanceof McpError) return { kind: 'rpc-error', code: e.code, text: e.message };
    throw e;
  }
}

// The latest revision asks for argument failures as failed tool results, so
// the model can read them; older ones get a JSON-RPC invalid-params error.
function assertRefused(o, negotiated, names, what) {
  if (negotiated === '2025-11-25') {
    assert.equal(o.kind, 'failed-result', `${what}: expected a failed tool result, got ${o.kind}: ${o.text}`);
  } else {
    assert.equal(o.kind, 'rpc-error', `${what}: expected a JSON-RPC error, got ${o.kind}: ${o.text}`);
    assert.equal(o.code, -32602, what);
  }
  assert.ok(
    names.some((n) => o.text.includes(n)),
    `${what}: the refusal should name one of ${JSON.stringify(names)}; it reads: ${o.text}`,
  );
}

export function clientSuite(kind) {
  describe(`the official MCP client over ${kind}`, () => {
    let stack;
    let server;
    let conn;

    before(async () => {
      stack = freshStack();
      if (kind !== 'stdio') server = await startHttpServer(stack);
      conn = await connectClient(kind, { stack, server });
    });

    after(async () => {
      await conn?.close().catch(() => {});
      await server?.kill();
      stack?.remove();
    });

    it('initializes as mcp-quorvel, with instructions naming the resolved stack root', async () => {
      const info = conn.client.getServerVersion();
      assert.equal(info.name, 'mcp-quorvel');
      assert.match(info.version, /^\d+\.\d+/);
      assert.equal(conn.negotiated(), '2025-11-25', 'the client asked for 2025-11-25, which the server supports');
      const instructions = conn.client.getInstructions() ?? '';
      const paragraphs = instructions.split('\n\n');
      assert.equal(paragraphs.length, 8, instructions);
      // The server was given the relative path "stack"; agents need the absolute one.
      assert.ok(paragraphs[0].includes(stack.root), `first paragraph lacks ${stack.root}:\n${paragraphs[0]}`);
      assert.ok(conn.client.getServerCapabilities()?.tools, 'tools capability');
      const logged = `stack_root=${stack.root}  relay_name=quorvel  secret_backend=auto`;
      await eventually(() => conn.stderr().includes(logged), `the log line ${logged}`);
    });

    it('lists the tools in catalogue order, list_install_profiles with honest annotations', async () => {
      const { tools } = await conn.client.listTools({}, opts);
      const names = tools.map((t) => t.name);
      assert.deepEqual(names.filter((n) => !CATALOGUE.includes(n)), [], 'only catalogue tools are listed');
      assert.deepEqual(names, CATALOGUE.filter((n) => names.includes(n)), 'catalogue order, no repeats');
      const lip = tools.find((t) => t.name === 'list_install_profiles');
      assert.ok(lip, `list_install_profiles missing from ${names}`);
      assert.deepEqual(lip.annotations, LIST_INSTALL_PROFILES_ANNOTATIONS);
      assert.equal(lip.inputSchema.type, 'object');
      assert.deepEqual(Object.keys(lip.inputSchema.properties ?? {}), []);
      assert.ok(!lip.inputSchema.required?.length);
      for (const t of tools) {
        assert.ok(t.description?.length > 0, `${t.name} has a description`);
        assert.equal(t.inputSchema.type, 'object', t.name);
        for (const r of t.inputSchema.required ?? []) {
          assert.ok(r in (t.inputSchema.properties ?? {}), `${t.name}: required ${r} is a property`);
        }
      }
    });

    it('answers list_install_profiles with the profiles as YAML text and the same structured document', async () => {
      const result = await conn.client.callTool({ name: 'list_install_profiles', arguments: {} }, undefined, opts);
      assert.ok(!result.isError, JSON.stringify(result));
      assert.equal(result.content.length, 1);
      assert.equal(result.content[0].type, 'text');
      const text = result.content[0].text;
      const doc = YAML.parse(text);
      assert.deepEqual(Object.keys(doc), ['status', 'count', 'profiles']);
      assert.equal(doc.status, 'ok');
      assert.equal(doc.count, 4);
      assert.deepEqual(Object.keys(doc.profiles), ['full', 'metadata', 'lite', 'live-db']);
      for (const [name, want] of Object.entries(INSTALL_PROFILES)) {
        assert.deepEqual(Object.keys(doc.profiles[name]), Object.keys(want), `${name} key order`);
        assert.deepEqual(doc.profiles[name], want, name);
      }
      assert.equal(doc.profiles.lite.rag, false);
      // Written as themselves, not as escapes, all the way to the agent.
      assert.ok(text.includes('rag=false \u2014 no ~1.5 GB'), text);
      assert.ok(!/\\u2014|\\x|\\U/.test(text), text);
      assert.ok(text.endsWith('\n'));
      assert.deepEqual(result.structuredContent, doc, 'structuredContent carries the same document');
    });

    it('refuses calls that do not match the input schema before any handler runs', async () => {
      const negotiated = conn.negotiated();
      const call = (name, args) => outcome(() => conn.client.callTool({ name, arguments: args }, undefined, opts));

      assertRefused(await call('list_install_profiles', { bogus: 1 }), negotiated, ['bogus'], 'unknown argument');

      const unknown = await call('no_such_tool', {});
      assert.ok(unknown.kind === 'rpc-error' || unknown.kind === 'failed-result', `unknown tool: ${unknown.kind}`);
      assert.ok(unknown.text.includes('no_such_tool'), unknown.text);

      // Every tool that has landed with required parameters: leave them all
      // out, then give each the wrong type. Nothing may run, so nothing is
      // audited even for the tools that audit their dry runs.
      const { tools } = await conn.client.listTools({}, opts);
      for (const t of tools) {
        const props = t.inputSchema.properties ?? {};
        const required = t.inputSchema.required ?? [];
        if (required.length) {
          assertRefused(await call(t.name, {}), negotiated, required, `${t.name} without ${required}`);
        }
        const targets = required.length ? required : Object.keys(props).slice(0, 1);
        const args = {};
        for (const p of targets) {
          const v = wrongValueFor(props[p]);
          if (v !== undefined) args[p] = v;
        }
        if (Object.keys(args).length) {
          assertRefused(await call(t.name, args), negotiated, Object.keys(args),
            `${t.name} with ${JSON.stringify(args)}`);
        }
      }

      assert.equal(existsSync(path.join(stack.root, 'logs', 'audit.log')), false, 'nothing was audited');
      // Refusals leave the server serving.
      await conn.client.ping(opts);
      const again = await conn.client.callTool({ name: 'list_install_profiles', arguments: {} }, undefined, opts);
      assert.ok(!again.isError);
      assert.deepEqual(conn.errors, [], 'the client saw no transport or protocol errors');
    });

    it('answers quick calls while a slow one runs, and cancelling the slow one stops its child process', async () => {
      // A sleep with a duration no other process on the machine has, to find it in /proc.
      const marker = `${(40 + Math.random()).toFixed(6)}`;
      const running = () => readdirSync('/proc').filter((d) => /^\d+$/.test(d)).some((pid) => {
        try {
          return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').includes(marker);
        } catch {
          return false;  // gone meanwhile
        }
      });
      const abort = new AbortController();
      const slow = conn.client.callTool(
        { name: 'run_shell', arguments: { command: `sleep ${marker}`, execute: true, timeout: 120 } },
        undefined, { timeout: 120_000, signal: abort.signal });
      const slowOutcome = slow.then(() => 'answered', (e) => e);
      await eventually(running, 'the slow call to start its child');

      await conn.client.ping(opts);
      const quick = await conn.client.callTool({ name: 'list_install_profiles', arguments: {} }, undefined, opts);
      assert.equal(quick.structuredContent.count, 4);
      assert.ok(running(), 'the slow call is still running');

      abort.abort('test cancels the slow call');
      assert.notEqual(await slowOutcome, 'answered');
      await eventually(() => !running(), 'the cancelled call to stop its child');
      await conn.client.ping(opts);
    });

    if (kind !== 'stdio') {
      it('shuts down on SIGTERM with the client still connected, and exits 0', async () => {
        const { code, signal } = await server.stop();
        assert.equal(signal, null);
        assert.equal(code, 0, server.stderr());
        assert.ok(server.stderr().includes('Shutdown requested (Ctrl+C), exiting.'), server.stderr());
        assert.equal(server.stdout(), '', 'nothing on standard output');
      });
    }
  });
}

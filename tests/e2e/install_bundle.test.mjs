// provision_bundle over MCP with the official client: a live-db install run
// for real from a bundle directory (servers and a wheelhouse, no index) on a
// host that already has a credential profile, with progress notifications on
// the way and one summary audit record at the end.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { spawnSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { binary, freshStack, withTimeout, WAIT_MS } from './lib/harness.mjs';

const SOURCE = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const PYTHON = '/usr/bin/python3';
const SKIPPED = new Set(['.git', '.venv', '__pycache__', 'log', 'logs', 'index']);

function makeWheelhouse(dir) {
  mkdirSync(dir, { recursive: true });
  const bundled = spawnSync(PYTHON, ['-c',
    "import ensurepip, os; print(os.path.join(os.path.dirname(ensurepip.__file__), '_bundled'))"], { encoding: 'utf8' });
  const sources = ['/usr/share/python-wheels'];
  if (bundled.status === 0) sources.push(bundled.stdout.trim());
  for (const src of sources) {
    if (!existsSync(src)) continue;
    for (const name of readdirSync(src)) if (name.endsWith('.whl')) cpSync(path.join(src, name), path.join(dir, name));
  }
}

describe('provision_bundle over stdio', () => {
  let stack;
  let client;
  before(async () => {
    stack = freshStack();
    const bundle = path.join(stack.base, 'bundle');
    for (const name of ['querydb', 'connector']) {
      cpSync(path.join(SOURCE, 'stack-servers', name), path.join(bundle, 'vendor', 'servers', name), {
        recursive: true,
        filter: (src) => !SKIPPED.has(path.basename(src)) && !src.endsWith('.pyc'),
      });
    }
    makeWheelhouse(path.join(bundle, 'wheels', 'linux-x64'));
    writeFileSync(path.join(stack.base, 'quorvel.yaml'), `python_path: ${PYTHON}\nsecret_backend: env\n`);

    const transport = new StdioClientTransport({
      command: binary(),
      args: ['--config', 'quorvel.yaml', '--stack-root', stack.relative, '--transport', 'stdio'],
      cwd: stack.base,
      stderr: 'ignore',
      // pip must show that it needs no index: one that refuses at once, no
      // retries, no settings from this machine.
      env: {
        PATH: process.env.PATH,
        HOME: process.env.HOME,
        PIP_INDEX_URL: 'http://127.0.0.1:9/simple',
        PIP_DEFAULT_TIMEOUT: '3',
        PIP_RETRIES: '0',
        PIP_CONFIG_FILE: '/dev/null',
        // A Fernet key: 32 random bytes, URL-safe base64.
        MCP_QUORVEL_KEY: randomBytes(32).toString('base64').replace(/\+/g, '-').replace(/\//g, '_'),
      },
    });
    client = new Client({ name: 'quorvel-e2e', version: '1.0.0' });
    await withTimeout(client.connect(transport, { timeout: WAIT_MS }), WAIT_MS + 1000, 'connect over stdio');
  });
  after(async () => {
    await client?.close();
    stack?.remove();
  });

  it('installs a whole install profile, reports each step and audits the counts', async () => {
    const bundleDir = path.join(stack.base, 'bundle');
    const stored = await client.callTool({ name: 'set_profile', arguments: {
      name: 'Sales', kind: 'file', file: '/srv/sales', ib_user: 'clerk', ib_password: 'pw-in-store-only' } });
    assert.ok(!stored.isError && stored.structuredContent.status === 'ok', JSON.stringify(stored));

    const progress = [];
    const result = await client.callTool(
      { name: 'provision_bundle', arguments: { profile: 'live-db', bundle_dir: bundleDir, execute: true } },
      undefined,
      { timeout: 110_000, onprogress: (p) => progress.push(p) },
    );
    assert.ok(!result.isError, JSON.stringify(result));
    const doc = result.structuredContent;
    assert.equal(doc.status, 'ok', result.content[0].text);
    assert.equal(doc.deps_from, 'bundle-wheelhouse');
    assert.deepEqual(doc.steps.map((s) => `${s.component}.${s.action}:${s.status}`), [
      'querydb.install:ok', 'querydb.configure:ok', 'querydb.register:ok', 'querydb.autostart:ok',
      'connector.install:ok', 'connector.autostart:ok',
    ], result.content[0].text);
    assert.equal(doc.ok, 6);
    assert.deepEqual(doc.deferred, []);
    assert.deepEqual(doc.failed, []);
    assert.ok(existsSync(path.join(stack.root, 'servers', 'querydb', '.venv')));
    // Configured from the stored profile, with the credentials left to the environment.
    const querydbConfig = readFileSync(path.join(stack.root, 'etc', 'querydb.config.json'), 'utf8');
    assert.ok(querydbConfig.includes('${QV_SALES_USER}'), querydbConfig);
    assert.ok(!querydbConfig.includes('pw-in-store-only'), querydbConfig);

    // One notification per step, in order. The client stops listening once
    // the answer is in, so the last few may arrive too late to be seen.
    assert.ok(progress.length >= 2, JSON.stringify(progress));
    progress.forEach((p, i) => {
      assert.equal(p.progress, i + 1);
      assert.equal(p.total, 6);
      assert.equal(p.message, `${doc.steps[i].component} ${doc.steps[i].action}: ${doc.steps[i].status}`);
    });

    const records = readFileSync(path.join(stack.root, 'logs', 'audit.log'), 'utf8').trim().split('\n').map(JSON.parse);
    const summary = records.filter((r) => r.tool === 'provision_bundle');
    assert.equal(summary.length, 1);
    assert.equal(summary[0].status, 'ok');
    assert.equal(summary[0].detail, 'ok=6 deferred=0 failed=0');
    assert.deepEqual(summary[0].args, { profile: 'live-db', start: false, bundle_dir: bundleDir, base_url: null });
    assert.equal(records.at(-1).tool, 'provision_bundle', 'the summary comes after the records of its steps');
    assert.equal(records.filter((r) => r.tool === 'install_mcp_server').length, 2);
  });
});

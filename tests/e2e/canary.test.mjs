// Secret canaries: credential profiles and the connector token hold unique
// texts, the store key comes from the environment, and every registered tool
// is called over MCP (dry runs, and real runs against the platform simulator
// and the bundled stack servers), then the install sub-command runs. No
// canary may show up in an answer, on standard error, or in any file under
// the stack root; the store holds them only encrypted. Where a canary has to
// reach a child (the platform's command line, the querydb server's
// environment), the test checks that it did.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { binary, freshStack } from './lib/harness.mjs';

const LONG_MS = 300_000;

function simulator() {
  const sim = process.env.QUORVEL_SIM ?? path.join(path.dirname(binary()), 'tests', 'sim', 'quorvel-sim');
  if (!fs.existsSync(sim)) throw new Error(`platform simulator not found at ${sim} (set QUORVEL_SIM)`);
  return sim;
}

// The stack servers shipped beside the binary (its data directory in the build tree).
function bundled(name) {
  return path.join(path.dirname(binary()), 'share', 'mcp-quorvel', 'vendor', 'servers', name);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function* filesUnder(dir) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) yield* filesUnder(p);
    else if (e.isFile()) yield p;
  }
}

// Every spelling of a canary a careless writer could leave behind.
function spellings(text) {
  return [Buffer.from(text, 'utf8'), Buffer.from(text, 'utf16le')];
}

describe('secret canaries', () => {
  const tag = randomBytes(6).toString('hex');
  const canary = {
    ib_password: `cnry-ib-${tag}`,
    db_password: `cnry-db-${tag}`,
    cluster_password: `cnry-cl-${tag}`,
    token: `cnry-tok-${tag}`,
    // A Fernet key: 32 random bytes, URL-safe base64.
    key: randomBytes(32).toString('base64').replace(/\+/g, '-').replace(/\//g, '_'),
  };
  let stack;
  let ctx;
  let client;
  let transport;
  let stderr = '';
  const answers = [];  // [tool, args, what came back]
  const called = new Set();

  before(async () => {
    stack = freshStack();
    const base = stack.base;
    const platforms = path.join(base, 'platforms');
    const build = path.join(platforms, '8.3.24.1467');
    fs.mkdirSync(build, { recursive: true });
    for (const prog of ['1cv8', 'ibcmd', 'rac']) fs.symlinkSync(simulator(), path.join(build, prog));
    const config = path.join(base, 'quorvel.yaml');
    fs.writeFileSync(config, [
      `stack_root: ${JSON.stringify(stack.root)}`,
      'secret_backend: env',
      'log_level: DEBUG',
      'platform_roots:',
      `  - ${JSON.stringify(platforms)}`,
      '',
    ].join('\n'));
    ctx = {
      base,
      config,
      port: await freePort(),
      ib: path.join(base, 'ib'),
      cfe: path.join(base, 'ext.cfe'),
      epf: path.join(base, 'va.epf'),
      record: path.join(base, 'sim-calls.jsonl'),
      env: {
        ...process.env,
        HOME: base,
        MCP_QUORVEL_KEY: canary.key,
        QUORVEL_SIM_RECORD: path.join(base, 'sim-calls.jsonl'),
        QUORVEL_SIM_ECHO_ARGS: '1',
        QUORVEL_SIM_STATE: path.join(base, 'sim-state'),
      },
    };
    // No session bus: the store key must come from the environment only.
    delete ctx.env.DBUS_SESSION_BUS_ADDRESS;
    fs.writeFileSync(ctx.cfe, 'extension body');
    fs.writeFileSync(ctx.epf, 'processor');
    const created = spawnSync(path.join(build, '1cv8'),
      ['CREATEINFOBASE', `File="${ctx.ib}";Locale="ru_RU";`, '/DisableStartupDialogs', '/DisableStartupMessages', '/Out', path.join(base, 'create.log')],
      { env: { ...ctx.env, QUORVEL_SIM_RECORD: '' } });
    assert.equal(created.status, 0, String(created.stderr));

    transport = new StdioClientTransport({
      command: binary(),
      args: ['--config', config, '--transport', 'stdio'],
      cwd: base,
      env: ctx.env,
      stderr: 'pipe',
    });
    transport.stderr.setEncoding('utf8').on('data', (s) => { stderr += s; });
    client = new Client({ name: 'quorvel-canary', version: '1.0.0' });
    await client.connect(transport);
  });

  after(async () => {
    await client?.close().catch(() => {});
    // A service the test started and could not stop must not outlive it.
    const pids = path.join(stack.root, 'runtime');
    if (fs.existsSync(pids)) {
      for (const f of fs.readdirSync(pids).filter((n) => n.endsWith('.pid'))) {
        const pid = Number(fs.readFileSync(path.join(pids, f), 'utf8').trim());
        if (pid > 0) try { process.kill(pid, 'SIGKILL'); } catch { /* gone already */ }
      }
    }
    stack?.remove();
  });

  async function call(tool, args) {
    called.add(tool);
    let result;
    try {
      result = await client.callTool({ name: tool, arguments: args }, undefined, { timeout: LONG_MS });
    } catch (e) {
      // A protocol error is an answer too, and may not leak either.
      result = { protocolError: String(e?.message ?? e) };
    }
    answers.push([tool, args, result]);
    return result;
  }

  // Arguments per tool, in calling order: dry runs first, then real runs.
  // Every tool the server lists needs an entry here.
  function table() {
    const { base, ib, cfe, epf, port } = ctx;
    const file = { profile: 'filedb' };
    const srv = { profile: 'srvdb' };
    return [
      ['set_profile', [{ name: 'scratch', kind: 'file', file: ib, ib_user: 'Admin', ib_password: canary.ib_password }]],
      ['host_info', [{}]],
      ['list_platforms', [{}]],
      ['list_infobases', [{}]],
      ['list_profiles', [{}]],
      ['describe_profile', [{ name: 'filedb' }, { name: 'srvdb' }, { name: 'scratch' }]],
      ['delete_profile', [{ name: 'scratch' }]],
      ['check_config', [{ ...file, execute: false }, file]],
      ['list_extensions', [{ ...file, execute: false }, file]],
      ['load_extension', [{ ...file, source: cfe, extension: 'E' }, { ...file, source: cfe, extension: 'E', execute: true }]],
      ['dump_extension', [{ ...file, extension: 'E', dest: path.join(base, 'E-out.cfe') }]],
      ['backup_infobase', [{ ...file, dest: path.join(base, 'backup.dt'), execute: false }, { ...file, dest: path.join(base, 'backup.dt') }]],
      ['update_db_config', [file, { ...file, execute: true }]],
      ['restore_infobase', [{ ...file, source: path.join(base, 'backup.dt') }, { ...file, source: path.join(base, 'backup.dt'), execute: true }]],
      ['delete_extension', [{ ...file, extension: 'E' }, { ...file, extension: 'E', execute: true }]],
      ['clone_infobase', [{ ...file, target_dir: path.join(base, 'clone') }, { ...file, target_dir: path.join(base, 'clone'), execute: true }]],
      ['prepare_config_source', [{ ...file, slug: 'demo', execute: false }, { ...file, slug: 'demo' }]],
      ['update_config_source', [{ ...file, slug: 'demo' }]],
      ['list_config_sources', [{}]],
      ['provision_syntax_docs', [{}]],
      ['run_tests', [{ ...file, vanessa_epf: epf }, { ...file, vanessa_epf: epf, execute: true }]],
      ['server_backup_infobase', [srv, { ...srv, dest: path.join(base, 'srv.dt'), execute: true }]],
      ['server_restore_infobase', [{ ...srv, source: path.join(base, 'srv.dt') }, { ...srv, source: path.join(base, 'srv.dt'), create_database: true, execute: true }]],
      ['server_clone_infobase', [{ ...srv, target_db_name: 'demo_copy' }, { ...srv, target_db_name: 'demo_copy', execute: true }]],
      ['server_load_extension', [{ ...srv, source_cfe: cfe, extension: 'E' }, { ...srv, source_cfe: cfe, extension: 'E', execute: true }]],
      ['server_update_db_config', [srv, { ...srv, execute: true }]],
      ['server_config_export', [{ ...srv, slug: 'srv' }, { ...srv, slug: 'srv', execute: true }]],
      ['list_install_profiles', [{}]],
      ['provision_runtime', [{ source: path.join(base, 'no-such-runtime.tar.gz') }]],
      ['install_mcp_server', [{ name: 'querydb' }, { name: 'querydb', source_path: bundled('querydb'), execute: true }]],
      ['configure_mcp_server', [{ name: 'onec', rag: false }, { name: 'querydb', profiles: ['filedb', 'srvdb'] }]],
      ['register_in_connector', [{ name: 'onec' }, { name: 'querydb', port }]],
      ['unregister_from_connector', [{ name: 'onec' }]],
      ['configure_connector', [{ relay_url: 'wss://relay.example/other' }]],
      ['list_mcp_servers', [{}]],
      ['start_service', [{ name: 'querydb', port, execute: false }, { name: 'querydb', port }]],
      ['service_status', [{ name: 'querydb', port }]],
      ['generate_autostart', [{ name: 'querydb', port }]],
      ['stop_service', [{ name: 'querydb' }]],
      ['provision_bundle', [{ profile: 'lite' }]],
      ['run_shell', [{ command: 'echo "$MCP_QUORVEL_KEY"' },
        { command: `echo ${canary.ib_password}; echo ${canary.ib_password} >&2; env`, execute: true },
        { command: `cat ${JSON.stringify(path.join(stack.root, 'etc', 'connector.config.json'))}`, execute: true }]],
    ];
  }

  // A started server's own environment, read from the process itself.
  function environmentOf(pid) {
    try { return fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0'); } catch { return null; }
  }

  it('leaks no canary through any tool, the install sub-command or any file', async () => {
    // The credentials go in through the tool an agent would use.
    for (const args of [
      { name: 'filedb', kind: 'file', file: ctx.ib, ib_user: 'Admin', ib_password: canary.ib_password,
        cluster_user: 'root', cluster_password: canary.cluster_password },
      { name: 'srvdb', kind: 'server', srvr: 'localhost', ref: 'demo', ib_user: 'Admin', ib_password: canary.ib_password,
        cluster_user: 'root', cluster_password: canary.cluster_password, dbms: 'postgresql', db_host: 'localhost',
        db_name: 'demo', db_user: 'postgres', db_password: canary.db_password },
    ]) {
      const r = await call('set_profile', args);
      assert.equal(r.structuredContent?.status, 'ok', JSON.stringify(r));
    }
    const listed = (await client.listTools()).tools.map((t) => t.name);
    const entries = table();
    const missing = listed.filter((n) => !entries.some(([name]) => name === n));
    assert.deepEqual(missing, [], `listed tools without an entry in the canary table: ${missing.join(', ')}`);
    // configure_connector first of all, so every later call runs with a token stored.
    if (listed.includes('configure_connector')) {
      const connector = await call('configure_connector', { relay_url: 'wss://relay.example/agent', token: canary.token });
      assert.equal(connector.isError, false, JSON.stringify(connector));
    } else {
      // Until the tool lands, the token is put where the operator would put it.
      fs.mkdirSync(path.join(stack.root, 'etc'), { recursive: true });
      fs.writeFileSync(path.join(stack.root, 'etc', 'connector.config.json'),
        JSON.stringify({ servers: {}, relay_url: 'wss://relay.example/agent', token: canary.token }, null, 2));
    }

    let querydbEnv = null;
    for (const [tool, argSets] of entries) {
      if (!listed.includes(tool)) continue;  // a family still being built
      for (const args of argSets) {
        const r = await call(tool, args);
        if (tool === 'start_service' && args.execute !== false) querydbEnv = environmentOf(r.structuredContent?.pid);
      }
    }
    const notCalled = listed.filter((n) => !called.has(n));
    assert.deepEqual(notCalled, [], 'every listed tool is called');

    await client.close();
    client = null;

    // The install sub-command, planned and carried out.
    const install = [];
    for (const extra of [[], ['--execute']]) {
      const r = spawnSync(binary(), ['install', '--config', ctx.config, '--profile', 'lite', ...extra],
        { cwd: ctx.base, env: ctx.env, encoding: 'utf8', timeout: LONG_MS });
      install.push([extra.join(' ') || 'plan', r.status, r.stdout ?? '', r.stderr ?? '']);
    }

    const leaks = [];
    const check = (where, text) => {
      for (const [name, value] of Object.entries(canary))
        if (text.includes(value)) leaks.push(`${name} in ${where}`);
    };
    for (const [tool, args, result] of answers) check(`answer of ${tool} ${JSON.stringify(args).slice(0, 80)}`, JSON.stringify(result));
    check('standard error of the server', stderr);
    for (const [mode, , out, err] of install) {
      check(`install ${mode} output`, out);
      check(`install ${mode} standard error`, err);
    }
    const store = path.join(stack.root, 'secrets', 'secrets.enc');
    // The connector's own file is where its token lives: the connector reads it there.
    const connectorFile = path.join(stack.root, 'etc', 'connector.config.json');
    assert.ok(fs.readFileSync(connectorFile, 'utf8').includes(canary.token), 'the token is in the connector file');
    let filesRead = 0;
    for (const f of filesUnder(stack.root)) {
      const data = fs.readFileSync(f);
      ++filesRead;
      for (const [name, value] of Object.entries(canary))
        for (const s of spellings(value))
          if (data.includes(s) && !(f === connectorFile && name === 'token')) leaks.push(`${name} in ${path.relative(stack.root, f)}${f === store ? ' (in the clear)' : ''}`);
    }
    assert.deepEqual(leaks, []);
    assert.ok(fs.existsSync(store), 'the store was written');
    assert.ok(filesRead > 5, `files under the stack root were read (${filesRead})`);

    // Where the canaries had to go, they went.
    const record = fs.readFileSync(ctx.record, 'utf8');
    assert.ok(record.includes(`/P${canary.ib_password}`), 'the infobase password reached the 1cv8 command line');
    assert.ok(record.includes(canary.db_password), `the DBMS password reached the ibcmd command line: ${
      JSON.stringify(answers.filter(([t, a]) => t === 'server_backup_infobase' && a.execute).map(([, , r]) => r))}`);
    if (listed.includes('start_service')) {
      assert.ok(querydbEnv, `the querydb server was running after start_service: ${
        JSON.stringify(answers.filter(([t]) => t === 'start_service' || t === 'install_mcp_server').map(([, a, r]) => [a, r.structuredContent ?? r]))}`);
      assert.ok(querydbEnv.some((v) => v.endsWith(`=${canary.ib_password}`)),
        'the infobase password reached the querydb environment');
    }
    // The sim was told to echo its command line into its log, so some answer
    // carried the masked echo: the scrubbing was exercised, not bypassed.
    assert.ok(answers.some(([, , r]) => JSON.stringify(r).includes('command line:')), 'an echoed command line came back');
  });
});

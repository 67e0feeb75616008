// Measures mcp-quorvel side by side with a minimal server written with the
// official MCP TypeScript SDK (bench/peer), in one run, on one machine:
// start-up to the first tools/list answer, idle and peak memory, latency and
// throughput of a cheap tool call over stdio and Streamable HTTP, and the
// latency of a quick call while a slow call is in flight (stdio) or while
// other connections keep the server busy (HTTP).
//
//   npm ci --prefix bench/peer --no-audit --no-fund
//   node bench/mcp_bench.mjs [--bin build/release/mcp-quorvel] [--load build/release/bench/mcp_load]
//                            [--scale 1] [--transports stdio,http]
//
// --scale multiplies the number of calls (1 is a run of about a minute).
// The throughput phases are driven by the native load generator (mcp_load,
// built with -DQUORVEL_BENCH=ON): a client in JavaScript parsing every answer
// saturates long before a native server does, and would measure itself.
import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { cpus, loadavg, tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Worker } from 'node:worker_threads';

import { CALL, cpuSeconds, HttpConn, httpCall, memory, openSession, StdioConn, withTimeout } from './lib/clients.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const bin = path.resolve(option('--bin', path.join(here, '..', 'build', 'release', 'mcp-quorvel')));
const loader = path.resolve(option('--load', path.join(path.dirname(bin), 'bench', 'mcp_load')));
const scale = Number(option('--scale', '1'));
const wanted = new Set(option('--transports', 'stdio,http').split(','));
const peerScript = path.join(here, 'peer', 'server.mjs');
if (!existsSync(bin)) throw new Error(`${bin} not found: build it (cmake --preset release) or pass --bin`);
if (!existsSync(loader)) throw new Error(`${loader} not found: build mcp_load (-DQUORVEL_BENCH=ON) or pass --load`);
if (!existsSync(path.join(here, 'peer', 'node_modules', '@modelcontextprotocol', 'sdk'))) {
  throw new Error('the peer needs its packages: npm ci --prefix bench/peer --no-audit --no-fund');
}

const STARTUP_RUNS = 20;
const LATENCY_CALLS = Math.round(3000 * scale);
const THROUGHPUT_CALLS = Math.round(100000 * scale);
const STDIO_WINDOW = 32;
const HTTP_CONNECTIONS = 8;
const HAMMER_CONNECTIONS = 4;
const PROBE_CALLS = Math.round(1000 * scale);
const WAIT_MS = 30_000;
const SLOW_SECONDS = 8;

const stackBase = mkdtempSync(path.join(tmpdir(), 'quorvel-bench-'));
const SERVERS = [
  {
    name: 'mcp-quorvel',
    stdio: [bin, ['--stack-root', path.join(stackBase, 'stack'), '--transport', 'stdio']],
    http: [bin, ['--stack-root', path.join(stackBase, 'stack'), '--transport', 'sse', '--host', '127.0.0.1',
      '--port', '0']],
  },
  {
    name: 'SDK peer',
    stdio: [process.execPath, [peerScript, '--transport', 'stdio']],
    http: [process.execPath, [peerScript, '--transport', 'http', '--host', '127.0.0.1', '--port', '0']],
  },
];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];

function latencyFigures(samples) {
  const s = [...samples].sort((a, b) => a - b);
  return { p50: percentile(s, 50), p99: percentile(s, 99) };
}

function checkCall(result) {
  if (result?.isError || result?.structuredContent?.count !== 4) {
    throw new Error(`cheap call failed: ${JSON.stringify(result).slice(0, 300)}`);
  }
}

// Process start to the answer of the first tools/list, the way an agent host
// starts a stdio server: spawn, initialize, initialized, tools/list.
async function startupOnce([command, args]) {
  const t0 = performance.now();
  const conn = new StdioConn(command, args, stackBase);
  try {
    await withTimeout(conn.initialize(), WAIT_MS, 'initialize');
    const list = await withTimeout(conn.request('tools/list', {}), WAIT_MS, 'tools/list');
    const ms = performance.now() - t0;
    if (!list.tools.some((t) => t.name === CALL.name)) throw new Error(`${CALL.name} not listed`);
    return ms;
  } finally {
    await conn.kill();
  }
}

async function stdioFigures([command, args]) {
  const conn = new StdioConn(command, args, stackBase);
  try {
    await withTimeout(conn.initialize(), WAIT_MS, 'initialize');
    await conn.request('tools/list', {});
    await sleep(300);
    const idle = memory(conn.pid);

    for (let i = 0; i < 200; i++) checkCall(await conn.request('tools/call', CALL));
    const samples = [];
    for (let i = 0; i < LATENCY_CALLS; i++) {
      const t = performance.now();
      checkCall(await conn.request('tools/call', CALL));
      samples.push(performance.now() - t);
    }

    // Keep a window of calls in flight, as a busy agent host would: the
    // native load generator runs its own server process of the same kind.
    const load = await runLoader(['stdio', THROUGHPUT_CALLS, STDIO_WINDOW, command, ...args]);
    const throughput = load.calls / load.seconds;
    const cpu = load.cpu_seconds / load.calls;

    // Quick calls on the same pipe while a slow call (a shell command that
    // sleeps) is in flight; the figure only counts if the slow call was still
    // running when the last quick call was answered.
    let slowDone = false;
    const slow = conn.request('tools/call', { name: 'run_shell',
      arguments: { command: `sleep ${SLOW_SECONDS}`, execute: true, timeout: 60 } })
      .then((r) => { slowDone = true; return r; });
    await sleep(200);
    const withSlow = [];
    for (let i = 0; i < PROBE_CALLS && !slowDone; i++) {
      const t = performance.now();
      checkCall(await conn.request('tools/call', CALL));
      withSlow.push(performance.now() - t);
    }
    if (slowDone) throw new Error('the slow call ended before the quick calls did: raise SLOW_SECONDS');
    const slowResult = await withTimeout(slow, (SLOW_SECONDS + 30) * 1000, 'the slow call');
    if (slowResult.isError || slowResult.structuredContent?.returncode !== 0) {
      throw new Error(`the slow call failed: ${JSON.stringify(slowResult).slice(0, 300)}`);
    }

    const after = memory(conn.pid);
    return {
      idle: idle.rss, peak: after.hwm, latency: latencyFigures(samples), throughput, cpu,
      withSlow: latencyFigures(withSlow),
    };
  } finally {
    await conn.kill();
  }
}

// Runs the native load generator; its last output line is its figures.
function runLoader(args) {
  return new Promise((resolve, reject) => {
    execFile(loader, args.map(String), { cwd: stackBase, maxBuffer: 1 << 20 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`mcp_load ${args[0]} failed: ${stderr || error.message}`));
      else resolve(JSON.parse(stdout.trim().split('\n').pop()));
    });
  });
}

async function startHttp([command, args]) {
  const child = spawn(command, args, { cwd: stackBase, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  const url = await withTimeout(new Promise((resolve, reject) => {
    child.stderr.setEncoding('utf8').on('data', (s) => {
      stderr += s;
      const m = /Listening on (http:\/\/[^\s]+)/.exec(stderr);
      if (m) resolve(new URL(m[1]));
    });
    child.on('exit', (code) => reject(new Error(`server exited (${code}):\n${stderr}`)));
  }), WAIT_MS, 'the listening line');
  const exited = new Promise((r) => child.on('exit', r));
  return {
    child,
    host: url.hostname,
    port: Number(url.port),
    kill: async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      await exited;
    },
  };
}

async function sequentialHttp(session, calls, firstId) {
  const c = new HttpConn(session.host, session.port);
  await c.connect();
  const samples = [];
  for (let i = 0; i < calls; i++) {
    const t = performance.now();
    await httpCall(c, session, firstId + i);
    samples.push(performance.now() - t);
  }
  c.close();
  return samples;
}

async function httpFigures(spec) {
  const server = await startHttp(spec);
  try {
    const session = await openSession(server.host, server.port);
    await sleep(300);
    const idle = memory(server.child.pid);

    await sequentialHttp(session, 200, 1);
    const latency = latencyFigures(await sequentialHttp(session, LATENCY_CALLS, 10_000));

    const cpu0 = cpuSeconds(server.child.pid);
    const run = await runLoader(['http', THROUGHPUT_CALLS, HTTP_CONNECTIONS, server.host, server.port]);
    const throughput = run.calls / run.seconds;
    const cpu = (cpuSeconds(server.child.pid) - cpu0) / run.calls;

    // A quick call's latency while other clients keep the server saturated.
    const worker = new Worker(path.join(here, 'lib', 'hammer.mjs'),
      { workerData: { session, connections: HAMMER_CONNECTIONS } });
    const messages = [];
    let wake = null;
    worker.on('message', (m) => { messages.push(m); wake?.(); });
    const next = async () => {
      while (!messages.length) await withTimeout(new Promise((r) => { wake = r; }), WAIT_MS, 'the load worker');
      return messages.shift();
    };
    await next();
    await sleep(300);
    const underLoad = latencyFigures(await sequentialHttp(session, PROBE_CALLS, 500_000));
    worker.postMessage('stop');
    const load = await next();
    await worker.terminate();

    const after = memory(server.child.pid);
    return { idle: idle.rss, peak: after.hwm, latency, throughput, cpu, underLoad, loadRate: load.done / load.seconds };
  } finally {
    await server.kill();
  }
}

const ms = (v) => (v >= 10 ? v.toFixed(1) : v.toFixed(3));
const us = (seconds) => Math.round(seconds * 1e6).toString();
const mb = (kib) => (kib / 1024).toFixed(1);
const rate = (v) => Math.round(v).toLocaleString('en-US');
const ratio = (a, b) => `${(a / b).toFixed(1)}x`;

async function main() {
  const results = {};
  for (const s of SERVERS) results[s.name] = { startups: [] };
  // Spawning a program that does nothing is the floor of this method; on a
  // busy machine it is most of what a fast server's start-up figure shows.
  const floor = [];
  for (let i = 0; i < STARTUP_RUNS; i++) {
    const t0 = performance.now();
    await new Promise((resolve, reject) => spawn('true').on('exit', resolve).on('error', reject));
    floor.push(performance.now() - t0);
    for (const s of SERVERS) results[s.name].startups.push(await startupOnce(s.stdio));
  }
  for (const s of SERVERS) {
    if (wanted.has('stdio')) {
      process.stderr.write(`${s.name}: stdio...\n`);
      results[s.name].stdio = await stdioFigures(s.stdio);
    }
    if (wanted.has('http')) {
      process.stderr.write(`${s.name}: http...\n`);
      results[s.name].http = await httpFigures(s.http);
    }
  }

  const [q, p] = SERVERS.map((s) => results[s.name]);
  const startup = (r) => latencyFigures(r.startups).p50;
  const rows = [
    ['start to first tools/list answer, stdio (median of 20)', `${ms(startup(q))} ms`, `${ms(startup(p))} ms`,
      ratio(startup(p), startup(q))],
    ['  (spawning /bin/true and seeing it exit, same method, median)', `${ms(latencyFigures(floor).p50)} ms`, '', ''],
  ];
  if (q.stdio) rows.push(
    ['idle RSS, stdio', `${mb(q.stdio.idle)} MB`, `${mb(p.stdio.idle)} MB`, ratio(p.stdio.idle, q.stdio.idle)],
    ['peak RSS, stdio (after the load below)', `${mb(q.stdio.peak)} MB`, `${mb(p.stdio.peak)} MB`,
      ratio(p.stdio.peak, q.stdio.peak)],
    [`cheap call latency p50 / p99, stdio (${LATENCY_CALLS} sequential)`,
      `${ms(q.stdio.latency.p50)} / ${ms(q.stdio.latency.p99)} ms`,
      `${ms(p.stdio.latency.p50)} / ${ms(p.stdio.latency.p99)} ms`, ratio(p.stdio.latency.p50, q.stdio.latency.p50)],
    [`cheap call throughput, stdio (${THROUGHPUT_CALLS} calls, ${STDIO_WINDOW} in flight)`,
      `${rate(q.stdio.throughput)} /s`, `${rate(p.stdio.throughput)} /s`, ratio(q.stdio.throughput, p.stdio.throughput)],
    ['  (server CPU time per call during that run)', `${us(q.stdio.cpu)} \u00b5s`, `${us(p.stdio.cpu)} \u00b5s`,
      ratio(p.stdio.cpu, q.stdio.cpu)],
    [`quick call latency p50 / p99, stdio, while a slow call (run_shell: sleep ${SLOW_SECONDS}) is in flight`,
      `${ms(q.stdio.withSlow.p50)} / ${ms(q.stdio.withSlow.p99)} ms`,
      `${ms(p.stdio.withSlow.p50)} / ${ms(p.stdio.withSlow.p99)} ms`,
      ratio(p.stdio.withSlow.p50, q.stdio.withSlow.p50)],
  );
  if (q.http) rows.push(
    ['idle RSS, HTTP', `${mb(q.http.idle)} MB`, `${mb(p.http.idle)} MB`, ratio(p.http.idle, q.http.idle)],
    ['peak RSS, HTTP (after the load below)', `${mb(q.http.peak)} MB`, `${mb(p.http.peak)} MB`,
      ratio(p.http.peak, q.http.peak)],
    [`cheap call latency p50 / p99, Streamable HTTP (${LATENCY_CALLS} sequential, keep-alive)`,
      `${ms(q.http.latency.p50)} / ${ms(q.http.latency.p99)} ms`,
      `${ms(p.http.latency.p50)} / ${ms(p.http.latency.p99)} ms`, ratio(p.http.latency.p50, q.http.latency.p50)],
    [`cheap call throughput, Streamable HTTP (${THROUGHPUT_CALLS} calls, ${HTTP_CONNECTIONS} connections)`,
      `${rate(q.http.throughput)} /s`, `${rate(p.http.throughput)} /s`, ratio(q.http.throughput, p.http.throughput)],
    ['  (server CPU time per call during that run)', `${us(q.http.cpu)} \u00b5s`, `${us(p.http.cpu)} \u00b5s`,
      ratio(p.http.cpu, q.http.cpu)],
    [`quick call latency p50 / p99 while ${HAMMER_CONNECTIONS} other connections hammer, HTTP`,
      `${ms(q.http.underLoad.p50)} / ${ms(q.http.underLoad.p99)} ms`,
      `${ms(p.http.underLoad.p50)} / ${ms(p.http.underLoad.p99)} ms`,
      ratio(p.http.underLoad.p50, q.http.underLoad.p50)],
    ['  (calls the hammering connections completed meanwhile)', `${rate(q.http.loadRate)} /s`,
      `${rate(p.http.loadRate)} /s`, ratio(q.http.loadRate, p.http.loadRate)],
  );
  const load = loadavg().map((v) => v.toFixed(1)).join(' / ');
  process.stdout.write(`${cpus().length} CPUs, load average ${load} (1/5/15 min) at the end of the run; `
    + `node ${process.version}\n\n`);
  const lines = ['| measure | mcp-quorvel | SDK peer | advantage |', '|---|---|---|---|'];
  for (const r of rows) lines.push(`| ${r.join(' | ')} |`);
  process.stdout.write(`${lines.join('\n')}\n`);
}

try {
  await main();
} finally {
  rmSync(stackBase, { recursive: true, force: true });
}

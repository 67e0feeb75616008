// Lean MCP clients for measuring servers, not clients: JSON lines over a
// child's pipes, and HTTP/1.1 keep-alive over a raw socket. Both are far
// cheaper per message than the SDK client, so the server dominates what is
// measured.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import net from 'node:net';

export const PROTOCOL = '2025-11-25';

export const INITIALIZE = {
  protocolVersion: PROTOCOL,
  capabilities: {},
  clientInfo: { name: 'quorvel-bench', version: '1' },
};

export function withTimeout(promise, ms, what) {
  let timer;
  const expiry = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  return Promise.race([promise, expiry]).finally(() => clearTimeout(timer));
}

// Resident and peak resident memory of a process, in KiB.
export function memory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)?.[1] ?? NaN);
  return { rss: field('VmRSS'), hwm: field('VmHWM') };
}

// CPU time a process has used so far (all its threads, user and system), in
// seconds; clock ticks are 1/100 s on Linux.
export function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

// A server process spoken to over standard input and output.
export class StdioConn {
  constructor(command, args, cwd) {
    this.child = spawn(command, args, { cwd, stdio: ['pipe', 'pipe', 'pipe'] });
    this.pending = new Map();
    this.nextId = 1;
    this.buffer = '';
    this.stderr = '';
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    this.child.stderr.setEncoding('utf8').on('data', (s) => { if (this.stderr.length < 65536) this.stderr += s; });
    this.child.stdout.setEncoding('utf8').on('data', (s) => this.#read(s));
    this.child.on('error', (e) => { for (const p of this.pending.values()) p.reject(e); });
  }

  #read(s) {
    this.buffer += s;
    let nl;
    while ((nl = this.buffer.indexOf('\n')) >= 0) {
      const line = this.buffer.slice(0, nl);
      this.buffer = this.buffer.slice(nl + 1);
      if (!line.trim()) continue;
      const m = JSON.parse(line);
      const p = this.pending.get(m.id);
      if (p) {
        this.pending.delete(m.id);
        if (m.error) p.reject(new Error(JSON.stringify(m.error)));
        else p.resolve(m.result);
      }
    }
  }

  request(method, params) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id, method, params })}\n`);
    });
  }

  notify(method, params) {
    this.child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', method, params })}\n`);
  }

  async initialize() {
    const r = await this.request('initialize', INITIALIZE);
    this.notify('notifications/initialized');
    return r;
  }

  get pid() { return this.child.pid; }

  async kill() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
    await this.exited;
  }
}

// One keep-alive HTTP/1.1 connection; one request in flight at a time.
export class HttpConn {
  constructor(host, port) {
    this.host = host;
    this.port = port;
    this.socket = null;
    this.buf = Buffer.alloc(0);
    this.waiter = null;
  }

  connect() {
    return new Promise((resolve, reject) => {
      this.socket = net.connect(this.port, this.host, () => resolve());
      this.socket.setNoDelay(true);
      this.socket.once('error', reject);
      this.socket.on('data', (d) => {
        this.buf = this.buf.length ? Buffer.concat([this.buf, d]) : d;
        this.#parse();
      });
      this.socket.on('close', () => this.waiter?.reject(new Error('connection closed')));
    });
  }

  #parse() {
    if (!this.waiter) return;
    const end = this.buf.indexOf('\r\n\r\n');
    if (end < 0) return;
    const head = this.buf.subarray(0, end).toString('latin1').split('\r\n');
    const status = Number(head[0].split(' ')[1]);
    const headers = {};
    for (const h of head.slice(1)) {
      const i = h.indexOf(':');
      headers[h.slice(0, i).trim().toLowerCase()] = h.slice(i + 1).trim();
    }
    let pos = end + 4;
    let body;
    if (headers['content-length'] !== undefined) {
      const n = Number(headers['content-length']);
      if (this.buf.length < pos + n) return;
      body = this.buf.subarray(pos, pos + n);
      pos += n;
    } else if (/chunked/i.test(headers['transfer-encoding'] ?? '')) {
      const parts = [];
      for (;;) {
        const eol = this.buf.indexOf('\r\n', pos);
        if (eol < 0) return;
        const size = parseInt(this.buf.subarray(pos, eol).toString('latin1'), 16);
        if (this.buf.length < eol + 2 + size + 2) return;
        parts.push(this.buf.subarray(eol + 2, eol + 2 + size));
        pos = eol + 2 + size + 2;
        if (size === 0) break;
      }
      body = Buffer.concat(parts);
    } else {
      body = Buffer.alloc(0);
    }
    this.buf = this.buf.subarray(pos);
    const w = this.waiter;
    this.waiter = null;
    w.resolve({ status, headers, body: body.toString('utf8') });
  }

  post(path, payload, headers = {}) {
    const body = Buffer.from(typeof payload === 'string' ? payload : JSON.stringify(payload));
    let head = `POST ${path} HTTP/1.1\r\nHost: ${this.host}:${this.port}\r\nContent-Type: application/json\r\n`
      + `Accept: application/json, text/event-stream\r\nContent-Length: ${body.length}\r\n`;
    for (const [k, v] of Object.entries(headers)) head += `${k}: ${v}\r\n`;
    return new Promise((resolve, reject) => {
      this.waiter = { resolve, reject };
      this.socket.write(Buffer.concat([Buffer.from(`${head}\r\n`, 'latin1'), body]));
    });
  }

  close() { this.socket?.destroy(); }
}

// The one JSON-RPC message of an answer that came as JSON or as an event stream.
export function message(res) {
  if ((res.headers['content-type'] ?? '').startsWith('text/event-stream')) {
    const data = res.body.split('\n').filter((l) => l.startsWith('data:')).map((l) => l.slice(5).trim());
    return JSON.parse(data[data.length - 1]);
  }
  return JSON.parse(res.body);
}

// A Streamable HTTP session at /mcp: initialize, then calls on any number of
// connections sharing the session.
export async function openSession(host, port) {
  const c = new HttpConn(host, port);
  await c.connect();
  const init = await c.post('/mcp', { jsonrpc: '2.0', id: 0, method: 'initialize', params: INITIALIZE });
  if (init.status !== 200) throw new Error(`initialize answered ${init.status}: ${init.body}`);
  const session = init.headers['mcp-session-id'];
  const headers = { 'Mcp-Protocol-Version': PROTOCOL };
  if (session) headers['Mcp-Session-Id'] = session;
  const note = await c.post('/mcp', { jsonrpc: '2.0', method: 'notifications/initialized' }, headers);
  if (note.status !== 202) throw new Error(`notifications/initialized answered ${note.status}`);
  c.close();
  return { host, port, headers };
}

export const CALL = { name: 'list_install_profiles', arguments: {} };

// One cheap tool call over an HTTP connection; throws unless it succeeded.
export async function httpCall(conn, session, id) {
  const res = await conn.post('/mcp', { jsonrpc: '2.0', id, method: 'tools/call', params: CALL }, session.headers);
  if (res.status !== 200) throw new Error(`tools/call answered ${res.status}: ${res.body}`);
  const m = message(res);
  if (m.error || m.result?.isError || m.result?.structuredContent?.count !== 4) {
    throw new Error(`tools/call failed: ${res.body.slice(0, 300)}`);
  }
}

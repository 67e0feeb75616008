// A worker thread that keeps a server busy with cheap calls on several
// connections until told to stop, so that the main thread can time its own
// calls meanwhile without sharing an event loop with the load.
import { parentPort, workerData } from 'node:worker_threads';

import { HttpConn, httpCall } from './clients.mjs';

const { session, connections } = workerData;
let running = true;
let done = 0;
parentPort.on('message', (m) => { if (m === 'stop') running = false; });

const conns = [];
for (let i = 0; i < connections; i++) {
  const c = new HttpConn(session.host, session.port);
  await c.connect();
  conns.push(c);
}
parentPort.postMessage({ ready: true });
const t0 = performance.now();
await Promise.all(conns.map(async (c, k) => {
  let id = 1_000_000 * (k + 1);
  while (running) {
    await httpCall(c, session, id++);
    done++;
  }
}));
const seconds = (performance.now() - t0) / 1000;
conns.forEach((c) => c.close());
parentPort.postMessage({ done, seconds });

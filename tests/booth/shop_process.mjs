// `tessora receive --store-code` processes for the store tests: each with a
// home of its own, discovery off, an address given (so no router is asked),
// and a wait on what it prints; and requests from a chosen loopback address.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { homeEnv } from '../web/browser_test.mjs';

const CODE_LINE = /门店码（顾客扫码或打开）：(\S+)/g;

export class Shops {
  constructor(bin, work) {
    this.bin = bin;
    this.work = work;
    this.procs = [];
  }

  killAll() {
    for (const p of this.procs) if (p.exitCode === null) p.kill('SIGKILL');
  }

  start(name, settings, folder) {
    const { bin, work } = this;
    const home = path.join(work, name);
    fs.mkdirSync(path.join(home, 'config', 'tessora'), { recursive: true });
    fs.writeFileSync(path.join(home, 'config', 'tessora', 'com.tessora.app.json'),
      // No reserve unless a test sets one: the machine's free space is not the test's.
      JSON.stringify({ discoverMode: 'off', uploadFreeReserve: 0, ...settings }));
    // The test's own network namespace (own_net.sh), or the loopback to itself:
    // fixed ports are free. Each start has its own three (P - 1, P, P + 1).
    const port = 21000 + 10 * this.procs.length;
    const p = spawn(bin, ['receive', '--port', String(port), '--accept', '--folder', folder, '--store-code',
      '--public', `http://127.0.0.1:${port - 1}`], {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: homeEnv(home, work),
    });
    this.procs.push(p);
    Object.assign(p, { name, output: '', web: port - 1, waiters: [] });
    const feed = (d) => {
      p.output += d;
      p.waiters = p.waiters.filter((w) => !w());
    };
    p.stdout.setEncoding('utf8').on('data', feed);
    p.stderr.setEncoding('utf8').on('data', feed);
    // Resolves with fn(output) once that is truthy.
    p.until = (what, fn) => new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${name}: no ${what} in:\n${p.output}`)), 30_000);
      const w = () => {
        const v = fn(p.output);
        if (v) { clearTimeout(timer); resolve(v); }
        return Boolean(v);
      };
      if (!w()) p.waiters.push(w);
    });
    p.codes = () => [...p.output.matchAll(CODE_LINE)].map((m) => m[1]);
    p.nthCode = (n) => p.until(`store code ${n}`, () => p.codes()[n - 1]);
    return p;
  }
}

export function code(url) {
  const m = /\/b\/([0-9a-f]{10})\?p=(\d{4})$/.exec(url);
  assert.ok(m, url);
  return { id: m[1], pin: m[2] };
}

// One request from `from` to the shop at `host`; the whole answer.
export function request(shop, { from, host = '127.0.0.1', method = 'GET', path: p, headers = {}, body, slow }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host, port: shop.web, localAddress: from, method, path: p, headers, agent: false }, (res) => {
      const parts = [];
      res.on('data', (c) => parts.push(c));
      res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(parts).toString('utf8').trim() }));
    });
    req.on('error', reject);
    if (slow) return slow(req);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

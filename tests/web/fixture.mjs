// The web_fixture process as the browser tests drive it: commands on its
// standard input, and a wait for any line it prints.
import { spawn } from 'node:child_process';
import http from 'node:http';
import readline from 'node:readline';

export class Fixture {
  constructor(bin, folder, name) {
    this.lines = [];
    this.waiters = [];
    this.proc = spawn(bin, ['--folder', folder, '--name', name], { stdio: ['pipe', 'pipe', 'inherit'] });
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
      this.lines.push(line);
      this.waiters = this.waiters.filter((w) => !w.poll());
    });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({ code, signal })));
    this.exited.then(({ code, signal }) => {
      for (const w of this.waiters) w.reject(new Error(`web_fixture ended (code ${code}, signal ${signal}) while waiting for ${w.what}`));
      this.waiters = [];
    });
  }

  // Resolves with pick(lines) once that is not undefined.
  waitFor(what, pick, timeoutMs = 90_000) {
    return new Promise((resolve, reject) => {
      let timer = null;
      const w = {
        what,
        reject: (e) => { clearTimeout(timer); reject(e); },
        poll: () => {
          const v = pick(this.lines);
          if (v === undefined) return false;
          clearTimeout(timer);
          resolve(v);
          return true;
        },
      };
      if (w.poll()) return;
      if (this.proc.exitCode !== null) {
        reject(new Error(`web_fixture already ended while waiting for ${what}`));
        return;
      }
      this.waiters.push(w);
      timer = setTimeout(() => {
        this.waiters = this.waiters.filter((x) => x !== w);
        reject(new Error(`web_fixture never said ${what}; it said:\n  ${this.lines.join('\n  ')}`));
      }, timeoutMs);
    });
  }

  send(command) {
    this.proc.stdin.write(command + '\n');
  }

  linesStarting(prefix) {
    return this.lines.filter((l) => l.startsWith(prefix)).map((l) => l.slice(prefix.length));
  }

  // The n-th line starting with prefix (1-based), without the prefix.
  nth(prefix, n) {
    return this.waitFor(`"${prefix}" line ${n}`, () => this.linesStarting(prefix)[n - 1]);
  }
}

// One GET, answered whole: status, headers and body bytes.
export function get(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    }).on('error', reject);
  });
}

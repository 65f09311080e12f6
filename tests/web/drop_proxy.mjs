// A TCP proxy between the browser and the gateway that plays Wi-Fi that
// drops: it counts the bytes that cross it towards the gateway and paces
// them, so that what it does at a byte count set beforehand lands mid-upload:
// cut every open connection and turn new ones away until let in again, or
// hold the open ones (what the browser sends on them is lost, as packets are,
// until it closes them) while new ones go through.
import { EventEmitter } from 'node:events';
import net from 'node:net';

export class DropProxy extends EventEmitter {
  // rate: bytes per second towards the gateway.
  constructor(target, { rate = 16 * 1024 * 1024 } = {}) {
    super();
    this.target = target;
    this.rate = rate;
    this.sent = 0;
    this.marks = [];
    this.parked = false;
    this.turnedAway = [];
    this.knocking = new Set();
    this.stranded = [];
    this.pairs = new Set();
    this.server = net.createServer((client) => this.accept(client));
  }

  // A port the kernel hands out in the test's own network namespace.
  listen() {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(0, '127.0.0.1', () => resolve(this.server.address().port));
    });
  }

  close() {
    this.cut();
    for (const s of [...this.knocking, ...this.stranded]) s.destroy();
    this.server.close();
  }

  // When `count` bytes in all have been sent: 'cut' (every connection cut,
  // new ones turned away until admit()) or 'hold' (the open connections pass
  // nothing more); an event of that name says it happened. A silent cut
  // leaves the gateway's side open, as a phone gone from the Wi-Fi does:
  // the gateway learns of it only by its own time-outs.
  at(count, what, { silent = false } = {}) {
    this.marks.push({ count, what, silent });
    this.marks.sort((a, b) => a.count - b.count);
  }

  admit() {
    this.parked = false;
    for (const s of this.knocking) s.resetAndDestroy();
    this.knocking.clear();
  }

  // The browser's side is reset, as a lost network ends up; the gateway's
  // side gets the bytes already counted, then its end (or, silent, nothing more).
  cut(silent = false) {
    const pairs = [...this.pairs];
    this.pairs.clear();
    for (const p of pairs) {
      p.client.resetAndDestroy();
      if (silent) this.stranded.push(p.server);
      else p.server.end();
    }
  }

  accept(client) {
    client.on('error', () => {});
    if (this.parked) {
      // Its first line is kept, so that a test can tell who knocked; nothing passes.
      this.knocking.add(client);
      client.once('data', (d) => {
        this.knocking.delete(client);
        this.turnedAway.push(d.toString('latin1').split('\r\n')[0]);
        client.resetAndDestroy();
        this.emit('turnedAway', this.turnedAway.at(-1));
      });
      client.on('close', () => this.knocking.delete(client));
      return;
    }
    const server = net.connect(this.target, '127.0.0.1');
    const pair = { client, server, held: false };
    this.pairs.add(pair);
    server.on('error', () => {});
    // Whatever was sent still reaches the gateway when the browser goes.
    client.on('close', () => {
      if (this.pairs.delete(pair)) server.end();
    });
    server.on('close', () => {
      if (this.pairs.delete(pair)) client.destroy();
    });
    server.on('data', (d) => client.write(d));
    client.on('data', (d) => this.forward(pair, d));
  }

  forward(pair, data) {
    if (!this.pairs.has(pair) || pair.held) return;
    const mark = this.marks[0];
    const reached = mark !== undefined && this.sent + data.length >= mark.count;
    const chunk = reached ? data.subarray(0, mark.count - this.sent) : data;
    this.sent += chunk.length;
    if (chunk.length) pair.server.write(chunk);
    if (reached) {
      this.marks.shift();
      if (mark.what === 'cut') {
        this.parked = true;
        this.cut(mark.silent);
      } else {
        for (const p of this.pairs) {
          p.held = true;
          p.client.resume();
        }
      }
      this.emit(mark.what, this.sent);
      return;
    }
    pair.client.pause();
    setTimeout(() => { if (this.pairs.has(pair)) pair.client.resume(); }, (chunk.length * 1000) / this.rate);
  }
}

// `tessora receive --store-code` against guessers and big uploads, over real
// sockets from many loopback addresses: wrong PINs lock the guessing address
// (an IPv6 host by its /64), enough of them renew the code (said once, and
// not again at once), and a code's bytes and the disk's reserve hold.
//
//   node tests/booth/store_guard.test.mjs <tessora> [--isolated <tmpfs folder>]
//
// --isolated: run by store_guard.sh inside a network and mount namespace of
// its own, with fd00:b0:0:1::1-9 and fd00:b0:0:2::1 on lo and a 64 MiB tmpfs.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Shops, code, request } from './shop_process.mjs';

const [bin, flag, smallDisk] = process.argv.slice(2);
if (!bin) {
  console.error('usage: node store_guard.test.mjs <tessora> [--isolated <tmpfs folder>]');
  process.exit(2);
}
const isolated = flag === '--isolated';

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tessora-store-guard-'));
const shops = new Shops(bin, work);
const procs = shops.procs;
const start = (...args) => shops.start(...args);
const cleanup = () => {
  shops.killAll();
  fs.rmSync(work, { recursive: true, force: true });
};
setTimeout(() => {
  console.error('FAIL: store-guard test did not finish in time');
  for (const p of procs) console.error(`--- ${p.name} said:\n${p.output}`);
  cleanup();
  process.exit(1);
}, 150_000).unref();

const VOID = '这个码已经作废';
const WRONG = '口令不对，请看店里屏幕上的四位数字再输一次';
const LOCKED = '口令输错太多次，请 10 分钟后再试';
const RETIRED = '这个码已停用，请扫店里屏幕上的新码';
const CODE_FULL = '这个码能收的文件已经够多了，请让店员换一个码';
const DISK_FULL = '店里电脑的空间不够了，请告诉店员';
const RENEWED = '门店码：有人在乱试码，已换新码';
const RENEW_SOON = '门店码：有人在乱试码，这个码已停用，稍后自动换新码';

const info = async (shop, c, pin, from, host) => {
  const r = await request(shop, { from, host, path: `/api/booth/${c.id}/info?p=${pin}` });
  const j = JSON.parse(r.text);
  return j.ok ? 'in' : j.error;
};

const upload = (shop, c, from, name, body, extra = {}) =>
  request(shop, { from, method: 'POST', path: `/b/${c.id}/upload?name=${encodeURIComponent(name)}&p=${c.pin}`,
    headers: body !== undefined ? { 'Content-Length': body.length } : {}, body, ...extra });

// A body sent chunked, piece by piece, until the answer comes.
const chunkedUpload = (shop, c, from, name, size) =>
  upload(shop, c, from, name, undefined, {
    slow: (req) => {
      const piece = crypto.randomBytes(256 * 1024);
      let sent = 0;
      const more = () => {
        while (sent < size) {
          sent += piece.length;
          if (!req.write(piece)) return req.once('drain', more);
        }
        req.end();
      };
      req.on('response', () => { sent = size; });
      more();
    },
  });

function files(folder) {
  const out = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      if (e.isDirectory()) walk(path.join(d, e.name));
      else out.push(path.relative(folder, path.join(d, e.name)));
    }
  };
  walk(folder);
  return out.sort();
}

let step = 'start';
try {
  // ---- wrong PINs ----
  step = 'PIN table';
  const folder = path.join(work, 'in');
  const shop = start('shop', { storeCodeByteLimit: 200_000 }, folder);
  const first = code(await shop.nthCode(1));
  const wrong = (c) => (c.pin === '0000' ? '1111' : '0000');
  let wrongs = 0;
  const table = [
    // [what, from, host, right PIN ('': none given), expected]
    ['no PIN yet: asked for one, not counted', '127.0.0.2', undefined, '', '请输入店里屏幕上的四位口令'],
    ...Array.from({ length: 4 }, () => ['a guess', '127.0.0.2', undefined, false, WRONG]),
    ['the fifth guess locks the address', '127.0.0.2', undefined, false, LOCKED],
    ['the guesser, now with the right PIN, is locked out', '127.0.0.2', undefined, true, LOCKED],
    ['a customer elsewhere gets in', '127.0.0.3', undefined, true, 'in'],
    ...(isolated ? [
      ...[2, 3, 4, 5].map((h) => [`a guess from host ${h} of one /64`, `fd00:b0:0:1::${h}`, 'fd00:b0:0:1::1', false, WRONG]),
      ['a guess from host 6 of that /64 locks it', 'fd00:b0:0:1::6', 'fd00:b0:0:1::1', false, LOCKED],
      ['another host of that /64 is locked out too', 'fd00:b0:0:1::7', 'fd00:b0:0:1::1', true, LOCKED],
      ['the next /64 gets in', 'fd00:b0:0:2::1', 'fd00:b0:0:1::1', true, 'in'],
    ] : []),
  ];
  for (const [what, from, host, right, expected] of table) {
    assert.equal(await info(shop, first, right === '' ? '' : right ? first.pin : wrong(first), from, host), expected, what);
    if (right === false) wrongs++;
  }
  assert.equal((await upload(shop, first, '127.0.0.3', 'kept.txt', 'customer one')).status, 200);
  assert.equal(await info(shop, { id: 'nosuchcode' }, first.pin, '127.0.0.3'), VOID, 'only an unknown code is void');

  step = 'renewal';
  // Four from each address, below the address's own lock, up to 50 in all.
  const strikes = {};
  for (let i = 0; wrongs < 50; i++, wrongs++) {
    const from = `127.0.1.${10 + Math.floor(i / 4)}`;
    strikes[from] = (strikes[from] || 0) + 1;
    assert.equal(await info(shop, first, wrong(first), from), WRONG);
  }
  const second = code(await shop.nthCode(2));
  assert.notEqual(second.id, first.id);
  const renewedAt = shop.output.indexOf(RENEWED);
  assert.ok(renewedAt >= 0 && renewedAt < shop.output.lastIndexOf(second.id), `the line before the new code:\n${shop.output}`);
  assert.equal(await info(shop, first, first.pin, '127.0.0.9'), RETIRED, 'the old code is void for newcomers');
  const late = await upload(shop, first, '127.0.0.9', 'late.txt', 'x');
  assert.deepEqual([late.status, late.text], [400, RETIRED]);
  assert.equal((await upload(shop, first, '127.0.0.3', 'more.txt', 'customer one again')).status, 200,
    'the customer let in keeps sending on the old code');
  assert.equal(await info(shop, second, second.pin, '127.0.0.9'), 'in', 'the new code lets a newcomer in');
  assert.equal((await upload(shop, second, '127.0.0.9', 'new.txt', 'customer two')).status, 200);

  step = 'the same guessers at the new code';
  // Their strikes carry over: the fifth in all locks each at every code of this counter.
  const guessers = Object.keys(strikes);
  for (const from of guessers)
    for (let i = 1; i <= 5; i++) {
      assert.equal(await info(shop, second, wrong(second), from), strikes[from] + i >= 5 ? LOCKED : WRONG, `${from}, try ${i}`);
    }
  assert.equal(await info(shop, second, second.pin, guessers[0]), LOCKED, 'a locked guesser stays locked');
  assert.equal(await info(shop, second, second.pin, '127.0.0.11'), 'in', 'the new code still lets a newcomer in');
  assert.ok(!shop.output.includes(RENEW_SOON), `no wait line:\n${shop.output}`);

  step = 'no renewal loop';
  for (let i = 0; i < 50; i++) await info(shop, second, wrong(second), `127.0.2.${10 + Math.floor(i / 4)}`);
  await shop.until('the wait line', (out) => out.includes(RENEW_SOON));
  assert.equal(shop.codes().length, 2, 'no third code at once');
  assert.equal(await info(shop, second, second.pin, '127.0.0.10'), RETIRED);
  assert.equal((await upload(shop, second, '127.0.0.9', 'still.txt', 'customer two again')).status, 200);

  // ---- the code's bytes: 200,000, of which 30 are taken ----
  step = 'byte limit';
  const big = crypto.randomBytes(150_000);
  assert.equal((await upload(shop, second, '127.0.0.9', 'big.bin', big)).status, 200);
  const over = await upload(shop, second, '127.0.0.9', 'over.bin', crypto.randomBytes(60_000));
  assert.deepEqual([over.status, over.text], [413, CODE_FULL]);
  const overChunked = await chunkedUpload(shop, second, '127.0.0.9', 'over-chunked.bin', 1 << 20);
  assert.deepEqual([overChunked.status, overChunked.text], [413, CODE_FULL]);
  // Two at once for the 49,970 left: whichever comes second finds the
  // other's bytes counted, under way or saved.
  step = 'two uploads race the limit';
  const body = crypto.randomBytes(30_000);
  const [a, b] = await Promise.all(['one.bin', 'two.bin'].map((n) => upload(shop, second, '127.0.0.9', n, body)));
  assert.deepEqual([a.status, b.status].sort(), [200, 413], `exactly one fits: ${JSON.stringify([a, b])}`);
  const winner = a.status === 200 ? 'one.bin' : 'two.bin';
  assert.deepEqual(files(folder), ['big.bin', 'kept.txt', 'more.txt', 'new.txt', 'still.txt', winner].sort(),
    'nothing refused is on the disk, not even in part');
  assert.ok(fs.readFileSync(path.join(folder, 'big.bin')).equals(big));

  // ---- the reserve, on a small disk of its own ----
  if (isolated) {
    step = 'reserve';
    const disk = path.join(smallDisk, 'in');
    const tight = start('tight', { uploadFreeReserve: 40 << 20 }, disk);
    const c = code(await tight.nthCode(1));
    // 64 MiB, 40 of them kept back: 24 for uploads.
    const tooBig = crypto.randomBytes(30 << 20);
    const refused = await upload(tight, c, '127.0.0.3', 'too-big.bin', undefined, {
      headers: { 'Content-Length': tooBig.length, Expect: '100-continue' },
      slow: (req) => req.on('continue', () => req.end(tooBig)),
    });
    assert.deepEqual([refused.status, refused.text], [507, DISK_FULL], 'a counted body past the reserve, before its body');
    // Stopped at 24 MiB; what it still sends after that fits in what the shop drains before it closes.
    const cut = await chunkedUpload(tight, c, '127.0.0.3', 'cut.bin', (24 << 20) + (512 << 10));
    assert.deepEqual([cut.status, cut.text], [507, DISK_FULL], 'a chunked body that runs into the reserve');
    assert.deepEqual(files(disk), [], 'the stopped upload left nothing');
    const fits = crypto.randomBytes(10 << 20);
    assert.equal((await upload(tight, c, '127.0.0.3', 'fits.bin', fits)).status, 200);
    assert.ok(fs.readFileSync(path.join(disk, 'fits.bin')).equals(fits));
    tight.kill('SIGINT');
    await tight.until('closing line', (out) => out.includes('门店码已关闭'));
  }
  shop.kill('SIGINT');
  await shop.until('closing line', (out) => out.includes('门店码已关闭'));
  console.log(`ok: store-guard${isolated ? ' (IPv6 /64 and reserve included)' : ''}`);
  cleanup();
  process.exit(0);
} catch (e) {
  console.error(`FAIL at "${step}": ${e.stack || e}`);
  for (const p of procs) console.error(`--- ${p.name} said:\n${p.output}`);
  cleanup();
  process.exit(1);
}

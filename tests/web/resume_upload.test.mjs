// Uploads that survive Wi-Fi that drops: headless Chromium reaches the real
// gateway (web_fixture) through a proxy that cuts every connection at byte
// counts set beforehand and turns new ones away until the page has knocked.
// A phone's upload cut three times lands once, byte-identical, with at most
// 1.25 x the file sent; a reload halfway and the same file picked again
// continues the same upload (at most 1.3 x sent in all); a store customer's
// upload survives a cut, and one whose file changed meanwhile is ended. While a
// cut lasts nothing is under the final name.
//
//   node tests/web/resume_upload.test.mjs <web_fixture> <output-dir>
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { PHONE, currentStep, failed, listFiles, passed, step, uploadRows, waitOnPage, watchdog } from './browser_test.mjs';
import { DropProxy } from './drop_proxy.mjs';
import { Fixture } from './fixture.mjs';

const [fixtureBin, outDir] = process.argv.slice(2);
if (!fixtureBin || !outDir) {
  console.error('usage: node resume_upload.test.mjs <web_fixture> <output-dir>');
  process.exit(2);
}

const LIMIT_S = 150;
const COMPUTER = '客厅电脑';
const MiB = 1024 * 1024;
const RECONNECTING = '网络中断，正在重连…';

let fixture = null;
let browser = null;
let proxy = null;
let work = null;

function cleanup() {
  if (proxy) proxy.close();
  if (fixture && fixture.proc.exitCode === null) fixture.proc.kill('SIGKILL');
  if (work) fs.rmSync(work, { recursive: true, force: true });
}

watchdog(LIMIT_S * 1000, () => {
  console.error(`FAIL: resume-upload test did not finish within ${LIMIT_S} s (step "${currentStep()}")`);
  if (fixture) console.error(`web_fixture said:\n  ${fixture.lines.join('\n  ')}`);
  if (proxy) console.error(`proxy turned away:\n  ${proxy.turnedAway.join('\n  ')}`);
}, cleanup);

const sha = (buf) => crypto.createHash('sha256').update(buf).digest('hex');

function once(emitter, event) {
  return new Promise((resolve) => emitter.once(event, resolve));
}

// Resolves once n requests whose first line starts with `prefix` were turned away since `from`.
function knocks(prefix, n, from) {
  const count = () => proxy.turnedAway.slice(from).filter((l) => l.startsWith(prefix)).length;
  return new Promise((resolve) => {
    const look = () => {
      if (count() < n) return;
      proxy.off('turnedAway', look);
      resolve();
    };
    proxy.on('turnedAway', look);
    look();
  });
}

// The gateway's own word on an upload, asked past the proxy with the browser's cookies.
function headUpload(port, upload, cookies) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port, method: 'HEAD', path: upload,
      headers: { 'Tus-Resumable': '1.0.0', Cookie: cookies.map((c) => `${c.name}=${c.value}`).join('; ') },
    }, (res) => {
      res.resume();
      resolve({ status: res.statusCode, offset: Number(res.headers['upload-offset']) });
    });
    req.on('error', reject);
    req.end();
  });
}

function topRow(page) {
  return uploadRows(page).then((rows) => rows[0]);
}

async function waitTopStatus(page, status) {
  await waitOnPage(page, `the top upload row says "${status}"`, (s) => {
    const st = document.querySelector('#uploads > .row .st');
    return st && st.textContent === s;
  }, status, 90_000);
}

const percentOf = (row) => Number(row.width.replace('%', ''));

// The page's remembered upload addresses (name, size and time in the key).
const remembered = (page) => page.evaluate(() => Object.keys(localStorage)
  .filter((k) => k.startsWith('tessoraUpload\n')).map((k) => localStorage.getItem(k)));

// Cuts at each [fraction of the file, options], then checks while cut: the page shows
// it is reconnecting and retries (two turned-away HEADs), nothing is under `finalName`,
// the page's bar is not ahead of what the gateway has; then lets it in.
async function cutsDuring(page, port, cuts, size, finalName, headPrefix) {
  const start = proxy.sent;
  for (const [f, options] of cuts) proxy.at(start + Math.round(f * size), 'cut', options);
  for (let i = 0; i < cuts.length; i++) {
    step(`cut ${i + 1} of ${cuts.length}`);
    await once(proxy, 'cut');
    const knocked = proxy.turnedAway.length;
    await knocks(headPrefix, 2, knocked);
    assert.ok(!listFiles(recvDir).includes(finalName), `"${finalName}" exists before its last byte: ${listFiles(recvDir)}`);
    await waitTopStatus(page, RECONNECTING);
    const [upload] = await remembered(page);
    assert.ok(upload, 'the page remembers its upload');
    const server = await headUpload(port, upload, await page.context().cookies());
    assert.equal(server.status, 200, `HEAD ${upload}`);
    const shown = percentOf(await topRow(page));
    assert.ok(shown <= Math.round((server.offset / size) * 100),
      `the bar (${shown} %) is ahead of the gateway's ${server.offset} of ${size} bytes`);
    assert.ok(server.offset > 0 && server.offset < size, `gateway offset ${server.offset}`);
    proxy.admit();
  }
}

function writeRandom(p, size) {
  const bytes = crypto.randomBytes(size);
  fs.writeFileSync(p, bytes);
  return bytes;
}

let recvDir = null;

async function main() {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'tessora-resume-upload-'));
  const src = path.join(work, 'src');
  recvDir = path.join(work, 'recv');
  fs.mkdirSync(src);
  fs.mkdirSync(recvDir);
  fs.mkdirSync(outDir, { recursive: true });

  step('start web_fixture, the proxy and chromium');
  fixture = new Fixture(fixtureBin, recvDir, COMPUTER);
  const port = await fixture.waitFor('ready', (lines) => {
    const m = lines.map((l) => /^ready (\d+)$/.exec(l)).find(Boolean);
    return m ? Number(m[1]) : undefined;
  });
  const invite = await fixture.nth('invite ', 1);
  proxy = new DropProxy(port);
  const via = await proxy.listen();
  const proxied = (url) => url.replace(`http://127.0.0.1:${port}/`, `http://127.0.0.1:${via}/`);
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true });

  const context = await browser.newContext({ ...PHONE, locale: 'zh-CN' });
  const page = await context.newPage();
  await page.goto(proxied(invite));
  await page.locator('#status').getByText(`发给「${COMPUTER}」，另一部手机也能收到`, { exact: true }).waitFor();

  step('three cuts mid-upload');
  const size = 32 * MiB + 777;
  const bigPath = path.join(src, 'big.bin');
  const big = writeRandom(bigPath, size);
  const before = proxy.sent;
  let conflicts = 0;
  page.on('response', (r) => { if (r.status() === 409) conflicts++; });
  await page.setInputFiles('#pickFiles', bigPath);
  // The silent one leaves the cut piece running on the gateway until it times out:
  // the page's next pieces meet 409 until then.
  await cutsDuring(page, port, [[0.2], [0.45, { silent: true }], [0.7]], size, 'big.bin', 'HEAD /tus/');
  step('the cut upload completes');
  await waitTopStatus(page, '电脑已保存');
  const savedBig = await fixture.nth('saved ', 1);
  assert.equal(savedBig, path.join(recvDir, 'big.bin'));
  const sentBig = proxy.sent - before;
  console.error(`   three cuts: ${(sentBig / size).toFixed(3)} x the file crossed; ${conflicts} pieces met 409`);
  assert.ok(sentBig <= 1.25 * size, `${sentBig} bytes crossed for a file of ${size} (${(sentBig / size).toFixed(3)} x)`);
  assert.equal(sha(fs.readFileSync(savedBig)), sha(big), 'the landed file differs');
  assert.deepEqual(await topRow(page), { name: 'big.bin', status: '电脑已保存', width: '100%' });
  assert.deepEqual(await remembered(page), [], 'a finished upload is forgotten');

  step('a reload halfway, then the same file again');
  const halfPath = path.join(src, 'half.bin');
  const half = writeRandom(halfPath, size);
  const beforeHalf = proxy.sent;
  proxy.at(beforeHalf + Math.round(size / 2), 'hold');
  const held = once(proxy, 'hold');
  await page.setInputFiles('#pickFiles', halfPath);
  await held;
  assert.equal((await remembered(page)).length, 1, 'the upload is remembered before the reload');
  await page.reload();
  await page.locator('#status').getByText(`发给「${COMPUTER}」，另一部手机也能收到`, { exact: true }).waitFor();
  assert.ok(!listFiles(recvDir).includes('half.bin'), 'half a file under its final name');
  await page.setInputFiles('#pickFiles', halfPath);
  await waitTopStatus(page, '电脑已保存');
  const savedHalf = await fixture.nth('saved ', 2);
  assert.equal(savedHalf, path.join(recvDir, 'half.bin'));
  const sentHalf = proxy.sent - beforeHalf;
  console.error(`   reload: ${(sentHalf / size).toFixed(3)} x the file crossed`);
  assert.ok(sentHalf <= 1.3 * size, `${sentHalf} bytes crossed for a file of ${size} (${(sentHalf / size).toFixed(3)} x)`);
  assert.equal(sha(fs.readFileSync(savedHalf)), sha(half), 'the continued file differs');
  assert.deepEqual(listFiles(recvDir).sort(), ['big.bin', 'half.bin'], 'each file landed once, no part file left');
  await context.close();

  step('a store customer\'s upload survives a cut');
  fixture.send('booth open');
  const code = await fixture.nth('code ', 1);
  const customer = await browser.newContext({ ...PHONE, locale: 'zh-CN' });
  const shopPage = await customer.newPage();
  await shopPage.goto(proxied(code));
  // The fixture's store code takes the computer's name.
  await shopPage.locator('#status').getByText(`发到「${COMPUTER}」`, { exact: true }).waitFor();
  const printPath = path.join(src, '打印.pdf');
  const print = writeRandom(printPath, 12 * MiB + 5);
  await shopPage.setInputFiles('#pickFiles', printPath);
  const id = new URL(code).pathname.split('/')[2];
  await cutsDuring(shopPage, port, [[0.4]], print.length, '打印.pdf', `HEAD /b/${id}/tus/`);
  await waitTopStatus(shopPage, '已送到店里电脑');
  const savedPrint = await fixture.nth('booth-saved ', 1);
  assert.equal(savedPrint, path.join(recvDir, '打印.pdf'));
  assert.equal(sha(fs.readFileSync(savedPrint)), sha(print), 'the store delivery differs');
  await shopPage.screenshot({ path: path.join(outDir, 'resume-upload-store.png'), fullPage: true });

  step('a file changed on the phone while cut is not sent on');
  const changedPath = path.join(src, '改了.pdf');
  writeRandom(changedPath, 8 * MiB);
  proxy.at(proxy.sent + 2 * MiB, 'cut');
  const changedCut = once(proxy, 'cut');
  await shopPage.setInputFiles('#pickFiles', changedPath);
  await changedCut;
  writeRandom(changedPath, 8 * MiB);
  const ended = shopPage.waitForResponse((r) => r.request().method() === 'DELETE');
  proxy.admit();
  await waitTopStatus(shopPage, '读不出这个文件');
  assert.equal((await ended).status(), 204, 'the page ends the upload it cannot go on with');
  assert.deepEqual(listFiles(recvDir).sort(), ['big.bin', 'half.bin', '打印.pdf'], 'its part file is gone, nothing landed');
  await customer.close();

  step('quit');
  fixture.send('quit');
  const end = await fixture.exited;
  assert.equal(end.code, 0, 'web_fixture ends cleanly on quit');
  assert.equal(fixture.linesStarting('saved ').length, 2, 'each phone file saved once');
}

try {
  await main();
  await passed('resume-upload', browser, cleanup);
} catch (e) {
  await failed(e, browser, cleanup, `FAIL at "${currentStep()}"`, () => {
    if (fixture) console.error(`web_fixture said:\n  ${fixture.lines.join('\n  ')}`);
  });
}

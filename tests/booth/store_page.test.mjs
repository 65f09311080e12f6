// A walk-in customer's phone in headless Chromium against the real gateway (web_fixture):
// opening a store code, sending files and a folder, a wrong PIN and a closed code;
// then against `tessora receive --store-code`: the refusals of a full code and a
// full disk, and a code renewed because of guessing.
//
//   node tests/booth/store_page.test.mjs <web_fixture> <output-dir> <tessora>
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { currentStep, failed, listFiles, passed, step, uploadRows, waitOnPage, watchdog } from '../web/browser_test.mjs';
import { Fixture, get } from '../web/fixture.mjs';
import { Shops, code, request } from './shop_process.mjs';

// playwright-core is installed once, next to the phone page's test.
const { chromium } = createRequire(new URL('../web/package.json', import.meta.url))('playwright-core');

const [fixtureBin, outDir, tessoraBin] = process.argv.slice(2);
if (!fixtureBin || !outDir || !tessoraBin) {
  console.error('usage: node store_page.test.mjs <web_fixture> <output-dir> <tessora>');
  process.exit(2);
}

const LIMIT_S = 180;
const SHOP = '街角打印店';
const SENT = '已送到店里电脑';
const VOID = '这个码已经作废';
const WRONG = '口令不对，请看店里屏幕上的四位数字再输一次';
const ASK = '请输入口令';
const PAGE_TITLE = 'Tessora门店码';

let fixture = null;
let browser = null;
let work = null;
let shops = null;

function cleanup() {
  if (fixture && fixture.proc.exitCode === null) fixture.proc.kill('SIGKILL');
  if (shops) shops.killAll();
  if (work) fs.rmSync(work, { recursive: true, force: true });
}

watchdog(LIMIT_S * 1000, () => {
  console.error(`FAIL: store-page test did not finish within ${LIMIT_S} s (step "${currentStep()}")`);
  if (fixture) console.error(`web_fixture said:\n  ${fixture.lines.join('\n  ')}`);
}, cleanup);

// ---- helpers ----

const waitUntil = (page, what, fn, arg, timeout = 60_000) => waitOnPage(page, what, fn, arg, timeout);

// Waits until n rows all have an outcome (neither waiting nor a percentage), then returns them.
async function settledRows(page, n, what) {
  await waitUntil(page, what, (count) => {
    const st = [...document.querySelectorAll('#uploads > .row .st')];
    return st.length === count && st.every((s) => s.textContent !== '正在发送…' && !/^\d+%$/.test(s.textContent));
  }, n);
  return uploadRows(page);
}

// What a customer can press or pick right now: visible, enabled controls.
function activeControls(page) {
  // A picker is its label; the file input inside is a transparent dot.
  return page.$$eval('button, input:not([type=file]), a, label.pill', (els) => els
    .filter((e) => e.checkVisibility() && !e.disabled && !(e.control && e.control.disabled))
    .map((e) => e.id || e.textContent.trim()));
}

// The one state a page without a valid PIN shows: the field, its button, the error line and nothing to send with.
async function expectPinState(page, error) {
  await waitUntil(page, `the PIN state (error "${error}")`, (e) =>
    document.getElementById('status').textContent === '请输入口令' && !document.getElementById('pin').disabled &&
    document.getElementById('pinError').textContent === e, error);
  assert.deepEqual((await activeControls(page)).sort(), ['pin', 'pinGo'], 'nothing else to press');
  assert.ok(await page.locator('#pickFiles').isDisabled() && await page.locator('#pickFolder').isDisabled(), 'pickers disabled');
  assert.equal(await page.locator('#sendCard').isVisible(), false, 'no drop zone');
  assert.deepEqual(await page.$eval('#pin', (f) => [f.type, f.inputMode, f.autocomplete, f.pattern, f.maxLength]),
    ['text', 'numeric', 'one-time-code', '[0-9]{4}', 4]);
  assert.equal(await page.locator('#pinError').isVisible(), error !== '', 'the error line shows when there is one');
}

async function expectStatus(page, text) {
  await waitUntil(page, `status line "${text}"`, (t) => document.getElementById('status').textContent === t, text);
}

// Waits until the top row has left "正在发送…" and returns it.
async function settledTopRow(page, name) {
  await waitUntil(page, `the upload of ${name} settles`, (n) => {
    const row = document.querySelector('#uploads > .row');
    // Waiting, or a percentage while the body goes out: not settled yet.
    return row && row.querySelector('.name').textContent === n && !/^(正在发送…|\d+%)$/.test(row.querySelector('.st').textContent);
  }, name);
  return (await uploadRows(page))[0];
}

// Counts uploads in flight and keeps every request object, before the page's script runs.
const INSTRUMENT = () => {
  window.__inFlight = 0;
  window.__mostInFlight = 0;
  window.__xhrs = [];
  const send = XMLHttpRequest.prototype.send;
  XMLHttpRequest.prototype.send = function (body) {
    window.__mostInFlight = Math.max(window.__mostInFlight, ++window.__inFlight);
    window.__xhrs.push(this);
    // Counted out at the final event before "loadend", where the page may start the next upload.
    let out = false;
    for (const end of ['load', 'error', 'abort', 'timeout']) {
      this.addEventListener(end, () => { if (!out) { out = true; window.__inFlight--; } });
    }
    return send.call(this, body);
  };
};

// ---- the scenario ----

async function main() {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'tessora-store-page-'));
  const src = path.join(work, 'src');
  const recv = path.join(work, 'recv');
  fs.mkdirSync(path.join(src, '作业', '第一章', '附录'), { recursive: true });
  fs.mkdirSync(recv);
  fs.mkdirSync(outDir, { recursive: true });

  const picked = {
    '订单 说明.pdf': crypto.randomBytes(3000),
    'notes.txt': Buffer.from('请打印两份，双面。\n'),
    'scan.bin': crypto.randomBytes(6 * 1024 * 1024 + 123),
  };
  const folder = {
    '作业/封面.docx': crypto.randomBytes(4000),
    '作业/第一章/图1.png': crypto.randomBytes(2500),
    '作业/第一章/附录/a&b=c.txt': crypto.randomBytes(17),
  };
  for (const [rel, data] of Object.entries({ ...picked, ...folder })) fs.writeFileSync(path.join(src, rel), data);
  // Dropped files are made in the page; one has no type at all.
  const dropped = [
    { name: '拖进来1.txt', text: 'one', type: 'text/plain' },
    { name: '拖进来2.png', text: 'two', type: 'image/png' },
    { name: 'untyped', text: 'three', type: '' },
    { name: '拖进来4.txt', text: 'four', type: 'text/plain' },
    { name: '拖进来5.txt', text: 'five', type: 'text/plain' },
  ];

  step('launch chromium');
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true });

  step('start web_fixture and open a store code');
  fixture = new Fixture(fixtureBin, recv, SHOP);
  const port = await fixture.waitFor('ready', (lines) => {
    const m = lines.map((l) => /^ready (\d+)$/.exec(l)).find(Boolean);
    return m ? Number(m[1]) : undefined;
  });
  const base = `http://127.0.0.1:${port}`;
  fixture.send('booth open');
  const codeUrl = await fixture.nth('code ', 1);
  const m = new RegExp(`^${base}/b/([0-9a-f]{10})\\?p=(\\d{4})$`).exec(codeUrl);
  assert.ok(m, `store code address: ${codeUrl}`);
  const [, id, pin] = m;

  step('the page as served');
  const served = await get(codeUrl);
  assert.equal(served.status, 200);
  assert.equal(served.headers['content-type'], 'text/html; charset=utf-8');
  const html = served.body.toString('utf8');
  assert.match(html, /<html lang="zh-CN">/);
  assert.match(html, /<meta name="viewport" content="width=device-width/);
  assert.match(html, new RegExp(`<title>${PAGE_TITLE}</title>`));
  assert.match(html, /id="status">正在打开门店码…</);
  assert.match(html, /id="pickFiles" multiple/);
  assert.match(html, /id="pickFolder" webkitdirectory/);
  assert.doesNotMatch(html, /innerHTML|outerHTML|insertAdjacentHTML|document\.write/, 'outside text only as textContent');
  assert.doesNotMatch(html, /\b(src|href)\s*=\s*["']?(https?:)?\/\//i, 'page loads nothing from elsewhere');
  assert.doesNotMatch(html, /<script[^>]+src=|<link[^>]+stylesheet|@import|url\(/i, 'page is self-contained');
  assert.doesNotMatch(html, /setInterval|\/api\/outbox/, 'no inbox, no polling');

  const context = await browser.newContext({
    viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true, locale: 'zh-CN',
  });
  await context.addInitScript(INSTRUMENT);
  // Up to the guarded shop, the whole-file upload, as a server without resumable uploads gets
  // it (OPTIONS refused); resume_upload.test.mjs has the resumable one.
  const noTus = '**/b/*/tus';
  await context.route(noTus, (route) => (route.request().method() === 'OPTIONS'
    ? route.fulfill({ status: 404, contentType: 'text/plain; charset=utf-8', body: '找不到页面' }) : route.continue()));
  const posts = [];
  context.on('request', (r) => {
    if (r.method() === 'POST') posts.push(r.allHeaders().then((h) => ({ url: r.url(), type: h['content-type'] })));
  });
  const openPage = async (url) => {
    const page = await context.newPage();
    await page.goto(url);
    return page;
  };

  step('the customer opens the code');
  const page = await openPage(codeUrl);
  await expectStatus(page, `发到「${SHOP}」`);
  assert.equal(await page.title(), `传到 ${SHOP}`);
  assert.equal(await page.locator('.drop p').textContent(), '把要打印或拷贝的文件发到店里电脑');
  assert.equal(await page.locator('.hint').textContent(), '不用加微信。发完可以关掉这个页面。');
  assert.deepEqual(await page.locator('.drop .pill').allTextContents(), ['选择文件', '选择文件夹']);
  assert.deepEqual(await activeControls(page), ['选择文件', '选择文件夹'], 'with the PIN: the two pickers and nothing else');
  const [orange, green] = await page.$$eval('.drop .pill', (ps) => ps.map((p) => getComputedStyle(p).backgroundColor));
  const darkness = (rgb) => rgb.match(/\d+/g).slice(0, 3).map(Number).reduce((a, b) => a + b);
  const [r, g, b] = green.match(/\d+/g).map(Number);
  assert.ok(g > r && g > b && darkness(green) < darkness(orange), `"选择文件夹" is the darker green: ${green} vs ${orange}`);

  step('five files dropped at once: all listed, three sent');
  // Read back in the same task as the drop: no answer can have arrived yet.
  const atDrop = await page.evaluate((files) => {
    const dt = new DataTransfer();
    for (const f of files) dt.items.add(new File([f.text], f.name, { type: f.type }));
    const zone = document.getElementById('drop');
    zone.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
    const lit = zone.classList.contains('over');
    zone.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    return {
      lit,
      unlit: !zone.classList.contains('over'),
      inFlight: window.__inFlight,
      rows: [...document.querySelectorAll('#uploads > .row')].map((row) => [
        row.querySelector('.name').textContent, row.querySelector('.st').textContent, row.querySelector('.fill').style.width]),
    };
  }, dropped);
  assert.ok(atDrop.lit && atDrop.unlit, 'the drop zone lights up only while dragging');
  assert.equal(atDrop.inFlight, 3, 'three uploads start at once, the rest wait');
  assert.deepEqual(atDrop.rows, dropped.map((f) => [f.name, '正在发送…', '0%']).reverse(),
    'every dropped file gets its row at once, newest first');
  const droppedRows = await settledRows(page, dropped.length, 'the dropped files are sent');
  assert.deepEqual(droppedRows.map((row) => row.status), dropped.map(() => SENT));

  step('files and a folder through the two buttons');
  await page.setInputFiles('#pickFiles', Object.keys(picked).map((n) => path.join(src, n)));
  await page.setInputFiles('#pickFolder', path.join(src, '作业'));
  const all = [...dropped.map((f) => f.name), ...Object.keys(picked), ...Object.keys(folder)];
  const rows = await settledRows(page, all.length, `all ${all.length} uploads end`);
  assert.deepEqual(rows.map((row) => [row.status, row.width]), all.map(() => [SENT, '100%']), 'every file arrived');
  const order = rows.map((row) => row.name);
  assert.deepEqual([...order].sort(), [...all].sort(), 'row names: file names, relative paths for the folder');
  const lastOf = (names) => Math.max(...names.map((n) => order.indexOf(n)));
  const firstOf = (names) => Math.min(...names.map((n) => order.indexOf(n)));
  assert.ok(lastOf(Object.keys(folder)) < firstOf(Object.keys(picked)), 'the folder, picked last, is on top');
  assert.ok(lastOf(Object.keys(picked)) < firstOf(dropped.map((f) => f.name)), 'the dropped files, sent first, are at the bottom');
  assert.equal(await page.evaluate(() => window.__mostInFlight), 3, 'never more than three uploads at once');

  step('the shop computer has byte-identical copies');
  const saved = await fixture.waitFor(`${all.length} booth-saved lines`, () => {
    const s = fixture.linesStarting('booth-saved ');
    return s.length >= all.length ? s : undefined;
  });
  assert.deepEqual([...saved].sort(), all.map((n) => path.join(recv, n)).sort(), 'saved paths');
  assert.deepEqual(listFiles(recv).sort(), [...all].sort(), 'receive folder holds exactly the uploads, sub-folders kept');
  for (const [rel, data] of Object.entries({ ...picked, ...folder })) {
    assert.ok(fs.readFileSync(path.join(recv, rel)).equals(data), `received ${rel} differs`);
  }
  for (const f of dropped) assert.equal(fs.readFileSync(path.join(recv, f.name), 'utf8'), f.text, f.name);
  const sentRequests = await Promise.all(posts);
  const expectedTypes = {
    ...Object.fromEntries(dropped.map((f) => [f.name, f.type || 'application/octet-stream'])),
    '订单 说明.pdf': 'application/pdf',
    'notes.txt': 'text/plain',
  };
  const q = (n) => `${base}/b/${id}/upload?name=${encodeURIComponent(n)}&p=${pin}`;
  assert.deepEqual(sentRequests.map((x) => x.url).sort(), all.map(q).sort(), 'one POST per file, name percent-encoded');
  for (const [n, type] of Object.entries(expectedTypes)) {
    assert.equal(sentRequests.find((x) => x.url === q(n)).type, type, `Content-Type of ${n}`);
  }

  step('screenshot');
  await page.screenshot({ path: path.join(outDir, 'store-page.png'), fullPage: true, animations: 'disabled' });

  step('progress, refusals and failures');
  // Answers held or faked by the browser, so the page meets each case on cue.
  const holdNextUpload = async () => {
    let got;
    const routed = new Promise((resolve) => { got = resolve; });
    await page.route('**/upload?*', (route) => got(route), { times: 1 });
    return { routed };
  };
  let hold = await holdNextUpload();
  await page.setInputFiles('#pickFiles', path.join(src, 'notes.txt'));
  let held = await hold.routed;
  const progress = await page.evaluate(() => {
    const xhr = window.__xhrs[window.__xhrs.length - 1];
    const row = () => {
      const r = document.querySelector('#uploads > .row');
      return [r.querySelector('.st').textContent, r.querySelector('.fill').style.width];
    };
    const seen = [row()];
    for (const [lengthComputable, loaded, total] of [[true, 1, 3], [false, 5, 0], [true, 999, 1000], [true, 1000, 1000]]) {
      xhr.upload.dispatchEvent(new ProgressEvent('progress', { lengthComputable, loaded, total }));
      seen.push(row());
    }
    return { seen, timeout: xhr.timeout };
  });
  assert.deepEqual(progress.seen, [['正在发送…', '0%'], ['33%', '33%'], ['33%', '33%'], ['99%', '99%'], ['99%', '99%']],
    'progress rounded, capped at 99 %, unchanged when the total is unknown');
  assert.equal(progress.timeout, 20 * 60 * 1000, 'twenty minutes before giving up');
  await held.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true,"isComplete":true}' });
  assert.deepEqual(await settledTopRow(page, 'notes.txt'), { name: 'notes.txt', status: SENT, width: '100%' });

  // A time-out is the request's own event; the answer that still follows changes nothing.
  hold = await holdNextUpload();
  await page.setInputFiles('#pickFiles', path.join(src, '订单 说明.pdf'));
  held = await hold.routed;
  await page.evaluate(() => window.__xhrs[window.__xhrs.length - 1].dispatchEvent(new ProgressEvent('timeout')));
  await held.fulfill({ status: 200, body: '' });
  await waitUntil(page, 'the timed-out request ends', () => window.__inFlight === 0);
  assert.deepEqual((await uploadRows(page))[0], { name: '订单 说明.pdf', status: '等太久了，请再试一次', width: '0%' });

  const refusals = [
    [(route) => route.fulfill({ status: 507, contentType: 'text/plain; charset=utf-8', body: '  店里电脑的磁盘满了\n' }), '店里电脑的磁盘满了'],
    [(route) => route.fulfill({ status: 500, body: '' }), '没送成，请再试一次'],
    [(route) => route.abort('connectionreset'), '网络中断，请再试一次'],
  ];
  for (const [answer, text] of refusals) {
    await page.route('**/upload?*', answer);
    await page.setInputFiles('#pickFiles', path.join(src, 'notes.txt'));
    assert.deepEqual(await settledTopRow(page, 'notes.txt'), { name: 'notes.txt', status: text, width: '0%' });
    await page.unroute('**/upload?*');
  }

  step('the status line for other info answers');
  const infoAnswers = [
    [(route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true,"name":""}' }), '发到「店里电脑」', '传到 Tessora'],
    [(route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":false,"error":"<b>码过期了</b>"}' }), '<b>码过期了</b>', PAGE_TITLE],
    [(route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":false}' }), VOID, PAGE_TITLE],
    [(route) => route.abort('connectionrefused'), '连不上店里电脑', PAGE_TITLE],
    [(route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":false,"error":"x","reason":"noPin"}' }), ASK, PAGE_TITLE],
    [(route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":false,"error":"再等等","reason":"locked"}' }), ASK, PAGE_TITLE],
  ];
  const probe = await context.newPage();
  for (const [answer, status, title] of infoAnswers) {
    await probe.route('**/api/booth/*/info?*', answer);
    await probe.goto(codeUrl);
    await expectStatus(probe, status);
    assert.equal(await probe.title(), title);
    const controls = status.startsWith('发到') ? ['选择文件', '选择文件夹'] : status === ASK ? ['pin', 'pinGo'] : [];
    assert.deepEqual((await activeControls(probe)).sort(), controls.sort(), `what there is to press: ${status}`);
    await probe.unroute('**/api/booth/*/info?*');
  }
  assert.equal(await probe.locator('#status b').count(), 0, 'an error text is shown as text');
  await probe.close();
  assert.deepEqual(listFiles(recv).sort(), [...all].sort(), 'nothing faked reached the shop');

  step('a wrong PIN in the address, then typed PINs');
  const infoAsks = [];
  context.on('request', (r) => { if (r.url().includes('/info?')) infoAsks.push(r.url()); });
  const wrongPin = pin === '0000' ? '1111' : '0000';
  const wrong = await openPage(`${base}/b/${id}?p=${wrongPin}`);
  await expectPinState(wrong, WRONG);
  assert.equal(await wrong.title(), PAGE_TITLE);
  await wrong.screenshot({ path: path.join(outDir, 'store-page-wrong-pin.png'), fullPage: true, animations: 'disabled' });
  // Not four digits: said on the page, nothing asked of the shop.
  const asked = infoAsks.length;
  await wrong.fill('#pin', '12a');
  await wrong.click('#pinGo');
  await expectPinState(wrong, '口令是四位数字');
  assert.equal(infoAsks.length, asked, 'no request for a PIN that cannot be one');
  await wrong.fill('#pin', wrongPin);
  await Promise.all([wrong.waitForResponse((r) => r.url().includes('/info?')), wrong.press('#pin', 'Enter')]);
  await expectPinState(wrong, WRONG);
  assert.equal(infoAsks.length, asked + 1, 'the typed PIN was asked');
  assert.equal(await wrong.inputValue('#pin'), '', 'a refused PIN is cleared for the next try');
  await wrong.fill('#pin', pin);
  await wrong.click('#pinGo');
  await expectStatus(wrong, `发到「${SHOP}」`);
  assert.equal(await wrong.title(), `传到 ${SHOP}`);
  assert.deepEqual(await activeControls(wrong), ['选择文件', '选择文件夹'], 'the PIN field is gone, the pickers are there');
  assert.equal(new URL(wrong.url()).search, `?p=${pin}`, 'the address now carries the PIN, as the QR address does');
  await wrong.close();

  step('the short address without a PIN asks for it');
  const short = await openPage(`${base}/b/${id}`);
  await expectPinState(short, '');
  await short.screenshot({ path: path.join(outDir, 'store-page-pin.png'), fullPage: true, animations: 'disabled' });
  await short.fill('#pin', pin);
  await short.press('#pin', 'Enter');
  await expectStatus(short, `发到「${SHOP}」`);
  fs.writeFileSync(path.join(src, '打的.txt'), crypto.randomBytes(777));
  await short.setInputFiles('#pickFiles', path.join(src, '打的.txt'));
  assert.deepEqual(await settledTopRow(short, '打的.txt'), { name: '打的.txt', status: SENT, width: '100%' });
  await fixture.nth('booth-saved ', all.length + 1);
  assert.ok(fs.readFileSync(path.join(recv, '打的.txt')).equals(fs.readFileSync(path.join(src, '打的.txt'))), 'typed-PIN upload differs');
  fs.rmSync(path.join(recv, '打的.txt'));
  await short.reload();
  await expectStatus(short, `发到「${SHOP}」`);
  await short.close();

  step('an unknown code is void, with nothing to press');
  const unknown = await openPage(`${base}/b/0123456789`);
  await expectStatus(unknown, VOID);
  assert.deepEqual(await activeControls(unknown), []);
  await unknown.close();

  step('the shop closes the code while the page is open');
  fixture.send('booth close');
  await fixture.nth('closed', 1);
  const rowsBefore = (await uploadRows(page)).length;
  await page.setInputFiles('#pickFolder', path.join(src, '作业'));
  const refused = await settledRows(page, rowsBefore + Object.keys(folder).length, 'the uploads to the closed code end');
  assert.deepEqual(refused.slice(0, Object.keys(folder).length).map((row) => [row.status, row.width]),
    Object.keys(folder).map(() => [VOID, '0%']), 'every upload to the closed code is refused');
  await page.reload();
  await expectStatus(page, VOID);
  assert.equal(await page.title(), PAGE_TITLE);
  assert.equal((await uploadRows(page)).length, 0, 'a reloaded page starts with no rows');
  assert.deepEqual(await activeControls(page), [], 'a void code has nothing to press');

  step('a new code still works, and nothing refused was saved');
  // Removed so that the new upload keeps its own name.
  fs.rmSync(path.join(recv, 'notes.txt'));
  fixture.send('booth open');
  const fresh = await openPage(await fixture.nth('code ', 2));
  await expectStatus(fresh, `发到「${SHOP}」`);
  await fresh.setInputFiles('#pickFiles', path.join(src, 'notes.txt'));
  assert.deepEqual(await settledTopRow(fresh, 'notes.txt'), { name: 'notes.txt', status: SENT, width: '100%' });
  await fixture.nth('booth-saved ', all.length + 2);
  assert.deepEqual(fixture.linesStarting('booth-saved ').slice(all.length + 1), [path.join(recv, 'notes.txt')],
    'only the new code\'s upload was saved after the first batch');
  assert.deepEqual(listFiles(recv).sort(), [...all].sort());
  assert.ok(fs.readFileSync(path.join(recv, 'notes.txt')).equals(picked['notes.txt']));

  step('quit');
  fixture.send('quit');
  const end = await fixture.exited;
  assert.equal(end.code, 0, 'web_fixture ends cleanly on quit');
  assert.ok(!fixture.lines.some((l) => l.startsWith('saved ') || l.startsWith('error ')), `unexpected lines:\n  ${fixture.lines.join('\n  ')}`);

  await context.unroute(noTus);
  await guardedShop(context, src);
}

// `tessora receive --store-code` with codes that take 5,000 bytes: a flood
// of wrong PINs renews the code; and one whose disk has no room above the
// reserve. The browser's address (127.0.0.1) is new to the first code: a
// customer from 127.0.0.3 is the one it let in.
async function guardedShop(context, src) {
  const CODE_FULL = '这个码能收的文件已经够多了，请让店员换一个码';
  const DISK_FULL = '店里电脑的空间不够了，请告诉店员';
  shops = new Shops(tessoraBin, work);
  for (const d of ['shop-in', 'tight-in']) fs.mkdirSync(path.join(work, d));

  step('guessing renews the code');
  const shop = shops.start('shop', { deviceName: SHOP, storeCodeByteLimit: 5000 }, path.join(work, 'shop-in'));
  const firstUrl = await shop.nthCode(1);
  const first = code(firstUrl);
  const firstPath = `/b/${first.id}/upload?name=early.txt&p=${first.pin}`;
  const early = await request(shop, { from: '127.0.0.3', method: 'POST', path: firstPath, body: 'early', headers: { 'Content-Length': 5 } });
  assert.equal(early.status, 200, early.text);
  const wrong = first.pin === '0000' ? '1111' : '0000';
  for (let i = 0; i < 50; i++) {
    await request(shop, { from: `127.0.1.${10 + Math.floor(i / 4)}`, path: `/api/booth/${first.id}/info?p=${wrong}` });
  }
  const secondUrl = await shop.nthCode(2);
  assert.ok(shop.output.includes('门店码：有人在乱试码，已换新码'), shop.output);
  const page = await context.newPage();
  await page.goto(firstUrl);
  // A PIN cannot help a newcomer here: no field, only the way to the new code.
  await expectStatus(page, '这个码已停用，请扫店里屏幕上的新码');
  assert.deepEqual(await activeControls(page), []);
  const late = await request(shop, { from: '127.0.0.1', method: 'POST', path: firstPath.replace('early.txt', 'late.txt'), body: 'late', headers: { 'Content-Length': 4 } });
  assert.deepEqual([late.status, late.text], [400, '这个码已停用，请扫店里屏幕上的新码']);
  const again = await request(shop, { from: '127.0.0.3', method: 'POST', path: firstPath, body: 'again', headers: { 'Content-Length': 5 } });
  assert.equal(again.status, 200, 'the customer let in keeps sending on the old code');

  step('the renewed code, until it is full');
  await page.goto(secondUrl);
  await expectStatus(page, `发到「${SHOP}」`);
  // Past the 5,000 bytes a code takes, and small enough that the early answer is read, not reset away.
  fs.writeFileSync(path.join(src, '海报.png'), crypto.randomBytes(64 * 1024));
  await page.setInputFiles('#pickFiles', path.join(src, '海报.png'));
  assert.deepEqual(await settledTopRow(page, '海报.png'), { name: '海报.png', status: CODE_FULL, width: '0%' });
  await page.setInputFiles('#pickFiles', path.join(src, 'notes.txt'));
  assert.deepEqual(await settledTopRow(page, 'notes.txt'), { name: 'notes.txt', status: SENT, width: '100%' });
  await page.screenshot({ path: path.join(outDir, 'store-page-code-full.png'), fullPage: true, animations: 'disabled' });
  assert.deepEqual(fs.readdirSync(path.join(work, 'shop-in')).sort(), ['early (1).txt', 'early.txt', 'notes.txt'].sort());

  step('no room above the reserve');
  const tight = shops.start('tight', { deviceName: SHOP, uploadFreeReserve: Number.MAX_SAFE_INTEGER }, path.join(work, 'tight-in'));
  await page.goto(await tight.nthCode(1));
  await expectStatus(page, `发到「${SHOP}」`);
  await page.setInputFiles('#pickFiles', path.join(src, 'notes.txt'));
  assert.deepEqual(await settledTopRow(page, 'notes.txt'), { name: 'notes.txt', status: DISK_FULL, width: '0%' });
  assert.deepEqual(fs.readdirSync(path.join(work, 'tight-in')), [], 'nothing refused reached the disk');
  await page.screenshot({ path: path.join(outDir, 'store-page-disk-full.png'), fullPage: true, animations: 'disabled' });
  await page.close();
  shops.killAll();
}

try {
  await main();
  await passed('store-page', browser, cleanup);
} catch (e) {
  await failed(e, browser, cleanup, `FAIL at "${currentStep()}"`, () => {
    if (fixture) console.error(`web_fixture said:\n  ${fixture.lines.join('\n  ')}`);
  });
}

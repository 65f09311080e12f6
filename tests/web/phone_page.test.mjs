// Two phones in headless Chromium against the real gateway (web_fixture): file and folder
// uploads, the other phone's inbox, downloads, and a text and a video sent by the computer.
// Only phones that opened the invitation address get in; a hostile page of another origin,
// in a browser that holds the cookie, reads and plants nothing; a foreign Host name is refused.
//
//   node tests/web/phone_page.test.mjs <web_fixture> <output-dir>
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';
import { chromium } from 'playwright-core';
import { currentStep, failed, listFiles, passed, recordClip, step, uploadRows, waitOnPage, watchdog } from './browser_test.mjs';
import { Fixture, get } from './fixture.mjs';

const [fixtureBin, outDir] = process.argv.slice(2);
if (!fixtureBin || !outDir) {
  console.error('usage: node phone_page.test.mjs <web_fixture> <output-dir>');
  process.exit(2);
}

const LIMIT_S = 180;
const COMPUTER = '书房电脑';
// Saved on the computer, and another phone has the page open to fetch it.
const SENT_OK = '电脑已保存，另一部手机也可保存';
const SAVED_ALONE = '电脑已保存';
const LOCAL_NAME = `${os.hostname().toLowerCase()}.local`;
const BIG = 80 * 1024 * 1024;

let fixture = null;
let browser = null;
let work = null;
let hostile = null;

function cleanup() {
  if (hostile) hostile.close();
  if (fixture && fixture.proc.exitCode === null) fixture.proc.kill('SIGKILL');
  if (work) fs.rmSync(work, { recursive: true, force: true });
}

watchdog(LIMIT_S * 1000, () => {
  console.error(`FAIL: phone-page test did not finish within ${LIMIT_S} s (step "${currentStep()}")`);
  if (fixture) console.error(`web_fixture said:\n  ${fixture.lines.join('\n  ')}`);
}, cleanup);

// ---- helpers ----

function sha(buf) {
  return crypto.createHash('sha256').update(buf).digest('hex');
}

function shaFile(p) {
  return sha(fs.readFileSync(p));
}

const waitUntil = (page, what, fn, arg, timeout = 90_000) => waitOnPage(page, what, fn, arg, timeout);

function inboxRows(page) {
  return page.$$eval('#inbox > .row', (rows) => rows.map((r) => {
    const a = r.querySelector('a');
    const img = r.querySelector('img');
    const video = r.querySelector('video');
    const audio = r.querySelector('audio');
    const text = r.querySelector('.text');
    return {
      label: r.querySelector('b').textContent,
      note: r.querySelector('.note')?.textContent ?? null,
      text: text ? text.textContent : null,
      button: a && {
        text: a.textContent, href: a.getAttribute('href'),
        target: a.getAttribute('target'), download: a.getAttribute('download'),
      },
      img: img && { src: img.getAttribute('src') },
      video: video && {
        src: video.getAttribute('src'), controls: video.controls,
        playsInline: video.playsInline, preload: video.preload,
      },
      audio: audio && { src: audio.getAttribute('src'), controls: audio.controls },
    };
  }));
}

const fileRowsFrom = (rows) => rows.filter((r) => r.note !== null);

function rowFor(rows, name) {
  const row = rows.find((r) => r.label.startsWith(name + ' · '));
  assert.ok(row, `no inbox row for ${name}; rows: ${rows.map((r) => r.label).join(' | ')}`);
  return row;
}

const addressOf = (id, name) => `/file/${encodeURIComponent(id)}/${encodeURIComponent(name)}`;
const idFrom = (href) => decodeURIComponent(href.split('/')[2]);

async function download(page, name, expectBytes) {
  const button = page.locator('#inbox > .row', { has: page.locator('b', { hasText: name + ' · ' }) })
    .getByText('保存到手机', { exact: true });
  const [dl] = await Promise.all([page.waitForEvent('download'), button.click()]);
  assert.equal(dl.suggestedFilename(), name, 'download name');
  const got = fs.readFileSync(await dl.path());
  assert.ok(got.equals(expectBytes), `downloaded ${name}: ${got.length} bytes differ from the original ${expectBytes.length}`);
}

// ---- test data ----

// A real JPEG and a real MP4 (H.264), made by the browser itself so the previews have
// something to decode.
async function makeMedia(page) {
  const jpeg = await page.evaluate(async () => {
    const c = document.createElement('canvas');
    c.width = 640; c.height = 420;
    const g = c.getContext('2d');
    const sky = g.createLinearGradient(0, 0, 0, 420);
    sky.addColorStop(0, '#f2b27a'); sky.addColorStop(1, '#8fb3c9');
    g.fillStyle = sky; g.fillRect(0, 0, 640, 420);
    g.fillStyle = '#fbe7b5'; g.beginPath(); g.arc(470, 150, 60, 0, 7); g.fill();
    g.fillStyle = '#5d7a62'; g.beginPath(); g.moveTo(0, 420); g.lineTo(0, 300); g.lineTo(180, 200);
    g.lineTo(330, 290); g.lineTo(480, 230); g.lineTo(640, 310); g.lineTo(640, 420); g.fill();
    const blob = await new Promise((resolve) => c.toBlob(resolve, 'image/jpeg', 0.9));
    return new Promise((resolve) => {
      const r = new FileReader();
      r.onload = () => resolve(String(r.result).split(',')[1]);
      r.readAsDataURL(blob);
    });
  });
  // The recorder needs some frames: a dozen.
  return { jpeg, mp4: await page.evaluate(recordClip, 12) };
}

function writeBig(p, size) {
  const block = crypto.randomBytes(1024 * 1024);
  const fd = fs.openSync(p, 'w');
  for (let off = 0, n = 0; off < size; off += block.length, n++) {
    block.writeUInt32BE(n, 0);
    fs.writeSync(fd, block, 0, Math.min(block.length, size - off));
  }
  fs.closeSync(fd);
}

// ---- the scenario ----

async function main() {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'tessora-phone-page-'));
  const src = path.join(work, 'src');
  const recv = path.join(work, 'recv');
  fs.mkdirSync(path.join(src, 'trip', 'a', 'b'), { recursive: true });
  fs.mkdirSync(recv);
  fs.mkdirSync(outDir, { recursive: true });

  step('launch chromium');
  // rebound.test plays a name that a DNS-rebinding attacker points at this computer.
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium', headless: true,
    // This computer's .local name is served, over plain http: no secure context, no navigator.clipboard.
    args: [`--host-resolver-rules=MAP rebound.test 127.0.0.1, MAP ${LOCAL_NAME} 127.0.0.1`],
  });

  step('make test files');
  const scratch = await browser.newPage();
  const media = await makeMedia(scratch);
  await scratch.close();
  const bytes = {
    '照片 1.jpg': Buffer.from(media.jpeg, 'base64'),
    'notes.txt': crypto.randomBytes(1000),
    'voice.mp3': crypto.randomBytes(2048),
    'data.bin': crypto.randomBytes(1536 * 1024),
    'trip/a/b/c.txt': crypto.randomBytes(17),
    'trip/a/d.txt': crypto.randomBytes(300),
    'trip/e.bin': crypto.randomBytes(5000),
    'solo.txt': crypto.randomBytes(64),
  };
  for (const [rel, data] of Object.entries(bytes)) fs.writeFileSync(path.join(src, rel), data);
  const bigPath = path.join(src, 'big.bin');
  writeBig(bigPath, BIG + 4096);
  const mp4Path = path.join(src, '海边 2.mp4');
  const mp4 = Buffer.from(media.mp4, 'base64');
  fs.writeFileSync(mp4Path, mp4);
  assert.ok(mp4.length > 1024, 'the browser recorded a video');
  const pdfPath = path.join(src, '说明.pdf');
  const pdf = crypto.randomBytes(3000);
  fs.writeFileSync(pdfPath, pdf);
  const dropped = { name: '拖进来.txt', text: '从另一部手机拖进来的一行字\n' };
  assert.equal(Buffer.byteLength(dropped.text), 40);

  step('start web_fixture');
  fixture = new Fixture(fixtureBin, recv, COMPUTER);
  const port = await fixture.waitFor('ready', (lines) => {
    const m = lines.map((l) => /^ready (\d+)$/.exec(l)).find(Boolean);
    return m ? Number(m[1]) : undefined;
  });
  const base = `http://127.0.0.1:${port}`;
  let invite = await fixture.nth('invite ', 1);
  assert.match(invite, new RegExp(`^${base}/\\?k=[A-Za-z0-9_-]{22}$`));

  step('the page as served');
  const served = await get(base + '/');
  assert.equal(served.status, 200);
  assert.equal(served.headers['content-type'], 'text/html; charset=utf-8');
  const html = served.body.toString('utf8');
  for (const s of ['选择文件', '选择文件夹', 'new Blob', '保存到手机', '另一部手机', '/file/', '保存到相册', '?save=1', 'showPlayer']) {
    assert.ok(html.includes(s), `page text lacks "${s}"`);
  }
  assert.match(html, /<html lang="zh-CN">/);
  assert.match(html, /<meta name="viewport" content="width=device-width/);
  assert.match(html, /no-store/);
  assert.match(html, /id="status">正在连到电脑…</);
  assert.doesNotMatch(html, /\b(src|href)\s*=\s*["']?(https?:)?\/\//i, 'page loads nothing from elsewhere');
  assert.doesNotMatch(html, /<script[^>]+src=|<link[^>]+stylesheet|@import|url\(/i, 'page is self-contained');

  const phone = async () => {
    const context = await browser.newContext({
      viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true,
      acceptDownloads: true, locale: 'zh-CN',
    });
    const page = await context.newPage();
    const opened = await page.goto(invite);
    assert.equal(opened.status(), 200);
    assert.equal(page.url(), base + '/', 'the key leaves the address bar');
    const [jar] = await context.cookies(base);
    assert.ok(jar && jar.name === 'tessora_phone' && jar.httpOnly && jar.sameSite === 'Strict' && jar.path === '/',
      `cookie: ${JSON.stringify(jar)}`);
    assert.ok(!invite.includes(jar.value), 'the cookie is not the key');
    return { context, page };
  };

  step('a phone that did not scan the code is asked to');
  const stranger = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, locale: 'zh-CN' });
  const S = await stranger.newPage();
  await S.goto(base + '/');
  await S.locator('#status').getByText('请用手机扫电脑上的二维码打开', { exact: true }).waitFor();
  assert.equal(await S.locator('#pickFiles').isVisible(), false, 'no upload buttons for a stranger');
  assert.equal(await S.locator('#inbox').isVisible(), false, 'no inbox for a stranger');
  await stranger.close();

  const A = await phone();
  const notFound = [];
  A.context.on('response', (r) => { if (r.status() === 404) notFound.push(r.url()); });
  const uploadAsks = [];
  A.context.on('request', (r) => {
    const p = new URL(r.url()).pathname;
    if (p === '/upload' || p.startsWith('/tus')) uploadAsks.push(`${r.method()} ${p.replace(/^\/tus\/.+/, '/tus/ID')}`);
  });

  step('the pages\' icon');
  const iconHref = await A.page.$eval('link[rel="icon"]', (l) => l.href);
  assert.equal(iconHref, base + '/favicon.svg');
  for (const url of [iconHref, base + '/favicon.ico']) {
    const icon = await get(url);
    assert.equal(icon.status, 200, url);
    assert.equal(icon.headers['content-type'], 'image/svg+xml', url);
    assert.match(icon.body.toString('utf8'), /^<svg /, url);
  }
  assert.equal(await A.page.evaluate(async (href) => {
    const img = new Image();
    img.src = href;
    await img.decode();
    return img.naturalWidth;
  }, iconHref), 128, 'the icon decodes as an image');

  step('phone A alone: the computer saved it, no other phone to say so of');
  await A.page.setInputFiles('#pickFiles', path.join(src, 'solo.txt'));
  await waitUntil(A.page, 'the lone upload settles', () => {
    const st = document.querySelector('#uploads > .row .st');
    return st && /保存|没收下|中断|太久/.test(st.textContent) && st.textContent !== '电脑正在保存…';
  });
  assert.deepEqual(await uploadRows(A.page), [{ name: 'solo.txt', status: SAVED_ALONE, width: '100%' }]);
  await A.page.reload();

  const B = await phone();

  step('status line and title');
  for (const { page } of [A, B]) {
    await page.locator('#status').getByText(`发给「${COMPUTER}」，另一部手机也能收到`, { exact: true }).waitFor();
    assert.equal(await page.title(), `传到 ${COMPUTER}`);
  }
  const idA = await A.page.evaluate(() => localStorage.getItem('tessoraPhone'));
  const idB = await B.page.evaluate(() => localStorage.getItem('tessoraPhone'));
  assert.match(idA, /^p[0-9a-z]{8,}$/);
  assert.match(idB, /^p[0-9a-z]{8,}$/);
  assert.notEqual(idA, idB, 'each browser has its own phone id');

  step('phone A sends four files and a folder');
  // The page sends a few at a time, never all eight at once.
  await A.page.evaluate(() => {
    window.__inFlight = 0;
    window.__mostInFlight = 0;
    const send = XMLHttpRequest.prototype.send;
    XMLHttpRequest.prototype.send = function (body) {
      window.__mostInFlight = Math.max(window.__mostInFlight, ++window.__inFlight);
      // Finished at load, error, abort or time-out: these come before the
      // loadend in which the page starts its next upload.
      let out = false;
      for (const end of ['load', 'error', 'abort', 'timeout'])
        this.addEventListener(end, () => { if (!out) { out = true; window.__inFlight--; } });
      return send.call(this, body);
    };
  });
  const picked = ['照片 1.jpg', 'notes.txt', 'voice.mp3', 'data.bin'];
  await A.page.setInputFiles('#pickFiles', [...picked.map((n) => path.join(src, n)), bigPath]);
  await A.page.setInputFiles('#pickFolder', path.join(src, 'trip'));
  const folderNames = ['trip/a/b/c.txt', 'trip/a/d.txt', 'trip/e.bin'];
  const sentByA = [...picked, 'big.bin', ...folderNames];
  await waitUntil(A.page, `all ${sentByA.length} upload rows say "${SENT_OK}"`, ([n, ok]) => {
    const rows = [...document.querySelectorAll('#uploads > .row .st')];
    return rows.length === n && rows.every((s) => s.textContent === ok);
  }, [sentByA.length, SENT_OK]);
  const asked = (what) => uploadAsks.filter((x) => x === what).length;
  assert.equal(asked('POST /tus'), sentByA.length + 1, 'each file (and solo.txt) made one resumable upload');
  assert.equal(asked('POST /upload'), 0, 'no whole-file post while the server offers resumable uploads');
  assert.ok(asked('PATCH /tus/ID') > sentByA.length, 'big.bin went in several pieces');
  const mostInFlight = await A.page.evaluate(() => window.__mostInFlight);
  assert.ok(mostInFlight >= 2 && mostInFlight <= 3, `uploads in flight at once: ${mostInFlight}`);
  const rowsA = await uploadRows(A.page);
  assert.deepEqual(rowsA.map((r) => r.name).sort(), [...sentByA].sort(), 'row names: file names, relative paths for the folder');
  assert.ok(rowsA.every((r) => r.width === '100%'), 'finished bars are full');
  const lastFolderRow = Math.max(...folderNames.map((n) => rowsA.findIndex((r) => r.name === n)));
  const firstFileRow = Math.min(...picked.map((n) => rowsA.findIndex((r) => r.name === n)));
  assert.ok(lastFolderRow < firstFileRow, 'the later folder pick is listed above the earlier files');

  step('phone B drops a file on the drop zone');
  const zoneLit = await B.page.evaluate(({ name, text }) => {
    const zone = document.getElementById('drop');
    const dt = new DataTransfer();
    dt.items.add(new File([text], name, { type: 'text/plain' }));
    zone.dispatchEvent(new DragEvent('dragenter', { dataTransfer: dt, bubbles: true, cancelable: true }));
    zone.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
    const lit = zone.classList.contains('over');
    zone.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    return { lit, after: zone.classList.contains('over') };
  }, dropped);
  assert.deepEqual(zoneLit, { lit: true, after: false }, 'the drop zone is highlighted only while dragging');
  await waitUntil(B.page, 'the dropped file is sent', ([name, ok]) => {
    const row = document.querySelector('#uploads > .row');
    return row && row.querySelector('.name').textContent === name && row.querySelector('.st').textContent === ok;
  }, [dropped.name, SENT_OK]);

  step('the computer has byte-identical copies');
  const expected = [...sentByA, dropped.name, 'solo.txt'];
  const saved = await fixture.waitFor(`${expected.length} saved lines`, () => {
    const s = fixture.linesStarting('saved ');
    return s.length >= expected.length ? s : undefined;
  });
  assert.deepEqual([...saved].sort(), expected.map((n) => path.join(recv, n)).sort(), 'saved paths');
  assert.deepEqual(listFiles(recv).sort(), [...expected].sort(), 'receive folder holds exactly the uploads');
  for (const [rel, data] of Object.entries(bytes)) {
    assert.ok(fs.readFileSync(path.join(recv, rel)).equals(data), `received ${rel} differs`);
  }
  assert.equal(shaFile(path.join(recv, 'big.bin')), shaFile(bigPath), 'received big.bin differs');
  assert.equal(fs.readFileSync(path.join(recv, dropped.name), 'utf8'), dropped.text);

  step("phone B lists A's files");
  const shownByB = [...sentByA, 'solo.txt'].map((n) => path.basename(n));
  await waitUntil(B.page, "B shows all of A's files", (names) => {
    const labels = [...document.querySelectorAll('#inbox > .row > b')].map((b) => b.textContent);
    return names.every((n) => labels.some((l) => l.startsWith(n + ' · ')));
  }, shownByB);
  let rowsB = fileRowsFrom(await inboxRows(B.page));
  assert.equal(rowsB.length, shownByB.length, 'B lists each of A\'s files once and not its own');
  assert.ok(!rowsB.some((r) => r.label.startsWith(dropped.name)), 'B does not list its own upload');
  const sizes = { 'notes.txt': '1000 B', 'voice.mp3': '2.0 KB', 'data.bin': '1.5 MB', 'big.bin': '80.0 MB', 'c.txt': '17 B', 'd.txt': '300 B', 'e.bin': '4.9 KB' };
  for (const [n, size] of Object.entries(sizes)) assert.equal(rowFor(rowsB, n).label, `${n} · ${size}`);
  assert.match(rowFor(rowsB, '照片 1.jpg').label, /^照片 1\.jpg · \d+\.\d KB$/);

  const photo = rowFor(rowsB, '照片 1.jpg');
  assert.equal(photo.note, '另一部手机发来的图片。长按图片，选「保存到相册」');
  const photoAddr = addressOf(idFrom(photo.button.href), '照片 1.jpg');
  assert.deepEqual(photo.button, { text: '打开大图', href: photoAddr, target: '_blank', download: null });
  assert.deepEqual(photo.img, { src: photoAddr });
  assert.equal(photo.video, null);
  await waitUntil(B.page, 'the photo preview decodes', (src) => {
    const img = document.querySelector(`#inbox img[src="${src}"]`);
    return img && img.complete && img.naturalWidth === 640;
  }, photoAddr);

  const voice = rowFor(rowsB, 'voice.mp3');
  assert.equal(voice.note, '另一部手机发来的音频。可先试听，再点保存到手机。');
  const voiceAddr = addressOf(idFrom(voice.button.href), 'voice.mp3');
  assert.deepEqual(voice.audio, { src: voiceAddr, controls: true });
  assert.deepEqual(voice.button, { text: '保存到手机', href: voiceAddr + '?save=1', target: null, download: 'voice.mp3' });

  for (const n of ['notes.txt', 'data.bin', 'big.bin', 'c.txt', 'd.txt', 'e.bin']) {
    const r = rowFor(rowsB, n);
    assert.equal(r.note, '另一部手机发来的文件。点保存；微信里可长按按钮，选「用浏览器打开」。', n);
    assert.equal(r.img ?? r.video ?? r.audio, null, `${n} has no preview`);
    assert.deepEqual(r.button, { text: '保存到手机', href: addressOf(idFrom(r.button.href), n) + '?save=1', target: null, download: n });
  }

  step('"打开大图" opens the photo in a new tab');
  const [tab] = await Promise.all([
    B.context.waitForEvent('page'),
    B.page.getByText('打开大图', { exact: true }).click(),
  ]);
  await tab.waitForLoadState();
  assert.equal(new URL(tab.url()).pathname, photoAddr);
  assert.equal(await tab.evaluate(() => document.images.length && document.images[0].naturalWidth), 640, 'the photo shows inline');
  await tab.close();

  step('phone B saves data.bin');
  await download(B.page, 'data.bin', bytes['data.bin']);

  step("phone A sees B's file but never its own");
  await waitUntil(A.page, "A lists B's dropped file", (name) =>
    [...document.querySelectorAll('#inbox > .row > b')].some((b) => b.textContent.startsWith(name + ' · ')), dropped.name);
  // B's file was saved after all of A's, so a poll that shows it would also show A's own.
  const rowsA1 = fileRowsFrom(await inboxRows(A.page));
  assert.deepEqual(rowsA1.map((r) => r.label), [`${dropped.name} · 40 B`]);
  assert.equal(rowsA1[0].note, '另一部手机发来的文件。点保存；微信里可长按按钮，选「用浏览器打开」。');

  step('the computer sends a text, a video and a document');
  const queued = (n) => fixture.waitFor(`queued line ${n}`,
    () => fixture.linesStarting('queued ').filter((s) => s !== 'text')[n - 1]);
  fixture.send('text 你好\\n第二行');
  fixture.send('file ' + mp4Path);
  const clipSession = await queued(1);
  fixture.send('file ' + pdfPath);
  const pdfSession = await queued(2);
  assert.notEqual(clipSession, pdfSession);
  for (const { page } of [A, B]) {
    await waitUntil(page, 'the text and the video arrive', () => {
      const labels = [...document.querySelectorAll('#inbox > .row > b')].map((b) => b.textContent);
      return labels.includes('电脑说') && labels.some((l) => l.startsWith('海边 2.mp4 · '))
        && labels.some((l) => l.startsWith('说明.pdf · '));
    });
    const rows = await inboxRows(page);
    assert.deepEqual(new Set(rows.slice(0, 3).map((r) => r.label.split(' · ')[0])), new Set(['电脑说', '海边 2.mp4', '说明.pdf']),
      'newest rows on top');
    assert.equal(rows.filter((r) => r.label === '电脑说').length, 1, 'the text is shown once');
    assert.equal(rows.find((r) => r.label === '电脑说').text, '你好\n第二行');
    const lines = await page.evaluate(() => {
      const t = [...document.querySelectorAll('#inbox .text')][0].firstChild;
      const range = document.createRange();
      range.selectNodeContents(t);
      return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
    });
    assert.equal(lines, 2, 'the line break is shown as a line break');
    const clip = rowFor(rows, '海边 2.mp4');
    assert.equal(clip.label, `海边 2.mp4 · ${(mp4.length / 1024).toFixed(1)} KB`);
    assert.equal(clip.note, '电脑发来的视频。可先播放，再点保存到手机。');
    const clipAddr = addressOf(idFrom(clip.button.href), '海边 2.mp4');
    assert.deepEqual(clip.video, { src: clipAddr, controls: true, playsInline: true, preload: 'metadata' });
    assert.deepEqual(clip.button, { text: '保存到手机', href: clipAddr + '?save=1', target: null, download: '海边 2.mp4' });
    await waitUntil(page, 'the video player reads the metadata through the gateway', () => {
      const v = document.querySelector('#inbox video');
      return v && v.readyState >= 1 && v.videoWidth === 160;
    });
    const doc = rowFor(rows, '说明.pdf');
    assert.equal(doc.label, '说明.pdf · 2.9 KB');
    assert.equal(doc.note, '电脑发来的文件。点保存；微信里可长按按钮，选「用浏览器打开」。');
    assert.equal(doc.img ?? doc.video ?? doc.audio, null, 'a document has no preview');
    assert.deepEqual(doc.button, { text: '保存到手机', href: addressOf(idFrom(doc.button.href), '说明.pdf') + '?save=1', target: null, download: '说明.pdf' });
    await expectStatusLine(page);
  }
  assert.equal(fileRowsFrom(await inboxRows(B.page)).filter((r) => r.label.startsWith(dropped.name)).length, 0,
    'B still does not list its own upload');

  step('copying the computer\'s text');
  assert.deepEqual(notFound, [], 'nothing the pages asked for was missing');
  await A.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
  const copyA = A.page.locator('#inbox > .row.msg button');
  assert.equal(await copyA.textContent(), '复制');
  await copyA.click();
  await waitUntil(A.page, 'the copy button says so', () => document.querySelector('#inbox > .row.msg button').textContent === '已复制');
  assert.equal(await A.page.evaluate(() => navigator.clipboard.readText()), '你好\n第二行');
  await waitUntil(A.page, 'the copy button comes back', () => document.querySelector('#inbox > .row.msg button').textContent === '复制');

  step('screenshot');
  await A.page.evaluate(() => window.scrollTo(0, 0));
  await A.page.screenshot({ path: path.join(outDir, 'phone-page.png'), fullPage: true });
  await B.page.screenshot({ path: path.join(outDir, 'phone-page-inbox.png'), fullPage: true });

  step('phone B saves the document and the video; the computer hears of each once');
  // The video previews may already have fetched the whole clip; nothing has fetched the document.
  assert.ok(!fixture.linesStarting('downloaded ').includes(pdfSession), 'document reported before any phone saved it');
  await download(B.page, '说明.pdf', pdf);
  await fixture.waitFor('the document reported downloaded', () => fixture.linesStarting('downloaded ').includes(pdfSession) || undefined);
  await download(B.page, '海边 2.mp4', mp4);
  await download(A.page, '说明.pdf', pdf);
  await fixture.waitFor('the video reported downloaded', () => fixture.linesStarting('downloaded ').includes(clipSession) || undefined);

  step('a server without resumable uploads: whole files, a refused one and a broken connection');
  // OPTIONS answered as by a server without them.
  await A.page.route('**/tus', (route) => (route.request().method() === 'OPTIONS'
    ? route.fulfill({ status: 404, contentType: 'text/plain; charset=utf-8', body: '找不到页面' }) : route.continue()));
  await A.page.reload();
  await A.page.route('**/upload?*', (route) => route.fulfill({ status: 500, contentType: 'text/plain; charset=utf-8', body: '保存失败' }));
  await A.page.setInputFiles('#pickFiles', path.join(src, 'notes.txt'));
  await waitUntil(A.page, 'a refused upload settles', () => /没收下/.test(document.querySelector('#uploads > .row .st').textContent));
  assert.deepEqual((await uploadRows(A.page))[0], { name: 'notes.txt', status: '电脑没收下', width: '100%' });
  await A.page.unroute('**/upload?*');
  await A.page.route('**/upload?*', (route) => route.abort('connectionreset'));
  await A.page.setInputFiles('#pickFiles', path.join(src, 'trip', 'a', 'd.txt'));
  await waitUntil(A.page, 'a broken upload settles', () => /中断/.test(document.querySelector('#uploads > .row .st').textContent));
  assert.deepEqual((await uploadRows(A.page))[0], { name: 'd.txt', status: '网络中断，请再试一次', width: '0%' });
  await A.page.unroute('**/upload?*');
  await A.page.unroute('**/tus');

  step('phone A reloads: same id, waiting items again, still not its own');
  await A.page.reload();
  assert.equal(await A.page.evaluate(() => localStorage.getItem('tessoraPhone')), idA);
  await waitUntil(A.page, 'A lists the waiting items again', () => document.querySelectorAll('#inbox > .row').length >= 4);
  const rowsA2 = await inboxRows(A.page);
  assert.deepEqual(rowsA2.map((r) => r.label.split(' · ')[0]).sort(), ['电脑说', dropped.name, '海边 2.mp4', '说明.pdf'].sort());
  assert.equal((await uploadRows(A.page)).length, 0);

  step('the computer refuses everything: phone uploads too');
  const savedBefore = fixture.linesStarting('saved ').length;
  const folderBefore = listFiles(recv).sort();
  fixture.send('receive off');
  await fixture.waitFor('receive off', () => fixture.lines.includes('receive off') || undefined);
  // A big file too: sent from disk, the answer must still reach the page.
  await A.page.setInputFiles('#pickFiles', [path.join(src, 'notes.txt'), bigPath]);
  await waitUntil(A.page, 'the refusal is shown', () => [...document.querySelectorAll('#uploads > .row .st')].slice(0, 2)
    .every((st) => st.textContent === '电脑设置了全部拒收'));
  assert.deepEqual((await uploadRows(A.page)).slice(0, 2).sort((a, b) => a.name.localeCompare(b.name)), [
    { name: 'big.bin', status: '电脑设置了全部拒收', width: '100%' },
    { name: 'notes.txt', status: '电脑设置了全部拒收', width: '100%' },
  ]);
  fixture.send('receive ask');
  await fixture.waitFor('receive ask', () => fixture.lines.includes('receive ask') || undefined);
  assert.deepEqual(listFiles(recv).sort(), folderBefore, 'a refused upload wrote nothing');

  step('a hostile page of another origin, in the browser that holds the cookie');
  const photoId = idFrom(photo.button.href);
  hostile = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!DOCTYPE html><html><body>
<form id="f" method="POST" action="${base}/upload?name=formed.txt" enctype="text/plain" target="sink">
<input name="a" value="b"></form><iframe name="sink" id="sink"></iframe>
<script>
window.results = (async () => {
  const base = ${JSON.stringify(base)};
  const out = {};
  const attempt = async (name, fn) => { try { out[name] = await fn(); } catch (e) { out[name] = 'failed'; } };
  await attempt('outbox', async () => (await fetch(base + '/api/outbox', { credentials: 'include' })).text());
  await attempt('outboxOpaque', async () => {
    const r = await fetch(base + '/api/outbox?from=x', { mode: 'no-cors', credentials: 'include' });
    return r.type + ':' + (await r.text()).length;
  });
  await attempt('file', async () => (await fetch(base + '/file/${encodeURIComponent(photoId)}/x', { credentials: 'include' })).text());
  await attempt('plant', async () => (await fetch(base + '/upload?name=planted.txt', {
    method: 'POST', mode: 'no-cors', credentials: 'include', body: 'planted', headers: { 'Content-Type': 'text/plain' } })).type);
  await attempt('plantPreflight', async () => (await fetch(base + '/upload?name=planted2.bin', {
    method: 'POST', credentials: 'include', body: 'x', headers: { 'Content-Type': 'application/octet-stream', 'X-File-Name': 'p' } })).status);
  await attempt('image', () => new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve('loaded ' + img.naturalWidth);
    img.onerror = () => resolve('error');
    img.src = base + '/file/${encodeURIComponent(photoId)}/x.jpg';
  }));
  await attempt('form', () => new Promise((resolve) => {
    document.getElementById('sink').onload = () => resolve('sent');
    document.getElementById('f').submit();
  }));
  return out;
})();
</script></body></html>`);
  });
  // A port the kernel hands out: no other test can hold it.
  await new Promise((resolve, reject) => hostile.listen(0, '127.0.0.2', resolve).on('error', reject));
  const hostilePort = hostile.address().port;
  const evil = await A.context.newPage();
  const seen = [];
  evil.on('response', (r) => { if (r.url().startsWith(base)) seen.push(`${r.request().method()} ${new URL(r.url()).pathname} ${r.status()}`); });
  await evil.goto(`http://127.0.0.2:${hostilePort}/`);
  const results = await evil.evaluate(() => window.results);
  assert.deepEqual(results, {
    outbox: 'failed', outboxOpaque: 'opaque:0', file: 'failed', plant: 'opaque', plantPreflight: 'failed', image: 'error', form: 'sent',
  });
  // The requests that went out reached the gateway and were turned away there.
  for (const r of seen) assert.match(r, / (403|405)$/, `served to the hostile page: ${seen.join(', ')}`);
  assert.ok(seen.some((r) => r.startsWith('POST /upload')), `no planting attempt reached the gateway: ${seen.join(', ')}`);
  await evil.close();
  assert.deepEqual(listFiles(recv).sort(), folderBefore, 'the hostile page planted something');
  assert.equal(fixture.linesStarting('saved ').length, savedBefore);

  step('a name that is not this computer (DNS rebinding)');
  const rebound = await A.context.newPage();
  for (const p of ['/', '/api/outbox', '/api/info', `/file/${encodeURIComponent(photoId)}/x`]) {
    const r = await rebound.goto(`http://rebound.test:${port}${p}`);
    assert.equal(r.status(), 421, p);
    assert.equal(await r.text(), '请用电脑上显示的地址打开');
  }
  await rebound.close();

  step('copying on a plain http page, without navigator.clipboard');
  const C = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, locale: 'zh-CN' });
  const local = `http://${LOCAL_NAME}:${port}`;
  await C.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
  const plain = await C.newPage();
  await plain.goto(invite.replace(base, local));
  assert.equal(plain.url(), local + '/');
  assert.deepEqual(await plain.evaluate(() => [window.isSecureContext, typeof navigator.clipboard]), [false, 'undefined']);
  await plain.evaluate(() => document.addEventListener('copy', () => {
    const a = document.activeElement;
    window.__copied = a && a.tagName === 'TEXTAREA' ? a.value.slice(a.selectionStart, a.selectionEnd) : String(getSelection());
  }, true));
  // The clipboard is the browser's: something else is on it first.
  const reader = await C.newPage();
  await reader.goto(base + '/');
  await reader.bringToFront();
  await reader.evaluate(() => navigator.clipboard.writeText('别的东西'));
  assert.equal(await reader.evaluate(() => navigator.clipboard.readText()), '别的东西');
  await plain.bringToFront();
  const copyC = plain.locator('#inbox > .row.msg button');
  await copyC.click();
  await waitUntil(plain, 'the copy button says so', () => document.querySelector('#inbox > .row.msg button').textContent === '已复制');
  assert.equal(await plain.evaluate(() => window.__copied), '你好\n第二行', 'the whole text was selected for the copy');
  assert.equal(await plain.locator('textarea').count(), 0, 'the helper text area is gone again');
  await reader.bringToFront();
  assert.equal(await reader.evaluate(() => navigator.clipboard.readText()), '你好\n第二行', 'the text reached the clipboard');
  await C.close();

  step('a new link: the old one and its cookies stop working');
  fixture.send('new link');
  const renewed = await fixture.nth('invite ', 2);
  assert.notEqual(renewed, invite);
  await A.page.reload();
  await A.page.locator('#status').getByText('请用手机扫电脑上的二维码打开', { exact: true }).waitFor();
  await A.page.goto(invite);
  // Still the one invitation cookie, beside the key of its resumable uploads.
  assert.deepEqual((await A.context.cookies(base)).map((c) => c.name).sort(), ['tessora_phone', 'tessora_up']);
  await A.page.locator('#status').getByText('请用手机扫电脑上的二维码打开', { exact: true }).waitFor();
  await A.page.goto(renewed);
  await expectStatusLineSoon(A.page);
  await waitUntil(A.page, 'A lists the waiting items with the new link', () => document.querySelectorAll('#inbox > .row').length >= 4);

  step('quit');
  fixture.send('quit');
  const end = await fixture.exited;
  assert.equal(end.code, 0, 'web_fixture ends cleanly on quit');
  assert.deepEqual(fixture.linesStarting('downloaded ').sort(), [clipSession, pdfSession].sort(),
    'each computer-sent job is reported once, however many phones fetched it');
}

async function expectStatusLineSoon(page) {
  await page.locator('#status').getByText(`发给「${COMPUTER}」，另一部手机也能收到`, { exact: true }).waitFor();
}

async function expectStatusLine(page) {
  assert.equal(await page.locator('#status').textContent(), `发给「${COMPUTER}」，另一部手机也能收到`);
}

try {
  await main();
  await passed('phone-page', browser, cleanup);
} catch (e) {
  await failed(e, browser, cleanup, `FAIL at "${currentStep()}"`);
}

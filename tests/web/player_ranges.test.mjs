// The phone page's video player over byte ranges, in headless Chromium
// against the real gateway (web_fixture): the player's own requests are
// answered 206, it jumps over a long stretch of the file with a range of its
// own instead of reading it, and seeking plays on.
//
//   node tests/web/player_ranges.test.mjs <web_fixture>
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { PHONE, currentStep, failed, passed, recordClip, step, waitOnPage, watchdog } from './browser_test.mjs';
import { Fixture } from './fixture.mjs';

const [fixtureBin] = process.argv.slice(2);
if (!fixtureBin) {
  console.error('usage: node player_ranges.test.mjs <web_fixture>');
  process.exit(2);
}

const LIMIT_S = 120;
// Far more than a player reads ahead: it must ask for what lies beyond.
const PAD = 256 * 1024 * 1024;

let fixture = null;
let browser = null;
let work = null;

function cleanup() {
  if (fixture && fixture.proc.exitCode === null) fixture.proc.kill('SIGKILL');
  if (work) fs.rmSync(work, { recursive: true, force: true });
}

watchdog(LIMIT_S * 1000, () => {
  console.error(`FAIL: player test did not finish within ${LIMIT_S} s (step "${currentStep()}")`);
  if (fixture) console.error(`web_fixture said:\n  ${fixture.lines.join('\n  ')}`);
}, cleanup);

function boxes(buf) {
  const out = [];
  for (let off = 0; off + 8 <= buf.length;) {
    const size = buf.readUInt32BE(off);
    assert.ok(size >= 8 && off + size <= buf.length, `box at ${off} has size ${size}`);
    out.push({ type: buf.toString('latin1', off + 4, off + 8), start: off, end: off + size });
    off += size;
  }
  return out;
}

// The recording with a long "free" box right after "ftyp": the player must
// skip it to find the movie. The fragments' offsets are relative to their own
// "moof"; the random-access index at the end ("mfra") holds absolute ones and
// is left out (it is optional).
function padded(mp4, file) {
  const list = boxes(mp4);
  assert.deepEqual(list.slice(0, 2).map((b) => b.type), ['ftyp', 'moov'], 'recording starts with ftyp, moov');
  assert.ok(list.some((b) => b.type === 'moof'), 'the recording is fragmented');
  const ftyp = mp4.subarray(0, list[0].end);
  const rest = Buffer.concat(list.slice(1).filter((b) => b.type !== 'mfra').map((b) => mp4.subarray(b.start, b.end)));
  const free = Buffer.alloc(8);
  free.writeUInt32BE(8 + PAD, 0);
  free.write('free', 4, 'latin1');
  const fd = fs.openSync(file, 'w');
  fs.writeSync(fd, ftyp, 0, ftyp.length, 0);
  fs.writeSync(fd, free, 0, 8, ftyp.length);
  // The padding is a hole: nothing is written for it.
  const moov = ftyp.length + 8 + PAD;
  fs.writeSync(fd, rest, 0, rest.length, moov);
  fs.closeSync(fd);
  return { moov, size: moov + rest.length };
}

async function main() {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'tessora-player-'));
  const recv = path.join(work, 'recv');
  fs.mkdirSync(recv);

  step('launch chromium and record a video');
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true });
  const scratch = await browser.newPage();
  // Some frames to play: thirty.
  const mp4 = Buffer.from(await scratch.evaluate(recordClip, 30), 'base64');
  await scratch.close();
  const clip = path.join(work, '远景.mp4');
  const { moov, size } = padded(mp4, clip);

  step('start web_fixture');
  fixture = new Fixture(fixtureBin, recv, '书房电脑');
  const invite = await fixture.nth('invite ', 1);

  step('a phone opens the page; the computer sends the video');
  const context = await browser.newContext({ ...PHONE, locale: 'zh-CN' });
  // In the order the answers came; each read once its request's headers are in.
  const answers = [];
  context.on('response', (r) => {
    if (!r.url().includes('/file/')) return;
    answers.push(r.request().allHeaders().then((asked) => ({
      range: asked.range ?? null, status: r.status(), contentRange: r.headers()['content-range'] ?? null,
      acceptRanges: r.headers()['accept-ranges'] ?? null,
    })));
  });
  const page = await context.newPage();
  await page.goto(invite);
  fixture.send('file ' + clip);
  await fixture.nth('queued ', 1);

  step('the player reads the movie beyond the padding');
  await waitOnPage(page, 'the video player has the metadata', () => {
    const v = document.querySelector('#inbox video');
    return v && v.readyState >= 1 && v.videoWidth === 160;
  }, undefined, 60_000);
  // The player has read the movie: every answer it took for that has come.
  const media = await Promise.all(answers);
  const first = media[0];
  assert.ok(first, 'the player asked the gateway');
  assert.equal(first.range, 'bytes=0-', `the player's first request: ${JSON.stringify(first)}`);
  assert.equal(first.status, 206, `the player's first request: ${JSON.stringify(first)}`);
  assert.equal(first.acceptRanges, 'bytes');
  assert.equal(first.contentRange, `bytes 0-${size - 1}/${size}`);
  // The player asks from a block boundary at or before the movie.
  const startOf = (m) => Number(/^bytes=(\d+)-/.exec(m.range ?? '')?.[1] ?? -1);
  const jump = media.find((m) => startOf(m) > PAD / 2 && startOf(m) <= moov);
  assert.ok(jump, `no range request beyond the padding; the player asked: ${JSON.stringify(media)}`);
  assert.equal(jump.status, 206);
  assert.match(jump.contentRange, new RegExp(`^bytes ${startOf(jump)}-\\d+/${size}$`));
  assert.ok(media.every((m) => m.status === 206), `every media answer a range: ${JSON.stringify(media)}`);

  step('it plays and seeks');
  await page.evaluate(async () => {
    const v = document.querySelector('#inbox video');
    v.muted = true;
    await v.play();
  });
  await waitOnPage(page, 'the video plays', () => document.querySelector('#inbox video').currentTime > 0, undefined, 30_000);
  await page.evaluate(async () => {
    const v = document.querySelector('#inbox video');
    v.pause();
    const seeked = new Promise((resolve) => v.addEventListener('seeked', resolve, { once: true }));
    v.currentTime = 0.1;
    await seeked;
  });
  await waitOnPage(page, 'the seek lands', () => {
    const v = document.querySelector('#inbox video');
    return Math.abs(v.currentTime - 0.1) < 0.05 && v.readyState >= 2 && !v.error;
  }, undefined, 30_000);
  fixture.send('quit');
  await passed('player-ranges', browser, cleanup);
}

main().catch((e) => failed(e, browser, cleanup, 'FAIL', () => {
  if (fixture) console.error(`web_fixture said:\n  ${fixture.lines.join('\n  ')}`);
}));

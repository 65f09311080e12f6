// What the browser tests share: the step now running (a hung test says which),
// a watchdog, the page read back as data, a recorded video clip, a process's
// private home, and the verdict line ctest looks for.
import fs from 'node:fs';
import path from 'node:path';

let stepName = 'start';
export function step(name) {
  stepName = name;
  console.error(`.. ${name}`);
}
export const currentStep = () => stepName;

// Past `ms` the test fails: `say` reports, then the cleanup, so that a hung
// browser or process never outlives the test.
export function watchdog(ms, say, cleanup) {
  setTimeout(() => {
    say();
    cleanup();
    process.exit(1);
  }, ms).unref();
}

// A phone's screen, for a browser context, set to Chinese as Tessora's users are.
export const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, locale: 'zh-CN' };

// A tessora process's environment: a home of its own and no system bus.
export function homeEnv(home, work) {
  return {
    ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, 'config'), XDG_DATA_HOME: path.join(home, 'data'),
    XDG_RUNTIME_DIR: path.join(home, 'run'), DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${path.join(work, 'no-bus')}`,
  };
}

export function listFiles(dir, base = dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    return e.isDirectory() ? listFiles(p, base) : [path.relative(base, p)];
  });
}

export async function pageText(page) {
  return page.evaluate(() => document.body.innerText).catch((e) => `(page unreadable: ${e.message})`);
}

// Waits on the page; on failure the message carries what the page showed.
export async function waitOnPage(page, what, fn, arg, timeout) {
  try {
    await page.waitForFunction(fn, arg, { timeout, polling: 100 });
  } catch (e) {
    throw new Error(`${what}: not reached (${e.message.split('\n')[0]})\n--- page text ---\n${await pageText(page)}\n---`);
  }
}

// The page's own upload rows, read back as plain data.
export function uploadRows(page) {
  return page.$$eval('#uploads > .row', (rows) => rows.map((r) => ({
    name: r.querySelector('.name').textContent,
    status: r.querySelector('.st').textContent,
    width: r.querySelector('.fill').style.width,
  })));
}

// The verdict: the browser closed and the cleanup run either way, then the
// "ok: NAME" line or the failure with `label` (and whatever `report` adds).
export async function passed(name, browser, cleanup) {
  await browser.close();
  cleanup();
  console.log(`ok: ${name}`);
  process.exit(0);
}
export async function failed(e, browser, cleanup, label = 'FAIL', report = () => {}) {
  console.error(`${label}: ${e.stack || e}`);
  report();
  if (browser) await browser.close().catch(() => {});
  cleanup();
  process.exit(1);
}

// Runs in the page (page.evaluate(recordClip, frames)): an MP4 (H.264,
// 160 x 120) of `frames` painted frames, recorded by the browser itself so
// that a player has something to decode; base64.
export async function recordClip(frames) {
  const v = document.createElement('canvas');
  v.width = 160; v.height = 120;
  const g = v.getContext('2d');
  const rec = new MediaRecorder(v.captureStream(30), { mimeType: 'video/mp4;codecs=avc1' });
  const chunks = [];
  rec.ondataavailable = (e) => chunks.push(e.data);
  const stopped = new Promise((resolve) => { rec.onstop = resolve; });
  let n = 0;
  const paint = setInterval(() => { g.fillStyle = `hsl(${n++ * 15}, 55%, 60%)`; g.fillRect(0, 0, 160, 120); }, 33);
  rec.start();
  // However slow the machine: until that many are painted.
  await new Promise((resolve) => {
    const enough = setInterval(() => { if (n >= frames) { clearInterval(enough); resolve(); } }, 33);
  });
  rec.stop();
  await stopped;
  clearInterval(paint);
  return new Promise((resolve) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result).split(',')[1]);
    r.readAsDataURL(new Blob(chunks));
  });
}

// `tessora receive --store-code` as a customer meets it, in Chromium: the code
// it prints delivers files into the receive folder, straight and through
// `tessora relay`, all on loopback.
//
//   node tests/booth/store_receive.test.mjs <tessora> <output-dir>
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { PHONE, failed, homeEnv, passed, watchdog } from '../web/browser_test.mjs';

// playwright-core is installed once, next to the phone page's test.
const { chromium } = createRequire(new URL('../web/package.json', import.meta.url))('playwright-core');

const [bin, outDir] = process.argv.slice(2);
if (!bin || !outDir) {
  console.error('usage: node store_receive.test.mjs <tessora> <output-dir>');
  process.exit(2);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tessora-store-receive-'));
const procs = [];
let browser = null;
const cleanup = () => {
  for (const p of procs) if (p.exitCode === null) p.kill('SIGKILL');
  fs.rmSync(work, { recursive: true, force: true });
};
watchdog(150_000, () => console.error('FAIL: store-receive test did not finish in time'), cleanup);

// A process whose output the test waits on.
function start(args, name) {
  const home = path.join(work, name);
  // Discovery off and no system bus: nothing is announced beyond loopback.
  fs.mkdirSync(path.join(home, 'config', 'tessora'), { recursive: true });
  fs.writeFileSync(path.join(home, 'config', 'tessora', 'com.tessora.app.json'), JSON.stringify({ discoverMode: 'off', uploadFreeReserve: 0 }));
  const p = spawn(bin, args, {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: homeEnv(home, work),
  });
  procs.push(p);
  p.output = '';
  p.stdout.setEncoding('utf8');
  p.stderr.setEncoding('utf8');
  p.stdout.on('data', (d) => { p.output += d; });
  p.stderr.on('data', (d) => { p.output += d; });
  p.waitFor = (re, what) => new Promise((resolve, reject) => {
    const check = () => p.output.match(re);
    if (check()) return resolve(check());
    const timer = setTimeout(() => reject(new Error(`${name}: no ${what} in:\n${p.output}`)), 30_000);
    const onData = () => {
      const m = check();
      if (m) { clearTimeout(timer); resolve(m); }
    };
    p.stdout.on('data', onData);
    p.stderr.on('data', onData);
    p.on('exit', () => { if (!check()) { clearTimeout(timer); reject(new Error(`${name} ended before ${what}:\n${p.output}`)); } });
  });
  return p;
}

// The test's own network namespace (own_net.sh), or the loopback to itself:
// fixed ports are free. Each call gives three of its own (P - 1, P, P + 1).
let nextPort = 21000;
const freePort = () => (nextPort += 10);

async function customerSends(page, url, file) {
  // The relay learns where the shop is from the shop's first announce: a
  // customer who comes before it is told to try again.
  for (let i = 0; i < 50; i++) {
    await page.goto(url);
    await page.locator('#status').filter({ hasNotText: '正在打开门店码…' }).waitFor();
    if (await page.locator('#status').filter({ hasText: '发到「' }).count()) break;
    await page.waitForTimeout(100);
  }
  await page.locator('#status').filter({ hasText: '发到「' }).waitFor();
  await page.locator('#pickFiles').setInputFiles(file);
  await page.getByText('已送到店里电脑').waitFor();
}

async function delivered(shop, folder, bytes) {
  await shop.waitFor(/顾客发来：要打印的 文件\.pdf → /, 'customer file line');
  assert.ok(bytes.equals(fs.readFileSync(path.join(folder, '要打印的 文件.pdf'))), 'saved bytes differ');
}

try {
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true });
  const bytes = crypto.randomBytes(1024 * 1024 + 3);
  const file = path.join(work, '要打印的 文件.pdf');
  fs.writeFileSync(file, bytes);

  // Straight: the code carries this computer's address (given, so that no
  // router is asked).
  {
    const port = freePort();
    const folder = path.join(work, 'in-direct');
    const shop = start(['receive', '--port', String(port), '--accept', '--folder', folder, '--store-code',
      '--public', `http://127.0.0.1:${port - 1}/`], 'direct');
    const [, url] = await shop.waitFor(/门店码（顾客扫码或打开）：(\S+)/, 'store code');
    assert.match(url, new RegExp(`^http://127\\.0\\.0\\.1:${port - 1}/b/[0-9a-f]{10}\\?p=[0-9]{4}$`));
    const page = await (await browser.newContext(PHONE)).newPage();
    await customerSends(page, url, file);
    await delivered(shop, folder, bytes);
    fs.mkdirSync(outDir, { recursive: true });
    await page.screenshot({ path: path.join(outDir, 'store-receive.png'), fullPage: true });
    shop.kill('SIGINT');
    await shop.waitFor(/门店码已关闭/, 'closing line');
  }

  // Through the relay: the code carries the relay's address, which sends the
  // customer's browser on to this computer.
  {
    const relayPort = freePort();
    const relay = start(['relay', '--listen', `127.0.0.1:${relayPort}`, '--public-url', `http://127.0.0.1:${relayPort}`], 'relay');
    await relay.waitFor(/中转/, 'relay start line');
    const port = freePort();
    const folder = path.join(work, 'in-relay');
    const shop = start(['receive', '--port', String(port), '--accept', '--folder', folder, '--store-code',
      '--relay', `http://127.0.0.1:${relayPort}/`, '--public', `http://127.0.0.1:${port - 1}`], 'relayed');
    const [, url] = await shop.waitFor(/门店码（顾客扫码或打开）：(\S+)/, 'store code');
    assert.ok(url.startsWith(`http://127.0.0.1:${relayPort}/b/`), `relay address expected, got ${url}`);
    const page = await (await browser.newContext(PHONE)).newPage();
    await customerSends(page, url, file);
    assert.ok(page.url().startsWith(`http://127.0.0.1:${port - 1}/b/`), `the browser went on to the shop: ${page.url()}`);
    await delivered(shop, folder, bytes);
    // Closing the code closes it at the relay too.
    shop.kill('SIGINT');
    await shop.waitFor(/门店码已关闭/, 'closing line');
    let voided = false;
    for (let i = 0; i < 50 && !voided; i++) {
      const answer = await fetch(url, { redirect: 'manual' });
      voided = answer.status !== 302 && (await answer.text()).includes('这个码已经作废');
      if (!voided) await new Promise((r) => setTimeout(r, 100));
    }
    assert.ok(voided, 'the relay still sends customers on after the code was closed');
  }
  await passed('store-receive', browser, cleanup);
} catch (e) {
  await failed(e, browser, cleanup);
}

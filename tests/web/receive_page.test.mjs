// `tessora receive` as a phone meets it: the address it prints serves the page
// in Chromium; one phone uploads, the other sees the file and saves it.
//
//   node tests/web/receive_page.test.mjs <tessora> <output-dir>
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { PHONE, failed, homeEnv, passed, watchdog } from './browser_test.mjs';

const [bin, outDir] = process.argv.slice(2);
if (!bin || !outDir) {
  console.error('usage: node receive_page.test.mjs <tessora> <output-dir>');
  process.exit(2);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tessora-receive-page-'));
let proc = null;
let browser = null;
const cleanup = () => {
  if (proc && proc.exitCode === null) proc.kill('SIGKILL');
  fs.rmSync(work, { recursive: true, force: true });
};
watchdog(120_000, () => console.error('FAIL: receive-page test did not finish in time'), cleanup);

let output = '';
const waitOutput = (re, what) => new Promise((resolve, reject) => {
  const check = () => {
    const m = output.match(re);
    if (m) { resolve(m); return true; }
    return false;
  };
  if (check()) return;
  const timer = setTimeout(() => reject(new Error(`no ${what} in:\n${output}`)), 30_000);
  proc.stdout.on('data', () => { if (check()) clearTimeout(timer); });
  proc.on('exit', () => { if (!check()) { clearTimeout(timer); reject(new Error(`tessora ended before ${what}:\n${output}`)); } });
});

try {
  const home = path.join(work, 'home');
  const folder = path.join(work, 'in');
  // The test's own network namespace (own_net.sh), or the loopback to itself: fixed ports are free.
  const port = 21000;
  // Started the way `make run` starts it: no command, the user's own settings.
  fs.mkdirSync(path.join(home, 'config', 'tessora'), { recursive: true });
  fs.writeFileSync(path.join(home, 'config', 'tessora', 'com.tessora.app.json'),
    JSON.stringify({ port, receiveFolder: folder, receiveMode: 'auto', autoAccept: true, deviceName: '扫码测试机', discoverMode: 'off',
      uploadFreeReserve: 0 }));
  proc = spawn(bin, [], {
    stdio: ['ignore', 'pipe', 'inherit'],
    // No desktop: started bare, it is the headless application.
    env: { ...homeEnv(home, work), DISPLAY: undefined, WAYLAND_DISPLAY: undefined },
  });
  proc.stdout.setEncoding('utf8');
  proc.stdout.on('data', (d) => { output += d; });
  await waitOutput(/电脑名：扫码测试机/, "this computer's name");
  const [, printedPort, key] = await waitOutput(/手机扫码或打开：http:\/\/[^:\s]+:(\d+)\/\?k=([A-Za-z0-9_-]{22})\n/, 'phone address');
  // The QR code follows the address: rows of half blocks.
  await waitOutput(/手机扫码或打开：[^\n]*\n[ ]*\n[ ]*█▀▀▀▀▀█/, 'QR code');
  assert.equal(Number(printedPort), port - 1);
  // The printed host is this computer's LAN address; the test stays on loopback.
  const url = `http://127.0.0.1:${printedPort}/?k=${key}`;

  const bytes = crypto.randomBytes(2 * 1024 * 1024 + 17);
  const file = path.join(work, '扫码 上传.bin');
  fs.writeFileSync(file, bytes);

  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true });
  const phone = { ...PHONE, acceptDownloads: true };
  const a = await (await browser.newContext(phone)).newPage();
  const b = await (await browser.newContext(phone)).newPage();
  await a.goto(url);
  await b.goto(url);
  await a.locator('#status').filter({ hasText: '」，另一部手机也能收到' }).waitFor();

  await a.locator('#pickFiles').setInputFiles(file);
  // Phone b has the page open: it can fetch the file too.
  await a.getByText('电脑已保存，另一部手机也可保存', { exact: true }).waitFor();
  assert.ok(bytes.equals(fs.readFileSync(path.join(folder, '扫码 上传.bin'))), 'saved bytes differ');
  await waitOutput(/收到手机上传：扫码 上传\.bin → /, 'upload line');

  const row = b.locator('.row', { hasText: '扫码 上传.bin' });
  await row.getByText('另一部手机发来的', { exact: false }).waitFor();
  const [download] = await Promise.all([b.waitForEvent('download'), row.getByText('保存到手机').click()]);
  const saved = path.join(work, 'downloaded.bin');
  await download.saveAs(saved);
  assert.ok(bytes.equals(fs.readFileSync(saved)), 'downloaded bytes differ');
  // The uploading phone does not get its own file back.
  assert.equal(await a.locator('#inbox .row', { hasText: '扫码 上传.bin' }).count(), 0);

  fs.mkdirSync(outDir, { recursive: true });
  await b.screenshot({ path: path.join(outDir, 'receive-page.png'), fullPage: true });
  await passed('receive-page', browser, cleanup);
} catch (e) {
  await failed(e, browser, cleanup);
}

// The phone page and the store page in an English-speaking Chromium against
// the real gateway (web_fixture): every state a phone or a customer walks
// through shows no Chinese character (the text, the title, placeholders,
// labels, alerts) and says lang="en"; a Chinese browser, and a request
// without Accept-Language, get the pages exactly as the sources make them.
//
//   node tests/web/english_pages.test.mjs <web_fixture> <source-dir>
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { PHONE, currentStep, failed, passed, step, uploadRows, waitOnPage, watchdog } from './browser_test.mjs';
import { Fixture, get } from './fixture.mjs';

const [fixtureBin, sourceDir] = process.argv.slice(2);
if (!fixtureBin || !sourceDir) {
  console.error('usage: node english_pages.test.mjs <web_fixture> <source-dir>');
  process.exit(2);
}

const LIMIT_S = 150;
// Only ASCII names: any Chinese character on the pages is then one of ours.
const COMPUTER = 'Study PC';
const CJK = /[\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uff00-\uffef]/;

let fixture = null;
let browser = null;
let work = null;

function cleanup() {
  if (fixture && fixture.proc.exitCode === null) fixture.proc.kill('SIGKILL');
  if (work) fs.rmSync(work, { recursive: true, force: true });
}

watchdog(LIMIT_S * 1000, () => {
  console.error(`FAIL: english-pages test did not finish within ${LIMIT_S} s (step "${currentStep()}")`);
  if (fixture) console.error(`web_fixture said:\n  ${fixture.lines.join('\n  ')}`);
}, cleanup);

// A page as the build makes it: each "/* @part */" replaced by that part of web/.
function assembled(relative) {
  const text = fs.readFileSync(path.join(sourceDir, relative), 'utf8');
  return text.replace(/\/\* @([A-Za-z0-9_.-]+) \*\//g, (_, part) => fs.readFileSync(path.join(sourceDir, 'web', part), 'utf8'));
}

// Everything a user can read or hear on the page now, with where it stands.
function readable(page) {
  return page.evaluate(() => {
    const out = [['title', document.title], ['text', document.body.innerText]];
    for (const el of document.querySelectorAll('*')) {
      for (const a of ['placeholder', 'aria-label', 'title', 'alt', 'value']) {
        const v = el.getAttribute(a);
        if (v) out.push([`${el.tagName.toLowerCase()}[${a}]`, v]);
      }
    }
    for (const el of document.querySelectorAll('input, textarea')) {
      if (el.validationMessage) out.push([`${el.id || el.tagName} validation`, el.validationMessage]);
    }
    return { lang: document.documentElement.lang, out };
  });
}

const dialogs = [];

async function englishOnly(page, state) {
  const { lang, out } = await readable(page);
  assert.equal(lang, 'en', `${state}: <html lang>`);
  for (const [where, text] of out) assert.doesNotMatch(text, CJK, `${state}: Chinese in ${where}: ${JSON.stringify(text)}`);
  for (const d of dialogs) assert.doesNotMatch(d, CJK, `${state}: Chinese in an alert: ${d}`);
}

const waitUntil = (page, what, fn, arg) => waitOnPage(page, what, fn, arg, 60_000);

async function english(invite) {
  const context = await browser.newContext({ ...PHONE, locale: 'en-US', acceptDownloads: true });
  const page = await context.newPage();
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
  if (invite) await page.goto(invite);
  return { context, page };
}

async function main() {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'tessora-english-pages-'));
  const recv = path.join(work, 'recv');
  const src = path.join(work, 'src');
  fs.mkdirSync(recv);
  fs.mkdirSync(src);
  for (const [name, size] of [['notes.txt', 1000], ['plan.pdf', 3000], ['a.txt', 10], ['b.txt', 20]])
    fs.writeFileSync(path.join(src, name), Buffer.alloc(size, 65));

  step('launch chromium and web_fixture');
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true });
  fixture = new Fixture(fixtureBin, recv, COMPUTER);
  const port = await fixture.waitFor('ready', (lines) => {
    const m = lines.map((l) => /^ready (\d+)$/.exec(l)).find(Boolean);
    return m ? Number(m[1]) : undefined;
  });
  const base = `http://127.0.0.1:${port}`;
  const invite = await fixture.nth('invite ', 1);
  fixture.send('booth open');
  const code = await fixture.nth('code ', 1);
  const codePath = new URL(code).pathname;

  step('without Accept-Language and in a Chinese browser: the pages as the sources make them');
  const phoneZh = assembled('web/phone_page.html');
  const storeZh = assembled('booth/store_page.html');
  assert.match(phoneZh, /<html lang="zh-CN">/);
  assert.equal((await get(base + '/')).body.toString('utf8'), phoneZh, 'the phone page without Accept-Language');
  assert.equal((await get(base + codePath)).body.toString('utf8'), storeZh, 'the store page without Accept-Language');
  {
    const context = await browser.newContext({ ...PHONE, locale: 'zh-CN' });
    const page = await context.newPage();
    const shown = await page.goto(invite);
    assert.match(shown.request().headers()['accept-language'], /^zh-CN/);
    assert.equal(await shown.text(), phoneZh, 'the phone page in a Chinese browser');
    assert.equal(shown.headers()['vary'], 'Accept-Language');
    assert.equal(await (await page.goto(code)).text(), storeZh, 'the store page in a Chinese browser');
    await context.close();
  }

  step('a phone that did not scan the code');
  {
    const { context, page } = await english(null);
    const shown = await page.goto(base + '/');
    assert.match(shown.request().headers()['accept-language'], /^en-US/);
    assert.equal(shown.headers()['vary'], 'Accept-Language');
    await page.locator('#status').getByText('Scan the QR code on the computer with your phone', { exact: true }).waitFor();
    await englishOnly(page, 'not invited');
    await context.close();
  }

  step('an invited phone: status line and title');
  const A = await english(invite);
  await A.page.locator('#status').getByText(`Send to “${COMPUTER}”; another phone can get it too`, { exact: true }).waitFor();
  assert.equal(await A.page.title(), `Send to ${COMPUTER}`);
  await englishOnly(A.page, 'invited, nothing sent yet');

  step('an upload, saved');
  await A.page.setInputFiles('#pickFiles', path.join(src, 'notes.txt'));
  // Alone, or with the other phone's page seen open a moment ago.
  await waitUntil(A.page, 'the upload is saved', () =>
    ['Saved on the computer', 'Saved on the computer; the other phone can save it too']
      .includes(document.querySelector('#uploads > .row .st')?.textContent));
  await englishOnly(A.page, 'an upload saved');

  step('the computer refuses everything');
  fixture.send('receive off');
  await fixture.waitFor('receive off', () => fixture.lines.includes('receive off') || undefined);
  await A.page.setInputFiles('#pickFiles', path.join(src, 'plan.pdf'));
  await waitUntil(A.page, 'the refusal is shown', () =>
    document.querySelector('#uploads > .row .st')?.textContent === 'The computer is set to refuse everything');
  await englishOnly(A.page, 'refused');
  fixture.send('receive ask');
  await fixture.waitFor('receive ask', () => fixture.lines.includes('receive ask') || undefined);

  step('a whole-file upload whose connection breaks');
  await A.page.route('**/tus', (route) => (route.request().method() === 'OPTIONS'
    ? route.fulfill({ status: 404, body: '' }) : route.continue()));
  await A.page.reload();
  await A.page.route('**/upload?*', (route) => route.abort('connectionreset'));
  await A.page.setInputFiles('#pickFiles', path.join(src, 'a.txt'));
  await waitUntil(A.page, 'the broken upload settles', () =>
    document.querySelector('#uploads > .row .st')?.textContent === 'The connection broke; please try again');
  await englishOnly(A.page, 'a broken upload');
  await A.page.unroute('**/upload?*');
  await A.page.unroute('**/tus');

  step('the outbox: a text, a file and several files at once');
  fixture.send('text hello\\nsecond line');
  fixture.send('file ' + path.join(src, 'plan.pdf'));
  fixture.send('file ' + path.join(src, 'a.txt') + '\t' + path.join(src, 'b.txt'));
  await waitUntil(A.page, 'the outbox is listed', () => {
    const labels = [...document.querySelectorAll('#inbox > .row > b')].map((b) => b.textContent);
    return labels.includes('The computer says') && labels.some((l) => l.startsWith('plan.pdf · '))
      && labels.some((l) => l.startsWith('Tessora files.zip · '));
  });
  const notes = await A.page.$$eval('#inbox > .row .note', (n) => n.map((x) => x.textContent));
  assert.ok(notes.includes('From the computer: a file. Tap Save; in WeChat, long-press the button and choose “Open in browser”.'),
    notes.join(' | '));
  await englishOnly(A.page, 'the outbox');
  const archive = A.page.locator('#inbox > .row', { has: A.page.locator('b', { hasText: 'Tessora files.zip · ' }) })
    .getByText('Save to phone', { exact: true });
  const [dl] = await Promise.all([A.page.waitForEvent('download'), archive.click()]);
  assert.equal(dl.suggestedFilename(), 'Tessora files.zip');
  await A.page.locator('#inbox > .row.msg button').click();
  await waitUntil(A.page, 'the copy button answers', () =>
    ['Copied', 'Not copied; long-press the text to copy it'].includes(document.querySelector('#inbox > .row.msg button').textContent));
  await englishOnly(A.page, 'a text copied');
  await A.context.close();

  step('the store page with the PIN in its address: a file sent');
  const C = await english(code);
  await C.page.locator('#status').getByText(`Send to “${COMPUTER}”`, { exact: true }).waitFor();
  assert.equal(await C.page.title(), `Send to ${COMPUTER}`);
  await englishOnly(C.page, 'store code open');
  await C.page.setInputFiles('#pickFiles', path.join(src, 'notes.txt'));
  await waitUntil(C.page, 'the file is delivered', () =>
    document.querySelector('#uploads > .row .st')?.textContent === "Delivered to the shop's computer");
  assert.deepEqual((await uploadRows(C.page))[0], { name: 'notes.txt', status: "Delivered to the shop's computer", width: '100%' });
  await englishOnly(C.page, 'store upload delivered');

  step('the store page without the PIN: asked, a short one and a wrong one refused');
  await C.page.goto(base + codePath);
  await C.page.locator('#pinForm').waitFor();
  assert.equal(await C.page.locator('#status').textContent(), 'Enter the PIN');
  assert.equal(await C.page.locator('label[for="pin"]').textContent(), "Enter the four-digit PIN shown on the shop's screen");
  assert.equal(await C.page.locator('#pinGo').textContent(), 'OK');
  await englishOnly(C.page, 'PIN asked');
  await C.page.fill('#pin', '12');
  await C.page.click('#pinGo');
  await C.page.locator('#pinError').getByText('The PIN is four digits', { exact: true }).waitFor();
  await englishOnly(C.page, 'PIN too short');
  const pin = new URL(code).searchParams.get('p');
  await C.page.fill('#pin', pin === '1234' ? '4321' : '1234');
  await C.page.click('#pinGo');
  await C.page.locator('#pinError')
    .getByText("Wrong PIN; check the four digits on the shop's screen and enter them again", { exact: true }).waitFor();
  await englishOnly(C.page, 'wrong PIN');

  step('the store code closed');
  fixture.send('booth close');
  await fixture.waitFor('closed', () => fixture.lines.includes('closed') || undefined);
  await C.page.goto(code);
  await C.page.locator('#status').getByText('This code is no longer valid', { exact: true }).waitFor();
  await englishOnly(C.page, 'code closed');
  await C.context.close();
  assert.deepEqual(dialogs, [], 'the pages raise no alerts');

  step('quit');
  fixture.send('quit');
  assert.equal((await fixture.exited).code, 0);
}

try {
  await main();
  await passed('english-pages', browser, cleanup);
} catch (e) {
  await failed(e, browser, cleanup, `FAIL at "${currentStep()}"`);
}

// A customer who comes back to the store page through a cross-site navigation
// (the relay's 302, a link in another site) keeps its resumable uploads: the
// page load must not hand the browser a new upload key that replaces the one
// its unfinished uploads belong to.
//
//   node tests/booth/store_cookie_cross_site.test.mjs <web_fixture>
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { Fixture } from '../web/fixture.mjs';

const { chromium } = createRequire(new URL('../web/package.json', import.meta.url))('playwright-core');
const [fixtureBin] = process.argv.slice(2);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tessora-cross-site-'));
let fixture = null, browser = null, relay = null;
function cleanup() {
  if (fixture && fixture.proc.exitCode === null) fixture.proc.kill('SIGKILL');
  if (relay) relay.close();
  fs.rmSync(work, { recursive: true, force: true });
}
const watchdog = setTimeout(() => { console.error('FAIL: timed out'); cleanup(); process.exit(1); }, 60_000);

try {
  fixture = new Fixture(fixtureBin, work, 'shop');
  await fixture.nth('ready ', 1);
  fixture.send('booth open');
  const codeUrl = await fixture.nth('code ', 1);  // http://127.0.0.1:PORT/b/ID?p=PIN
  const u = new URL(codeUrl);
  const id = u.pathname.split('/')[2];
  const pin = u.searchParams.get('p');

  // Another site (127.0.0.2 is a site of its own) that sends the customer on, as the relay does.
  relay = http.createServer((req, res) => {
    if (req.url === '/page') {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(`<a id="go" href="/go">扫码后的页面</a>`);
    } else {
      res.writeHead(302, { Location: codeUrl });
      res.end();
    }
  });
  await new Promise((r) => relay.listen(0, '127.0.0.2', r));
  const relayBase = `http://127.0.0.2:${relay.address().port}`;

  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true });
  const context = await browser.newContext();
  const page = await context.newPage();
  const upCookie = async () => (await context.cookies(u.origin)).find((c) => c.name === 'tessora_up')?.value;

  // First visit straight to the code's address; an upload of 10 bytes, 5 of them sent.
  await page.goto(codeUrl);
  const first = await upCookie();
  assert.ok(first, 'the store page gave the browser an upload key');
  const at = await page.evaluate(async ([id, pin]) => {
    const h = { 'Tus-Resumable': '1.0.0' };
    const made = await fetch(`/b/${id}/tus?p=${pin}`, { method: 'POST',
      headers: { ...h, 'Upload-Length': '10', 'Upload-Metadata': 'filename ' + btoa('a.txt') } });
    const loc = made.headers.get('Location');
    const put = await fetch(loc, { method: 'PATCH', body: '01234',
      headers: { ...h, 'Upload-Offset': '0', 'Content-Type': 'application/offset+octet-stream' } });
    return [made.status, put.status, loc];
  }, [id, pin]);
  assert.deepEqual(at.slice(0, 2), [201, 204], 'created and half sent');

  // The screen locked; the customer comes back through a link on another site (a chat's
  // web page, the relay's own page), which the relay (or the link) sends on to the code.
  await page.goto(relayBase + '/page');
  await Promise.all([page.waitForURL(codeUrl), page.click('#go')]);
  const second = await upCookie();
  const head = await page.evaluate(async (loc) =>
    (await fetch(loc, { method: 'HEAD', headers: { 'Tus-Resumable': '1.0.0' } })).status, at[2]);
  console.log(`cookie before ${first}, after ${second}; HEAD of the half-sent upload: ${head}`);
  assert.equal(second, first, 'the cross-site arrival must not replace the browser\'s upload key');
  assert.equal(head, 200, 'the half-sent upload is still the browser\'s to continue');
  console.log('ok: store-cross-site');
} catch (e) {
  console.error('FAIL:', e.message);
  process.exitCode = 1;
} finally {
  clearTimeout(watchdog);
  if (browser) await browser.close();
  cleanup();
}

// A real browser against the real companion: what pages on allowed origins can
// do with the loopback API, and what pages elsewhere cannot.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import {
  companionURL, foreignHost, nativePath, makeWorkspace, request, servedFiles, startBrowser, startCompanion,
  startPageServer, waitFor,
} from './support.mjs';

const binary = Buffer.concat([Buffer.from(Array.from({ length: 256 * 40 }, (_, i) => i % 256)), Buffer.from('tail end')]);
const text = Buffer.from('grüße <&> "quoted"\tend\n', 'utf8');

// Records, through the DevTools protocol, the status of every answer a page
// receives. The browser blocks refused <img> and <script> answers before the
// page or the usual response events could see them, but not before this.
async function watchAnswers(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  const urls = new Map();
  const statuses = new Map();
  cdp.on('Network.requestWillBeSent', (e) => urls.set(e.requestId, e.request.url));
  cdp.on('Network.responseReceivedExtraInfo', (e) => statuses.set(e.requestId, e.statusCode));
  return {
    statusOf(url) {
      for (const [id, u] of urls) if (u === url && statuses.has(id)) return statuses.get(id);
      return undefined;
    },
    clear() {
      urls.clear();
      statuses.clear();
    },
  };
}

// Loads `url` from the page as an <img> or a <script> and returns what the
// page saw and the status the companion answered with.
async function embed(page, answers, tag, url) {
  answers.clear();
  const outcome = await page.evaluate(([t, u]) => window.norv.embed(t, u), [tag, url]);
  const status = await waitFor(() => answers.statusOf(url), 5000);
  return { status, outcome };
}

describe('the companion seen from chromium', { timeout: 110000 }, () => {
  let ws, companion, pages, browser, page, answers, origin, pdfPath, textPath, tailPath, unserved;

  before(async () => {
    ws = makeWorkspace();
    pdfPath = ws.write('docs/Report (final).pdf', binary);
    textPath = ws.write('docs/R&D notes ü.txt', text);
    tailPath = ws.write('logs/growing.txt', Buffer.alloc(0));
    unserved = ws.write('docs/not yet served.txt', 'nothing to see\n');
    companion = await startCompanion(ws, [pdfPath, textPath, tailPath]);
    const added = await waitFor(() => ws.logMessages().filter((m) => m.startsWith('now serving ')).length === 3, 10000);
    assert.ok(added, 'the three files were not added:\n' + ws.logMessages().join('\n'));
    // The page for the first file is opened once; later checks count on that.
    assert.ok(await waitFor(() => ws.opened().length === 1, 30000), 'no page was opened for the first file');
    pages = await startPageServer();
    origin = `http://localhost:${pages.port}`;
    browser = await startBrowser();
    page = await browser.context.newPage();
    answers = await watchAnswers(page);
    await page.goto(`${origin}/page.html`);
  });

  after(async () => {
    await browser?.close();
    await pages?.close();
    companion?.kill();
    ws?.cleanup();
  });

  test('the handshake lists the served files', async () => {
    const r = await page.evaluate(() => window.norv.handshake());
    assert.equal(r.status, 200);
    assert.equal(r.type, 'application/json');
    assert.equal(r.json.status, 'ok');
    assert.deepEqual(r.json.files, [
      { index: 0, fileName: 'Report (final).pdf', fileSize: binary.length, contentType: 'application/pdf' },
      { index: 1, fileName: 'R&D notes ü.txt', fileSize: text.length, contentType: 'text/plain' },
      { index: 2, fileName: 'growing.txt', fileSize: 0, contentType: 'text/plain' },
    ]);
    assert.ok(ws.logMessages().includes(`handshake from Origin "${origin}" (3 file(s) available)`));
  });

  test("a file's bytes, whole and by range", async () => {
    const cases = [
      { name: 'whole pdf', index: 0, status: 200, type: 'application/pdf', want: binary },
      { name: 'whole text', index: 1, status: 200, type: 'text/plain', want: text },
      { name: 'first-last', index: 0, range: 'bytes=250-261', status: 206, want: binary.subarray(250, 262) },
      { name: 'open end', index: 0, range: 'bytes=10240-', status: 206, want: binary.subarray(10240) },
      { name: 'one byte', index: 1, range: 'bytes=0-0', status: 206, want: text.subarray(0, 1) },
      { name: 'past the end', index: 1, range: `bytes=${text.length}-`, status: 416,
        want: Buffer.from('invalid range: failed to overlap\n') },
    ];
    for (const c of cases) {
      const r = await page.evaluate(([i, range]) => window.norv.file(i, range), [c.index, c.range]);
      assert.equal(r.status, c.status, c.name);
      if (c.type) assert.equal(r.type, c.type, c.name);
      assert.deepEqual(Buffer.from(r.base64, 'base64'), c.want, c.name);
    }
  });

  test('a tail stream delivers the snapshot and what is appended', async () => {
    // Every byte class the encoder treats specially, and a byte that is not UTF-8.
    const first = Buffer.concat([
      Buffer.from('line one <b>&amp;</b> "q" \\ \t\r\nü 日本 𝄞 \u2028\u2029 end\n', 'utf8'), Buffer.from([0xff]),
    ]);
    const appended = Buffer.from('appended ✓ </script><&> ß\n', 'utf8');
    fs.writeFileSync(tailPath, first);
    await page.evaluate(() => window.norv.followTail(2));
    assert.ok(await page.waitForFunction(() => window.tail.events.length >= 1, null, { timeout: 10000 }));
    fs.appendFileSync(tailPath, appended);
    await page.waitForFunction(() => window.tail.events.length >= 2, null, { timeout: 10000 });
    const events = await page.evaluate(() => window.tail.events);
    assert.deepEqual(events, [
      { type: 'snapshot', text: first.subarray(0, first.length - 1).toString('utf8') + '\ufffd' },
      { type: 'append', text: appended.toString('utf8') },
    ]);
    assert.equal(await page.evaluate(() => window.tail.errors), 0);
    assert.ok(ws.logMessages().includes(`tail started for file[2] "growing.txt" by Origin "${origin}"`));
    // Closing the event source ends the stream on the companion's side.
    await page.evaluate(() => window.norv.stopTail());
    const stopped = await waitFor(() => ws.logMessages().includes('tail stopped for file[2] "growing.txt"'), 5000);
    assert.ok(stopped, 'no "tail stopped" line:\n' + ws.logMessages().join('\n'));
  });

  test('an allowed page cannot add a file through <img> or <script>', async () => {
    const url = `${companionURL}/norv/open?path=${encodeURIComponent(nativePath(unserved))}`;
    for (const tag of ['img', 'script']) {
      const r = await embed(page, answers, tag, url);
      assert.deepEqual(r, { status: 403, outcome: 'error' }, tag);
    }
    // fetch sends an Origin header, and the answer carries no CORS headers.
    assert.deepEqual(await page.evaluate((u) => window.norv.attempt(u), url), { error: 'TypeError' });
    assert.deepEqual(await page.evaluate((u) => window.norv.attempt(u, { mode: 'no-cors' }), url),
      { status: 0, type: 'opaque' });
    assert.equal((await servedFiles()).length, 3);
    assert.equal(ws.opened().length, 1);
  });

  test('pages on disallowed origins are refused', async () => {
    const url = `${companionURL}/norv/open?path=${encodeURIComponent(nativePath(unserved))}`;
    for (const host of ['[::1]', foreignHost]) {
      const bad = `http://${host}:${pages.port}`;
      const other = await browser.context.newPage();
      const otherAnswers = await watchAnswers(other);
      try {
        await other.goto(`${bad}/page.html`);
        for (const route of ['/norv/handshake', '/norv/file?index=0', '/norv/shutdown']) {
          assert.deepEqual(await other.evaluate((u) => window.norv.attempt(u), companionURL + route), { error: 'TypeError' },
            `${bad} ${route}`);
          const rejected = `REJECTED GET ${route.split('?')[0]} from disallowed origin "${bad}"`;
          assert.ok(ws.logMessages().includes(rejected), `no line ${rejected}`);
        }
        for (const tag of ['img', 'script'])
          assert.deepEqual(await embed(other, otherAnswers, tag, url), { status: 403, outcome: 'error' }, `${bad} ${tag}`);
      } finally {
        await other.close();
      }
    }
    assert.equal((await servedFiles()).length, 3);
    assert.equal(ws.opened().length, 1);
    // The same request from the program's second copy (no browser headers) is
    // taken, so the refusals above came from the browser's marks alone.
    const r = await request(`/norv/open?path=${encodeURIComponent(nativePath(unserved))}`, { Host: '127.0.0.1:47821' });
    assert.equal(r.status, 200, r.body.toString());
    assert.equal((await servedFiles()).length, 4);
    // Under Wine the page opens through rundll32 and winebrowser: slow on a busy machine.
    assert.ok(await waitFor(() => ws.opened().length === 2, 30000), 'the control request opened no page');
  });

  test('the shutdown route ends the companion', async () => {
    assert.equal(await page.evaluate(() => window.norv.shutdown()), 204);
    assert.ok(await waitFor(() => !companion.running(), 10000), 'the companion is still running');
    assert.equal(companion.child.exitCode, 0);
    assert.ok(ws.logMessages().includes(`shutdown requested by Origin "${origin}"`));
  });
});

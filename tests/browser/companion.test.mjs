// A real browser against the real companion: what the web tool's pages can do
// with the loopback API, and what pages elsewhere cannot. One set of cases for
// both engines; HALVOREN_BROWSER picks the engine ("chromium", the default, or
// "firefox") and HALVOREN_TARGET the build.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './browsers.mjs';
import {
  companionURL, foreignHost, makeWorkspace, nativePath, portIsOpen, request, servedFiles, siteOrigins, sleep,
  startCompanion, startOtherUsersPageServer, startPageServer, target, waitFor,
} from './support.mjs';

const engine = process.env.HALVOREN_BROWSER || 'chromium';

const binary = Buffer.concat([Buffer.from(Array.from({ length: 256 * 40 }, (_, i) => i % 256)), Buffer.from('tail end')]);
const text = Buffer.from('grüße <&> "quoted"\tend\n', 'utf8');

// Ways a page reaches an address other than a CORS fetch, with the method the
// browser uses and the Origin it sends: `origin` maps the page's origin to
// the header's value (undefined: no header), per engine where the two differ.
// Each case checks what the browser sent as well as what it got, so a change
// in either engine shows.
const none = () => undefined;
const pageOrigin = (o) => o;
// From a page served over https to the companion's plain http address the
// browser sends the opaque origin.
const opaqueFromHttps = (o) => (o.startsWith('https:') ? 'null' : o);
const hostileKinds = [
  { kind: 'img', method: 'GET', origin: none },
  { kind: 'script', method: 'GET', origin: none },
  { kind: 'iframe', method: 'GET', origin: none },
  { kind: 'navigation', method: 'GET', origin: none, leavesPage: true },
  { kind: 'form GET', method: 'GET', origin: none, leavesPage: true },
  { kind: 'form POST', method: 'POST', origin: opaqueFromHttps, leavesPage: true },
  { kind: 'no-cors fetch', method: 'GET', origin: none },
  { kind: 'sendBeacon', method: 'POST', origin: { chromium: pageOrigin, firefox: opaqueFromHttps } },
];
// What a page on a public address gets from a fetch to the companion while
// the user has not let its origin reach this device.
const withoutLocalNetworkLeave = { chromium: 'TypeError', firefox: 'waiting' };

// How many errors the tool page's event source reports, from the moment its
// open stream is cut off by the companion's end until it stops trying.
const eventSourceErrorsAfterTheEnd = { chromium: 1, firefox: 2 };

const expectedOrigin = (c, origin) => (typeof c.origin === 'function' ? c.origin : c.origin[engine])(origin);

// Runs every hostile kind against `url` from the page at `pageURL` and checks
// that each reached the companion and was answered 403. `onAnswered` gets
// the case and what the browser sent, for checks of the route's own.
async function hostileRequests(browser, pageURL, url, onAnswered) {
  const origin = new URL(pageURL).origin;
  const tab = await browser.open(pageURL);
  try {
    let onPage = true;
    for (const c of hostileKinds) {
      const name = `${c.kind} from ${origin} to ${new URL(url).pathname}`;
      if (!onPage) await tab.goto(pageURL);
      tab.clearSeen();
      onPage = !c.leavesPage;
      const queued = await tab.evaluate(([k, u]) => window.norv.hostile(k, u), [c.kind, url]).catch((e) => {
        // A navigation may take the page away before evaluate returns.
        if (c.leavesPage) return true;
        throw e;
      });
      assert.equal(queued, true, `${name}: the page could not send it`);
      const answeredOnly = () => tab.seen(url).filter((s) => s.status !== undefined);
      const answered = (await waitFor(() => answeredOnly().length > 0, 10000)) ? answeredOnly() : [];
      assert.equal(answered.length, 1, `${name}: ${JSON.stringify(tab.seen(url))}`);
      const [sent] = answered;
      assert.equal(sent.status, 403, name);
      assert.equal(sent.method, c.method, name);
      assert.equal(sent.headers.origin, expectedOrigin(c, origin), `${name}: the Origin it carried`);
      if (c.leavesPage) {
        const arrived = () => new URL(tab.url()).href.startsWith(new URL(url).origin + new URL(url).pathname);
        assert.ok(await waitFor(arrived, 10000), `${name}: the tab is still at ${tab.url()}`);
      }
      await onAnswered?.(c, sent, name);
    }
  } finally {
    await tab.close();
  }
}

describe(`the ${target} companion seen from ${engine}`, { timeout: 600000 }, () => {
  let ws, companion, pages, browser, tab, tool, toolPageURL, pdfPath, textPath, tailPath, unserved, openURL;

  before(async () => {
    ws = makeWorkspace();
    pdfPath = ws.write('docs/Report (final).pdf', binary);
    textPath = ws.write('docs/R&D notes ü.txt', text);
    tailPath = ws.write('logs/growing.txt', Buffer.alloc(0));
    unserved = ws.write('docs/not yet served.txt', 'nothing to see\n');
    openURL = `${companionURL}/norv/open?path=${encodeURIComponent(nativePath(unserved))}`;
    companion = await startCompanion(ws, [pdfPath, textPath, tailPath]);
    const added = await waitFor(() => ws.logMessages().filter((m) => m.startsWith('now serving ')).length === 3, 10000);
    assert.ok(added, 'the three files were not added:\n' + ws.logMessages().join('\n'));
    // The page for the first file is opened once; later checks count on that.
    assert.ok(await waitFor(() => ws.opened().length === 1, 30000), 'no page was opened for the first file');
    tool = siteOrigins();
    pages = await startPageServer(ws);
    // The web tool's pages come from the internet: the browsers take the
    // stand-in pages' https server for a public address, and the user has
    // let the tool's origin reach this device.
    browser = await launchBrowser(engine, {
      mapHosts: [...tool.hosts, foreignHost], publicAddresses: ['127.0.0.1:443'], localNetworkOrigins: [tool.tool],
    });
    // The stand-in page is loaded from the address the companion asked the
    // system to open, on the web tool's own origin.
    toolPageURL = ws.opened()[0];
    assert.ok(toolPageURL.startsWith(`${tool.tool}/`), `the companion opened ${toolPageURL}`);
    tab = await browser.open(toolPageURL);
  });

  after(async () => {
    await tab?.close().catch(() => {});
    await browser?.close();
    await pages?.close();
    companion?.kill();
    ws?.cleanup();
  });

  test('the handshake lists the served files', async () => {
    const r = await tab.evaluate(() => window.norv.handshake());
    assert.equal(r.status, 200);
    assert.equal(r.type, 'application/json');
    assert.equal(r.json.status, 'ok');
    assert.deepEqual(r.json.files, [
      { index: 0, fileName: 'Report (final).pdf', fileSize: binary.length, contentType: 'application/pdf' },
      { index: 1, fileName: 'R&D notes ü.txt', fileSize: text.length, contentType: 'text/plain' },
      { index: 2, fileName: 'growing.txt', fileSize: 0, contentType: 'text/plain' },
    ]);
    assert.ok(ws.logMessages().includes(`handshake from Origin "${tool.tool}" (3 file(s) available)`));
  });

  test("a public page reaches the companion only with the user's leave", async () => {
    // Another of the tool's origins, without the permission: the browser
    // refuses at once (chromium, headless) or waits for the user's answer
    // (firefox), and the companion hears nothing.
    const origin = `https://${tool.hosts[1]}`;
    const other = await browser.open(`${origin}/Utility/NORV/Index.html`);
    try {
      const r = await other.evaluate(() => Promise.race([
        window.norv.handshake().then((a) => a.status, (e) => e.name),
        new Promise((resolve) => setTimeout(() => resolve('waiting'), 3000)),
      ]));
      assert.equal(r, withoutLocalNetworkLeave[engine]);
      assert.ok(!ws.logMessages().some((m) => m.includes(`Origin "${origin}"`)), 'the companion was reached');
    } finally {
      await other.close();
    }
  });

  test("pages on the loopback names are allowed when this user's own server serves them", async () => {
    for (const host of ['localhost', '127.0.0.1']) {
      const origin = `http://${host}:${pages.port}`;
      const other = await browser.open(`${origin}/page.html`);
      try {
        const r = await other.evaluate(() => window.norv.handshake());
        assert.equal(r.status, 200, origin);
        assert.equal(r.json.files.length, 3, origin);
        assert.ok(ws.logMessages().includes(`handshake from Origin "${origin}" (3 file(s) available)`), origin);
      } finally {
        await other.close();
      }
    }
  });

  // Another user's web server on 127.0.0.1: a link takes this user's browser
  // there, and its page's requests come from this user's own browser. The
  // companion asks who serves the page's port and refuses. Wine names no
  // owners, so the Windows build under it cannot tell (and serves as before).
  test("a page of another user's server on a loopback port is refused", { skip: target === 'windows' }, async () => {
    // Their server listens on 127.0.0.1 only; "localhost" would be tried on
    // ::1 first (the end-to-end suite sends that origin itself).
    const theirs = await startOtherUsersPageServer();
    try {
      const origin = `http://127.0.0.1:${theirs.port}`;
      const other = await browser.open(`${origin}/page.html`);
      try {
        const r = await other.evaluate(() => window.norv.handshake().then((a) => a.status, (e) => e.name));
        assert.equal(r, 'TypeError');
        assert.ok(ws.logMessages().includes(`REJECTED GET /norv/handshake from disallowed origin "${origin}"`),
          ws.logMessages().join('\n'));
      } finally {
        await other.close();
      }
      // The control, in the same browser: this user's own page server.
      const ours = await browser.open(`http://127.0.0.1:${pages.port}/page.html`);
      try {
        assert.equal(await ours.evaluate(() => window.norv.handshake().then((a) => a.status)), 200);
      } finally {
        await ours.close();
      }
    } finally {
      theirs.close();
    }
  });

  test("a file's bytes, whole and by the ranges a page may ask for", async () => {
    const cases = [
      { name: 'whole pdf', index: 0, status: 200, type: 'application/pdf', want: binary },
      { name: 'whole text', index: 1, status: 200, type: 'text/plain', want: text },
      { name: 'first-last', index: 0, range: 'bytes=250-261', status: 206, want: binary.subarray(250, 262) },
      { name: 'open end', index: 0, range: 'bytes=10240-', status: 206, want: binary.subarray(10240) },
      { name: 'one byte', index: 1, range: 'bytes=0-0', status: 206, want: text.subarray(0, 1) },
      { name: 'past the end', index: 1, range: `bytes=${text.length}-`, status: 416,
        want: Buffer.from('invalid range: failed to overlap\n') },
      // Other forms are not safelisted: the browser asks first (OPTIONS),
      // the answer allows no request headers, and the fetch fails.
      { name: 'suffix', index: 0, range: 'bytes=-8', error: 'TypeError' },
      { name: 'two ranges', index: 0, range: 'bytes=0-1,4-5', error: 'TypeError' },
    ];
    for (const c of cases) {
      const r = await tab.evaluate(([i, range]) => window.norv.file(i, range).catch((e) => ({ error: e.name })),
        [c.index, c.range]);
      if (c.error) {
        assert.deepEqual(r, { error: c.error }, c.name);
        continue;
      }
      assert.equal(r.status, c.status, c.name);
      if (c.type) assert.equal(r.type, c.type, c.name);
      assert.deepEqual(Buffer.from(r.base64, 'base64'), c.want, c.name);
    }
  });

  test('a tail stream delivers the snapshot and what is appended', async () => {
    // Every byte class the encoder treats specially, and a byte that is not UTF-8.
    const first = Buffer.concat([
      Buffer.from('line one <b>&amp;</b> "q" \\ \t\r\n\b\f\x1b\x01 ü 日本 𝄞 \u2028\u2029 /\x7f end\n', 'utf8'),
      Buffer.from([0xff]),
    ]);
    const appended = Buffer.concat([
      Buffer.from('appended ✓ </script><&> ß\n', 'utf8'), Buffer.from([0xc3, 0x28, 0xed, 0xa0, 0x80]),
    ]);
    fs.writeFileSync(tailPath, first);
    await tab.evaluate(() => window.norv.followTail(2));
    await tab.waitForFunction(() => window.tail.events.length >= 1, 10000);
    fs.appendFileSync(tailPath, appended);
    await tab.waitForFunction(() => window.tail.events.length >= 2, 10000);
    const events = await tab.evaluate(() => window.tail.events);
    assert.deepEqual(events, [
      { type: 'snapshot', text: first.subarray(0, first.length - 1).toString('utf8') + '\ufffd' },
      // Each byte of a broken or surrogate sequence stands for itself.
      { type: 'append', text: 'appended ✓ </script><&> ß\n' + '\ufffd(\ufffd\ufffd\ufffd' },
    ]);
    assert.equal(await tab.evaluate(() => window.tail.errors), 0);
    assert.ok(ws.logMessages().includes(`tail started for file[2] "growing.txt" by Origin "${tool.tool}"`));
    // Closing the event source ends the stream on the companion's side.
    await tab.evaluate(() => window.norv.stopTail());
    const stopped = await waitFor(() => ws.logMessages().includes('tail stopped for file[2] "growing.txt"'), 5000);
    assert.ok(stopped, 'no "tail stopped" line:\n' + ws.logMessages().join('\n'));
  });

  test("the web tool's own page cannot add a file except through the program", async () => {
    await hostileRequests(browser, toolPageURL, openURL);
    // A CORS fetch sends the Origin, and the refusal carries no CORS headers.
    assert.deepEqual(await tab.evaluate((u) => window.norv.attempt(u), openURL), { error: 'TypeError' });
    assert.equal((await servedFiles()).length, 3);
    assert.equal(ws.opened().length, 1);
  });

  test('pages on disallowed origins are refused, each refusal logged', async () => {
    const disallowed = [`http://[::1]:${pages.port}`, `http://${foreignHost}:${pages.port}`,
      `http://${tool.hosts[2]}:${pages.port}`];
    for (const bad of disallowed) {
      const other = await browser.open(`${bad}/page.html`);
      try {
        for (const route of ['/norv/handshake', '/norv/file?index=0', '/norv/shutdown']) {
          assert.deepEqual(await other.evaluate((u) => window.norv.attempt(u), companionURL + route), { error: 'TypeError' },
            `${bad} ${route}`);
          const rejected = `REJECTED GET ${route.split('?')[0]} from disallowed origin "${bad}"`;
          assert.ok(ws.logMessages().includes(rejected), `no line ${rejected}`);
        }
        // A refused event source fails for good: no second attempt.
        await other.evaluate(() => window.norv.followTail(0));
        await other.waitForFunction(() => window.tail.errors >= 1 && window.tail.source.readyState === 2, 10000);
        await sleep(1500);
        const rejected = `REJECTED GET /norv/tail from disallowed origin "${bad}"`;
        assert.equal(ws.logMessages().filter((m) => m === rejected).length, 1, rejected);
        assert.deepEqual(await other.evaluate(() => window.tail.events), []);
      } finally {
        await other.close();
      }
    }
  });

  test('hostile pages can neither add a file nor end the companion', async () => {
    const hostilePage = `http://${foreignHost}:${pages.port}/page.html`;
    await hostileRequests(browser, hostilePage, openURL);
    const shutdownURL = `${companionURL}/norv/shutdown`;
    await hostileRequests(browser, hostilePage, shutdownURL, async (c, sent, name) => {
      const origin = sent.headers.origin ?? '';
      const rejected = `REJECTED ${c.method} /norv/shutdown from disallowed origin "${origin}"`;
      assert.ok(await waitFor(() => ws.logMessages().includes(rejected), 3000), `${name}: no line ${rejected}`);
    });
    assert.ok(companion.running(), 'the companion ended');
    assert.ok(await portIsOpen(), 'the companion stopped listening');
    assert.ok(!ws.logMessages().some((m) => m.startsWith('shutdown requested')), 'a shutdown was requested');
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

  test('the shutdown route ends the companion, with a tail stream open', async () => {
    await tab.evaluate(() => window.norv.followTail(2));
    await tab.waitForFunction(() => window.tail.events.length >= 1, 10000);
    const stoppedLines = () => ws.logMessages().filter((m) => m.startsWith('tail stopped')).length;
    const stoppedBefore = stoppedLines();
    const started = Date.now();
    assert.equal(await tab.evaluate(() => window.norv.shutdown()), 204);
    assert.ok(await waitFor(() => !companion.running(), 10000), 'the companion is still running');
    const took = Date.now() - started;
    // The started program (under Wine the copy that installed and relaunched
    // the companion) ended with status 0; how it ended is known once Node
    // has seen it end, which may come a moment after its processes are gone.
    const child = companion.child;
    await waitFor(() => child.exitCode !== null || child.signalCode !== null, 10000);
    assert.deepEqual({ status: child.exitCode, signal: child.signalCode }, { status: 0, signal: null });
    assert.ok(ws.logMessages().includes(`shutdown requested by Origin "${tool.tool}"`));
    // The open stream held the shutdown for its whole limit, and ended with
    // the process rather than being stopped.
    assert.ok(took >= 1900, `the companion ended ${took} ms after the request`);
    assert.equal(stoppedLines(), stoppedBefore, 'a "tail stopped" line');
    // The event source lost its stream. Chromium gives up at once; firefox
    // tries once more and then gives up.
    await tab.waitForFunction(() => window.tail.source.readyState === EventSource.CLOSED, 15000);
    const source = await tab.evaluate(() => ({ events: window.tail.events.length, errors: window.tail.errors }));
    assert.deepEqual(source, { events: 1, errors: eventSourceErrorsAfterTheEnd[engine] });
  });
});

// The two browser engines behind one small interface, so that the cases in
// companion.test.mjs run unchanged in both: Debian's chromium through
// playwright-core (and the DevTools protocol), Debian's firefox-esr through
// puppeteer-core over WebDriver BiDi. Neither package downloads a browser.
//
// launchBrowser(engine, options) gives { engine, version, open(url), close() }.
// Its options: `mapHosts`, host names that lead to 127.0.0.1; `publicAddresses`,
// "address:port" pairs whose pages the browser is to take for pages of the
// public internet (a web site would be), so that their requests to loopback
// go through the browser's local-network permission; `localNetworkOrigins`,
// the origins to which the user has given that permission.
// open(url) loads url in a new tab and gives
//   { goto(url), url(), evaluate(fn, arg), waitForFunction(fn, timeoutMs), seen(url), clearSeen(), close() },
// where seen(url) lists, for every request to url that the tab (or a frame in
// it) sent, { method, headers (lower-case names), status } as the browser sent
// and received them, status being undefined until an answer has come.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const engines = ['chromium', 'firefox'];

// An address in one spelling, whatever way the browser or a form encoded its
// query ("%20" or "+").
function sameAddress(url) {
  const u = new URL(url);
  u.search = new URLSearchParams(u.search).toString();
  return u.href;
}

// What one tab sent and received, keyed by the browser's own request ids.
function requestLog() {
  const byId = new Map();
  const entry = (id) => {
    if (!byId.has(id)) byId.set(id, { headers: {} });
    return byId.get(id);
  };
  return {
    sent(id, url, method) {
      Object.assign(entry(id), { url, method });
    },
    headers(id, headers) {
      const e = entry(id);
      for (const [k, v] of Object.entries(headers)) e.headers[k.toLowerCase()] = v;
    },
    status(id, status) {
      entry(id).status = status;
    },
    seen(url) {
      const want = sameAddress(url);
      return [...byId.values()]
        .filter((e) => e.url && sameAddress(e.url) === want)
        .map(({ method, headers, status }) => ({ method, headers, status }));
    },
    clear() {
      byId.clear();
    },
  };
}

// Chromium: the DevTools protocol sees the headers on the wire and the status
// of answers that the browser then blocks (refused <img> and <script> loads)
// before the page or playwright's own events could see them. Frames from the
// companion's origin run in a process of their own, so their sessions are
// attached as they appear.
async function launchChromium({ mapHosts = [], publicAddresses = [], localNetworkOrigins = [] }) {
  const { chromium } = await import('playwright-core');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'halvoren-chromium-'));
  const rules = mapHosts.map((h) => `MAP ${h} 127.0.0.1`).join(',');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    timeout: 60000,
    ignoreHTTPSErrors: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      ...(rules ? [`--host-resolver-rules=${rules}`] : []),
      ...(publicAddresses.length
        ? [`--ip-address-space-overrides=${publicAddresses.map((a) => `${a}=public`).join(',')}`]
        : []),
    ],
  });
  for (const origin of localNetworkOrigins) await context.grantPermissions(['local-network-access'], { origin });
  const first = context.pages()[0] ?? (await context.newPage());
  const versionSession = await context.newCDPSession(first);
  const { product: version } = await versionSession.send('Browser.getVersion');
  await versionSession.detach();

  async function watch(session, log) {
    session.on('Network.requestWillBeSent', (e) => log.sent(e.requestId, e.request.url, e.request.method));
    session.on('Network.requestWillBeSentExtraInfo', (e) => log.headers(e.requestId, e.headers));
    session.on('Network.responseReceivedExtraInfo', (e) => log.status(e.requestId, e.statusCode));
    await session.send('Network.enable');
  }

  return {
    engine: 'chromium',
    version,
    async open(url) {
      const page = await context.newPage();
      const log = requestLog();
      await watch(await context.newCDPSession(page), log);
      page.on('frameattached', async (frame) => {
        try {
          await watch(await context.newCDPSession(frame), log);
        } catch {
          // A frame in the page's own process is covered by the page's session.
        }
      });
      await page.goto(url);
      return {
        goto: (u) => page.goto(u),
        url: () => page.url(),
        evaluate: (fn, arg) => page.evaluate(fn, arg),
        waitForFunction: (fn, timeoutMs) => page.waitForFunction(fn, null, { timeout: timeoutMs }),
        seen: (u) => log.seen(u),
        clearSeen: () => log.clear(),
        close: () => page.close(),
      };
    },
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Firefox over WebDriver BiDi. As root it needs a HOME of its own and a fresh
// profile; mapped host names resolve to loopback, and the address overrides
// and local-network permissions are set, through the profile. Its network
// events cover refused loads and frames too.
async function launchFirefox({ mapHosts = [], publicAddresses = [], localNetworkOrigins = [] }) {
  const { default: puppeteer } = await import('puppeteer-core');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'halvoren-firefox-'));
  // Site permissions that a new profile starts with, one per line.
  const permissions = path.join(profile, 'default-permissions.txt');
  fs.writeFileSync(permissions, localNetworkOrigins.map((o) => `origin\tloopback-network\t1\t${o}\n`).join(''));
  const prefs = { 'permissions.manager.defaultsUrl': `file://${permissions}` };
  if (mapHosts.length) prefs['network.dns.localDomains'] = mapHosts.join(',');
  if (publicAddresses.length) prefs['network.lna.address_space.public.override'] = publicAddresses.join(',');
  const browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: '/usr/bin/firefox-esr',
    headless: true,
    userDataDir: profile,
    acceptInsecureCerts: true,
    timeout: 90000,
    protocolTimeout: 60000,
    env: { ...process.env, HOME: profile, MOZ_HEADLESS: '1' },
    extraPrefsFirefox: prefs,
  });
  const version = await browser.version();
  return {
    engine: 'firefox',
    version,
    async open(url) {
      const page = await browser.newPage();
      const log = requestLog();
      const ids = new WeakMap();
      let next = 0;
      const idOf = (r) => {
        if (!ids.has(r)) ids.set(r, ++next);
        return ids.get(r);
      };
      page.on('request', (r) => {
        log.sent(idOf(r), r.url(), r.method());
        log.headers(idOf(r), r.headers());
      });
      page.on('response', (r) => log.status(idOf(r.request()), r.status()));
      await page.goto(url);
      return {
        goto: (u) => page.goto(u),
        url: () => page.url(),
        evaluate: (fn, arg) => page.evaluate(fn, arg),
        waitForFunction: (fn, timeoutMs) => page.waitForFunction(fn, { timeout: timeoutMs }),
        seen: (u) => log.seen(u),
        clearSeen: () => log.clear(),
        close: () => page.close(),
      };
    },
    async close() {
      await browser.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

export function launchBrowser(engine, options = {}) {
  if (engine === 'chromium') return launchChromium(options);
  if (engine === 'firefox') return launchFirefox(options);
  throw new Error(`no driver for the browser engine ${JSON.stringify(engine)}`);
}

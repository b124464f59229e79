// Starts the real companion and the servers of the stand-in pages for the
// browser tests (browsers.mjs starts the browsers).
//
// HALVOREN_TARGET picks the Linux binary ("linux", the default) or the Windows
// executable under Wine ("windows"). The suite runs inside a network namespace
// of its own, so the fixed port 47821 belongs to it alone.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, '..', '..');
export const target = process.env.HALVOREN_TARGET || 'linux';
export const companionPort = 47821;
export const companionURL = `http://127.0.0.1:${companionPort}`;
const linuxBinary = path.join(root, 'build', 'linux', 'bin', 'halvoren-companion');
const windowsExe = path.join(root, 'build', 'windows', 'bin', 'Halvoren-Companion.exe');
const buildDir = path.join(root, 'build', target);
const logLine = /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d (.*)$/;

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `check` until it returns something truthy, or returns its last value
// once `timeoutMs` has passed.
export async function waitFor(check, timeoutMs, intervalMs = 20) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value || Date.now() > deadline) return value;
    await sleep(intervalMs);
  }
}

// A Linux path as the program under test sees it.
export function nativePath(p) {
  return target === 'windows' ? 'Z:' + p.replaceAll('/', '\\') : p;
}

// A temporary folder with the per-user folder and a fake opener that records
// what the companion asked the system to open.
export function makeWorkspace() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'halvoren-browser-'));
  const config = path.join(dir, 'config');
  const bin = path.join(dir, 'bin');
  const openedFile = path.join(dir, 'opened.txt');
  fs.mkdirSync(config);
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${openedFile}'\n`, { mode: 0o755 });
  return {
    dir,
    config,
    bin,
    file(name) {
      return path.join(dir, name);
    },
    write(name, data) {
      const p = path.join(dir, name);
      fs.mkdirSync(path.dirname(p), { recursive: true });
      fs.writeFileSync(p, data);
      return p;
    },
    logMessages() {
      let text;
      try {
        text = fs.readFileSync(path.join(config, 'Halvoren', 'companion.log'), 'utf8');
      } catch {
        return [];
      }
      return text.split('\n').filter(Boolean).map((l) => (logLine.exec(l) || [, l])[1]);
    },
    opened() {
      try {
        return fs.readFileSync(openedFile, 'utf8').split('\n').filter(Boolean);
      } catch {
        return [];
      }
    },
    cleanup() {
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: '127.0.0.1', port });
    s.setTimeout(200);
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
    s.once('timeout', () => { s.destroy(); resolve(false); });
  });
}

// The processes, other than this one, whose command line names `dir` (in
// either spelling: Wine shows the Windows form).
function processesNaming(dir) {
  const names = [dir, nativePath(dir)];
  const pids = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    let cmdline;
    try {
      cmdline = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8');
    } catch {
      continue;
    }
    if (names.some((n) => cmdline.includes(n))) pids.push(Number(entry));
  }
  return pids;
}

// Starts the companion on `paths` in a process group of its own and waits for
// its port. The copy it installs into the workspace and relaunches is in that
// group on Linux; Wine starts it in a session of its own, so it is found by
// its command line, which names the workspace.
export async function startCompanion(ws, paths) {
  const env = { ...process.env, PATH: `${ws.bin}:${process.env.PATH}` };
  let cmd = linuxBinary;
  let args = paths.map(nativePath);
  if (target === 'windows') {
    env.AppData = nativePath(ws.config);
    env.WINEDEBUG = '-all';
    cmd = 'wine';
    args = [windowsExe, ...args];
  } else {
    env.XDG_DATA_HOME = ws.config;
  }
  const out = fs.openSync(ws.file('stdout.txt'), 'w');
  const child = spawn(cmd, args, { cwd: ws.dir, env, detached: true, stdio: ['ignore', out, out] });
  fs.closeSync(out);
  let exited = false;
  child.once('exit', () => { exited = true; });
  const groupAlive = () => {
    try {
      process.kill(-child.pid, 0);
      return true;
    } catch {
      return false;
    }
  };
  const c = {
    child,
    output: () => fs.readFileSync(ws.file('stdout.txt'), 'utf8'),
    // True while the started program or the copy it relaunched is alive.
    running() {
      return groupAlive() || processesNaming(ws.config).length > 0;
    },
    kill() {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {}
      for (const pid of processesNaming(ws.config)) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {}
      }
    },
  };
  const up = await waitFor(async () => (await portOpen(companionPort)) || (exited && !c.running()), 30000);
  if (!up || !(await portOpen(companionPort))) {
    c.kill();
    throw new Error('the companion did not start listening:\n' + c.output());
  }
  return c;
}

export function portIsOpen() {
  return portOpen(companionPort);
}

// One request from outside the browser: { status, headers, body (Buffer) }.
export function request(pathAndQuery, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.get(`${companionURL}${pathAndQuery}`, { headers, timeout: 10000 }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error(`no answer to ${pathAndQuery} in time`)));
    req.on('error', reject);
  });
}

// The served files as an allowed page would see them, fetched from outside.
export async function servedFiles() {
  const r = await request('/norv/handshake', { Origin: siteOrigins().tool });
  if (r.status !== 200) throw new Error(`handshake answered ${r.status}`);
  return JSON.parse(r.body.toString('utf8')).files || [];
}

// The site's domain the build under test was configured with.
export function siteDomain() {
  const cache = fs.readFileSync(path.join(buildDir, 'CMakeCache.txt'), 'utf8');
  const m = /^HALVOREN_SITE_DOMAIN:STRING=(.*)$/m.exec(cache);
  if (!m) throw new Error(`no HALVOREN_SITE_DOMAIN in ${buildDir}/CMakeCache.txt`);
  return m[1];
}

// The web tool's three origins, as the program allows them.
export function siteOrigins() {
  const domain = siteDomain();
  return { tool: `https://www.${domain}`, hosts: [`norv.${domain}`, domain, `www.${domain}`] };
}

// A host name that looks like any web site but leads to loopback.
export const foreignHost = 'norv-lookalike.test';

function pageHandler(page) {
  return (req, res) => {
    if (req.url.split('?')[0].endsWith('.html')) {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end(page);
    } else {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found\n');
    }
  };
}

// The stand-in page on 127.0.0.1 at a free port, served by a program of
// another user of this computer (uid 65534, through setpriv), as anyone
// signed in to the same machine could. Resolves to its port and a close.
export async function startOtherUsersPageServer() {
  const script = [
    'import http.server, sys',
    'page = sys.stdin.buffer.read()',
    'class H(http.server.BaseHTTPRequestHandler):',
    '    def do_GET(self):',
    '        self.send_response(200)',
    '        self.send_header("Content-Type", "text/html; charset=utf-8")',
    '        self.send_header("Content-Length", str(len(page)))',
    '        self.end_headers()',
    '        self.wfile.write(page)',
    '    def log_message(self, *a):',
    '        pass',
    's = http.server.HTTPServer(("127.0.0.1", 0), H)',
    'print(s.server_address[1], flush=True)',
    's.serve_forever()',
  ].join('\n');
  const child = spawn('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', '/usr/bin/python3', '-c', script],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  child.stdin.end(fs.readFileSync(path.join(here, 'page.html')));
  const port = await new Promise((resolve, reject) => {
    child.stdout.once('data', (d) => resolve(Number(String(d).trim())));
    child.once('exit', (code) => reject(new Error(`the other user's page server ended (${code})`)));
  });
  return { port, close: () => child.kill() };
}

function listen(server, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen({ host: '::', port, ipv6Only: false }, resolve);
  });
}

// Serves the stand-in page at every address ending in ".html", on every
// loopback address (127.0.0.1 and ::1): over plain HTTP at a free port, so
// the same page can be loaded from allowed and disallowed origins, and over
// HTTPS at port 443 with a certificate made for the web tool's hosts, so it
// can be loaded from the very address the companion asks the system to open.
// The browsers map those host names to loopback and take the certificate.
export async function startPageServer(ws) {
  const page = fs.readFileSync(path.join(here, 'page.html'));
  const key = ws.file('page-key.pem');
  const cert = ws.file('page-cert.pem');
  const names = [...siteOrigins().hosts, foreignHost].map((h) => `DNS:${h}`).join(',');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=NORV stand-in',
    '-addext', `subjectAltName=${names}`, '-keyout', key, '-out', cert], { stdio: 'ignore' });
  const plain = http.createServer(pageHandler(page));
  const secure = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, pageHandler(page));
  await listen(plain, 0);
  await listen(secure, 443);
  return {
    port: plain.address().port,
    async close() {
      await Promise.all([plain, secure].map((s) => new Promise((r) => { s.closeAllConnections(); s.close(r); })));
    },
  };
}

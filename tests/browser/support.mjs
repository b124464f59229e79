// Starts the real companion, a page server and Debian's chromium for the browser tests.
//
// HALVOREN_TARGET picks the Linux binary ("linux", the default) or the Windows
// executable under Wine ("windows"). The suite runs inside a network namespace
// of its own, so the fixed port 47821 belongs to it alone.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, '..', '..');
export const target = process.env.HALVOREN_TARGET || 'linux';
export const companionPort = 47821;
export const companionURL = `http://127.0.0.1:${companionPort}`;
const linuxBinary = path.join(root, 'build', 'linux', 'bin', 'halvoren-companion');
const windowsExe = path.join(root, 'build', 'windows', 'bin', 'Halvoren-Companion.exe');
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

// Starts the companion on `paths` in a process group of its own (the group
// also holds a self-installed copy it may relaunch) and waits for its port.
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
  const c = {
    child,
    output: () => fs.readFileSync(ws.file('stdout.txt'), 'utf8'),
    // True while any process of the group is alive.
    running() {
      try {
        process.kill(-child.pid, 0);
        return true;
      } catch {
        return false;
      }
    },
    kill() {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {}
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
  const r = await request('/norv/handshake', { Origin: 'http://localhost:1' });
  if (r.status !== 200) throw new Error(`handshake answered ${r.status}`);
  return JSON.parse(r.body.toString('utf8')).files || [];
}

// Serves the test page on every loopback address (127.0.0.1 and ::1) at one
// port, so the same page can be loaded from allowed and disallowed origins.
export async function startPageServer() {
  const page = fs.readFileSync(path.join(here, 'page.html'));
  const server = http.createServer((req, res) => {
    if (req.url.split('?')[0] === '/page.html') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end(page);
    } else {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found\n');
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen({ host: '::', port: 0, ipv6Only: false }, resolve);
  });
  return { port: server.address().port, close: () => new Promise((r) => server.close(r)) };
}

// A host name that looks like any web site but leads to loopback.
export const foreignHost = 'norv-lookalike.test';

// Debian's chromium, headless, with a fresh profile and no traffic of its own.
export async function startBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'halvoren-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    timeout: 60000,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      `--host-resolver-rules=MAP ${foreignHost} 127.0.0.1`,
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

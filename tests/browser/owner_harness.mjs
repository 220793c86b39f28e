// Shared pieces of the owner page's browser tests: the real server binary on
// 127.0.0.1 with a temporary data folder, Debian's Chromium with a fresh
// profile, small fake HTTP services, and a page watcher that records every
// page error, console error and Content-Security-Policy violation.
//
// The tests read their paths from the environment that CTest sets:
//   VELTA_BINARY          the server executable
//   VELTA_TEST_MEDIA_DIR  the generated test media (see testMedia())
//   VELTA_SHOTS_DIR       where screenshots are written
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const CHROMIUM = '/usr/bin/chromium';
const FLAGS = [
  '--headless',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-sandbox',
];

export const env = {
  binary: required('VELTA_BINARY'),
  media: required('VELTA_TEST_MEDIA_DIR'),
  shots: process.env.VELTA_SHOTS_DIR || join(tmpdir(), 'velta-shots'),
};

function required(name) {
  const v = process.env[name];
  if (!v)
    throw new Error(`${name} is not set`);
  return v;
}

const SOURCE_DIR = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
let mediaMade = false;

// The folder of small test files, made by tests/media/make_media.sh on first
// use (the script keeps files that exist, so this is cheap when cached).
export function testMedia() {
  if (!mediaMade) {
    execFileSync('sh', [join(SOURCE_DIR, 'tests', 'media', 'make_media.sh'), env.media], { stdio: 'inherit' });
    mediaMade = true;
  }
  return env.media;
}

export function tempDir(prefix) {
  return mkdtempSync(join(tmpdir(), `velta-${prefix}-`));
}

export function removeDir(dir) {
  rmSync(dir, { recursive: true, force: true });
}

// Starts the server binary and resolves once it prints the address it listens
// on. `port` 0 picks a free one; restart() starts it again on the same port
// and data folder (the offline test stops and restarts it).
export async function startServer({ args = [], vars = {}, data = null, port = 0 } = {}) {
  const dataDir = data || tempDir('data');
  const server = {
    dataDir,
    port,
    url: null,
    child: null,
    output: '',
    async stop() {
      const child = this.child;
      this.child = null;
      if (!child || child.exitCode !== null || child.signalCode !== null)
        return;
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
      await once(child, 'exit');
      clearTimeout(timer);
    },
    async restart() {
      await this.stop();
      await launch(this);
    },
    async close() {
      await this.stop();
      if (!data)
        removeDir(dataDir);
    },
  };
  const launch = async (s) => {
    const child = spawn(
      env.binary,
      ['--host', '127.0.0.1', '--port', String(s.port), '--data', s.dataDir, ...args],
      { env: { ...process.env, HOME_SERVER_RESCAN_MIN: '0', ...vars }, stdio: ['ignore', 'pipe', 'pipe'] });
    s.child = child;
    const listening = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`server did not start:\n${s.output}`)), 20000);
      const read = (chunk) => {
        s.output += chunk;
        const m = / listening on 127\.0\.0\.1:(\d+)/.exec(s.output.slice(-4096));
        if (m) {
          clearTimeout(timer);
          resolve(Number(m[1]));
        }
      };
      child.stdout.setEncoding('utf8').on('data', read);
      child.stderr.setEncoding('utf8').on('data', read);
      child.on('exit', (code, signal) => {
        clearTimeout(timer);
        reject(new Error(`server exited (${code ?? signal}) before listening:\n${s.output}`));
      });
    });
    s.output = '';
    s.port = await listening;
    s.url = `http://127.0.0.1:${s.port}`;
  };
  await launch(server);
  return server;
}

// A fake HTTP service on 127.0.0.1. `handler(req, body)` returns
// {status, headers, body} (body: object → JSON, string → as is) or a
// promise of one; {drop: true} closes the connection without an answer (a
// service that went away). Every request is recorded in `requests`.
export async function fakeService(handler) {
  const requests = [];
  const http = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const text = Buffer.concat(chunks).toString('utf8');
      let body = null;
      try {
        body = text ? JSON.parse(text) : null;
      } catch {
        body = text;
      }
      const seen = { method: req.method, url: req.url, headers: req.headers, body };
      requests.push(seen);
      let out;
      try {
        out = (await handler(seen)) || { status: 404, body: { error: 'not_found' } };
      } catch (e) {
        out = { status: 500, body: { error: String(e) } };
      }
      if (out.drop) {
        req.socket.destroy();
        return;
      }
      const payload = typeof out.body === 'string' ? out.body : JSON.stringify(out.body ?? {});
      res.writeHead(out.status ?? 200, {
        'content-type': typeof out.body === 'string' ? 'text/plain' : 'application/json',
        ...(out.headers || {}),
      });
      res.end(payload);
    });
  });
  http.listen(0, '127.0.0.1');
  await once(http, 'listening');
  const port = http.address().port;
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise((r) => http.close(() => r())),
  };
}

// One Chromium for a test file, with a fresh profile removed at close.
export async function launchBrowser() {
  const profile = tempDir('chromium');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: FLAGS,
    viewport: { width: 1280, height: 800 },
  });
  const browser = {
    context,
    async close() {
      await Promise.race([context.close().catch(() => {}), new Promise((r) => setTimeout(r, 5000))]);
      removeDir(profile);
    },
  };
  return browser;
}

// Opens a page and records what the owner page must never cause: uncaught
// errors, console errors and Content-Security-Policy violations. `languages`
// sets navigator.languages before any script of the page runs.
export async function openPage(browser, { languages = null, viewport = null } = {}) {
  const page = await browser.context.newPage();
  if (viewport)
    await page.setViewportSize(viewport);
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error')
      problems.push(`console error: ${m.text()}`);
  });
  await page.exposeBinding('__veltaViolation', (_src, text) => problems.push(`CSP violation: ${text}`));
  await page.addInitScript((langs) => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__veltaViolation(`${e.violatedDirective} ${e.blockedURI}`);
    });
    if (langs) {
      Object.defineProperty(Navigator.prototype, 'languages', { get: () => langs.slice() });
      Object.defineProperty(Navigator.prototype, 'language', { get: () => langs[0] });
    }
  }, languages);
  page.problems = problems;
  return page;
}

// Console errors the page is expected to cause: the browser logs every failed
// fetch (a 401 after sign-out, an aborted long-poll, the offline test).
// Tests pass the patterns they expect; everything else is a fault.
export function unexpectedProblems(page, allowed = []) {
  return page.problems.filter((p) => !allowed.some((re) => re.test(p)));
}

// Writes the page at a phone's and a laptop's size.
export async function screenshots(page, name) {
  mkdirSync(env.shots, { recursive: true });
  const size = page.viewportSize();
  for (const [w, h] of [
    [390, 844],
    [1280, 800],
  ]) {
    await page.setViewportSize({ width: w, height: h });
    await page.screenshot({ path: join(env.shots, `${name}-${w}x${h}.png`), fullPage: true });
  }
  if (size)
    await page.setViewportSize(size);
}

// Calls the server as a client other than the page (a television, a script).
export async function call(base, method, path, body = undefined, headers = {}) {
  const res = await fetch(base + path, {
    method,
    headers: body === undefined ? headers : { 'content-type': 'application/json', ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = text;
  }
  return { status: res.status, data, headers: res.headers };
}

// A television asking to pair: returns its codes; `token()` polls once.
export async function startPairing(base, label) {
  const body = label === undefined ? {} : { label };
  const code = await call(base, 'POST', '/api/v1/device/code', body);
  if (code.status !== 200)
    throw new Error(`device code: ${code.status} ${JSON.stringify(code.data)}`);
  return {
    userCode: code.data.user_code,
    deviceCode: code.data.device_code,
    token: () => call(base, 'POST', '/api/v1/device/token', { device_code: code.data.device_code }),
  };
}

// Polls `probe` (an async function returning a truthy value when done) every
// 50 ms up to `ms`.
export async function until(probe, ms = 10000, what = 'condition') {
  const end = Date.now() + ms;
  for (;;) {
    const v = await probe();
    if (v)
      return v;
    if (Date.now() > end)
      throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Plays a media URL in a <video> element of headless Chromium, then seeks.
//
//   node play_file.mjs [--page] [--time-limit=SECONDS] [--download-rate=BYTES] URL
//
// URL is an http URL on a 127.x address: the media file itself, or with
// --page a page whose first <video> element plays it. A media URL is set as
// the src of a <video> in a blank page (a media element needs no CORS, so the
// page's origin does not matter). --download-rate caps the browser's download
// speed in bytes per second, as a home network would: over loopback the
// browser otherwise buffers far ahead, and a seek is served from its buffer
// instead of a new Range request.
//
// The script waits for `playing`, checks that currentTime advances, seeks
// near the middle, checks that currentTime advances past the seek point, and
// prints one JSON line with what it saw:
//
//   {"ok":true,"stage":"done","requests":[{"range":"bytes=0-","status":206},...],
//    "playingMs":70,"startTime":0,"playedTo":0.7,"duration":20,"seekTo":10,
//    "seekedMs":40,"seekedTo":10,"playedAfterSeek":10.7}
//
// On any failure, or when the time limit (default 30 s) runs out, it prints
// {"ok":false,"stage":...,"error":...} with whatever it saw so far and exits
// 1. The browser is Debian's /usr/bin/chromium, never a downloaded one; it
// runs with a fresh profile in a temporary folder removed at exit, and is
// killed on every way out (Playwright kills its process group at exit).
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const CHROMIUM = '/usr/bin/chromium';
// Flags that work headless as root; Playwright adds --headless and
// --no-sandbox itself as well.
const FLAGS = [
  '--headless',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-sandbox',
  '--autoplay-policy=no-user-gesture-required',
];
// Media seconds that playback must advance, before and after the seek.
const ADVANCE = 0.5;

const seen = { ok: false, stage: 'arguments' };
let profile = null;
let context = null;
let finished = false;

function print(extra) {
  process.stdout.write(`${JSON.stringify({ ...seen, ...extra })}\n`);
}

function removeProfile() {
  if (profile) {
    rmSync(profile, { recursive: true, force: true, maxRetries: 5 });
    profile = null;
  }
}

// Closes the browser within a bound; exit() kills whatever is left.
async function closeBrowser() {
  if (!context)
    return;
  const c = context;
  context = null;
  await Promise.race([c.close().catch(() => {}), new Promise((r) => setTimeout(r, 3000))]);
}

async function finish(code, extra) {
  if (finished)
    return;
  finished = true;
  print(extra);
  await closeBrowser();
  process.exit(code);
}

function parseArgs(argv) {
  let limit = 30;
  let url = null;
  let isPage = false;
  let rate = 0;
  for (const a of argv) {
    const m = /^--time-limit=(\d+(?:\.\d+)?)$/.exec(a);
    const r = /^--download-rate=(\d+)$/.exec(a);
    if (m)
      limit = Number(m[1]);
    else if (r)
      rate = Number(r[1]);
    else if (a === '--page')
      isPage = true;
    else if (!a.startsWith('--') && url === null)
      url = a;
    else
      throw new Error(`unexpected argument: ${a}`);
  }
  if (url === null)
    throw new Error(
      'usage: node play_file.mjs [--page] [--time-limit=SECONDS] [--download-rate=BYTES] URL',
    );
  const parsed = new URL(url);
  if (parsed.protocol !== 'http:' || !/^127\.\d+\.\d+\.\d+$/.test(parsed.hostname))
    throw new Error(`not an http URL on a 127.x address: ${url}`);
  if (!(limit > 0))
    throw new Error('the time limit must be positive');
  return { url: parsed.href, limit, isPage, rate };
}

// Runs in the page: plays the first <video>, seeks, and returns the times.
// Throws with the element's error when the media fails.
async function playAndSeek({ src, advance }) {
  let video = document.querySelector('video');
  if (src) {
    video = document.createElement('video');
    video.muted = true;
    video.preload = 'auto';
    document.body.append(video);
  }
  if (!video)
    throw new Error('the page has no <video> element');
  const out = {};
  const failed = new Promise((_, reject) => {
    const fail = () => {
      const e = video.error;
      reject(new Error(`media error ${e ? e.code : '?'}: ${e ? e.message : ''}`));
    };
    if (video.error)
      fail();
    video.addEventListener('error', fail);
  });
  const event = (name) =>
    Promise.race([failed, new Promise((r) => video.addEventListener(name, r, { once: true }))]);
  // Resolves once currentTime reaches `to` while playing.
  const reach = (to) =>
    Promise.race([
      failed,
      new Promise((r) => {
        const check = () => {
          if (video.currentTime >= to && !video.paused) {
            video.removeEventListener('timeupdate', check);
            r();
          }
        };
        video.addEventListener('timeupdate', check);
        check();
      }),
    ]);

  const t0 = performance.now();
  const playing = video.paused || video.readyState < 3 ? event('playing') : null;
  if (src)
    video.src = src;
  await Promise.all([playing, video.play()]);
  out.playingMs = Math.round(performance.now() - t0);
  out.startTime = video.currentTime;
  await reach(out.startTime + advance);
  out.playedTo = video.currentTime;
  out.duration = video.duration;
  if (!Number.isFinite(video.duration) || video.duration < 4 * advance)
    throw new Error(`duration ${video.duration} is too short to seek`);

  out.seekTo = Math.floor(video.duration / 2);
  const t1 = performance.now();
  const seeked = event('seeked');
  video.currentTime = out.seekTo;
  await seeked;
  out.seekedMs = Math.round(performance.now() - t1);
  out.seekedTo = video.currentTime;
  // A file the browser cannot seek in (no byte ranges) lands back at the start.
  if (Math.abs(out.seekedTo - out.seekTo) > advance)
    throw new Error(`the seek to ${out.seekTo} landed at ${out.seekedTo}`);
  await reach(out.seekTo + advance);
  out.playedAfterSeek = video.currentTime;
  return out;
}

async function main() {
  const { url, limit, isPage, rate } = parseArgs(process.argv.slice(2));
  setTimeout(() => {
    finish(1, { error: `time limit of ${limit} s reached` });
  }, limit * 1000);

  seen.stage = 'launch';
  profile = mkdtempSync(join(tmpdir(), 'velta-chromium-'));
  process.on('exit', removeProfile);
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: FLAGS,
  });
  const page = context.pages()[0] ?? (await context.newPage());

  // Every media request, with its Range and the answer's status.
  seen.requests = [];
  page.on('response', (res) => {
    const req = res.request();
    if (req.resourceType() === 'media')
      seen.requests.push({ range: req.headers().range ?? null, status: res.status() });
  });
  page.on('requestfailed', (req) => {
    if (req.resourceType() === 'media')
      seen.requests.push({ range: req.headers().range ?? null, failed: req.failure()?.errorText });
  });

  if (rate) {
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', {
      offline: false,
      latency: 0,
      downloadThroughput: rate,
      uploadThroughput: -1,
    });
  }
  seen.stage = 'open';
  let src = null;
  if (isPage) {
    await page.goto(url);
  } else {
    await page.setContent('<!doctype html><title>play</title><body></body>');
    src = url;
  }

  seen.stage = 'play';
  const out = await page.evaluate(playAndSeek, { src, advance: ADVANCE });
  Object.assign(seen, out);
  if (!(out.playedAfterSeek >= out.seekTo + ADVANCE))
    throw new Error('currentTime did not advance past the seek point');
  seen.stage = 'done';
  seen.ok = true;
  await finish(0, {});
}

// The first line only: page errors carry the page's stack after it.
main().catch((e) => finish(1, { error: String(e && e.message ? e.message : e).split('\n')[0] }));

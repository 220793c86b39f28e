// Plays an HLS presentation with hls.js in headless Chromium, then seeks to
// a point it has not buffered yet.
//
//   node play_hls.mjs [--time-limit=SECONDS] [--seek-to=SECONDS] MASTER_URL
//
// MASTER_URL is an http URL on a 127.x address. The player page is given
// the URL's origin (served by the script itself, never fetched), so hls.js
// fetches playlists and segments same-origin. hls.js buffers at most 4 s
// ahead, so the seek (default: two thirds of the duration) needs segments
// it has not fetched yet.
//
// Prints one JSON line:
//   {"ok":true,"stage":"done","playingMs":300,"playedTo":0.6,"duration":60,
//    "seekTo":40,"seekedMs":120,"playedAfterSeek":40.6,"framesBefore":14,
//    "framesAfter":40,"segments":[0,1,10,11],"fatal":null,"resumedMs":90}
// or {"ok":false,"stage":...,"error":...} (exit 1) on any failure, a fatal
// hls.js error or the time limit (default 30 s). seekedMs runs from the seek
// until playback is 0.5 s past the seek point, resumedMs only until the
// `seeked` event (the frame at the new position is ready). Debian's
// /usr/bin/chromium only, with a fresh profile removed at exit.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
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
  '--autoplay-policy=no-user-gesture-required',
];
const ADVANCE = 0.5;
const HLS_JS = readFileSync(createRequire(import.meta.url).resolve('hls.js/dist/hls.min.js'), 'utf8');

const seen = { ok: false, stage: 'arguments' };
let profile = null;
let context = null;
let finished = false;

async function finish(code, extra) {
  if (finished)
    return;
  finished = true;
  process.stdout.write(`${JSON.stringify({ ...seen, ...extra })}\n`);
  if (context) {
    const c = context;
    context = null;
    await Promise.race([c.close().catch(() => {}), new Promise((r) => setTimeout(r, 3000))]);
  }
  process.exit(code);
}

function parseArgs(argv) {
  let limit = 30;
  let seekTo = null;
  let url = null;
  for (const a of argv) {
    const m = /^--time-limit=(\d+(?:\.\d+)?)$/.exec(a);
    const s = /^--seek-to=(\d+(?:\.\d+)?)$/.exec(a);
    if (m)
      limit = Number(m[1]);
    else if (s)
      seekTo = Number(s[1]);
    else if (!a.startsWith('--') && url === null)
      url = a;
    else
      throw new Error(`unexpected argument: ${a}`);
  }
  if (url === null)
    throw new Error('usage: node play_hls.mjs [--time-limit=SECONDS] [--seek-to=SECONDS] URL');
  const parsed = new URL(url);
  if (parsed.protocol !== 'http:' || !/^127\.\d+\.\d+\.\d+$/.test(parsed.hostname))
    throw new Error(`not an http URL on a 127.x address: ${url}`);
  return { url: parsed.href, origin: parsed.origin, limit, seekTo };
}

// Runs in the page: hls.js plays the master playlist, then seeks.
async function playAndSeek({ src, advance, seekTo }) {
  const video = document.createElement('video');
  video.muted = true;
  document.body.append(video);
  const out = { fatal: null, segments: [] };
  const hls = new Hls({ maxBufferLength: 4, maxMaxBufferLength: 4, maxBufferSize: 0, enableWorker: false });
  const failed = new Promise((_, reject) => {
    hls.on(Hls.Events.ERROR, (_e, data) => {
      if (data.fatal) {
        out.fatal = `${data.type}/${data.details}`;
        reject(new Error(`fatal hls.js error ${out.fatal}`));
      }
    });
    video.addEventListener('error', () => reject(new Error(`media error ${video.error?.code}`)));
  });
  hls.on(Hls.Events.FRAG_LOADED, (_e, data) => out.segments.push(data.frag.sn));
  const event = (name) =>
    Promise.race([failed, new Promise((r) => video.addEventListener(name, r, { once: true }))]);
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
  const frames = () => video.getVideoPlaybackQuality().totalVideoFrames;

  const t0 = performance.now();
  const playing = event('playing');
  hls.loadSource(src);
  hls.attachMedia(video);
  await Promise.race([failed, event('loadedmetadata')]);
  await Promise.all([playing, video.play()]);
  out.playingMs = Math.round(performance.now() - t0);
  await reach(video.currentTime + advance);
  out.playedTo = video.currentTime;
  out.duration = video.duration;
  out.framesBefore = frames();

  out.seekTo = seekTo ?? Math.floor((video.duration * 2) / 3);
  const t1 = performance.now();
  const seeked = event('seeked').then(() => {
    out.resumedMs = Math.round(performance.now() - t1);
  });
  video.currentTime = out.seekTo;
  await reach(out.seekTo + advance);
  out.seekedMs = Math.round(performance.now() - t1);
  await seeked;
  out.playedAfterSeek = video.currentTime;
  out.framesAfter = frames();
  hls.destroy();
  return out;
}

async function main() {
  const { url, origin, limit, seekTo } = parseArgs(process.argv.slice(2));
  setTimeout(() => finish(1, { error: `time limit of ${limit} s reached` }), limit * 1000);

  seen.stage = 'launch';
  profile = mkdtempSync(join(tmpdir(), 'velta-chromium-'));
  process.on('exit', () => rmSync(profile, { recursive: true, force: true, maxRetries: 5 }));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: FLAGS,
  });
  const page = context.pages()[0] ?? (await context.newPage());
  // The player page and hls.js come from the script, on the server's origin.
  const pageUrl = `${origin}/__player__/index.html`;
  await page.route(`${origin}/__player__/**`, (route) =>
    route.fulfill({
      contentType: 'text/html',
      body: `<!doctype html><title>play</title><script>${HLS_JS}</script><body></body>`,
    }),
  );
  seen.stage = 'open';
  await page.goto(pageUrl);
  seen.stage = 'play';
  const out = await page.evaluate(playAndSeek, { src: url, advance: ADVANCE, seekTo });
  Object.assign(seen, out);
  if (!(out.playedAfterSeek >= out.seekTo + ADVANCE))
    throw new Error('currentTime did not advance past the seek point');
  if (!(out.framesAfter > out.framesBefore))
    throw new Error('no frames were decoded after the seek');
  seen.stage = 'done';
  seen.ok = true;
  await finish(0, {});
}

main().catch((e) => finish(1, { error: String(e && e.message ? e.message : e).split('\n')[0] }));

// The owner page in headless Chromium on loopback, driven by
// bench/owner_page_bench.sh (which builds the release binary, copies the page's
// files and font subsets to BENCH_STATIC and sets the environment below).
//
// 1. Bytes of a cold load (new browser context: empty cache, no cookies but the
//    owner's session) of the signed-in televisions screen, from CDP
//    Network.loadingFinished (encodedDataLength: headers and body as received),
//    with and without the font files, and the biggest answers.
// 2. Time from navigation start to the shell drawn: the televisions screen shown
//    with its lists answered (the empty state or the devices section visible),
//    then the next frame. Our server and nginx (the same files served statically,
//    /api/local/ proxied to our server) alternate, load by load.
// 3. 500 devices and 200 not-playing files, answered through page.route: the
//    time from a devices answer read to the list redrawn and the next frame
//    painted, over a series of long-poll answers, and the not-playing screen's
//    first draw.
//
// Environment: VELTA_BINARY, VELTA_TEST_MEDIA_DIR (the harness reads them),
// BENCH_WORK (a folder for nginx's files), BENCH_STATIC (the document root with
// ui/ under it), LOADS (cold loads per server, default 15), UPDATES (list
// updates, default 20), NP_LOADS (not-playing draws, default 12),
// SERVER_CPUS (CPUs for nginx; the script pins our server the same way),
// PROFILE=1 (sample the page's JavaScript and trace its main thread during
// extra list updates), TRY_CSS (a style sheet added to app.css for the large
// lists, to measure a style change before making it).
import {spawn} from 'node:child_process';
import {once} from 'node:events';
import {readFileSync, statSync, writeFileSync} from 'node:fs';
import {createRequire} from 'node:module';
import {createServer} from 'node:net';
import {join} from 'node:path';
import {brotliCompressSync, constants as zlibConstants, gzipSync} from 'node:zlib';

import {call, startServer, tempDir} from '../tests/browser/owner_harness.mjs';

const require = createRequire(new URL('../tests/browser/package.json', import.meta.url));
const {chromium} = require('playwright-core');

const CHROMIUM = '/usr/bin/chromium';
const FLAGS = [
    '--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-sandbox'
];
const PASSWORD = 'bench-owner-password';
const COOKIE = 'velta_home_owner';
const LOADS = Number(process.env.LOADS || 15);
const UPDATES = Number(process.env.UPDATES || 20);
const NP_LOADS = Number(process.env.NP_LOADS || 12);
const WARMUP = 2;
const GOALS = {
    withFonts: 150000,
    withoutFonts: 40000,
    shellMs: 300,
    updateMs: 50
};
const work = process.env.BENCH_WORK || tempDir('pbench');
const staticRoot = process.env.BENCH_STATIC;
if (!staticRoot)
    throw new Error('BENCH_STATIC is not set');

// ---- small helpers ----

const median = (xs) => {
    const s = xs.slice().sort((a, b) => a - b);
    const m = s.length >> 1;
    return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const kb = (n) => (n / 1000).toFixed(1) + ' KB';
const ms = (n) => n.toFixed(1) + ' ms';
const sleep = (t) => new Promise((r) => setTimeout(r, t));

async function freePort() {
    const srv = createServer();
    srv.listen(0, '127.0.0.1');
    await once(srv, 'listening');
    const port = srv.address().port;
    await new Promise((r) => srv.close(r));
    return port;
}

async function waitFor(probe, limitMs, what) {
    const end = Date.now() + limitMs;
    for (;;) {
        const v = await probe();
        if (v)
            return v;
        if (Date.now() > end)
            throw new Error(`timed out waiting for ${what}`);
        await sleep(20);
    }
}

// ---- servers ----

async function startOurs() {
    const server = await startServer({
        args: ['--headless', '--media', process.env.VELTA_TEST_MEDIA_DIR],
        vars: {HOME_SERVER_PASSWORD: PASSWORD}
    });
    const login = await call(server.url, 'POST', '/api/local/login', {password: PASSWORD});
    const m = new RegExp(`${COOKIE}=([^;]+)`).exec(login.headers.get('set-cookie') || '');
    if (login.status !== 200 || !m)
        throw new Error(`sign-in failed: ${login.status} ${JSON.stringify(login.data)}`);
    const index = await fetch(server.url + '/');
    await index.arrayBuffer();
    return {server, token: m[1], csp: index.headers.get('content-security-policy')};
}

// nginx with the same files and headers as ours; the API goes to our server so
// both loads wait for exactly the same answers and only the serving of the
// page's files differs.
async function startNginx(upstreamPort, csp) {
    const port = await freePort();
    const headers = (cache) => `
      add_header Cache-Control "${cache}" always;
      add_header Content-Security-Policy "${csp}" always;
      add_header X-Content-Type-Options nosniff always;
      add_header Referrer-Policy no-referrer always;`;
    const conf = join(work, 'nginx.conf');
    writeFileSync(conf, `worker_processes 1;
daemon off;
pid ${work}/nginx.pid;
error_log ${work}/nginx-error.log;
events { worker_connections 256; }
http {
  log_format sent '$request_uri $status $bytes_sent';
  access_log ${work}/nginx-access.log sent;
  sendfile on;
  tcp_nopush on;
  etag off;
  server_tokens off;
  types {
    text/html html; text/css css; text/javascript js; image/svg+xml svg;
    font/woff2 woff2; text/plain txt;
  }
  charset utf-8;
  charset_types text/css text/javascript text/plain;
  upstream velta { server 127.0.0.1:${upstreamPort}; keepalive 16; }
  server {
    listen 127.0.0.1:${port};
    root ${staticRoot};
    location = / { try_files /ui/index.html =404; ${headers('no-cache')} }
    location /ui/ { ${headers('no-cache')} }
    location /ui/fonts/ { ${headers('public, max-age=31536000, immutable')} }
    location /api/local/ {
      proxy_pass http://velta;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $http_host;
      proxy_buffering off;
      proxy_read_timeout 60s;
    }
  }
}
`);
    const cpus = process.env.SERVER_CPUS;
    const argv = ['-c', conf, '-p', work];
    const child = cpus ? spawn('taskset', ['-c', cpus, 'nginx', ...argv], {stdio: 'inherit'}) :
                         spawn('nginx', argv, {stdio: 'inherit'});
    const url = `http://127.0.0.1:${port}`;
    await waitFor(async () => {
        try {
            const r = await fetch(url + '/ui/favicon.svg');
            await r.arrayBuffer();
            return r.status === 200;
        } catch (e) {
            return false;
        }
    }, 10000, 'nginx');
    return {
        url,
        logSize: () => statSync(join(work, 'nginx-access.log')).size,
        logFrom: (offset) =>
            readFileSync(join(work, 'nginx-access.log')).subarray(offset).toString(),
        async stop() {
            child.kill('SIGTERM');
            await Promise.race([once(child, 'exit'), sleep(5000)]);
        }
    };
}

// ---- the page's marks ----

// Runs before the page's own scripts. `__shell`: when the televisions screen
// first shows its answered lists (empty state or devices), the next animation
// frame, and a message posted from that frame (it runs once the frame's style,
// layout and paint are done). `__answers`: when each answer body of the named
// API paths was read. `__draws`: the same three marks for each rebuild of the
// devices list and each not-playing list drawn.
function pageMarks() {
    var shell = {dom: null, raf: null, painted: null};
    var answers = {devices: [], 'not-playing': []};
    var draws = {devices: [], 'not-playing': []};
    window.__shell = shell;
    window.__answers = answers;
    window.__draws = draws;
    function afterFrame(mark) {
        requestAnimationFrame(function() {
            mark.raf = performance.now();
            var ch = new MessageChannel();
            ch.port1.onmessage = function() { mark.painted = performance.now(); };
            ch.port2.postMessage(0);
        });
    }
    var text = Response.prototype.text;
    Response.prototype.text = function() {
        var url = this.url;
        return text.call(this).then(function(body) {
            var path = url.replace(/^[^:]+:\/\/[^/]+\/api\/local\//, '').replace(/\?.*$/, '');
            if (Object.prototype.hasOwnProperty.call(answers, path))
                answers[path].push(performance.now());
            return body;
        });
    };
    function shown(id) {
        var n = document.getElementById(id);
        return !!n && !n.hidden;
    }
    var watched = {};
    function watch(id, name) {
        var node = document.getElementById(id);
        if (!node || watched[id])
            return;
        watched[id] = true;
        new MutationObserver(function() {
            var list = name === 'devices' ? node : node.querySelector('[data-test="np-list"]');
            if (!list || !list.firstChild)
                return;
            var mark = {
                rows: list.children.length,
                answer: answers[name][answers[name].length - 1],
                dom: performance.now(),
                raf: null,
                painted: null
            };
            draws[name].push(mark);
            afterFrame(mark);
        }).observe(node, {childList: true});
    }
    new MutationObserver(function() {
        watch('devices-list', 'devices');
        watch('np-body', 'not-playing');
        if (shell.dom !== null || !shown('shell') || !shown('screen-tvs'))
            return;
        if (!shown('tvs-empty') && !shown('devices'))
            return;
        shell.dom = performance.now();
        afterFrame(shell);
    }).observe(document, {
        subtree: true,
        childList: true,
        attributes: true,
        attributeFilter: ['hidden', 'class']
    });
}

async function newContext(browser, token) {
    const context =
        await browser.newContext({locale: 'ru-RU', viewport: {width: 1280, height: 800}});
    await context.addCookies([{
        name: COOKIE,
        value: token,
        domain: '127.0.0.1',
        path: '/api/local',
        httpOnly: true,
        sameSite: 'Strict'
    }]);
    await context.addInitScript(pageMarks);
    return context;
}

// ---- 1 and 2: cold loads ----

async function coldLoad(browser, token, base) {
    const context = await newContext(browser, token);
    try {
        const page = await context.newPage();
        const problems = [];
        page.on('pageerror', (e) => problems.push(e.message));
        const cdp = await context.newCDPSession(page);
        await cdp.send('Network.enable');
        const seen = new Map();
        cdp.on(
            'Network.requestWillBeSent',
            (e) => seen.set(e.requestId, {url: e.request.url, bytes: 0, done: false}));
        cdp.on('Network.responseReceived', (e) => {
            const r = seen.get(e.requestId);
            if (r)
                r.status = e.response.status;
        });
        cdp.on('Network.loadingFinished', (e) => {
            const r = seen.get(e.requestId);
            if (r) {
                r.bytes = e.encodedDataLength;
                r.done = true;
            }
        });
        cdp.on('Network.loadingFailed', (e) => {
            const r = seen.get(e.requestId);
            if (r)
                r.done = true;
        });
        await page.goto(base + '/#/', {waitUntil: 'commit'});
        const shell = await page.waitForFunction(
            () => window.__shell.painted !== null && window.__shell, null,
            {polling: 50, timeout: 15000});
        const marks = await shell.jsonValue();
        Object.assign(marks, await page.evaluate(() => {
            const nav = performance.getEntriesByType('navigation')[0];
            const res = performance.getEntriesByType('resource');
            const end = (re) =>
                Math.max(0, ...res.filter((r) => re.test(r.name)).map((r) => r.responseEnd));
            return {
                html: nav.responseEnd,
                css: end(/\/ui\/[^/]+\.css$/),
                js: end(/\/ui\/[^/]+\.js$/),
                dcl: nav.domContentLoadedEventEnd,
                state: end(/\/api\/local\/state$/),
                requests: end(/\/api\/local\/requests$/),
                devices: end(/\/api\/local\/devices$/)
            };
        }));
        // Fonts come after the first draw (font-display: swap); the held
        // long-poll never ends and is left out.
        await page.evaluate(() => document.fonts.ready.then(() => true));
        await waitFor(
            () => [...seen.values()].every((r) => r.done || /[?&]wait=/.test(r.url)), 5000,
            'the cold load\'s answers');
        if (problems.length)
            throw new Error(`page errors: ${problems.join('; ')}`);
        const answers =
            [...seen.values()]
                .filter((r) => r.done)
                .map((r) => ({path: new URL(r.url).pathname, status: r.status, bytes: r.bytes}));
        return {marks, answers};
    } finally {
        await context.close();
    }
}

function byteSums(answers) {
    const fonts = answers.filter((a) => a.path.endsWith('.woff2'));
    const all = answers.reduce((s, a) => s + a.bytes, 0);
    const fontBytes = fonts.reduce((s, a) => s + a.bytes, 0);
    return {all, withoutFonts: all - fontBytes, count: answers.length, fonts: fonts.length};
}

// The page's non-font files of a load: their bodies as sent, gzip -9 and
// brotli 11 of them (what a compressing server would send), and the header
// bytes of their answers.
function compressedSizes(answers) {
    let raw = 0, gz = 0, br = 0, heads = 0, files = 0;
    for (const a of answers) {
        if ((!a.path.startsWith('/ui/') && a.path !== '/') || a.path.endsWith('.woff2'))
            continue;
        const body = readFileSync(join(staticRoot, a.path === '/' ? '/ui/index.html' : a.path));
        files++;
        raw += body.length;
        heads += a.bytes - body.length;
        gz += gzipSync(body, {level: 9}).length;
        br += brotliCompressSync(body, {params: {[zlibConstants.BROTLI_PARAM_QUALITY]: 11}}).length;
    }
    return {raw, gz, br, heads, files};
}

async function coldLoads(browser, token, ours, nginx) {
    const runs = {ours: [], nginx: []};
    let nginxLogged = null;
    for (let i = 0; i < WARMUP + LOADS; i++) {
        // ABBA order, so neither side always goes first.
        const order = i % 2 ? ['nginx', 'ours'] : ['ours', 'nginx'];
        for (const side of order) {
            const offset = side === 'nginx' ? nginx.logSize() : 0;
            const r = await coldLoad(browser, token, side === 'ours' ? ours.url : nginx.url);
            if (side === 'nginx' && nginxLogged === null && i >= WARMUP) {
                await sleep(50);
                nginxLogged = nginx.logFrom(offset)
                                  .split('\n')
                                  .filter((l) => l && !/[?&]wait=/.test(l))
                                  .reduce((s, l) => s + Number(l.split(' ')[2] || 0), 0);
            }
            if (i >= WARMUP)
                runs[side].push(r);
        }
    }
    return {runs, nginxLogged};
}

// ---- 3: large lists ----

const NAMES = ['Гостиная', 'Спальня', 'Кухня', 'Детская', 'Кабинет', 'Дача', 'Living room'];

function devicesOf(gen, now) {
    const list = [];
    for (let i = 0; i < 500; i++) {
        const renamed = i === gen % 500 && gen > 0;
        list.push({
            id: 'dev' + String(i).padStart(4, '0'),
            label: i % 11 === 10 ?
                null :
                `Телевизор «${NAMES[i % NAMES.length]}» ${i}${renamed ? ' · ' + gen : ''}`,
            createdAt: now - 86400000 * (30 + i),
            lastSeen: i % 7 === 6 ? null : now - 3600000 * i
        });
    }
    return list;
}

function notPlayingOf() {
    const reasons = [
        [{reason: 'container', detail: 'AVI'}],
        [{reason: 'video', detail: 'MPEG-2 Video'}, {reason: 'audio', detail: 'DTS'}],
        [{reason: 'audio'}],
        [{reason: 'unreadable'}],
        [{reason: 'video', detail: 'VC-1'}],
    ];
    const files = [];
    for (let i = 0; i < 200; i++) {
        files.push({
            name: `Фильм номер ${i} (${1980 + (i % 40)}) [1080p].${i % 3 ? 'mkv' : 'avi'}`,
            folder: i % 4 ? `Кино/Сборник ${i % 9}` : undefined,
            reasons: reasons[i % reasons.length]
        });
    }
    return {files, total: 200};
}

async function largeLists(browser, token, base) {
    const context = await newContext(browser, token);
    const now = Date.now();
    let gen = 0;
    const held = [];
    await context.route('**/api/local/requests*', (route) => {
        if (!/[?&]wait=/.test(route.request().url()))
            return route.fulfill({json: {requests: [], token: 'bench.' + gen}});
        held.push(route);
    });
    await context.route(
        '**/api/local/devices', (route) => route.fulfill({json: {devices: devicesOf(gen, now)}}));
    if (process.env.TRY_CSS) {
        // A style change to try on the large lists, added to the page's own sheet.
        const extra = readFileSync(process.env.TRY_CSS, 'utf8');
        await context.route('**/ui/app.css', async (route) => {
            const r = await route.fetch();
            route.fulfill({response: r, body: (await r.text()) + '\n' + extra});
        });
    }
    const report = notPlayingOf();
    await context.route('**/api/local/not-playing', (route) => route.fulfill({json: report}));
    const out = {first: null, updates: [], np: [], profile: null, trace: null};
    try {
        const page = await context.newPage();
        await page.goto(base + '/#/', {waitUntil: 'commit'});
        const drawn = (n) => page.evaluate(
            (k) => window.__draws.devices.length >= k &&
                window.__draws.devices[k - 1].painted !== null && window.__draws.devices[k - 1],
            n);
        out.first = await waitFor(() => drawn(1), 15000, 'the first devices draw');
        const update = async (k) => {
            await waitFor(() => held.length > 0, 30000, 'the held requests call');
            gen++;
            await held.shift().fulfill({json: {requests: [], token: 'bench.' + gen}});
            const mark = await waitFor(() => drawn(k), 10000, 'a devices redraw');
            await sleep(100);
            return mark;
        };
        for (let k = 2; k <= UPDATES + 1; k++)
            out.updates.push(await update(k));
        if (process.env.PROFILE === '1') {
            const cdp = await context.newCDPSession(page);
            await cdp.send('Profiler.enable');
            await cdp.send('Profiler.setSamplingInterval', {interval: 100});
            await cdp.send('Profiler.start');
            for (let k = UPDATES + 2; k <= UPDATES + 6; k++)
                await update(k);
            const {profile} = await cdp.send('Profiler.stop');
            out.profile = selfTimes(profile);
            await cdp.send('Profiler.disable');
            await browser.startTracing(page, {categories: TRACE_CATEGORIES});
            for (let k = UPDATES + 7; k <= UPDATES + 11; k++)
                await update(k);
            out.trace = mainThreadTimes(JSON.parse((await browser.stopTracing()).toString()));
        }
        await page.close();
        for (const r of held.splice(0))
            await r.abort().catch(() => {});

        for (let i = 0; i < WARMUP + NP_LOADS; i++) {
            const np = await context.newPage();
            await np.goto(base + '/#/not-playing', {waitUntil: 'commit'});
            const mark = await waitFor(
                () => np.evaluate(
                    () => window.__draws['not-playing'].length > 0 &&
                        window.__draws['not-playing'][0].painted !== null &&
                        window.__draws['not-playing'][0]),
                15000, 'the not-playing draw');
            if (i >= WARMUP)
                out.np.push(mark);
            await np.close();
            for (const r of held.splice(0))
                await r.abort().catch(() => {});
        }
    } finally {
        await context.close();
    }
    return out;
}

// Self time per function (ms) from a CPU profile, largest first.
function selfTimes(profile) {
    const byId = new Map(profile.nodes.map((n) => [n.id, n]));
    const total = new Map();
    for (let i = 0; i < profile.samples.length; i++) {
        const n = byId.get(profile.samples[i]);
        const f = n.callFrame;
        const key =
            `${f.functionName || '(anonymous)'} ${f.url.replace(/^.*\//, '')}:${f.lineNumber + 1}`;
        total.set(key, (total.get(key) || 0) + (profile.timeDeltas[i] || 0) / 1000);
    }
    return [...total.entries()].sort((a, b) => b[1] - a[1]).slice(0, 12);
}

const TRACE_CATEGORIES = ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'blink'];

// Total time per trace event name on the renderer's main thread (ms; nested
// events count in each of their parents too), largest first.
function mainThreadTimes(trace) {
    const events = Array.isArray(trace) ? trace : trace.traceEvents;
    const main = new Set();
    for (const e of events) {
        if (e.ph === 'M' && e.name === 'thread_name' && e.args.name === 'CrRendererMain')
            main.add(`${e.pid}:${e.tid}`);
    }
    const total = new Map();
    for (const e of events) {
        if (e.ph !== 'X' || !main.has(`${e.pid}:${e.tid}`) || typeof e.dur !== 'number')
            continue;
        const t = total.get(e.name) || {ms: 0, n: 0};
        t.ms += e.dur / 1000;
        t.n++;
        total.set(e.name, t);
    }
    return [...total.entries()].sort((a, b) => b[1].ms - a[1].ms).slice(0, 16);
}

// ---- report ----

function spread(xs) { return `${ms(median(xs))} (${ms(Math.min(...xs))}–${ms(Math.max(...xs))})`; }

function verdict(value, goal) { return value <= goal ? 'met' : 'MISSED'; }

async function main() {
    const started = Date.now();
    const {server, token, csp} = await startOurs();
    writeFileSync(join(work, 'server.pid'), String(server.child.pid));
    const nginx = await startNginx(server.port, csp);
    const browser = await chromium.launch({executablePath: CHROMIUM, headless: true, args: FLAGS});
    try {
        console.log(`our server ${server.url}, nginx ${nginx.url} (/api/local/ proxied to ours)`);
        console.log(`${LOADS} cold loads each after ${WARMUP} warm-up, alternated; locale ru-RU`);
        const {runs, nginxLogged} = await coldLoads(browser, token, server, nginx);
        const lists = await largeLists(browser, token, server.url);

        const oursBytes = byteSums(runs.ours[0].answers);
        const nginxBytes = byteSums(runs.nginx[0].answers);
        console.log('\nBiggest answers of a cold load from our server (headers + body):');
        for (const a of runs.ours[0].answers.slice().sort((x, y) => y.bytes - x.bytes).slice(0, 8))
            console.log(`  ${a.path.padEnd(28)} ${String(a.bytes).padStart(7)} B  (${a.status})`);
        const z = compressedSizes(runs.ours[0].answers);
        // "Content-Encoding: br" and "Vary: Accept-Encoding" on each compressed answer.
        const brLoad = oursBytes.withoutFonts - z.raw + z.br + z.files * 46;
        console.log(
            `  ${oursBytes.count} answers (${oursBytes.fonts} fonts); the ${
                z.files} non-font page files: headers ${kb(z.heads)}, bodies ${kb(z.raw)}, ` +
            `gzip -9 ${kb(z.gz)}, brotli 11 ${kb(z.br)}`);
        console.log(`  the load without fonts if those bodies were sent as brotli: ${kb(brLoad)}`);
        console.log(`  nginx's own count of bytes sent for one load (without the held call): ${
            kb(nginxLogged || 0)}; CDP's for it: ${kb(nginxBytes.all)}`);

        const shellOf = (side, field) => runs[side].map((r) => r.marks[field]);
        console.log(
            '\nShell drawn, ms from navigation start (dom: lists shown; frame: next rAF; ' +
            'painted: after that frame):');
        for (const side of ['ours', 'nginx']) {
            console.log(`  ${side.padEnd(5)} dom ${spread(shellOf(side, 'dom'))}  frame ${
                spread(shellOf(side, 'raf'))}  painted ${spread(shellOf(side, 'painted'))}`);
        }

        console.log(
            '  where the time goes, medians (ms from navigation start; answers: last byte):');
        for (const side of ['ours', 'nginx']) {
            const parts = ['html', 'css', 'js', 'dcl', 'state', 'requests', 'devices'].map(
                (f) => `${f} ${median(shellOf(side, f)).toFixed(1)}`);
            console.log(`  ${side.padEnd(5)} ${parts.join('  ')}`);
        }

        const upd = (f) => lists.updates.map((u) => u[f] - u.answer);
        console.log(
            `\n500 devices: first draw ${ms(lists.first.painted - lists.first.answer)} ` +
            `from the answer read (${lists.first.rows} rows)`);
        console.log(`  ${lists.updates.length} updates, from the devices answer read: dom ${
            spread(upd('dom'))}  frame ${spread(upd('raf'))}  painted ${spread(upd('painted'))}`);
        const np = (f) => lists.np.map((u) => u[f] - u.answer);
        console.log(
            `200 not-playing files (${lists.np[0].rows} rows), ${lists.np.length} first draws ` +
            `from the answer read: dom ${spread(np('dom'))}  frame ${spread(np('raf'))}  ` +
            `painted ${spread(np('painted'))}`);
        if (lists.profile) {
            console.log('  JavaScript self time over 5 profiled updates:');
            for (const [name, t] of lists.profile)
                console.log(`    ${ms(t).padStart(9)}  ${name}`);
            console.log('  renderer main thread over 5 traced updates (inclusive):');
            for (const [name, t] of lists.trace)
                console.log(`    ${ms(t.ms).padStart(9)}  ${String(t.n).padStart(5)}×  ${name}`);
        }

        const oursShell = median(shellOf('ours', 'painted'));
        const nginxShell = median(shellOf('nginx', 'painted'));
        const updMed = median(upd('painted'));
        const updMax = Math.max(...upd('painted'));
        const npMax = Math.max(...np('painted'));
        const rows = [
            ['figure', 'ours', 'nginx', 'ours/nginx', 'goal', ''],
            [
                'cold load, with fonts', kb(oursBytes.all), kb(nginxBytes.all),
                (oursBytes.all / nginxBytes.all).toFixed(2), '≤ 150 KB',
                verdict(oursBytes.all, GOALS.withFonts)
            ],
            [
                'cold load, without fonts', kb(oursBytes.withoutFonts), kb(nginxBytes.withoutFonts),
                (oursBytes.withoutFonts / nginxBytes.withoutFonts).toFixed(2), '≤ 40 KB',
                verdict(oursBytes.withoutFonts, GOALS.withoutFonts)
            ],
            [
                'shell drawn, median', ms(oursShell), ms(nginxShell),
                (oursShell / nginxShell).toFixed(2), '≤ 300 ms', verdict(oursShell, GOALS.shellMs)
            ],
            [
                'devices update, median/max', `${ms(updMed)} / ${ms(updMax)}`, '', '', '≤ 50 ms',
                verdict(updMax, GOALS.updateMs)
            ],
            [
                'not-playing draw, median/max', `${ms(median(np('painted')))} / ${ms(npMax)}`, '',
                '', '≤ 50 ms', verdict(npMax, GOALS.updateMs)
            ],
        ];
        const widths = rows[0].map((_, c) => Math.max(...rows.map((r) => r[c].length)));
        console.log('\n(KB = 1000 bytes; times are "painted": the frame after the change is done)');
        for (const r of rows)
            console.log(r.map((cell, c) => cell.padEnd(widths[c])).join('  ').trimEnd());
        console.log(`\ntook ${((Date.now() - started) / 1000).toFixed(0)} s`);
    } finally {
        await browser.close().catch(() => {});
        await nginx.stop();
        await server.close();
    }
}

await main();

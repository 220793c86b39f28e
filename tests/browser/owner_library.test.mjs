// The owner page's library screens in Chromium against the real server: media
// folders (every refusal of a root, a root scanned, counted, rescanned and
// removed), files that will not play, and recognition against a fake TMDB
// (each state of the screen, when it polls, the key form, unidentified files
// and linking them). One server and one browser serve the whole file; a
// second server is started only where its media folders must differ.
//
// Run: node --test tests/browser/owner_library.test.mjs (CTest sets the
// environment that owner_harness.mjs reads).

import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import {chmodSync, copyFileSync, mkdirSync, rmSync, unlinkSync, utimesSync, writeFileSync} from 'node:fs';
import {dirname, join} from 'node:path';
import {after, before, test} from 'node:test';

import {call, fakeService, launchBrowser, openPage, removeDir, screenshots, startServer, tempDir, testMedia, unexpectedProblems, until} from './owner_harness.mjs';

const PASSWORD = 'correct horse battery';
const GOOD_KEY = '0123456789abcdef0123456789abcdef';
const BAD_KEY = 'fedcba9876543210fedcba9876543210';

// Chromium logs every answer of 400, 404 or 409 the page asks for on purpose
// (a refused root, key or link); nothing else may reach the console.
const REFUSALS = [
    /^console error: Failed to load resource: the server responded with a status of (400 \(Bad Request\)|404 \(Not Found\)|409 \(Conflict\))$/
];

let media;    // the generated test files
let work;     // media folders made by the tests
let tmdb;     // the fake TMDB
let server;   // the server most flows use
let browser;  // one Chromium, its clock under the tests' control
let page;     // the signed-in page on `server`
let EN;       // the page's English texts, as it serves them

// The scan loop's answers pass this gate (see holdScanAnswers).
const scanGate = gate();

// ---- the fake TMDB ----

// mode: "ok" answers; "down" drops every connection but the key check (TMDB
// went away after the key was saved); "refuse" refuses every key. hold, when
// set, is a gate that search answers wait for.
const fake = {
    mode: 'ok',
    hold: null
};

const SEARCH = {
    '/3/search/movie arrival':
        [{id: 329865, title: 'Arrival', original_title: 'Arrival', release_date: '2016-11-10'}],
    '/3/search/movie sicario':
        [{id: 273481, title: 'Sicario', original_title: 'Sicario', release_date: '2015-09-17'}],
    '/3/search/tv dark':
        [{id: 70523, name: 'Dark', original_name: 'Dark', first_air_date: '2017-12-01'}],
};
const WORKS = {
    '/3/movie/603': {id: 603, title: 'Домашнее видео', release_date: '1999-03-31'},
};

async function answerTmdb(req) {
    const url = new URL(req.url, 'http://tmdb');
    if (fake.mode === 'refuse' || url.searchParams.get('api_key') !== GOOD_KEY)
        return {status: 401, body: {status_code: 7, status_message: 'Invalid API key'}};
    if (url.pathname === '/3/configuration')
        return {body: {images: {}}};
    if (fake.mode === 'down')
        return {drop: true};
    if (url.pathname.startsWith('/3/search/')) {
        if (fake.hold)
            await fake.hold.opened;
        const query = (url.searchParams.get('query') || '').toLowerCase();
        return {body: {page: 1, results: SEARCH[`${url.pathname} ${query}`] || []}};
    }
    if (WORKS[url.pathname])
        return {body: WORKS[url.pathname]};
    return {status: 404, body: {status_code: 34}};
}

// ---- helpers ----

// A gate that answers wait for while it is closed.
function gate() {
    let release = null;
    const g = {
        opened: Promise.resolve(),
        close() {
            g.opened = new Promise((r) => {
                release = r;
            });
        },
        open() {
            if (release)
                release();
            release = null;
        },
    };
    return g;
}

// A media folder under `work`: {relative path: test file to copy}.
function mediaFolder(name, files) {
    const root = join(work, name);
    for (const [rel, source] of Object.entries(files)) {
        mkdirSync(dirname(join(root, rel)), {recursive: true});
        copyFileSync(join(media, source), join(root, rel));
    }
    return root;
}

// The owner API called with the browser's session cookie for `srv`.
async function owner(srv, method, path, body) {
    const jar = await browser.context.cookies(`${srv.url}/api/local/`);
    const cookie = jar.map((c) => `${c.name}=${c.value}`).join('; ');
    const r = await call(srv.url, method, path, body, {cookie});
    if (r.status !== 200)
        throw new Error(`${method} ${path}: ${r.status} ${JSON.stringify(r.data)}`);
    return r.data;
}

async function scanIdle(srv) {
    return until(async () => {
        const scan = await owner(srv, 'GET', '/api/local/scan');
        return scan.running ? null : scan;
    }, 20000, 'the scan to end');
}

async function signIn(p, base) {
    await p.goto(`${base}/#/`);
    await p.locator('[data-test=pw-new]').waitFor();
    await p.fill('[data-test=pw-new]', PASSWORD);
    await p.fill('[data-test=pw-again]', PASSWORD);
    await p.click('[data-test=pw-save]');
    await p.locator('[data-test=shell]').waitFor();
}

async function mainPage() {
    if (!page) {
        page = await openPage(browser, {languages: ['en-US']});
        page.calls = [];
        page.on('request', (r) => {
            const u = new URL(r.url());
            if (u.pathname.startsWith('/api/local/'))
                page.calls.push(`${r.method()} ${u.pathname}`);
        });
        await holdScanAnswers(page, scanGate);
        await signIn(page, server.url);
        EN = await page.evaluate(async () => (await import('/ui/strings.js')).STRINGS.en);
    }
    return page;
}

function calls(p, what) { return p.calls.filter((c) => c === what).length; }

async function visit(p, hash) {
    await p.evaluate((h) => {
        location.hash = h;
    }, hash);
}

async function textOf(p, selector) {
    const loc = p.locator(selector);
    if ((await loc.count()) === 0)
        return null;
    return loc.first().textContent();
}

// Waits until the first element of `selector` reads `expected` (a text or a
// regular expression).
async function expectText(p, selector, expected, ms = 10000) {
    let last = null;
    try {
        await until(async () => {
            last = await textOf(p, selector);
            return expected instanceof RegExp ? expected.test(last || '') : last === expected;
        }, ms);
    } catch (e) {
        assert.fail(`${selector} reads ${JSON.stringify(last)}, not ${expected}`);
    }
}

async function expectAttr(p, selector, name, expected, ms = 10000) {
    let last = null;
    try {
        await until(async () => {
            last = await p.locator(selector)
                       .first()
                       .getAttribute(name, {timeout: 1000})
                       .catch(() => null);
            return last === expected;
        }, ms);
    } catch (e) {
        assert.fail(`${selector} has ${name}=${JSON.stringify(last)}, not ${expected}`);
    }
}

async function expectCount(p, selector, n, ms = 10000) {
    let last = null;
    try {
        await until(async () => (last = await p.locator(selector).count()) === n, ms);
    } catch (e) {
        assert.fail(`${last} of ${selector}, not ${n}`);
    }
}

// Hides or shows the tab as a browser does when the owner switches away.
async function setHidden(p, hidden) {
    await p.evaluate((on) => {
        Object.defineProperty(document, 'hidden', {configurable: true, get: () => on});
        Object.defineProperty(
            document, 'visibilityState',
            {configurable: true, get: () => (on ? 'hidden' : 'visible')});
        document.dispatchEvent(new Event('visibilitychange'));
    }, hidden);
}

// The scan state the page holds.
async function pageScan(p) {
    return p.evaluate(async () => {
        const {S} = await import('/ui/state.js');
        return {token: S.scan.token, running: S.scan.running};
    });
}

// Every answer to the scan loop passes `g`: a closed gate holds what the
// server answered until it opens.
async function holdScanAnswers(p, g) {
    await p.route((u) => u.pathname === '/api/local/scan', async (route) => {
        try {
            const response = await route.fetch({timeout: 40000});
            await g.opened;
            await route.fulfill({response});
        } catch (e) {
            await route.abort().catch(() => {});
        }
    });
}

async function addRoot(p, path) {
    await p.fill('[data-test=root-path]', path);
    await p.click('[data-test=root-add]');
}

async function advance(ms) { await browser.context.clock.fastForward(ms); }

function realPause(ms) { return new Promise((r) => setTimeout(r, ms)); }

function noProblems(p) { assert.deepEqual(unexpectedProblems(p, REFUSALS), []); }

// ---- the run ----

before(async () => {
    media = testMedia();
    work = tempDir('library');
    tmdb = await fakeService(answerTmdb);
    server = await startServer({vars: {HOME_SERVER_TMDB_URL: tmdb.url}});
    browser = await launchBrowser();
    // Timers run in real time; the shelf's 5 s polls are skipped ahead.
    await browser.context.clock.install();
});

after(async () => {
    if (fake.hold)
        fake.hold.open();
    if (browser)
        await browser.close();
    if (server)
        await server.close();
    if (tmdb)
        await tmdb.close();
    if (work)
        removeDir(work);
});

test('folders: a static root is neither added again nor removed', async () => {
    // A root saved while the server ran without --media, then the server
    // restarted with --media for it while the tab was in the background: the
    // list the page shows still offers to remove it.
    const data = tempDir('static-data');
    const films = mediaFolder('static', {'Arrival (2016).mp4': 'h264_aac.mp4'});
    let srv = await startServer({data});
    const p = await openPage(browser, {languages: ['en-US']});
    try {
        await signIn(p, srv.url);
        await visit(p, '#/folders');
        await addRoot(p, films);
        const row = `[data-test=root-row][data-path="${films}"]`;
        await p.locator(`${row} [data-test=root-remove]`).waitFor();
        await expectAttr(p, '[data-test=rescan]', 'data-state', 'idle');

        await setHidden(p, true);
        await srv.stop();
        srv = await startServer({data, port: srv.port, args: ['--media', films]});
        await scanIdle(srv);
        await setHidden(p, false);
        const strings = await p.evaluate(async () => (await import('/ui/strings.js')).STRINGS.en);

        const answers = [];
        p.on('response', async (r) => {
            if (new URL(r.url()).pathname === '/api/local/roots' && r.request().method() !== 'GET')
                answers.push([r.request().method(), r.status(), (await r.json()).error]);
        });
        await p.click(`${row} [data-test=root-remove]`);
        await expectText(p, '[data-test=root-error]', strings.rootErrStatic);
        await screenshots(p, 'folders-static-error');
        await addRoot(p, films);
        await expectText(p, '[data-test=root-error]', strings.rootErrExists);
        await until(() => answers.length === 2);
        assert.deepEqual(
            answers, [['DELETE', 400, 'static_root'], ['POST', 409, 'already_exists']]);
        noProblems(p);
    } finally {
        await p.close();
        await srv.close();
        removeDir(data);
        // Both servers are 127.0.0.1: their session cookies share one name.
        await browser.context.clearCookies();
    }
});

test('folders: each refused root shows its own text', async () => {
    const p = await mainPage();
    await visit(p, '#/folders');
    await p.locator('[data-test=screen-folders]').waitFor();
    const file = join(work, 'a-file.mp4');
    writeFileSync(file, 'not a folder');
    const locked = join(work, 'locked');
    mkdirSync(locked, {recursive: true});
    const rows = [
        {path: '', key: 'rootErrEmpty', answer: null},
        {path: 'Films/New', key: 'rootErrInvalid', answer: [400, 'invalid_path']},
        {path: join(work, 'missing'), key: 'rootErrNotFound', answer: [404, 'not_found']},
        {path: file, key: 'rootErrNotDir', answer: [400, 'not_directory']},
    ];
    // root reads every folder whatever its mode.
    if (process.getuid() !== 0)
        rows.push({path: locked, key: 'rootErrNotReadable', answer: [400, 'not_readable']});

    chmodSync(locked, 0o000);
    try {
        for (const row of rows) {
            const answer = row.answer ?
                p.waitForResponse(
                    (r) => new URL(r.url()).pathname === '/api/local/roots' &&
                        r.request().method() === 'POST') :
                null;
            const before = calls(p, 'POST /api/local/roots');
            await addRoot(p, row.path);
            await expectText(p, '[data-test=root-error]', EN[row.key]);
            assert.equal(await p.getAttribute('[data-test=root-path]', 'aria-invalid'), 'true');
            if (answer) {
                const r = await answer;
                assert.deepEqual([r.status(), (await r.json()).error], row.answer, row.path);
            }
            assert.equal(calls(p, 'POST /api/local/roots') - before, row.answer ? 1 : 0, row.path);
        }
    } finally {
        chmodSync(locked, 0o755);
    }
    await screenshots(p, 'folders-root-error');
    noProblems(p);
});

test('folders: a new root is scanned and counted, rescanned, and removed', async () => {
    const p = await mainPage();
    const root = mediaFolder('films', {
        'Films/Arrival (2016).mp4': 'h264_aac.mp4',
        'Films/Heat (1995).mkv': 'h264_aac.mkv',
        'Show/Season 1/Show S01E01.mkv': 'h264_aac.mkv',
        'Show/Season 1/Show S01E02.mkv': 'h264_aac.mkv',
    });
    const rootsUrl = (u) => u.pathname === '/api/local/roots';
    try {
        await visit(p, '#/folders');
        await expectAttr(p, '[data-test=rescan]', 'data-state', 'idle');

        // Adding: while the loop's answers are held, the page shows the scan
        // the add started; once they arrive it shows the cards.
        scanGate.close();
        await addRoot(p, root);
        await expectAttr(p, '[data-test=rescan]', 'data-state', 'running');
        await expectText(p, '[data-test=scan-status]', 'Looking for new files… found 0');
        assert.equal(await p.isDisabled('[data-test=rescan]'), true);
        await screenshots(p, 'folders-scanning');
        scanGate.open();
        await expectAttr(p, '[data-test=rescan]', 'data-state', 'idle');
        await expectText(
            p, '[data-test=scan-status]', /^Last scan: (today|yesterday) at \d\d:\d\d$/);
        const cards = async () => p.$$eval(
            '[data-test=folder-card]',
            (list) => list.map(
                (c) =>
                    [c.querySelector('[data-test=folder-name]').textContent,
                     c.querySelector('[data-test=folder-counts]').textContent,
        ]));
        await until(async () => (await cards()).length === 2);
        assert.deepEqual(await cards(), [['Films', '2 films'], ['Show', '2 episodes']]);
        assert.deepEqual(
            await p.$$eval('[data-test=root-path-text]', (l) => l.map((e) => e.textContent)),
            [root]);
        assert.equal(await p.inputValue('[data-test=root-path]'), '');
        assert.equal(await p.isVisible('[data-test=root-error]'), false);
        await screenshots(p, 'folders');

        await addRoot(p, root);
        await expectText(p, '[data-test=root-error]', EN.rootErrExists);

        // Rescan: one call, the running scan shown, then idle again.
        const rescans = calls(p, 'POST /api/local/rescan');
        scanGate.close();
        await p.click('[data-test=rescan]');
        await expectAttr(p, '[data-test=rescan]', 'data-state', 'running');
        await expectText(p, '[data-test=rescan]', EN.scanning);
        scanGate.open();
        await expectAttr(p, '[data-test=rescan]', 'data-state', 'idle');
        await expectText(p, '[data-test=rescan]', EN.rescan);
        assert.equal(calls(p, 'POST /api/local/rescan') - rescans, 1);

        // Removing, with the answer held until the scan loop has already
        // reported the scan it started: the page must not show that scan as
        // running again.
        const release = gate();
        release.close();
        let answered;
        const fetched = new Promise((r) => {
            answered = r;
        });
        await p.route(rootsUrl, async (route) => {
            if (route.request().method() !== 'DELETE')
                return route.continue();
            const response = await route.fetch();
            answered();
            await release.opened;
            await route.fulfill({response});
        });
        await p.click(`[data-test=root-row][data-path="${root}"] [data-test=root-remove]`);
        await fetched;
        const ended = await scanIdle(server);
        await until(
            async () => (await pageScan(p)).token === ended.token, 10000,
            'the page to see the scan end');
        release.open();
        await expectCount(p, '[data-test=root-row]', 0);
        assert.equal(await p.getAttribute('[data-test=rescan]', 'data-state'), 'idle');
        await expectCount(p, '[data-test=folder-card]', 0);
        await p.locator('[data-test=folders-none]').waitFor();
        await expectText(
            p, '[data-test=scan-status]', /^Last scan: (today|yesterday) at \d\d:\d\d$/);
        noProblems(p);
    } finally {
        scanGate.open();
        await p.unroute(rootsUrl);
    }
});

test('not playing: each file shows why, and a name with markup stays text', async () => {
    const p = await mainPage();
    const markup = '<img src=x onerror="window.__pwned=1">.mp4';
    const root = mediaFolder('broken', {
        'not_media.mp4': 'not_media.mp4',
        'mpeg4.avi': 'mpeg4.avi',
        'vp9_opus.webm': 'vp9_opus.webm',
        [markup]: 'not_media.mp4',
        // These play on a typical television.
        'hevc10.mkv': 'hevc10.mkv',
        'ac3_only.mp4': 'ac3_only.mp4',
        'video_only.mp4': 'video_only.mp4',
        'h264_aac.mp4': 'h264_aac.mp4',
    });
    execFileSync('ffmpeg', [
        '-nostdin', '-loglevel', 'error', '-y', '-i', join(media, 'vp9_opus.webm'), '-map', '0:v',
        '-c', 'copy', join(root, 'vp9_silent.webm')
    ]);
    // Files are probed newest first: the ones that will not play are made
    // older, so once all five are in the report every file was probed.
    const old = Date.now() / 1000 - 86400;
    for (const name of ['not_media.mp4', 'mpeg4.avi', 'vp9_opus.webm', markup, 'vp9_silent.webm'])
        utimesSync(join(root, name), old, old);
    await owner(server, 'POST', '/api/local/roots', {path: root});
    await until(
        async () => (await owner(server, 'GET', '/api/local/not-playing')).total === 5, 60000,
        'five files that will not play');

    await visit(p, '#/not-playing');
    await expectCount(p, '[data-test=np-row]', 5);
    await expectText(p, '[data-test=np-count]', '5 files');
    const rows = await p.$$eval(
        '[data-test=np-row]',
        (list) => list.map(
            (row) =>
                [row.querySelector('[data-test=np-name]').textContent,
                 Array.from(
                     row.querySelectorAll('[data-test=np-tag]'),
                     (tag) =>
                         [tag.getAttribute('data-reason'),
                          tag.textContent,
                          tag.classList.contains('kiln-tag-red'),
    ]),
    ]));
    assert.deepEqual(rows, [
        [markup, [['unreadable', EN.reasonUnreadable, true]]],
        [
            'mpeg4.avi',
            [
                ['container', `${EN.reasonContainer}: AVI`, false],
                ['video', `${EN.reasonVideo}: MPEG-4`, false]
            ]
        ],
        ['not_media.mp4', [['unreadable', EN.reasonUnreadable, true]]],
        [
            'vp9_opus.webm',
            [
                ['video', `${EN.reasonVideo}: VP9`, false],
                ['audio', `${EN.reasonAudio}: OPUS`, false]
            ]
        ],
        [
            'vp9_silent.webm',
            [['video', `${EN.reasonVideo}: VP9`, false], ['no-audio', EN.reasonNoAudio, false]]
        ],
    ]);
    assert.equal(await p.locator('[data-test=np-body] img').count(), 0);
    assert.equal(await p.evaluate(() => window.__pwned), undefined);
    await screenshots(p, 'not-playing');

    await owner(server, 'DELETE', '/api/local/roots', {path: root});
    await scanIdle(server);
    noProblems(p);
});

test('shelf: key, progress, polling and links against a fake TMDB', async () => {
    const p = await mainPage();
    const body = '[data-test=shelf-body]';
    const gets = () => calls(p, 'GET /api/local/shelf');
    const status = () => owner(server, 'GET', '/api/local/shelf');
    const reenter = async () => {
        await visit(p, '#/');
        await visit(p, '#/shelf');
    };
    // No answer asks for another poll, however long the page waits.
    const pollsStopped = async () => {
        const n = gets();
        await advance(30000);
        await realPause(300);
        assert.equal(gets(), n, 'the page polled again');
    };

    // No key: the key form, and no polling.
    await visit(p, '#/shelf');
    await expectAttr(p, body, 'data-state', 'noKey');
    await p.locator('[data-test=key-form]').waitFor();
    assert.equal(gets(), 1);
    await pollsStopped();
    await screenshots(p, 'shelf-no-key');

    // An empty field asks for a key without a call; TMDB refuses a wrong one.
    await p.click('[data-test=key-save]');
    await expectText(p, '[data-test=key-error]', EN.keyEmpty);
    assert.equal(calls(p, 'PUT /api/local/shelf/key'), 0);
    await p.fill('[data-test=key-input]', BAD_KEY);
    await p.click('[data-test=key-save]');
    await expectAttr(p, '[data-test=key-error]', 'data-error', 'bad_key');
    await expectText(p, '[data-test=key-error]', `${EN.keyBadTitle} ${EN.keyBadText}`);
    assert.equal(tmdb.requests.at(-1).url, `/3/configuration?api_key=${BAD_KEY}`);
    await screenshots(p, 'shelf-key-bad');

    // A good key over an empty library.
    await p.fill('[data-test=key-input]', GOOD_KEY);
    await p.click('[data-test=key-save]');
    await expectAttr(p, body, 'data-state', 'ready');
    await expectText(p, '[data-test=key-saved]', new RegExp(`^${EN.keySaved} `));
    await expectText(p, '[data-test=shelf-lead]', EN.shelfEmptyLead);
    await screenshots(p, 'shelf-ready-empty');

    // Checking: TMDB holds its search answers; the page polls while files wait.
    fake.hold = gate();
    fake.hold.close();
    const syllables =
        ['ka', 'lo', 'mi', 'nu', 'pe', 'ri', 'so', 'tu', 'va', 'ze', 'bo', 'da', 'fi', 'gu', 'he'];
    const files = {
        'Titled/Arrival (2016).mp4': 'h264_aac.mp4',
        'Titled/Dark/Season 1/Dark S01E01.mkv': 'h264_aac.mkv',
        'Titled/Dark/Season 1/Dark S01E02.mkv': 'h264_aac.mkv',
    };
    // Films without a year are never searched: they stay unidentified.
    for (let i = 0; i < 205; i++)
        files[`Home/Holiday ${syllables[Math.floor(i / 15)]}${syllables[i % 15]}.mp4`] =
            'h264_aac.mp4';
    const root = mediaFolder('shelf', files);
    await owner(server, 'POST', '/api/local/roots', {path: root});
    await until(
        async () => (await status()).total === 208 && fake.hold &&
            tmdb.requests.some((r) => r.url.startsWith('/3/search/')),
        20000, 'the files to be scanned and searched');
    await reenter();
    await expectAttr(p, body, 'data-state', 'checking');
    await expectText(p, '[data-test=shelf-lead]', EN.shelfCheckingLead);
    await expectText(p, '[data-test=shelf-figure]', / of 208 · /);
    await screenshots(p, 'shelf-checking');
    const polled = gets();
    await advance(5000);
    await until(() => gets() === polled + 1, 5000, 'a poll while checking');
    await expectAttr(p, body, 'data-state', 'checking');

    // Ready: the next poll shows it and is the last.
    fake.hold.open();
    await until(async () => (await status()).pending === 0, 20000, 'identification to finish');
    await advance(5000);
    await expectAttr(p, body, 'data-state', 'ready');
    await expectText(p, '[data-test=shelf-lead]', EN.shelfReadyRest);
    await expectText(p, '[data-test=shelf-figure]', '3 of 208 · 1.4%');
    await pollsStopped();
    await screenshots(p, 'shelf-ready-some');

    // Links: not a TMDB address, a work TMDB does not know, a file that left
    // the library meanwhile, and a good one.
    const row = (i) => `[data-test=miss-row]:nth-child(${i + 1})`;
    const link = async (i, text) => {
        await p.fill(`${row(i)} [data-test=miss-link]`, text);
        await p.click(`${row(i)} [data-test=miss-save]`);
    };
    const asked = tmdb.requests.length;
    await link(0, 'https://example.com/movie/603');
    await expectText(p, `${row(0)} [data-test=miss-error]`, EN.linkBad);
    assert.equal(tmdb.requests.length, asked, 'no TMDB call for a link that is not one');
    await link(1, 'https://www.themoviedb.org/movie/999999');
    await expectText(p, `${row(1)} [data-test=miss-error]`, EN.linkBad);
    assert.equal(new URL(tmdb.requests.at(-1).url, 'http://x').pathname, '/3/movie/999999');
    const goneName = await textOf(p, `${row(2)} [data-test=miss-name]`);
    unlinkSync(join(root, 'Home', `${goneName}.mp4`));
    await owner(server, 'POST', '/api/local/rescan');
    await until(async () => (await status()).total === 207, 20000, 'the file to leave the library');
    await link(2, 'https://www.themoviedb.org/movie/603');
    await expectText(p, `${row(2)} [data-test=miss-error]`, EN.linkGone);
    await link(3, 'https://www.themoviedb.org/ru/movie/603-home-video');
    await expectText(p, `${row(3)} [data-test=miss-got]`, 'Linked: Домашнее видео, 1999');
    assert.equal(await p.locator(`${row(3)} [data-test=miss-form]`).count(), 0);
    await screenshots(p, 'shelf-links');

    // Unidentified files, 20 at a time; the server sent 200 of the 205, and
    // the linked row stays in its place.
    await expectText(p, '[data-test=miss-count]', '205');
    await expectCount(p, '[data-test=miss-row]', 20);
    for (let shown = 40; shown <= 200; shown += 20) {
        await p.click('[data-test=miss-show-more]');
        await expectCount(p, '[data-test=miss-row]', shown);
    }
    assert.equal(await p.locator('[data-test=miss-show-more]').count(), 0);
    await expectText(p, '[data-test=miss-rest]', 'and 5 more');
    await expectText(p, `${row(3)} [data-test=miss-got]`, 'Linked: Домашнее видео, 1999');

    // Every file identified.
    rmSync(join(root, 'Home'), {recursive: true});
    await owner(server, 'POST', '/api/local/rescan');
    await until(async () => (await status()).total === 3, 20000, 'the home videos to leave');
    await reenter();
    await expectText(p, '[data-test=shelf-lead]', EN.shelfReadyLead);
    await expectText(p, '[data-test=shelf-figure]', '3 of 3 · 100%');
    assert.equal(await p.locator('[data-test=miss]').count(), 0);
    await screenshots(p, 'shelf-ready-all');

    // Stalled: TMDB stops answering while a new file waits; polling stops.
    fake.mode = 'down';
    copyFileSync(join(media, 'h264_aac.mp4'), join(root, 'Titled', 'Sicario (2015).mp4'));
    await owner(server, 'POST', '/api/local/rescan');
    await until(async () => (await status()).stalled === true, 20000, 'identification to stall');
    await reenter();
    await expectAttr(p, body, 'data-state', 'stalled');
    await expectText(p, '[data-test=shelf-lead]', EN.shelfStalledLead);
    await expectText(p, '[data-test=shelf-figure]', '3 of 4 · 75%');
    await pollsStopped();
    const stalledGets = gets();
    await p.click('[data-test=shelf-retry]');
    await until(() => gets() === stalledGets + 1, 5000, 'the retry to ask once');
    await expectAttr(p, body, 'data-state', 'stalled');
    await screenshots(p, 'shelf-stalled');

    // The saved key refused: the screen asks for a new one.
    fake.mode = 'refuse';
    await owner(server, 'POST', '/api/local/rescan');
    await until(async () => (await status()).key.refused === true, 20000, 'the key to be refused');
    await reenter();
    await expectAttr(p, body, 'data-state', 'badKey');
    await expectText(p, '[data-test=key-refused]', `${EN.keyRefusedTitle} ${EN.keyRefusedText}`);
    assert.equal(await p.locator('[data-test=shelf-progress]').count(), 0);
    await screenshots(p, 'shelf-key-refused');

    // A working key again: the waiting file is identified.
    fake.mode = 'ok';
    await p.fill('[data-test=key-input]', GOOD_KEY);
    await p.click('[data-test=key-save]');
    await until(async () => (await status()).pending === 0, 20000, 'the new file to be identified');
    if ((await p.getAttribute(body, 'data-state')) === 'checking')
        await advance(5000);
    await expectAttr(p, body, 'data-state', 'ready');
    await expectText(p, '[data-test=shelf-figure]', '4 of 4 · 100%');

    // Removing the key asks first.
    await p.click('[data-test=key-remove]');
    await p.locator('[data-test=key-remove-question]').waitFor();
    assert.equal(
        await p.evaluate(() => document.activeElement.getAttribute('data-test')),
        'key-remove-cancel');
    await screenshots(p, 'shelf-key-remove');
    await p.click('[data-test=key-remove-cancel]');
    await p.locator('[data-test=key-saved]').waitFor();
    assert.equal(calls(p, 'DELETE /api/local/shelf/key'), 0);
    await p.click('[data-test=key-remove]');
    await p.click('[data-test=key-remove-confirm]');
    await expectAttr(p, body, 'data-state', 'noKey');
    assert.equal(calls(p, 'DELETE /api/local/shelf/key'), 1);

    await owner(server, 'DELETE', '/api/local/roots', {path: root});
    await scanIdle(server);
    noProblems(p);
});

// The owner page in Chromium against the real server: the start cards, the
// first password and sign-in, televisions (pairing requests, allowing,
// devices, disconnecting), the approve screen, linking a television by code
// through a fake link service, the language rules, stranger-controlled text,
// and what the page does when its server answers 401, garbage or nothing.
//
// Run: VELTA_BINARY=… VELTA_TEST_MEDIA_DIR=… VELTA_SHOTS_DIR=… \
//      node --test tests/browser/owner_televisions.test.mjs
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {call, fakeService, launchBrowser, openPage, screenshots, startPairing, startServer, unexpectedProblems, until} from './owner_harness.mjs';

const PASSWORD = 'correct horse 42';
// The address the server reports for televisions; the page sends it with a link code.
const PUBLIC_URL = 'http://192.168.1.20:8420';
const PAUSE_MS = 3000;  // the page's pause after a failed call
const LANG_KEY = 'velta-home-lang';

// Console errors Chromium itself logs for a failed fetch; each phase names
// the ones it causes on purpose.
const LOGGED_401 =
    /^console error: Failed to load resource: the server responded with a status of 401 \(Unauthorized\)$/;
const LOGGED_OFFLINE =
    /^console error: Failed to load resource: net::ERR_(CONNECTION_REFUSED|EMPTY_RESPONSE|CONNECTION_RESET|CONNECTION_CLOSED)$/;
const loggedStatus = (status) => new RegExp(
    `^console error: Failed to load resource: the server responded with a status of ${status} `);

// The fake link service answers each code with a fixed status, and the CORS
// preflight the browser sends first (the page's origin is not its own).
const CLAIM_STATUS = {
    GOOD: 200,
    UNKN: 404,
    ADDR: 400,
    MANY: 429,
    FAIL: 503
};
const CORS = {
    'access-control-allow-origin': '*',
    'access-control-allow-methods': 'POST',
    'access-control-allow-headers': 'content-type',
    connection: 'close'  // so that closing the service waits for no idle connection
};

let server;
let browser;
let link;
let page;         // the owner's main tab, in Russian
let STRINGS;      // the string table the server serves
let pendingCode;  // a request left pending for the language test's approve screen

before(async () => {
    link = await fakeService((req) => {
        if (req.method === 'OPTIONS')
            return {status: 200, headers: CORS, body: ''};
        const status = (req.body && CLAIM_STATUS[req.body.code]) || 500;
        return {status, headers: CORS, body: status === 200 ? {ok: true} : {error: 'no'}};
    });
    server = await startServer(
        {vars: {HOME_SERVER_VELTA_URL: link.url, HOME_SERVER_PUBLIC_URL: PUBLIC_URL}});
    browser = await launchBrowser();
    page = await openPage(browser, {languages: ['ru-RU', 'ru']});
});

after(async () => {
    if (browser)
        await browser.close();
    if (server)
        await server.close();
    if (link)
        await link.close();
});

// ---- helpers ----

const sel = (name, extra = '') => `[data-test="${name}"]${extra}`;
const at = (p, name, extra) => p.locator(sel(name, extra)).first();
const shown = (p, name, extra) => at(p, name, extra).waitFor({state: 'visible', timeout: 10000});
const hidden = (p, name, extra) => at(p, name, extra).waitFor({state: 'hidden', timeout: 10000});
const textOf = (p, name, extra) => at(p, name, extra).textContent();
const requestRow = (code) => sel('request-row', `[data-code="${code}"]`);
const allowedRow = (code) => sel('allowed-row', `[data-code="${code}"]`);
const deviceRow = (id) => sel('device-row', `[data-id="${id}"]`);

// A string of the served table with its {name} blanks filled.
function T(lang, key, params = {}) {
    const text = STRINGS[lang][key];
    assert.equal(typeof text, 'string', `${lang}.${key}`);
    return text.replace(
        /\{([a-z]+)\}/g, (blank, name) => (name in params ? String(params[name]) : blank));
}

// Problems recorded since the last check, minus the expected ones; clears the list.
function assertClean(p, allowed = []) {
    const left = unexpectedProblems(p, allowed);
    p.problems.length = 0;
    assert.deepEqual(left, []);
}

// Requests the page sends whose URL passes `test`, with the time each started.
function watchCalls(p, test) {
    const seen = [];
    const onRequest = (req) => {
        const url = new URL(req.url());
        if (test(url, req))
            seen.push({url, at: Date.now(), req});
    };
    p.on('request', onRequest);
    seen.stop = () => p.off('request', onRequest);
    return seen;
}
const isLocal = (name) => (url) => url.pathname === `/api/local/${name}`;

async function go(p, hash) {
    await p.evaluate((h) => {
        location.hash = h;
    }, hash);
}

async function signIn(p) {
    await shown(p, 'boot-login');
    await p.fill(sel('login-password'), PASSWORD);
    await p.click(sel('login-submit'));
    await shown(p, 'shell');
}

function me(token) {
    return call(server.url, 'GET', '/api/v1/me', undefined, {authorization: `Bearer ${token}`});
}

async function meStatus(token) { return (await me(token)).status; }

// The television's token poll once the page has allowed it: its token and device id.
async function pollToken(tv) {
    const r = await tv.token();
    assert.equal(r.status, 200, JSON.stringify(r.data));
    const who = await me(r.data.token);
    assert.equal(who.status, 200);
    return {token: r.data.token, id: who.data.user.id};
}

const approveState = (p) => at(p, 'approve-state').getAttribute('data-state');

async function untilQuiet(ms) { await new Promise((r) => setTimeout(r, ms)); }

// ---- start, account ----

test('start cards, first password, sign-out and sign-in', async () => {
    // A page opened by an address the server does not serve its owner at.
    const foreign = await openPage(browser);
    await foreign.route(
        (url) => url.pathname === '/api/local/state',
        (route) => route.fulfill(
            {status: 403, contentType: 'application/json', body: '{"error":"local_only"}'}));
    await foreign.goto(server.url + '/');
    await shown(foreign, 'boot-foreign');
    assert.equal(await at(foreign, 'retry').isVisible(), false);
    await screenshots(foreign, 'boot-foreign');
    assertClean(foreign, [loggedStatus(403)]);
    await foreign.close();

    const passwordCalls = watchCalls(page, isLocal('password'));
    await page.goto(server.url + '/');
    STRINGS = await page.evaluate(() => import('/ui/strings.js').then((m) => m.STRINGS));
    await shown(page, 'boot-new');
    await screenshots(page, 'new-password');

    const refused = [
        ['seven77', 'seven77', 'errBadPassword'],
        ['x'.repeat(129), 'x'.repeat(129), 'errBadPassword'],
        [PASSWORD, PASSWORD + '!', 'errMismatch'],
    ];
    for (const [first, again, key] of refused) {
        await page.fill(sel('pw-new'), first);
        await page.fill(sel('pw-again'), again);
        await page.click(sel('pw-save'));
        await shown(page, 'pw-new-error');
        assert.equal(await textOf(page, 'pw-new-error'), T('ru', key), first);
    }
    assert.equal(passwordCalls.length, 0, 'refused passwords are never sent');

    await page.fill(sel('pw-new'), PASSWORD);
    await page.fill(sel('pw-again'), PASSWORD);
    await page.click(sel('pw-save'));
    await shown(page, 'shell');
    passwordCalls.stop();
    assert.equal(passwordCalls.length, 1);
    assert.deepEqual(passwordCalls[0].req.postDataJSON(), {password: PASSWORD});
    assert.equal(await at(page, 'pw-new').inputValue(), '');
    assert.equal(await at(page, 'pw-again').inputValue(), '');
    await shown(page, 'tvs-empty');
    await screenshots(page, 'tvs-empty');

    await page.click(sel('logout'));
    await shown(page, 'boot-login');
    await screenshots(page, 'login');
    await page.fill(sel('login-password'), 'not the password');
    await page.click(sel('login-submit'));
    await shown(page, 'login-error');
    assert.equal(await textOf(page, 'login-error'), T('ru', 'errWrongPassword'));
    await signIn(page);
    assert.equal(await at(page, 'login-password').inputValue(), '');
    assertClean(page, [LOGGED_401]);
});

// ---- televisions ----

test('a television pairs, is allowed, shows in devices and is disconnected', async () => {
    const living = await startPairing(server.url, 'Living room');
    const row = requestRow(living.userCode);
    await page.locator(row).waitFor();
    assert.equal(
        await page.locator(`${row} ${sel('request-label')}`).textContent(),
        T('ru', 'tvAsks', {label: 'Living room'}));
    assert.equal(await page.locator(`${row} .kiln-code`).textContent(), living.userCode);
    assert.equal(await textOf(page, 'tvs-badge'), '1');
    assert.equal(await at(page, 'tvs-empty').isVisible(), false);

    await page.click(`${row} ${sel('allow')}`);
    await page.locator(allowedRow(living.userCode)).waitFor();
    await hidden(page, 'tvs-badge');
    const a = await pollToken(living);
    await page.locator(deviceRow(a.id)).waitFor();
    await page.locator(allowedRow(living.userCode)).waitFor({state: 'detached'});
    assert.equal(
        await page.locator(`${deviceRow(a.id)} ${sel('device-name')}`).textContent(),
        'Living room');

    // One of each row kind at once: a pending request, an allowed one, a device.
    const bedroom = await startPairing(server.url, 'Bedroom');
    const unnamed = await startPairing(server.url);
    await page.locator(requestRow(bedroom.userCode)).waitFor();
    await page.locator(requestRow(unnamed.userCode)).waitFor();
    assert.equal(await textOf(page, 'tvs-badge'), '2');
    assert.equal(
        await page.locator(`${requestRow(unnamed.userCode)} ${sel('request-label')}`).textContent(),
        T('ru', 'tvAsks', {label: T('ru', 'tvDefault')}));
    await page.click(`${requestRow(bedroom.userCode)} ${sel('allow')}`);
    await page.locator(allowedRow(bedroom.userCode)).waitFor();
    assert.equal(await textOf(page, 'tvs-badge'), '1');
    assert.equal(await textOf(page, 'pending-count'), '2');
    await screenshots(page, 'tvs-lists');
    const b = await pollToken(bedroom);
    await page.locator(deviceRow(b.id)).waitFor();
    await page.locator(allowedRow(bedroom.userCode)).waitFor({state: 'detached'});
    assert.equal(await textOf(page, 'devices-count'), '2');

    // Disconnect asks inline with the focus on keep; keep leaves the device.
    const rowA = deviceRow(a.id);
    await page.click(`${rowA} ${sel('disconnect')}`);
    await page.locator(`${rowA} ${sel('disconnect-question')}`).waitFor();
    assert.equal(
        await page.evaluate(() => document.activeElement.getAttribute('data-test')),
        'disconnect-keep');
    await screenshots(page, 'tvs-disconnect-ask');
    await page.keyboard.press('Enter');
    await page.locator(`${rowA} ${sel('disconnect-question')}`).waitFor({state: 'detached'});
    assert.equal(await meStatus(a.token), 200);

    await page.click(`${rowA} ${sel('disconnect')}`);
    await page.click(`${rowA} ${sel('disconnect-confirm')}`);
    await page.locator(rowA).waitFor({state: 'detached'});
    assert.equal(await textOf(page, 'devices-count'), '1');
    assert.equal(await meStatus(a.token), 401);
    assert.equal(await meStatus(b.token), 200);
    assertClean(page);
});

test('approve screen: found and allowed, searching, unknown code, no code', async () => {
    const kitchen = await startPairing(server.url, 'Kitchen');
    await page.locator(requestRow(kitchen.userCode)).waitFor();
    await go(page, `#/approve?code=${kitchen.userCode.toLowerCase()}`);
    await shown(page, 'screen-approve');
    assert.equal(await approveState(page), 'found');
    assert.equal(await textOf(page, 'approve-lead'), T('ru', 'approveLead', {label: 'Kitchen'}));
    assert.equal(await textOf(page, 'approve-code'), kitchen.userCode);
    await screenshots(page, 'approve-found');
    await page.click(sel('approve-allow'));
    await until(async () => (await approveState(page)) === 'done', 5000, 'done');
    await screenshots(page, 'approve-done');
    await pollToken(kitchen);

    // A second tab opened by the link, while its first list has not arrived.
    const tab = await openPage(browser, {languages: ['ru']});
    let release;
    const held = new Promise((r) => {
        release = r;
    });
    await tab.route(isLocal('requests'), async (route) => {
        await held;
        await route.continue();
    });
    await tab.goto(`${server.url}/#/approve?code=${encodeURIComponent(kitchen.userCode)}`);
    await shown(tab, 'screen-approve');
    assert.equal(await approveState(tab), 'searching');
    await screenshots(tab, 'approve-searching');
    release();
    await until(async () => (await approveState(tab)) === 'gone', 5000, 'gone');
    await tab.unrouteAll({behavior: 'ignoreErrors'});
    assertClean(tab);
    await tab.close();

    await go(page, '#/approve?code=zzzz-zzz9');
    await until(async () => (await approveState(page)) === 'gone', 5000, 'gone');
    await screenshots(page, 'approve-gone');

    for (const hash of ['#/approve', '#/approve?code=', '#/approve?code=-']) {
        await go(page, '#/folders');
        await go(page, hash);
        await shown(page, 'screen-tvs');
        assert.equal(await at(page, 'screen-approve').isVisible(), false, hash);
    }
    assertClean(page);
});

// ---- link by code ----

test('link a television by its code through the link service', async () => {
    const claims = () => link.requests.filter((r) => r.method === 'POST');
    const addressCalls = watchCalls(page, isLocal('address'));
    const host = '127.0.0.1';
    const submit = async (typed) => {
        await page.fill(sel('link-code'), typed);
        await page.click(sel('link-submit'));
    };

    const answers = [
        ['unkn', 'claimUnknown'],
        ['ad-dr', 'claimBadAddress'],
        ['MANY', 'claimTooMany'],
        ['FAIL', 'claimFailed'],
    ];
    for (const [typed, key] of answers) {
        const before = claims().length;
        await submit(typed);
        await until(
            async () => (await textOf(page, 'link-error')) === T('ru', key, {host}), 5000, key);
        assert.equal(claims().length, before + 1, typed);
    }
    const sent = claims().at(-1);
    assert.equal(sent.url, '/api/v1/server-link/claim');
    assert.deepEqual(sent.body, {code: 'FAIL', address: PUBLIC_URL});
    assert.equal(sent.headers.origin, server.url);
    assert.equal(sent.headers.cookie, undefined);
    assert.equal(sent.headers.referer, undefined);
    assert.ok(link.requests.some((r) => r.method === 'OPTIONS'), 'the browser asked the preflight');

    // 200: the waiting card with the typed code until a television starts pairing.
    await submit('go od');
    await shown(page, 'link-sent');
    assert.equal(await textOf(page, 'link-sent-title'), T('ru', 'sentTitle', {code: 'GOOD'}));
    assert.equal(await at(page, 'link-card').isVisible(), false);
    assert.equal(await at(page, 'link-code').inputValue(), '');
    await screenshots(page, 'link-waiting');
    const hallway = await startPairing(server.url, 'Hallway');
    await page.locator(requestRow(hallway.userCode)).waitFor();
    await shown(page, 'link-card');
    assert.equal(await at(page, 'link-sent').isVisible(), false);

    // Refused before any call: a code of the wrong shape, and no address for televisions.
    const beforeShape = claims().length;
    const addressesBefore = addressCalls.length;
    await submit('ABCDE');
    await shown(page, 'link-error');
    assert.equal(await textOf(page, 'link-error'), T('ru', 'claimBadShape'));
    assert.equal(addressCalls.length, addressesBefore);
    const address = isLocal('address');
    await page.route(address, (route) => route.fulfill({
        status: 200,
        contentType: 'application/json',
        body: JSON.stringify({address: '', velta: link.url})
    }));
    await submit('GOOD');
    await until(
        async () => (await textOf(page, 'link-error')) === T('ru', 'claimNoAddress'), 5000,
        'claimNoAddress');
    await page.unroute(address);
    assert.equal(claims().length, beforeShape);

    // A sent code waits for its television 90 s at most.
    const clocked = await openPage(browser, {languages: ['ru']});
    await clocked.clock.install();
    await clocked.goto(server.url + '/');
    await shown(clocked, 'shell');
    await clocked.fill(sel('link-code'), 'GOOD');
    await clocked.click(sel('link-submit'));
    await shown(clocked, 'link-sent');
    await clocked.clock.fastForward(89000);
    assert.equal(await at(clocked, 'link-sent').isVisible(), true);
    await clocked.clock.fastForward(2000);
    await shown(clocked, 'link-card');
    assertClean(clocked);
    await clocked.close();

    // Nobody listens at the link service's address any more.
    await link.close();
    await submit('GOOD');
    await until(
        async () => (await textOf(page, 'link-error')) === T('ru', 'claimNetwork', {host}), 5000,
        'claimNetwork');
    addressCalls.stop();
    assertClean(page, [
        loggedStatus(404), loggedStatus(400), loggedStatus(429), loggedStatus(503), LOGGED_OFFLINE
    ]);
    pendingCode = hallway.userCode;
});

// ---- language ----

test('language: browser list, saved choice and the switcher', async () => {
    const cases = [
        [['be-BY', 'en-US'], null, 'ru'],
        [['de-DE', 'uk'], null, 'uk'],
        [['de-DE', 'fr'], null, 'ru'],
        [['en-US'], 'xx', 'en'],
        [['en-US'], 'uk', 'uk'],
    ];
    let last = null;
    for (const [languages, saved, want] of cases) {
        if (last)
            await last.close();
        const p = await openPage(browser, {languages});
        await p.addInitScript(([k, v]) => {
            if (v === null)
                localStorage.removeItem(k);
            else
                localStorage.setItem(k, v);
        }, [LANG_KEY, saved]);
        await p.goto(`${server.url}/#/approve?code=${pendingCode}`);
        await shown(p, 'approve-lead');
        const got = await p.evaluate(() => [document.documentElement.lang, document.title]);
        assert.deepEqual(got, [want, T(want, 'pageTitle')], JSON.stringify([languages, saved]));
        assertClean(p);
        last = p;
    }

    // The last tab shows Ukrainian by its saved choice; switch to English.
    await last.evaluate((k) => localStorage.removeItem(k), LANG_KEY);
    await last.click(sel('lang-en'));
    assert.equal(await last.evaluate(() => document.title), 'Own server');
    assert.equal(
        await textOf(last, 'approve-lead'), 'Hallway asks for access to the films on this server.');
    assert.equal(await last.evaluate((k) => localStorage.getItem(k), LANG_KEY), 'en');
    assert.equal(await last.getAttribute(sel('lang-en'), 'aria-pressed'), 'true');
    await last.close();

    // A fresh tab with a Russian browser now opens in the saved English.
    const p = await openPage(browser, {languages: ['ru']});
    await p.goto(server.url + '/');
    await shown(p, 'shell');
    assert.equal(await p.evaluate(() => document.title), 'Own server');
    assert.equal(await p.locator(`${sel('tab-tvs')} [data-t]`).textContent(), T('en', 'tabTvs'));
    await p.click(sel('lang-ru'));
    assert.equal(await p.locator(`${sel('tab-tvs')} [data-t]`).textContent(), T('ru', 'tabTvs'));
    await p.evaluate((k) => localStorage.removeItem(k), LANG_KEY);
    assertClean(p);
    await p.close();
});

// ---- text strangers control ----

test('a device label holding markup is shown as text everywhere', async () => {
    const LABEL = '<img src=x onerror="window.__pwned=1">';
    const noMarkup = () => page.evaluate(
        () =>
            [document.querySelectorAll('.screens img, img[src="x"]').length,
             typeof window.__pwned]);
    const tv = await startPairing(server.url, LABEL);
    await go(page, '#/');
    const row = requestRow(tv.userCode);
    await page.locator(row).waitFor();
    assert.equal(
        await page.locator(`${row} ${sel('request-label')}`).textContent(),
        T('ru', 'tvAsks', {label: LABEL}));
    assert.deepEqual(await noMarkup(), [0, 'undefined']);

    await go(page, `#/approve?code=${tv.userCode}`);
    await shown(page, 'approve-lead');
    assert.equal(await textOf(page, 'approve-lead'), T('ru', 'approveLead', {label: LABEL}));
    assert.deepEqual(await noMarkup(), [0, 'undefined']);
    await page.click(sel('approve-allow'));
    await until(async () => (await approveState(page)) === 'done', 5000, 'done');
    const device = await pollToken(tv);

    await go(page, '#/');
    await page.locator(deviceRow(device.id)).waitFor();
    assert.equal(
        await page.locator(`${deviceRow(device.id)} ${sel('device-name')}`).textContent(), LABEL);
    assert.deepEqual(await noMarkup(), [0, 'undefined']);
    assertClean(page);
});

// ---- bad input ----

test('a 401 returns to sign-in and no loop keeps calling', async () => {
    // A second tab by the name localhost has a cookie jar of its own, so the
    // two ways of losing the session run side by side.
    const other = await openPage(browser, {languages: ['ru']});
    await other.goto(server.url.replace('127.0.0.1', 'localhost') + '/');
    await signIn(other);
    const ways = [
        [
            page, 'signed out from another client',
            async () => {
                const [cookie] = await browser.context.cookies(server.url + '/api/local/');
                const r = await call(
                    server.url, 'POST', '/api/local/logout', undefined,
                    {cookie: `${cookie.name}=${cookie.value}`});
                assert.equal(r.status, 200);
            }
        ],
        [
            other, 'session cookie cleared',
            () => browser.context.clearCookies({domain: 'localhost'})
        ],
    ];
    await Promise.all(ways.map(async ([p, what, lose]) => {
        await shown(p, 'shell');
        await lose();
        // A new pairing request ends the held requests call; the next call gets the 401.
        await startPairing(server.url, what);
        await shown(p, 'boot-login');
        const calls = watchCalls(p, (url) => url.pathname.startsWith('/api/local/'));
        await untilQuiet(PAUSE_MS + 300);
        calls.stop();
        assert.deepEqual(calls.map((c) => c.url.pathname), [], what);
    }));
    await signIn(page);
    assertClean(page, [LOGGED_401]);
    assertClean(other, [LOGGED_401]);
    await other.close();
});

test('requests answered with garbage pause before the next call', async () => {
    const bodies = ['<html><body>Bad gateway</body></html>', '{"requests":[{"userCode":"AB'];
    await Promise.all(bodies.map(async (body) => {
        const p = await openPage(browser, {languages: ['ru']});
        const calls = watchCalls(p, isLocal('requests'));
        let spoiled = false;
        await p.route(isLocal('requests'), (route) => {
            // The first held call (the one with a wait) gets the garbage.
            if (!spoiled && new URL(route.request().url()).searchParams.has('wait')) {
                spoiled = true;
                return route.fulfill({status: 200, contentType: 'application/json', body});
            }
            return route.continue();
        });
        await p.goto(server.url + '/');
        await shown(p, 'shell');
        await until(() => calls.length >= 3, PAUSE_MS + 5000, 'the call after the pause');
        const [first, garbage, next] = calls;
        assert.equal(first.url.searchParams.has('wait'), false);
        assert.ok(
            next.at - garbage.at >= PAUSE_MS - 100, `retried after ${next.at - garbage.at} ms`);
        assert.equal(next.url.searchParams.get('seen'), garbage.url.searchParams.get('seen'));
        assert.equal(await at(p, 'shell').isVisible(), true);
        calls.stop();
        await p.unrouteAll({behavior: 'ignoreErrors'});
        assertClean(p);
        await p.close();
    }));
});

test('a hidden tab aborts its held call and the loop starts again when shown', async () => {
    // Reload so that the held call in flight is one this test has seen start.
    let calls = watchCalls(page, isLocal('requests'));
    await page.reload();
    await shown(page, 'shell');
    await until(() => calls.some((c) => c.url.searchParams.has('wait')), 5000, 'a held call');
    calls.stop();
    calls = watchCalls(page, isLocal('requests'));
    const aborted = [];
    const onFailed = (req) => {
        if (new URL(req.url()).pathname === '/api/local/requests')
            aborted.push(req.failure().errorText);
    };
    page.on('requestfailed', onFailed);
    const setHidden = (on) => page.evaluate((h) => {
        Object.defineProperty(document, 'hidden', {configurable: true, get: () => h});
        Object.defineProperty(
            document, 'visibilityState',
            {configurable: true, get: () => (h ? 'hidden' : 'visible')});
        document.dispatchEvent(new Event('visibilitychange'));
    }, on);

    await setHidden(true);
    await until(() => aborted.length === 1, 5000, 'the held call aborted');
    assert.match(aborted[0], /ERR_ABORTED/);
    await untilQuiet(1000);
    assert.equal(calls.length, 0, 'a hidden tab calls nothing');

    await setHidden(false);
    await until(() => calls.length >= 2, 5000, 'the loop again');
    await untilQuiet(300);
    calls.stop();
    assert.deepEqual(
        calls.map((c) => c.url.searchParams.has('wait')), [false, true],
        'one loop, from its first call');
    page.off('requestfailed', onFailed);
    assertClean(page);
});

test('the server going away shows the offline card and the page comes back by itself', async () => {
    await shown(page, 'shell');
    const asked = watchCalls(page, isLocal('state'));
    await server.stop();
    await shown(page, 'boot-offline');
    assert.equal(await at(page, 'shell').isVisible(), false);
    await screenshots(page, 'boot-offline');
    // Down for longer than one pause: the card stays through a failed retry.
    await until(() => asked.length >= 1, PAUSE_MS + 2000, 'a retry while down');
    await untilQuiet(200);
    assert.equal(await at(page, 'boot-offline').isVisible(), true);
    await server.restart();
    await shown(page, 'shell');
    await shown(page, 'devices');
    asked.stop();
    assert.ok(asked.length >= 2, `asked ${asked.length} times`);
    assertClean(page, [LOGGED_OFFLINE]);
});

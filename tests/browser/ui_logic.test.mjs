// Owner page logic under plain node: languages, texts, times, routes, codes,
// shelf view, error keys, server calls with a stubbed fetch, and the ES2019
// syntax limit of every ui/*.js file.
//
// Run: node --test tests/browser/ui_logic.test.mjs  (after npm ci in tests/browser)

import * as acorn from 'acorn';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {test} from 'node:test';
import {fileURLToPath, pathToFileURL} from 'node:url';

// Local time with a daylight-saving change on 2024-03-10, so day counting is
// checked across a 23-hour day. Set before any Date is made.
process.env.TZ = 'America/New_York';

const UI = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../ui');

// The page's modules are plain .js files; node needs a "type": "module"
// package to load them, so load copies from a temporary folder.
const copy = fs.mkdtempSync(path.join(os.tmpdir(), 'ui-logic-'));
for (const name of ['state.js', 'logic.js', 'server.js', 'strings.js']) {
    fs.copyFileSync(path.join(UI, name), path.join(copy, name));
}
fs.writeFileSync(path.join(copy, 'package.json'), '{"type":"module"}');
process.on('exit', () => fs.rmSync(copy, {recursive: true, force: true}));

const load = (name) => import(pathToFileURL(path.join(copy, name)).href);
const state = await load('state.js');
const logic = await load('logic.js');
const server = await load('server.js');
const {STRINGS} = await load('strings.js');
const {S} = state;

function inLang(lang, fn) {
    const before = S.lang;
    S.lang = lang;
    try {
        return fn();
    } finally {
        S.lang = before;
    }
}

test('language choice: saved valid choice, then browser list, then Russian', () => {
    const rows = [
        [null, ['be-BY', 'en-US'], 'ru'], [null, ['de-DE', 'uk'], 'uk'], [null, ['EN-gb'], 'en'],
        [null, ['uk-UA', 'ru'], 'uk'], [null, ['de', 'fr'], 'ru'], [null, [], 'ru'],
        ['en', ['uk'], 'en'], ['uk', ['be'], 'uk'], ['de', ['uk'], 'uk'], ['EN', ['uk'], 'uk'],
        ['', ['en-US'], 'en']
    ];
    for (const [saved, langs, want] of rows) {
        assert.equal(state.pickLang(saved, langs), want, JSON.stringify([saved, langs]));
    }
});

test('language choice reads localStorage and navigator when present; setLang saves', () => {
    const store = new Map([['velta-home-lang', 'xx']]);
    const storage = {
        getItem: (k) => (store.has(k) ? store.get(k) : null),
        setItem: (k, v) => store.set(k, String(v))
    };
    const saved = {
        localStorage: Object.getOwnPropertyDescriptor(globalThis, 'localStorage'),
        navigator: Object.getOwnPropertyDescriptor(globalThis, 'navigator')
    };
    Object.defineProperty(
        globalThis, 'localStorage', {value: storage, configurable: true, writable: true});
    Object.defineProperty(
        globalThis, 'navigator',
        {value: {languages: ['de-DE', 'uk']}, configurable: true, writable: true});
    const lang = S.lang;
    try {
        assert.equal(state.detectLang(), 'uk');
        S.sig.devices = 'old';
        assert.equal(state.setLang('en'), true);
        assert.equal(store.get('velta-home-lang'), 'en');
        assert.deepEqual(S.sig, {});
        assert.equal(state.detectLang(), 'en');
        assert.equal(state.setLang('de'), false);
        assert.equal(S.lang, 'en');
        storage.getItem = () => {
            throw new Error('storage disabled');
        };
        assert.equal(state.detectLang(), 'uk');
    } finally {
        for (const [name, d] of Object.entries(saved)) {
            if (d)
                Object.defineProperty(globalThis, name, d);
            else
                delete globalThis[name];
        }
        S.lang = lang;
    }
});

test('plural forms for Russian, Ukrainian and English', () => {
    const want = {
        ru: [
            '1 день назад', '2 дня назад', '5 дней назад', '11 дней назад', '12 дней назад',
            '21 день назад', '22 дня назад', '25 дней назад', '111 дней назад'
        ],
        uk: [
            '1 день тому', '2 дні тому', '5 днів тому', '11 днів тому', '12 днів тому',
            '21 день тому', '22 дні тому', '25 днів тому', '111 днів тому'
        ],
        en: [
            '1 day ago', '2 days ago', '5 days ago', '11 days ago', '12 days ago', '21 days ago',
            '22 days ago', '25 days ago', '111 days ago'
        ]
    };
    const ns = [1, 2, 5, 11, 12, 21, 22, 25, 111];
    for (const lang of Object.keys(want)) {
        inLang(
            lang,
            () => assert.deepEqual(ns.map((n) => logic.t('whenDays', {n})), want[lang], lang));
    }
    const forms = [0, 1, 3, 14, 104, 1001].map((n) => logic.pluralForm('ru', n));
    assert.deepEqual(forms, ['many', 'one', 'few', 'many', 'few', 'one']);
    assert.deepEqual([0, 1, 2].map((n) => logic.pluralForm('en', n)), ['other', 'one', 'other']);
});

test('blanks are replaced literally; missing keys fall back to Russian, then to the key', () => {
    inLang('en', () => {
        assert.equal(logic.t('scanStatus', {n: '$&'}), 'Looking for new files… found $&');
        assert.equal(
            logic.t('approveLead', {label: '$1 {code} $\''}),
            '$1 {code} $\' asks for access to the films on this server.');
        assert.equal(logic.t('tvAsks'), '{label} asks for access');
        assert.equal(logic.t('no-such-key', {n: 2}), 'no-such-key');
    });
    STRINGS.ru.onlyInRussian = 'только по-русски {n}';
    try {
        inLang('en', () => assert.equal(logic.t('onlyInRussian', {n: 3}), 'только по-русски 3'));
        inLang('xx', () => assert.equal(logic.t('pageTitle'), 'Свой сервер'));
    } finally {
        delete STRINGS.ru.onlyInRussian;
    }
});

test('the English examples read exactly', () => {
    inLang('en', () => {
        assert.equal(logic.t('pageTitle'), 'Own server');
        assert.equal(logic.t('brandSmall'), 'velta');
        assert.equal(
            logic.t('errSetFromHome'),
            'The first password can only be chosen from your home network. Open this page on a phone or computer connected to your Wi-Fi.');
        assert.equal(logic.t('scanStatus', {n: 150}), 'Looking for new files… found 150');
        assert.equal(
            logic.t('approveLead', {label: 'Living room'}),
            'Living room asks for access to the films on this server.');
    });
});

const KEYS = [
    'pageTitle',
    'brandSmall',
    'brandName',
    'langLabel',
    'loading',
    'offlineTitle',
    'offlineText',
    'retry',
    'foreignTitle',
    'foreignText',
    'pwNewTitle',
    'pwNewText',
    'pwLabel',
    'pwShow',
    'pwHide',
    'pwPlaceholder',
    'pwAgain',
    'pwSave',
    'loginTitle',
    'loginText',
    'loginBtn',
    'loginForgot',
    'errWrongPassword',
    'errTooMany',
    'errBadPassword',
    'errMismatch',
    'errSetFromHome',
    'errPasswordSet',
    'errNetwork',
    'errGeneric',
    'navLabel',
    'tabTvs',
    'tabFolders',
    'tabNotPlaying',
    'tabShelf',
    'logout',
    'tvsTitle',
    'tvsLead',
    'pendingTitle',
    'tvAsks',
    'tvDefault',
    'reqSub',
    'allow',
    'allowed',
    'allowedSub',
    'connectTitle',
    'connectLead',
    'connectField',
    'connectBtn',
    'connectBusy',
    'sentTitle',
    'sentText',
    'sentOther',
    'claimBadShape',
    'claimUnknown',
    'claimTooMany',
    'claimNetwork',
    'claimBadAddress',
    'claimNoAddress',
    'claimFailed',
    'devicesTitle',
    'deviceLast',
    'deviceNever',
    'disconnect',
    'disconnectAsk',
    'keep',
    'emptyTitle',
    'emptyStep1',
    'emptyStep2',
    'emptyStep3',
    'whenToday',
    'whenYesterday',
    'whenDays',
    'whenDate',
    'foldersTitle',
    'foldersLead',
    'folderLibrary',
    'folderRest',
    'foldersNone',
    'filmsWord',
    'episodesWord',
    'scanned',
    'scannedNever',
    'rescan',
    'scanning',
    'scanStatus',
    'folderUnreadable',
    'rootsTitle',
    'rootsLead',
    'rootPathLabel',
    'rootPathPlaceholder',
    'rootAddBtn',
    'rootAddingBtn',
    'rootRemove',
    'rootsStaticNote',
    'rootErrEmpty',
    'rootErrInvalid',
    'rootErrNotFound',
    'rootErrNotDir',
    'rootErrNotReadable',
    'rootErrExists',
    'rootErrStatic',
    'npTitle',
    'npLead',
    'npNote',
    'npNoteText',
    'npFiles',
    'npNone',
    'npMore',
    'reasonContainer',
    'reasonVideo',
    'reasonAudio',
    'reasonNoAudio',
    'reasonUnreadable',
    'unreadableHint',
    'shelfTitle',
    'shelfLead',
    'shelfRowName',
    'keyTitle',
    'keyLead',
    'keyLeadReplace',
    'keyField',
    'keyPlaceholder',
    'keyHow',
    'keySave',
    'keyRetry',
    'keyBusy',
    'keyCancel',
    'keyHint',
    'keyEmpty',
    'keyBadTitle',
    'keyBadText',
    'keyRefusedTitle',
    'keyRefusedText',
    'tmdbUnreachable',
    'keySaved',
    'keyReplace',
    'keyRemove',
    'keyRemoveTitle',
    'keyRemoveAsk',
    'shelfChecking',
    'shelfOf',
    'shelfKnown',
    'shelfCheckingLead',
    'shelfReadyLead',
    'shelfReadyRest',
    'shelfNoneLead',
    'shelfStalledLead',
    'shelfEmptyLead',
    'missTitle',
    'missSub',
    'missFilm',
    'missSeries',
    'missPlaceholder',
    'missSave',
    'missSeriesLine',
    'missGot',
    'missGotYear',
    'missGotNoYear',
    'missGotPlain',
    'missShowMore',
    'missRest',
    'linkBad',
    'linkGone',
    'linkNoKey',
    'approveTitle',
    'approveLead',
    'approveHint',
    'approveAll',
    'approveSearching',
    'approveGoneTitle',
    'approveGoneText',
    'approveDoneTitle',
    'approveDoneText'
];

test(
    'every language has the same 174 keys in order, plural sets of the right shape, the same blanks',
    () => {
        assert.equal(KEYS.length, 174);
        assert.deepEqual(Object.keys(STRINGS), ['ru', 'uk', 'en']);
        const blanks = (v) => {
            const texts = typeof v === 'string' ? [v] : Object.values(v);
            return [...new Set(texts.flatMap((s) => s.match(/\{[a-z]+\}/g) || []))].sort();
        };
        for (const lang of ['ru', 'uk', 'en']) {
            const table = STRINGS[lang];
            assert.deepEqual(Object.keys(table), KEYS, lang);
            for (const key of KEYS) {
                const v = table[key];
                if (typeof v === 'string') {
                    assert.ok(v.length > 0, `${lang}.${key} empty`);
                } else {
                    assert.deepEqual(
                        Object.keys(v), lang === 'en' ? ['one', 'other'] : ['one', 'few', 'many'],
                        `${lang}.${key}`);
                    for (const form of Object.values(v))
                        assert.match(form, /\{n\}/, `${lang}.${key}`);
                }
                assert.deepEqual(blanks(v), blanks(STRINGS.ru[key]), `${lang}.${key} blanks`);
            }
        }
    });

test('whenOf: today, yesterday, days below a week, then a date, in local time', () => {
    const at = (y, mo, d, h, mi) => new Date(y, mo - 1, d, h, mi).getTime();
    const now = at(2024, 3, 11, 0, 30);  // the day after the 23-hour day
    const rows = [
        [at(2024, 3, 11, 0, 5), 'today at 00:05', 'сегодня в 00:05', 'сьогодні о 00:05'],
        [at(2024, 3, 11, 9, 0), 'today at 09:00', 'сегодня в 09:00', 'сьогодні о 09:00'],
        [at(2024, 3, 10, 0, 30), 'yesterday at 00:30', 'вчера в 00:30', 'учора о 00:30'],
        [at(2024, 3, 9, 23, 59), '2 days ago', '2 дня назад', '2 дні тому'],
        [at(2024, 3, 6, 12, 0), '5 days ago', '5 дней назад', '5 днів тому'],
        [at(2024, 3, 5, 0, 0), '6 days ago', '6 дней назад', '6 днів тому'],
        [at(2024, 3, 4, 23, 59), '2024-03-04', '04.03.2024', '04.03.2024'],
        [at(2023, 12, 25, 8, 0), '2023-12-25', '25.12.2023', '25.12.2023'],
        [null, 'Hasn’t connected yet', 'Ещё не подключался', 'Ще не під’єднувався']
    ];
    for (const [ms, en, ru, uk] of rows) {
        assert.equal(inLang('en', () => logic.whenOf(ms, now)), en, String(ms));
        assert.equal(inLang('ru', () => logic.whenOf(ms, now)), ru, String(ms));
        assert.equal(inLang('uk', () => logic.whenOf(ms, now)), uk, String(ms));
    }
    assert.equal(
        inLang('en', () => logic.whenOf(undefined, now, 'scannedNever')), 'Not scanned yet');
    const newYear = at(2025, 1, 2, 10, 0);
    assert.equal(inLang('en', () => logic.whenOf(at(2024, 12, 31, 22, 0), newYear)), '2 days ago');
    assert.equal(
        inLang('en', () => logic.whenOf(at(2025, 1, 1, 22, 0), newYear)), 'yesterday at 22:00');
});

test('parseRoute', () => {
    const rows = [
        ['', {name: 'tvs'}], ['#', {name: 'tvs'}], ['#/', {name: 'tvs'}],
        ['#/folders', {name: 'folders'}], ['#/folders/', {name: 'folders'}],
        ['#/not-playing', {name: 'not-playing'}], ['#/shelf', {name: 'shelf'}],
        ['#/shelf?x=1', {name: 'shelf'}],
        ['#/approve?code=abcd-efgh', {name: 'approve', code: 'ABCD-EFGH'}],
        ['#/approve?code=ABCD%2DEFGH', {name: 'approve', code: 'ABCD-EFGH'}],
        ['#/approve?x=1&code=abcd+efgh', {name: 'approve', code: 'ABCD-EFGH'}],
        ['#/approve?code=%E0%A4%A', {name: 'approve', code: 'E0A4-A'}],
        ['#/approve', {name: 'tvs'}], ['#/approve?code=', {name: 'tvs'}],
        ['#/approve?code=--', {name: 'tvs'}], ['#/devices', {name: 'tvs'}],
        ['#/Folders', {name: 'tvs'}], ['#/../shelf', {name: 'tvs'}]
    ];
    for (const [hash, want] of rows)
        assert.deepEqual(logic.parseRoute(hash), want, hash);
});

test('normalizeLinkCode: four letters or digits are valid; eight become ABCD-EFGH', () => {
    const rows = [
        ['ab12', {code: 'AB12', valid: true, pairing: false}],
        [' a-b 1_2 ', {code: 'AB12', valid: true, pairing: false}],
        ['abc', {code: 'ABC', valid: false, pairing: false}],
        ['abcde', {code: 'ABCDE', valid: false, pairing: false}],
        ['abcdefgh', {code: 'ABCD-EFGH', valid: false, pairing: true}],
        ['abcd-efgh', {code: 'ABCD-EFGH', valid: false, pairing: true}],
        ['ёжик', {code: '', valid: false, pairing: false}],
        ['', {code: '', valid: false, pairing: false}],
        [null, {code: '', valid: false, pairing: false}]
    ];
    for (const [text, want] of rows)
        assert.deepEqual(logic.normalizeLinkCode(text), want, String(text));
    assert.equal(logic.normalizeUserCode('abcd efgh'), 'ABCD-EFGH');
    assert.equal(logic.normalizeUserCode('ab-cd'), 'ABCD');
});

test('shelfView', () => {
    const key = {set: true, checkedAt: 1, refused: undefined};
    const st = (o) => Object.assign(
        {key, identified: 0, total: 0, pending: 0, stalled: false, stalledAt: null}, o);
    const rows = [
        [null, {state: 'loading', poll: false}],
        [
            st({key: {set: false, checkedAt: null}, total: 5, pending: 5}),
            {state: 'noKey', poll: false}
        ],
        [
            st({key: {set: true, checkedAt: null, refused: true}, total: 5, pending: 5}),
            {state: 'badKey', poll: false}
        ],
        [
            st({identified: 2, total: 8, pending: 5, stalled: true, stalledAt: 77}), {
                state: 'stalled',
                identified: 2,
                total: 8,
                pending: 5,
                done: 3,
                percent: 37.5,
                lead: 'shelfStalledLead',
                stalledAt: 77,
                poll: false
            }
        ],
        [
            st({identified: 1, total: 3, pending: 1}), {
                state: 'checking',
                identified: 1,
                total: 3,
                pending: 1,
                done: 2,
                percent: 66.7,
                lead: 'shelfCheckingLead',
                poll: true
            }
        ],
        [
            st({}), {
                state: 'ready',
                identified: 0,
                total: 0,
                pending: 0,
                done: 0,
                percent: 0,
                lead: 'shelfEmptyLead',
                poll: false
            }
        ],
        [
            st({total: 4}), {
                state: 'ready',
                identified: 0,
                total: 4,
                pending: 0,
                done: 4,
                percent: 0,
                lead: 'shelfNoneLead',
                poll: false
            }
        ],
        [
            st({identified: 2, total: 3, stalled: true}), {
                state: 'ready',
                identified: 2,
                total: 3,
                pending: 0,
                done: 3,
                percent: 66.7,
                lead: 'shelfReadyRest',
                poll: false
            }
        ],
        [
            st({identified: 1, total: 7}), {
                state: 'ready',
                identified: 1,
                total: 7,
                pending: 0,
                done: 7,
                percent: 14.3,
                lead: 'shelfReadyRest',
                poll: false
            }
        ],
        [
            st({identified: 9, total: 9}), {
                state: 'ready',
                identified: 9,
                total: 9,
                pending: 0,
                done: 9,
                percent: 100,
                lead: 'shelfReadyLead',
                poll: false
            }
        ]
    ];
    for (const [status, want] of rows) {
        const got = logic.shelfView(status);
        assert.deepEqual(Object.assign({}, got), want, JSON.stringify(status));
    }
    assert.equal(inLang('ru', () => logic.formatPercent(66.7)), '66,7%');
    assert.equal(inLang('en', () => logic.formatPercent(66.7)), '66.7%');
});

test('error keys', () => {
    const api = [
        [401, 'wrong_password', 'errWrongPassword'], [429, 'too_many_attempts', 'errTooMany'],
        [429, undefined, 'errTooMany'], [403, 'set_from_home', 'errSetFromHome'],
        [400, 'bad_password', 'errBadPassword'], [409, 'password_set', 'errPasswordSet'],
        [0, undefined, 'errNetwork'], [409, 'password_not_set', 'errGeneric'],
        [500, 'internal_error', 'errGeneric'], [502, undefined, 'errGeneric']
    ];
    for (const [status, code, want] of api)
        assert.equal(logic.apiErrorKey(status, code), want, `${status} ${code}`);
    const root = [
        ['empty', undefined, 'rootErrEmpty'], ['invalid_path', 400, 'rootErrInvalid'],
        ['not_found', 404, 'rootErrNotFound'], ['not_directory', 400, 'rootErrNotDir'],
        ['not_readable', 400, 'rootErrNotReadable'], ['already_exists', 409, 'rootErrExists'],
        ['static_root', 400, 'rootErrStatic'], ['internal_error', 500, 'errGeneric'],
        ['toString', 400, 'errGeneric'], [undefined, 0, 'errNetwork']
    ];
    for (const [code, status, want] of root)
        assert.equal(logic.rootErrorKey(code, status), want, `${code}`);
    const shelf = [
        ['bad_key', 400, 'keyBadText'], ['unreachable', 502, 'tmdbUnreachable'],
        ['bad_link', 400, 'linkBad'], ['not_found', 404, 'linkGone'], ['no_key', 409, 'linkNoKey'],
        [undefined, 0, 'errNetwork'], ['internal_error', 500, 'errGeneric']
    ];
    for (const [code, status, want] of shelf)
        assert.equal(logic.shelfErrorKey(code, status), want, `${code}`);
    const claim = [
        [404, 'claimUnknown'], [400, 'claimBadAddress'], [429, 'claimTooMany'], [0, 'claimNetwork'],
        [500, 'claimFailed'], [403, 'claimFailed']
    ];
    for (const [status, want] of claim)
        assert.equal(logic.claimErrorKey(status), want, String(status));
    assert.equal(
        logic.claimUrl('https://link.example.com/base//'),
        'https://link.example.com/base/api/v1/server-link/claim');
    assert.equal(logic.hostOf('https://user@Link.Example.com:8443/x'), 'link.example.com');
    assert.equal(logic.hostOf('not a url'), '');
});

test('list signatures change only with the list', () => {
    S.sig = {};
    const list = [{id: 'dev_1', label: 'Kitchen', lastSeen: 5}];
    assert.equal(logic.changed('devices', list), true);
    assert.equal(logic.changed('devices', JSON.parse(JSON.stringify(list))), false);
    assert.equal(logic.changed('requests', list), true);
    assert.equal(logic.changed('devices', [{id: 'dev_1', label: 'Kitchen', lastSeen: 6}]), true);
    assert.equal(logic.changed('devices', null), true);
    assert.equal(logic.changed('devices', null), false);
});

test('api: request shape, answers, network failure, held calls and sign-out on 401', async () => {
    const calls = [];
    let answer = () => Promise.resolve(new Response('{"signedIn":true}', {status: 200}));
    const realFetch = globalThis.fetch;
    globalThis.fetch = (url, init) => {
        calls.push({url, init});
        return answer(url, init);
    };
    let signedOut = 0;
    server.onSignedOut(() => signedOut++);
    try {
        let r = await server.api('POST', 'login', {password: 'secret12'});
        assert.deepEqual(r, {status: 200, ok: true, data: {signedIn: true}, aborted: false});
        assert.equal(calls[0].url, '/api/local/login');
        assert.equal(calls[0].init.method, 'POST');
        assert.equal(calls[0].init.credentials, 'same-origin');
        assert.equal(calls[0].init.cache, 'no-store');
        assert.equal(calls[0].init.headers['content-type'], 'application/json');
        assert.equal(calls[0].init.body, '{"password":"secret12"}');

        answer = () => Promise.resolve(new Response('not json', {status: 500}));
        r = await server.api('GET', 'state');
        assert.deepEqual(r.data, {});
        assert.equal(r.status, 500);
        assert.equal(calls[1].init.body, undefined);
        assert.equal(calls[1].init.headers['content-type'], undefined);

        answer = () => Promise.reject(new TypeError('Failed to fetch'));
        r = await server.api('GET', '/api/local/devices');
        assert.deepEqual(r, {status: 0, ok: false, data: {}, aborted: false});
        assert.equal(calls[2].url, '/api/local/devices');

        answer = () => Promise.resolve(new Response('{"error":"wrong_password"}', {status: 401}));
        await server.api('POST', 'login', {password: 'x'});
        assert.equal(signedOut, 0);
        answer = () => Promise.resolve(new Response('{"error":"unauthorized"}', {status: 401}));
        await server.api('GET', 'devices');
        assert.equal(signedOut, 1);

        answer = (url, init) => new Promise(
            (resolve, reject) =>
                init.signal.addEventListener('abort', () => reject(new Error('aborted'))));
        const held = [
            server.api('GET', 'requests?wait=25', null, true),
            server.api('GET', 'scan?wait=25', null, true)
        ];
        assert.equal(S.holds.length, 2);
        server.abortHolds();
        const results = await Promise.all(held);
        assert.deepEqual(results.map((x) => [x.status, x.aborted]), [[0, true], [0, true]]);
        assert.equal(S.holds.length, 0);
        assert.equal(server.HOLD_SEC, 25);
        assert.equal(server.ERROR_PAUSE_MS, 3000);
    } finally {
        globalThis.fetch = realFetch;
        server.onSignedOut(null);
    }
});

test('claimLink posts code and address without credentials or referrer', async () => {
    const realFetch = globalThis.fetch;
    let seen = null;
    globalThis.fetch = (url, init) => {
        seen = {url, init};
        return Promise.resolve(new Response('', {status: 404}));
    };
    try {
        const r =
            await server.claimLink('https://link.example.com/', 'AB12', 'http://192.168.1.20:8420');
        assert.deepEqual(r, {status: 404, ok: false, data: {}});
        assert.equal(seen.url, 'https://link.example.com/api/v1/server-link/claim');
        assert.equal(seen.init.credentials, 'omit');
        assert.equal(seen.init.referrerPolicy, 'no-referrer');
        assert.deepEqual(
            JSON.parse(seen.init.body), {code: 'AB12', address: 'http://192.168.1.20:8420'});
    } finally {
        globalThis.fetch = realFetch;
    }
});

test('every ui/*.js file parses as ECMAScript 2019', () => {
    const files = fs.readdirSync(UI).filter((f) => f.endsWith('.js'));
    assert.ok(files.includes('logic.js'));
    for (const f of files) {
        const src = fs.readFileSync(path.join(UI, f), 'utf8');
        assert.doesNotThrow(() => acorn.parse(src, {ecmaVersion: 2019, sourceType: 'module'}), f);
    }
    for (const bad of ['a?.b', 'a ?? b', 'class A { x = 1 }', '1_000']) {
        assert.throws(() => acorn.parse(bad, {ecmaVersion: 2019, sourceType: 'module'}), bad);
    }
});

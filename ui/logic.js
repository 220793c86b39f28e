// Pure helpers the screens share: texts, times, error keys, shelf view,
// codes, routes and list signatures. No DOM access anywhere.
//
// t(key, params)          text of key in S.lang, else Russian, else the key;
//                         plural forms chosen by params.n; {name} blanks
//                         replaced by params.name as literal text.
// pluralForm(lang, n)     "one" | "few" | "many" (ru, uk) or "one" | "other" (en).
// whenOf(ms, now, neverKey)  "today at 14:05", "yesterday at …", "3 days ago"
//                         (below 7 days), else a date; local time. No time gives
//                         t(neverKey), "deviceNever" by default. now defaults to Date.now().
// apiErrorKey(status, code)   string key for a sign-in or generic API failure.
// rootErrorKey(code, status)  string key for a media-folder failure; "empty"
//                         stands for an empty path field.
// shelfErrorKey(code, status) string key for a TMDB key or link failure.
// claimErrorKey(status)   string key for a link-service claim answer other than 200.
// shelfView(status)       what the shelf screen shows for a shelf status answer.
// formatPercent(p)        a percentage with the current language's decimal mark.
// normalizeUserCode(text) pairing code: letters and digits upper-cased, a dash
//                         after the fourth of more than four (ABCD-EFGH).
// normalizeLinkCode(text) {code, valid, pairing} for the link-a-television form.
// parseRoute(hash)        {name, code?} for location.hash.
// claimUrl(base)          claim endpoint of the link service at base.
// hostOf(url)             host name of an address, "" when it has none.
// sigOf(list)             signature of a list; changed(name, list) stores it in
//                         S.sig[name] and tells whether it differs from the last.

import {S} from './state.js';
import {STRINGS} from './strings.js';

export function pluralForm(lang, n) {
    var abs = Math.abs(n);
    if (lang === 'en')
        return abs === 1 ? 'one' : 'other';
    var d10 = abs % 10;
    var d100 = abs % 100;
    if (d10 === 1 && d100 !== 11)
        return 'one';
    if (d10 >= 2 && d10 <= 4 && (d100 < 12 || d100 > 14))
        return 'few';
    return 'many';
}

function fill(text, params) {
    if (!params)
        return text;
    return text.replace(/\{([a-z]+)\}/g, function(blank, name) {
        if (!Object.prototype.hasOwnProperty.call(params, name))
            return blank;
        var value = params[name];
        return value === null || value === undefined ? '' : String(value);
    });
}

function lookup(lang, key) {
    var table = STRINGS[lang];
    if (table && Object.prototype.hasOwnProperty.call(table, key))
        return {lang: lang, value: table[key]};
    return null;
}

export function t(key, params) {
    var found = lookup(S.lang, key) || lookup('ru', key);
    if (!found)
        return key;
    var value = found.value;
    if (value && typeof value === 'object') {
        var n = params ? Number(params.n) : NaN;
        var form = isFinite(n) ? pluralForm(found.lang, n) : found.lang === 'en' ? 'other' : 'many';
        value = value[form] || value.other || value.many || '';
    }
    return fill(String(value), params);
}

function pad2(n) { return n < 10 ? '0' + n : String(n); }

var DAY_MS = 86400000;

// Whole calendar days from the local date of ms to the local date of now.
function calendarDays(ms, now) {
    var a = new Date(ms);
    var b = new Date(now);
    var da = Date.UTC(a.getFullYear(), a.getMonth(), a.getDate());
    var db = Date.UTC(b.getFullYear(), b.getMonth(), b.getDate());
    return Math.round((db - da) / DAY_MS);
}

export function whenOf(ms, now, neverKey) {
    if (typeof ms !== 'number' || !isFinite(ms) || ms <= 0)
        return t(neverKey || 'deviceNever');
    if (typeof now !== 'number')
        now = Date.now();
    var at = new Date(ms);
    var days = calendarDays(ms, now);
    var time = pad2(at.getHours()) + ':' + pad2(at.getMinutes());
    if (days === 0)
        return t('whenToday', {time: time});
    if (days === 1)
        return t('whenYesterday', {time: time});
    if (days > 1 && days < 7)
        return t('whenDays', {n: days});
    return t(
        'whenDate',
        {day: pad2(at.getDate()), month: pad2(at.getMonth() + 1), year: String(at.getFullYear())});
}

export function apiErrorKey(status, code) {
    if (code === 'wrong_password')
        return 'errWrongPassword';
    if (code === 'too_many_attempts' || status === 429)
        return 'errTooMany';
    if (code === 'set_from_home')
        return 'errSetFromHome';
    if (code === 'bad_password')
        return 'errBadPassword';
    if (code === 'password_set')
        return 'errPasswordSet';
    if (status === 0)
        return 'errNetwork';
    return 'errGeneric';
}

var ROOT_ERRORS = {
    empty: 'rootErrEmpty',
    invalid_path: 'rootErrInvalid',
    not_found: 'rootErrNotFound',
    not_directory: 'rootErrNotDir',
    not_readable: 'rootErrNotReadable',
    already_exists: 'rootErrExists',
    static_root: 'rootErrStatic'
};

export function rootErrorKey(code, status) {
    if (typeof code === 'string' && Object.prototype.hasOwnProperty.call(ROOT_ERRORS, code))
        return ROOT_ERRORS[code];
    return status === 0 ? 'errNetwork' : 'errGeneric';
}

var SHELF_ERRORS = {
    bad_key: 'keyBadText',
    unreachable: 'tmdbUnreachable',
    bad_link: 'linkBad',
    not_found: 'linkGone',
    no_key: 'linkNoKey'
};

export function shelfErrorKey(code, status) {
    if (typeof code === 'string' && Object.prototype.hasOwnProperty.call(SHELF_ERRORS, code))
        return SHELF_ERRORS[code];
    return status === 0 ? 'errNetwork' : 'errGeneric';
}

export function claimErrorKey(status) {
    if (status === 404)
        return 'claimUnknown';
    if (status === 400)
        return 'claimBadAddress';
    if (status === 429)
        return 'claimTooMany';
    if (status === 0)
        return 'claimNetwork';
    return 'claimFailed';
}

function count(v) { return typeof v === 'number' && isFinite(v) && v > 0 ? Math.floor(v) : 0; }

function percentOf(part, whole) {
    if (whole <= 0)
        return 0;
    return Math.round((part / whole) * 1000) / 10;
}

// The shelf screen's view of a shelf status answer (null while loading):
//   {state: "loading"} | {state: "noKey"} | {state: "badKey"}
//   | {state: "stalled", ...} | {state: "checking", ...} | {state: "ready", ...}
// The counted states carry identified, total, pending, done (files already
// asked about), percent and the lead text key. poll is true while the page
// should keep polling (files pending and TMDB answering).
export function shelfView(status) {
    if (!status || typeof status !== 'object')
        return {state: 'loading', poll: false};
    var key = status.key || {};
    if (!key.set)
        return {state: 'noKey', poll: false};
    if (key.refused === true)
        return {state: 'badKey', poll: false};
    var total = count(status.total);
    var identified = Math.min(count(status.identified), total);
    var pending = Math.min(count(status.pending), total);
    var done = total - pending;
    var view = {identified: identified, total: total, pending: pending, done: done, poll: false};
    if (pending > 0 && (status.stalled === true || status.stalled === 'unreachable')) {
        view.state = 'stalled';
        view.percent = percentOf(done, total);
        view.lead = 'shelfStalledLead';
        view.stalledAt = typeof status.stalledAt === 'number' ? status.stalledAt : null;
        return view;
    }
    if (pending > 0) {
        view.state = 'checking';
        view.percent = percentOf(done, total);
        view.lead = 'shelfCheckingLead';
        view.poll = true;
        return view;
    }
    view.state = 'ready';
    view.percent = percentOf(identified, total);
    if (total === 0)
        view.lead = 'shelfEmptyLead';
    else if (identified === 0)
        view.lead = 'shelfNoneLead';
    else if (identified < total)
        view.lead = 'shelfReadyRest';
    else
        view.lead = 'shelfReadyLead';
    return view;
}

export function formatPercent(p) {
    var text = String(p);
    if (S.lang !== 'en')
        text = text.replace('.', ',');
    return text + '%';
}

function lettersDigits(text) {
    return String(text === null || text === undefined ? '' : text)
        .replace(/[^A-Za-z0-9]/g, '')
        .toUpperCase();
}

export function normalizeUserCode(text) {
    var code = lettersDigits(text);
    return code.length > 4 ? code.slice(0, 4) + '-' + code.slice(4) : code;
}

// A link code is exactly four letters or digits. Eight characters are a
// pairing code (the one approved under Televisions), shown as ABCD-EFGH so the
// owner recognises it; it is not a valid link code.
export function normalizeLinkCode(text) {
    var bare = lettersDigits(text);
    return {
        code: bare.length === 8 ? bare.slice(0, 4) + '-' + bare.slice(4) : bare,
        valid: bare.length === 4,
        pairing: bare.length === 8
    };
}

function queryValue(query, name) {
    var parts = query.split('&');
    for (var i = 0; i < parts.length; i++) {
        var eq = parts[i].indexOf('=');
        var k = eq < 0 ? parts[i] : parts[i].slice(0, eq);
        if (k !== name)
            continue;
        var v = eq < 0 ? '' : parts[i].slice(eq + 1).replace(/\+/g, ' ');
        try {
            return decodeURIComponent(v);
        } catch (e) {
            return v;
        }
    }
    return '';
}

var PLAIN_ROUTES =
    {'/': 'tvs', '/folders': 'folders', '/not-playing': 'not-playing', '/shelf': 'shelf'};

export function parseRoute(hash) {
    var text = String(hash || '');
    if (text.charAt(0) === '#')
        text = text.slice(1);
    if (text.charAt(0) !== '/')
        text = '/' + text;
    var q = text.indexOf('?');
    var path = q < 0 ? text : text.slice(0, q);
    var query = q < 0 ? '' : text.slice(q + 1);
    if (path.length > 1 && path.charAt(path.length - 1) === '/')
        path = path.slice(0, -1);
    if (path === '/approve') {
        var code = normalizeUserCode(queryValue(query, 'code'));
        return code ? {name: 'approve', code: code} : {name: 'tvs'};
    }
    return {
        name: Object.prototype.hasOwnProperty.call(PLAIN_ROUTES, path) ? PLAIN_ROUTES[path] : 'tvs'
    };
}

export function claimUrl(base) {
    return String(base || '').replace(/\/+$/, '') + '/api/v1/server-link/claim';
}

export function hostOf(url) {
    var m = /^[a-z][a-z0-9+.-]*:\/\/(?:[^@/?#]*@)?(\[[^\]]*\]|[^:/?#]*)/i.exec(String(url || ''));
    return m ? m[1].toLowerCase() : '';
}

export function sigOf(list) { return JSON.stringify(list === undefined ? null : list); }

export function changed(name, list) {
    var next = sigOf(list);
    if (S.sig[name] === next)
        return false;
    S.sig[name] = next;
    return true;
}

// Page state shared by every screen, and the choice of interface language.
//
// S               the one mutable state object; screens read and write it directly.
// LANGS           supported languages, in switcher order.
// LANG_STORE_KEY  localStorage key of the owner's saved language choice.
// pickLang(saved, browserLangs)  pure language choice: a valid saved choice,
//                 else the first browser language whose primary subtag is
//                 supported ("be" counts as "ru"), else "ru".
// detectLang()    pickLang over this browser's localStorage and navigator.
// setLang(lang)   switch S.lang, save the choice, forget list signatures so
//                 every list is redrawn in the new language. False when invalid.
// resetSession()  bump S.session and clear everything loaded for the old one
//                 (used at sign-in and sign-out; loops of older sessions stop).
//
// Nothing here touches the DOM; browser globals are read only when present,
// so the module also loads under node.

export var LANGS = ['ru', 'uk', 'en'];
export var LANG_STORE_KEY = 'velta-home-lang';

function isLang(value) { return typeof value === 'string' && LANGS.indexOf(value) >= 0; }

export function pickLang(saved, browserLangs) {
    if (isLang(saved))
        return saved;
    var list = browserLangs || [];
    for (var i = 0; i < list.length; i++) {
        if (typeof list[i] !== 'string')
            continue;
        var primary = list[i].split('-')[0].toLowerCase();
        if (primary === 'be')
            primary = 'ru';
        if (isLang(primary))
            return primary;
    }
    return 'ru';
}

function readSaved() {
    try {
        if (typeof localStorage !== 'undefined' && localStorage)
            return localStorage.getItem(LANG_STORE_KEY);
    } catch (e) {
        // Storage may be disabled (private mode, blocked cookies): no saved choice.
    }
    return null;
}

function browserLangs() {
    if (typeof navigator === 'undefined' || !navigator)
        return [];
    if (navigator.languages && navigator.languages.length)
        return navigator.languages;
    return navigator.language ? [navigator.language] : [];
}

export function detectLang() { return pickLang(readSaved(), browserLangs()); }

// Lists and per-session values, fresh for every session.
function sessionFields() {
    return {
        requests: null,     // pending pairing requests, null until first answered
        requestsToken: '',  // change token of the last requests answer
        devices: null,      // paired devices, null until first answered
        approved: [],       // allowed requests still shown: {userCode, label, knownIds, at}
        approving: {},      // user code -> true while its approve call runs
        asking: null,       // id of the device whose disconnect question is open
        waiting: null,      // typed link code awaiting its television: {code, since}
        folders: null,
        roots: null,
        rootBusy: false,
        rootError: '',     // string key of the last root error, "" when none
        removingRoot: '',  // path of the root whose removal runs
        lastScanAt: null,
        scan: {running: false, found: 0, token: ''},
        rescanning: false,
        reloadWhenIdle: false,  // reload folders once the running scan ends
        notPlaying: null,
        linkHost: '',    // host of the link service, named in claim messages
        linkBase: '',    // base address of the link service
        address: null,   // this server's address for televisions, null until read
        shelf: null,     // last shelf status answer
        shelfLimit: 20,  // unidentified rows shown
        shelfLinks: {},  // file id -> {busy, errorKey, got} for link fields
        keyBusy: false,
        keyError: '',        // string key of the last key error
        keyEditing: false,   // the replace-key form is open
        keyRemoving: false,  // the remove-key question is open
        sig: {}              // list name -> signature of what was last drawn
    };
}

export var S = {
    session: 0,
    signedIn: false,
    route: {name: 'tvs'},
    lang: detectLang(),
    holds: []  // AbortControllers of held (long-poll) calls in flight
};

(function fill() {
    var fresh = sessionFields();
    for (var k in fresh)
        S[k] = fresh[k];
})();

export function resetSession() {
    S.session += 1;
    var fresh = sessionFields();
    for (var k in fresh)
        S[k] = fresh[k];
}

export function setLang(lang) {
    if (!isLang(lang))
        return false;
    S.lang = lang;
    S.sig = {};
    try {
        if (typeof localStorage !== 'undefined' && localStorage)
            localStorage.setItem(LANG_STORE_KEY, lang);
    } catch (e) {
        // Not saved: the choice still holds for this page.
    }
    return true;
}

// Screens whose module loads when first opened (folders, shelf): each module
// hands its entry points here once it has run, and whoever waits for it is
// called then.
var screens = {};
var screenWaiters = {};

export function provideScreen(file, entry) {
    screens[file] = entry;
    var waiting = screenWaiters[file] || [];
    screenWaiters[file] = [];
    for (var i = 0; i < waiting.length; i++)
        waiting[i](entry);
}

// The screen module's entry points, or null while it has not loaded.
export function loadedScreen(file) { return screens[file] || null; }

// Calls fn with the entry points: at once when loaded, else when they come.
export function onScreen(file, fn) {
    if (screens[file])
        fn(screens[file]);
    else
        (screenWaiters[file] = screenWaiters[file] || []).push(fn);
}

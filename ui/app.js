// The owner page: start (loading, offline, foreign address, new password,
// sign-in), the application shell with its tabs and language switcher,
// routing on the location hash, sign-out, the offline card when the server
// goes away (it asks again every ERROR_PAUSE_MS and the page comes back by
// itself), and restarting the loops when the tab is shown again.

import {byId, setText, show, translate} from './dom.js';
import {apiErrorKey, parseRoute, t} from './logic.js';
import {abortHolds, api, ERROR_PAUSE_MS, isHidden, onOffline, onSignedOut, watchVisibility} from './server.js';
import {loadedScreen, onScreen, resetSession, S, setLang} from './state.js';
import {drawApprove, drawBadge, drawTvs, initTvs, resetTvs, watchRequests} from './tvs.js';

var SCREENS = {
    tvs: 'screen-tvs',
    approve: 'screen-approve',
    folders: 'screen-folders',
    'not-playing': 'screen-not-playing',
    shelf: 'screen-shelf'
};
var BOOT_CARDS = ['loading', 'offline', 'foreign', 'new', 'login'];
// The module of each screen that loads when first opened; the televisions
// screen, where the page starts, needs neither.
var SCREEN_FILES = {folders: 'folders', 'not-playing': 'folders', shelf: 'shelf'};
var PW_MIN = 8;
var PW_MAX = 128;

var bootRun = 0;
var offlineRun = -1;  // the start run whose offline card waits for the tab to be shown
var loginNote = '';   // key shown on the sign-in form when the start sends the owner there
var revealed = {};    // toggle button id -> whether its password shows

// ---- screens loaded when first opened ----

var requested = {};  // module file -> its script element was added

function loadScreen(file) {
    if (requested[file])
        return;
    requested[file] = true;
    var script = document.createElement('script');
    script.type = 'module';
    script.src = '/ui/' + file + '.js';
    // Not loaded (the server went away): the next visit of the screen asks again.
    script.addEventListener('error', function() {
        requested[file] = false;
        script.remove();
    });
    document.head.appendChild(script);
}

// Runs fn(entry points) for the route's screen once its module is there, if
// the page is still signed in and on that route by then.
function withScreen(name, fn) {
    var file = SCREEN_FILES[name];
    var session = S.session;
    loadScreen(file);
    onScreen(file, function(entry) {
        if (S.signedIn && S.session === session && S.route.name === name)
            fn(entry);
    });
}

// The entry points of the route's screen when its module has loaded, else null.
function screenOf(name) { return SCREEN_FILES[name] ? loadedScreen(SCREEN_FILES[name]) : null; }

// ---- start ----

function showBoot(which) {
    show(byId('shell'), false);
    show(byId('boot'), true);
    for (var i = 0; i < BOOT_CARDS.length; i++)
        show(byId('boot-' + BOOT_CARDS[i]), BOOT_CARDS[i] === which);
}

function setError(id, key) {
    var node = byId(id);
    setText(node, key ? t(key) : '');
    node.setAttribute('data-key', key || '');
    show(node, !!key);
}

function boot() {
    var run = ++bootRun;
    showBoot('loading');
    return start(run);
}

// The start without the loading card: the offline card asks again this way,
// so it stays in place until the server answers.
async function start(run) {
    var r = await api('GET', 'state');
    if (run !== bootRun)
        return;
    if (r.status === 403 && r.data.error === 'local_only') {
        showBoot('foreign');
    } else if (r.status !== 200) {
        showOffline(run);
    } else if (r.data.passwordSet !== true) {
        showBoot('new');
        byId('pw-new-1').focus();
    } else if (r.data.signedIn !== true) {
        setError('login-error', loginNote);
        loginNote = '';
        showBoot('login');
        byId('login-pw').focus();
    } else {
        openShell();
    }
}

function showOffline(run) {
    var card = byId('boot-offline');
    var already = !card.hidden && !byId('boot').hidden;
    showBoot('offline');
    if (!already)
        byId('retry-btn').focus();
    setTimeout(function() {
        if (run !== bootRun)
            return;  // the retry button or another start ran meanwhile
        if (isHidden())
            offlineRun = run;  // a hidden tab asks nothing; restartLoops resumes
        else
            start(++bootRun);
    }, ERROR_PAUSE_MS);
}

function codePoints(text) { return Array.from(text).length; }

function setBusy(id, busy) { byId(id).disabled = busy; }

async function submitNewPassword(ev) {
    ev.preventDefault();
    var first = byId('pw-new-1');
    var again = byId('pw-new-2');
    var n = codePoints(first.value);
    if (n < PW_MIN || n > PW_MAX) {
        setError('pw-new-error', 'errBadPassword');
        first.focus();
        return;
    }
    if (first.value !== again.value) {
        setError('pw-new-error', 'errMismatch');
        again.focus();
        return;
    }
    setError('pw-new-error', '');
    setBusy('pw-new-save', true);
    var r = await api('POST', 'password', {password: first.value});
    setBusy('pw-new-save', false);
    if (r.status === 200) {
        first.value = '';
        again.value = '';
        openShell();
    } else if (r.data.error === 'password_set') {
        first.value = '';
        again.value = '';
        loginNote = 'errPasswordSet';
        boot();
    } else {
        setError('pw-new-error', apiErrorKey(r.status, r.data.error));
    }
}

async function submitLogin(ev) {
    ev.preventDefault();
    var input = byId('login-pw');
    setError('login-error', '');
    setBusy('login-btn', true);
    var r = await api('POST', 'login', {password: input.value});
    setBusy('login-btn', false);
    if (r.status === 200) {
        input.value = '';
        openShell();
    } else if (r.data.error === 'password_not_set') {
        input.value = '';
        boot();
    } else {
        setError('login-error', apiErrorKey(r.status, r.data.error));
        input.focus();
        input.select();
    }
}

function toggleReveal(buttonId, inputIds) {
    revealed[buttonId] = !revealed[buttonId];
    for (var i = 0; i < inputIds.length; i++)
        byId(inputIds[i]).type = revealed[buttonId] ? 'text' : 'password';
    drawToggles();
}

function drawToggles() {
    var ids = ['pw-new-show', 'login-show'];
    for (var i = 0; i < ids.length; i++) {
        var btn = byId(ids[i]);
        setText(btn, t(revealed[ids[i]] ? 'pwHide' : 'pwShow'));
        btn.setAttribute('aria-pressed', revealed[ids[i]] ? 'true' : 'false');
    }
}

// ---- shell ----

function openShell() {
    bootRun++;
    abortHolds();
    resetSession();
    resetTvs();
    S.signedIn = true;
    show(byId('boot'), false);
    show(byId('shell'), true);
    route();
    watchRequests();
}

function closeShell() {
    S.signedIn = false;
    abortHolds();
    resetSession();
    resetTvs();
    drawBadge();
}

// Every 401 (and the sign-out button) lands here: the old session's loops
// stop, its lists go, and the start runs again.
function signedOut() {
    if (!S.signedIn)
        return;
    closeShell();
    boot();
}

// A call the server never answered: the shell gives way to the offline card,
// which opens it again once the server answers.
function lostServer() {
    if (!S.signedIn)
        return;
    closeShell();
    showOffline(++bootRun);
}

async function logout() {
    var btn = byId('logout-btn');
    btn.disabled = true;
    await api('POST', 'logout');
    btn.disabled = false;
    signedOut();
}

function route() {
    var before = S.route.name;
    S.route = parseRoute(location.hash);
    var name = S.route.name;
    for (var key in SCREENS)
        show(byId(SCREENS[key]), key === name);
    var tabs = document.querySelectorAll('.tabs [data-route]');
    var current = name === 'approve' ? 'tvs' : name;
    for (var i = 0; i < tabs.length; i++) {
        if (tabs[i].getAttribute('data-route') === current)
            tabs[i].setAttribute('aria-current', 'page');
        else
            tabs[i].removeAttribute('aria-current');
    }
    if (!S.signedIn)
        return;
    // A list drawn while its screen was hidden may be stale: draw it afresh.
    S.sig = {};
    if (name === 'tvs')
        drawTvs();
    else if (name === 'approve')
        drawApprove();
    else if (name === 'folders')
        withScreen(name, function(m) { m.enterFolders(); });
    else if (name === 'not-playing')
        withScreen(name, function(m) { m.enterNotPlaying(); });
    else if (name === 'shelf' && (before !== 'shelf' || !S.shelf))
        withScreen(name, function(m) { m.enterShelf(); });
    else if (name === 'shelf')
        withScreen(name, function(m) { m.drawShelf(); });
    if (name !== before && typeof window.scrollTo === 'function')
        window.scrollTo(0, 0);
}

// Loops stop on a hidden tab; when it is shown again they start afresh.
function restartLoops() {
    if (offlineRun === bootRun) {
        offlineRun = -1;
        start(++bootRun);
        return;
    }
    if (!S.signedIn)
        return;
    watchRequests();
    // A screen still loading starts its loop when it enters.
    var screen = screenOf(S.route.name);
    if (screen && S.route.name === 'folders')
        screen.watchScan();
    if (screen && S.route.name === 'shelf')
        screen.watchShelf();
}

// ---- language ----

function drawLang() {
    document.documentElement.lang = S.lang;
    translate(document, t);
    drawToggles();
    var buttons = document.querySelectorAll('[data-lang]');
    for (var i = 0; i < buttons.length; i++) {
        buttons[i].setAttribute(
            'aria-pressed', buttons[i].getAttribute('data-lang') === S.lang ? 'true' : 'false');
    }
    ['pw-new-error', 'login-error'].forEach(function(id) {
        var key = byId(id).getAttribute('data-key');
        if (key)
            setText(byId(id), t(key));
    });
}

function chooseLang(lang) {
    if (!setLang(lang))
        return;
    drawLang();
    if (!S.signedIn)
        return;
    drawBadge();
    var name = S.route.name;
    if (name === 'tvs')
        drawTvs();
    else if (name === 'approve')
        drawApprove();
    else if (screenOf(name) && name === 'folders')
        screenOf(name).drawFolders();
    else if (screenOf(name) && name === 'not-playing')
        screenOf(name).drawNotPlaying();
    else if (screenOf(name) && name === 'shelf')
        screenOf(name).drawShelf();
}

// ---- wiring ----

function init() {
    drawLang();
    var buttons = document.querySelectorAll('[data-lang]');
    for (var i = 0; i < buttons.length; i++) {
        buttons[i].addEventListener(
            'click', function(ev) { chooseLang(ev.currentTarget.getAttribute('data-lang')); });
    }
    byId('retry-btn').addEventListener('click', function() { boot(); });
    byId('pw-new-form').addEventListener('submit', submitNewPassword);
    byId('login-form').addEventListener('submit', submitLogin);
    byId('pw-new-show').addEventListener('click', function() {
        toggleReveal('pw-new-show', ['pw-new-1', 'pw-new-2']);
    });
    byId('login-show')
        .addEventListener('click', function() { toggleReveal('login-show', ['login-pw']); });
    byId('logout-btn').addEventListener('click', logout);
    initTvs();
    window.addEventListener('hashchange', route);
    onSignedOut(signedOut);
    onOffline(lostServer);
    watchVisibility(restartLoops);
    S.route = parseRoute(location.hash);
    boot();
}

if (document.readyState === 'loading')
    document.addEventListener('DOMContentLoaded', init);
else
    init();

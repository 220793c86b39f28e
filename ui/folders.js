// The folders screen (folder cards, the scan line, media roots) and the
// not-playing screen. The module loads when either is first opened, binds
// the static controls and hands these to app.js:
//
// enterFolders()     load folders and roots and start the scan loop.
// watchScan()        start the scan long-poll loop (at most one runs; it stops
//                    on a hidden tab, a session change or another route).
// drawFolders()      draw the folders screen from S.
// enterNotPlaying()  load and draw the not-playing report.
// drawNotPlaying()   draw it from S.

import {byId, fill, h, keepFocus, setText, show} from './dom.js';
import {apiErrorKey, changed, rootErrorKey, t, whenOf} from './logic.js';
import {api, ERROR_PAUSE_MS, HOLD_SEC, isHidden, pause} from './server.js';
import {provideScreen, S} from './state.js';

var loop = null;       // the running scan loop: {session, done}
var loadError = null;  // {status, code} of the last failed folders load
var npError = null;    // {status, code} of the last failed not-playing load
var npLoading = false;

// ---- folders and roots ----

async function loadFolders() {
    var session = S.session;
    var both = await Promise.all([api('GET', 'folders'), api('GET', 'roots')]);
    if (session !== S.session)
        return;
    var f = both[0];
    var r = both[1];
    if (f.status === 200 && Array.isArray(f.data.folders)) {
        S.folders = f.data.folders;
        S.lastScanAt = typeof f.data.lastScanAt === 'number' ? f.data.lastScanAt : null;
        loadError = null;
    } else if (f.status !== 401) {
        loadError = {status: f.status, code: f.data.error};
    }
    if (r.status === 200 && Array.isArray(r.data.roots))
        S.roots = r.data.roots;
    drawFolders();
}

async function loadRoots() {
    var session = S.session;
    var r = await api('GET', 'roots');
    if (session !== S.session)
        return;
    if (r.status === 200 && Array.isArray(r.data.roots))
        S.roots = r.data.roots;
    drawFolders();
}

export function enterFolders() {
    drawFolders();
    loadFolders();
    watchScan();
}

function alive(me) {
    return loop === me && me.session === S.session && S.signedIn && !isHidden() &&
        S.route.name === 'folders';
}

export function watchScan() {
    if (loop && !loop.done && loop.session === S.session)
        return;
    var me = {session: S.session, done: false};
    loop = me;
    runScan(me).then(function() { me.done = true; });
}

async function runScan(me) {
    var first = true;
    while (alive(me)) {
        var path = 'scan';
        if (!first)
            path += '?wait=' + HOLD_SEC + '&seen=' + encodeURIComponent(S.scan.token || '');
        var r = await api('GET', path, null, true);
        if (!alive(me))
            return;
        if (r.status === 200 && typeof r.data.running === 'boolean') {
            first = false;
            var was = S.scan.running;
            S.scan = {
                running: r.data.running,
                found: typeof r.data.found === 'number' ? r.data.found : 0,
                token: typeof r.data.token === 'string' ? r.data.token : ''
            };
            if (!S.scan.running && (was || S.reloadWhenIdle)) {
                S.reloadWhenIdle = false;
                loadFolders();
            }
            drawFolders();
        } else if (!r.aborted) {
            await pause(ERROR_PAUSE_MS);
        }
    }
}

// After a call that may have started a scan (`started`), with `seen` the scan
// token from before the call: the folders reload once the scan ends. When the
// scan loop has reported a change meanwhile, its state stands: a scan that
// already ended is not shown as running again.
function scanAfter(started, seen) {
    S.reloadWhenIdle = true;
    if (S.scan.token === seen) {
        if (started)
            S.scan.running = true;
    } else if (!S.scan.running) {
        loadFolders();
    }
}

async function rescan() {
    if (S.rescanning)
        return;
    var session = S.session;
    var seen = S.scan.token;
    S.rescanning = true;
    drawFolders();
    var r = await api('POST', 'rescan');
    if (session !== S.session)
        return;
    S.rescanning = false;
    if (r.status === 200)
        scanAfter(r.data.started === true, seen);
    drawFolders();
}

// Adds or removes a root (`method` POST or DELETE); mark(on) flags the control
// that waits. Resolves to whether the server took the change.
async function sendRoot(method, path, mark) {
    var session = S.session;
    var seen = S.scan.token;
    mark(true);
    S.rootError = '';
    drawFolders();
    var r = await api(method, 'roots', {path: path});
    if (session !== S.session)
        return false;
    mark(false);
    if (r.status === 200) {
        scanAfter(r.data.started === true, seen);
        loadRoots();
    } else if (r.status !== 401) {
        S.rootError = rootErrorKey(r.data.error, r.status);
    }
    drawFolders();
    return r.status === 200;
}

async function addRoot(ev) {
    ev.preventDefault();
    if (S.rootBusy)
        return;
    var input = byId('root-path');
    var path = input.value.trim();
    if (!path) {
        S.rootError = rootErrorKey('empty');
        drawFolders();
        input.focus();
        return;
    }
    var added = await sendRoot('POST', path, function(on) { S.rootBusy = on; });
    if (added)
        input.value = '';
}

function removeRoot(path) {
    if (S.removingRoot || S.rootBusy)
        return;
    sendRoot('DELETE', path, function(on) { S.removingRoot = on ? path : ''; });
}

function folderName(f) {
    if (f.rest)
        return t('folderRest');
    return f.name === null || f.name === undefined ? t('folderLibrary') : String(f.name);
}

function countsText(f) {
    var films = typeof f.films === 'number' ? f.films : 0;
    var episodes = typeof f.episodes === 'number' ? f.episodes : 0;
    var parts = [];
    if (films > 0 || episodes === 0)
        parts.push(t('filmsWord', {n: films}));
    if (episodes > 0)
        parts.push(t('episodesWord', {n: episodes}));
    return parts.join(' · ');
}

function folderCard(f) {
    return h(
        'article',
        {class: 'kiln-card folder-card', test: 'folder-card', data: {rest: f.rest ? 'true' : null}},
        [
            h('h3', {class: 'folder-name', test: 'folder-name', text: folderName(f)}),
            h('p', {class: 'folder-counts', test: 'folder-counts', text: countsText(f)}),
            f.readable === false ?
                h('p',
                  {class: 'folder-warn', test: 'folder-unreadable', text: t('folderUnreadable')}) :
                null
        ]);
}

function rootRow(r) {
    var path = String(r.path);
    var removing = S.removingRoot === path;
    return h('li', {class: 'row', test: 'root-row', data: {path: path}}, [
        h('div', {class: 'row-main'},
          [
              h('p', {class: 'row-title row-path', test: 'root-path-text', text: path}),
              r.readable === false ? h('p', {
                  class: 'row-sub folder-warn',
                  test: 'root-unreadable',
                  text: t('folderUnreadable')
              }) :
                                     null,
              r.managed ?
                  null :
                  h('p', {class: 'row-sub', test: 'root-static', text: t('rootsStaticNote')})
          ]),
        r.managed ? h('div', {class: 'row-actions'}, [h('button', {
                          type: 'button',
                          class: 'kiln-button kiln-button-small',
                          test: 'root-remove',
                          disabled: removing || S.rootBusy || !!S.removingRoot,
                          data: {focus: 'remove-' + path.replace(/["\\]/g, '')},
                          text: t('rootRemove'),
                          onclick: function() { removeRoot(path); }
                      })]) :
                    null
    ]);
}

function scanText() {
    if (S.scan.running)
        return t('scanStatus', {n: S.scan.found});
    if (typeof S.lastScanAt === 'number')
        return t('scanned', {when: whenOf(S.lastScanAt)});
    return t('scannedNever');
}

export function drawFolders() {
    if (S.route.name !== 'folders')
        return;
    setText(byId('scan-line'), scanText());
    var btn = byId('rescan-btn');
    var busy = S.rescanning || S.scan.running;
    btn.disabled = busy;
    setText(btn, t(busy ? 'scanning' : 'rescan'));
    btn.setAttribute('data-state', S.scan.running ? 'running' : 'idle');

    var list = byId('folder-list');
    var folders = S.folders || [];
    var model = [S.lang, S.folders === null, loadError];
    folders.forEach(function(f) {
        model.push([folderName(f), countsText(f), f.readable !== false]);
    });
    if (changed('folders', model)) {
        var kids = folders.map(folderCard);
        if (S.folders === null && loadError) {
            kids = [h('p', {
                class: 'kiln-error',
                test: 'folders-error',
                text: t(apiErrorKey(loadError.status, loadError.code))
            })];
        } else if (S.folders === null) {
            kids = [h('p', {class: 'kiln-muted', text: t('loading')})];
        }
        fill(list, kids);
    }
    show(byId('folders-none'), S.folders !== null && folders.length === 0);

    var roots = S.roots || [];
    var rootModel = [S.lang, S.removingRoot, S.rootBusy];
    roots.forEach(function(r) { rootModel.push([r.path, !!r.managed, r.readable !== false]); });
    var rlist = byId('root-list');
    if (changed('roots', rootModel)) {
        keepFocus(rlist, function() { fill(rlist, roots.map(rootRow)); });
    }

    var add = byId('root-add');
    add.disabled = S.rootBusy;
    setText(add, t(S.rootBusy ? 'rootAddingBtn' : 'rootAddBtn'));
    var err = byId('root-error');
    setText(err, S.rootError ? t(S.rootError) : '');
    show(err, !!S.rootError);
    byId('root-path').setAttribute('aria-invalid', S.rootError ? 'true' : 'false');
}

function initFolders() {
    byId('rescan-btn').addEventListener('click', rescan);
    byId('root-form').addEventListener('submit', addRoot);
}

// ---- not playing ----

export async function enterNotPlaying() {
    drawNotPlaying();
    if (npLoading)
        return;
    var session = S.session;
    npLoading = true;
    var r = await api('GET', 'not-playing');
    npLoading = false;
    if (session !== S.session)
        return;
    if (r.status === 200 && Array.isArray(r.data.files)) {
        S.notPlaying = r.data;
        npError = null;
    } else if (r.status !== 401) {
        npError = {status: r.status, code: r.data.error};
    }
    drawNotPlaying();
}

// Tags of one file: "unreadable" is the red one; an audio reason without a
// detail means the file has no sound the television can use.
function reasonTag(reason) {
    var kind = String(reason.reason || '');
    var detail = reason.detail ? String(reason.detail) : '';
    var label;
    var red = false;
    if (kind === 'container')
        label = t('reasonContainer');
    else if (kind === 'video')
        label = t('reasonVideo');
    else if (kind === 'audio' && detail)
        label = t('reasonAudio');
    else if (kind === 'audio')
        label = t('reasonNoAudio');
    else if (kind === 'unreadable') {
        label = t('reasonUnreadable');
        red = true;
    } else
        label = kind;
    var shown = kind === 'audio' && !detail ? 'no-audio' : kind;
    return h(
        'span',
        {class: red ? 'kiln-tag kiln-tag-red' : 'kiln-tag', test: 'np-tag', data: {reason: shown}},
        [label, detail ? ': ' + detail : null]);
}

function npRow(file) {
    var reasons = Array.isArray(file.reasons) ? file.reasons : [];
    var unreadable = reasons.some(function(r) { return r.reason === 'unreadable'; });
    return h(
        'li', {class: 'row', test: 'np-row'}, [h('div', {class: 'row-main'}, [
            h('p', {class: 'row-title', test: 'np-name', text: String(file.name)}),
            file.folder ? h('p', {class: 'row-sub', test: 'np-folder', text: String(file.folder)}) :
                          null,
            h('div', {class: 'np-tags'}, reasons.map(reasonTag)),
            unreadable ? h('p', {class: 'row-sub', text: t('unreadableHint')}) : null
        ])]);
}

export function drawNotPlaying() {
    if (S.route.name !== 'not-playing')
        return;
    var body = byId('np-body');
    var report = S.notPlaying;
    if (!changed('notPlaying', [S.lang, report, npError, report === null && npLoading]))
        return;
    if (!report) {
        if (npError) {
            fill(body, [
                h('p', {
                    class: 'kiln-error',
                    test: 'np-error',
                    text: t(apiErrorKey(npError.status, npError.code))
                }),
                h('button', {
                    type: 'button',
                    class: 'kiln-button',
                    test: 'np-retry',
                    text: t('retry'),
                    onclick: enterNotPlaying
                })
            ]);
        } else {
            fill(body, h('p', {class: 'kiln-muted', text: t('loading')}));
        }
        return;
    }
    var files = report.files;
    var total = typeof report.total === 'number' ? report.total : files.length;
    if (total === 0 || files.length === 0) {
        fill(body, h('p', {class: 'kiln-muted', test: 'np-none', text: t('npNone')}));
        return;
    }
    var more = total - files.length;
    fill(body, [
        h('p', {class: 'np-count', test: 'np-count', text: t('npFiles', {n: total})}),
        h('ul', {class: 'rows', test: 'np-list'}, files.map(npRow)),
        more > 0 ? h('p', {class: 'np-more', test: 'np-more', text: t('npMore', {n: more})}) : null
    ]);
}

// Loaded when the folders or not-playing screen is first opened.
initFolders();
provideScreen('folders', {
    enterFolders: enterFolders,
    watchScan: watchScan,
    drawFolders: drawFolders,
    enterNotPlaying: enterNotPlaying,
    drawNotPlaying: drawNotPlaying
});

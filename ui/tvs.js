// The televisions screen and the approve screen: pending pairing requests
// (long-polled), allowing them, linking a television by the code it shows,
// paired devices and their disconnection.
//
// initTvs()        bind the static controls once.
// watchRequests()  start the requests loop of the current session (at most one
//                  runs; it stops on a hidden tab or a session change).
// drawTvs()        draw the televisions screen from S.
// drawApprove()    draw the approve screen for S.route.code.
// drawBadge()      the count of pending requests on the televisions tab.

import {byId, fill, h, keepFocus, setText, show} from './dom.js';
import {apiErrorKey, changed, claimErrorKey, hostOf, normalizeLinkCode, normalizeUserCode, t, whenOf} from './logic.js';
import {api, claimLink, ERROR_PAUSE_MS, HOLD_SEC, isHidden, pause} from './server.js';
import {S} from './state.js';

var ALLOWED_MS = 15000;         // an allowed request stays shown at most this long
var ALLOWED_REDRAW_MS = 16000;  // redraw once it has surely gone
var WAIT_MS = 90000;            // how long a sent link code waits for its television

var loop = null;       // the running requests loop: {session, done}
var allowErrors = {};  // user code -> {status, code} of a failed allow
var revoking = '';     // id of the device whose disconnect call runs
var linkBusy = false;
var linkError = null;                 // {key, params} shown under the link form
var done = {session: -1, codes: {}};  // codes allowed in this session

function alive(me) { return loop === me && me.session === S.session && S.signedIn && !isHidden(); }

export function watchRequests() {
    if (loop && !loop.done && loop.session === S.session)
        return;
    var me = {session: S.session, done: false};
    loop = me;
    runRequests(me).then(function() { me.done = true; });
}

async function runRequests(me) {
    var first = true;
    while (alive(me)) {
        var path = 'requests';
        if (!first)
            path += '?wait=' + HOLD_SEC + '&seen=' + encodeURIComponent(S.requestsToken);
        var r = await api('GET', path, null, true);
        if (!alive(me))
            return;
        if (r.status === 200 && Array.isArray(r.data.requests)) {
            first = false;
            S.requests = r.data.requests;
            S.requestsToken = typeof r.data.token === 'string' ? r.data.token : '';
            await loadDevices();
            if (!alive(me))
                return;
            settleWaiting();
            redraw();
        } else if (!r.aborted) {
            await pause(ERROR_PAUSE_MS);
        }
    }
}

async function loadDevices() {
    var session = S.session;
    var r = await api('GET', 'devices');
    if (session !== S.session)
        return;
    if (r.status === 200 && Array.isArray(r.data.devices))
        S.devices = r.data.devices;
}

function sameLabel(a, b) {
    return (a === null || a === undefined ? null : a) ===
        (b === null || b === undefined ? null : b);
}

// Allowed requests stay until a new device with their label appears, or for
// ALLOWED_MS at most.
function pruneApproved() {
    var now = Date.now();
    var devices = S.devices || [];
    S.approved = S.approved.filter(function(a) {
        if (now - a.at >= ALLOWED_MS)
            return false;
        for (var i = 0; i < devices.length; i++) {
            if (a.knownIds.indexOf(devices[i].id) < 0 && sameLabel(devices[i].label, a.label))
                return false;
        }
        return true;
    });
}

function isApproved(code) {
    for (var i = 0; i < S.approved.length; i++) {
        if (S.approved[i].userCode === code)
            return true;
    }
    return false;
}

// Pending requests not yet allowed by this page.
function pendingRows() {
    return (S.requests || []).filter(function(r) { return !isApproved(r.userCode); });
}

// A sent link code has done its job once a request arrives that was not there
// when the code was sent.
function settleWaiting() {
    if (!S.waiting || !S.requests)
        return;
    for (var i = 0; i < S.requests.length; i++) {
        if (S.waiting.known.indexOf(S.requests[i].userCode) < 0) {
            S.waiting = null;
            return;
        }
    }
}

function nameOf(label) { return label ? String(label) : t('tvDefault'); }

// A text whose {code} blank shows as a code, the rest as plain text.
function withCode(key, params, code) {
    var marker = '\u0000';
    var p = {};
    for (var k in params)
        p[k] = params[k];
    p.code = marker;
    var parts = t(key, p).split(marker);
    var out = [];
    for (var i = 0; i < parts.length; i++) {
        if (i > 0)
            out.push(h('span', {class: 'kiln-code', text: code}));
        if (parts[i])
            out.push(parts[i]);
    }
    return out;
}

function redraw() {
    pruneApproved();
    drawBadge();
    if (S.route.name === 'tvs')
        drawTvs();
    else if (S.route.name === 'approve')
        drawApprove();
}

export function drawBadge() {
    var badge = byId('tvs-badge');
    var n = S.signedIn ? pendingRows().length : 0;
    setText(badge, n > 0 ? String(n) : '');
    show(badge, n > 0);
}

// ---- allow ----

async function allow(code, label) {
    if (S.approving[code])
        return;
    var session = S.session;
    S.approving[code] = true;
    delete allowErrors[code];
    redraw();
    var r = await api('POST', 'requests/' + encodeURIComponent(code) + '/approve');
    if (session !== S.session)
        return;
    delete S.approving[code];
    if (r.status === 200) {
        S.approved.push({
            userCode: code,
            label: label === undefined ? null : label,
            knownIds: (S.devices || []).map(function(d) { return d.id; }),
            at: Date.now()
        });
        if (done.session !== session)
            done = {session: session, codes: {}};
        done.codes[normalizeUserCode(code)] = true;
        setTimeout(function() {
            if (session === S.session)
                redraw();
        }, ALLOWED_REDRAW_MS);
    } else if (r.status === 404) {
        // The request expired meanwhile: it simply goes.
        S.requests = (S.requests || []).filter(function(x) { return x.userCode !== code; });
    } else if (r.status !== 401) {
        allowErrors[code] = {status: r.status, code: r.data.error};
    }
    redraw();
}

// ---- disconnect ----

function ask(id) {
    S.asking = id;
    redraw();
    var keep = document.querySelector('[data-focus="keep-' + id.replace(/["\\]/g, '') + '"]');
    if (keep)
        keep.focus();
}

async function disconnect(id) {
    if (revoking)
        return;
    var session = S.session;
    revoking = id;
    redraw();
    await api('DELETE', 'devices/' + encodeURIComponent(id));
    if (session !== S.session)
        return;
    revoking = '';
    S.asking = null;
    await loadDevices();
    if (session !== S.session)
        return;
    redraw();
}

// ---- link a television by its code ----

function setLinkError(key, params) {
    linkError = key ? {key: key, params: params || {}} : null;
    drawLink();
}

async function submitLink(ev) {
    ev.preventDefault();
    if (linkBusy)
        return;
    var input = byId('link-code');
    var typed = normalizeLinkCode(input.value);
    if (!typed.valid) {
        setLinkError('claimBadShape');
        input.focus();
        return;
    }
    var session = S.session;
    linkBusy = true;
    setLinkError(null);
    var a = await api('GET', 'address');
    if (session !== S.session)
        return;
    if (a.status !== 200) {
        linkBusy = false;
        setLinkError(apiErrorKey(a.status, a.data.error));
        return;
    }
    S.address = typeof a.data.address === 'string' ? a.data.address : '';
    S.linkBase = typeof a.data.velta === 'string' ? a.data.velta : '';
    S.linkHost = hostOf(S.linkBase);
    if (!S.address) {
        linkBusy = false;
        setLinkError('claimNoAddress');
        return;
    }
    if (!S.linkHost) {
        linkBusy = false;
        setLinkError('claimFailed', {host: S.linkBase});
        return;
    }
    var r = await claimLink(S.linkBase, typed.code, S.address.replace(/\/+$/, ''));
    if (session !== S.session)
        return;
    linkBusy = false;
    if (r.status === 200) {
        input.value = '';
        var waiting = {
            code: typed.code,
            since: Date.now(),
            known: (S.requests || []).map(function(x) { return x.userCode; })
        };
        S.waiting = waiting;
        setTimeout(function() {
            if (session === S.session && S.waiting === waiting) {
                S.waiting = null;
                redraw();
            }
        }, WAIT_MS);
        linkError = null;
        redraw();
        return;
    }
    setLinkError(claimErrorKey(r.status), {host: S.linkHost});
}

function typeAnother() {
    S.waiting = null;
    linkError = null;
    redraw();
    byId('link-code').focus();
}

// ---- drawing ----

function drawLink() {
    var btn = byId('link-btn');
    btn.disabled = linkBusy;
    setText(btn, t(linkBusy ? 'connectBusy' : 'connectBtn'));
    var err = byId('link-error');
    setText(err, linkError ? t(linkError.key, linkError.params) : '');
    show(err, !!linkError);
    byId('link-code').setAttribute('aria-invalid', linkError ? 'true' : 'false');
    show(byId('link-card'), !S.waiting);
    show(byId('link-sent'), !!S.waiting);
    if (S.waiting)
        setText(byId('link-sent-title'), t('sentTitle', {code: S.waiting.code}));
}

function requestRow(r) {
    var busy = !!S.approving[r.userCode];
    var err = allowErrors[r.userCode];
    return h('li', {class: 'row row-request', test: 'request-row', data: {code: r.userCode}}, [
        h('div', {class: 'row-main'},
          [
              h('p', {
                  class: 'row-title',
                  test: 'request-label',
                  text: t('tvAsks', {label: nameOf(r.label)})
              }),
              h('p', {class: 'row-sub'}, withCode('reqSub', {}, r.userCode)),
              err ? h('p', {
                  class: 'kiln-error',
                  test: 'allow-error',
                  text: t(apiErrorKey(err.status, err.code))
              }) :
                    null
          ]),
        h('div', {class: 'row-actions'}, [h('button', {
              type: 'button',
              class: 'kiln-button kiln-button-primary',
              test: 'allow',
              disabled: busy,
              data: {focus: 'allow-' + r.userCode},
              text: t('allow'),
              onclick: function() { allow(r.userCode, r.label); }
          })])
    ]);
}

function allowedRow(a) {
    return h('li', {class: 'row row-allowed', test: 'allowed-row', data: {code: a.userCode}}, [
        h('div', {class: 'row-main'},
          [
              h('p', {class: 'row-title', text: t('tvAsks', {label: nameOf(a.label)})}),
              h('p', {class: 'row-sub', text: t('allowedSub')})
          ]),
        h('div', {class: 'row-actions'}, [h('button', {
              type: 'button',
              class: 'kiln-button',
              test: 'allowed',
              disabled: true,
              text: t('allowed')
          })])
    ]);
}

function lastSeenText(d) {
    return typeof d.lastSeen === 'number' ? t('deviceLast', {when: whenOf(d.lastSeen)}) :
                                            t('deviceNever');
}

function deviceRow(d) {
    var name = nameOf(d.label);
    if (S.asking === d.id) {
        var busy = revoking === d.id;
        return h(
            'li', {class: 'row row-ask', test: 'device-row', data: {id: d.id, asking: 'true'}}, [
                h('div', {class: 'row-main'},
                  [
                      h('p', {class: 'row-title', test: 'device-name', text: name}),
                      h('p',
                        {class: 'row-sub', test: 'disconnect-question', text: t('disconnectAsk')})
                  ]),
                h('div', {class: 'row-actions'},
                  [
                      h('button', {
                          type: 'button',
                          class: 'kiln-button kiln-button-danger',
                          test: 'disconnect-confirm',
                          disabled: busy,
                          data: {focus: 'confirm-' + d.id},
                          text: t('disconnect'),
                          onclick: function() { disconnect(d.id); }
                      }),
                      h('button', {
                          type: 'button',
                          class: 'kiln-button',
                          test: 'disconnect-keep',
                          disabled: busy,
                          data: {focus: 'keep-' + d.id},
                          text: t('keep'),
                          onclick: function() {
                              S.asking = null;
                              redraw();
                              var again = document.querySelector(
                                  '[data-focus="ask-' + d.id.replace(/["\\]/g, '') + '"]');
                              if (again)
                                  again.focus();
                          }
                      })
                  ])
            ]);
    }
    return h('li', {class: 'row', test: 'device-row', data: {id: d.id}}, [
        h('div', {class: 'row-main'},
          [
              h('p', {class: 'row-title', test: 'device-name', text: name}),
              h('p', {class: 'row-sub', test: 'device-last', text: lastSeenText(d)})
          ]),
        h('div', {class: 'row-actions'}, [h('button', {
              type: 'button',
              class: 'kiln-button kiln-button-small',
              test: 'disconnect',
              data: {focus: 'ask-' + d.id},
              text: t('disconnect'),
              onclick: function() { ask(d.id); }
          })])
    ]);
}

export function drawTvs() {
    pruneApproved();
    drawLink();
    var pending = pendingRows();
    var allowed = S.approved;

    var pendingModel = [S.lang];
    pending.forEach(function(r) {
        pendingModel.push(
            ['r', r.userCode, r.label, !!S.approving[r.userCode], allowErrors[r.userCode] || null]);
    });
    allowed.forEach(function(a) { pendingModel.push(['a', a.userCode, a.label]); });
    var list = byId('pending-list');
    if (changed('pending', pendingModel)) {
        keepFocus(
            list,
            function() { fill(list, pending.map(requestRow).concat(allowed.map(allowedRow))); });
    }
    setText(byId('pending-count'), String(pending.length + allowed.length));
    show(byId('pending'), pending.length + allowed.length > 0);

    var devices = S.devices || [];
    var deviceModel = [S.lang, S.asking, revoking];
    devices.forEach(function(d) { deviceModel.push([d.id, nameOf(d.label), lastSeenText(d)]); });
    var dlist = byId('devices-list');
    if (changed('devices', deviceModel)) {
        keepFocus(dlist, function() { fill(dlist, devices.map(deviceRow)); });
    }
    setText(byId('devices-count'), String(devices.length));
    show(byId('devices'), devices.length > 0);

    var loaded = S.requests !== null && S.devices !== null;
    show(
        byId('tvs-empty'),
        loaded && pending.length === 0 && allowed.length === 0 && devices.length === 0 &&
            !S.waiting);
}

function backLink() {
    return h('a', {
        class: 'kiln-button kiln-button-quiet',
        href: '#/',
        test: 'approve-back',
        text: t('approveAll')
    });
}

export function drawApprove() {
    var code = S.route.code || '';
    var body = byId('approve-body');
    var found = null;
    (S.requests || []).forEach(function(r) {
        if (normalizeUserCode(r.userCode) === code)
            found = r;
    });
    var state;
    if (done.session === S.session && done.codes[code])
        state = 'done';
    else if (found && !isApproved(found.userCode))
        state = 'found';
    else if (S.requests === null)
        state = 'searching';
    else
        state = 'gone';
    var busy = !!(found && S.approving[found.userCode]);
    var err = found ? allowErrors[found.userCode] : null;
    if (!changed('approve', [S.lang, code, state, found ? found.label : null, busy, err || null]))
        return;
    body.setAttribute('data-state', state);
    keepFocus(body, function() {
        if (state === 'searching') {
            fill(body, [
                h('p', {class: 'kiln-lead'},
                  [
                      h('span', {class: 'kiln-spinner kiln-spinner-small', 'aria-hidden': 'true'}),
                      ' ', t('approveSearching')
                  ]),
                h('div', {class: 'approve-actions'}, [backLink()])
            ]);
        } else if (state === 'found') {
            fill(body, [
                h('h1', {class: 'kiln-title', text: t('approveTitle')}), h('p', {
                    class: 'kiln-lead',
                    test: 'approve-lead',
                    text: t('approveLead', {label: nameOf(found.label)})
                }),
                h('span',
                  {class: 'kiln-code approve-code', test: 'approve-code', text: found.userCode}),
                h('p', {class: 'kiln-muted'}, withCode('approveHint', {}, found.userCode)),
                err ? h('p', {
                    class: 'kiln-error',
                    test: 'allow-error',
                    text: t(apiErrorKey(err.status, err.code))
                }) :
                      null,
                h('div', {class: 'approve-actions'},
                  [
                      h('button', {
                          type: 'button',
                          class: 'kiln-button kiln-button-primary',
                          test: 'approve-allow',
                          disabled: busy,
                          data: {focus: 'approve-allow'},
                          text: t('allow'),
                          onclick: function() { allow(found.userCode, found.label); }
                      }),
                      backLink()
                  ])
            ]);
        } else if (state === 'done') {
            fill(body, [
                h('h1', {class: 'kiln-title', text: t('approveDoneTitle')}),
                h('p', {class: 'kiln-lead', text: t('approveDoneText')}),
                h('div', {class: 'approve-actions'}, [backLink()])
            ]);
        } else {
            fill(body, [
                h('h1', {class: 'kiln-title', text: t('approveGoneTitle')}),
                h('p', {class: 'kiln-lead', text: t('approveGoneText')}),
                h('div', {class: 'approve-actions'}, [backLink()])
            ]);
        }
    });
}

export function initTvs() {
    byId('link-form').addEventListener('submit', submitLink);
    byId('link-code').addEventListener('input', function() {
        if (linkError)
            setLinkError(null);
    });
    byId('link-other').addEventListener('click', typeAnother);
}

// Forget per-session drawing state (called at sign-in and sign-out).
export function resetTvs() {
    allowErrors = {};
    revoking = '';
    linkBusy = false;
    linkError = null;
    var input = byId('link-code');
    if (input)
        input.value = '';
}

// Calls from the owner page to its own server, and the one call to the link service.
//
// HOLD_SEC, ERROR_PAUSE_MS  wait sent to long-polls (s); pause after a failed call (ms).
// api(method, path, body, held) -> Promise<{status, ok, data, aborted}>
//     path is relative to /api/local/ ("state", "requests?wait=25") or absolute
//     when it starts with "/". Never rejects: a network failure or an abort
//     gives status 0; data is the answer's JSON object, or {} when there is
//     none. A held call (long-poll) keeps its AbortController in S.holds
//     while it runs. A 401 other than a wrong password calls the signed-out
//     callback; a network failure that was no abort calls the offline callback.
// onSignedOut(fn)           set the callback for a 401 (send the page to sign-in).
// onOffline(fn)             set the callback for a call the server never answered.
// abortHolds()              abort every held call in flight.
// watchVisibility(onShown)  abort held calls when the tab is hidden; call
//                           onShown() when it is shown again (restart loops).
// isHidden()                whether the tab is hidden now.
// pause(ms) -> Promise      resolves after ms.
// claimLink(base, code, address) -> Promise<{status, ok, data}>
//     POST the link code and this server's address to the link service at
//     base, without credentials or referrer. Never rejects (status 0).

import {claimUrl} from './logic.js';
import {S} from './state.js';

export var HOLD_SEC = 25;
export var ERROR_PAUSE_MS = 3000;

var signedOut = null;
var offline = null;

export function onSignedOut(fn) { signedOut = typeof fn === 'function' ? fn : null; }

export function onOffline(fn) { offline = typeof fn === 'function' ? fn : null; }

function notify(fn, result) {
    try {
        fn(result);
    } catch (e) {
        // The caller still gets its answer.
    }
}

function readJson(response) {
    return response.text().then(
        function(text) {
            try {
                var data = JSON.parse(text);
                return data && typeof data === 'object' && !Array.isArray(data) ? data : {};
            } catch (e) {
                return {};
            }
        },
        function() { return {}; });
}

function dropHold(controller) {
    var i = S.holds.indexOf(controller);
    if (i >= 0)
        S.holds.splice(i, 1);
}

export function api(method, path, body, held) {
    var url = path.charAt(0) === '/' ? path : '/api/local/' + path;
    var init = {method: method, credentials: 'same-origin', cache: 'no-store', headers: {}};
    if (body !== undefined && body !== null) {
        init.headers['content-type'] = 'application/json';
        init.body = JSON.stringify(body);
    }
    var controller = null;
    if (held && typeof AbortController !== 'undefined') {
        controller = new AbortController();
        init.signal = controller.signal;
        S.holds.push(controller);
    }
    var started;
    try {
        started = fetch(url, init);
    } catch (e) {
        started = Promise.reject(e);
    }
    return started
        .then(function(response) {
            return readJson(response).then(function(data) {
                return {status: response.status, ok: response.ok, data: data, aborted: false};
            });
        })
        .catch(function() {
            return {
                status: 0,
                ok: false,
                data: {},
                aborted: !!(controller && controller.signal.aborted)
            };
        })
        .then(function(result) {
            if (controller)
                dropHold(controller);
            // A wrong password at sign-in is a 401 too, but leaves the session as it is.
            if (result.status === 401 && result.data.error !== 'wrong_password' && signedOut)
                notify(signedOut, result);
            else if (result.status === 0 && !result.aborted && offline)
                notify(offline, result);
            return result;
        });
}

export function abortHolds() {
    var list = S.holds.slice();
    S.holds.length = 0;
    for (var i = 0; i < list.length; i++)
        list[i].abort();
}

export function isHidden() { return typeof document !== 'undefined' && !!document.hidden; }

export function watchVisibility(onShown) {
    if (typeof document === 'undefined')
        return;
    document.addEventListener('visibilitychange', function() {
        if (document.hidden)
            abortHolds();
        else if (typeof onShown === 'function')
            onShown();
    });
}

export function pause(ms) {
    return new Promise(function(resolve) { setTimeout(resolve, ms); });
}

export function claimLink(base, code, address) {
    var init = {
        method: 'POST',
        mode: 'cors',
        credentials: 'omit',
        cache: 'no-store',
        referrerPolicy: 'no-referrer',
        headers: {'content-type': 'application/json'},
        body: JSON.stringify({code: code, address: address})
    };
    var started;
    try {
        started = fetch(claimUrl(base), init);
    } catch (e) {
        started = Promise.reject(e);
    }
    return started
        .then(function(response) {
            return readJson(response).then(function(
                data) { return {status: response.status, ok: response.ok, data: data}; });
        })
        .catch(function() { return {status: 0, ok: false, data: {}}; });
}

// The recognition screen: the TMDB key, how far identification has come, and
// the files that stayed unidentified, each with a field for a TMDB link. The
// module loads when the screen is first opened and hands these to app.js:
//
// enterShelf()  open the section afresh (rows shown, linked rows, forms) and
//               start polling.
// watchShelf()  start the polling loop (at most one runs; it stops when nothing
//               is pending, when TMDB is stalled, on another route, a hidden
//               tab or a session change).
// drawShelf()   draw the screen from S.

import {byId, fill, h, keepFocus} from './dom.js';
import {apiErrorKey, changed, formatPercent, shelfErrorKey, shelfView, t, whenOf} from './logic.js';
import {api, isHidden, pause} from './server.js';
import {provideScreen, S} from './state.js';

var POLL_MS = 5000;
var POLL_ERROR_MS = 3000;
var PAGE = 20;

var loop = null;       // the running poll loop: {session, done}
var loadError = null;  // {status, code} of the last failed status call
var keyDraft = '';     // what is typed in the key field
var rowOrder = [];     // ids of the rows as last drawn, to keep linked rows in place

function alive(me) {
    return loop === me && me.session === S.session && S.signedIn && !isHidden() &&
        S.route.name === 'shelf';
}

export function watchShelf() {
    if (loop && !loop.done && loop.session === S.session)
        return;
    var me = {session: S.session, done: false};
    loop = me;
    runShelf(me).then(function() { me.done = true; });
}

async function runShelf(me) {
    while (alive(me)) {
        var r = await api('GET', 'shelf');
        if (!alive(me))
            return;
        if (r.status === 200 && r.data && typeof r.data.key === 'object') {
            S.shelf = r.data;
            loadError = null;
            drawShelf();
            if (!shelfView(S.shelf).poll)
                return;
            await pause(POLL_MS);
        } else {
            if (r.status !== 401)
                loadError = {status: r.status, code: r.data.error};
            drawShelf();
            await pause(POLL_ERROR_MS);
        }
    }
}

// Poll again now, whether or not a loop is still pausing: the old loop sees it
// was replaced and ends.
function refresh() {
    loop = null;
    watchShelf();
}

export function enterShelf() {
    S.shelfLimit = PAGE;
    S.shelfLinks = {};
    S.keyEditing = false;
    S.keyRemoving = false;
    S.keyError = '';
    keyDraft = '';
    rowOrder = [];
    drawShelf();
    refresh();
}

// ---- requests ----

// The steps every shelf request shares. `flags` is the control's state:
// busy(on) marks it waiting, error(key) sets its error text key, and gone(),
// when given, tells that the control was replaced while the call ran. The
// screen redraws before the call; the answer resolves, or null when it no
// longer belongs to the page (another session, or gone). A failure other
// than 401 becomes the control's error through errorKeyOf(code, status).
async function send(flags, method, path, body, errorKeyOf) {
    var session = S.session;
    flags.busy(true);
    flags.error('');
    drawShelf();
    var r = await api(method, path, body);
    if (session !== S.session || (flags.gone && flags.gone()))
        return null;
    flags.busy(false);
    if (r.status !== 200 && r.status !== 401)
        flags.error(errorKeyOf(r.data.error, r.status));
    return r;
}

// ---- key ----

var keyFlags = {busy: function(on) { S.keyBusy = on; }, error: function(key) { S.keyError = key; }};

// The key status of a key answer, then a fresh status poll.
function keyChanged(r) {
    if (S.shelf && r.data.key)
        S.shelf.key = r.data.key;
    drawShelf();
    refresh();
}

async function saveKey(ev) {
    ev.preventDefault();
    if (S.keyBusy)
        return;
    var key = keyDraft.trim();
    if (!key) {
        S.keyError = 'keyEmpty';
        drawShelf();
        return;
    }
    var r = await send(keyFlags, 'PUT', 'shelf/key', {key: key}, shelfErrorKey);
    if (!r)
        return;
    if (r.status === 200) {
        keyDraft = '';
        S.keyEditing = false;
        keyChanged(r);
        return;
    }
    drawShelf();
}

async function removeKey() {
    if (S.keyBusy)
        return;
    var r = await send(
        keyFlags, 'DELETE', 'shelf/key', null,
        function(code, status) { return apiErrorKey(status, code); });
    if (!r)
        return;
    if (r.status === 200) {
        S.keyRemoving = false;
        S.keyEditing = false;
        keyChanged(r);
        return;
    }
    drawShelf();
}

function keyForm(leadKey, withCancel) {
    var errorKey = S.keyError;
    var retry = errorKey === 'tmdbUnreachable';
    return h('form', {class: 'kiln-form', novalidate: true, test: 'key-form', onsubmit: saveKey}, [
        leadKey ? h('p', {class: 'kiln-muted', text: t(leadKey)}) : null,
        h('label', {class: 'kiln-label', htmlFor: 'key-input', text: t('keyField')}), h('input', {
            id: 'key-input',
            class: 'kiln-input',
            type: 'text',
            autocomplete: 'off',
            spellcheck: false,
            maxlength: '1024',
            placeholder: t('keyPlaceholder'),
            value: keyDraft,
            test: 'key-input',
            'aria-invalid': errorKey ? 'true' : 'false',
            data: {focus: 'key-input'},
            oninput: function(ev) { keyDraft = ev.target.value; }
        }),
        errorKey === 'keyBadText' ?
            h('div',
              {class: 'kiln-error', role: 'alert', test: 'key-error', data: {error: 'bad_key'}},
              [h('strong', {text: t('keyBadTitle')}), ' ', t('keyBadText')]) :
            errorKey ?
            h('p', {class: 'kiln-error', role: 'alert', test: 'key-error', text: t(errorKey)}) :
            null,
        h('div', {class: 'shelf-actions'},
          [
              h('button', {
                  type: 'submit',
                  class: 'kiln-button kiln-button-primary',
                  test: 'key-save',
                  disabled: S.keyBusy,
                  data: {focus: 'key-save'},
                  text:
                      t(S.keyBusy ? 'keyBusy' :
                            retry ? 'keyRetry' :
                                    'keySave')
              }),
              withCancel ? h('button', {
                  type: 'button',
                  class: 'kiln-button kiln-button-quiet',
                  test: 'key-cancel',
                  disabled: S.keyBusy,
                  text: t('keyCancel'),
                  onclick: function() {
                      S.keyEditing = false;
                      S.keyError = '';
                      keyDraft = '';
                      drawShelf();
                  }
              }) :
                           null
          ]),
        h('details', {class: 'kiln-hint', test: 'key-how'},
          [h('summary', {class: 'kiln-link', text: t('keyHow')}), h('p', {text: t('keyHint')})])
    ]);
}

function removeQuestion() {
    return h('div', {class: 'kiln-form', test: 'key-remove-question'}, [
        h('h3', {class: 'block-sub', text: t('keyRemoveTitle')}),
        h('p', {class: 'kiln-muted', text: t('keyRemoveAsk')}),
        S.keyError ?
            h('p', {class: 'kiln-error', role: 'alert', test: 'key-error', text: t(S.keyError)}) :
            null,
        h('div', {class: 'shelf-actions'},
          [
              h('button', {
                  type: 'button',
                  class: 'kiln-button kiln-button-danger',
                  test: 'key-remove-confirm',
                  disabled: S.keyBusy,
                  data: {focus: 'key-remove-confirm'},
                  text: t('keyRemove'),
                  onclick: removeKey
              }),
              h('button', {
                  type: 'button',
                  class: 'kiln-button',
                  test: 'key-remove-cancel',
                  disabled: S.keyBusy,
                  data: {focus: 'key-remove-cancel'},
                  text: t('keyCancel'),
                  onclick: function() {
                      S.keyRemoving = false;
                      S.keyError = '';
                      drawShelf();
                  }
              })
          ])
    ]);
}

function askRemove() {
    S.keyRemoving = true;
    S.keyError = '';
    drawShelf();
    var cancel = document.querySelector('[data-focus="key-remove-cancel"]');
    if (cancel)
        cancel.focus();
}

function keyCard(view) {
    var kids = [h('h2', {class: 'block-title', text: t('keyTitle')})];
    if (view.state === 'noKey') {
        kids.push(keyForm('keyLead', false));
    } else if (S.keyRemoving) {
        kids.push(removeQuestion());
    } else if (view.state === 'badKey') {
        kids.push(
            h('div', {class: 'kiln-error', test: 'key-refused'},
              [h('strong', {text: t('keyRefusedTitle')}), ' ', t('keyRefusedText')]));
        kids.push(keyForm('keyLeadReplace', false));
        kids.push(h('div', {class: 'shelf-actions'}, [h('button', {
                        type: 'button',
                        class: 'kiln-button kiln-button-quiet',
                        test: 'key-remove',
                        text: t('keyRemove'),
                        onclick: askRemove
                    })]));
    } else if (S.keyEditing) {
        kids.push(keyForm('keyLeadReplace', true));
    } else {
        var key = (S.shelf && S.shelf.key) || {};
        kids.push(h('div', {class: 'shelf-status'}, [
            h('p', {class: 'kiln-muted', test: 'key-saved'},
              [
                  h('span', {class: 'kiln-tag kiln-tag-ok', text: t('keySaved')}),
                  typeof key.checkedAt === 'number' ? ' ' + whenOf(key.checkedAt) : null
              ]),
            h('div', {class: 'shelf-actions'},
              [
                  h('button', {
                      type: 'button',
                      class: 'kiln-button kiln-button-small',
                      test: 'key-replace',
                      data: {focus: 'key-replace'},
                      text: t('keyReplace'),
                      onclick: function() {
                          S.keyEditing = true;
                          S.keyError = '';
                          drawShelf();
                          var input = byId('key-input');
                          if (input)
                              input.focus();
                      }
                  }),
                  h('button', {
                      type: 'button',
                      class: 'kiln-button kiln-button-small kiln-button-quiet',
                      test: 'key-remove',
                      data: {focus: 'key-remove'},
                      text: t('keyRemove'),
                      onclick: askRemove
                  })
              ])
        ]));
    }
    return h('section', {class: 'kiln-card', test: 'key-card', data: {state: view.state}}, kids);
}

// ---- progress ----

function progressCard(view) {
    var checking = view.state === 'checking' || view.state === 'stalled';
    var part = checking ? view.done : view.identified;
    return h('section', {class: 'kiln-card', test: 'shelf-progress', data: {state: view.state}}, [
        h('div', {class: 'shelf-figure'},
          [
              h('span',
                {class: 'shelf-figure-label', text: t(checking ? 'shelfChecking' : 'shelfKnown')}),
              h('span', {
                  class: 'shelf-figure-value',
                  test: 'shelf-figure',
                  text: t('shelfOf', {n: part, total: view.total}) + ' · ' +
                      formatPercent(view.percent)
              })
          ]),
        h('progress', {
            class: 'kiln-progress',
            max: String(Math.max(view.total, 1)),
            value: String(part),
            test: 'shelf-bar'
        }),
        h('p', {class: 'shelf-lead', test: 'shelf-lead', text: t(view.lead)}),
        view.state === 'stalled' ? h('div', {class: 'shelf-actions'}, [h('button', {
                                         type: 'button',
                                         class: 'kiln-button kiln-button-small',
                                         test: 'shelf-retry',
                                         text: t('keyRetry'),
                                         onclick: refresh
                                     })]) :
                                   null
    ]);
}

// ---- unidentified files ----

function linkState(id) {
    if (!S.shelfLinks[id])
        S.shelfLinks[id] = {busy: false, errorKey: '', got: null, value: '', row: null};
    return S.shelfLinks[id];
}

async function saveLink(row, ev) {
    ev.preventDefault();
    var st = linkState(row.id);
    if (st.busy)
        return;
    var link = st.value.trim();
    if (!link) {
        st.errorKey = 'linkBad';
        drawShelf();
        return;
    }
    var flags = {
        busy: function(on) { st.busy = on; },
        error: function(key) { st.errorKey = key; },
        gone: function() { return S.shelfLinks[row.id] !== st; }
    };
    var r = await send(
        flags, 'PUT', 'shelf/files/' + encodeURIComponent(row.id), {link: link}, shelfErrorKey);
    if (!r)
        return;
    if (r.status === 200) {
        st.got = r.data;
        st.row = row;
    }
    drawShelf();
}

// What TMDB called the linked work: title and year when the answer has them.
function gotText(got) {
    var title = typeof got.title === 'string' && got.title ? got.title :
        typeof got.name === 'string'                       ? got.name :
                                                             '';
    var year = typeof got.year === 'number' || typeof got.year === 'string' ? String(got.year) : '';
    if (!title && !year)
        return t('missGotPlain');
    if (!title)
        title = t(got.kind === 'tv' ? 'missSeries' : 'missFilm');
    return t('missGot', {
        title: year ? t('missGotYear', {title: title, year: year}) :
                      t('missGotNoYear', {title: title})
    });
}

// The sent rows, with rows linked since the section was opened kept where they were.
function currentRows() {
    var sent = S.shelf && Array.isArray(S.shelf.unidentified) ? S.shelf.unidentified : [];
    var sentById = {};
    var i;
    for (i = 0; i < sent.length; i++)
        sentById[sent[i].id] = sent[i];
    var out = [];
    var seen = {};
    for (i = 0; i < rowOrder.length; i++) {
        var id = rowOrder[i];
        var st = S.shelfLinks[id];
        var row = sentById[id] || (st && st.got ? st.row : null);
        if (row && !seen[id]) {
            out.push(row);
            seen[id] = true;
        }
    }
    for (i = 0; i < sent.length; i++) {
        if (!seen[sent[i].id]) {
            out.push(sent[i]);
            seen[sent[i].id] = true;
        }
    }
    rowOrder = out.map(function(r) { return r.id; });
    return out;
}

function missRow(row) {
    var st = linkState(row.id);
    var series = typeof row.episodes === 'number';
    var sub = [];
    if (row.folder)
        sub.push(String(row.folder));
    if (series)
        sub.push(t('missSeriesLine', {n: row.episodes}));
    var tail;
    if (st.got) {
        tail = h('p', {class: 'kiln-note', test: 'miss-got', text: gotText(st.got)});
    } else {
        tail =
            h('form', {
                class: 'miss-form',
                novalidate: true,
                test: 'miss-form',
                onsubmit: function(ev) { saveLink(row, ev); }
            },
              [
                  h('input', {
                      class: 'kiln-input',
                      type: 'url',
                      autocomplete: 'off',
                      spellcheck: false,
                      maxlength: '500',
                      placeholder: t('missPlaceholder'),
                      'aria-label': t('missPlaceholder'),
                      value: st.value,
                      test: 'miss-link',
                      'aria-invalid': st.errorKey ? 'true' : 'false',
                      data: {focus: 'link-' + row.id},
                      oninput: function(ev) { st.value = ev.target.value; }
                  }),
                  h('button', {
                      type: 'submit',
                      class: 'kiln-button kiln-button-primary',
                      test: 'miss-save',
                      disabled: st.busy,
                      data: {focus: 'save-' + row.id},
                      text: t('missSave')
                  })
              ]);
    }
    return h('li', {class: 'row miss-row', test: 'miss-row', data: {id: row.id}}, [
        h('div', {class: 'row-main'},
          [
              h('p', {class: 'row-title', 'aria-label': t('shelfRowName')},
                [
                    h('span', {class: 'kiln-tag', text: t(series ? 'missSeries' : 'missFilm')}),
                    ' ', h('span', {test: 'miss-name', text: String(row.name)})
                ]),
              sub.length ? h('p', {class: 'row-sub', test: 'miss-sub', text: sub.join(' · ')}) :
                           null
          ]),
        tail,
        st.errorKey ?
            h('p', {class: 'kiln-error', role: 'alert', test: 'miss-error', text: t(st.errorKey)}) :
            null
    ]);
}

function missSection(rows) {
    var shown = rows.slice(0, S.shelfLimit);
    var files = 0;
    var sent = S.shelf && Array.isArray(S.shelf.unidentified) ? S.shelf.unidentified : [];
    sent.forEach(function(r) { files += typeof r.episodes === 'number' ? r.episodes : 1; });
    var total = S.shelf && typeof S.shelf.unidentifiedTotal === 'number' ?
        S.shelf.unidentifiedTotal :
        files;
    var rest = total - files;
    var more = rows.length > shown.length;
    return h('section', {class: 'kiln-card', test: 'miss'}, [
        h('h2', {class: 'block-title'},
          [
              t('missTitle'), ' ',
              h('span', {class: 'kiln-count', test: 'miss-count', text: String(total)})
          ]),
        h('p', {class: 'kiln-muted', text: t('missSub')}),
        h('ul', {class: 'rows', test: 'miss-list'}, shown.map(missRow)),
        more || rest > 0 ?
            h('div', {class: 'miss-more'},
              [
                  more ? h('button', {
                      type: 'button',
                      class: 'kiln-button',
                      test: 'miss-show-more',
                      text: t('missShowMore'),
                      onclick: function() {
                          S.shelfLimit += PAGE;
                          drawShelf();
                      }
                  }) :
                         null,
                  !more && rest > 0 ?
                      h('p',
                        {class: 'kiln-muted', test: 'miss-rest', text: t('missRest', {n: rest})}) :
                      null
              ]) :
            null
    ]);
}

// ---- screen ----

// What the link fields show, without the typed text (kept in the fields).
function linksModel() {
    var out = [];
    for (var id in S.shelfLinks) {
        var st = S.shelfLinks[id];
        out.push([id, st.busy, st.errorKey, st.got]);
    }
    return out;
}

export function drawShelf() {
    if (S.route.name !== 'shelf')
        return;
    var body = byId('shelf-body');
    var view = shelfView(S.shelf);
    var rows = view.state === 'loading' || view.state === 'noKey' || view.state === 'badKey' ?
        [] :
        currentRows();
    var model = [
        S.lang, S.shelf, loadError, S.shelfLimit, linksModel(), S.keyBusy, S.keyError, S.keyEditing,
        S.keyRemoving, rows.map(function(r) { return r.id; })
    ];
    if (!changed('shelf', model))
        return;
    body.setAttribute('data-state', view.state);
    keepFocus(body, function() {
        var kids = [];
        if (loadError) {
            kids.push(h('p', {
                class: 'kiln-error',
                role: 'alert',
                test: 'shelf-error',
                text: t(apiErrorKey(loadError.status, loadError.code))
            }));
        }
        if (view.state === 'loading') {
            if (!loadError)
                kids.push(h('p', {class: 'kiln-muted', test: 'shelf-loading', text: t('loading')}));
        } else {
            kids.push(keyCard(view));
            if (view.state !== 'noKey' && view.state !== 'badKey') {
                kids.push(progressCard(view));
                if (rows.length)
                    kids.push(missSection(rows));
            }
        }
        fill(body, h('div', {class: 'shelf', test: 'shelf', data: {state: view.state}}, kids));
    });
}

// Loaded when the shelf screen is first opened.
provideScreen('shelf', {enterShelf: enterShelf, watchShelf: watchShelf, drawShelf: drawShelf});

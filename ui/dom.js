// Small DOM helpers for the owner page.
//
// Text always goes in through textContent or text nodes, never as markup, so
// names that strangers control (device labels, file names, paths) stay text.
// Nothing here writes a style attribute: the page's policy forbids inline style,
// so looks change only through classes.
//
// byId(id)                 the element with that id.
// h(tag, props, kids)      a new element. props: "class", "text", "test"
//                          (data-test), "on<event>" listeners, "data" (an object
//                          of data-* values), DOM properties (value, disabled,
//                          checked, hidden, type, htmlFor, ...) and any other
//                          attribute. kids: nodes, texts, arrays, null (skipped).
// fill(node, kids)         replace every child of node with kids.
// show(node, on)           show or hide node (the "is-hidden" class and hidden).
// setText(node, text)      node.textContent = text, skipped when equal.
// translate(root, t)       fill static texts: data-t (text), data-t-ph
//                          (placeholder), data-t-label (aria-label).
// keepFocus(root, redraw)  run redraw(); if the focused element inside root
//                          carried data-focus, focus its new twin (same
//                          data-focus) afterwards, with the caret where it was.

var PROPS = {
    value: true,
    disabled: true,
    checked: true,
    hidden: true,
    type: true,
    htmlFor: true,
    id: true,
    href: true,
    name: true,
    placeholder: true,
    autocomplete: true,
    required: true,
    spellcheck: true,
    autofocus: true
};

export function byId(id) { return document.getElementById(id); }

function append(node, kid) {
    if (kid === null || kid === undefined || kid === false)
        return;
    if (Array.isArray(kid)) {
        for (var i = 0; i < kid.length; i++)
            append(node, kid[i]);
        return;
    }
    if (typeof kid === 'string' || typeof kid === 'number') {
        node.appendChild(document.createTextNode(String(kid)));
        return;
    }
    node.appendChild(kid);
}

export function h(tag, props, kids) {
    var node = document.createElement(tag);
    if (props) {
        for (var k in props) {
            if (!Object.prototype.hasOwnProperty.call(props, k))
                continue;
            var v = props[k];
            if (v === null || v === undefined)
                continue;
            if (k === 'class') {
                node.className = v;
            } else if (k === 'text') {
                node.textContent = String(v);
            } else if (k === 'test') {
                node.setAttribute('data-test', v);
            } else if (k === 'data') {
                for (var d in v) {
                    if (Object.prototype.hasOwnProperty.call(v, d) && v[d] !== null &&
                        v[d] !== undefined)
                        node.setAttribute('data-' + d, String(v[d]));
                }
            } else if (k.length > 2 && k.slice(0, 2) === 'on' && typeof v === 'function') {
                node.addEventListener(k.slice(2), v);
            } else if (Object.prototype.hasOwnProperty.call(PROPS, k)) {
                node[k] = v;
            } else if (v === false) {
                continue;
            } else {
                node.setAttribute(k, v === true ? '' : String(v));
            }
        }
    }
    append(node, kids);
    return node;
}

export function fill(node, kids) {
    node.textContent = '';  // one call, however many children
    append(node, kids);
}

export function show(node, on) {
    if (!node)
        return;
    if (on)
        node.classList.remove('is-hidden');
    else
        node.classList.add('is-hidden');
    node.hidden = !on;
}

export function setText(node, text) {
    if (!node)
        return;
    var value = String(text);
    if (node.textContent !== value)
        node.textContent = value;
}

export function translate(root, t) {
    var i;
    var list = root.querySelectorAll('[data-t]');
    for (i = 0; i < list.length; i++)
        setText(list[i], t(list[i].getAttribute('data-t')));
    list = root.querySelectorAll('[data-t-ph]');
    for (i = 0; i < list.length; i++)
        list[i].placeholder = t(list[i].getAttribute('data-t-ph'));
    list = root.querySelectorAll('[data-t-label]');
    for (i = 0; i < list.length; i++)
        list[i].setAttribute('aria-label', t(list[i].getAttribute('data-t-label')));
}

export function keepFocus(root, redraw) {
    var active = document.activeElement;
    var key = active && root.contains(active) ? active.getAttribute('data-focus') : null;
    var start = null;
    var end = null;
    if (key !== null) {
        try {
            start = active.selectionStart;
            end = active.selectionEnd;
        } catch (e) {
            // Buttons have no selection.
        }
    }
    redraw();
    if (key === null)
        return;
    var twin = root.querySelector('[data-focus="' + key.replace(/["\\]/g, '') + '"]');
    if (!twin || twin === document.activeElement)
        return;
    twin.focus();
    if (typeof start === 'number' && typeof twin.setSelectionRange === 'function') {
        try {
            twin.setSelectionRange(start, end);
        } catch (e) {
            // Not a text field.
        }
    }
}

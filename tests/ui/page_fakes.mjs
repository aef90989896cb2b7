// Stand-ins shared by the page script's node tests: a small document, a bridge whose replies the
// test decides, a clock the test advances, and the main page started on them.

import assert from 'node:assert/strict';

import { OPEN_LINK } from '../../ui/bridge.js';
import { startPage } from '../../ui/page.js';

// A promise whose settling the test decides.
export function deferred() {
    let resolve, reject;
    const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
    return { promise, resolve, reject };
}

export const settle = () => new Promise((resolve) => setImmediate(resolve));

// Just enough of a document for the page: elements, text nodes, events, focus. Markup parsing is
// left out on purpose: a page that sets innerHTML fails here.
export class FakeElement {
    constructor(tag, doc) {
        this.tagName = tag.toUpperCase();
        this.doc = doc;
        this.children = [];
        this.className = '';
        this.listeners = {};
        this.disabled = false;
        this.value = '';
        this.attributes = {};
    }
    setAttribute(name, value) { this.attributes[name] = String(value); }
    getAttribute(name) { return this.attributes[name] ?? null; }
    removeAttribute(name) { delete this.attributes[name]; }
    set innerHTML(_) { throw new Error('the page must not parse markup'); }
    append(...nodes) {
        nodes.forEach((node) => this.adopt(node));
        this.children.push(...nodes);
    }
    replaceChildren(...nodes) {
        this.children.filter((node) => node instanceof FakeElement).forEach((node) => { node.parentNode = null; });
        nodes.forEach((node) => this.adopt(node));
        this.children = nodes;
    }
    // Moves `node` (from wherever it is) before `reference`, or to the end when that is null.
    insertBefore(node, reference) {
        this.adopt(node);
        const index = reference === null ? this.children.length : this.children.indexOf(reference);
        assert.ok(index >= 0, 'insertBefore: the reference is not a child');
        this.children.splice(index, 0, node);
        return node;
    }
    // Puts `node` in this one's place, as in a browser.
    replaceWith(node) {
        const parent = this.parentNode;
        assert.ok(parent, 'replaceWith: the element has no parent');
        parent.adopt(node);
        parent.children[parent.children.indexOf(this)] = node;
        this.parentNode = null;
    }
    remove() {
        if (this.parentNode)
            this.parentNode.children = this.parentNode.children.filter((child) => child !== this);
        this.parentNode = null;
    }
    // An element has one parent: it leaves the old one first, as in a browser. Texts are copies.
    adopt(node) {
        if (!(node instanceof FakeElement))
            return;
        node.remove();
        node.parentNode = this;
    }
    addEventListener(type, listener) { (this.listeners[type] ??= []).push(listener); }
    focus() { this.doc.activeElement = this; }
    dispatch(type, fields = {}) {
        const event = { type, target: this, ...fields, defaultPrevented: false, preventDefault() { this.defaultPrevented = true; } };
        for (const listener of this.listeners[type] ?? [])
            listener(event);
        return event;
    }
    // A disabled button takes no clicks, as in a browser.
    click() {
        if (this.disabled)
            return null;
        return this.dispatch('click');
    }
    // Types `text` into an input as a person would: the value changes, then "input" fires.
    typeText(text) {
        this.value = text;
        this.dispatch('input');
    }
    get textContent() { return this.children.map((child) => child.textContent).join(''); }
    *walk() {
        for (const child of this.children) {
            if (child instanceof FakeElement) {
                yield child;
                yield* child.walk();
            }
        }
    }
    find(predicate) { return [...this.walk()].find(predicate); }
    findAll(predicate) { return [...this.walk()].filter(predicate); }
    // The element with this tag whose own text is `text`, e.g. a button by its label.
    byText(tag, text) { return this.find((e) => e.tagName === tag && e.textContent === text); }
    byClass(className) { return this.find((e) => e.className === className); }
}

export function fakeDocument() {
    const doc = {
        activeElement: null,
        createElement: (tag) => new FakeElement(tag, doc),
        createTextNode: (text) => ({ textContent: String(text) }),
        getElementById: (id) => (id === 'root' ? doc.root : null),
    };
    doc.root = new FakeElement('div', doc);
    return doc;
}

// A bridge whose every call waits until the test answers it, and whose events the test emits.
export function scriptedBridge() {
    const calls = [];
    const listeners = new Map();
    return {
        calls,
        listeners,
        invoke(cmd, args = {}) {
            const reply = deferred();
            calls.push({ cmd, args, reply });
            return reply.promise;
        },
        listen(name, listener) {
            if (!listeners.has(name))
                listeners.set(name, new Set());
            listeners.get(name).add(listener);
            return () => listeners.get(name).delete(listener);
        },
        emit(name, payload) {
            for (const listener of [...(listeners.get(name) ?? [])])
                listener(payload);
        },
        listenerCount(name) { return listeners.get(name)?.size ?? 0; },
        openLink(address) {
            calls.push({ cmd: OPEN_LINK, args: { url: address } });
            return Promise.resolve(null);
        },
        // The first call of `cmd`; `last` gives the latest, for commands called again.
        call(cmd) {
            const found = calls.find((c) => c.cmd === cmd);
            assert.ok(found, `${cmd} was not called`);
            return found;
        },
        last(cmd) {
            const found = calls.findLast((c) => c.cmd === cmd);
            assert.ok(found, `${cmd} was not called`);
            return found;
        },
        count(cmd) { return calls.filter((c) => c.cmd === cmd).length; },
    };
}

// A clock whose time moves only when the test says so, and whose frames are painted only when
// the test says so (or when time moves).
export function fakeClock() {
    let now = 0;
    let nextId = 1;
    const timers = new Map();
    let frameWaiters = [];
    const paint = async () => {
        const due = frameWaiters;
        frameWaiters = [];
        due.forEach((callback) => callback());
        await settle();
    };
    return {
        setTimeout(callback, ms) {
            const id = nextId++;
            timers.set(id, { at: now + ms, callback });
            return id;
        },
        clearTimeout(id) { timers.delete(id); },
        get pending() { return timers.size; },
        afterPaint(callback) { frameWaiters.push(callback); },
        // Callbacks waiting for the next frame.
        get waitingForPaint() { return frameWaiters.length; },
        // Paints a frame: what waited for it runs, and the page's promise reactions settle.
        paint,
        // Moves time forward by `ms`, firing due timers in order, with the page's promise
        // reactions settled after each one. A frame is painted first: no time passes without one.
        async advance(ms) {
            await paint();
            const end = now + ms;
            for (;;) {
                const due = [...timers].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at || a[0] - b[0])[0];
                if (!due)
                    break;
                timers.delete(due[0]);
                now = due[1].at;
                due[1].callback();
                await settle();
            }
            now = end;
        },
    };
}

// The page's one `shell` column: the main page, or the wizard (which has the asks column above it).
export function pageShell(doc) {
    return doc.root.children.find((e) => e.className === 'shell');
}

// The main page with wizard_done answered, painted, and core_info answered; the cards' own calls
// are left open.
export async function mainPage() {
    const doc = fakeDocument();
    const bridge = scriptedBridge();
    const clock = fakeClock();
    const started = startPage(doc, bridge, clock);
    bridge.call('wizard_done').reply.resolve(true);
    await started;
    await clock.paint();
    bridge.call('core_info').reply.resolve({ version: '0.1.0', dataDir: '/home/p/.local/share/com.bramblight.welkinor' });
    await settle();
    const shell = () => pageShell(doc);
    // A plain card by its title.
    const card = (title) => shell().find((e) => e.className === 'card' && e.children[0]?.textContent === title);
    return {
        doc,
        bridge,
        clock,
        shell,
        updateCard: () => shell().byClass('card update'),
        card,
        dataCard: () => card('Your data'),
    };
}

// Settles the latest call of `cmd` with `value` (answer) or the failure `text` (refuse), then lets
// the page react.
export async function answer(page, cmd, value) {
    page.bridge.last(cmd).reply.resolve(value);
    await settle();
}
export async function refuse(page, cmd, text) {
    page.bridge.last(cmd).reply.reject(text);
    await settle();
}

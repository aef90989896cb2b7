// The page script under node: the bridge's transport choice and reply handling, events, links,
// and start-up against a small stand-in document. Browser tests against the test host cover the
// real web view.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { fakeClock, fakeDocument, mainPage, pageShell, scriptedBridge, settle } from './page_fakes.mjs';
import { createBridge, EVENT_FUNCTION, OPEN_LINK } from '../../ui/bridge.js';
import { webLink } from '../../ui/elements.js';
import { LAUNCHER_QUIT, startPage, TRAY_QUIT } from '../../ui/page.js';

// A window with the product's message handler; `answer(message)` gives postMessage's result.
function webkitWindow(answer) {
    const posted = [];
    const win = {
        webkit: {
            messageHandlers: {
                welkinor: {
                    postMessage(message) {
                        posted.push(message);
                        return answer(message);
                    },
                },
            },
        },
    };
    return { win, posted };
}

// A window as the test host serves it; `answer(request)` gives {status, body} for each POST.
function hostWindow(answer) {
    const requests = [];
    const sources = [];
    class FakeEventSource {
        constructor(url) {
            this.url = url;
            sources.push(this);
        }
    }
    const win = {
        EventSource: FakeEventSource,
        async fetch(url, init) {
            const request = { url, method: init.method, headers: init.headers, body: JSON.parse(init.body) };
            requests.push(request);
            const { status, body } = await answer(request);
            return {
                status,
                async json() {
                    return JSON.parse(body);
                },
            };
        },
    };
    return { win, requests, sources };
}

describe('transport choice', () => {
    test('the message handler is used when the shell provides it', async () => {
        const { win, posted } = webkitWindow(() => Promise.resolve({ version: '1.2.3', dataDir: '/d' }));
        const bridge = createBridge(win);
        assert.equal(bridge.transport, 'webkit');
        assert.deepEqual(await bridge.invoke('core_info'), { version: '1.2.3', dataDir: '/d' });
        assert.deepEqual(await bridge.invoke('delete_connection', { id: 4 }), { version: '1.2.3', dataDir: '/d' });
        assert.deepEqual(posted, [
            { cmd: 'core_info', args: {} },
            { cmd: 'delete_connection', args: { id: 4 } },
        ]);
    });

    test('without the message handler calls go to the test host', async () => {
        const { win, requests } = hostWindow(() => ({ status: 200, body: '{"ok":true,"value":[1,2]}' }));
        const bridge = createBridge(win);
        assert.equal(bridge.transport, 'http');
        assert.deepEqual(await bridge.invoke('list_connections'), [1, 2]);
        assert.deepEqual(requests, [{
            url: '/__ipc',
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: { cmd: 'list_connections', args: {} },
        }]);
    });

    test('the choice is made once, when the bridge is made', async () => {
        const { win, requests } = hostWindow(() => ({ status: 200, body: '{"ok":true,"value":null}' }));
        const bridge = createBridge(win);
        const late = webkitWindow(() => Promise.resolve('from the handler'));
        win.webkit = late.win.webkit;
        assert.equal(await bridge.invoke('wizard_done'), null);
        assert.equal(requests.length, 1);
        assert.equal(late.posted.length, 0);
    });
});

describe('replies', () => {
    const hostCases = [
        { name: 'a value', status: 200, body: '{"ok":true,"value":{"a":"<b>x</b>"}}', value: { a: '<b>x</b>' } },
        { name: 'false', status: 200, body: '{"ok":true,"value":false}', value: false },
        { name: 'null', status: 200, body: '{"ok":true,"value":null}', value: null },
        { name: 'an error', status: 200, body: '{"ok":false,"error":"Command nope not found"}', error: 'Command nope not found' },
        { name: 'an error with a failure status', status: 500, body: '{"ok":false,"error":"database is locked"}', error: 'database is locked' },
        { name: 'no JSON', status: 502, body: 'Bad Gateway', error: 'The test host answered 502 without a reply' },
        { name: 'no envelope', status: 200, body: '{"value":1}', error: 'The test host answered 200 without a reply' },
        { name: 'an error that is not text', status: 200, body: '{"ok":false,"error":7}', error: 'The test host answered 200 without a reply' },
    ];
    for (const c of hostCases) {
        test(`test host answering ${c.name}`, async () => {
            const { win } = hostWindow(() => ({ status: c.status, body: c.body }));
            const call = createBridge(win).invoke('data_status');
            if ('error' in c)
                await assert.rejects(call, (text) => text === c.error);
            else
                assert.deepEqual(await call, c.value);
        });
    }

    test('an unreachable test host rejects with the failure text', async () => {
        const win = { fetch: () => Promise.reject(new TypeError('Failed to fetch')) };
        await assert.rejects(createBridge(win).invoke('core_info'), (text) => text === 'Failed to fetch');
    });

    const shellCases = [
        // WebKit rejects a reply the shell refused with an exception carrying the shell's text.
        { name: 'an exception', answer: () => Promise.reject(new Error('unknown job \'x\'')), error: 'unknown job \'x\'' },
        { name: 'a plain text', answer: () => Promise.reject('Command Core_info not found'), error: 'Command Core_info not found' },
        { name: 'a synchronous throw', answer: () => { throw new TypeError('cannot clone'); }, error: 'cannot clone' },
    ];
    for (const c of shellCases) {
        test(`shell failing with ${c.name}`, async () => {
            const { win } = webkitWindow(c.answer);
            await assert.rejects(createBridge(win).invoke('job_set_enabled', {}), (text) => text === c.error);
        });
    }
});

describe('events', () => {
    test('the shell delivers events through the event function, each to its own listeners', () => {
        const { win } = webkitWindow(() => Promise.resolve(null));
        const bridge = createBridge(win);
        const seen = [];
        const stop = bridge.listen('update-available', (payload) => seen.push(['a', payload]));
        bridge.listen('update-available', (payload) => seen.push(['b', payload]));
        bridge.listen('mcp-ask', (payload) => seen.push(['ask', payload]));

        const payload = { version: '2.0.0', current: '1.0.0', url: 'https://example.org/<script>' };
        win[EVENT_FUNCTION]('update-available', payload);
        stop();
        win[EVENT_FUNCTION]('update-available', null);
        win[EVENT_FUNCTION]('unknown', 1);

        assert.deepEqual(seen, [['a', payload], ['b', payload], ['b', null]]);
    });

    test('a failing listener does not keep the event from the others', () => {
        const { win } = webkitWindow(() => Promise.resolve(null));
        const errors = [];
        win.console = { error: (error) => errors.push(error) };
        const bridge = createBridge(win);
        const seen = [];
        bridge.listen('mcp-ask', () => { throw new Error('broken view'); });
        bridge.listen('mcp-ask', (payload) => seen.push(payload));
        win[EVENT_FUNCTION]('mcp-ask', null);
        assert.deepEqual(seen, [null]);
        assert.equal(errors.length, 1);
    });

    test('in the test host events come from one event stream, opened at the first listen', () => {
        const { win, sources } = hostWindow(() => ({ status: 200, body: '{"ok":true,"value":null}' }));
        const bridge = createBridge(win);
        assert.equal(sources.length, 0);
        const seen = [];
        bridge.listen('mcp-ask', (payload) => seen.push(payload));
        bridge.listen('update-available', (payload) => seen.push(payload));
        assert.equal(sources.length, 1);
        assert.equal(sources[0].url, '/__events');

        sources[0].onmessage({ data: '{"name":"mcp-ask","payload":null}' });
        sources[0].onmessage({ data: 'not json' });
        sources[0].onmessage({ data: '{"payload":1}' });
        sources[0].onmessage({ data: '{"name":"update-available","payload":{"version":"2.0.0"}}' });
        assert.deepEqual(seen, [null, { version: '2.0.0' }]);
    });
});

describe('links', () => {
    test('only web addresses are handed to the desktop', async () => {
        const { win, posted } = webkitWindow(() => Promise.resolve(null));
        const bridge = createBridge(win);
        await bridge.openLink('https://example.org/help?x=1');
        await bridge.openLink('http://localhost:11434/');
        for (const address of ['file:///etc/passwd', 'javascript:alert(1)', 'data:text/html,x', '/relative', 'example.org', ''])
            await assert.rejects(bridge.openLink(address), /Only web links/, address);
        assert.deepEqual(posted, [
            { cmd: OPEN_LINK, args: { url: 'https://example.org/help?x=1' } },
            { cmd: OPEN_LINK, args: { url: 'http://localhost:11434/' } },
        ]);
    });
});

// The lines of the page frame; the cards below have meta and error lines of their own.
function outsideCards(element, predicate) {
    for (const child of element.children ?? []) {
        if (child.className === 'card' || String(child.className).startsWith('card '))
            continue;
        if (predicate(child))
            return child;
        const found = child.children && outsideCards(child, predicate);
        if (found)
            return found;
    }
    return undefined;
}

function mainPageParts(root) {
    const shell = root.children.find((e) => e.className === 'shell');
    assert.equal(shell.className, 'shell');
    return {
        shell,
        title: shell.find((e) => e.tagName === 'H1')?.textContent,
        lead: shell.find((e) => e.className === 'lead')?.textContent,
        core: outsideCards(shell, (e) => e.className === 'meta' || e.className === 'error'),
        footer: shell.find((e) => e.className === 'hint'),
    };
}

describe('start-up', () => {
    // The page past its start-up decision and its first paint, with core_info still unanswered.
    async function startedMainPage() {
        const doc = fakeDocument();
        const bridge = scriptedBridge();
        const clock = fakeClock();
        const started = startPage(doc, bridge, clock);
        bridge.call('wizard_done').reply.resolve(true);
        await started;
        await clock.paint();
        return { doc, bridge };
    }

    test('asks only wizard_done before the first paint, draws nothing until it answers, then asks core_info', async () => {
        const doc = fakeDocument();
        const bridge = scriptedBridge();
        const clock = fakeClock();
        const started = startPage(doc, bridge, clock);
        assert.deepEqual(bridge.calls.map((c) => [c.cmd, c.args]), [['wizard_done', {}]]);
        // A frame before the decision paints nothing and asks nothing more.
        await clock.paint();
        assert.equal(doc.root.children.length, 0);
        assert.equal(bridge.count('core_info'), 0);

        bridge.call('wizard_done').reply.resolve(true);
        await started;
        await settle();
        // Drawn, not yet painted: neither core_info nor the data card's status (the keyring
        // probe) has gone out, so nothing the core does can hold up the first paint.
        assert.equal(mainPageParts(doc.root).title, 'Welkinor');
        assert.equal(bridge.count('core_info'), 0);
        assert.equal(bridge.count('data_status'), 0);

        await clock.paint();
        assert.deepEqual(bridge.call('core_info').args, {});
        assert.deepEqual(bridge.call('data_status').args, {});
        bridge.call('core_info').reply.resolve({ version: '0.1.0', dataDir: '/home/p/.local/share/w', tray: true });
        await settle();
        const page = mainPageParts(doc.root);
        assert.equal(page.title, 'Welkinor');
        assert.equal(page.lead, 'Your AI coworkers, on your own computer.');
        assert.equal(page.core.className, 'meta');
        assert.equal(page.core.textContent, 'Core 0.1.0 running. Data folder: /home/p/.local/share/w');
        assert.equal(page.core.find((e) => e.tagName === 'CODE').textContent, '/home/p/.local/share/w');
        assert.equal(page.footer.textContent,
            'Closing this window keeps Welkinor running in the tray. Quit from the tray menu. Run setup again');
    });

    // The footer names the way out that exists: the tray menu only where the core says a tray shows.
    const footers = [
        { name: 'a tray', settle: (r) => r.resolve({ version: '0.1.0', dataDir: '/d', tray: true }), quit: TRAY_QUIT },
        { name: 'no tray', settle: (r) => r.resolve({ version: '0.1.0', dataDir: '/d', tray: false }), quit: LAUNCHER_QUIT },
        { name: 'a core that does not say', settle: (r) => r.resolve({ version: '0.1.0', dataDir: '/d' }), quit: LAUNCHER_QUIT },
        { name: 'a failed core_info', settle: (r) => r.reject('unknown path'), quit: LAUNCHER_QUIT },
    ];
    for (const f of footers) {
        test(`the footer with ${f.name}`, async () => {
            const { doc, bridge } = await startedMainPage();
            // Until core_info answers only the button stands there.
            assert.equal(mainPageParts(doc.root).footer.textContent, 'Run setup again');
            f.settle(bridge.call('core_info').reply);
            await settle();
            assert.equal(mainPageParts(doc.root).footer.textContent, `${f.quit} Run setup again`);
        });
    }

    test('the two ways out read as they are shown', () => {
        assert.equal(TRAY_QUIT, 'Closing this window keeps Welkinor running in the tray. Quit from the tray menu.');
        assert.equal(LAUNCHER_QUIT, 'Closing this window keeps Welkinor running in the background. Quit from its launcher: '
            + 'right-click Welkinor among your applications and choose Quit Welkinor.');
    });

    // The wizard when wizard_done says it was not finished; the main page otherwise, also when
    // the question fails.
    const decisions = [
        { name: 'wizard done', settle: (r) => r.resolve(true), title: 'Welkinor' },
        { name: 'wizard not done', settle: (r) => r.resolve(false), title: 'Set up Welkinor' },
        { name: 'wizard_done failing', settle: (r) => r.reject('no database'), title: 'Welkinor' },
    ];
    for (const d of decisions) {
        test(`shows "${d.title}" with ${d.name}`, async () => {
            const doc = fakeDocument();
            const bridge = scriptedBridge();
            const started = startPage(doc, bridge, fakeClock());
            d.settle(bridge.call('wizard_done').reply);
            await started;
            const page = mainPageParts(doc.root);
            assert.equal(page.title, d.title);
            // The core line waits for core_info, which has not answered.
            assert.equal(page.core, undefined);
        });
    }

    test('the main page stands in its order: title, lead, update card, core line, cards, footer', async () => {
        const page = await mainPage();
        page.bridge.call('update_status').reply.resolve({ version: '0.2.0', current: '0.1.0', url: 'https://example.org/d' });
        page.bridge.call('mail_presets').reply.resolve([]);
        page.bridge.call('ai_presets').reply.resolve([]);
        page.bridge.call('phone_status').reply.resolve({
            telegram: { configured: false, botName: null, paired: false, pairingCode: null, lastError: null },
            ntfy: { configured: true, server: 'https://ntfy.sh', topic: 'welkinor-abc' },
        });
        page.bridge.call('mcp_status').reply.resolve({
            mode: 'off', running: false, port: 0, url: '', key: 'k', clients: [], claudeCode: '', httpConfig: '', error: null,
        });
        await settle();
        // A card by its title, anything else by its tag or class; a card may stand in a slot of its own.
        const part = (e) => {
            const inner = e.tagName === 'DIV' && e.className === '' && e.children.length === 1 ? e.children[0] : e;
            if (inner.className === 'card')
                return inner.children[0].textContent.trim();
            return inner.className === '' ? inner.tagName : inner.className;
        };
        assert.deepEqual(page.shell().children.map(part), [
            'H1', 'lead', 'card update', 'meta', 'asks',
            'Waiting for your OK', 'Jobs', 'Your mail', 'Invoices', 'Your phone', 'AI', 'Claude connector', 'Your data',
            'hint',
        ]);
        assert.match(page.shell().children[3].textContent, /^Core 0\.1\.0 running/);
    });

    test('a failed core_info shows its text, as text, where the core line goes', async () => {
        const { doc, bridge } = await startedMainPage();
        bridge.call('core_info').reply.reject('unknown path <img src=x>');
        await settle();
        const page = mainPageParts(doc.root);
        assert.equal(page.core.className, 'error');
        assert.equal(page.core.textContent, 'The core did not answer: unknown path <img src=x>');
    });

    test('"Run setup again" stores the wizard as not done, and only then redraws', async () => {
        const { doc, bridge } = await startedMainPage();
        bridge.call('core_info').reply.resolve({ version: '0.1.0', dataDir: '/d' });
        await settle();
        const before = pageShell(doc);

        const button = before.byText('BUTTON', 'Run setup again');
        assert.equal(button.className, 'link');
        assert.equal(button.textContent, 'Run setup again');
        button.click();
        const store = bridge.call('wizard_set_done');
        assert.deepEqual(store.args, { done: false });
        await settle();
        assert.equal(pageShell(doc), before);

        store.reply.resolve(null);
        await settle();
        assert.notEqual(pageShell(doc), before);
        assert.equal(mainPageParts(doc.root).title, 'Set up Welkinor');
    });

    test('a failed "Run setup again" leaves the page as it is', async () => {
        const { doc, bridge } = await startedMainPage();
        const before = pageShell(doc);
        before.byText('BUTTON', 'Run setup again').click();
        bridge.call('wizard_set_done').reply.reject('database is locked');
        await settle();
        assert.equal(pageShell(doc), before);
        assert.equal(before.find((e) => e.className === 'error'), undefined);
    });
});

describe('outside links in the page', () => {
    test('an anchor to "#" whose click opens the address outside and never navigates', () => {
        const doc = fakeDocument();
        const bridge = scriptedBridge();
        const link = webLink(doc, bridge, 'Get a key', 'https://example.org/keys');
        assert.equal(link.tagName, 'A');
        assert.equal(link.href, '#');
        assert.equal(link.textContent, 'Get a key');
        const event = link.click();
        assert.equal(event.defaultPrevented, true);
        assert.deepEqual(bridge.calls.map((c) => [c.cmd, c.args]), [[OPEN_LINK, { url: 'https://example.org/keys' }]]);
    });
});

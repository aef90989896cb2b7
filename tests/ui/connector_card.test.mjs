// The main page's "Claude connector" card against the stand-in document and a scripted bridge:
// drawn with the first status, read every 5 s, stale readings dropped; the mode select, the parts
// shown while the endpoint runs (install, command, address with the key hidden until asked, copy
// buttons, new key behind its question, the client line); and the one way every action runs.

import { afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { answer, mainPage, refuse, settle } from './page_fakes.mjs';
import { COPIED_MS } from '../../ui/clipboard.js';
import { CONNECTOR_POLL_MS, NEW_KEY_QUESTION, clientsText, maskKey, KeyView } from '../../ui/connector_card.js';

const KEY = 'Zk3_9aQ-0b1c2d3e4f5g6h7i8j9k0lmn';
const URL = 'http://127.0.0.1:47616/mcp';
const HTTP_CONFIG = `{\n  "mcpServers": {\n    "welkinor": {\n      "headers": {\n        "Authorization": "Bearer ${KEY}"\n      },\n      "url": "${URL}"\n    }\n  }\n}`;

const STOPPED = { mode: 'off', running: false, port: 0, url: '', key: KEY, clients: [], claudeCode: '', httpConfig: '', error: null };
const RUNNING = {
    mode: 'read',
    running: true,
    port: 47616,
    url: URL,
    key: KEY,
    clients: ['claude-code', 'Welkinor SDK test'],
    claudeCode: `claude mcp add --transport http welkinor ${URL} --header "Authorization: Bearer ${KEY}"`,
    httpConfig: HTTP_CONFIG,
    error: null,
};

// The clipboard the page writes to: `refuse` makes every write fail.
function fakeClipboard({ refuse: refusing = false } = {}) {
    const written = [];
    Object.defineProperty(globalThis, 'navigator', {
        configurable: true,
        writable: true,
        value: {
            clipboard: {
                writeText: (text) => (refusing ? Promise.reject(new Error('denied')) : (written.push(text), Promise.resolve())),
            },
        },
    });
    return written;
}

afterEach(() => {
    delete globalThis.navigator;
    delete globalThis.confirm;
});

async function connectorPage(first) {
    const page = await mainPage();
    await answer(page, 'mcp_status', first);
    return { ...page, connector: () => page.card('Claude connector') };
}

const buttons = (node) => node.findAll((e) => e.tagName === 'BUTTON').map((b) => b.textContent);
const byClass = (node, className) => node.findAll((e) => e.className === className).map((e) => e.textContent);
const select = (card) => card.find((e) => e.tagName === 'SELECT');
const code = (card) => card.find((e) => e.tagName === 'CODE');
const address = (card) => card.find((e) => e.className === 'meta' && e.textContent.startsWith('Address '));

describe('"Claude connector" card', () => {
    test('is drawn only with the first status; a failed first read leaves it out until a later read succeeds', async () => {
        const page = await mainPage();
        assert.equal(page.card('Claude connector'), undefined);
        await refuse(page, 'mcp_status', 'state missing');
        assert.equal(page.card('Claude connector'), undefined);
        assert.equal(page.shell().textContent.includes('state missing'), false);

        await page.clock.advance(CONNECTOR_POLL_MS);
        assert.equal(page.bridge.count('mcp_status'), 2);
        await answer(page, 'mcp_status', STOPPED);
        const card = page.card('Claude connector');
        assert.equal(card.children[1].textContent, 'Let your own Claude (Claude Desktop, Claude Code or another assistant '
            + 'that speaks MCP) see your jobs and what waits for you, and, if you allow it, act on them. It runs on this '
            + 'computer only. Every change waits for you to press Allow here.');
        // It stands between "AI" and "Your data".
        const titles = page.shell().findAll((e) => e.className === 'card').map((e) => e.children[0].textContent);
        assert.deepEqual(titles.slice(-2), ['Claude connector', 'Your data']);
    });

    test('while stopped: only the text, the mode select and no connection help', async () => {
        const { connector } = await connectorPage(STOPPED);
        const card = connector();
        const field = card.find((e) => e.className === 'field inline');
        assert.equal(field.children[0].textContent, 'Assistants may');
        assert.deepEqual(select(card).children.map((o) => [o.value, o.textContent]), [
            ['off', 'Nothing: switched off'],
            ['read', 'Read: jobs, history, waiting items'],
            ['ask', 'Read, and ask to change (run, approve, skip, edit)'],
        ]);
        assert.equal(select(card).value, 'off');
        assert.deepEqual(buttons(card), []);
        assert.deepEqual(byClass(card, 'ok'), []);
        assert.equal(card.findAll((e) => e.tagName === 'H3').length, 0);
    });

    test('while running: port, the three ways to connect with the key hidden, and the clients', async () => {
        const page = await connectorPage(RUNNING);
        const card = page.connector();
        assert.equal(select(card).value, 'read');
        assert.deepEqual(byClass(card, 'ok'), ['Running on this computer, port 47616.']);
        assert.deepEqual(card.findAll((e) => e.tagName === 'H3').map((h) => h.textContent),
            ['Claude Desktop', 'Claude Code', 'Other assistants (MCP over HTTP)']);
        assert.ok(card.find((e) => e.textContent === 'Saves "Welkinor for Claude.mcpb" to Downloads and opens it.'));
        assert.deepEqual(buttons(card), ['Add to Claude Desktop', 'Copy command', 'Copy settings', 'Show key', 'New key']);

        assert.equal(code(card).className, 'command');
        assert.equal(code(card).textContent, `claude mcp add --transport http welkinor ${URL} --header "Authorization: Bearer ••••"`);
        assert.equal(address(card).textContent, `Address ${URL}, header Authorization: Bearer ••••`);
        assert.equal(card.textContent.includes(KEY), false, 'the key is hidden');
        assert.ok(card.find((e) => e.textContent === 'Connected since Welkinor started: claude-code, Welkinor SDK test.'));

        card.byText('BUTTON', 'Show key').click();
        assert.equal(code(card).textContent, RUNNING.claudeCode);
        assert.equal(address(card).textContent, `Address ${URL}, header Authorization: Bearer ${KEY}`);
        // A later reading keeps the key shown; Hide key hides it in both places again.
        await page.clock.advance(CONNECTOR_POLL_MS);
        await answer(page, 'mcp_status', { ...RUNNING, clients: [] });
        assert.equal(code(card).textContent, RUNNING.claudeCode);
        assert.ok(card.find((e) => e.textContent === 'No assistant has connected yet.'));
        card.byText('BUTTON', 'Hide key').click();
        assert.equal(card.textContent.includes(KEY), false);
        assert.ok(card.byText('BUTTON', 'Show key'));
    });

    test('copy buttons copy the whole text (key included), read "Copied" for 1.5 s; a refused copy changes nothing', async () => {
        const page = await connectorPage(RUNNING);
        const written = fakeClipboard();
        const copyCommand = page.connector().byText('BUTTON', 'Copy command');
        copyCommand.click();
        await settle();
        assert.deepEqual(written, [RUNNING.claudeCode]);
        assert.equal(copyCommand.textContent, 'Copied');
        await page.clock.advance(COPIED_MS - 1);
        assert.equal(copyCommand.textContent, 'Copied');
        await page.clock.advance(1);
        assert.equal(copyCommand.textContent, 'Copy command');

        page.connector().byText('BUTTON', 'Copy settings').click();
        await settle();
        assert.deepEqual(written, [RUNNING.claudeCode, HTTP_CONFIG]);

        fakeClipboard({ refuse: true });
        copyCommand.click();
        await settle();
        assert.equal(copyCommand.textContent, 'Copy command');
        delete globalThis.navigator;
        copyCommand.click();
        await settle();
        assert.equal(copyCommand.textContent, 'Copy command', 'no clipboard at all');
    });

    test('choosing a mode calls mcp_configure, keeps the choice while busy, and reads the status again', async () => {
        const page = await connectorPage(STOPPED);
        const mode = select(page.connector());
        mode.value = 'read';
        mode.dispatch('change');
        assert.deepEqual(page.bridge.last('mcp_configure').args, { mode: 'read' });
        assert.equal(mode.disabled, true);

        // A reading that answers meanwhile shows the old state, but not in the select.
        await page.clock.advance(CONNECTOR_POLL_MS);
        await answer(page, 'mcp_status', STOPPED);
        assert.equal(mode.value, 'read');

        await answer(page, 'mcp_configure', RUNNING);
        assert.equal(page.bridge.count('mcp_status'), 3);
        await answer(page, 'mcp_status', RUNNING);
        assert.equal(mode.disabled, false);
        assert.equal(mode.value, 'read');
        assert.deepEqual(byClass(page.connector(), 'ok'), ['Running on this computer, port 47616.']);
    });

    test('a failed action shows its text, still reads the status, and the next action clears it', async () => {
        const page = await connectorPage(STOPPED);
        const mode = select(page.connector());
        mode.value = 'ask';
        mode.dispatch('change');
        await refuse(page, 'mcp_configure', 'could not listen on this computer: <b>Address in use</b>');
        assert.deepEqual(byClass(page.connector(), 'error'), ['could not listen on this computer: <b>Address in use</b>']);
        assert.equal(page.bridge.count('mcp_status'), 2);
        await answer(page, 'mcp_status', { ...STOPPED, mode: 'ask' });
        assert.equal(mode.value, 'ask');
        assert.equal(page.connector().find((e) => e.tagName === 'B'), undefined);

        mode.value = 'off';
        mode.dispatch('change');
        assert.deepEqual(byClass(page.connector(), 'error'), []);
    });

    test('Add to Claude Desktop: the saved path as a note, or the command\'s failure; each action clears both', async () => {
        const page = await connectorPage(RUNNING);
        const install = page.connector().byText('BUTTON', 'Add to Claude Desktop');
        install.click();
        assert.deepEqual(page.bridge.last('mcp_install_claude').args, {});
        await answer(page, 'mcp_install_claude', '/home/p/Downloads/Welkinor for Claude.mcpb');
        assert.deepEqual(byClass(page.connector(), 'ok').slice(1), ['Saved /home/p/Downloads/Welkinor for Claude.mcpb. '
            + 'Claude Desktop should show its install dialog; if not, open that file.']);
        await answer(page, 'mcp_status', RUNNING);

        install.click();
        assert.deepEqual(byClass(page.connector(), 'ok'), ['Running on this computer, port 47616.'], 'the note is cleared');
        await refuse(page, 'mcp_install_claude', 'Command mcp_install_claude not found');
        assert.deepEqual(byClass(page.connector(), 'error'), ['Command mcp_install_claude not found']);
        assert.equal(page.bridge.count('mcp_status'), 3);
    });

    test('New key asks first: Cancel calls nothing, OK calls mcp_new_key and reads the status again', async () => {
        const page = await connectorPage(RUNNING);
        const asked = [];
        globalThis.confirm = (text) => { asked.push(text); return false; };
        page.connector().byText('BUTTON', 'New key').click();
        assert.deepEqual(asked, [NEW_KEY_QUESTION]);
        assert.equal(page.bridge.count('mcp_new_key'), 0);

        globalThis.confirm = () => true;
        page.connector().byText('BUTTON', 'New key').click();
        assert.deepEqual(page.bridge.last('mcp_new_key').args, {});
        const renewed = { ...RUNNING, key: 'NEWKEYnewkeyNEWKEYnewkeyNEWKEY01' };
        await answer(page, 'mcp_new_key', renewed);
        await answer(page, 'mcp_status', renewed);
        page.connector().byText('BUTTON', 'Show key').click();
        assert.equal(address(page.connector()).textContent, `Address ${URL}, header Authorization: Bearer ${renewed.key}`);
    });

    test('the status\'s own error shows in its line; a later failed reading goes to the card\'s error line', async () => {
        const page = await connectorPage({ ...STOPPED, mode: 'read', error: 'could not listen on this computer: denied' });
        assert.deepEqual(byClass(page.connector(), 'error'), ['could not listen on this computer: denied']);

        await page.clock.advance(CONNECTOR_POLL_MS);
        await refuse(page, 'mcp_status', 'database is locked');
        assert.deepEqual(byClass(page.connector(), 'error'), ['could not listen on this computer: denied', 'database is locked']);
        // What the card showed stays; a good reading later leaves the read's failure in place.
        assert.equal(select(page.connector()).value, 'read');
        await page.clock.advance(CONNECTOR_POLL_MS);
        await answer(page, 'mcp_status', STOPPED);
        assert.deepEqual(byClass(page.connector(), 'error'), ['database is locked']);
    });

    test('reads every 5 s, one at a time, and drops a reply overtaken by a later one', async () => {
        const page = await connectorPage(RUNNING);
        await page.clock.advance(CONNECTOR_POLL_MS * 3);
        assert.equal(page.bridge.count('mcp_status'), 2, 'no second reading while one is under way');
        const slow = page.bridge.last('mcp_status');

        // An action's reading overtakes the timer's: the older reply, arriving last, is dropped.
        globalThis.confirm = () => true;
        page.connector().byText('BUTTON', 'New key').click();
        await answer(page, 'mcp_new_key', RUNNING);
        assert.equal(page.bridge.count('mcp_status'), 3);
        await answer(page, 'mcp_status', STOPPED);
        assert.equal(page.connector().findAll((e) => e.tagName === 'H3').length, 0);
        slow.reply.resolve(RUNNING);
        await settle();
        assert.equal(page.connector().findAll((e) => e.tagName === 'H3').length, 0);
        assert.equal(select(page.connector()).value, 'off');

        // The timer goes on once its reading has settled.
        await page.clock.advance(CONNECTOR_POLL_MS);
        assert.equal(page.bridge.count('mcp_status'), 4);
    });
});

describe('connector texts', () => {
    test('the key is masked everywhere it stands, and only while hidden', () => {
        for (const [text, key, view, expected] of [
            ['a KEY b KEY', 'KEY', KeyView.Hidden, 'a •••• b ••••'],
            ['a KEY b', 'KEY', KeyView.Shown, 'a KEY b'],
            ['no key here', 'KEY', KeyView.Hidden, 'no key here'],
            ['abc', '', KeyView.Hidden, 'abc'],
            [undefined, 'KEY', KeyView.Hidden, ''],
        ])
            assert.equal(maskKey(text, key, view), expected, JSON.stringify([text, key, view]));
    });

    test('the client line', () => {
        assert.equal(clientsText([]), 'No assistant has connected yet.');
        assert.equal(clientsText(undefined), 'No assistant has connected yet.');
        assert.equal(clientsText(['a']), 'Connected since Welkinor started: a.');
        assert.equal(clientsText(['a', 'b']), 'Connected since Welkinor started: a, b.');
    });
});

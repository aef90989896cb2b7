// The main page's "Claude connector" card in Chromium against the test host's real connector:
// switching the mode starts and stops the endpoint, an MCP client that connects is named on the
// card, the copy buttons fill the clipboard, a new key made on the card refuses the old key on
// the real endpoint (also on a connection that stays open) while the new one is served, and
// deleting all data stops the endpoint.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { Agent, request as httpRequest } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, startHost, waitUntil } from './host.mjs';

const CLIENT = 'Connector card test';

let browser;
let host;
let page;
let card;

before(async () => {
    // Port 0: the system picks a free port, so parallel runs never meet on 47616.
    host = await startHost({ seedSql: "INSERT INTO settings (key, value) VALUES ('mcp.port', '0');" });
    browser = await launchBrowser();
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(host.url).origin });
    page = await browser.newPage();
    await page.goto(host.url);
    card = page.locator('.card', { has: page.locator('h2', { hasText: /^Claude connector$/ }) });
});

after(async () => {
    if (page)
        assert.deepEqual(page.errors.map(String), [], 'the page threw');
    await page?.close();
    await browser?.close();
    await host?.stop();
});

async function status() {
    const envelope = await host.call('mcp_status');
    assert.equal(envelope.ok, true, JSON.stringify(envelope));
    return envelope.value;
}

// One JSON-RPC message to the endpoint as an MCP client sends it, through `agent` (a keep-alive
// agent with one socket keeps one connection open across requests). Gives the status, the parsed
// body and whether the request went over a connection that was already open.
function mcpPost(agent, port, key, message) {
    const body = JSON.stringify(message);
    return new Promise((resolve, reject) => {
        const request = httpRequest({
            host: '127.0.0.1',
            port,
            path: '/mcp',
            method: 'POST',
            agent,
            headers: {
                'Content-Type': 'application/json',
                'Content-Length': Buffer.byteLength(body),
                Accept: 'application/json, text/event-stream',
                Authorization: `Bearer ${key}`,
            },
        }, (response) => {
            let text = '';
            response.setEncoding('utf8');
            response.on('data', (chunk) => { text += chunk; });
            response.on('end', () => resolve({
                status: response.statusCode,
                body: text === '' ? null : JSON.parse(text),
                reused: request.reusedSocket,
            }));
        });
        request.on('error', reject);
        request.end(body);
    });
}

function initialize(agent, port, key, id = 1) {
    return mcpPost(agent, port, key, {
        jsonrpc: '2.0',
        id,
        method: 'initialize',
        params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: CLIENT, version: '1.0.0' } },
    });
}

const keptOpen = () => new Agent({ keepAlive: true, maxSockets: 1 });

const runningLine = () => card.locator('span.ok', { hasText: /^Running on this computer, port \d+\.$/ });
const address = () => card.locator('span.meta', { hasText: /^Address / });

test('switched on from the card, the endpoint serves the key the card holds and names the client', async () => {
    const select = card.getByLabel('Assistants may');
    await select.waitFor();
    assert.equal(await select.inputValue(), 'off');
    assert.equal(await runningLine().count(), 0);
    assert.equal(await card.locator('h3').count(), 0);

    await select.selectOption('read');
    await runningLine().waitFor();
    const running = await status();
    assert.equal(running.mode, 'read');
    assert.ok(running.port > 0);
    assert.equal(await runningLine().textContent(), `Running on this computer, port ${running.port}.`);
    assert.deepEqual(await card.locator('h3').allTextContents(),
        ['Claude Desktop', 'Claude Code', 'Other assistants (MCP over HTTP)']);

    // The key stays hidden until asked for, in both places.
    assert.equal((await card.textContent()).includes(running.key), false);
    assert.equal(await address().textContent(), `Address ${running.url}, header Authorization: Bearer ••••`);
    await card.getByRole('button', { name: 'Show key' }).click();
    assert.equal(await card.locator('code').textContent(), running.claudeCode);
    assert.equal(await address().textContent(), `Address ${running.url}, header Authorization: Bearer ${running.key}`);
    await card.getByRole('button', { name: 'Hide key' }).click();
    assert.equal((await card.textContent()).includes(running.key), false);

    assert.equal(await card.getByText('No assistant has connected yet.').count(), 1);
    const answered = await initialize(false, running.port, running.key);
    assert.equal(answered.status, 200, JSON.stringify(answered.body));
    assert.equal(answered.body.result.serverInfo.name, 'welkinor');
    // The 5 s reading brings the client's name.
    await card.getByText(`Connected since Welkinor started: ${CLIENT}.`).waitFor();
});

test('the copy buttons put the whole command and the settings, key included, on the clipboard', async () => {
    const running = await status();
    const copyCommand = card.getByRole('button', { name: 'Copy command' });
    await copyCommand.click();
    await card.getByRole('button', { name: 'Copied' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), running.claudeCode);
    // The label comes back after its moment.
    await copyCommand.waitFor();

    await card.getByRole('button', { name: 'Copy settings' }).click();
    await waitUntil(async () => (await page.evaluate(() => navigator.clipboard.readText())) === running.httpConfig);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), running.httpConfig);
});

test('New key: Cancel keeps the key; OK refuses the old key, also on an open connection, and serves the new one', async () => {
    const before = await status();
    const questions = [];
    page.once('dialog', (dialog) => {
        questions.push(dialog.message());
        dialog.dismiss();
    });
    await card.getByRole('button', { name: 'New key' }).click();
    await waitUntil(() => questions.length === 1);
    assert.deepEqual(questions, ['Make a new key? Assistants set up with the old one stop working until you set them up again.']);
    assert.equal((await status()).key, before.key);

    // A connection that stays open across the change.
    const open = keptOpen();
    assert.equal((await initialize(open, before.port, before.key, 2)).status, 200);

    page.once('dialog', (dialog) => dialog.accept());
    await card.getByRole('button', { name: 'New key' }).click();
    await waitUntil(async () => (await status()).key !== before.key);
    const after = await status();
    assert.equal(after.port, before.port, 'the endpoint is not restarted');

    await card.getByRole('button', { name: 'Show key' }).click();
    await card.locator('span.meta', { hasText: after.key }).waitFor();
    assert.equal(await address().textContent(), `Address ${after.url}, header Authorization: Bearer ${after.key}`);

    const refused = await initialize(open, before.port, before.key, 3);
    assert.equal(refused.reused, true, 'the old key went over the connection opened before the change');
    assert.equal(refused.status, 401);
    assert.deepEqual(refused.body, { error: 'wrong or missing key' });
    assert.equal((await initialize(false, before.port, before.key, 4)).status, 401, 'nor on a new connection');
    const served = await initialize(false, after.port, after.key, 5);
    assert.equal(served.status, 200);
    assert.equal(served.body.id, 5);
    open.destroy();
    await card.getByRole('button', { name: 'Hide key' }).click();
});

test('Add to Claude Desktop shows what the install command answered', async () => {
    const replied = page.waitForResponse((response) => response.url().endsWith('/__ipc')
        && response.request().postDataJSON()?.cmd === 'mcp_install_claude');
    await card.getByRole('button', { name: 'Add to Claude Desktop' }).click();
    const envelope = await (await replied).json();
    if (envelope.ok) {
        await card.locator('p.ok').waitFor();
        assert.equal(await card.locator('p.ok').textContent(),
            `Saved ${envelope.value}. Claude Desktop should show its install dialog; if not, open that file.`);
    } else {
        await card.locator('p.error').waitFor();
        assert.equal(await card.locator('p.error').textContent(), envelope.error);
    }
});

test('"ask" keeps the port; "off" hides the help and the endpoint stops answering', async () => {
    const before = await status();
    const select = card.getByLabel('Assistants may');
    await select.selectOption('ask');
    await waitUntil(async () => (await status()).mode === 'ask');
    assert.equal((await status()).port, before.port);
    // The action's failure and note lines from before were cleared by this action.
    assert.equal(await card.locator('p.ok, p.error').count(), 0);
    assert.equal(await runningLine().textContent(), `Running on this computer, port ${before.port}.`);

    await select.selectOption('off');
    await waitUntil(async () => (await card.locator('h3').count()) === 0);
    assert.equal(await runningLine().count(), 0);
    assert.equal(await select.inputValue(), 'off');
    assert.equal((await status()).running, false);
    // Nothing listens any more: a new connection is refused.
    await assert.rejects(initialize(false, before.port, before.key), { code: 'ECONNREFUSED' });
});

test('"Delete everything" stops the endpoint: the card, the status and mcp.json all say it is off', async () => {
    const select = card.getByLabel('Assistants may');
    await select.selectOption('read');
    await runningLine().waitFor();
    const before = await status();
    assert.equal(before.running, true);

    const deleted = await host.call('delete_everything', { confirm: 'DELETE' });
    assert.equal(deleted.ok, true, JSON.stringify(deleted));

    const now = await status();
    assert.deepEqual([now.mode, now.running, now.port, now.url], ['off', false, 0, '']);
    const file = JSON.parse(await readFile(join(host.dataDir, 'mcp.json'), 'utf8'));
    assert.deepEqual(file, { key: now.key, port: 0, running: false });
    await assert.rejects(initialize(false, before.port, before.key), { code: 'ECONNREFUSED' });

    // The card's next reading shows the same.
    assert.ok(await waitUntil(async () => (await runningLine().count()) === 0), 'the card still says running');
    assert.equal(await select.inputValue(), 'off');
});

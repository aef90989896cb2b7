// An assistant's asks on the page in Chromium against the test host: a change tool called over
// the connector's HTTP endpoint waits until the person answers on its card. Allow sends the
// approval through a real Dovecot and aiosmtpd; Don't allow changes nothing; whatever the
// assistant or the mail put in the ask shows as plain text, also above the setup wizard.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, startHost, waitUntil } from './host.mjs';
import { receivedMessageIds, startMailServers } from './mail_servers.mjs';

let browser;

before(async () => {
    browser = await launchBrowser();
});
after(async () => {
    await browser?.close();
});

const MARKUP_SUBJECT = 'Re: <b>Lunch</b> <img src=x onerror="window.injected=1">';
const SEED = `
INSERT INTO approvals(id, job_id, kind, to_addr, subject, body) VALUES
  (1, 'inbox-triage', 'email', 'ann@example.com', '${MARKUP_SUBJECT.replaceAll("'", "''")}', 'See you at noon.');
`;
const TWO = `
INSERT INTO approvals(id, job_id, kind, to_addr, subject, body) VALUES
  (1, 'inbox-triage', 'email', 'ann@example.com', 'Re: Lunch', 'See you at noon.'),
  (2, 'inbox-triage', 'email', 'bob@example.com', 'Re: Invoice', 'Paid today.');
`;

// A minimal MCP client over plain HTTP: initialize with this client name, then tools/call.
async function assistant(host, clientName) {
    const configured = await host.call('mcp_configure', { mode: 'ask' });
    assert.equal(configured.ok, true, JSON.stringify(configured));
    const { url, key } = configured.value;
    let session = null;
    async function rpc(method, params) {
        const headers = { Authorization: `Bearer ${key}`, 'Content-Type': 'application/json',
            Accept: 'application/json, text/event-stream' };
        if (session)
            headers['Mcp-Session-Id'] = session;
        const response = await fetch(url, { method: 'POST', headers,
            body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }) });
        assert.equal(response.status, 200);
        session = response.headers.get('mcp-session-id') ?? session;
        return (await response.json()).result;
    }
    await rpc('initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: clientName, version: '1' } });
    return {
        async callTool(name, args) {
            const result = await rpc('tools/call', { name, arguments: args });
            return { text: result.content[0].text, isError: result.isError };
        },
    };
}

// The host's page, with a check at the end that it threw nothing. With `clock` the page runs on a
// clock the test can hold.
async function openPage(t, host, { clock = false } = {}) {
    const page = await browser.newPage();
    t.after(async () => {
        assert.deepEqual(page.errors.map(String), [], 'the page threw');
        await page.close();
    });
    if (clock)
        await page.clock.install();
    await page.goto(host.url);
    return page;
}

// A host seeded with `seedSql` whose mailbox sends through a real Dovecot and aiosmtpd.
async function hostWithMailbox(t, seedSql) {
    const servers = await startMailServers();
    t.after(() => servers.stop());
    const host = await startHost({ seedSql, testCa: servers.ca });
    t.after(() => host.stop());
    const server = (port) => ({ host: 'localhost', port, security: 'tls' });
    const added = await host.call('mail_add', { mailbox: { preset: 'other', email: servers.user,
        password: servers.password, imap: server(servers.imapPort), smtp: server(servers.smtpPort) } });
    assert.equal(added.ok, true, added.error);
    return { servers, host };
}

async function approval(host, id) {
    return (await host.call('approvals_list', { status: null, job: null })).value.find((a) => a.id === id);
}

describe('ask cards', () => {
    test('Allow sends the approval and the assistant hears "Item 1 is now sent."', async (t) => {
        const { servers, host } = await hostWithMailbox(t, SEED);
        const page = await openPage(t, host);
        await page.getByRole('heading', { name: /^Waiting for your OK/ }).waitFor();
        const bot = await assistant(host, 'Claude');
        const calling = bot.callTool('approve', { id: 1 });
        const card = page.locator('.card.ask');
        await card.waitFor();
        assert.equal(await card.locator('h2').textContent(), 'Claude asks');
        assert.equal(await card.locator('p.pre').textContent(), `Send to ann@example.com: "${MARKUP_SUBJECT}"`);
        assert.equal(await card.locator('.meta').textContent(), 'Unanswered after 10 minutes counts as Don\'t allow.');
        // The card stands between the core line and the approval queue.
        const order = await page.locator('.shell > *').evaluateAll((nodes) => nodes.map((n) => n.className));
        assert.ok(order.indexOf('asks') > order.indexOf('meta') && order.indexOf('asks') < order.indexOf('card'), String(order));

        await card.getByRole('button', { name: 'Allow', exact: true }).click();
        assert.deepEqual(await calling, { text: 'Item 1 is now sent.', isError: false });
        await card.waitFor({ state: 'detached' });
        assert.equal((await approval(host, 1)).decidedVia, 'mcp');
        assert.equal((await receivedMessageIds(servers)).length, 1);
    });

    test('Don\'t allow changes nothing; markup from the mail and the assistant stays text', async (t) => {
        const host = await startHost({ seedSql: SEED });
        t.after(() => host.stop());
        const page = await openPage(t, host);
        const bot = await assistant(host, '<i>Bot</i>');
        const calling = bot.callTool('edit_draft', { id: 1, body: 'New <script>window.injected=2</script>\nline two' });
        const card = page.locator('.card.ask');
        await card.waitFor();
        assert.equal(await card.locator('h2').textContent(), '<i>Bot</i> asks');
        const summary = card.locator('p.pre');
        assert.equal(await summary.textContent(),
            'Replace the text of the item to ann@example.com with:\n\nNew <script>window.injected=2</script>\nline two');
        assert.equal(await card.locator('i, b, img, script').count(), 0);
        // The line breaks show as breaks.
        assert.ok((await summary.boundingBox()).height > 3 * 14, 'the summary keeps its lines');

        await card.getByRole('button', { name: 'Don\'t allow', exact: true }).click();
        assert.deepEqual(await calling,
            { text: 'The person did not allow this in Welkinor. Nothing was changed.', isError: true });
        await card.waitFor({ state: 'detached' });
        const kept = await approval(host, 1);
        assert.equal(kept.body, 'See you at noon.');
        assert.equal(kept.status, 'pending');
        assert.equal(await page.evaluate(() => window.injected), undefined);
    });

    test('an ask shows above the setup wizard, and one left unanswered ends as "No answer…"', async (t) => {
        const host = await startHost({ seedSql: SEED, firstStart: true, mcpAskLimitMs: 1500 });
        t.after(() => host.stop());
        const page = await openPage(t, host);
        await page.getByRole('heading', { name: 'Set up Welkinor' }).waitFor();
        const bot = await assistant(host, 'Claude');
        const calling = bot.callTool('skip', { id: 1 });
        const card = page.locator('.shell-top .card.ask');
        await card.waitFor();
        assert.equal(await card.locator('p.pre').textContent(), `Skip to ann@example.com: "${MARKUP_SUBJECT}"`);
        const frame = await page.locator('#root > *').evaluateAll((nodes) => nodes.map((n) => n.className));
        assert.deepEqual(frame, ['shell-top', 'shell']);

        assert.deepEqual(await calling,
            { text: 'No answer in Welkinor within 10 minutes. Nothing was changed.', isError: true });
        await card.waitFor({ state: 'detached' });
        assert.deepEqual((await host.call('mcp_asks')).value, []);
        assert.equal((await approval(host, 1)).status, 'pending');
    });

    test('a double-click on Allow answers one ask, and the next one stays open', async (t) => {
        const { servers, host } = await hostWithMailbox(t, TWO);
        const page = await openPage(t, host, { clock: true });
        await page.getByRole('heading', { name: /^Waiting for your OK/ }).waitFor();
        const cards = page.locator('.card.ask');
        const allow = (card) => card.getByRole('button', { name: 'Allow', exact: true });
        const sending = (await assistant(host, 'Claude')).callTool('approve', { id: 1 });
        assert.ok(await waitUntil(async () => (await cards.count()) === 1));
        const waiting = (await assistant(host, 'Codex')).callTool('approve', { id: 2 });
        assert.ok(await waitUntil(async () => (await cards.count()) === 2));
        assert.equal(await cards.first().locator('h2').textContent(), 'Claude asks');

        // Two pointer clicks at one point, with the page's clock held between them: the first
        // answer is given and drawn before the page's time moves on.
        await page.clock.pauseAt(Date.now() + 5000);
        const box = await allow(cards.first()).boundingBox();
        const at = [box.x + box.width / 2, box.y + box.height / 2];
        await page.mouse.click(...at);
        // Claude's card went; Codex's Allow took its place under the pointer.
        assert.ok(await waitUntil(async () => (await cards.count()) === 1
            && (await cards.first().locator('h2').textContent()) === 'Codex asks', 30000));
        const moved = await allow(cards.first()).boundingBox();
        assert.ok(at[0] >= moved.x && at[0] <= moved.x + moved.width && at[1] >= moved.y && at[1] <= moved.y + moved.height,
            'Codex\'s Allow is under the pointer');
        await page.clock.runFor(150);
        await page.mouse.click(...at);
        await page.clock.resume();

        assert.deepEqual(await sending, { text: 'Item 1 is now sent.', isError: false });
        // The ask the second click landed on is still open: answered now on purpose, it hears that.
        await cards.first().getByRole('button', { name: 'Don\'t allow', exact: true }).click();
        assert.deepEqual(await waiting,
            { text: 'The person did not allow this in Welkinor. Nothing was changed.', isError: true });
        assert.equal((await receivedMessageIds(servers)).length, 1);
        assert.equal((await approval(host, 2)).status, 'pending');
    });

    test('a dry run starts at once without a card', async (t) => {
        const host = await startHost({ seedSql: SEED });
        t.after(() => host.stop());
        const bot = await assistant(host, 'Claude');
        const started = await bot.callTool('run_job', { job: 'ai-check' });
        assert.deepEqual(started,
            { text: 'AI check started as a dry run. get_job_history shows the result when it finishes.', isError: false });
        assert.deepEqual((await host.call('mcp_asks')).value, []);
        assert.ok(await waitUntil(async () => (await host.call('job_runs', { id: 'ai-check', limit: 10 })).value.length === 1));
    });
});

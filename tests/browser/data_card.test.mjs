// The main page's "Your data" card in Chromium against the test host: what it shows, export,
// delete everything behind its typed confirmation (after which no card shows what went), and
// failures shown as the core wrote them.

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';

import { launchBrowser, startFakeAi, startHost, waitUntil } from './host.mjs';
import { startMailServers } from './mail_servers.mjs';
import { centreInView, middleInView, showAsTheWindow, topInView } from './window_view.mjs';

const fixture = (name) => new URL(`../support/triage_mail/${name}`, import.meta.url).pathname;

let browser;
let host;
let page;
// The peers of the test that deletes a connected mailbox and AI.
let servers;
let fake;

before(async () => {
    browser = await launchBrowser();
});
after(async () => {
    await browser?.close();
});
afterEach(async () => {
    if (page)
        assert.deepEqual(page.errors.map(String), [], 'the page threw');
    await page?.close();
    await Promise.all([host?.stop(), servers?.stop(), fake?.stop()]);
    page = undefined;
    host = undefined;
    servers = undefined;
    fake = undefined;
});

async function openPage(options) {
    host = await startHost(options);
    return showPage();
}

// The page on the running host.
async function showPage() {
    page = await browser.newPage();
    await page.goto(host.url);
    return dataCard();
}

function titledCard(title) {
    return page.locator('.card', { has: page.locator('h2', { hasText: title }) });
}

function dataCard() {
    return titledCard('Your data');
}

async function confirmDeletion(card) {
    await card.getByRole('button', { name: 'Delete everything' }).click();
    await card.locator('.confirm input').fill('DELETE');
    await card.locator('.confirm').getByRole('button', { name: 'Delete everything' }).click();
}

describe('Your data', () => {
    test('the page starts and shows where the data lives', async () => {
        const card = await openPage();
        await card.locator('code').first().waitFor();

        assert.equal(await card.locator('p.meta code').textContent(), host.dbPath);
        assert.equal(await card.locator('p.ok').textContent(),
            'Passwords and keys are kept in your computer\'s keychain, never in that file.');
        assert.equal(await card.locator('.banner').count(), 0);
        // The core line names the same data folder.
        await page.getByText('Data folder:').waitFor();
        assert.match(await page.getByText('Data folder:').textContent(), /^Core \d+\.\d+\.\d+ running\. Data folder: /);
        assert.equal(await page.locator('p.meta', { hasText: 'Data folder:' }).locator('code').textContent(), host.dataDir);

        // What the card shows is the real data file, at its current schema.
        const status = await host.call('data_status');
        assert.equal(status.value.dbPath, host.dbPath);
        assert.ok(status.value.schemaVersion >= 1, JSON.stringify(status));
        assert.ok(existsSync(host.dbPath));
        assert.deepEqual(host.said, ['keyring: memory', 'update-check: off']);
    });

    test('an error text with markup in it is shown as text', async () => {
        // The connections are read through a view of a table whose name is markup, so data_status
        // fails with an error naming it.
        const card = await openPage({
            seedSql: 'DROP TABLE connections; CREATE VIEW connections AS SELECT * FROM "<b>bold</b>";',
        });
        const expected = await host.call('data_status');
        assert.equal(expected.ok, false);
        assert.match(expected.error, /<b>bold<\/b>/);

        const error = card.locator('p.error');
        await error.waitFor();
        assert.equal(await error.textContent(), expected.error);
        assert.equal(await card.locator('b').count(), 0);
    });

    test('a failed export shows the command\'s error text unchanged', async () => {
        // A data file whose settings are a view: the copy cannot drop the connector's key from it.
        const card = await openPage({
            downloads: 'Downloads',
            seedSql: 'DROP TABLE settings; CREATE VIEW settings AS SELECT \'wizard.done\' AS key, \'1\' AS value;',
        });

        // The text names the archive's time of day, so it is compared with this very call's reply.
        const replied = page.waitForResponse((response) => response.url().endsWith('/__ipc')
            && response.request().postDataJSON()?.cmd === 'export_data');
        await card.getByRole('button', { name: 'Export my data' }).click();
        const envelope = await (await replied).json();
        assert.equal(envelope.ok, false);
        assert.equal(envelope.error,
            `could not copy the data file into ${join(host.home, 'Downloads')}: cannot modify settings because it is a view`);

        const error = card.locator('p.error');
        await error.waitFor();
        assert.equal(await error.textContent(), envelope.error);
        assert.equal(await card.locator('p.meta', { hasText: 'Saved to' }).count(), 0);
    });

    test('export saves the archive into Downloads, made when missing, and says where', async () => {
        const card = await openPage({ downloads: 'Downloads' });
        const downloads = join(host.home, 'Downloads');
        assert.ok(!existsSync(downloads));

        await card.getByRole('button', { name: 'Export my data' }).click();
        const note = card.locator('p.meta', { hasText: 'Saved to' });
        await note.waitFor();
        const text = await note.textContent();
        const match = /^Saved to (.*)$/.exec(text);
        assert.ok(match, text);
        assert.match(match[1], new RegExp(`^${downloads}/welkinor-export-\\d{8}-\\d{6}\\.zip$`));
        assert.ok(existsSync(match[1]), `${match[1]} exists`);
        assert.equal(await card.locator('p.error').count(), 0);
    });

    test('delete everything is enabled only for the exact word, and Cancel empties the input', async () => {
        const card = await openPage();
        await card.getByRole('button', { name: 'Delete everything' }).click();
        const input = card.locator('.confirm input');
        const confirm = card.locator('.confirm').getByRole('button', { name: 'Delete everything' });
        // The input takes the focus when the panel opens.
        assert.equal(await input.evaluate((node) => node === document.activeElement), true);

        for (const word of ['', 'delete', ' DELETE', 'DELETE ', 'DELET', 'Delete', 'DELETED']) {
            await input.fill(word);
            assert.equal(await confirm.isDisabled(), true, `disabled for "${word}"`);
        }
        await input.fill('DELETE');
        assert.equal(await confirm.isEnabled(), true);

        await card.getByRole('button', { name: 'Cancel' }).click();
        assert.equal(await card.locator('.confirm').count(), 0);
        await card.getByRole('button', { name: 'Delete everything' }).click();
        assert.equal(await card.locator('.confirm input').inputValue(), '');
        assert.equal(await card.locator('.confirm').getByRole('button', { name: 'Delete everything' }).isDisabled(), true);
    });

    test('delete everything with DELETE wipes the data and reads the status again', async () => {
        const card = await openPage({
            seedSql: "INSERT INTO connections (kind, name) VALUES ('ai', 'Gemini');"
                + "INSERT INTO settings (key, value) VALUES ('wizard.done', '1');",
        });
        assert.equal((await host.call('list_connections')).value.length, 1);
        assert.equal((await host.call('wizard_done')).value, true);

        await confirmDeletion(card);

        await card.getByText('Everything is deleted. Welkinor is back to a fresh start.').waitFor();
        assert.equal(await card.locator('.confirm').count(), 0);
        assert.equal(await card.locator('p.error').count(), 0);
        assert.equal(await card.locator('p.meta code').textContent(), host.dbPath);
        assert.deepEqual((await host.call('list_connections')).value, []);
        assert.equal((await host.call('wizard_done')).value, false);
    });

    test('over a damaged data file nothing is stored, and delete everything says what may be left in the keychain', async () => {
        const card = await openPage({ dataFile: 'Not the bytes of any version\'s data file.' });
        const banner = card.locator('.banner');
        await banner.waitFor();
        const status = (await host.call('data_status')).value;
        assert.match(status.startupError, /^Welkinor could not open its data file \(file is not a database\)\./);
        assert.equal(await banner.textContent(), status.startupError);

        // The in-memory data in use would be the only one to name a secret stored now.
        const added = await host.call('ai_add_connection', { preset: 'openai', name: 'Key', baseUrl: '', apiKey: 'sk-added' });
        assert.deepEqual(added, { ok: false, error: status.startupError });
        assert.deepEqual((await host.call('list_connections')).value, []);

        await confirmDeletion(card);
        const note = card.locator('p.meta', { hasText: 'Your data is deleted' });
        await note.waitFor();
        assert.equal(await note.textContent(), 'Your data is deleted, but 1 saved password(s) could not be removed from '
            + 'your keychain. Remove these entries in your keychain manager: com.bramblight.welkinor / the passwords and '
            + 'keys of the data file that could not be opened. The passwords and keys of Welkinor\'s other data folders '
            + 'stay in your keychain.');
        assert.equal(await card.getByText('Everything is deleted').count(), 0);
        await banner.waitFor({ state: 'detached' });
        assert.equal((await host.call('data_status')).value.startupError, null);
    });

    test('after delete everything the card stays where it was on screen while every card above is drawn again', async () => {
        // Two drafts waiting and an AI connection: the cards above are shorter once they are gone.
        const card = await openPage({
            seedSql: "INSERT INTO connections (kind, name) VALUES ('ai', 'Gemini');"
                + "INSERT INTO approvals (job_id, kind, to_addr, subject, body) VALUES "
                + "('inbox-triage', 'email', 'ann@example.com', 'Re: Lunch', 'See you at noon.'), "
                + "('inbox-triage', 'email', 'bob@example.com', 'Re: Invoice', 'Paid today.');",
        });
        await showAsTheWindow(page);
        const waiting = titledCard(/^Waiting for your OK/);
        const aiCard = titledCard(/^AI$/);
        // Everything drawn, the status of the card last.
        await page.getByText('Data folder:').waitFor();
        await waiting.locator('.approval').nth(1).waitFor();
        await titledCard(/^Jobs$/).locator('.job').nth(2).waitFor();
        await aiCard.locator('ul.list li', { hasText: 'Gemini' }).waitFor();
        await card.locator('p.meta code').waitFor();
        await card.getByRole('button', { name: 'Delete everything' }).click();
        await card.locator('.confirm input').fill('DELETE');

        await centreInView(card);
        const before = await topInView(card);
        await card.locator('.confirm').getByRole('button', { name: 'Delete everything' }).click();
        await card.getByText('Everything is deleted. Welkinor is back to a fresh start.').waitFor();
        // Every card above has read again and is drawn in full.
        await waiting.getByText('Nothing is waiting.', { exact: false }).waitFor();
        await titledCard(/^Jobs$/).locator('.job').nth(2).waitFor();
        await titledCard(/^Your mail$/).getByRole('button', { name: 'Add a mailbox' }).waitFor();
        await titledCard(/^Invoices$/).getByRole('button', { name: 'Connect Stripe' }).waitFor();
        await titledCard(/^Your phone$/).getByText('ntfy').first().waitFor();
        await aiCard.getByRole('button', { name: 'Set up a free Gemini key' }).waitFor();
        await titledCard(/^Claude connector$/).getByText('Assistants may').waitFor();
        await card.locator('p.meta code').waitFor();

        const after = await topInView(card);
        assert.ok(Math.abs(after - before) <= 2, `the card's top moved from ${before} to ${after}`);
        const { x, y, landsOnIt } = await middleInView(card.getByRole('button', { name: 'Delete everything' }));
        assert.equal(landsOnIt, true, `a click at (${x}, ${y}) misses "Delete everything"`);
        await page.mouse.click(x, y);
        await card.locator('.confirm input').waitFor();
    });

    test('after delete everything no card shows the mailbox, the AI or the run that were deleted', async () => {
        servers = await startMailServers([fixture('personal_quote.eml')]);
        fake = await startFakeAi(['smoke'], [
            '[{"id": 1, "bucket": "needs_you", "reply": true, "reason": "asks for a price"}]',
            'Hello Revi, the price follows on Friday.',
        ]);
        host = await startHost({ testCa: servers.ca });
        const call = async (cmd, args) => {
            const reply = await host.call(cmd, args);
            assert.equal(reply.ok, true, `${cmd}: ${reply.error}`);
            return reply.value;
        };
        const ai = await call('ai_add_connection', { preset: 'custom', name: 'Test AI', baseUrl: fake.url, apiKey: null });
        for (const role of ['fast', 'strong'])
            await call('ai_set_role', { role, connectionId: ai, model: 'smoke' });
        await call('mail_add', { mailbox: {
            preset: 'other', email: servers.user, password: servers.password,
            imap: { host: '127.0.0.1', port: servers.imapPlainPort, security: 'plain' },
            smtp: { host: '127.0.0.1', port: servers.smtpPlainPort, security: 'plain' },
        } });
        // A dry run: a last run under Jobs and a draft waiting.
        const run = await host.runJob('inbox-triage', { dryRun: true });
        assert.equal(run.status, 'ok', run.error);

        const card = await showPage();
        const mail = titledCard(/^Your mail$/);
        const aiCard = titledCard(/^AI$/);
        const waiting = titledCard(/^Waiting for your OK/);
        const triage = titledCard(/^Jobs$/).locator('.job', { hasText: 'Inbox triage' });
        const mailbox = mail.locator('.row', { has: page.locator('strong', { hasText: servers.user }) });
        await mailbox.waitFor();
        const aiConnection = aiCard.locator('ul.list li', { hasText: 'Test AI' });
        await aiConnection.getByText('1 model').waitFor();
        await aiCard.getByRole('heading', { name: 'Which model does what' }).waitFor();
        await waiting.locator('.approval').first().waitFor();
        await triage.getByText(run.summary).first().waitFor();

        await confirmDeletion(card);
        await card.getByText('Everything is deleted. Welkinor is back to a fresh start.').waitFor();

        // Each card reads afresh: the mailbox, the AI with its models, the draft and the run are gone.
        await mailbox.waitFor({ state: 'detached' });
        await aiCard.getByRole('button', { name: 'Set up a free Gemini key' }).waitFor();
        assert.equal(await aiConnection.count(), 0);
        assert.equal(await aiCard.locator('ul.list').count(), 0);
        assert.equal(await aiCard.getByRole('heading', { name: 'Which model does what' }).count(), 0);
        await waiting.getByText('Nothing is waiting.', { exact: false }).waitFor();
        assert.equal(await waiting.locator('.approval').count(), 0);
        await waitUntil(async () => (await triage.getByText(run.summary).count()) === 0);
        assert.equal(await mail.locator('strong').count(), 0);
        assert.equal(await card.locator('p.error').count(), 0);
        assert.deepEqual((await host.call('mail_list')).value, []);
    });
});

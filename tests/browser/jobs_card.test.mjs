// Jobs end to end: the test host's real job commands (a fresh list, an AI check run against the
// fake AI provider program, an inbox triage dry run against a real Dovecot) and the page's "Jobs"
// card driving them.

import assert from 'node:assert/strict';
import { after, afterEach, describe, test } from 'node:test';

import { launchBrowser, startFakeAi, startHost, waitUntil } from './host.mjs';
import { startMailServers } from './mail_servers.mjs';

const MAIN_PAGE_SEED = "INSERT INTO settings (key, value) VALUES ('wizard.done', '1');";

// What the running test started; the browser is shared by the file's tests.
const started = { host: undefined, fake: undefined, mail: undefined, page: undefined };
let browser;

afterEach(async () => {
    const { host, fake, mail, page } = started;
    Object.assign(started, { host: undefined, fake: undefined, mail: undefined, page: undefined });
    const errors = page?.errors.map(String) ?? [];
    await page?.close();
    await Promise.all([host?.stop(), fake?.stop(), mail?.stop()]);
    assert.deepEqual(errors, [], 'the page threw');
});
after(() => browser?.close());

async function call(cmd, args) {
    const reply = await started.host.call(cmd, args);
    assert.equal(reply.ok, true, `${cmd}: ${reply.error}`);
    return reply.value;
}

// A local AI connection to the fake provider, chosen for quick work: what the AI check asks.
async function connectFakeAi() {
    started.fake = await startFakeAi(['gemma3']);
    const id = await call('ai_add_connection', { preset: 'ollama', name: 'Ollama', baseUrl: started.fake.url, apiKey: null });
    await call('ai_set_role', { role: 'fast', connectionId: id, model: 'gemma3' });
}

async function job(id) {
    return (await call('jobs_list')).find((entry) => entry.id === id);
}

const SUMMARY = /^gemma3 answered in \d+\.\d s \((\$0\.0000|price unknown)\)\.$/;

describe('job commands through the host', () => {
    test('a fresh database lists the three jobs, switched off and never run', async () => {
        started.host = await startHost();
        const jobs = await call('jobs_list');
        assert.deepEqual(jobs.map((entry) => entry.id), ['ai-check', 'inbox-triage', 'invoice-chasing']);
        for (const entry of jobs) {
            assert.deepEqual(Object.keys(entry), ['id', 'name', 'description', 'connectors', 'usesAi', 'enabled',
                'schedule', 'trust', 'lastRunAt', 'nextRunAt', 'running', 'lastRun']);
            assert.deepEqual([entry.enabled, entry.nextRunAt, entry.lastRunAt, entry.running, entry.lastRun],
                [false, null, null, false, null], entry.id);
        }
        const [aiCheck, triage] = jobs;
        assert.deepEqual([aiCheck.name, aiCheck.connectors, aiCheck.usesAi], ['AI check', [], true]);
        assert.deepEqual([triage.name, triage.connectors], ['Inbox triage', ['mail']]);
        assert.deepEqual(triage.schedule, { type: 'every_hours', n: 2, from: '07:00', to: '20:00' });
    });

    test('running the AI check records an ok run with its answer item and summary', async () => {
        started.host = await startHost();
        await connectFakeAi();
        await call('job_run_now', { id: 'ai-check', dryRun: false });

        const finished = await waitUntil(async () => {
            const [run] = await call('job_runs', { id: 'ai-check', limit: 10 });
            return run?.status !== 'running' && run;
        });
        assert.equal(finished.status, 'ok', finished.error);
        assert.equal(finished.dryRun, false);
        assert.equal(finished.items, 1);
        assert.equal(finished.proposals, 0);
        assert.match(finished.summary, SUMMARY);

        const listed = await job('ai-check');
        assert.deepEqual(listed.lastRun, finished);
        assert.notEqual(listed.lastRunAt, null, 'a real run records when it started');
    });
});

describe('the jobs card', () => {
    async function openPage() {
        browser ??= await launchBrowser();
        const page = await browser.newPage();
        started.page = page;
        await page.goto(started.host.url);
        return page.locator('.card', { has: page.locator('h2', { hasText: /^Jobs$/ }) });
    }
    const block = (card, name) => card.locator('.job', { has: card.page().locator('strong', { hasText: new RegExp(`^${name}$`) }) });

    test('a job is switched on, given a daily time, run, and its history shows the run', async () => {
        started.host = await startHost({ seedSql: MAIN_PAGE_SEED });
        await connectFakeAi();
        const card = await openPage();
        const aiCheck = block(card, 'AI check');
        await aiCheck.locator('.switch', { hasText: 'Off' }).waitFor();
        // No connectors: nothing to send, so no trust choice.
        assert.equal(await aiCheck.getByText('Before it sends').count(), 0);

        await aiCheck.locator('.switch input').check();
        await aiCheck.locator('.switch', { hasText: 'On' }).waitFor();
        assert.equal((await job('ai-check')).enabled, true);
        await aiCheck.getByText(/ · next /).waitFor();

        await aiCheck.getByRole('button', { name: 'change' }).click();
        const editor = aiCheck.locator('.setup');
        await editor.locator('select').selectOption('daily');
        await editor.locator('input[type=time]').fill('09:30');
        await editor.getByRole('button', { name: 'Save' }).click();
        await aiCheck.getByText('Every day at 09:30').waitFor();
        assert.equal(await editor.count(), 0, 'the editor closes after Save');
        assert.deepEqual((await job('ai-check')).schedule, { type: 'daily', at: '09:30' });

        await aiCheck.getByRole('button', { name: 'History' }).click();
        await aiCheck.locator('.runs td.meta', { hasText: 'No runs yet.' }).waitFor();

        await aiCheck.getByRole('button', { name: 'Run now', exact: true }).click();
        const lastRun = aiCheck.locator('p.ok', { hasText: /^Done / });
        await lastRun.waitFor();
        assert.match(await lastRun.textContent(), /^Done \S.*: gemma3 answered in /);
        assert.equal(await aiCheck.getByRole('button', { name: 'Run now', exact: true }).isDisabled(), false);

        const rows = aiCheck.locator('.runs tr');
        await waitUntil(async () => (await rows.count()) === 1 && !(await rows.first().textContent()).includes('No runs yet.'));
        const cells = await rows.first().locator('td').allTextContents();
        assert.equal(cells[1], 'Done');
        assert.match(cells[2], new RegExp(`${SUMMARY.source.slice(0, -1)} \\(1 looked at\\)$`));

        await aiCheck.getByRole('button', { name: 'Hide history' }).click();
        assert.equal(await aiCheck.locator('.runs').count(), 0);
    });

    test('sending without asking needs the job name typed: a wrong name keeps Confirm disabled', async () => {
        started.host = await startHost({ seedSql: MAIN_PAGE_SEED });
        const card = await openPage();
        const triage = block(card, 'Inbox triage');
        const trust = triage.getByLabel('Before it sends');
        await trust.waitFor();
        assert.equal(await trust.inputValue(), 'ask');

        await trust.selectOption('auto');
        const confirmPanel = triage.locator('.confirm');
        const input = confirmPanel.locator('input');
        const confirm = confirmPanel.getByRole('button', { name: 'Confirm' });
        assert.equal(await input.evaluate((node) => node === document.activeElement), true, 'the input has the focus');
        for (const typed of ['', 'Inbox triag', 'inbox triage', 'Inbox triage!']) {
            await input.fill(typed);
            assert.equal(await confirm.isDisabled(), true, `Confirm is enabled for "${typed}"`);
        }
        await confirmPanel.getByRole('button', { name: 'Cancel' }).click();
        assert.equal(await confirmPanel.count(), 0);
        assert.equal(await trust.inputValue(), 'ask');
        assert.equal((await job('inbox-triage')).trust, 'ask', 'Cancel sends nothing');

        await trust.selectOption('auto');
        assert.equal(await input.inputValue(), '', 'a cancelled panel opens empty');
        await input.fill('  Inbox triage ');
        assert.equal(await confirm.isDisabled(), false);
        await confirm.click();
        await confirmPanel.waitFor({ state: 'detached' });
        assert.equal((await job('inbox-triage')).trust, 'auto');
        assert.equal(await trust.inputValue(), 'auto');

        await trust.selectOption('ask-new');
        await waitUntil(async () => (await job('inbox-triage')).trust === 'ask-new');
        assert.equal((await job('inbox-triage')).trust, 'ask-new', 'a level below auto is set at once');
    });

    test('the schedule editor refuses 0 hours before sending, keeps a refused value open with the reason, and closes on Escape', async () => {
        started.host = await startHost({ seedSql: MAIN_PAGE_SEED });
        const card = await openPage();
        const aiCheck = block(card, 'AI check');
        const change = aiCheck.getByRole('button', { name: 'change' });
        await change.click();
        const editor = aiCheck.locator('.setup');
        const reason = editor.locator('.error');
        const before = (await job('ai-check')).schedule;
        await editor.locator('select').selectOption('every_hours');
        const hours = editor.locator('input.hours');

        await hours.fill('0');
        await editor.getByRole('button', { name: 'Save' }).click();
        assert.equal(await reason.textContent(), 'Enter a whole number of hours from 1 to 24.');
        assert.deepEqual((await job('ai-check')).schedule, before, 'nothing was sent');

        // The core's own refusal: a window that ends before it starts.
        await hours.fill('3');
        const [from, to] = [editor.locator('input[type=time]').nth(0), editor.locator('input[type=time]').nth(1)];
        await from.fill('19:00');
        await to.fill('09:00');
        await editor.getByRole('button', { name: 'Save' }).click();
        await reason.filter({ hasText: 'the start time must be before the end time' }).waitFor();
        assert.equal(await from.inputValue(), '19:00', 'the editor stays open with what was typed');
        assert.equal(await aiCheck.locator('.error').count(), 1, 'the reason shows once, beside the fields');
        assert.deepEqual((await job('ai-check')).schedule, before);

        await to.fill('20:00');
        await editor.getByRole('button', { name: 'Save' }).click();
        await editor.waitFor({ state: 'detached' });
        assert.deepEqual((await job('ai-check')).schedule, { type: 'every_hours', n: 3, from: '19:00', to: '20:00' });

        await change.click();
        await editor.locator('input.hours').press('Escape');
        await editor.waitFor({ state: 'detached' });
        await waitUntil(() => change.evaluate((node) => node === document.activeElement));
    });
});

describe('inbox triage in the jobs card', () => {
    const fixture = (name) => new URL(`../support/triage_mail/${name}`, import.meta.url).pathname;
    const SORTED = '[{"id": 1, "bucket": "needs_you", "reply": true, "reason": "asks for a price and a date"}]';
    const DRAFT = 'Hello Revi, I will send you a price and a date on Friday.';

    // A mailbox on the local Dovecot (plain text on 127.0.0.1) holding a personal mail and a
    // newsletter, and the fake provider for both roles: it sorts the personal mail as wanting a
    // reply, then writes that reply.
    async function connectMailAndAi() {
        started.mail = await startMailServers([fixture('personal_quote.eml'), fixture('newsletter.eml')]);
        started.fake = await startFakeAi(['smoke'], [SORTED, DRAFT]);
        const ai = await call('ai_add_connection', { preset: 'custom', name: 'Test AI', baseUrl: started.fake.url, apiKey: null });
        for (const role of ['fast', 'strong'])
            await call('ai_set_role', { role, connectionId: ai, model: 'smoke' });
        const { mail } = started;
        await call('mail_add', { mailbox: {
            preset: 'other', email: mail.user, password: mail.password,
            imap: { host: '127.0.0.1', port: mail.imapPlainPort, security: 'plain' },
            smtp: { host: '127.0.0.1', port: mail.smtpPlainPort, security: 'plain' },
        } });
    }

    test('tidying is switched on from the card, a dry run shows its digest and its draft waits, unsendable', async () => {
        started.host = await startHost({ seedSql: MAIN_PAGE_SEED });
        await connectMailAndAi();
        browser ??= await launchBrowser();
        const page = await browser.newPage();
        started.page = page;
        await page.goto(started.host.url);
        const card = page.locator('.card', { has: page.locator('h2', { hasText: /^Jobs$/ }) });
        const triage = card.locator('.job', { has: page.locator('strong', { hasText: /^Inbox triage$/ }) });

        const tidy = triage.locator('label.field-inline', { hasText: /^ ?Tidy: move receipts, newsletters and notifications/ });
        await tidy.waitFor();
        assert.equal(await tidy.locator('input').isChecked(), false);
        await tidy.locator('input').check();
        await waitUntil(async () => (await call('job_options', { id: 'inbox-triage' }))[0].on === true);
        assert.deepEqual((await call('job_options', { id: 'inbox-triage' })).map((option) => [option.name, option.on]), [['tidy', true]]);

        await triage.getByRole('button', { name: 'Dry run now' }).click();
        const lastRun = triage.locator('p.ok', { hasText: /^Done \(dry run\) / });
        await lastRun.waitFor({ timeout: 30000 });
        assert.match(await lastRun.textContent(),
            /^Done \(dry run\) \S.*: 2 new: 1 need you \(1 reply drafted\), 0 worth knowing, 1 handled\.$/);

        // The digest as the run wrote it, line by line; the dry run only says what tidying would move.
        const digest = triage.locator('pre.digest');
        await digest.waitFor();
        assert.equal(await digest.textContent(), [
            '🔴 Needs you (1)',
            '• Revi Rira: Quote for the roof — asks for a price and a date ✍ reply drafted',
            '⚪ Handled (1): 1 newsletter (1 would move to Welkinor/Handled)',
        ].join('\n'));

        // The draft waits in "Waiting for your OK" as a dry run's: it can be read, never sent.
        const waiting = page.locator('.card', { has: page.locator('h2', { hasText: /^Waiting for your OK/ }) });
        const approval = waiting.locator('.approval');
        await approval.waitFor();
        assert.equal(await approval.count(), 1);
        assert.equal(await waiting.locator('.count').textContent(), '1');
        assert.equal(await approval.locator('.badge').textContent(), 'dry run: cannot be sent');
        await approval.getByText(`To: revi@example.org`).waitFor();
        assert.equal(await approval.locator('.subject').textContent(), 'Quote for the roof');
        assert.equal(await approval.locator('pre.body').textContent(), DRAFT);
        assert.equal(await approval.getByRole('button', { name: 'Approve and send' }).count(), 0);
        assert.equal(await approval.locator('input[type=checkbox]').count(), 0);
    });
});

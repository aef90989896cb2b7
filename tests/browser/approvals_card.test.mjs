// The "Waiting for your OK" card in Chromium against the test host: what it lists, editing a text,
// skipping, and approving while nothing can send email yet.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, startHost, waitUntil } from './host.mjs';

let browser;

before(async () => {
    browser = await launchBrowser();
});
after(async () => {
    await browser?.close();
});

// Three waiting (one from a dry run) and one sent earlier; the job rows exist from start-up.
const SEED = `
INSERT INTO approvals(id, job_id, kind, to_addr, subject, body, status, created_at) VALUES
  (1, 'inbox-triage', 'email', 'ann@example.com', 'Re: Lunch', 'See you at noon.', 'pending',
   strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 day')),
  (2, 'invoice-chasing', 'email', 'bob@example.com', 'Invoice 7 is overdue', 'Please pay invoice 7.', 'pending',
   strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-6 days', '-12 hours'));
INSERT INTO approvals(id, job_id, kind, to_addr, subject, body, dry_run) VALUES
  (3, 'inbox-triage', 'email', 'cy@example.com', 'Dry draft', 'Only a rehearsal.', 1);
INSERT INTO approvals(id, job_id, kind, to_addr, subject, body, status, decided_at, decided_via) VALUES
  (4, 'inbox-triage', 'email', 'dee@example.com', 'Old reply', 'Done.', 'sent', '2026-12-10T09:00:00.000Z', 'app');
`;

// The host with the seed; stopped when the test ends.
async function seededHost(t) {
    const host = await startHost({ seedSql: SEED });
    t.after(() => host.stop());
    return host;
}

// The page on a seeded host, its card once the first approval shows, and a check at the end that
// the page threw nothing.
async function openCard(t) {
    const host = await seededHost(t);
    const page = await browser.newPage();
    t.after(async () => {
        assert.deepEqual(page.errors.map(String), [], 'the page threw');
        await page.close();
    });
    await page.goto(host.url);
    const card = page.locator('.card', { has: page.getByRole('heading', { name: /^Waiting for your OK/ }) });
    await card.locator('.approval').first().waitFor();
    return { host, card };
}

const block = (card, subject) => card.locator('.approval', { has: card.page().locator('.subject', { hasText: subject }) });

async function stored(host, id) {
    const reply = await host.call('approvals_list', { status: null, job: null });
    return reply.value.find((approval) => approval.id === id);
}

describe('Waiting for your OK', () => {
    test('lists the waiting approvals newest first, the dry run without a way to send it', async (t) => {
        const { card } = await openCard(t);
        assert.equal(await card.locator('h2 .count').textContent(), '3');
        assert.deepEqual(await card.locator('.approval .subject').allTextContents(),
            ['Dry draft', 'Invoice 7 is overdue', 'Re: Lunch']);

        const lunch = block(card, 'Re: Lunch');
        assert.equal(await lunch.locator('p.meta').first().textContent(), 'To: ann@example.com');
        assert.equal(await lunch.locator('pre.body').textContent(), 'See you at noon.');
        assert.match(await lunch.locator('.approval-head .meta').textContent(), /^#1 · expires in 6 days$/);
        assert.equal(await block(card, 'Invoice 7').locator('.approval-head .meta').textContent(),
            '#2 · expires in 1 day');

        const dry = block(card, 'Dry draft');
        assert.equal(await dry.locator('.badge').textContent(), 'dry run: cannot be sent');
        assert.equal(await dry.locator('input[type=checkbox]').count(), 0);
        assert.deepEqual(await dry.locator('button').allTextContents(), ['Edit', 'Skip']);
        assert.deepEqual(await lunch.locator('button').allTextContents(), ['Approve and send', 'Edit', 'Skip']);

        // Two can be sent: picking them all offers to approve both.
        const approveMany = card.getByRole('button', { name: /^Approve( \d+)? selected$/ });
        assert.equal(await approveMany.isDisabled(), true);
        await card.getByRole('button', { name: 'Select all' }).click();
        await card.getByRole('button', { name: 'Approve 2 selected' }).waitFor();
        await card.getByRole('button', { name: 'Select none' }).waitFor();

        // The decided list, when opened.
        await card.getByRole('button', { name: 'Recently decided' }).click();
        const row = card.locator('table.runs tr');
        assert.equal(await row.count(), 1);
        assert.deepEqual(await row.locator('td').nth(1).textContent(), 'Sent');
        assert.match(await row.locator('td').nth(2).textContent(), /: Old reply \(in the app\)$/);
    });

    test('edits a text, skips one, and says that email cannot be sent yet', async (t) => {
        const { host, card } = await openCard(t);

        const lunch = block(card, 'Re: Lunch');
        await lunch.getByRole('button', { name: 'Edit' }).click();
        const editor = lunch.locator('textarea');
        assert.equal(await editor.inputValue(), 'See you at noon.');
        await editor.fill('See you at one instead.');
        await lunch.getByRole('button', { name: 'Save text' }).click();
        await lunch.locator('pre.body', { hasText: 'See you at one instead.' }).waitFor();
        assert.equal((await stored(host, 1)).body, 'See you at one instead.');

        // An empty text is refused in the block, and the editor stays open.
        await lunch.getByRole('button', { name: 'Edit' }).click();
        await lunch.locator('textarea').fill('   ');
        await lunch.getByRole('button', { name: 'Save text' }).click();
        await lunch.locator('p.error', { hasText: 'The text cannot be empty.' }).waitFor();
        assert.equal(await lunch.locator('textarea').count(), 1);
        await lunch.getByRole('button', { name: 'Cancel' }).click();

        await block(card, 'Invoice 7').getByRole('button', { name: 'Skip' }).click();
        await waitUntil(async () => (await block(card, 'Invoice 7').count()) === 0);
        assert.equal(await card.locator('h2 .count').textContent(), '2');
        const skipped = await stored(host, 2);
        assert.equal(skipped.status, 'rejected');
        assert.equal(skipped.decidedVia, 'app');
        await card.getByRole('button', { name: 'Recently decided' }).click();
        await card.locator('table.runs tr', { hasText: 'Skipped' }).waitFor();

        await lunch.getByRole('button', { name: 'Approve and send' }).click();
        // The email sender is registered; with no mailbox connected it refuses before sending.
        const refusal = 'No mailbox is connected yet. Add one under Your mail.';
        await lunch.locator('p.error', { hasText: refusal }).waitFor();
        await lunch.locator('p.warn', { hasText: `Last attempt failed: ${refusal}` }).waitFor();
        const waiting = await stored(host, 1);
        assert.equal(waiting.status, 'pending');
        assert.equal(waiting.error, refusal);
        assert.equal(waiting.decidedAt, null);
    });

    test('an action word in another letter case is refused before anything is decided', async (t) => {
        const host = await seededHost(t);
        const reply = await host.call('approvals_decide', { id: 1, action: 'Skip' });
        assert.equal(reply.ok, false);
        assert.match(reply.error, /^invalid args `action` for command `approvals_decide`: /);
        assert.equal((await stored(host, 1)).status, 'pending');

        const many = await host.call('approvals_approve_many', { ids: [3, 3] });
        const dry = 'This came from a dry run, so it cannot be sent.';
        assert.deepEqual(many.value, [[3, dry], [3, dry]]);
    });
});

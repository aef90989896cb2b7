// Stripe end to end: the page's "Invoices" card connects the fake Stripe program through the test
// host's real commands (the key kept in a real keyring), then shows the account's overdue
// invoices and their totals per currency. The key stays out of the data file.

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { after, test } from 'node:test';

import { launchBrowser, startFakeStripe, startHost } from './host.mjs';

const KEY = 'rk_test_e2eSecret4711DoNotLeak';
const DAY = 24 * 60 * 60;
const now = Math.floor(Date.now() / 1000);

function stripeInvoice(id, fields) {
    return { id, object: 'invoice', number: null, customer: `cus_${id}`, customer_name: null, customer_email: null,
        amount_remaining: 0, currency: 'eur', due_date: null, status: 'open', hosted_invoice_url: null, ...fields };
}

let stripe;
let host;
let browser;
let page;

after(async () => {
    await page?.close();
    await browser?.close();
    await host?.stop();
    await stripe?.stop();
});

test('connecting the fake Stripe through the card shows its overdue invoices and totals', async () => {
    stripe = await startFakeStripe(KEY, [
        stripeInvoice('in_new', { number: 'F-3', amount_remaining: 990, due_date: now + 5 * DAY }),
        stripeInvoice('in_usd', { number: 'F-2', amount_remaining: 5000, currency: 'usd', due_date: now - 3 * DAY,
            customer: { id: 'cus_2', object: 'customer', name: 'Bo Traders', email: null } }),
        stripeInvoice('in_eur', { number: 'F-1', amount_remaining: 123456, due_date: now - 10 * DAY,
            customer: { id: 'cus_1', object: 'customer', name: ' Ada Works ', email: 'ada@example.com' } }),
    ]);
    host = await startHost({
        session: 'keyring',
        seedSql: "INSERT INTO settings (key, value) VALUES ('wizard.done', '1'), "
            + `('stripe.base', '${stripe.url}');`,
    });
    browser = await launchBrowser();
    page = await browser.newPage();
    await page.goto(host.url);
    const card = page.locator('.card', { has: page.locator('h2', { hasText: /^Invoices$/ }) });

    await card.getByRole('button', { name: 'Connect Stripe' }).click();
    const key = card.getByLabel('Restricted key');
    const connect = card.getByRole('button', { name: 'Connect', exact: true });
    assert.equal(await connect.isDisabled(), true);
    await key.fill('rk_test_notTheKey');
    await connect.click();
    await card.locator('p.error', {
        hasText: 'Stripe refused the key. Check that you copied all of it and that it was not deleted.' }).waitFor();

    await key.fill(` ${KEY} `);
    await connect.click();
    await card.locator('p.ok', { hasText: 'Stripe (test mode) is connected. 3 open invoices found.' }).waitFor();
    assert.equal(await card.locator('.warn').count(), 0);
    await card.getByRole('button', { name: 'Done' }).click();

    await card.getByText('connected, read-only').waitFor();
    await card.locator('h3', { hasText: 'Overdue today' }).waitFor();
    await card.locator('p.meta', { hasText: '€1,234.56 (1) · $50.00 (1)' }).waitFor();
    const rows = await card.locator('table.runs tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    assert.deepEqual(rows, [
        ['F-1', 'Ada Works', '€1,234.56', '10 days'],
        ['F-2', 'Bo Traders · no email address', '$50.00', '3 days'],
    ]);
    assert.deepEqual(page.errors.map(String), []);

    const files = [host.dbPath, `${host.dbPath}-wal`].filter((file) => existsSync(file));
    const bytes = Buffer.concat(await Promise.all(files.map((file) => readFile(file))));
    assert.equal(bytes.includes(KEY), false, 'the key is in the data file');
    assert.equal(host.stderr().includes(KEY), false, 'the key is in the host output');
});

test('the reminder stages are saved as typed, shown back as stored, and a refused text shows why', async () => {
    const stagesHost = await startHost({
        seedSql: "INSERT INTO settings (key, value) VALUES ('wizard.done', '1'), "
            + "('job.invoice-chasing.stages', '5,12');",
    });
    const stagesBrowser = await launchBrowser();
    try {
        const stagesPage = await stagesBrowser.newPage();
        await stagesPage.goto(stagesHost.url);
        const card = stagesPage.locator('.card', { has: stagesPage.locator('h2', { hasText: /^Invoices$/ }) });
        await card.locator('h3', { hasText: 'When to send reminders' }).waitFor();
        await card.getByText('days after the due date (friendly, firm, final)').waitFor();
        await card.getByText('A reminder is only drafted after the previous one was sent or skipped, so a customer '
            + 'never gets two at once.').waitFor();
        const input = card.locator('input.stages');
        await stagesPage.waitForFunction((node) => node.value === '5, 12', await input.elementHandle());
        const save = card.getByRole('button', { name: 'Save' });

        await input.fill('10;3');
        await save.click();
        const refused = card.locator('.row span.error',
            { hasText: 'Each reminder must come later than the one before, like 3, 10, 21.' });
        await refused.waitFor();
        // Typing again clears the status.
        await input.press('End');
        await input.type(' ');
        await refused.waitFor({ state: 'detached' });

        await input.fill(' 4 ;9   30');
        await save.click();
        await card.locator('.row span.ok', { hasText: 'Saved.' }).waitFor();
        assert.equal(await input.inputValue(), '4, 9, 30');

        // Shown again from what is stored.
        await stagesPage.reload();
        await stagesPage.waitForFunction((node) => node.value === '4, 9, 30',
            await card.locator('input.stages').elementHandle());
        assert.deepEqual(stagesPage.errors.map(String), []);
    } finally {
        await stagesBrowser.close();
        await stagesHost.stop();
    }
});

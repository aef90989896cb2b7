// Stripe end to end: the page's "Invoices" card connects the fake Stripe program through the test
// host's real commands (the key kept in a real keyring), then shows the account's overdue
// invoices and their totals per currency. The key stays out of the data file.

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { after, test } from 'node:test';

import { launchBrowser, startFakeStripe, startHost } from './host.mjs';
import { waitUntil } from './host.mjs';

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

// --- CSV import through the card ---

// The bookkeeping export of the CSV test: the number column has a title the guess does not know,
// so the person picks it in the mapping. Line 3 is blank; F-4 starts on line 6 and runs over two
// lines, with an amount that is no amount.
const CSV_EXPORT = [
    'Ref;Klantnaam;E-mail;Openstaand;Vervaldatum',
    'F-1;Acme BV;ap@acme.example;€ 1.234,56;15-01-2020',
    '',
    'F-2;Beta;;250,00;20-02-2020',
    'F-3;Gamma;g@gamma.example;99,50;31-12-2099',
    'F-4;"Delta',
    'Holding";d@delta.example;veel;01-03-2020',
    'F-5;Delta;d@delta.example;10;01-03-2020',
    '',
].join('\n');

// Whole days from a date to today, in UTC (the host runs in UTC).
function daysSince(isoDate) {
    const now = new Date();
    const today = Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), now.getUTCDate());
    return Math.round((today - Date.parse(`${isoDate}T00:00:00Z`)) / 86400000);
}

test('a CSV file imported through the preview and the mapping shows its overdue invoices and totals', async () => {
    const csvHost = await startHost({ seedSql: "INSERT INTO settings (key, value) VALUES ('wizard.done', '1');" });
    const csvBrowser = await launchBrowser();
    try {
        const csvPage = await csvBrowser.newPage();
        await csvPage.goto(csvHost.url);
        const card = csvPage.locator('.card', { has: csvPage.locator('h2', { hasText: /^Invoices$/ }) });
        await card.getByRole('button', { name: 'Import a CSV file' }).click();

        await card.locator('input[type=file]').setInputFiles(
            { name: 'openstaand.csv', mimeType: 'text/csv', buffer: Buffer.from(CSV_EXPORT) });
        await card.getByText('openstaand.csv: 5 lines. Check which column is which:').waitFor();

        // The guess found every column but the number; the sample and the problems were read with it.
        const numberField = card.locator('label.field', { hasText: 'Invoice number' }).locator('select');
        assert.equal(await numberField.inputValue(), '');
        assert.equal(await card.locator('label.field', { hasText: 'Customer email' }).locator('select').inputValue(), '2');
        assert.equal(await card.locator('label.field', { hasText: 'Amount still owed' }).locator('select').inputValue(), '3');
        assert.equal(await card.locator('label.field', { hasText: 'Due date' }).locator('select').inputValue(), '4');
        assert.equal(await card.locator('label.field', { hasText: 'Customer name' }).locator('select').inputValue(), '1');
        assert.equal(await card.locator('input.currency-code').inputValue(), 'EUR');
        assert.deepEqual(await card.locator('li.meta').allTextContents(),
            ['Line 2: no invoice number', 'Line 4: no invoice number', 'Line 5: no invoice number',
                'Line 6: no invoice number', 'Line 8: no invoice number']);

        await numberField.selectOption({ label: 'Ref' });
        await card.getByRole('button', { name: 'Import', exact: true }).click();
        await card.getByText('Imported: 4 new, 0 updated.').waitFor();
        assert.deepEqual(await card.locator('li.meta').allTextContents(), ['Line 6: \'veel\' is not an amount']);
        await card.getByRole('button', { name: 'Done', exact: true }).click();

        // The overview read again: three overdue invoices, most days first, and their total.
        await card.getByText('Overdue today').waitFor();
        await card.getByText('€1,494.56 (3)').waitFor();
        const rows = card.locator('table.runs tr');
        await waitUntil(async () => (await rows.count()) === 3);
        const cells = await Promise.all([0, 1, 2].map((i) => rows.nth(i).locator('td').allTextContents()));
        assert.deepEqual(cells, [
            ['F-1', 'Acme BV', '€1,234.56', `${daysSince('2020-01-15')} days`],
            ['F-2', 'Beta · no email address', '€250.00', `${daysSince('2020-02-20')} days`],
            ['F-5', 'Delta', '€10.00', `${daysSince('2020-03-01')} days`],
        ]);
        assert.equal(await card.getByText('4 imported, 4 unpaid').count(), 1);
        assert.deepEqual(csvPage.errors.map(String), [], 'the page threw');
    } finally {
        await csvBrowser.close();
        await csvHost.stop();
    }
});

// A host of its own with the setup done, and a browser on its page: `body` gets the page and its
// Invoices card, and the page must not have thrown when it is done.
async function onInvoicesCard(body) {
    const cardHost = await startHost({ seedSql: "INSERT INTO settings (key, value) VALUES ('wizard.done', '1');" });
    const cardBrowser = await launchBrowser();
    try {
        const cardPage = await cardBrowser.newPage();
        await cardPage.goto(cardHost.url);
        await body(cardPage.locator('.card', { has: cardPage.locator('h2', { hasText: /^Invoices$/ }) }));
        assert.deepEqual(cardPage.errors.map(String), [], 'the page threw');
    } finally {
        await cardBrowser.close();
        await cardHost.stop();
    }
}

test('a file over 5 MB is refused before it is read and the panel goes on with a file that fits', async () => {
    await onInvoicesCard(async (card) => {
        await card.getByRole('button', { name: 'Import a CSV file' }).click();
        // Quoted cells, as many bookkeeping programs write them: one byte over 5 MiB. Sent whole, it
        // would be more than the test host takes in one call (1 MiB).
        const row = '"F-1";"Acme BV";"ap@acme.example";"1.234,56";"15-01-2020"\n';
        const header = '"Ref";"Klantnaam";"E-mail";"Openstaand";"Vervaldatum"\n';
        const limit = 5 * 1024 * 1024;
        const text = (header + row.repeat(Math.ceil(limit / row.length))).slice(0, limit + 1);
        const input = card.locator('input[type=file]');
        await input.setInputFiles({ name: 'everything.csv', mimeType: 'text/csv', buffer: Buffer.from(text) });
        await card.locator('p.error', { hasText: 'That file is over 5 MB. Export only unpaid invoices and try again.' })
            .waitFor();

        await input.setInputFiles({ name: 'openstaand.csv', mimeType: 'text/csv', buffer: Buffer.from(CSV_EXPORT) });
        await card.getByText('openstaand.csv: 5 lines. Check which column is which:').waitFor();
        assert.equal(await card.locator('p.error').count(), 0);
    });
});

test('a total too large to count is said on its own line and the card keeps its controls', async () => {
    await onInvoicesCard(async (card) => {
        await card.getByRole('button', { name: 'Import a CSV file' }).click();
        // Two 17-digit amounts: each fits in minor units, their sum does not.
        const huge = [
            'Ref;Klantnaam;E-mail;Openstaand;Valuta;Vervaldatum',
            'H-1;Big;big@example.com;50000000000000000;EUR;15-01-2020',
            'H-2;Bigger;bigger@example.com;50000000000000000;EUR;16-01-2020',
            'U-1;Small;small@example.com;42,00;USD;17-01-2020',
            '',
        ].join('\n');
        await card.locator('input[type=file]').setInputFiles(
            { name: 'huge.csv', mimeType: 'text/csv', buffer: Buffer.from(huge) });
        await card.getByText('huge.csv: 3 lines. Check which column is which:').waitFor();
        await card.locator('label.field', { hasText: 'Invoice number' }).locator('select').selectOption({ label: 'Ref' });
        await card.getByRole('button', { name: 'Import', exact: true }).click();
        await card.getByText('Imported: 3 new, 0 updated.').waitFor();
        await card.getByRole('button', { name: 'Done', exact: true }).click();

        await card.getByText('The invoices in EUR add up to more than Welkinor can count. (2) · $42.00 (1)').waitFor();
        await waitUntil(async () => (await card.locator('table.runs tr').count()) === 3);
        await card.getByRole('button', { name: 'Import a new file' }).waitFor();
        await card.getByRole('button', { name: 'Forget imported' }).waitFor();
        await card.getByRole('button', { name: 'Connect Stripe' }).waitFor();
        assert.equal(await card.locator('p.error').count(), 0);
    });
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

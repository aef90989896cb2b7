// The invoices card's CSV panel against the stand-in document and a scripted bridge: the preview
// drawn from the reply, the edited mapping sent with the file's text, the result and the problems.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { answer, fakeDocument, mainPage, refuse, scriptedBridge, settle } from './page_fakes.mjs';
import { createView } from '../../ui/view.js';
import { invoicesCsvPanel, sampleAmount } from '../../ui/invoices_csv.js';

const FILE_TEXT = 'Nr;;Mail;Bedrag;Vervaldatum\nF-1;x;a@example.nl;10;01/02/2026\n';
const PREVIEW = {
    headers: ['Nr', '', 'Mail', 'Bedrag', 'Vervaldatum'],
    mapping: { number: 0, customer: null, email: 2, amount: 3, currency: null, due: 4, paid: null,
        defaultCurrency: 'EUR', dateOrder: 'dmy', fullList: true },
    dateOrderUnsure: true,
    rows: 1,
    sample: [{ source: 'csv', id: 'F-1', number: 'F-1', customerName: null, email: null, amountMinor: 123456,
        currency: 'KWD', due: null, open: true, link: null }],
    problems: Array.from({ length: 12 }, (_, i) => ({ line: i + 3, reason: 'no amount' })),
};

const NO_INVOICES = { stripeId: null, stripeName: null, stripeError: null, csvCount: 0, csvOpen: 0, overdue: [], totals: [] };

function openPanel() {
    const doc = fakeDocument();
    const bridge = scriptedBridge();
    const view = createView(bridge, { setTimeout: () => 0, clearTimeout: () => {} });
    const events = [];
    const panel = invoicesCsvPanel(doc, view, { onCancel: () => events.push('cancel'), onDone: () => events.push('done') });
    return { doc, bridge, panel, events, node: panel.node };
}

async function chooseFile(page, name, text) {
    const input = page.node.find((e) => e.tagName === 'INPUT' && e.type === 'file');
    input.files = [{ name, text: () => Promise.resolve(text) }];
    input.dispatch('change');
    await settle();
}

describe('the CSV panel', () => {
    test('sample amounts move the minor units by the page\'s own decimals, exactly', () => {
        assert.equal(sampleAmount(123456, 'EUR'), 'EUR 1234.56');
        assert.equal(sampleAmount(123456, 'JPY'), 'JPY 123456');
        assert.equal(sampleAmount(123456, 'KWD'), 'KWD 123.456');
        assert.equal(sampleAmount(-5, 'CHF'), 'CHF -0.05');
        assert.equal(sampleAmount(0, 'EUR'), 'EUR 0.00');
    });

    test('a preview becomes the editable mapping, and the edits go with the file to the import', async () => {
        const page = openPanel();
        await chooseFile(page, 'export.csv', FILE_TEXT);
        assert.deepEqual(page.bridge.last('invoices_csv_preview').args, { text: FILE_TEXT });
        page.bridge.last('invoices_csv_preview').reply.resolve(PREVIEW);
        await settle();

        assert.ok(page.node.find((e) => e.tagName === 'P' && e.textContent === 'export.csv: 1 line. Check which column is which:'));
        const fields = page.node.findAll((e) => e.className === 'field');
        const labels = fields.map((field) => field.children[0].textContent ?? field.children[0]);
        assert.deepEqual(labels.slice(0, 7), ['Invoice number', 'Customer email', 'Amount still owed', 'Due date',
            'Customer name (optional)', 'Currency (optional)', 'Paid (yes / no) (optional)']);
        const customer = fields[4].children[1];
        assert.deepEqual(customer.children.map((o) => o.textContent), ['Not in this file', 'Nr', 'Column 2', 'Mail', 'Bedrag', 'Vervaldatum']);
        assert.equal(fields[0].children[1].children[0].textContent, 'Pick a column');
        // No currency column: the one currency of the file, in capitals as typed.
        assert.equal(fields[7].children[0].textContent ?? fields[7].children[0], 'Currency of every invoice');
        assert.ok(page.node.find((e) => e.className === 'warn-text' && e.textContent === ' (Welkinor cannot tell from this file: please check)'));
        assert.ok(page.node.find((e) => e.tagName === 'TD' && e.textContent === 'KWD 123.456'));
        assert.ok(page.node.find((e) => e.tagName === 'TD' && e.textContent === 'due ?'));
        assert.equal(page.node.findAll((e) => e.tagName === 'LI').length, 10);
        assert.ok(page.node.find((e) => e.tagName === 'P' && e.textContent === 'and 2 more.'));

        customer.value = '1';
        customer.dispatch('change');
        fields[7].children[1].typeText('usd');
        assert.equal(fields[7].children[1].value, 'USD');
        const order = page.node.find((e) => e.tagName === 'SELECT' && e.value === 'dmy');
        order.value = 'mdy';
        order.dispatch('change');
        const fullList = page.node.find((e) => e.tagName === 'INPUT' && e.type === 'checkbox');
        fullList.checked = false;
        fullList.dispatch('change');

        page.node.byText('BUTTON', 'Import').click();
        const sent = page.bridge.last('invoices_csv_import').args;
        assert.equal(sent.text, FILE_TEXT);
        assert.deepEqual(sent.mapping, { ...PREVIEW.mapping, customer: 1, defaultCurrency: 'USD', dateOrder: 'mdy', fullList: false });
        assert.ok(page.node.byText('BUTTON', 'Importing…'));

        page.bridge.last('invoices_csv_import').reply.resolve({ added: 1, updated: 2, closed: 3, problems: [{ line: 9, reason: 'x' }] });
        await settle();
        assert.equal(page.node.byClass('ok').textContent,
            'Imported: 1 new, 2 updated, 3 from your last file are not in this one and now count as paid.');
        assert.ok(page.node.find((e) => e.tagName === 'LI' && e.textContent === 'Line 9: x'));
        page.node.byText('BUTTON', 'Done').click();
        assert.deepEqual(page.events, ['done']);
    });

    test('a file over 5 MiB is refused by its size before it is read, and one of exactly 5 MiB is read', async () => {
        const page = openPanel();
        const input = page.node.find((e) => e.tagName === 'INPUT' && e.type === 'file');
        let reads = 0;
        const file = (size) => ({ name: 'all.csv', size, text: () => { reads += 1; return Promise.resolve(FILE_TEXT); } });
        input.files = [file(5 * 1024 * 1024 + 1)];
        input.dispatch('change');
        await settle();
        assert.equal(reads, 0);
        assert.equal(page.bridge.count('invoices_csv_preview'), 0);
        assert.equal(page.node.byClass('error').textContent, 'That file is over 5 MB. Export only unpaid invoices and try again.');

        input.files = [file(5 * 1024 * 1024)];
        input.dispatch('change');
        await settle();
        assert.equal(reads, 1);
        assert.equal(page.bridge.count('invoices_csv_preview'), 1);
        assert.equal(page.node.find((e) => e.className === 'error'), undefined);
    });

    test('a failed preview keeps the one before; a failed import keeps the panel, both with the text', async () => {
        const page = openPanel();
        await chooseFile(page, 'first.csv', FILE_TEXT);
        page.bridge.last('invoices_csv_preview').reply.resolve(PREVIEW);
        await settle();
        await chooseFile(page, 'big.csv', 'x');
        page.bridge.last('invoices_csv_preview').reply.reject('That file is over 5 MB. Export only unpaid invoices and try again.');
        await settle();
        assert.ok(page.node.find((e) => e.tagName === 'P' && e.textContent === 'first.csv: 1 line. Check which column is which:'));
        assert.equal(page.node.byClass('error').textContent, 'That file is over 5 MB. Export only unpaid invoices and try again.');

        page.node.byText('BUTTON', 'Import').click();
        assert.equal(page.bridge.last('invoices_csv_import').args.text, FILE_TEXT);
        page.bridge.last('invoices_csv_import').reply.reject('Pick the column with the due date.');
        await settle();
        assert.equal(page.node.byClass('error').textContent, 'Pick the column with the due date.');
        assert.ok(page.node.byText('BUTTON', 'Import'));
        page.node.byText('BUTTON', 'Cancel').click();
        assert.deepEqual(page.events, ['cancel']);
    });

    test('in the card: the import button opens the panel, whose Cancel and Done close it', async () => {
        const page = await mainPage();
        await answer(page, 'invoices_overview', NO_INVOICES);
        const card = page.card('Invoices');
        const buttons = () => card.findAll((e) => e.tagName === 'BUTTON').map((b) => [b.textContent, b.disabled]);
        assert.deepEqual(buttons(), [['Connect Stripe', false], ['Import a CSV file', false], ['Save', false]]);

        card.byText('BUTTON', 'Import a CSV file').click();
        assert.ok(card.byText('H3', 'Import unpaid invoices'));
        assert.deepEqual(buttons().slice(0, 2), [['Connect Stripe', true], ['Import a CSV file', true]]);
        const reads = page.bridge.count('invoices_overview');
        card.byText('BUTTON', 'Cancel').click();
        assert.equal(card.byText('H3', 'Import unpaid invoices'), undefined);
        assert.equal(page.bridge.count('invoices_overview'), reads);
        assert.deepEqual(buttons(), [['Connect Stripe', false], ['Import a CSV file', false], ['Save', false]]);
    });

    test('in the card: after an import, the counts and Forget imported, which asks first', async () => {
        const page = await mainPage();
        await answer(page, 'invoices_overview', { ...NO_INVOICES, csvCount: 4, csvOpen: 3 });
        const card = page.card('Invoices');
        assert.ok(card.byText('BUTTON', 'Import a new file'));
        assert.ok(card.find((e) => e.className === 'meta' && e.textContent === '4 imported, 3 unpaid'));
        const reads = page.bridge.count('invoices_overview');

        let asked = null;
        globalThis.confirm = (text) => {
            asked = text;
            return false;
        };
        try {
            card.byText('BUTTON', 'Forget imported').click();
            assert.equal(asked, 'Forget every imported invoice? Reminders already sent stay in your Sent folder.');
            assert.equal(page.bridge.count('invoices_csv_clear'), 0);

            globalThis.confirm = () => true;
            card.byText('BUTTON', 'Forget imported').click();
            await refuse(page, 'invoices_csv_clear', 'database is locked');
            assert.ok(card.find((e) => e.className === 'error' && e.textContent === 'database is locked'));
            assert.equal(page.bridge.count('invoices_overview'), reads);

            card.byText('BUTTON', 'Forget imported').click();
            await answer(page, 'invoices_csv_clear', 4);
            assert.equal(page.bridge.count('invoices_overview'), reads + 1);
            await answer(page, 'invoices_overview', NO_INVOICES);
            assert.ok(card.byText('BUTTON', 'Import a CSV file'));
            assert.equal(card.byText('BUTTON', 'Forget imported'), undefined);
        } finally {
            delete globalThis.confirm;
        }
    });
});

// The main page's "Invoices" card against the stand-in document and a scripted bridge: the status
// row, the overdue list with its totals, the Stripe section with its panel, and the reminder stages.

import { test, describe, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { answer, mainPage, refuse, settle } from './page_fakes.mjs';
import { OPEN_LINK } from '../../ui/bridge.js';
import { stripeConnectedText } from '../../ui/invoices_stripe.js';

const NOTHING = { stripeId: null, stripeName: null, stripeError: null, csvCount: 0, csvOpen: 0, overdue: [], totals: [] };

function overdueRow(i, fields = {}) {
    return { source: 'csv', number: `F-${i}`, customer: `Customer ${i}`, email: `c${i}@example.com`, amount: '€1.00',
        daysOverdue: 100 - i, ...fields };
}

async function invoicesPage(overview = NOTHING) {
    const page = await mainPage();
    page.bridge.last('invoices_overview').reply.resolve(overview);
    await settle();
    return { ...page, invoices: () => page.card('Invoices') };
}

const texts = (node, className) => node.findAll((e) => e.className === className).map((e) => e.textContent);
const buttons = (node) => node.findAll((e) => e.tagName === 'BUTTON').map((b) => b.textContent);

afterEach(() => {
    delete globalThis.confirm;
});

describe('"Invoices" card', () => {
    test('the connected-check sentence counts its invoices', () => {
        assert.equal(stripeConnectedText({ mode: 'test', openInvoices: 1 }), 'Stripe (test mode) is connected. 1 open invoice found.');
        assert.equal(stripeConnectedText({ mode: 'live', openInvoices: 0 }), 'Stripe is connected. 0 open invoices found.');
        assert.equal(stripeConnectedText({ mode: 'live', openInvoices: 2000 }), 'Stripe is connected. 2000 open invoices found.');
    });

    test('without a source: Connect Stripe and no overdue list', async () => {
        const page = await invoicesPage();
        const card = page.invoices();
        assert.deepEqual(buttons(card), ['Connect Stripe', 'Import a CSV file', 'Save']);
        assert.equal(card.byText('H3', 'Overdue today'), undefined);
        assert.equal(texts(card, 'error').length, 0);
    });

    test('the overview: name, counts, the Stripe error, totals and the first 50 overdue invoices', async () => {
        const overdue = Array.from({ length: 53 }, (_, i) => overdueRow(i + 1));
        overdue[0] = overdueRow(1, { customer: null, email: null, amount: '$42.00', daysOverdue: 120 });
        const page = await invoicesPage({ stripeId: 4, stripeName: 'Stripe (test mode)',
            stripeError: 'Stripe asked Welkinor to slow down; the next run tries again.', csvCount: 7, csvOpen: 5, overdue,
            totals: [{ currency: 'EUR', amount: '€52.00', count: 52 }, { currency: 'USD', amount: '$42.00', count: 1 }] });
        const card = page.invoices();
        const row = card.byClass('row');
        assert.equal(row.children[0].textContent, 'Stripe (test mode)');
        assert.equal(row.children[1].textContent, 'connected, read-only');
        assert.ok(texts(row, 'meta').includes('7 imported, 5 unpaid'));
        assert.deepEqual(texts(card, 'error'), ['Stripe: Stripe asked Welkinor to slow down; the next run tries again.']);
        assert.ok(texts(card, 'meta').includes('€52.00 (52) · $42.00 (1)'));
        const rows = card.byClass('runs').findAll((e) => e.tagName === 'TR');
        assert.equal(rows.length, 50);
        assert.deepEqual(rows[0].children.map((c) => c.textContent), ['F-1', ' · no email address', '$42.00', '120 days']);
        assert.deepEqual(rows[1].children.map((c) => c.textContent), ['F-2', 'Customer 2', '€1.00', '98 days']);
        assert.ok(texts(card, 'meta').includes('and 3 more.'));
    });

    test('nothing overdue says so', async () => {
        const page = await invoicesPage({ ...NOTHING, csvCount: 2, csvOpen: 0 });
        assert.deepEqual(texts(page.invoices(), 'ok'), ['Nothing is overdue.']);
    });

    test('connecting: the key enables Connect, the check is shown, Done reads the overview again', async () => {
        const page = await invoicesPage();
        const card = page.invoices();
        card.byText('BUTTON', 'Connect Stripe').click();
        await settle();
        assert.equal(card.byText('H3', 'Connect Stripe (read-only)') !== undefined, true);
        assert.equal(card.byText('BUTTON', 'Connect Stripe').disabled, true);
        assert.match(card.find((e) => e.className === 'steps').textContent, /it starts with rk_live_\) and paste it here\./);
        const key = card.find((e) => e.tagName === 'INPUT' && e.type === 'password');
        assert.equal(page.doc.activeElement, key);
        const connect = card.byText('BUTTON', 'Connect');
        assert.equal(connect.disabled, true);
        key.typeText('   ');
        assert.equal(connect.disabled, true);
        key.typeText(' rk_test_abc ');
        assert.equal(connect.disabled, false);

        card.byText('A', "Open Stripe's API keys page").dispatch('click');
        assert.equal(page.bridge.last(OPEN_LINK).args.url, 'https://dashboard.stripe.com/apikeys');

        connect.click();
        await settle();
        assert.deepEqual(page.bridge.last('stripe_connect').args, { key: ' rk_test_abc ' });
        assert.equal(connect.textContent, 'Checking…');
        assert.equal(connect.disabled, true);
        const before = page.bridge.count('invoices_overview');
        await answer(page, 'stripe_connect', { id: 9, check: { mode: 'test', restricted: false, openInvoices: 1,
            warning: 'This is a full secret key: it could change your Stripe account.' } });
        assert.equal(key.value, '');
        assert.ok(texts(card, 'ok').includes('Stripe (test mode) is connected. 1 open invoice found.'));
        assert.deepEqual(texts(card, 'warn'), ['This is a full secret key: it could change your Stripe account.']);
        card.byText('BUTTON', 'Done').click();
        await settle();
        assert.equal(page.bridge.count('invoices_overview'), before + 1);
        assert.equal(card.byText('H3', 'Connect Stripe (read-only)'), undefined);
        await answer(page, 'invoices_overview', { ...NOTHING, stripeId: 9, stripeName: 'Stripe (test mode)' });
        assert.deepEqual(buttons(card), ['Remove', 'Import a CSV file', 'Save']);
    });

    test('a refused key stays in the panel with its text; Cancel closes it', async () => {
        const page = await invoicesPage();
        const card = page.invoices();
        card.byText('BUTTON', 'Connect Stripe').click();
        card.find((e) => e.tagName === 'INPUT').typeText('pk_live_x');
        card.byText('BUTTON', 'Connect').click();
        await refuse(page, 'stripe_connect', 'That is a publishable key (pk_…), which cannot read invoices.');
        assert.deepEqual(texts(card, 'error'), ['That is a publishable key (pk_…), which cannot read invoices.']);
        assert.equal(card.byText('BUTTON', 'Connect').disabled, false);
        card.byText('BUTTON', 'Cancel').click();
        assert.equal(card.byText('H3', 'Connect Stripe (read-only)'), undefined);
        assert.equal(card.byText('BUTTON', 'Connect Stripe').disabled, false);
    });

    test('Remove asks first, then removes the connection and reads the overview again', async () => {
        const page = await invoicesPage({ ...NOTHING, stripeId: 4, stripeName: 'Stripe' });
        const card = page.invoices();
        globalThis.confirm = () => false;
        card.byText('BUTTON', 'Remove').click();
        assert.equal(page.bridge.count('delete_connection'), 0);
        let asked = null;
        globalThis.confirm = (text) => { asked = text; return true; };
        card.byText('BUTTON', 'Remove').click();
        assert.equal(asked, 'Disconnect Stripe? Welkinor forgets the key. Nothing in Stripe changes.');
        assert.deepEqual(page.bridge.last('delete_connection').args, { id: 4 });
        const before = page.bridge.count('invoices_overview');
        await answer(page, 'delete_connection', null);
        assert.equal(page.bridge.count('invoices_overview'), before + 1);
    });

    test('failures go to the error line of the card and the next good overview clears it', async () => {
        const first = await mainPage();
        await refuse(first, 'invoices_overview', 'database is locked');
        assert.deepEqual(texts(first.card('Invoices'), 'error'), ['database is locked']);
        assert.deepEqual(buttons(first.card('Invoices')), ['Save']);

        const page = await invoicesPage({ ...NOTHING, stripeId: 4, stripeName: 'Stripe' });
        const card = page.invoices();
        globalThis.confirm = () => true;
        card.byText('BUTTON', 'Remove').click();
        await refuse(page, 'delete_connection', 'the keyring is locked');
        assert.deepEqual(texts(card, 'error'), ['the keyring is locked']);
        card.byText('BUTTON', 'Remove').click();
        await answer(page, 'delete_connection', null);
        await answer(page, 'invoices_overview', NOTHING);
        assert.deepEqual(texts(card, 'error'), []);
        assert.deepEqual(buttons(card), ['Connect Stripe', 'Import a CSV file', 'Save']);
    });

    test('the stages: read into the input, saved as stored, a refusal as the red status until typing', async () => {
        const page = await invoicesPage();
        const card = page.invoices();
        const input = card.find((e) => e.tagName === 'INPUT' && e.className === 'stages');
        assert.equal(input.value, '');
        await answer(page, 'invoice_stages_get', [3, 10, 21]);
        assert.equal(input.value, '3, 10, 21');
        assert.ok(texts(card, 'meta').includes('days after the due date (friendly, firm, final)'));
        assert.ok(texts(card, 'meta').includes('A reminder is only drafted after the previous one was sent or skipped, '
            + 'so a customer never gets two at once.'));

        input.typeText('0');
        card.byText('BUTTON', 'Save').click();
        assert.deepEqual(page.bridge.last('invoice_stages_set').args, { text: '0' });
        await refuse(page, 'invoice_stages_set', 'Each number of days must be between 1 and 365.');
        assert.deepEqual(texts(card, 'error'), ['Each number of days must be between 1 and 365.']);
        input.typeText('4;9');
        assert.deepEqual(texts(card, 'error'), []);

        card.byText('BUTTON', 'Save').click();
        await answer(page, 'invoice_stages_set', [4, 9]);
        assert.equal(input.value, '4, 9');
        assert.ok(texts(card, 'ok').includes('Saved.'));
    });

    test('a stages read that fails leaves the input empty without a message', async () => {
        const page = await invoicesPage();
        const card = page.invoices();
        await refuse(page, 'invoice_stages_get', 'database is locked');
        assert.equal(card.find((e) => e.className === 'stages').value, '');
        assert.deepEqual(texts(card, 'error'), []);
    });
});

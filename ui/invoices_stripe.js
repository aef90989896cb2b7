// The Invoices card's Stripe section: the connected account with Remove, or Connect Stripe with
// its panel (the steps, the restricted key, the check's result).

import { confirmDialog } from './confirm.js';
import { button, closeOnEscape, element, labelledField, submitOnEnter, textInput, webLink } from './elements.js';

// Stripe's live restricted keys start with this; the steps name it.
const LIVE_RESTRICTED_PREFIX = 'rk_live_';
const STRIPE_API_KEYS_PAGE = 'https://dashboard.stripe.com/apikeys';

// "Stripe (test mode) is connected. 3 open invoices found."
export function stripeConnectedText(check) {
    const count = Number(check?.openInvoices ?? 0);
    return `Stripe ${check?.mode === 'test' ? '(test mode) ' : ''}is connected. ${count} open invoice`
        + `${count === 1 ? '' : 's'} found.`;
}

function stripePanel(ctx) {
    const { doc, view, bridge } = ctx;
    const key = textInput(doc, 'password');
    const errorSlot = element(doc, 'div');
    let busy = false;
    const connect = button(doc, 'Connect', 'primary', () => submit());
    const cancel = button(doc, 'Cancel', null, () => ctx.closePanel());
    const panel = element(doc, 'div', 'setup');

    function sync() {
        connect.replaceChildren(doc.createTextNode(busy ? 'Checking…' : 'Connect'));
        connect.disabled = busy || key.value.trim() === '';
        cancel.disabled = busy;
    }

    function showConnected(reply) {
        const done = button(doc, 'Done', 'primary', () => ctx.closePanel({ reload: true }));
        const check = reply?.check;
        panel.replaceChildren(element(doc, 'p', 'ok', stripeConnectedText(check)),
            ...(check?.warning ? [element(doc, 'p', 'warn', check.warning)] : []),
            element(doc, 'div', 'row', done));
        done.focus?.();
    }

    async function submit() {
        if (busy || key.value.trim() === '')
            return;
        errorSlot.replaceChildren();
        busy = true;
        sync();
        try {
            const reply = await view.call('stripe_connect', { key: key.value });
            key.value = '';
            busy = false;
            showConnected(reply);
            return;
        } catch (failure) {
            errorSlot.replaceChildren(element(doc, 'p', 'error', String(failure)));
        }
        busy = false;
        sync();
    }

    key.addEventListener('input', sync);
    panel.append(element(doc, 'h3', null, 'Connect Stripe (read-only)'),
        element(doc, 'ol', 'steps',
            element(doc, 'li', null, 'In Stripe, open Developers, then API keys, and press Create restricted key.'),
            element(doc, 'li', null, 'Name it Welkinor. Set Invoices to Read and Customers to Read. Leave everything else on None.'),
            element(doc, 'li', null, `Create it, copy the key (it starts with ${LIVE_RESTRICTED_PREFIX}) and paste it here.`)),
        element(doc, 'p', 'meta', webLink(doc, bridge, "Open Stripe's API keys page", STRIPE_API_KEYS_PAGE)),
        labelledField(doc, 'field', 'Restricted key', key),
        element(doc, 'div', 'row', connect, cancel),
        element(doc, 'p', 'meta', "Welkinor reads your open invoices once to check the key, then saves it in your "
            + "computer's keychain. It never changes anything in Stripe."),
        errorSlot);
    submitOnEnter(panel, connect);
    closeOnEscape(panel, () => {
        if (!busy)
            ctx.closePanel();
    });
    sync();
    return { node: panel, focus: () => key.focus?.() };
}

export function stripeSection(ctx) {
    const { doc, view } = ctx;

    function remove(overview) {
        if (!confirmDialog('Disconnect Stripe? Welkinor forgets the key. Nothing in Stripe changes.'))
            return;
        view.call('delete_connection', { id: overview.stripeId }).then(() => ctx.reload(), ctx.showError);
    }

    function open() {
        const panel = stripePanel(ctx);
        ctx.openPanel(panel.node);
        panel.focus();
    }

    return {
        rowStart(overview) {
            if (overview === null)
                return [];
            if (overview.stripeId !== null) {
                return [element(doc, 'strong', null, overview.stripeName ?? ''),
                    element(doc, 'span', 'meta', 'connected, read-only'),
                    button(doc, 'Remove', 'link', () => remove(overview))];
            }
            const connect = button(doc, 'Connect Stripe', null, open);
            connect.disabled = ctx.panelOpen();
            return [connect];
        },
    };
}

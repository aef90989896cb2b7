// The card "Invoices": its frame and the overview (the status row, the overdue list with the
// totals per currency), with the card's sources and settings mounted as sections, in order.
//
// A section is a function (ctx) => { rowStart(overview), rowEnd(overview), blocks, onOverview },
// each part optional:
//  - rowStart(overview), rowEnd(overview): controls at the start and at the end of the status row
//    (before and after the imported counts), drawn again with every overview (null until the
//    first one has come);
//  - blocks: nodes placed once below the overdue list, above the card's error line, kept for the
//    card's life (what is typed there survives a reload);
//  - onOverview(overview): called with every overview that arrives.
// ctx gives { doc, view, bridge, reload(), showError(text), clearError(), openPanel(node),
// closePanel({ reload }), panelOpen() }. A section that opens a panel disables its opening
// button while any panel is open; the frame redraws the row when a panel opens or closes, and
// reloading the overview never closes an open panel.

import { element } from './elements.js';
import { csvSection } from './invoices_csv.js';
import { stagesSection } from './invoices_stages.js';
import { stripeSection } from './invoices_stripe.js';

// The sections of the card, in the order they appear.
export const invoiceSections = [stripeSection, csvSection, stagesSection];

// How many overdue invoices the table shows; the rest are counted below it.
const OVERDUE_ROWS = 50;

function overdueList(doc, overview) {
    const nodes = [element(doc, 'h3', null, 'Overdue today')];
    const overdue = Array.isArray(overview.overdue) ? overview.overdue : [];
    if (overdue.length === 0) {
        nodes.push(element(doc, 'p', 'ok', 'Nothing is overdue.'));
        return nodes;
    }
    const totals = Array.isArray(overview.totals) ? overview.totals : [];
    nodes.push(element(doc, 'p', 'meta', totals.map((total) => `${total.amount} (${total.count})`).join(' · ')));
    const rows = overdue.slice(0, OVERDUE_ROWS).map((invoice) => element(doc, 'tr', null,
        element(doc, 'td', 'nowrap', invoice.number),
        element(doc, 'td', null, invoice.customer ?? '',
            ...(invoice.email ? [] : [element(doc, 'span', 'warn-text', ' · no email address')])),
        element(doc, 'td', 'nowrap', invoice.amount),
        element(doc, 'td', 'nowrap', `${invoice.daysOverdue} days`)));
    nodes.push(element(doc, 'table', 'runs', element(doc, 'tbody', null, ...rows)));
    if (overdue.length > OVERDUE_ROWS)
        nodes.push(element(doc, 'p', 'meta', `and ${overdue.length - OVERDUE_ROWS} more.`));
    return nodes;
}

export function invoicesCard(doc, view, bridge, sections = invoiceSections) {
    let overview = null;
    let panel = null;

    const rowSlot = element(doc, 'div');
    const panelSlot = element(doc, 'div');
    const overdueSlot = element(doc, 'div');
    const errorSlot = element(doc, 'div');

    const ctx = {
        doc,
        view,
        bridge,
        reload: load,
        showError: (text) => errorSlot.replaceChildren(element(doc, 'p', 'error', String(text))),
        clearError: () => errorSlot.replaceChildren(),
        openPanel(node) {
            panel = node;
            panelSlot.replaceChildren(node);
            drawRow();
        },
        closePanel({ reload = false } = {}) {
            panel = null;
            panelSlot.replaceChildren();
            drawRow();
            if (reload)
                load();
        },
        panelOpen: () => panel !== null,
    };
    const mounted = sections.map((section) => section(ctx));
    const parts = (name) => mounted.flatMap((section) => (section[name] ? section[name](overview) : []));

    function drawRow() {
        if (overview === null) {
            rowSlot.replaceChildren();
            return;
        }
        const counts = overview.csvCount > 0
            ? [element(doc, 'span', 'meta', `${overview.csvCount} imported, ${overview.csvOpen} unpaid`)]
            : [];
        const nodes = [element(doc, 'div', 'row', ...parts('rowStart'), ...counts, ...parts('rowEnd'))];
        if (overview.stripeError)
            nodes.push(element(doc, 'p', 'error', `Stripe: ${overview.stripeError}`));
        rowSlot.replaceChildren(...nodes);
    }

    function draw() {
        drawRow();
        const hasSource = overview !== null && (overview.stripeId !== null || overview.csvCount > 0);
        overdueSlot.replaceChildren(...(hasSource ? overdueList(doc, overview) : []));
    }

    function load() {
        view.call('invoices_overview').then((reply) => {
            overview = reply;
            ctx.clearError();
            draw();
            for (const section of mounted)
                section.onOverview?.(overview);
        }, ctx.showError);
    }

    load();
    draw();
    return element(doc, 'div', 'card', element(doc, 'h2', null, 'Invoices'),
        element(doc, 'p', 'meta', 'Invoice chasing reads your unpaid invoices from Stripe or from a file you export from '
            + 'your bookkeeping. It only reads: reminders go out from your own mailbox, each one after you approve it.'),
        rowSlot, panelSlot, overdueSlot, ...mounted.flatMap((section) => section.blocks ?? []), errorSlot);
}

// The Invoices card's reminder stages: after how many days past the due date the friendly, firm
// and final reminders are drafted, saved as the person types them and shown back as stored.

import { button, element, textInput } from './elements.js';

// [3, 10, 21] becomes "3, 10, 21".
export function stagesText(stages) {
    return Array.isArray(stages) ? stages.join(', ') : '';
}

export function stagesSection(ctx) {
    const { doc, view } = ctx;
    const input = textInput(doc, 'text');
    input.className = 'stages';
    const status = element(doc, 'span');

    function showStatus(className, text) {
        status.className = className;
        status.replaceChildren(doc.createTextNode(text));
    }

    function save() {
        view.call('invoice_stages_set', { text: input.value }).then((stages) => {
            input.value = stagesText(stages);
            showStatus('ok', 'Saved.');
        }, (failure) => showStatus('error', String(failure)));
    }

    input.addEventListener('input', () => showStatus('', ''));
    // A failed read leaves the input empty, without a message.
    view.call('invoice_stages_get').then((stages) => {
        input.value = stagesText(stages);
    }, () => {});

    return {
        blocks: [element(doc, 'h3', null, 'When to send reminders'),
            element(doc, 'div', 'row', input,
                element(doc, 'span', 'meta', 'days after the due date (friendly, firm, final)'),
                button(doc, 'Save', null, save), status),
            element(doc, 'p', 'meta', 'A reminder is only drafted after the previous one was sent or skipped, so a '
                + 'customer never gets two at once.')],
    };
}

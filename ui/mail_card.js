// The card "Your mail": the mailboxes with Test and Remove, and the add form.

import { confirmDialog } from './confirm.js';
import { button, element } from './elements.js';
import { mailAddForm } from './mail_add_form.js';
import { mailReportText } from './mail_report.js';

// `onFormBack(shown)` hears whether the open add form shows its own "Back" (see mailAddForm).
export function mailCard(doc, view, bridge, presets, { onFormBack = () => {} } = {}) {
    let mailboxes = [];
    let formOpen = false;
    let addButton = null;
    // Per mailbox id: the last test's text; kept across reloads of the list.
    const statuses = new Map();

    const listSlot = element(doc, 'div');
    const addSlot = element(doc, 'div');
    const errorSlot = element(doc, 'div');
    const showError = (text) => errorSlot.replaceChildren(element(doc, 'p', 'error', text));

    function load() {
        view.call('mail_list').then((list) => {
            mailboxes = Array.isArray(list) ? list : [];
            drawList();
        }, showError);
    }

    function test(mailbox) {
        statuses.set(mailbox.id, 'Checking…');
        drawList();
        view.call('mail_test', { id: mailbox.id }).then(
            (report) => statuses.set(mailbox.id, mailReportText(report)),
            (text) => statuses.set(mailbox.id, text))
            .then(drawList);
    }

    function remove(mailbox) {
        if (!confirmDialog(`Disconnect ${mailbox.email}? Welkinor forgets its app password. Your mail itself is not touched.`))
            return;
        view.call('delete_connection', { id: mailbox.id }).then(load, showError);
    }

    function drawList() {
        listSlot.replaceChildren(...mailboxes.map((mailbox) => {
            const status = statuses.get(mailbox.id);
            return element(doc, 'div', 'row',
                element(doc, 'strong', null, mailbox.email),
                element(doc, 'span', 'meta', mailbox.imapHost),
                button(doc, 'Test', null, () => test(mailbox)),
                button(doc, 'Remove', 'link', () => remove(mailbox)),
                ...(status === undefined ? [] : [element(doc, 'span', 'meta', status)]));
        }));
    }

    // A closed form gives the focus back to the button that opened it.
    function closeForm() {
        formOpen = false;
        onFormBack(false);
        drawAdd();
        addButton.focus?.();
    }

    function drawAdd() {
        if (formOpen) {
            const form = mailAddForm(doc, view, bridge, {
                presets,
                onBackShown: onFormBack,
                onCancel: closeForm,
                onDone: () => {
                    closeForm();
                    load();
                },
            });
            addSlot.replaceChildren(form.node);
            form.focus();
            return;
        }
        addButton = button(doc, 'Add a mailbox', null, () => {
            formOpen = true;
            drawAdd();
        });
        addSlot.replaceChildren(element(doc, 'div', 'row', addButton));
    }

    load();
    drawAdd();
    return element(doc, 'div', 'card', element(doc, 'h2', null, 'Your mail'),
        element(doc, 'p', 'meta', 'Welkinor reads your inbox without marking anything read, and sends only what you '
            + 'approve. It signs in with an app password (a separate password just for Welkinor that you can cancel at '
            + 'any time without changing your real one), or for Outlook with Sign in with Microsoft.'),
        listSlot, addSlot, errorSlot);
}

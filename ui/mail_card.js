// The card "Your mail": the mailboxes with Test and Remove, and the add form.

import { confirmDialog } from './confirm.js';
import { button, element } from './elements.js';
import { MICROSOFT_SIGN_IN, mailAddForm } from './mail_add_form.js';
import { mailReportText } from './mail_report.js';

// The question before a mailbox is removed. `waiting` emails written for it are withdrawn with
// it; a new password or sign-in needs no removal, which keeps them. The address added back goes on
// reading where its triage left off, and a reply drafted again for a withdrawn one's mail (read
// again after the server renumbered the inbox, say) always waits for the person; the invoice
// chasing drafts its reminders anew at its next run.
export function removeQuestion(email, waiting, signIn) {
    const question = `Disconnect ${email}? Welkinor forgets its app password. Your mail itself is not touched.`;
    if (!(waiting > 0))
        return question;
    const count = waiting === 1
        ? '1 email written for this mailbox is waiting for your OK. It is withdrawn; a new reply to the same mail never '
            + 'goes out without your OK (a payment reminder is written again at the next chasing run).'
        : `${waiting} emails written for this mailbox are waiting for your OK. They are withdrawn; new replies to the same `
            + 'mail never go out without your OK (payment reminders are written again at the next chasing run).';
    const instead = signIn === MICROSOFT_SIGN_IN
        ? 'Only renewing the Microsoft sign-in? Then keep the mailbox and sign in with Microsoft again.'
        : 'Only changing the app password? Then keep the mailbox and add the address again with the new password.';
    return `${question}\n\n${count}\n\n${instead}`;
}

// `onFormBack(shown)` hears whether the open add form shows its own "Back" (see mailAddForm).
export function mailCard(doc, view, bridge, presets, { onFormBack = () => {} } = {}) {
    let mailboxes = [];
    let formOpen = false;
    let addButton = null;
    // Per mailbox id: {email, text} of the last test, kept across reloads of the list. Ids are
    // given out again, so a line goes with its mailbox: when it is removed or connected again.
    const statuses = new Map();
    const signInOf = (mailbox) => presets.find((preset) => preset.id === mailbox.preset)?.signIn ?? null;

    const listSlot = element(doc, 'div');
    const addSlot = element(doc, 'div');
    const errorSlot = element(doc, 'div');
    const showError = (text) => errorSlot.replaceChildren(element(doc, 'p', 'error', text));

    function load() {
        view.call('mail_list').then((list) => {
            mailboxes = Array.isArray(list) ? list : [];
            // A line whose mailbox went another way (its id gone, or listed with another address).
            for (const [id, status] of statuses) {
                if (!mailboxes.some((mailbox) => mailbox.id === id && mailbox.email === status.email))
                    statuses.delete(id);
            }
            drawList();
        }, showError);
    }

    function test(mailbox) {
        const checking = { email: mailbox.email, text: 'Checking…' };
        statuses.set(mailbox.id, checking);
        drawList();
        view.call('mail_test', { id: mailbox.id }).then((report) => mailReportText(report), (text) => text)
            .then((text) => {
                // Removed or connected again meanwhile: the answer is about a mailbox no longer shown.
                if (statuses.get(mailbox.id) !== checking)
                    return;
                statuses.set(mailbox.id, { email: mailbox.email, text });
                drawList();
            });
    }

    function forgetStatus(id) {
        statuses.delete(id);
        drawList();
    }

    async function remove(mailbox) {
        let waiting;
        try {
            waiting = await view.call('approvals_waiting_for_mailbox', { id: mailbox.id });
        } catch (text) {
            showError(text);
            return;
        }
        if (!confirmDialog(removeQuestion(mailbox.email, waiting, signInOf(mailbox))))
            return;
        view.call('delete_connection', { id: mailbox.id }).then(() => {
            forgetStatus(mailbox.id);
            load();
        }, showError);
    }

    function drawList() {
        listSlot.replaceChildren(...mailboxes.map((mailbox) => {
            const status = statuses.get(mailbox.id)?.text;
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
                // A mailbox connected again drops the line its last test left at once.
                onConnected: (reply) => forgetStatus(reply?.id),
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

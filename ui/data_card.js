// The card "Your data".

import { typedConfirmation } from './confirm.js';
import { button, element } from './elements.js';

const DELETE_WORD = 'DELETE';

// The keychain is the whole account's: another data folder of Welkinor (another XDG_DATA_HOME, or
// this one moved aside) keeps its own passwords there, and "Delete everything" leaves them.
const OTHER_FOLDERS_STAY = 'The passwords and keys of Welkinor\'s other data folders stay in your keychain.';

function deletedNote(reply) {
    const left = Array.isArray(reply?.keychainLeft) ? reply.keychainLeft : [];
    if (left.length === 0)
        return `Everything is deleted. Welkinor is back to a fresh start. ${OTHER_FOLDERS_STAY}`;
    return `Your data is deleted, but ${left.length} saved password(s) could not be removed from your keychain. `
        + `Remove these entries in your keychain manager: ${left.join(', ')}. ${OTHER_FOLDERS_STAY}`;
}

// "Your data": where the data lives, export, and delete everything behind a typed confirmation.
// The card is built from fixed slots so a reply redraws only its own part and never takes the
// focus from the confirmation input.
export function dataCard(doc, view) {
    const statusSlot = element(doc, 'div');
    const rowSlot = element(doc, 'div', 'row');
    const confirmSlot = element(doc, 'div');
    const noteSlot = element(doc, 'div');
    const errorSlot = element(doc, 'div');

    const showNote = (text) => noteSlot.replaceChildren(element(doc, 'p', 'meta', text));
    const showError = (text) => errorSlot.replaceChildren(element(doc, 'p', 'error', text));
    const clearError = () => errorSlot.replaceChildren();

    function drawStatus(status) {
        const lines = [];
        if (status.startupError != null)
            lines.push(element(doc, 'p', 'error banner', status.startupError));
        lines.push(element(doc, 'p', 'meta',
            'Everything Welkinor knows is in one file on this computer: ',
            element(doc, 'code', null, status.dbPath)));
        if (status.keychain?.ok === true)
            lines.push(element(doc, 'p', 'ok', 'Passwords and keys are kept in your computer\'s keychain, never in that file.'));
        else
            lines.push(element(doc, 'p', 'warn', status.keychain?.message ?? ''));
        statusSlot.replaceChildren(...lines);
    }

    function readStatus() {
        view.call('data_status').then(drawStatus, showError);
    }

    const exportButton = button(doc, 'Export my data', null, () => {
        clearError();
        view.call('export_data').then((path) => showNote(`Saved to ${path}`), showError);
    });
    const openConfirmation = button(doc, 'Delete everything', 'danger', () => setConfirmationOpen(true));

    const confirmation = typedConfirmation(doc, {
        text: [
            'This deletes every job, run, approval and connection, and removes their passwords and keys from your '
                + 'keychain; those of Welkinor\'s other data folders stay. It cannot be undone. Type ',
            element(doc, 'strong', null, DELETE_WORD),
            ' to confirm.',
        ],
        word: DELETE_WORD,
        actionLabel: 'Delete everything',
        onCancel: () => setConfirmationOpen(false),
        onConfirm: (typed) => {
            clearError();
            view.call('delete_everything', { confirm: typed }).then((reply) => {
                confirmation.clear();
                setConfirmationOpen(false);
                showNote(deletedNote(reply));
                readStatus();
                // Every other card of the page still shows what was just deleted.
                view.changed('data-deleted');
            }, showError);
        },
    });

    function setConfirmationOpen(open) {
        rowSlot.replaceChildren(exportButton, ...(open ? [] : [openConfirmation]));
        confirmSlot.replaceChildren(...(open ? [confirmation.panel] : []));
        if (open)
            confirmation.focus();
    }

    setConfirmationOpen(false);
    // The status probes the keychain, which can take a while: it waits for the card to be painted.
    view.afterPaint(readStatus);
    return element(doc, 'div', 'card', element(doc, 'h2', null, 'Your data'),
        statusSlot, rowSlot, confirmSlot, noteSlot, errorSlot);
}

// How freely a job may send: the level it has, changed with a typed confirmation for `auto`.

import { TypedSpaces, typedConfirmation } from './confirm.js';
import { element, selectOf } from './elements.js';
import { TRUST_LABELS } from './format.js';

// The trust selector of a job. `auto` sends without showing the person first, so it is set only
// after the job's name is typed; until then the stored level stands.
export function trustSelector(doc, view, job, onChanged) {
    let stored = job.trust;
    const select = selectOf(doc, TRUST_LABELS, stored);
    const errorSpan = element(doc, 'span');
    const showError = (text) => errorSpan.replaceChildren(element(doc, 'span', 'error', ` ${text}`));
    const confirmSlot = element(doc, 'div');

    const confirmation = typedConfirmation(doc, {
        text: ['It will send without showing you first. Type ', element(doc, 'strong', null, job.name), ' to confirm.'],
        word: job.name,
        spaces: TypedSpaces.Ignore,
        actionLabel: 'Confirm',
        onConfirm: (typed) => view.call('job_set_trust', { id: job.id, trust: 'auto', confirmName: typed }).then(() => {
            closeConfirmation();
            errorSpan.replaceChildren();
            onChanged();
        }, showError),
        onCancel: () => {
            closeConfirmation();
            select.value = stored;
        },
    });
    let confirming = false;
    function closeConfirmation() {
        confirming = false;
        confirmation.clear();
        confirmSlot.replaceChildren();
    }

    select.addEventListener('change', () => {
        if (select.value === 'auto') {
            confirming = true;
            confirmSlot.replaceChildren(confirmation.panel);
            confirmation.focus();
            return;
        }
        closeConfirmation();
        view.call('job_set_trust', { id: job.id, trust: select.value, confirmName: null }).then(() => {
            errorSpan.replaceChildren();
            onChanged();
        }, showError);
    });

    return {
        node: element(doc, 'div', null,
            element(doc, 'label', 'field', 'Before it sends', select, errorSpan), confirmSlot),
        update(next) {
            stored = next.trust;
            if (!confirming)
                select.value = stored;
        },
    };
}

// The two ways the page confirms a destructive step: a typed word, or the web view's own dialog.

import { button, element } from './elements.js';

// Whether spaces around a typed confirmation word count.
export const TypedSpaces = Object.freeze({ Count: 'count', Ignore: 'ignore' });

// The typed confirmation of a destructive step: the action button is enabled only while the input
// is exactly `word` (with `spaces` TypedSpaces.Ignore: `word` with any spaces around it); Cancel
// closes the panel (the caller's `onCancel`) and empties the input.
// `onConfirm(typed)` gets the input as it is. Call `focus()` once the panel is in the page.
export function typedConfirmation(doc, { text, word, spaces = TypedSpaces.Count, actionLabel, onConfirm, onCancel }) {
    const input = doc.createElement('input');
    input.type = 'text';
    input.value = '';
    const matches = () => (spaces === TypedSpaces.Ignore ? input.value.trim() : input.value) === word;
    const action = button(doc, actionLabel, 'danger', () => {
        if (matches())
            onConfirm(input.value);
    });
    const sync = () => {
        action.disabled = !matches();
    };
    input.addEventListener('input', sync);
    sync();
    const clear = () => {
        input.value = '';
        sync();
    };
    const cancel = button(doc, 'Cancel', null, () => {
        clear();
        onCancel();
    });
    return {
        panel: element(doc, 'div', 'confirm', element(doc, 'p', null, ...text), element(doc, 'div', 'row', input, action, cancel)),
        focus: () => input.focus?.(),
        clear,
    };
}

// The browser's own confirmation dialog; without one nothing destructive happens.
export function confirmDialog(text) {
    return typeof globalThis.confirm === 'function' && globalThis.confirm(text) === true;
}

// Copying to the clipboard: the web view's own clipboard write, and the copy button that says
// "Copied" for a moment after each copy.

import { button } from './elements.js';

export const COPIED_MS = 1500;

// Writes `text` to the clipboard; rejects when there is no clipboard or it refuses.
export function copyText(text) {
    const clipboard = globalThis.navigator?.clipboard;
    if (typeof clipboard?.writeText !== 'function')
        return Promise.reject(new Error('no clipboard'));
    // writeText may also throw at once instead of rejecting.
    return new Promise((resolve) => resolve(clipboard.writeText(text)));
}

// A button `label` that copies what `textOf()` gives at the moment of the click, then reads
// "Copied" for COPIED_MS (timed by `view`, so a view that left stops the timer). A copy that the
// clipboard refuses leaves the label as it is.
export function copyButton(doc, view, label, textOf) {
    let restore = () => {};
    const node = button(doc, label, null, () => {
        copyText(textOf()).then(() => {
            if (!view.open)
                return;
            restore();
            node.replaceChildren(doc.createTextNode('Copied'));
            restore = view.after(COPIED_MS, () => {
                node.replaceChildren(doc.createTextNode(label));
                restore = () => {};
            });
        }, () => {});
    });
    return node;
}

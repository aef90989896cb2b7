// Clicks on decide buttons that the person cannot have aimed: the second click of a double-click
// lands wherever the page has meanwhile moved the next item's buttons (the next waiting draft's
// "Approve and send", the next assistant ask's "Allow").

import { button } from './elements.js';

// How long after a list of decisions is drawn anew (an action ended, or a read changed it) its
// decide buttons ignore clicks: longer than the gap between the two clicks of a double-click.
export const DECIDE_SETTLE_MS = 400;

// Marks the element holding the decide buttons while they ignore clicks; the stylesheet lets
// pointer clicks pass through them meanwhile.
export const SETTLING_ATTRIBUTE = 'data-settling';
// Marks the decide buttons themselves.
const DECIDE_ATTRIBUTE = 'data-decide';

// A button that decides an item: it takes no pointer click while its holder's guard is closed.
export function decideButton(doc, label, className, onClick) {
    const node = button(doc, label, className, onClick);
    node.setAttribute(DECIDE_ATTRIBUTE, '');
    return node;
}

// One guard per list of decisions. A decision runs only while no other runs and the list has
// settled, so a double-click decides one item at most. `holder`, the element around the list's
// decide buttons, carries the mark.
export function decideGuard(view, holder) {
    let running = 0;
    let settling = false;
    let stopSettling = () => {};

    function mark() {
        if (running > 0 || settling)
            holder.setAttribute(SETTLING_ATTRIBUTE, '');
        else
            holder.removeAttribute(SETTLING_ATTRIBUTE);
    }

    function settle() {
        stopSettling();
        settling = true;
        mark();
        stopSettling = view.after(DECIDE_SETTLE_MS, () => {
            settling = false;
            mark();
        });
    }

    return {
        // The list under the pointer has just changed.
        settle,
        // Runs `decision` (a function returning a promise) unless the guard is closed; the list
        // it leaves behind settles anew.
        async run(decision) {
            if (running > 0 || settling)
                return;
            running += 1;
            mark();
            try {
                await decision();
            } finally {
                running -= 1;
                settle();
            }
        },
    };
}

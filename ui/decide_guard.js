// Clicks on the approvals card's decide buttons that the person cannot have aimed: the second
// click of a double-click lands wherever the card has meanwhile moved the next draft's buttons.

// How long after the waiting list is drawn anew (an action ended, or a reload changed it) the
// decide buttons ignore clicks: longer than the gap between the two clicks of a double-click.
export const DECIDE_SETTLE_MS = 400;

// Marks the card while its decide buttons ignore clicks; the stylesheet lets pointer clicks pass
// through them meanwhile.
export const SETTLING_ATTRIBUTE = 'data-settling';
// Marks the decide buttons themselves.
export const DECIDE_ATTRIBUTE = 'data-decide';

// One guard per card. A decision runs only while no other runs and the list has settled, so a
// double-click decides one item at most. `card` carries the mark.
export function decideGuard(view, card) {
    let running = 0;
    let settling = false;
    let stopSettling = () => {};

    function mark() {
        if (running > 0 || settling)
            card.setAttribute(SETTLING_ATTRIBUTE, '');
        else
            card.removeAttribute(SETTLING_ATTRIBUTE);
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

// The card "Your phone": the Telegram bot and the ntfy topic that bring each waiting item to the
// person's phone. The card reads phone_status when it is shown, after every action, and every 2 s
// while a Telegram pairing code shows, so it follows the pairing made on the phone.
//
// A section is a function (ctx) => { node, show(status) }: its node is placed once, and show() is
// called with every status that arrives. ctx gives { doc, view, bridge, act(command, args),
// showError(text) }.
// act() runs one action the way every action of the card runs: the card's error line is cleared,
// the command is called, a failure goes to the error line, and phone_status is read again whether
// it failed or not. It resolves to { ok: true, value } or { ok: false }. showError() puts the
// failure of a read a section makes by itself into the card's error line.

import { element } from './elements.js';
import { latestReads } from './latest_reads.js';
import { ntfySection } from './phone_ntfy.js';
import { telegramSection } from './phone_telegram.js';

export const PAIRING_POLL_MS = 2000;

// The sections of the card, in the order they appear.
export const phoneSections = [telegramSection, ntfySection];

export function phoneCard(doc, view, bridge, sections = phoneSections) {
    const slot = element(doc, 'div');
    const errorSlot = element(doc, 'div');
    const showError = (text) => errorSlot.replaceChildren(element(doc, 'p', 'error', String(text)));
    let mounted = null;
    let stopPolling = null;

    function follow(status) {
        const pairing = typeof status?.telegram?.pairingCode === 'string';
        if (pairing && stopPolling === null) {
            stopPolling = view.every(PAIRING_POLL_MS, read);
        } else if (!pairing && stopPolling !== null) {
            stopPolling();
            stopPolling = null;
        }
    }

    function draw(status) {
        if (mounted === null) {
            // The card is drawn with the first reply; until then it takes no space.
            mounted = sections.map((section) => section(ctx));
            slot.replaceChildren(element(doc, 'div', 'card', element(doc, 'h2', null, 'Your phone'),
                element(doc, 'p', 'meta', 'Get each item on your phone. Telegram lets you approve, edit or skip right '
                    + 'there; ntfy only tells you something is waiting.'),
                ...mounted.map((section) => section.node), errorSlot));
        }
        for (const section of mounted)
            section.show(status);
    }

    const read = latestReads(view, 'phone_status', {
        onReply: (status) => {
            draw(status);
            follow(status);
        },
        onFailure: (text) => {
            // Before the first reply there is no card to show the failure in.
            if (mounted !== null)
                showError(text);
        },
    });

    const ctx = {
        doc,
        view,
        bridge,
        async act(command, args = {}) {
            errorSlot.replaceChildren();
            let outcome;
            try {
                outcome = { ok: true, value: await view.call(command, args) };
            } catch (failure) {
                showError(failure);
                outcome = { ok: false };
            }
            read();
            return outcome;
        },
        // A failure of a read the card makes by itself, shown in the card's error line.
        showError,
    };

    read();
    return slot;
}

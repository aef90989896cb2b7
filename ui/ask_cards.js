// The assistant's asks: one card per change an assistant waits to make, each answered with Allow
// or Don't allow. Shown on the main page and above the wizard. Everything on a card comes from
// the assistant or the mail it talks about, so all of it goes in as text, never as markup.

import { decideButton, decideGuard } from './decide_guard.js';
import { element } from './elements.js';

const READ_EVERY_MS = 3000;

export const ASK_NOTE = 'Unanswered after 10 minutes counts as Don\'t allow.';

export function askCards(doc, view) {
    const slot = element(doc, 'div', 'asks');
    // Reads may overlap (the event, the timer, a button): a reply older than the one drawn is
    // dropped, so the cards follow the newest read.
    let sent = 0;
    let drawn = 0;
    // The cards drawn, by ask id: an ask still open keeps its card, so a read never replaces the
    // button under the person's pointer or the text they are selecting.
    let cards = new Map();
    // Allow and Don't allow: one answer at a time, and none while the cards are still moving, so
    // a double-click never answers the ask whose card took the first one's place.
    const guard = decideGuard(view, slot);

    function read() {
        const number = ++sent;
        return view.call('mcp_asks').then((asks) => {
            if (number < drawn || !Array.isArray(asks))
                return;
            drawn = number;
            const next = new Map(asks.map((ask) => [ask.id, cards.get(ask.id) ?? askCard(ask)]));
            // Another set of cards may have put another ask's buttons under the pointer.
            if (String([...next.keys()]) !== String([...cards.keys()]))
                guard.settle();
            cards = next;
            slot.replaceChildren(...next.values());
        }, () => {
            // A failed read leaves the cards as they were; the next tick tries again.
        });
    }

    function answer(id, allow) {
        // A failed answer leaves the card; the next read redraws it while the ask is open.
        guard.run(() => view.call('mcp_answer', { id, allow }).catch(() => {}).then(read));
    }

    function askCard(ask) {
        return element(doc, 'div', 'card ask',
            element(doc, 'h2', null, `${ask.client} asks`),
            element(doc, 'p', 'pre', String(ask.summary)),
            element(doc, 'div', 'row',
                decideButton(doc, 'Allow', 'primary', () => answer(ask.id, true)),
                decideButton(doc, 'Don\'t allow', null, () => answer(ask.id, false)),
                element(doc, 'span', 'meta', ASK_NOTE)));
    }

    view.listen('mcp-ask', read);
    view.every(READ_EVERY_MS, read);
    read();
    return slot;
}

// The cards that both the main page and the setup wizard show: one implementation of each, drawn
// the same way wherever it stands.

import { aiCard } from './ai_card.js';
import { element } from './elements.js';
import { mailCard } from './mail_card.js';

// A card that appears only with a core that knows its presets command: one that does not know it
// gets no card and no error, and any other failure of the preset list draws the card with an
// empty choice, without a message.
function cardWithPresets(doc, view, command, drawCard) {
    const slot = element(doc, 'div');
    view.call(command).then(
        (presets) => slot.replaceChildren(drawCard(Array.isArray(presets) ? presets : [])),
        (text) => {
            if (text !== `Command ${command} not found`)
                slot.replaceChildren(drawCard([]));
        });
    return slot;
}

export function mailCardSlot(doc, view, bridge, options) {
    return cardWithPresets(doc, view, 'mail_presets', (presets) => mailCard(doc, view, bridge, presets, options));
}

export function aiCardSlot(doc, view, bridge) {
    return cardWithPresets(doc, view, 'ai_presets', (presets) => aiCard(doc, view, bridge, presets));
}

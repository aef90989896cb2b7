// The update card, shown only while a newer version is known: from update_status when the page is
// drawn, or from the "update-available" event while it is shown.

import { button, element } from './elements.js';

export function updateCard(doc, view) {
    const slot = element(doc, 'div');
    let info = null;
    let error = null;

    function draw() {
        if (info === null) {
            slot.replaceChildren();
            return;
        }
        const download = button(doc, `Download ${info.version}`, 'primary', () => {
            error = null;
            draw();
            view.call('update_open').catch((text) => {
                error = text;
                draw();
            });
        });
        const card = element(doc, 'div', 'card update',
            element(doc, 'p', null,
                element(doc, 'strong', null, `Welkinor ${info.version} is out.`),
                ` You have ${info.current}. Download it and install it over this one: your jobs, settings and keys stay.`),
            element(doc, 'div', 'row', download));
        if (error !== null)
            card.append(element(doc, 'p', 'error', error));
        slot.replaceChildren(card);
    }

    const show = (update) => {
        if (update === null || typeof update !== 'object')
            return;
        info = update;
        draw();
    };
    view.listen('update-available', show);
    view.call('update_status').then(show, () => {});
    return slot;
}

// The page: start-up, the choice between the setup wizard and the main page, and the main page's
// frame with its cards in their order.

import { approvalsCard } from './approvals_card.js';
import { askCards } from './ask_cards.js';
import { connectorCard } from './connector_card.js';
import { dataCard } from './data_card.js';
import { button, element } from './elements.js';
import { jobsCard } from './jobs_card.js';
import { invoicesCard } from './invoices_card.js';
import { phoneCard } from './phone_card.js';
import { aiCardSlot, mailCardSlot } from './shared_cards.js';
import { updateCard } from './update_card.js';
import { createView, systemClock } from './view.js';
import { setupWizard } from './wizard.js';

// The footer's way out. Without a tray host (stock GNOME) the tray icon is invisible, so it names
// the launcher's Quit action instead; so does a core that did not answer, since the launcher's
// action works whether a tray shows or not.
export const TRAY_QUIT = 'Closing this window keeps Welkinor running in the tray. Quit from the tray menu.';
export const LAUNCHER_QUIT = 'Closing this window keeps Welkinor running in the background. Quit from its launcher: '
    + 'right-click Welkinor among your applications and choose Quit Welkinor.';

function quitText(core) {
    return core.info?.tray === true ? TRAY_QUIT : LAUNCHER_QUIT;
}

function coreLine(doc, core) {
    if ('error' in core)
        return element(doc, 'p', 'error', `The core did not answer: ${core.error}`);
    return element(doc, 'p', 'meta',
        `Core ${core.info?.version} running. Data folder: `,
        element(doc, 'code', null, String(core.info?.dataDir)));
}

// Replaces what the page shows (one node, or several in order); the view that leaves stops its
// timers and its listening.
function replaceView(page, draw) {
    page.view?.close();
    page.view = createView(page.bridge, page.clock);
    page.root.replaceChildren(...[draw(page.view)].flat());
}

// A card of the main page, drawn in a view of its own so that it can be drawn afresh once the
// data it shows is gone ("data-deleted"): the new card reads everything again and keeps nothing
// the old one held (open panels, the model lists and test lines of connections whose ids a new
// connection takes again), and the old one's timers and listening end with its view.
function freshCard(view, draw) {
    let cardView = view.child();
    let node = draw(cardView);
    view.whenChanged('data-deleted', () => {
        cardView.close();
        cardView = view.child();
        const drawn = draw(cardView);
        node.replaceWith(drawn);
        node = drawn;
    });
    return node;
}

function drawMainPage(page, view) {
    const { doc, bridge } = page;
    const shell = element(doc, 'div', 'shell');

    shell.append(
        element(doc, 'h1', null, 'Welkinor'),
        element(doc, 'p', 'lead', 'Your AI coworkers, on your own computer.'),
        freshCard(view, (cardView) => updateCard(doc, cardView)));

    // The line appears once core_info has answered; until then it takes no space. It was asked
    // once at start-up, so a redrawn main page shows the same answer.
    const coreSlot = element(doc, 'div');
    shell.append(coreSlot);
    page.coreInfo.then((core) => view.open && coreSlot.replaceChildren(coreLine(doc, core)));

    // The data card is the one that deletes: it stays, with its note, and reads its own status.
    shell.append(
        ...[
            (cardView) => askCards(doc, cardView),
            (cardView) => approvalsCard(doc, cardView),
            (cardView) => jobsCard(doc, cardView),
            (cardView) => mailCardSlot(doc, cardView, bridge),
            (cardView) => invoicesCard(doc, cardView, bridge),
            (cardView) => phoneCard(doc, cardView, bridge),
            (cardView) => aiCardSlot(doc, cardView, bridge),
            (cardView) => connectorCard(doc, cardView),
        ].map((draw) => freshCard(view, draw)),
        dataCard(doc, view));

    const runSetupAgain = button(doc, 'Run setup again', 'link', () => {
        // A failure leaves the main page as it is, without a message.
        view.call('wizard_set_done', { done: false }).then(() => showWizard(page), () => {});
    });
    // The way out is known once core_info has answered.
    const quitSlot = element(doc, 'span');
    page.coreInfo.then((core) => view.open && quitSlot.replaceChildren(doc.createTextNode(`${quitText(core)} `)));
    shell.append(element(doc, 'p', 'hint', quitSlot, runSetupAgain));
    return shell;
}

function showMainPage(page) {
    replaceView(page, (view) => drawMainPage(page, view));
}

// The wizard always starts at its first step; finishing or skipping it shows the main page
// without a reload. An assistant's asks show above it: the person may be in the wizard when one
// comes.
function showWizard(page) {
    replaceView(page, (view) => [
        element(page.doc, 'div', 'shell-top', askCards(page.doc, view)),
        setupWizard(page.doc, view, page.bridge, { onFinished: () => showMainPage(page) }),
    ]);
}

// Start-up: nothing is drawn until wizard_done has answered, so the page never shows the main
// page first and then switches. Before the first paint the page waits for nothing else: core_info
// (also the sign of life a smoke run waits for) goes out once the first view has been painted,
// and the core line and the footer fill in when it answers. `clock` is the page's timer and
// frame source (a stand-in in tests).
export function startPage(doc, bridge, clock = systemClock()) {
    let askCoreInfo;
    const coreInfo = new Promise((resolve) => { askCoreInfo = resolve; })
        .then(() => bridge.invoke('core_info'))
        .then((info) => ({ info }), (error) => ({ error }));
    const page = { doc, bridge, clock, root: doc.getElementById('root'), coreInfo, view: null };
    const show = (draw) => {
        draw(page);
        clock.afterPaint(askCoreInfo);
    };
    return bridge.invoke('wizard_done').then(
        (done) => show(done === false ? showWizard : showMainPage),
        () => show(showMainPage));
}

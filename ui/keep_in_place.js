// Keeps the card the person acted in where it was on screen while the page redraws around it.
//
// The window's web view (WebKitGTK) does no scroll anchoring: when a card above the one acted in
// changes height (drafts withdrawn with a removed mailbox, the cards drawn afresh and filled in
// again after "Delete everything"), the document moves under a scroll position that stays put,
// and a page that gets shorter than the view clamps it. Either way the card acted in leaves the
// spot where the person looks, and their next click lands on whatever took its place. Every card
// redraws its own way, so the page holds the card here, once, whatever changed. (The stylesheet
// switches off the scroll anchoring of engines that have one, so that the two never pull
// different ways.)

// The event by which a card asks for the answer to the person's action to be seen (showAnswer).
const SHOW_ANSWER = 'welkinor-show-answer';

// The card that holds the element `node`: the innermost one, as a card may show cards of its own.
function cardOf(node) {
    return typeof node?.closest === 'function' ? node.closest('.card') : null;
}

// Asks the page to bring `node`, a card's answer to the person's action (the line that says it
// worked, with the button that follows), into view. Holding the card where it was is not enough
// when the card shrinks around its answer: a card whose top was above the view when the person
// pressed a button at the end of a long form keeps that top, and the answer, drawn where the form
// began, lands above the view while only what follows it shows. The hold below does the scrolling,
// so that it and the card never pull different ways. A document without a window (the page's
// stand-in in the node tests) has no view to bring anything into.
export function showAnswer(node) {
    const win = node.ownerDocument?.defaultView;
    if (win)
        node.dispatchEvent(new win.CustomEvent(SHOW_ANSWER, { bubbles: true }));
}

// From the person's next click, key or choice inside a card under `root`, that card keeps its
// distance from the top of the view across every change in the size of what `root` shows; the
// person's own scrolling moves it with the page as usual. While the card is held the document
// never gets shorter than the bottom of the view, so a card below that shrinks or goes never
// drags the view up: a space stays below the page's end until the person scrolls up. Where the
// page above the card became too short for it to stay, it stays as near as it can; where it
// shrank out of the view's top, its top is brought to the view's top. The hold ends when the
// person scrolls the card out of view, acts in another card, or the card leaves the page. An
// answer a card shows (showAnswer) is brought into view by the least scroll, and the card is held
// where that leaves it.
export function keepActedCardInPlace(win, root) {
    const doc = root.ownerDocument;
    let held = null;
    // Where the view was scrolled when the hold last saw it: a scroll event that moved it since
    // is the person's (the page can no longer move it by clamping), and moves the card with it.
    let seenScrollY = win.scrollY;

    function setFloor(height) {
        const minHeight = height === null ? '' : `${Math.ceil(height)}px`;
        if (doc.documentElement.style.minHeight !== minHeight)
            doc.documentElement.style.minHeight = minHeight;
    }
    const viewBottom = () => win.scrollY + win.innerHeight;

    function release() {
        held = null;
        setFloor(null);
    }

    // Noted before the card's own handler changes anything: the card is where the person saw it.
    function note(event) {
        const card = cardOf(event.target);
        if (card === null)
            return;
        held = { card, top: card.getBoundingClientRect().top };
        seenScrollY = win.scrollY;
        setFloor(viewBottom());
    }
    for (const type of ['click', 'keydown', 'change'])
        root.addEventListener(type, note, true);

    function hold() {
        if (held === null)
            return;
        if (!held.card.isConnected) {
            release();
            return;
        }
        const moved = held.card.getBoundingClientRect().top - held.top;
        if (Math.abs(moved) >= 1) {
            const target = Math.max(0, win.scrollY + moved);
            setFloor(target + win.innerHeight);
            win.scrollTo(win.scrollX, target);
        }
        if (held.card.getBoundingClientRect().bottom <= 0) {
            held.card.scrollIntoView({ block: 'start' });
            held.top = held.card.getBoundingClientRect().top;
            setFloor(viewBottom());
        }
        seenScrollY = win.scrollY;
    }
    new win.ResizeObserver(hold).observe(root);

    // The card first where the hold puts it after the change that drew the answer, then the least
    // scroll that shows the answer whole (its top, when it is taller than the view). The hold then
    // starts from there, so its next look finds nothing moved and scrolls nothing back.
    root.addEventListener(SHOW_ANSWER, (event) => {
        hold();
        const { top, bottom } = event.target.getBoundingClientRect();
        const by = top < 0 ? top : Math.max(0, Math.min(bottom - win.innerHeight, top));
        if (by !== 0)
            win.scrollTo(win.scrollX, Math.max(0, win.scrollY + by));
        if (held !== null) {
            held.top = held.card.getBoundingClientRect().top;
            setFloor(viewBottom());
        }
        seenScrollY = win.scrollY;
    });

    win.addEventListener('scroll', () => {
        const scrolled = win.scrollY - seenScrollY;
        seenScrollY = win.scrollY;
        if (held === null)
            return;
        held.top -= scrolled;
        const { height } = held.card.getBoundingClientRect();
        if (!held.card.isConnected || held.top >= win.innerHeight || held.top + height <= 0)
            release();
        else
            setFloor(viewBottom());
    }, { passive: true });
    win.addEventListener('resize', () => {
        if (held !== null)
            setFloor(viewBottom());
    });
}

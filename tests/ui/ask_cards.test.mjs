// The ask cards against the stand-in document, a scripted bridge and a clock the test moves: what a
// card shows (all of it as text), when the asks are read, what the buttons answer, and replies
// that arrive out of order or fail.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { askCards, ASK_NOTE } from '../../ui/ask_cards.js';
import { DECIDE_SETTLE_MS } from '../../ui/decide_guard.js';
import { createView } from '../../ui/view.js';
import { fakeClock, fakeDocument, scriptedBridge, settle } from './page_fakes.mjs';

const ask = (id, fields = {}) => ({ id, client: 'Claude', tool: 'approve', summary: `Send to p${id}@example.com`,
    at: '2026-12-14T10:00:00+01:00', ...fields });

function askPage() {
    const doc = fakeDocument();
    const bridge = scriptedBridge();
    const clock = fakeClock();
    const view = createView(bridge, clock);
    const slot = askCards(doc, view);
    doc.root.append(slot);
    const cards = () => slot.children;
    const headings = () => cards().map((card) => card.children[0].textContent);
    return { doc, bridge, clock, view, slot, cards, headings };
}

async function answerLast(page, cmd, value) {
    page.bridge.last(cmd).reply.resolve(value);
    await settle();
}

describe('ask cards', () => {
    test('a card per open ask, its heading, summary with line breaks and assistant text all as text', async () => {
        const page = askPage();
        assert.equal(page.bridge.count('mcp_asks'), 1);
        const summary = 'Replace the text of the item to <b>ann</b>@example.com with:\n\n<img src=x onerror=alert(1)>';
        await answerLast(page, 'mcp_asks', [ask(3, { client: '<i>Evil</i>', summary }), ask(4)]);

        assert.deepEqual(page.headings(), ['<i>Evil</i> asks', 'Claude asks']);
        const [first] = page.cards();
        assert.equal(first.className, 'card ask');
        assert.equal(first.children[0].tagName, 'H2');
        // No element came from the texts: the heading and the summary each hold one text node.
        assert.equal(first.children[0].children.length, 1);
        assert.equal(first.children[0].children[0].tagName, undefined);
        const paragraph = first.children[1];
        assert.equal(paragraph.className, 'pre');
        assert.equal(paragraph.children.length, 1);
        assert.equal(paragraph.textContent, summary);
        const row = first.children[2];
        assert.deepEqual(row.children.map((e) => e.textContent), ['Allow', 'Don\'t allow', ASK_NOTE]);
        assert.equal(ASK_NOTE, 'Unanswered after 10 minutes counts as Don\'t allow.');
    });

    test('a later read keeps the card of an ask still open and drops the card of one that closed', async () => {
        const page = askPage();
        await answerLast(page, 'mcp_asks', [ask(3), ask(4)]);
        const [third, fourth] = page.cards();
        await page.clock.advance(3000);
        await answerLast(page, 'mcp_asks', [ask(4), ask(5)]);
        assert.deepEqual(page.headings(), ['Claude asks', 'Claude asks']);
        // The open ask's card is the very same element: a click on its button is never lost to a redraw.
        assert.equal(page.cards()[0], fourth);
        assert.ok(!page.cards().includes(third));
        assert.equal(page.cards()[1].children[1].textContent, 'Send to p5@example.com');
    });

    test('reads every 3 s and on the "mcp-ask" event; stops both when the view leaves', async () => {
        const page = askPage();
        await answerLast(page, 'mcp_asks', []);
        assert.equal(page.cards().length, 0);
        await page.clock.advance(2999);
        assert.equal(page.bridge.count('mcp_asks'), 1);
        await page.clock.advance(1);
        assert.equal(page.bridge.count('mcp_asks'), 2);
        await answerLast(page, 'mcp_asks', [ask(1)]);
        assert.deepEqual(page.headings(), ['Claude asks']);

        page.bridge.emit('mcp-ask', null);
        assert.equal(page.bridge.count('mcp_asks'), 3);
        await answerLast(page, 'mcp_asks', [ask(1), ask(2)]);
        assert.equal(page.cards().length, 2);

        page.view.close();
        assert.equal(page.bridge.listenerCount('mcp-ask'), 0);
        await page.clock.advance(10000);
        assert.equal(page.bridge.count('mcp_asks'), 3);
    });

    const answers = [
        { label: 'Allow', allow: true },
        { label: 'Don\'t allow', allow: false },
    ];
    for (const { label, allow } of answers) {
        test(`"${label}" answers the ask by its id, then reads the asks again`, async () => {
            const page = askPage();
            await answerLast(page, 'mcp_asks', [ask(5), ask(6)]);
            await page.clock.advance(DECIDE_SETTLE_MS);
            page.cards()[1].byText('BUTTON', label).click();
            assert.deepEqual(page.bridge.last('mcp_answer').args, { id: 6, allow });
            assert.equal(page.bridge.count('mcp_asks'), 1);
            await answerLast(page, 'mcp_answer', true);
            assert.equal(page.bridge.count('mcp_asks'), 2);
            await answerLast(page, 'mcp_asks', [ask(5)]);
            assert.deepEqual(page.cards().map((card) => card.children[1].textContent), ['Send to p5@example.com']);
        });
    }

    test('a failed answer or read leaves the cards; an older reply never replaces a newer one', async () => {
        const page = askPage();
        await answerLast(page, 'mcp_asks', [ask(1)]);
        await page.clock.advance(DECIDE_SETTLE_MS);
        page.cards()[0].byText('BUTTON', 'Allow').click();
        page.bridge.last('mcp_answer').reply.reject('state not managed');
        await settle();
        page.bridge.last('mcp_asks').reply.reject('busy');
        await settle();
        assert.deepEqual(page.headings(), ['Claude asks']);

        // Two reads in flight: the newer answers first, the older one late.
        page.bridge.emit('mcp-ask', null);
        const older = page.bridge.last('mcp_asks');
        page.bridge.emit('mcp-ask', null);
        await answerLast(page, 'mcp_asks', []);
        older.reply.resolve([ask(1), ask(2)]);
        await settle();
        assert.equal(page.cards().length, 0);
    });

    test('one answer at a time, and none while cards that moved settle', async () => {
        const page = askPage();
        const settling = () => page.slot.getAttribute('data-settling') !== null;
        const press = (index, label) => page.cards()[index].byText('BUTTON', label).click();
        await answerLast(page, 'mcp_asks', [ask(1), ask(2), ask(3)]);
        // Cards that just appeared take no answer yet.
        press(0, 'Allow');
        assert.equal(page.bridge.count('mcp_answer'), 0);
        await page.clock.advance(DECIDE_SETTLE_MS);
        assert.equal(settling(), false);

        press(0, 'Allow');
        assert.equal(settling(), true);
        // While #1's answer is on its way, no other card answers.
        press(1, 'Allow');
        press(2, 'Don\'t allow');
        await settle();
        assert.deepEqual(page.bridge.calls.filter((c) => c.cmd === 'mcp_answer').map((c) => c.args), [{ id: 1, allow: true }]);

        // #1 is answered and its card gone: #2's card took its place, and takes no answer for DECIDE_SETTLE_MS.
        await answerLast(page, 'mcp_answer', true);
        await answerLast(page, 'mcp_asks', [ask(2), ask(3)]);
        await page.clock.advance(DECIDE_SETTLE_MS - 1);
        press(0, 'Allow');
        await settle();
        assert.equal(page.bridge.count('mcp_answer'), 1);

        // A read that changes nothing leaves the guard open once it settled.
        await page.clock.advance(1);
        page.bridge.emit('mcp-ask', null);
        await answerLast(page, 'mcp_asks', [ask(2), ask(3)]);
        assert.equal(settling(), false);
        press(1, 'Don\'t allow');
        assert.deepEqual(page.bridge.last('mcp_answer').args, { id: 3, allow: false });
    });
});

// The main page's "Waiting for your OK" card against the stand-in document, a scripted bridge and a
// clock the test moves: approving several at once, one after another, with the card counting the
// replies and its controls disabled until the last one has answered.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { mainPage, settle } from './page_fakes.mjs';
import { DECIDE_SETTLE_MS } from '../../ui/decide_guard.js';
import { answeredMailText } from '../../ui/approval_block.js';
import { formatLongDateTime } from '../../ui/format.js';

const approval = (id, createdAt) => ({ id, jobId: 'inbox-triage', runId: null, kind: 'email', toAddr: `p${id}@example.com`,
    subject: `Reply ${id}`, body: 'Thanks.', status: 'pending', createdAt, decidedAt: null, decidedVia: null, dryRun: false,
    error: null });

// Newest first, as the core lists them; #7 is the oldest.
const WAITING = [approval(9, '2026-12-14T09:00:00.000Z'), approval(8, '2026-12-12T09:00:00.000Z'),
    approval(7, '2026-12-10T09:00:00.000Z')];

async function answer(page, cmd, value) {
    page.bridge.last(cmd).reply.resolve(value);
    await settle();
}

// Answers the card's load: the waiting list, then the recent one.
async function answerLoad(page, waiting) {
    await answer(page, 'approvals_list', waiting);
    await answer(page, 'approvals_list', []);
}

async function approvalsPage() {
    const page = await mainPage();
    for (const call of page.bridge.calls.filter((c) => c.cmd === 'jobs_list'))
        call.reply.resolve([{ id: 'inbox-triage', name: 'Inbox triage' }]);
    await settle();
    await answerLoad(page, WAITING);
    // The list just drawn has settled.
    await page.clock.advance(DECIDE_SETTLE_MS);
    const card = () => page.shell().find((e) => e.className === 'card' && e.children[0]?.textContent.startsWith('Waiting for your OK'));
    // Every control of the card but the decided list's toggle.
    const controls = () => card().findAll((e) => ['BUTTON', 'INPUT', 'SELECT', 'TEXTAREA'].includes(e.tagName)
        && !['Recently decided', 'Hide decided'].includes(e.textContent));
    const progress = () => card().find((e) => e.tagName === 'BUTTON' && /^Sending \d+ of \d+…$/.test(e.textContent))?.textContent ?? null;
    const decides = () => page.bridge.calls.filter((c) => c.cmd === 'approvals_decide');
    return { ...page, card, controls, progress, decides };
}

describe('the approvals card', () => {
    test('approves the picked ones one after another, counting the replies, with every control disabled', async () => {
        const page = await approvalsPage();
        assert.deepEqual(page.card().findAll((e) => e.className === 'subject').map((e) => e.textContent),
            ['Reply 7', 'Reply 8', 'Reply 9'], 'soonest to expire first');
        page.card().byText('BUTTON', 'Select all').click();
        page.card().byText('BUTTON', 'Approve 3 selected').click();
        await settle();

        // In the order shown, one at a time.
        for (const [index, id] of [7, 8, 9].entries()) {
            assert.equal(page.progress(), `Sending ${index + 1} of 3…`);
            assert.deepEqual(page.controls().filter((e) => !e.disabled).map((e) => e.textContent), []);
            assert.deepEqual(page.decides().map((c) => c.args), [7, 8, 9].slice(0, index + 1).map((n) => ({ id: n, action: 'approve' })));
            if (id === 8) {
                // A reload on the card's timer meanwhile: one is left waiting, the batch still shows and stays locked.
                await page.clock.advance(10000);
                await answerLoad(page, [WAITING[0]]);
                assert.equal(page.progress(), 'Sending 2 of 3…');
                assert.deepEqual(page.controls().filter((e) => !e.disabled).map((e) => e.textContent), []);
                page.decides()[1].reply.reject('This was already sent.');
            } else {
                page.decides()[index].reply.resolve({ ...approval(id), status: 'sent' });
            }
            await settle();
        }
        // Every reply is in; the card shows the last count until it has loaded again.
        assert.equal(page.progress(), 'Sending 3 of 3…');
        await answerLoad(page, []);
        assert.equal(page.progress(), null);
        assert.equal(page.card().find((e) => e.className === 'error pre')?.textContent, '#8: This was already sent.');
        assert.equal(page.decides().length, 3);
        assert.equal(page.card().find((e) => e.tagName === 'SELECT').disabled, false);
    });

    test('a new press starts with the error lines of the last batch cleared', async () => {
        const page = await approvalsPage();
        page.card().byText('BUTTON', 'Select all').click();
        page.card().byText('BUTTON', 'Approve 3 selected').click();
        for (const index of [0, 1, 2]) {
            await settle();
            page.decides()[index].reply.reject('The mail server refused it.');
        }
        await settle();
        await answerLoad(page, WAITING);
        assert.equal(page.card().find((e) => e.className === 'error pre')?.textContent,
            ['#7', '#8', '#9'].map((id) => `${id}: The mail server refused it.`).join('\n'));
        assert.equal(page.card().byText('BUTTON', 'Approve selected').disabled, true, 'the selection is cleared');

        await page.clock.advance(DECIDE_SETTLE_MS);
        page.card().byText('BUTTON', 'Select all').click();
        page.card().byText('BUTTON', 'Approve 3 selected').click();
        await settle();
        assert.equal(page.card().find((e) => e.className === 'error pre'), undefined);
        assert.equal(page.progress(), 'Sending 1 of 3…');
    });

    test('"Approve and send" says what was sent once the block has left; the next action clears it', async () => {
        const page = await approvalsPage();
        const block = (subject) => page.card().find((e) => e.className === 'approval' && e.byClass('subject')?.textContent === subject);
        const note = () => page.card().find((e) => e.className === 'ok')?.textContent ?? null;
        block('Reply 7').byText('BUTTON', 'Approve and send').click();
        await settle();
        assert.deepEqual(page.decides().at(-1).args, { id: 7, action: 'approve' });
        await answer(page, 'approvals_decide', { ...approval(7, '2026-12-10T09:00:00.000Z'), status: 'sent' });
        await answerLoad(page, WAITING.slice(0, 2));
        assert.equal(block('Reply 7'), undefined);
        assert.equal(note(), '#7 was sent to p7@example.com.');

        // A failed send says nothing was sent, and clears the earlier line.
        await page.clock.advance(DECIDE_SETTLE_MS);
        block('Reply 8').byText('BUTTON', 'Approve and send').click();
        await settle();
        assert.equal(note(), null, 'the next action clears the line');
        page.decides().at(-1).reply.reject('The mail server refused it.');
        await settle();
        await answerLoad(page, WAITING.slice(0, 2));
        assert.equal(note(), null);
        assert.equal(block('Reply 8').byClass('error').textContent, 'The mail server refused it.');
    });

    test('a decision is taken one at a time, and not while the list that moved settles', async () => {
        const page = await approvalsPage();
        const block = (subject) => page.card().find((e) => e.className === 'approval' && e.byClass('subject')?.textContent === subject);
        const settling = () => page.card().getAttribute('data-settling') !== null;
        // Each press that is ignored on a closed guard, then the one that counts once it opened.
        const presses = [
            () => block('Reply 8').byText('BUTTON', 'Skip').click(),
            () => block('Reply 9').byText('BUTTON', 'Approve and send').click(),
            () => page.card().find((e) => e.tagName === 'BUTTON' && /^Approve \d selected$/.test(e.textContent)).click(),
        ];
        page.card().byText('BUTTON', 'Select all').click();
        block('Reply 7').byText('BUTTON', 'Approve and send').click();
        await settle();
        assert.equal(page.decides().length, 1);
        assert.equal(settling(), true);

        // While #7 is on its way, the other blocks' buttons and "Approve selected" take no decision.
        for (const press of presses) {
            press();
            await settle();
        }
        assert.equal(page.decides().length, 1);

        // #7 went: the list is drawn anew, and for DECIDE_SETTLE_MS nothing is decided.
        await answer(page, 'approvals_decide', { ...approval(7, '2026-12-10T09:00:00.000Z'), status: 'sent' });
        await answerLoad(page, WAITING.slice(0, 2));
        assert.equal(block('Reply 7'), undefined);
        await page.clock.advance(DECIDE_SETTLE_MS - 1);
        for (const press of presses) {
            press();
            await settle();
        }
        assert.equal(page.decides().length, 1);
        assert.equal(settling(), true);

        await page.clock.advance(1);
        assert.equal(settling(), false);
        block('Reply 8').byText('BUTTON', 'Skip').click();
        await settle();
        assert.deepEqual(page.decides().map((c) => c.args), [{ id: 7, action: 'approve' }, { id: 8, action: 'skip' }]);
    });

    test('a reload that changes the waiting list closes the guard; one that changes nothing does not', async () => {
        const page = await approvalsPage();
        const skip = (subject) => page.card().find((e) => e.className === 'approval' && e.byClass('subject')?.textContent === subject)
            .byText('BUTTON', 'Skip').click();
        // The card's own 10 s read, with the same list: the next click counts.
        await page.clock.advance(10000);
        await answerLoad(page, WAITING);
        skip('Reply 7');
        await settle();
        assert.equal(page.decides().length, 1);
        page.decides()[0].reply.reject('This was already sent.');
        await settle();
        await answerLoad(page, WAITING);
        await page.clock.advance(DECIDE_SETTLE_MS);

        // A new draft from a run arrives meanwhile: it moves the others, so a click just after is ignored.
        await page.clock.advance(10000);
        await answerLoad(page, [approval(10, '2026-12-01T09:00:00.000Z'), ...WAITING]);
        skip('Reply 7');
        await settle();
        assert.equal(page.decides().length, 1);
    });

    test('each email says which mailbox it goes out from', async () => {
        const page = await approvalsPage();
        await page.clock.advance(10000);
        await answerLoad(page, [{ ...WAITING[0], sendsFrom: 'office@example.test' }, { ...WAITING[1], sendsFrom: null },
            { ...WAITING[2], kind: 'note', toAddr: null }]);
        const lines = (subject) => page.card().find((e) => e.className === 'approval' && e.byClass('subject')?.textContent === subject)
            .findAll((e) => e.className === 'meta' && e.tagName === 'P').map((e) => e.textContent);
        assert.deepEqual(lines('Reply 9'), ['To: p9@example.com', 'From: office@example.test']);
        assert.deepEqual(lines('Reply 8'), ['To: p8@example.com', 'From: no connected mailbox it was written for']);
        assert.deepEqual(lines('Reply 7'), [], 'only an email goes out from a mailbox');
    });

    test('a reply says the date and the first words of the mail it answers, when its meta names them', () => {
        const berlin = { locale: 'en-GB', timeZone: 'Europe/Berlin' };
        const answered = (date) => JSON.stringify({ connectionId: 1, inReplyTo: null, references: [],
            answeredMail: { from: 'ann@example.com', date, subject: 'Callback' } });
        const withWords = (date, beginning) => JSON.stringify({ ...JSON.parse(answered(date)), answeredMailBeginning: beginning });
        const cases = [
            ['a date with the header\'s own offset, in the page\'s zone', answered('2026-12-01T09:30:00+01:00'),
                'In answer to the mail of Tue 1 Dec, 09:30'],
            ['a date in UTC', answered('2026-12-01T17:05:00Z'), 'In answer to the mail of Tue 1 Dec, 18:05'],
            // A reply to a mail with a Message-ID keeps its answered mail too.
            ['with the mail\'s Message-ID', JSON.stringify({ connectionId: 1, inReplyTo: '<a@x>', references: ['<a@x>'],
                answeredMail: { from: 'ann@example.com', date: '2026-12-02T08:00:00Z', subject: 'Callback' } }),
            'In answer to the mail of Wed 2 Dec, 09:00'],
            ['an answered mail without a date', answered(null), null],
            ['an empty date', answered(''), null],
            ['no answered mail', JSON.stringify({ connectionId: 1, inReplyTo: '<a@x>', references: [] }), null],
            ['an answered mail that is no record', JSON.stringify({ answeredMail: '2026-12-01T09:30:00Z' }), null],
            ['a date that is no text', JSON.stringify({ answeredMail: { date: 1764577800 } }), null],
            ['a meta that is not JSON', '{"answeredMail": {"date": "2026-12-01T09:30:00Z"}', null],
            ['a meta of null', 'null', null],
            // The first words of the answered mail, kept beside its mark: shown after the date, or alone.
            ['the first words after the date', withWords('2026-12-01T09:30:00+01:00', 'Could you call me back about…'),
                'In answer to the mail of Tue 1 Dec, 09:30: “Could you call me back about…”'],
            ['the first words of an undated mail', withWords(null, 'Could you call me back about…'),
                'In answer to the mail “Could you call me back about…”'],
            ['words that are no text', withWords('2026-12-01T09:30:00+01:00', 42), 'In answer to the mail of Tue 1 Dec, 09:30'],
            ['empty words of an undated mail', withWords(null, ''), null],
            ['no meta at all', undefined, null],
        ];
        for (const [name, metaJson, text] of cases)
            assert.equal(answeredMailText({ ...WAITING[0], metaJson }, berlin), text, name);
    });

    test('each of two replies to one person under one subject shows the date of the mail it answers', async () => {
        const page = await approvalsPage();
        await page.clock.advance(10000);
        const reply = (item, date) => ({ ...item, toAddr: 'ann@example.com', subject: 'Re: Callback',
            metaJson: JSON.stringify({ connectionId: 1, answeredMail: { from: 'ann@example.com', date, subject: 'Callback' } }) });
        await answerLoad(page, [reply(WAITING[0], '2026-12-01T09:30:00Z'), reply(WAITING[1], '2026-12-01T14:05:00Z'),
            { ...WAITING[2], metaJson: '{"connectionId":1}' }]);
        const lines = page.card().findAll((e) => e.className === 'approval').map((block) => block
            .findAll((e) => e.tagName === 'P' && e.className === 'meta' && e.textContent.startsWith('In answer to'))
            .map((e) => e.textContent));
        // Soonest to expire first: #8, then #9; #7's meta names no answered mail.
        assert.deepEqual(lines, [[], [`In answer to the mail of ${formatLongDateTime('2026-12-01T14:05:00Z')}`],
            [`In answer to the mail of ${formatLongDateTime('2026-12-01T09:30:00Z')}`]]);
    });

    test('a withdrawn email is listed as withdrawn with its reason; one that expired is not', async () => {
        const page = await approvalsPage();
        await page.clock.advance(10000);
        const removed = 'The mailbox it was written for was removed.';
        const decided = (item, more) => ({ ...item, decidedAt: '2026-12-14T10:00:00.000Z', withdrawn: null, ...more });
        await answer(page, 'approvals_list', []);
        await answer(page, 'approvals_list', [
            decided(WAITING[0], { status: 'expired', error: removed, withdrawn: removed }),
            decided(WAITING[1], { status: 'expired', error: 'The send failed: refused' }),
            decided(WAITING[2], { status: 'sent', decidedVia: 'app' })]);
        page.card().byText('BUTTON', 'Recently decided').click();
        const rows = page.card().findAll((e) => e.tagName === 'TR').map((tr) => tr.children.slice(1).map((td) => td.textContent));
        assert.deepEqual(rows, [
            ['Withdrawn', `Inbox triage: Reply 9${removed}`],
            ['Expired', 'Inbox triage: Reply 8'],
            ['Sent', 'Inbox triage: Reply 7 (in the app)'],
        ]);
    });

    test('a run that ends on the jobs card reads the waiting list and the AI spending again at once', async () => {
        const page = await approvalsPage();
        const run = (id, status) => ({ id, jobId: 'inbox-triage', startedAt: '2026-12-14T08:00:00.000Z', finishedAt: status === 'running' ? null : '2026-12-14T08:01:00.000Z',
            status, summary: 'Sorted.', error: null, dryRun: false, items: 1, proposals: 1 });
        const triage = (running, lastRun) => ({ id: 'inbox-triage', name: 'Inbox triage', description: '', connectors: ['mail'], usesAi: true,
            enabled: true, schedule: { type: 'daily', at: '09:00' }, trust: 'ask', lastRunAt: null, nextRunAt: null, running, lastRun });
        const reads = () => [page.bridge.count('approvals_list'), page.bridge.count('ai_settings')];
        page.bridge.call('ai_presets').reply.resolve([]);
        await settle();
        await answer(page, 'list_connections', [{ id: 4, kind: 'ai', name: 'Local', configJson: '{}', secretRef: null }]);
        await answer(page, 'ai_settings', { fast: null, strong: null, spend: { month: { knownUsd: 0, calls: 0 }, capUsd: null } });
        // The jobs card's first read saw no run; its next one (15 s later) a run under way:
        // nothing has ended yet. The approvals card's own 10 s read is left unanswered.
        await page.clock.advance(15000);
        await answer(page, 'jobs_list', [triage(true, run(3, 'running'))]);
        const before = reads();

        // Its next read (2 s later) sees the run ended: both cards read at once.
        await page.clock.advance(2000);
        await answer(page, 'jobs_list', [triage(false, run(3, 'ok'))]);
        await answer(page, 'list_connections', [{ id: 4, kind: 'ai', name: 'Local', configJson: '{}', secretRef: null }]);
        assert.deepEqual(reads(), [before[0] + 1, before[1] + 1]);
        await answerLoad(page, WAITING);

        // The same run on the next read changes nothing; a run that started and ended between two
        // reads counts as ended.
        await page.clock.advance(15000);
        await answer(page, 'jobs_list', [triage(false, run(3, 'ok'))]);
        assert.deepEqual(reads(), [before[0] + 2, before[1] + 1]);
        await page.clock.advance(15000);
        await answer(page, 'jobs_list', [triage(false, run(4, 'failed'))]);
        assert.equal(page.bridge.count('list_connections'), 3);
    });
});

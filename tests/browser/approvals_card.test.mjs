// The "Waiting for your OK" card in Chromium against the test host: what it lists and in which
// order, how a draft looks, editing a text, skipping, approving while nothing can send email yet,
// and approving six at once through a real Dovecot and aiosmtpd.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, startHost, waitUntil } from './host.mjs';
import { folderMessageIds, receivedMessageIds, startMailServers } from './mail_servers.mjs';

let browser;

before(async () => {
    browser = await launchBrowser();
});
after(async () => {
    await browser?.close();
});

// Three waiting (one from a dry run, one with hours left) and one sent earlier; the job rows exist
// from start-up.
const SEED = `
INSERT INTO approvals(id, job_id, kind, to_addr, subject, body, status, created_at) VALUES
  (1, 'inbox-triage', 'email', 'ann@example.com', 'Re: Lunch', 'See you at noon.', 'pending',
   strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 day')),
  (2, 'invoice-chasing', 'email', 'bob@example.com', 'Invoice 7 is overdue', 'Please pay invoice 7.', 'pending',
   strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-6 days', '-19 hours', '-30 minutes'));
INSERT INTO approvals(id, job_id, kind, to_addr, subject, body, dry_run) VALUES
  (3, 'inbox-triage', 'email', 'cy@example.com', 'Dry draft', 'Only a rehearsal.', 1);
INSERT INTO approvals(id, job_id, kind, to_addr, subject, body, status, decided_at, decided_via) VALUES
  (4, 'inbox-triage', 'email', 'dee@example.com', 'Old reply', 'Done.', 'sent', '2026-12-10T09:00:00.000Z', 'app');
`;

// The host with the seed; stopped when the test ends.
async function seededHost(t, seedSql = SEED, options = {}) {
    const host = await startHost({ seedSql, ...options });
    t.after(() => host.stop());
    return host;
}

// The host's page, its card once the first approval shows, and a check at the end that the page
// threw nothing. With `clock` the page runs on a clock the test can hold; `locale` and `timeZone`
// are the page's own (launchBrowser's newPage).
async function cardOn(t, host, { clock = false, locale, timeZone } = {}) {
    const page = await browser.newPage({ locale, timeZone });
    t.after(async () => {
        assert.deepEqual(page.errors.map(String), [], 'the page threw');
        await page.close();
    });
    if (clock)
        await page.clock.install();
    await page.goto(host.url);
    const card = page.locator('.card', { has: page.getByRole('heading', { name: /^Waiting for your OK/ }) });
    await card.locator('.approval').first().waitFor();
    return card;
}

// Dovecot and aiosmtpd, and the host with six waiting replies and a mailbox on those servers;
// all stopped when the test ends.
async function hostSendingThroughMailServers(t) {
    const servers = await startMailServers();
    t.after(() => servers.stop());
    const host = await seededHost(t, SIX, { testCa: servers.ca });
    const server = (port) => ({ host: 'localhost', port, security: 'tls' });
    const added = await host.call('mail_add', { mailbox: { preset: 'other', email: servers.user,
        password: servers.password, imap: server(servers.imapPort), smtp: server(servers.smtpPort) } });
    assert.equal(added.ok, true, added.error);
    return { servers, host };
}

async function openCard(t, seedSql = SEED) {
    const host = await seededHost(t, seedSql);
    return { host, card: await cardOn(t, host) };
}

const block = (card, subject) => card.locator('.approval', { has: card.page().locator('.subject', { hasText: subject }) });

async function stored(host, id) {
    const reply = await host.call('approvals_list', { status: null, job: null });
    return reply.value.find((approval) => approval.id === id);
}

describe('Waiting for your OK', () => {
    test('lists the waiting approvals soonest to expire first, the dry run without a way to send it', async (t) => {
        const { card } = await openCard(t);
        assert.equal(await card.locator('h2 .count').textContent(), '3');
        assert.deepEqual(await card.locator('.approval .subject').allTextContents(),
            ['Invoice 7 is overdue', 'Re: Lunch', 'Dry draft']);

        const lunch = block(card, 'Re: Lunch');
        assert.equal(await lunch.locator('p.meta').first().textContent(), 'To: ann@example.com');
        assert.equal(await lunch.locator('pre.body').textContent(), 'See you at noon.');
        assert.match(await lunch.locator('.approval-head .meta').textContent(), /^#1 · expires in 6 days$/);
        assert.equal(await block(card, 'Invoice 7').locator('.approval-head .meta').textContent(),
            '#2 · expires in 4 hours');

        const dry = block(card, 'Dry draft');
        assert.equal(await dry.locator('.badge').textContent(), 'dry run: cannot be sent');
        assert.equal(await dry.locator('input[type=checkbox]').count(), 0);
        assert.deepEqual(await dry.locator('button').allTextContents(), ['Edit', 'Skip']);
        assert.deepEqual(await lunch.locator('button').allTextContents(), ['Approve and send', 'Edit', 'Skip']);

        // Two can be sent: picking them all offers to approve both.
        const approveMany = card.getByRole('button', { name: /^Approve( \d+)? selected$/ });
        assert.equal(await approveMany.isDisabled(), true);
        await card.getByRole('button', { name: 'Select all' }).click();
        await card.getByRole('button', { name: 'Approve 2 selected' }).waitFor();
        await card.getByRole('button', { name: 'Select none' }).waitFor();

        // The decided list, when opened.
        await card.getByRole('button', { name: 'Recently decided' }).click();
        const row = card.locator('table.runs tr');
        assert.equal(await row.count(), 1);
        assert.deepEqual(await row.locator('td').nth(1).textContent(), 'Sent');
        assert.match(await row.locator('td').nth(2).textContent(), /: Old reply \(in the app\)$/);
    });

    test('a draft reads in the body font and wraps a long address inside the card', async (t) => {
        const address = `${'averylongmailboxname'.repeat(5)}@${'subdomain.'.repeat(6)}example.com`;
        const { card } = await openCard(t, `
INSERT INTO approvals(id, job_id, kind, to_addr, subject, body) VALUES
  (1, 'inbox-triage', 'email', '${address}', 'Forwarding address', 'Please write to ${address} from now on.');
`);
        const draft = card.locator('.approval');
        await draft.locator('p.meta', { hasText: 'To: ' }).waitFor();
        const overflowing = await card.evaluate((node) => [node, ...node.querySelectorAll('.approval, .approval *')]
            .filter((element) => element.scrollWidth > element.clientWidth + 1)
            .map((element) => `${element.tagName}.${element.className}`));
        assert.deepEqual(overflowing, []);
        // Wrapped, not cut off: the lines holding the address break onto more than one line.
        const lines = await draft.locator('p.meta:has-text("To: "), pre.body').evaluateAll((nodes) => nodes.map((node) => {
            const range = document.createRange();
            range.selectNodeContents(node);
            return new Set([...range.getClientRects()].map((rect) => Math.round(rect.top))).size;
        }));
        assert.equal(lines.length, 2);
        assert.ok(lines.every((count) => count > 1), `lines: ${lines}`);
        const fonts = await draft.locator('pre.body').evaluate((node) =>
            [getComputedStyle(node).fontFamily, getComputedStyle(document.body).fontFamily]);
        assert.equal(fonts[0], fonts[1]);
    });

    test('edits a text, skips one, and says that email cannot be sent yet', async (t) => {
        const { host, card } = await openCard(t);

        const lunch = block(card, 'Re: Lunch');
        await lunch.getByRole('button', { name: 'Edit' }).click();
        const editor = lunch.locator('textarea');
        assert.equal(await editor.inputValue(), 'See you at noon.');
        await editor.fill('See you at one instead.');
        await lunch.getByRole('button', { name: 'Save text' }).click();
        await lunch.locator('pre.body', { hasText: 'See you at one instead.' }).waitFor();
        assert.equal((await stored(host, 1)).body, 'See you at one instead.');

        // An empty text is refused in the block, and the editor stays open.
        await lunch.getByRole('button', { name: 'Edit' }).click();
        await lunch.locator('textarea').fill('   ');
        await lunch.getByRole('button', { name: 'Save text' }).click();
        await lunch.locator('p.error', { hasText: 'The text cannot be empty.' }).waitFor();
        assert.equal(await lunch.locator('textarea').count(), 1);
        await lunch.getByRole('button', { name: 'Cancel' }).click();

        await block(card, 'Invoice 7').getByRole('button', { name: 'Skip' }).click();
        await waitUntil(async () => (await block(card, 'Invoice 7').count()) === 0);
        assert.equal(await card.locator('h2 .count').textContent(), '2');
        const skipped = await stored(host, 2);
        assert.equal(skipped.status, 'rejected');
        assert.equal(skipped.decidedVia, 'app');
        await card.getByRole('button', { name: 'Recently decided' }).click();
        await card.locator('table.runs tr', { hasText: 'Skipped' }).waitFor();

        await lunch.getByRole('button', { name: 'Approve and send' }).click();
        // The email sender is registered; with no mailbox connected it refuses before sending.
        const refusal = 'No mailbox is connected yet. Add one under Your mail.';
        await lunch.locator('p.error', { hasText: refusal }).waitFor();
        await lunch.locator('p.warn', { hasText: `Last attempt failed: ${refusal}` }).waitFor();
        const waiting = await stored(host, 1);
        assert.equal(waiting.status, 'pending');
        assert.equal(waiting.error, refusal);
        assert.equal(waiting.decidedAt, null);
    });

    test('two replies to one person under one subject say which mail each answers', async (t) => {
        // Two callback requests from one sender under one subject, answered in two runs; and a
        // reply whose meta names no answered mail, one whose mail had no date, one whose meta is broken.
        const meta = (date) => JSON.stringify({ connectionId: null, connectionCreatedAt: null, inReplyTo: null, references: [],
            answeredMail: { from: 'ann@example.com', date, subject: 'Callback' } }).replaceAll("'", "''");
        const host = await seededHost(t, `
INSERT INTO approvals(id, job_id, kind, to_addr, subject, body, meta_json, created_at) VALUES
  (1, 'inbox-triage', 'email', 'ann@example.com', 'Re: Callback', 'We call you at ten.', '${meta('2026-12-01T09:30:00+01:00')}',
   strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-2 hours')),
  (2, 'inbox-triage', 'email', 'ann@example.com', 'Re: Callback', 'We call you at four.', '${meta('2026-12-01T14:05:00Z')}',
   strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 hours')),
  (3, 'inbox-triage', 'email', 'bob@example.com', 'Re: Lunch', 'Noon suits.', '{"connectionId":null,"inReplyTo":"<l@x>","references":[]}',
   strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-3 hours')),
  (4, 'inbox-triage', 'email', 'cy@example.com', 'Re: Undated', 'Noted.', '${meta(null)}',
   strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-4 hours')),
  (5, 'inbox-triage', 'email', 'dee@example.com', 'Re: Broken', 'Noted.', '{"answeredMail": {"date": "2026-12-01T09:30:00Z"',
   strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-5 hours'));
`);
        const card = await cardOn(t, host, { locale: 'en-GB', timeZone: 'Europe/Berlin' });
        await card.locator('.approval').nth(4).waitFor();
        const answered = await card.locator('.approval').evaluateAll((blocks) => blocks.map((node) => [
            node.querySelector('.approval-head .meta').textContent.split(' ')[0],
            [...node.querySelectorAll('p.meta')].map((line) => line.textContent).filter((text) => text.startsWith('In answer to'))]));
        assert.deepEqual(answered, [
            ['#5', []],
            ['#4', []],
            ['#3', []],
            ['#1', ['In answer to the mail of Tue 1 Dec, 09:30']],
            ['#2', ['In answer to the mail of Tue 1 Dec, 15:05']],
        ]);
        // Shown as text: the line sits right under the subject.
        const mine = block(card, 'Re: Callback').first();
        assert.equal(await mine.locator('.subject + p.meta').textContent(), 'In answer to the mail of Tue 1 Dec, 09:30');
    });

    test('two replies to mails of one sender, subject and Date show the first words of each', async (t) => {
        // Two callback requests sent by a web form in the same second, an undated mail whose words
        // are all it shows, and one whose words hold markup, shown as the text it is.
        const meta = (date, beginning) => JSON.stringify({ connectionId: null, connectionCreatedAt: null, inReplyTo: null,
            references: [], answeredMail: { from: 'form@example.com', date, subject: 'Callback', textDigest: null },
            answeredMailBeginning: beginning }).replaceAll("'", "''");
        const date = '2026-12-01T09:30:00+01:00';
        const markup = '<b>Call</b> me <img src="x.png">';
        const host = await seededHost(t, `
INSERT INTO approvals(id, job_id, kind, to_addr, subject, body, meta_json, created_at) VALUES
  (1, 'inbox-triage', 'email', 'form@example.com', 'Re: Callback', 'We call Ann.',
   '${meta(date, 'Please call Ann Berg back about the roof: the tiles came off…')}', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-4 hours')),
  (2, 'inbox-triage', 'email', 'form@example.com', 'Re: Callback', 'We call Tom.',
   '${meta(date, 'Please call Tom Lind back about the garden: 0987 654.')}', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-3 hours')),
  (3, 'inbox-triage', 'email', 'cy@example.com', 'Re: Undated', 'Noted.',
   '${meta(null, 'Could you send the plans again?')}', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-2 hours')),
  (4, 'inbox-triage', 'email', 'dee@example.com', 'Re: Markup', 'Noted.',
   '${meta(null, markup)}', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 hours'));
`);
        const card = await cardOn(t, host, { locale: 'en-GB', timeZone: 'Europe/Berlin' });
        await card.locator('.approval').nth(3).waitFor();
        const answered = await card.locator('.approval').evaluateAll((blocks) => blocks.map((node) => [
            node.querySelector('.approval-head .meta').textContent.split(' ')[0],
            node.querySelector('.subject + p.meta').textContent]));
        assert.deepEqual(answered, [
            ['#1', 'In answer to the mail of Tue 1 Dec, 09:30: “Please call Ann Berg back about the roof: the tiles came off…”'],
            ['#2', 'In answer to the mail of Tue 1 Dec, 09:30: “Please call Tom Lind back about the garden: 0987 654.”'],
            ['#3', 'In answer to the mail “Could you send the plans again?”'],
            ['#4', `In answer to the mail “${markup}”`],
        ]);
        // The words are text: no element was made of them.
        const marked = block(card, 'Re: Markup');
        assert.equal(await marked.locator('.subject + p.meta').evaluate((line) => line.childElementCount), 0);
        assert.equal(await marked.locator('b, img').count(), 0);
    });

    test('an action word in another letter case is refused before anything is decided', async (t) => {
        const host = await seededHost(t);
        const reply = await host.call('approvals_decide', { id: 1, action: 'Skip' });
        assert.equal(reply.ok, false);
        assert.match(reply.error, /^invalid args `action` for command `approvals_decide`: /);
        assert.equal((await stored(host, 1)).status, 'pending');

        const many = await host.call('approvals_approve_many', { ids: [3, 3] });
        const dry = 'This came from a dry run, so it cannot be sent.';
        assert.deepEqual(many.value, [[3, dry], [3, dry]]);
    });
});

// Six waiting replies, a minute apart, for the mailbox the test connects.
const SIX = `
WITH RECURSIVE n(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM n WHERE value < 6)
INSERT INTO approvals(id, job_id, kind, to_addr, subject, body, created_at)
SELECT value, 'inbox-triage', 'email', 'reader' || value || '@example.com', 'Reply ' || value, 'Thanks, noted.',
       strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || value || ' minutes')
FROM n;
`;

// In the page: every state of the card while it changes, as {progress, locked}: the "Sending n of
// m…" text shown (or null) and whether every control but the decided list's toggle is disabled.
function recordCardStates() {
    const card = [...document.querySelectorAll('.card')]
        .find((node) => node.querySelector('h2')?.textContent.startsWith('Waiting for your OK'));
    window.cardStates = [];
    const look = () => {
        const progress = [...card.querySelectorAll('button')].map((node) => node.textContent)
            .find((text) => /^Sending \d+ of \d+…$/.test(text)) ?? null;
        const controls = [...card.querySelectorAll('button, input, select, textarea')]
            .filter((node) => !/^(Recently decided|Hide decided)$/.test(node.textContent));
        window.cardStates.push({ progress, locked: controls.length > 0 && controls.every((node) => node.disabled) });
    };
    new MutationObserver(look).observe(card, { subtree: true, childList: true, characterData: true, attributes: true });
}

describe('approving several at once', () => {
    test('each approval that fails shows as its own line, in the order they were sent', async (t) => {
        const { host, card } = await openCard(t);
        await card.getByRole('button', { name: 'Select all' }).click();
        await card.getByRole('button', { name: 'Approve 2 selected' }).click();
        const refusal = 'No mailbox is connected yet. Add one under Your mail.';
        const lines = card.locator('p.error.pre');
        await lines.waitFor();
        assert.equal(await lines.textContent(), `#2: ${refusal}\n#1: ${refusal}`);
        assert.equal((await stored(host, 1)).status, 'pending');
        assert.equal((await stored(host, 2)).status, 'pending');
        // Done: the selection is cleared and the controls are back.
        const approve = card.getByRole('button', { name: 'Approve selected' });
        await approve.waitFor();
        assert.equal(await approve.isDisabled(), true);
        assert.equal(await card.getByRole('button', { name: 'Select all' }).isDisabled(), false);
        assert.equal(await card.locator('select').isDisabled(), false);
    });

    test('six are sent one after another through Dovecot and aiosmtpd, the card counting them', async (t) => {
        const { servers, host } = await hostSendingThroughMailServers(t);

        const card = await cardOn(t, host);
        const page = card.page();
        assert.ok(await waitUntil(async () => (await card.locator('.approval').count()) === 6));
        await page.evaluate(recordCardStates);

        await card.getByRole('button', { name: 'Select all' }).click();
        const started = Date.now();
        await card.getByRole('button', { name: 'Approve 6 selected' }).click();
        await card.getByText('Nothing is waiting.').waitFor({ timeout: 60000 });
        t.diagnostic(`six approvals: ${Date.now() - started} ms from the click until nothing waits`);

        const states = await page.evaluate(() => window.cardStates);
        const shown = states.map((state) => state.progress).filter((text, index, all) => text !== null && text !== all[index - 1]);
        assert.deepEqual(shown, [1, 2, 3, 4, 5, 6].map((n) => `Sending ${n} of 6…`));
        assert.deepEqual(states.filter((state) => state.progress !== null && !state.locked), [],
            'a control was enabled while the batch ran');
        assert.equal(await card.locator('p.error').count(), 0);

        const approvals = (await host.call('approvals_list', { status: null, job: null })).value;
        assert.deepEqual(approvals.map((approval) => [approval.id, approval.status, approval.decidedVia]).sort(),
            [1, 2, 3, 4, 5, 6].map((id) => [id, 'sent', 'app']));
        const received = await receivedMessageIds(servers);
        assert.equal(received.length, 6);
        assert.equal(new Set(received).size, 6);
        // Each copy is filed after its send is recorded, on its own.
        const filed = await waitUntil(async () => {
            const ids = await folderMessageIds(servers, 'Sent');
            return ids.length >= 6 ? ids : null;
        }, 30000);
        assert.deepEqual([...(filed ?? [])].sort(), [...received].sort());
    });
});

// Two pointer clicks `gapMs` apart at the middle of the first draft's `button`, with the page's
// clock held between them: the first decision is answered and drawn before the page's time moves
// on, whatever the real time the send takes. Returns the id of the first draft.
async function doubleClick(card, button, gapMs) {
    const page = card.page();
    await page.clock.pauseAt(Date.now() + 5000);
    const first = card.locator('.approval').first();
    const firstId = Number((await first.locator('.approval-head .meta').textContent()).match(/^#(\d+)/)[1]);
    const box = await first.getByRole('button', { name: button }).boundingBox();
    const at = [box.x + box.width / 2, box.y + box.height / 2];
    await page.mouse.click(...at);
    // The card drew the list without the first draft: the next one's button is under the pointer.
    assert.ok(await waitUntil(async () => (await card.locator('.approval-head .meta', { hasText: `#${firstId} ` }).count()) === 0
        && (await card.locator('button', { hasText: 'Sending…' }).count()) === 0, 30000));
    assert.equal(await page.evaluate(([x, y, label]) => [...document.querySelectorAll('.approval button')]
        .some((node) => node.textContent === label && !node.disabled && (() => {
            const rect = node.getBoundingClientRect();
            return x >= rect.left && x <= rect.right && y >= rect.top && y <= rect.bottom;
        })()), [...at, button]), true, `the next draft's "${button}" is under the pointer`);
    await page.clock.runFor(gapMs);
    await page.mouse.click(...at);
    return firstId;
}

describe('a double-click', () => {
    test('on "Approve and send" sends one mail, and the next draft stays waiting', async (t) => {
        const { servers, host } = await hostSendingThroughMailServers(t);
        const card = await cardOn(t, host, { clock: true });
        const page = card.page();
        assert.ok(await waitUntil(async () => (await card.locator('.approval').count()) === 6));

        const sent = await doubleClick(card, 'Approve and send', 150);
        // Whatever the second click started shows at once as "Sending…"; let time run on and wait
        // until nothing is on its way.
        const busy = await card.locator('button', { hasText: 'Sending…' }).count();
        await page.clock.resume();
        assert.ok(await waitUntil(async () => (await card.locator('button', { hasText: 'Sending…' }).count()) === 0, 30000));

        assert.equal((await receivedMessageIds(servers)).length, 1);
        const approvals = (await host.call('approvals_list', { status: null, job: null })).value;
        assert.deepEqual(approvals.filter((approval) => approval.status !== 'pending').map((approval) => [approval.id, approval.status]),
            [[sent, 'sent']]);
        assert.equal(approvals.filter((approval) => approval.status === 'pending').length, 5);
        assert.equal(busy, 0, 'the second click started a decision');
        assert.equal(await card.locator('p.ok').textContent(), `#${sent} was sent to reader${sent}@example.com.`);
    });

    test('on "Skip" skips one, and the next draft stays waiting', async (t) => {
        const host = await seededHost(t, SIX);
        const card = await cardOn(t, host, { clock: true });
        const page = card.page();
        assert.ok(await waitUntil(async () => (await card.locator('.approval').count()) === 6));

        const skipped = await doubleClick(card, 'Skip', 150);
        await page.clock.resume();
        assert.ok(await waitUntil(async () => (await card.locator('h2 .count').textContent()) === '5'
            && (await card.locator('button', { hasText: 'Sending…' }).count()) === 0));
        const approvals = (await host.call('approvals_list', { status: null, job: null })).value;
        assert.deepEqual(approvals.filter((approval) => approval.status !== 'pending').map((approval) => [approval.id, approval.status]),
            [[skipped, 'rejected']]);
    });
});

describe('approving one', () => {
    test('"Approve and send" sends it through Dovecot and aiosmtpd and says that it was sent', async (t) => {
        const { servers, host } = await hostSendingThroughMailServers(t);

        const card = await cardOn(t, host);
        assert.ok(await waitUntil(async () => (await card.locator('.approval').count()) === 6));
        await block(card, 'Reply 3').getByRole('button', { name: 'Approve and send' }).click();
        await card.locator('p.ok', { hasText: '#3 was sent to reader3@example.com.' }).waitFor({ timeout: 30000 });
        assert.equal(await block(card, 'Reply 3').count(), 0);
        assert.equal(await card.locator('.approval').count(), 5);
        assert.equal((await stored(host, 3)).status, 'sent');
        assert.equal((await receivedMessageIds(servers)).length, 1);
    });
});

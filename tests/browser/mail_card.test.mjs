// Mailboxes end to end: the page's "Your mail" card adds a mailbox of the preset "other" against a
// real Dovecot and a real aiosmtpd (the mail test servers program), lists it, tests it, and signs
// the same address in again with a new password under the same mailbox, keeping the emails waiting
// to go out from it; removing a mailbox says which of them go with it, and the approvals card says
// why they went. The password stays out of the data file.

import assert from 'node:assert/strict';
import { once } from 'node:events';
import { existsSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import { after, test } from 'node:test';

import { removeQuestion } from '../../ui/mail_card.js';
import { launchBrowser, startHost, waitUntil } from './host.mjs';
import { startMailServers } from './mail_servers.mjs';
import { afterFrames, boxInView, centreInView, middleInView, showAsTheWindow, topInView } from './window_view.mjs';

let servers;
let host;
let browser;
let page;

after(async () => {
    await page?.close();
    await browser?.close();
    await host?.stop();
    await servers?.stop();
});

// Opens the add form for "other" and fills it in for `peers`; both servers speak TLS on "localhost".
async function fillOtherMailbox(card, email, peers = servers) {
    await card.getByRole('button', { name: 'Add a mailbox' }).click();
    await card.getByRole('button', { name: 'Other (IMAP + SMTP)' }).click();
    await card.getByLabel('Your email address').fill(email);
    await card.getByLabel('App password').fill(peers.password);
    await card.getByPlaceholder('imap.example.com').fill('localhost');
    await card.locator('input.port').nth(0).fill(String(peers.imapPort));
    await card.getByPlaceholder('smtp.example.com').fill('localhost');
    await card.locator('input.port').nth(1).fill(String(peers.smtpPort));
}

test('a mailbox of the preset "other" is added through the card, listed, tested, and not added twice', async () => {
    servers = await startMailServers();
    host = await startHost({ testCa: servers.ca });
    browser = await launchBrowser();
    page = await browser.newPage();
    await page.goto(host.url);
    const card = page.locator('.card', { has: page.locator('h2', { hasText: /^Your mail$/ }) });

    await fillOtherMailbox(card, servers.user);
    await card.getByRole('button', { name: 'Connect' }).click();
    const connected = card.locator('p.ok');
    await connected.waitFor();
    assert.equal(await connected.textContent(),
        `${servers.user} is connected. Signed in. 0 messages in the inbox, sent mail goes to "Sent".`);
    await card.getByRole('button', { name: 'Done' }).click();

    const row = card.locator('.row', { has: page.locator('strong', { hasText: servers.user }) });
    await row.waitFor();
    assert.equal(await row.locator('span.meta').first().textContent(), 'localhost');
    const mailboxes = (await host.call('mail_list')).value;
    assert.deepEqual(mailboxes.map((m) => [m.email, m.preset, m.imapHost, m.smtpHost]),
        [[servers.user, 'other', 'localhost', 'localhost']]);

    await row.getByRole('button', { name: 'Test' }).click();
    await row.getByText('Signed in. 0 messages in the inbox, sent mail goes to "Sent".').waitFor();

    // The same address again signs in to the mailbox already connected: nothing is added, and the
    // line of its last test goes at once.
    await fillOtherMailbox(card, servers.user);
    await card.getByRole('button', { name: 'Connect' }).click();
    await card.locator('p.ok').waitFor();
    assert.equal(await card.locator('p.ok').textContent(),
        `${servers.user} is connected with the new password. Signed in. 0 messages in the inbox, sent mail goes to "Sent".`);
    assert.equal(await row.locator('span.meta').count(), 1);
    assert.deepEqual((await host.call('mail_list')).value, mailboxes);

    const stored = [host.dbPath, `${host.dbPath}-wal`].filter(existsSync);
    for (const file of stored)
        assert.equal((await readFile(file)).includes(servers.password), false, `${file} holds the password`);
    assert.deepEqual(page.errors.map(String), []);
});

// Runs `body` on a host (started with `hostOptions` besides the mail servers' trust anchors) and a
// page of its own, with the card "Your mail"; the page must throw nothing.
async function onOwnHost(body, hostOptions = {}) {
    servers ??= await startMailServers();
    const ownHost = await startHost({ testCa: servers.ca, ...hostOptions });
    browser ??= await launchBrowser();
    const ownPage = await browser.newPage();
    try {
        await ownPage.goto(ownHost.url);
        await body(ownHost, ownPage, ownPage.locator('.card', { has: ownPage.locator('h2', { hasText: /^Your mail$/ }) }));
        assert.deepEqual(ownPage.errors.map(String), []);
    } finally {
        await ownPage.close();
        await ownHost.stop();
    }
}

test('the "other" form: labelled port and security, the usual ports follow the security, Enter connects, Escape closes', async () => {
    await onOwnHost(async (ownHost, ownPage, card) => {
        const addButton = card.getByRole('button', { name: 'Add a mailbox' });
        const hasFocus = (locator) => waitUntil(() => locator.evaluate((node) => node === document.activeElement));

        // Escape on the choice and on a preset's panel leaves the form and gives the focus back.
        for (const preset of [null, 'Other (IMAP + SMTP)']) {
            await addButton.click();
            if (preset !== null)
                await card.getByRole('button', { name: preset }).click();
            await ownPage.keyboard.press('Escape');
            await addButton.waitFor();
            await hasFocus(addButton);
        }

        await addButton.click();
        await card.getByRole('button', { name: 'Other (IMAP + SMTP)' }).click();
        for (const [server, usual] of [['Incoming (IMAP)', ['993', '143']], ['Outgoing (SMTP)', ['465', '587']]]) {
            const port = card.getByLabel(`${server} port`);
            const security = card.getByLabel(`${server} security`);
            assert.equal(await port.inputValue(), usual[0]);
            await security.selectOption('starttls');
            assert.equal(await port.inputValue(), usual[1], `${server}: STARTTLS takes its usual port`);
            await security.selectOption('tls');
            assert.equal(await port.inputValue(), usual[0], `${server}: TLS takes its usual port back`);
            await port.fill('2525');
            await security.selectOption('starttls');
            assert.equal(await port.inputValue(), '2525', `${server}: a port of its own stays`);
            await security.selectOption('tls');
        }

        await card.getByLabel('Your email address').fill(servers.user);
        const password = card.getByLabel('App password');
        // Enter with a required field empty sends nothing.
        await password.press('Enter');
        assert.equal(await card.getByRole('button', { name: 'Signing in…' }).count(), 0);
        await card.getByPlaceholder('imap.example.com').fill('localhost');
        await card.getByLabel('Incoming (IMAP) port').fill(String(servers.imapPort));
        await card.getByPlaceholder('smtp.example.com').fill('localhost');
        await card.getByLabel('Outgoing (SMTP) port').fill(String(servers.smtpPort));
        await password.fill(servers.password);
        await password.press('Enter');
        await card.locator('p.ok', { hasText: `${servers.user} is connected.` }).waitFor();
        await ownPage.keyboard.press('Escape');
        await addButton.waitFor();
        await hasFocus(addButton);
        await card.locator('.row strong', { hasText: servers.user }).waitFor();
        assert.equal((await ownHost.call('mail_list')).value.length, 1);
    });
});

// A port on 127.0.0.1 that nothing listens on: taken, noted, closed.
async function closedPort() {
    const server = createServer();
    server.listen(0, '127.0.0.1');
    await once(server, 'listening');
    const { port } = server.address();
    server.close();
    await once(server, 'close');
    return port;
}

test('a wrong SMTP port after a good IMAP sign-in names the SMTP server and marks its field until the next try', async () => {
    await onOwnHost(async (ownHost, ownPage, card) => {
        const nowhere = await closedPort();
        await fillOtherMailbox(card, servers.user);
        const smtpPort = card.getByLabel('Outgoing (SMTP) port');
        await smtpPort.fill(String(nowhere));
        await card.getByRole('button', { name: 'Connect' }).click();

        const refused = card.locator('p.error');
        await refused.waitFor();
        assert.match(await refused.textContent(), new RegExp(
            `^Could not reach the mail server \\(SMTP server localhost:${nowhere}: Connection error: [^)]+\\)\\. `
            + 'Check the server name and your internet connection\\.$'));
        const marked = async () => Promise.all([
            card.locator('label.field.invalid').allTextContents(),
            card.locator('input[aria-invalid="true"]').evaluateAll((inputs) => inputs.map((input) => input.value)),
        ]);
        assert.deepEqual(await marked(), [['Outgoing (SMTP)TLSSTARTTLSNone (this computer only)'], ['localhost', String(nowhere)]]);
        assert.equal(await card.locator('label.field.invalid input').first().evaluate(
            (input) => getComputedStyle(input).borderColor), 'rgb(179, 38, 30)');
        assert.deepEqual((await ownHost.call('mail_list')).value, []);

        // The right port: the mailbox is added and the mark is gone.
        await smtpPort.fill(String(servers.smtpPort));
        await card.getByRole('button', { name: 'Connect' }).click();
        await card.locator('p.ok', { hasText: `${servers.user} is connected.` }).waitFor();
        assert.equal((await ownHost.call('mail_list')).value.length, 1);
    });
});

test('a Sent folder under the server\'s "INBOX." prefix and with accents is shown as the person knows it', async () => {
    const ownServers = await startMailServers([], { inboxNamespace: true });
    const ownHost = await startHost({ testCa: ownServers.ca });
    browser ??= await launchBrowser();
    const ownPage = await browser.newPage();
    try {
        await ownPage.goto(ownHost.url);
        const card = ownPage.locator('.card', { has: ownPage.locator('h2', { hasText: /^Your mail$/ }) });
        await fillOtherMailbox(card, ownServers.user, ownServers);
        await card.getByRole('button', { name: 'Connect' }).click();
        const connected = card.locator('p.ok');
        await connected.waitFor();
        assert.equal(await connected.textContent(),
            `${ownServers.user} is connected. Signed in. 0 messages in the inbox, sent mail goes to "Éléments envoyés".`);
        // The report keeps the server's own spelling for everything that talks to the server.
        const mailbox = (await ownHost.call('mail_list')).value[0];
        const tested = (await ownHost.call('mail_test', { id: mailbox.id })).value;
        assert.equal(tested.sentFolder, 'INBOX.&AMk-l&AOk-ments envoy&AOk-s');
        assert.equal(tested.sentFolderLabel, 'Éléments envoyés');
        assert.deepEqual(ownPage.errors.map(String), []);
    } finally {
        await ownPage.close();
        await ownHost.stop();
        await ownServers.stop();
    }
});

// A mailbox connected as connection 1 on `peers` (its password not stored yet) and, written for
// it, two emails waiting for an answer and a dry run's draft.
function seedWithWaitingEmails(peers) {
    const server = (port) => ({ host: 'localhost', port, security: 'tls' });
    const config = JSON.stringify({ preset: 'other', email: peers.user, username: peers.user, displayName: null,
        imap: server(peers.imapPort), smtp: server(peers.smtpPort), auth: 'password' });
    const meta = JSON.stringify({ connectionId: 1, connectionCreatedAt: '2026-12-01T09:00:00.000Z', inReplyTo: null, references: [] });
    return `
INSERT INTO connections(id, kind, name, config_json, created_at)
  VALUES (1, 'mail', '${peers.user}', '${config}', '2026-12-01T09:00:00.000Z');
INSERT INTO approvals(id, job_id, kind, to_addr, subject, body, meta_json, dry_run) VALUES
  (1, 'inbox-triage', 'email', 'ann@example.com', 'Re: Lunch', 'See you at noon.', '${meta}', 0),
  (2, 'inbox-triage', 'email', 'bob@example.com', 'Re: Invoice', 'Paid today.', '${meta}', 0),
  (3, 'inbox-triage', 'email', 'cy@example.com', 'Dry draft', 'Only a rehearsal.', '${meta}', 1);
`;
}

const waitingIds = async (onHost) => (await onHost.call('approvals_list', { status: 'pending', job: null })).value
    .map((approval) => approval.id);

test('a new password for a connected mailbox signs in to its stored servers and keeps the emails waiting for it', async () => {
    servers ??= await startMailServers();
    const ownHost = await startHost({ testCa: servers.ca, seedSql: seedWithWaitingEmails(servers) });
    browser ??= await launchBrowser();
    const ownPage = await browser.newPage();
    try {
        // The password goes in once; from here on one is stored, as for any mailbox in use.
        const first = await ownHost.call('mail_add', { mailbox: { preset: 'other', email: servers.user,
            password: servers.password, imap: null, smtp: null } });
        assert.equal(first.ok, true, first.error);
        await ownPage.goto(ownHost.url);
        const card = ownPage.locator('.card', { has: ownPage.locator('h2', { hasText: /^Your mail$/ }) });
        const row = card.locator('.row', { has: ownPage.locator('strong', { hasText: servers.user }) });
        await row.getByRole('button', { name: 'Test' }).click();
        await row.getByText('Signed in. 0 messages in the inbox, sent mail goes to "Sent".').waitFor();

        // Only the address and a password: the server fields stay empty, as the stored ones are used.
        await card.getByRole('button', { name: 'Add a mailbox' }).click();
        await card.getByRole('button', { name: 'Other (IMAP + SMTP)' }).click();
        await card.getByLabel('Your email address').fill(servers.user.toUpperCase());
        await card.getByLabel('App password').fill('not-the-password');
        await card.getByRole('button', { name: 'Connect' }).click();
        const refused = card.locator('p.error');
        await refused.waitFor();
        assert.equal(await refused.textContent(), 'The mail server refused the sign-in. Check the address and the app '
            + `password. (IMAP server localhost:${servers.imapPort}: Authentication failed.)`);
        // Nothing changed: the stored password still signs in.
        assert.equal((await ownHost.call('mail_test', { id: 1 })).ok, true);
        assert.equal(await row.locator('span.meta').count(), 2);

        await card.getByLabel('App password').fill(servers.password);
        await card.getByRole('button', { name: 'Connect' }).click();
        await card.locator('p.ok').waitFor();
        assert.equal(await card.locator('p.ok').textContent(), `${servers.user.toUpperCase()} is connected with the new `
            + 'password. Signed in. 0 messages in the inbox, sent mail goes to "Sent".');
        // The line of the test before goes at once, before Done.
        assert.deepEqual(await row.locator('span.meta').allTextContents(), ['localhost']);
        assert.deepEqual((await ownHost.call('mail_list')).value.map((m) => [m.id, m.email]), [[1, servers.user]]);
        assert.deepEqual(await waitingIds(ownHost), [3, 2, 1]);
        assert.equal((await ownHost.call('approvals_waiting_for_mailbox', { id: 1 })).value, 2);
        assert.deepEqual(ownPage.errors.map(String), []);
    } finally {
        await ownPage.close();
        await ownHost.stop();
    }
});

test('removing a mailbox says how many waiting emails it withdraws, and the decided list says why they went', async () => {
    servers ??= await startMailServers();
    const ownHost = await startHost({ seedSql: seedWithWaitingEmails(servers) });
    browser ??= await launchBrowser();
    const ownPage = await browser.newPage();
    try {
        await ownPage.goto(ownHost.url);
        const card = ownPage.locator('.card', { has: ownPage.locator('h2', { hasText: /^Your mail$/ }) });
        const row = card.locator('.row', { has: ownPage.locator('strong', { hasText: servers.user }) });
        const asked = [];
        ownPage.on('dialog', (dialog) => {
            asked.push(dialog.message());
            // The first time the person thinks better of it.
            if (asked.length === 1)
                dialog.dismiss();
            else
                dialog.accept();
        });
        await row.getByRole('button', { name: 'Remove' }).click();
        await waitUntil(() => asked.length === 1);
        assert.equal(asked[0], `Disconnect ${servers.user}? Welkinor forgets its app password. Your mail itself is not touched.`
            + '\n\n2 emails written for this mailbox are waiting for your OK. They are withdrawn; new replies to the same mail '
            + 'never go out without your OK (payment reminders are written again at the next chasing run).'
            + '\n\nOnly changing the app password? Then keep the mailbox and add the address again with the new password.');
        assert.deepEqual(await waitingIds(ownHost), [3, 2, 1]);

        await row.getByRole('button', { name: 'Remove' }).click();
        await row.waitFor({ state: 'detached' });
        assert.equal(asked.length, 2);
        assert.deepEqual(await waitingIds(ownHost), []);

        const approvals = ownPage.locator('.card', { has: ownPage.getByRole('heading', { name: /^Waiting for your OK/ }) });
        await approvals.locator('.approval').first().waitFor({ state: 'detached' });
        await approvals.getByRole('button', { name: 'Recently decided' }).click();
        const decided = approvals.locator('tr');
        await decided.first().waitFor();
        const rows = await decided.evaluateAll((trs) => trs.map((tr) => [...tr.children].slice(1).map((td) => td.textContent)));
        const reason = 'The mailbox it was written for was removed.';
        assert.deepEqual(rows, [
            ['Withdrawn', `Inbox triage: Dry draft${reason}`],
            ['Withdrawn', `Inbox triage: Re: Invoice${reason}`],
            ['Withdrawn', `Inbox triage: Re: Lunch${reason}`],
        ]);
        assert.deepEqual(ownPage.errors.map(String), []);
    } finally {
        await ownPage.close();
        await ownHost.stop();
    }
});

test('the card of a removed mailbox stays where it was on screen while the page redraws, and the next click lands', async () => {
    servers ??= await startMailServers();
    await onOwnHost(async (ownHost, ownPage, card) => {
        await showAsTheWindow(ownPage);
        const approvals = ownPage.locator('.card', { has: ownPage.getByRole('heading', { name: /^Waiting for your OK/ }) });
        const row = card.locator('.row', { has: ownPage.locator('strong', { hasText: servers.user }) });
        // Everything above the card drawn: its place is where the person finds it.
        await ownPage.getByText('Data folder:').waitFor();
        await approvals.locator('.approval').nth(2).waitFor();
        await ownPage.locator('.job').nth(2).waitFor();
        await row.waitFor();

        await centreInView(card);
        const before = await topInView(card);
        const asked = [];
        ownPage.on('dialog', (dialog) => {
            asked.push(dialog.message());
            dialog.accept();
        });
        await row.getByRole('button', { name: 'Remove' }).click();
        await row.waitFor({ state: 'detached' });
        // The withdrawn drafts leave the card above at its next read.
        await approvals.getByText('Nothing is waiting.', { exact: false }).waitFor();
        assert.deepEqual(asked, [removeQuestion(servers.user, 2, null)]);

        const after = await topInView(card);
        assert.ok(Math.abs(after - before) <= 2, `the card's top moved from ${before} to ${after}`);
        const add = card.getByRole('button', { name: 'Add a mailbox' });
        const { x, y, landsOnIt } = await middleInView(add);
        assert.equal(landsOnIt, true, `a click at (${x}, ${y}) misses "Add a mailbox"`);
        await ownPage.mouse.click(x, y);
        await card.getByRole('button', { name: 'Other (IMAP + SMTP)' }).waitFor();
    }, { seedSql: seedWithWaitingEmails(servers) });
});

// Where the person may have scrolled the long "other" form before pressing Connect: the scroll
// that puts it there, from the boxes of the form's panel and of Connect as they are and the
// view's height. `cardStays`: the answer shows without scrolling, so the card keeps its place.
const CONNECT_PLACES = [
    // The answer begins where the form began, above the view, while what follows it shows.
    { name: 'the form begins just above the view', scrollBy: (form) => form.top + 60, cardStays: false },
    { name: 'Connect at the bottom of the view', scrollBy: (form, connect, height) => connect.bottom - (height - 10), cardStays: true },
    { name: 'Connect at the top of the view', scrollBy: (form, connect) => connect.top - 10, cardStays: false },
];

test('after Connect the line saying the mailbox is connected is in view, and stays there', async () => {
    await onOwnHost(async (ownHost, ownPage, card) => {
        await showAsTheWindow(ownPage);
        // Everything above the card drawn: its place is where the person finds it.
        await ownPage.getByText('Data folder:').waitFor();
        await ownPage.getByText('Nothing is waiting.', { exact: false }).waitFor();
        await ownPage.locator('.job').nth(2).waitFor();
        for (const place of CONNECT_PLACES) {
            await fillOtherMailbox(card, servers.user);
            const connect = card.getByRole('button', { name: 'Connect' });
            const box = (locator) => locator.evaluate((node) => node.getBoundingClientRect().toJSON());
            const by = place.scrollBy(await box(card.locator('.setup')), await box(connect), await ownPage.evaluate(() => innerHeight));
            await ownPage.evaluate((y) => window.scrollBy(0, y), by);
            const cardBefore = await topInView(card);
            await connect.click();
            const connected = card.locator('p.ok');
            await connected.waitFor();
            await afterFrames(ownPage);

            const line = await boxInView(connected);
            assert.equal(line.inside, true, `${place.name}: the connected line lies at ${line.top}..${line.bottom}`);
            const done = await boxInView(card.getByRole('button', { name: 'Done' }));
            assert.equal(done.inside, true, `${place.name}: Done lies at ${done.top}..${done.bottom}`);
            if (place.cardStays)
                assert.ok(Math.abs(await topInView(card) - cardBefore) <= 1, `${place.name}: the card moved`);
            // Nothing pulls it away again.
            await afterFrames(ownPage);
            assert.deepEqual(await boxInView(connected), line, `${place.name}: the connected line moved afterwards`);
            await card.getByRole('button', { name: 'Done' }).click();
            await card.getByRole('button', { name: 'Add a mailbox' }).waitFor();
        }
    });
});

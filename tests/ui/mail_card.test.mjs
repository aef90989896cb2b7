// The main page's "Your mail" card against the stand-in document and a scripted bridge: the
// report sentence, the list with Test and Remove, and the add form per kind of preset.

import { test, describe, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mainPage, settle } from './page_fakes.mjs';
import { OPEN_LINK } from '../../ui/bridge.js';
import { mailReportText } from '../../ui/mail_report.js';
import { failedMailServer } from '../../ui/mail_add_form.js';

const NOTE = 'Microsoft accepts only Sign in with Microsoft for these mailboxes, and this copy of Welkinor has no client id for it: set ms.client_id to the client id registered with Microsoft.';
const PRESETS = [
    { id: 'gmail', name: 'Gmail', available: true, note: null, imap: ['imap.gmail.com', 993, 'tls'], smtp: ['smtp.gmail.com', 465, 'tls'],
        helpUrl: 'https://support.example/gmail', steps: ['Turn on 2-Step Verification.', 'Create the password.'], signIn: null },
    { id: 'outlook', name: 'Outlook / Hotmail / Microsoft 365', available: false, note: NOTE, imap: ['outlook.example', 993, 'tls'],
        smtp: null, helpUrl: 'https://support.example/outlook', steps: ['Press Sign in with Microsoft.'], signIn: 'microsoft' },
    { id: 'other', name: 'Other (IMAP + SMTP)', available: true, note: null, imap: null, smtp: null, helpUrl: null,
        steps: ['Find your settings.'], signIn: null },
];
const MAILBOXES = [
    { id: 3, email: 'ann@example.org', preset: 'gmail', imapHost: 'imap.gmail.com', smtpHost: 'smtp.gmail.com' },
    { id: 5, email: 'bob@example.org', preset: 'other', imapHost: 'mail.example.org', smtpHost: 'mail.example.org' },
];

async function mailPage(mailboxes = MAILBOXES) {
    const page = await mainPage();
    page.bridge.call('mail_presets').reply.resolve(PRESETS);
    await settle();
    page.bridge.last('mail_list').reply.resolve(mailboxes);
    await settle();
    return { ...page, mail: () => page.card('Your mail') };
}

async function answer(page, cmd, value) {
    page.bridge.last(cmd).reply.resolve(value);
    await settle();
}
async function refuse(page, cmd, text) {
    page.bridge.last(cmd).reply.reject(text);
    await settle();
}

const buttons = (node) => node.findAll((e) => e.tagName === 'BUTTON').map((b) => b.textContent);
const inputs = (node) => node.findAll((e) => e.tagName === 'INPUT');
const rowOf = (card, email) => card.find((e) => e.className === 'row' && e.children[0]?.textContent === email);

// Adds `email` as a Gmail mailbox through the form, the core answering `reply`.
async function connectGmail(page, card, email, reply) {
    card.byText('BUTTON', 'Add a mailbox').click();
    card.byText('BUTTON', 'Gmail').click();
    const [address, password] = inputs(card);
    address.typeText(email);
    password.typeText('new password');
    card.byText('BUTTON', 'Connect').click();
    await answer(page, 'mail_add', reply);
}

afterEach(() => {
    delete globalThis.confirm;
});

describe('mail report sentence', () => {
    test('count, Sent folder and moving', () => {
        const cases = [
            [{ inboxMessages: 1, sentFolder: 'Sent', canMove: true },
                'Signed in. 1 message in the inbox, sent mail goes to "Sent".'],
            [{ inboxMessages: 0, sentFolder: null, canMove: false },
                'Signed in. 0 messages in the inbox, no Sent folder found (Welkinor will make one). This server cannot move mail, so tidying is off.'],
            // The label, decoded and without the namespace's prefix, is what the person reads.
            [{ inboxMessages: 3, sentFolder: 'INBOX.&AMk-l&AOk-ments envoy&AOk-s', sentFolderLabel: 'Éléments envoyés', canMove: true },
                'Signed in. 3 messages in the inbox, sent mail goes to "Éléments envoyés".'],
            [{ inboxMessages: 12, sentFolder: '[Gmail]/Sent Mail', canMove: false },
                'Signed in. 12 messages in the inbox, sent mail goes to "[Gmail]/Sent Mail". This server cannot move mail, so tidying is off.'],
        ];
        for (const [report, text] of cases)
            assert.equal(mailReportText(report), text);
    });
});

describe('"Your mail" card', () => {
    test('a core without mail_presets gets no card; another failure draws it with an empty choice', async () => {
        const missing = await mainPage();
        await refuse(missing, 'mail_presets', 'Command mail_presets not found');
        assert.equal(missing.card('Your mail'), undefined);
        assert.equal(missing.bridge.count('mail_list'), 0);

        const page = await mainPage();
        await refuse(page, 'mail_presets', 'database is locked');
        await answer(page, 'mail_list', []);
        const card = page.card('Your mail');
        card.byText('BUTTON', 'Add a mailbox').click();
        assert.deepEqual(buttons(card), ['Cancel']);
        assert.equal(card.byClass('error'), undefined);
    });

    test('each mailbox is tested on its own and shows the report or the error', async () => {
        const page = await mailPage();
        const card = page.mail();
        assert.equal(rowOf(card, 'ann@example.org').children[1].textContent, 'imap.gmail.com');
        rowOf(card, 'ann@example.org').byText('BUTTON', 'Test').click();
        assert.deepEqual(page.bridge.last('mail_test').args, { id: 3 });
        assert.equal(rowOf(card, 'ann@example.org').children[4].textContent, 'Checking…');
        await answer(page, 'mail_test', { inboxMessages: 1, sentFolder: null, canMove: true });
        assert.equal(rowOf(card, 'ann@example.org').children[4].textContent,
            'Signed in. 1 message in the inbox, no Sent folder found (Welkinor will make one).');

        rowOf(card, 'bob@example.org').byText('BUTTON', 'Test').click();
        await refuse(page, 'mail_test', 'The mail server said: no');
        assert.equal(rowOf(card, 'bob@example.org').children[4].textContent, 'The mail server said: no');
        // The other mailbox keeps its own status, also after the list is read again.
        assert.match(rowOf(card, 'ann@example.org').textContent, /Signed in\. 1 message/);
    });

    test('Remove asks first, then deletes and reads the list again; a failure stays in the error line', async () => {
        const page = await mailPage();
        const card = page.mail();
        const asked = [];
        globalThis.confirm = (text) => {
            asked.push(text);
            return false;
        };
        rowOf(card, 'bob@example.org').byText('BUTTON', 'Remove').click();
        assert.deepEqual(page.bridge.last('approvals_waiting_for_mailbox').args, { id: 5 });
        await answer(page, 'approvals_waiting_for_mailbox', 0);
        assert.deepEqual(asked, ['Disconnect bob@example.org? Welkinor forgets its app password. Your mail itself is not touched.']);
        assert.equal(page.bridge.count('delete_connection'), 0);

        globalThis.confirm = () => true;
        rowOf(card, 'bob@example.org').byText('BUTTON', 'Remove').click();
        await answer(page, 'approvals_waiting_for_mailbox', 0);
        assert.deepEqual(page.bridge.last('delete_connection').args, { id: 5 });
        await answer(page, 'delete_connection', null);
        assert.equal(page.bridge.count('mail_list'), 2);
        await answer(page, 'mail_list', [MAILBOXES[0]]);
        assert.equal(rowOf(card, 'bob@example.org'), undefined);

        rowOf(card, 'ann@example.org').byText('BUTTON', 'Remove').click();
        await answer(page, 'approvals_waiting_for_mailbox', 0);
        await refuse(page, 'delete_connection', 'database is locked');
        assert.equal(card.byClass('error').textContent, 'database is locked');
    });

    test('Remove says how many waiting emails go with the mailbox, and asks nothing when that cannot be read', async () => {
        const page = await mailPage([...MAILBOXES,
            { id: 7, email: 'cy@example.com', preset: 'outlook', imapHost: 'outlook.example', smtpHost: 'outlook.example' }]);
        const card = page.mail();
        const asked = [];
        globalThis.confirm = (text) => {
            asked.push(text);
            return false;
        };
        for (const [email, waiting] of [['ann@example.org', 1], ['bob@example.org', 3], ['cy@example.com', 2]]) {
            rowOf(card, email).byText('BUTTON', 'Remove').click();
            await answer(page, 'approvals_waiting_for_mailbox', waiting);
        }
        assert.deepEqual(asked, [
            'Disconnect ann@example.org? Welkinor forgets its app password. Your mail itself is not touched.\n\n'
                + '1 email written for this mailbox is waiting for your OK. It is withdrawn; a new reply to the same mail never '
                + 'goes out without your OK (a payment reminder is written again at the next chasing run).\n\n'
                + 'Only changing the app password? Then keep the mailbox and add the address again with the new password.',
            'Disconnect bob@example.org? Welkinor forgets its app password. Your mail itself is not touched.\n\n'
                + '3 emails written for this mailbox are waiting for your OK. They are withdrawn; new replies to the same mail '
                + 'never go out without your OK (payment reminders are written again at the next chasing run).\n\n'
                + 'Only changing the app password? Then keep the mailbox and add the address again with the new password.',
            'Disconnect cy@example.com? Welkinor forgets its app password. Your mail itself is not touched.\n\n'
                + '2 emails written for this mailbox are waiting for your OK. They are withdrawn; new replies to the same mail '
                + 'never go out without your OK (payment reminders are written again at the next chasing run).\n\n'
                + 'Only renewing the Microsoft sign-in? Then keep the mailbox and sign in with Microsoft again.',
        ]);
        assert.equal(page.bridge.count('delete_connection'), 0);

        rowOf(card, 'bob@example.org').byText('BUTTON', 'Remove').click();
        await refuse(page, 'approvals_waiting_for_mailbox', 'database is locked');
        assert.equal(asked.length, 3);
        assert.equal(card.byClass('error').textContent, 'database is locked');
        assert.equal(page.bridge.count('delete_connection'), 0);
    });

    test('a status line goes with its mailbox: not shown under the next one to take its id', async () => {
        const page = await mailPage();
        const card = page.mail();
        const carol = { id: 5, email: 'carol@example.org', preset: 'other', imapHost: 'mail.example.org', smtpHost: 'mail.example.org' };
        rowOf(card, 'bob@example.org').byText('BUTTON', 'Test').click();
        await refuse(page, 'mail_test', 'The mail server said: no');
        assert.equal(rowOf(card, 'bob@example.org').children[4].textContent, 'The mail server said: no');

        // Removed here: the line goes with it, and carol, who took bob's id, shows none.
        globalThis.confirm = () => true;
        rowOf(card, 'bob@example.org').byText('BUTTON', 'Remove').click();
        await answer(page, 'approvals_waiting_for_mailbox', 0);
        await answer(page, 'delete_connection', null);
        await answer(page, 'mail_list', [MAILBOXES[0], carol]);
        assert.equal(rowOf(card, 'carol@example.org').children.length, 4);

        // Removed while its test is still under way: the late answer shows under nobody.
        rowOf(card, 'carol@example.org').byText('BUTTON', 'Test').click();
        const late = page.bridge.last('mail_test');
        rowOf(card, 'carol@example.org').byText('BUTTON', 'Remove').click();
        await answer(page, 'approvals_waiting_for_mailbox', 0);
        await answer(page, 'delete_connection', null);
        await answer(page, 'mail_list', [MAILBOXES[0], { ...carol, email: 'dan@example.org' }]);
        assert.equal(rowOf(card, 'dan@example.org').children.length, 4);
        late.reply.reject('The mail server said: no');
        await settle();
        assert.equal(rowOf(card, 'dan@example.org').children.length, 4);

        // Removed and replaced elsewhere: the next reading of the list lists another address under the id.
        rowOf(card, 'dan@example.org').byText('BUTTON', 'Test').click();
        await refuse(page, 'mail_test', 'The mail server said: no');
        await connectGmail(page, card, 'eve@example.org', { id: 9, report: { inboxMessages: 0, sentFolder: 'Sent', canMove: true } });
        card.byText('BUTTON', 'Done').click();
        await answer(page, 'mail_list', [MAILBOXES[0], { ...carol, email: 'fay@example.org' }]);
        assert.equal(rowOf(card, 'fay@example.org').children.length, 4);
    });

    test('a mailbox connected again with a new password drops its old line at once and says so', async () => {
        const page = await mailPage();
        const card = page.mail();
        rowOf(card, 'ann@example.org').byText('BUTTON', 'Test').click();
        await refuse(page, 'mail_test', 'The mail server refused the sign-in. Check the address and the app password. (no)');
        rowOf(card, 'bob@example.org').byText('BUTTON', 'Test').click();
        await refuse(page, 'mail_test', 'The mail server said: no');

        await connectGmail(page, card, 'ann@example.org',
            { id: 3, report: { inboxMessages: 2, sentFolder: 'Sent', canMove: true }, reconnected: true });
        assert.equal(card.byClass('ok').textContent,
            'ann@example.org is connected with the new password. Signed in. 2 messages in the inbox, sent mail goes to "Sent".');
        assert.equal(rowOf(card, 'ann@example.org').children.length, 4);
        assert.equal(rowOf(card, 'bob@example.org').children[4].textContent, 'The mail server said: no');
    });

    test('the choice: one button per preset, an unavailable one disabled with its note', async () => {
        const page = await mailPage([]);
        const card = page.mail();
        card.byText('BUTTON', 'Add a mailbox').click();
        assert.deepEqual(buttons(card), ['Gmail', 'Outlook / Hotmail / Microsoft 365', 'Other (IMAP + SMTP)', 'Cancel']);
        const outlook = card.byText('BUTTON', 'Outlook / Hotmail / Microsoft 365');
        assert.equal(outlook.disabled, true);
        assert.equal(outlook.title, NOTE);
        assert.ok(card.find((e) => e.className === 'meta' && e.textContent === `Outlook / Hotmail / Microsoft 365: ${NOTE}`));
        card.byText('BUTTON', 'Cancel').click();
        assert.deepEqual(buttons(card), ['Add a mailbox']);
    });

    test('a preset with its own servers: steps, help link, and mail_add without servers', async () => {
        const page = await mailPage([]);
        const card = page.mail();
        card.byText('BUTTON', 'Add a mailbox').click();
        card.byText('BUTTON', 'Gmail').click();
        assert.deepEqual(card.find((e) => e.className === 'steps').children.map((li) => li.textContent), PRESETS[0].steps);
        card.byText('A', "Gmail's own help page").click();
        assert.deepEqual(page.bridge.last(OPEN_LINK).args, { url: 'https://support.example/gmail' });

        const [email, password, name] = inputs(card);
        assert.equal(page.doc.activeElement, email);
        assert.equal(password.type, 'password');
        const connect = card.byText('BUTTON', 'Connect');
        assert.equal(connect.disabled, true);
        email.typeText(' ann@example.org ');
        password.typeText('   ');
        assert.equal(connect.disabled, true);
        password.typeText('abcd efgh');
        assert.equal(connect.disabled, false);
        name.typeText('  ');
        connect.click();
        assert.equal(card.byText('BUTTON', 'Signing in…').disabled, true);
        assert.deepEqual(page.bridge.last('mail_add').args, { mailbox: {
            preset: 'gmail', email: ' ann@example.org ', password: 'abcd efgh', displayName: null, username: null, imap: null, smtp: null,
        } });

        await refuse(page, 'mail_add', 'Paste the app password first.');
        assert.equal(card.byClass('error').textContent, 'Paste the app password first.');
        assert.equal(password.value, 'abcd efgh');

        card.byText('BUTTON', 'Connect').click();
        assert.equal(card.byClass('error'), undefined);
        await answer(page, 'mail_add', { id: 9, report: { inboxMessages: 2, sentFolder: 'Sent', canMove: true } });
        assert.equal(password.value, '');
        assert.equal(card.byClass('ok').textContent,
            'ann@example.org is connected. Signed in. 2 messages in the inbox, sent mail goes to "Sent".');
        card.byText('BUTTON', 'Done').click();
        assert.deepEqual(buttons(card), ['Add a mailbox']);
        assert.equal(page.bridge.count('mail_list'), 2);
    });

    test('"other": server blocks with their defaults, sign-in name, and Back keeps what was typed', async () => {
        const page = await mailPage([]);
        const card = page.mail();
        card.byText('BUTTON', 'Add a mailbox').click();
        card.byText('BUTTON', 'Other (IMAP + SMTP)').click();
        assert.equal(card.find((e) => e.tagName === 'A'), undefined);
        const [email, password, name, username, imapHost, imapPort, smtpHost, smtpPort] = inputs(card);
        const [imapSecurity, smtpSecurity] = card.findAll((e) => e.tagName === 'SELECT');
        assert.deepEqual([imapHost.value, imapPort.value, imapSecurity.value], ['', '993', 'tls']);
        assert.deepEqual([smtpHost.value, smtpPort.value, smtpSecurity.value], ['', '465', 'tls']);
        assert.deepEqual(imapSecurity.children.map((o) => [o.value, o.textContent]),
            [['tls', 'TLS'], ['starttls', 'STARTTLS'], ['plain', 'None (this computer only)']]);

        email.typeText('me@example.org');
        password.typeText('secret');
        name.typeText('Me Example');
        card.byText('BUTTON', 'Back').click();
        card.byText('BUTTON', 'Other (IMAP + SMTP)').click();
        assert.equal(inputs(card)[0].value, 'me@example.org');

        imapHost.value = 'localhost';
        imapPort.value = '1143';
        imapSecurity.value = 'plain';
        smtpHost.value = 'mail.example.org';
        smtpSecurity.value = 'starttls';
        card.byText('BUTTON', 'Connect').click();
        assert.deepEqual(page.bridge.last('mail_add').args.mailbox, {
            preset: 'other', email: 'me@example.org', password: 'secret', displayName: 'Me Example', username: null,
            imap: { host: 'localhost', port: 1143, security: 'plain' },
            smtp: { host: 'mail.example.org', port: 465, security: 'starttls' },
        });
        await refuse(page, 'mail_add', 'Fill in the SMTP server.');
        username.typeText('me');
        card.byText('BUTTON', 'Connect').click();
        assert.equal(page.bridge.last('mail_add').args.mailbox.username, 'me');
    });
});

describe('the server a failed mailbox test names', () => {
    test('is read from the reach and sign-in texts and from the time limits\' phases', () => {
        const cases = [
            ['Could not reach the mail server (SMTP server 127.0.0.1:2525: Connection error: Connection refused). '
                + 'Check the server name and your internet connection.', 'smtp'],
            ['The mail server refused the sign-in. Check the address and the app password. (IMAP server imap.example.org:993: '
                + 'Authentication failed.)', 'imap'],
            ['The mail server said: SMTP server [::1]:25: transient error (421): busy', 'smtp'],
            ['The mail server did not answer in time (connecting to IMAP).', 'imap'],
            ['The mail server did not answer in time (signing in to SMTP).', 'smtp'],
            // Past the sign-in, or no server named: nothing to mark.
            ['Could not reach the mail server (the SMTP server closed the connection). Check the server name and your '
                + 'internet connection.', null],
            ['The mail server did not answer in time (opening the inbox).', null],
            ['Fill in the SMTP server.', null],
            ['', null],
        ];
        for (const [text, server] of cases)
            assert.equal(failedMailServer(text), server, text);
    });

    test('the "other" form marks that server\'s block until the next attempt', async () => {
        const page = await mailPage([]);
        const card = page.mail();
        card.byText('BUTTON', 'Add a mailbox').click();
        card.byText('BUTTON', 'Other (IMAP + SMTP)').click();
        const [email, password, , , imapHost, imapPort, smtpHost, smtpPort] = inputs(card);
        const blocks = card.findAll((e) => e.tagName === 'LABEL' && /^(Incoming|Outgoing)/.test(e.children[0]?.textContent ?? ''));
        const marks = () => [blocks.map((b) => b.className), [imapHost, imapPort, smtpHost, smtpPort].map((i) => i.getAttribute('aria-invalid'))];
        email.typeText('me@example.org');
        password.typeText('secret');

        card.byText('BUTTON', 'Connect').click();
        await refuse(page, 'mail_add', 'Could not reach the mail server (SMTP server smtp.example.org:587: Connection error: '
            + 'Connection refused). Check the server name and your internet connection.');
        assert.deepEqual(marks(), [['field', 'field invalid'], [null, null, 'true', 'true']]);

        card.byText('BUTTON', 'Connect').click();
        assert.deepEqual(marks(), [['field', 'field'], [null, null, null, null]], 'a new attempt clears the mark');
        await refuse(page, 'mail_add', 'The mail server did not answer in time (connecting to IMAP).');
        assert.deepEqual(marks(), [['field invalid', 'field'], ['true', 'true', null, null]]);

        card.byText('BUTTON', 'Connect').click();
        await refuse(page, 'mail_add', 'database is locked');
        assert.deepEqual(marks(), [['field', 'field'], [null, null, null, null]]);
    });
});

describe('the "other" server blocks', () => {
    // Each step picks a security kind, optionally after typing a port; the port after the step.
    const cases = [
        { block: 'IMAP', steps: [['starttls', null, '143'], ['tls', null, '993'], ['plain', null, '993'], ['starttls', null, '143']] },
        { block: 'SMTP', steps: [['starttls', null, '587'], ['tls', null, '465'], ['starttls', '2525', '2525'], ['tls', null, '2525']] },
        // The other server's usual port is not this one's pair: it stays as typed.
        { block: 'SMTP', steps: [['starttls', '143', '143'], ['tls', '587', '465']] },
        { block: 'IMAP', steps: [['starttls', '587', '587'], ['plain', '143', '143'], ['tls', null, '993']] },
    ];
    for (const { block, steps } of cases) {
        test(`${block}: ${steps.map(([kind, typed]) => (typed ? `${typed} then ${kind}` : kind)).join(', ')}`, async () => {
            const page = await mailPage([]);
            const card = page.mail();
            card.byText('BUTTON', 'Add a mailbox').click();
            card.byText('BUTTON', 'Other (IMAP + SMTP)').click();
            const ports = card.findAll((e) => e.className === 'port');
            const selects = card.findAll((e) => e.tagName === 'SELECT');
            const [port, security] = block === 'IMAP' ? [ports[0], selects[0]] : [ports[1], selects[1]];
            const [otherPort] = block === 'IMAP' ? [ports[1]] : [ports[0]];
            const otherBefore = otherPort.value;
            for (const [kind, typed, expected] of steps) {
                if (typed !== null)
                    port.typeText(typed);
                security.value = kind;
                security.dispatch('change');
                assert.equal(port.value, expected, `${typed ?? ''} ${kind}`);
            }
            assert.equal(otherPort.value, otherBefore, 'the other block is left alone');
            assert.deepEqual([port.getAttribute('aria-label'), security.getAttribute('aria-label')],
                block === 'IMAP' ? ['Incoming (IMAP) port', 'Incoming (IMAP) security'] : ['Outgoing (SMTP) port', 'Outgoing (SMTP) security']);
        });
    }
});

// Sign in with Microsoft end to end: with `ms.client_id` set, the card's Outlook preset signs in
// through the fake identity platform in the browser (headless Chromium opens the address the
// program handed to the link opener), the program tests the mailbox against a real Dovecot and a
// real aiosmtpd that accept only the fake's access token, and the mailbox is listed. The refresh
// token stays out of the data file; nothing listens on the sign-in's port afterwards.

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { after, test } from 'node:test';

import { launchBrowser, startFakeIdentity, startHost, waitUntil } from './host.mjs';
import { startMailServers } from './mail_servers.mjs';

let servers;
let identity;
let host;
let browser;

after(async () => {
    await browser?.close();
    await host?.stop();
    await identity?.stop();
    await servers?.stop();
});

const quote = (text) => `'${text.replace(/'/g, "''")}'`;

test('the Microsoft button signs in through the browser and the mailbox is listed', async () => {
    servers = await startMailServers([], { oauth: true });
    identity = await startFakeIdentity(servers.user, 'work');
    host = await startHost({
        testCa: servers.ca,
        microsoftMail: `${servers.imapPort},${servers.smtpStartTlsPort}`,
        seedSql: `INSERT INTO settings (key, value) VALUES ('ms.client_id', '00000000-test-client'),
            ('ms.authority', ${quote(identity.url)});`,
    });
    browser = await launchBrowser();
    const page = await browser.newPage();
    await page.goto(host.url);
    const card = page.locator('.card', { has: page.locator('h2', { hasText: /^Your mail$/ }) });

    await card.getByRole('button', { name: 'Add a mailbox' }).click();
    const outlook = card.getByRole('button', { name: 'Outlook / Hotmail / Microsoft 365' });
    assert.equal(await outlook.isDisabled(), false);
    await outlook.click();
    await card.getByRole('button', { name: 'Sign in with Microsoft' }).click();
    const waiting = card.getByRole('button', { name: 'Waiting for you in your browser…' });
    await waiting.waitFor();
    assert.equal(await waiting.isDisabled(), true);

    // The browser the program asked to open: the authorize address at the fake.
    let address;
    await waitUntil(async () => {
        address = (await host.opened()).find((link) => link.startsWith(`${identity.url}/authorize?`));
        return address !== undefined;
    });
    const redirect = new URL(address).searchParams.get('redirect_uri');
    assert.match(redirect, /^http:\/\/localhost:\d+$/);
    const signIn = await browser.newPage();
    await signIn.goto(address);
    await signIn.getByText('Signed in.').waitFor();
    assert.equal(new URL(signIn.url()).origin, redirect);
    await signIn.close();

    const connected = card.locator('p.ok');
    await connected.waitFor({ timeout: 30000 });
    assert.equal(await connected.textContent(),
        'Your mailbox is connected. Signed in. 0 messages in the inbox, sent mail goes to "Sent".');
    await card.getByRole('button', { name: 'Done' }).click();
    await card.locator('.row', { has: page.locator('strong', { hasText: servers.user }) }).waitFor();
    const mailboxes = (await host.call('mail_list')).value;
    assert.deepEqual(mailboxes.map((m) => [m.email, m.preset, m.imapHost, m.smtpHost]),
        [[servers.user, 'outlook', 'localhost', 'localhost']]);

    // The listener is gone.
    await assert.rejects(fetch(`${redirect.replace('localhost', '127.0.0.1')}/?code=late&state=late`));

    // A stored mailbox loads through the refresh grant: its test passes again.
    const row = card.locator('.row', { has: page.locator('strong', { hasText: servers.user }) });
    await row.getByRole('button', { name: 'Test' }).click();
    await row.getByText('Signed in. 0 messages in the inbox, sent mail goes to "Sent".').waitFor({ timeout: 30000 });

    for (const file of [host.dbPath, `${host.dbPath}-wal`].filter(existsSync)) {
        const bytes = await readFile(file);
        assert.equal(bytes.includes('M.R3_refresh'), false, `${file} holds a refresh token`);
        assert.equal(bytes.includes(servers.token), false, `${file} holds the access token`);
    }
    assert.equal(host.stderr().includes('M.R3_refresh'), false);
    assert.deepEqual(page.errors.map(String), []);
});

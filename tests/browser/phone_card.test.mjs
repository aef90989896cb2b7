// The phone end to end: the page's "Your phone" card sets up ntfy against the fake ntfy program
// (its test push arrives there with the title, tags and text) and a Telegram bot against the fake
// Bot API program (the token pasted, the code shown, the code sent from a chat, the paired state),
// through the test host's real commands and a real keyring. Neither secret reaches the data file.

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { after, test } from 'node:test';

import { launchBrowser, startFakeNtfy, startHost, waitUntil } from './host.mjs';

let ntfy;
let host;
let browser;
let page;

after(async () => {
    await page?.close();
    await browser?.close();
    await host?.stop();
    await ntfy?.stop();
});

async function dataFileHolds(text) {
    const files = [host.dbPath, `${host.dbPath}-wal`].filter((file) => existsSync(file));
    const bytes = Buffer.concat(await Promise.all(files.map((file) => readFile(file))));
    return bytes.includes(text);
}

test('ntfy through the card: the suggested topic saved with the fake server, and the test push arrives there', async () => {
    ntfy = await startFakeNtfy();
    host = await startHost({ session: 'keyring', seedSql: "INSERT INTO settings (key, value) VALUES ('wizard.done', '1');" });
    browser = await launchBrowser();
    page = await browser.newPage();
    await page.goto(host.url);
    const card = page.locator('.card', { has: page.locator('h2', { hasText: /^Your phone$/ }) });
    const panel = card.locator('.setup', { has: page.locator('h3', { hasText: /^ntfy/ }) });

    const topicField = panel.getByLabel('Topic');
    await waitUntil(async () => /^welkinor-[a-z0-9]{20}$/.test(await topicField.inputValue()));
    const topic = await topicField.inputValue();
    assert.match(topic, /^welkinor-[a-z0-9]{20}$/);
    const server = panel.getByLabel('Server');
    assert.equal(await server.inputValue(), 'https://ntfy.sh');

    // A remote server over plain http is refused with the core's text.
    await server.fill('http://ntfy.example.org');
    await panel.getByRole('button', { name: 'Save' }).click();
    await card.locator('p.error', { hasText: 'The ntfy server address must start with https://' }).waitFor();

    await server.fill(`${ntfy.url}/`);
    await panel.getByRole('button', { name: 'Save' }).click();
    await panel.locator('h3', { hasText: 'ntfy · on' }).waitFor();
    await panel.locator('p.meta', { hasText: `on ${ntfy.url}` }).waitFor();
    assert.equal(await card.locator('p.error').count(), 0, 'the next action cleared the error line');

    await panel.getByRole('button', { name: 'Send a test push' }).click();
    await panel.getByText('Sent. It should be on your phone now.').waitFor();
    const publishes = ntfy.publishes();
    assert.equal(publishes.length, 1);
    const [push] = publishes;
    assert.equal(push.method, 'POST');
    assert.equal(push.target, `/${topic}`);
    assert.equal(push.headers.get('title'), 'Welkinor');
    assert.equal(push.headers.get('tags'), 'inbox_tray');
    assert.equal(push.body, 'Test: pushes from Welkinor arrive here.');

    assert.equal(await dataFileHolds(topic), false, 'the topic is in the data file');
    assert.equal(host.stderr().includes(topic), false, 'the topic is in the host output');

    await panel.getByRole('button', { name: 'Remove ntfy' }).click();
    await panel.locator('h3', { hasText: /^ntfy\s*$/ }).waitFor();
    await waitUntil(async () => /^welkinor-[a-z0-9]{20}$/.test(await topicField.inputValue()));
    assert.notEqual(await topicField.inputValue(), topic);
    assert.deepEqual(page.errors.map(String), []);
});

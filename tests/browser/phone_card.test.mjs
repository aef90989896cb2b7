// The phone end to end: the page's "Your phone" card sets up ntfy against the fake ntfy program
// (its test push arrives there with the title, tags and text) and a Telegram bot against the fake
// Bot API program (the token pasted, the code shown, the code sent from a chat, the paired state),
// through the test host's real commands and a real keyring. Neither secret reaches the data file.

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { after, before, test } from 'node:test';

import { launchBrowser, startFakeNtfy, startFakeTelegram, startHost, waitUntil } from './host.mjs';

const TOKEN = '7001234567:AAFakeTokenE2eDoNotLeak_x1';
const BOT = 'welkin_e2e_bot';
const CHAT = 880011;

let ntfy;
let telegram;
let host;
let browser;
let page;
let card;

before(async () => {
    ntfy = await startFakeNtfy();
    telegram = await startFakeTelegram(TOKEN, { username: BOT });
    host = await startHost({
        session: 'keyring',
        seedSql: "INSERT INTO settings (key, value) VALUES ('wizard.done', '1');",
        telegramBase: telegram.url,
    });
    browser = await launchBrowser();
    page = await browser.newPage();
    await page.goto(host.url);
    card = page.locator('.card', { has: page.locator('h2', { hasText: /^Your phone$/ }) });
});

after(async () => {
    await page?.close();
    await browser?.close();
    await host?.stop();
    await telegram?.stop();
    await ntfy?.stop();
});

async function dataFileHolds(text) {
    const files = [host.dbPath, `${host.dbPath}-wal`].filter((file) => existsSync(file));
    const bytes = Buffer.concat(await Promise.all(files.map((file) => readFile(file))));
    return bytes.includes(text);
}

test('the suggested ntfy topic stays the same however often the panel is drawn, until one is saved', async () => {
    const topicField = card.locator('.setup', { has: page.locator('h3', { hasText: /^ntfy/ }) }).getByLabel('Topic');
    const suggestion = async () => {
        await waitUntil(async () => /^welkinor-[a-z0-9]{20}$/.test(await topicField.inputValue()));
        return topicField.inputValue();
    };
    const first = await suggestion();
    // The window opened anew, twice: the page and its panel are drawn from nothing each time.
    for (const time of [1, 2]) {
        await page.reload();
        assert.equal(await suggestion(), first, `drawn again (${time})`);
    }
    assert.equal(await dataFileHolds(first), false, 'the suggestion is in the data file');
});

test('ntfy through the card: the suggested topic saved with the fake server, and the test push arrives there', async () => {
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

test('Telegram through the card: the token checked and saved, the code shown, sent from a chat, and the chat paired', async () => {
    const panel = card.locator('.setup', { has: page.locator('h3', { hasText: /^Telegram/ }) });
    const token = panel.getByPlaceholder('Bot token');
    const save = panel.getByRole('button', { name: 'Save' });
    assert.equal(await save.isDisabled(), true);

    await token.fill('7001234567:AAwrongToken');
    await save.click();
    await card.locator('p.error', { hasText: 'Telegram refused the bot token. Copy it again from @BotFather.' }).waitFor();
    assert.equal(await token.inputValue(), '');

    await token.fill(` ${TOKEN} `);
    await save.click();
    await panel.getByText(`Bot @${BOT} saved. Now connect your chat:`).waitFor();
    assert.equal(await card.locator('p.error').count(), 0);

    await panel.getByRole('button', { name: 'Show pairing code' }).click();
    const line = panel.locator('p.pairing');
    await line.waitFor();
    const code = await line.locator('strong.code').textContent();
    assert.match(code, /^[0-9]{6}$/);
    assert.equal(await line.textContent(),
        `Send ${code} to @${BOT} within 15 minutes. Only the chat that sends it will be listened to.`);

    // A stranger's wrong text pairs nothing; the code with spaces around it from the chat pairs it,
    // and the card, reading every 2 s while the code shows, follows.
    await telegram.queueUpdate([
        { message: { message_id: 1, chat: { id: 5550001, type: 'private' }, text: '123' } },
        { message: { message_id: 2, chat: { id: CHAT, type: 'private' }, text: ` ${code} ` } },
    ]);
    await panel.locator('h3', { hasText: `Telegram · paired with @${BOT}` }).waitFor();
    assert.equal(await line.count(), 0);
    assert.deepEqual(await panel.getByRole('button').allTextContents(), ['Pair a different chat', 'Remove Telegram']);
    const sent = (await telegram.calls()).filter((call) => call.method === 'sendMessage');
    assert.deepEqual(sent.map((call) => [call.body.chat_id, call.body.text]),
        [[CHAT, 'Paired. Welkinor will send approvals to this chat.']]);

    assert.equal(await dataFileHolds(TOKEN), false, 'the token is in the data file');
    assert.equal(host.stderr().includes(TOKEN), false, 'the token is in the host output');

    await panel.getByRole('button', { name: 'Remove Telegram' }).click();
    await panel.getByPlaceholder('Bot token').waitFor();
    await panel.locator('h3', { hasText: /^Telegram\s*$/ }).waitFor();
    assert.deepEqual(page.errors.map(String), []);
});

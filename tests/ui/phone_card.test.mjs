// The main page's "Your phone" card against the stand-in document and a scripted bridge: drawn
// with the first status, the Telegram panel from the token to the paired chat with its 2 s reading
// while a code shows, the ntfy panel with its suggested topic, test push and Remove, and the
// one way every action runs (error line cleared, command, failure shown, status read again).

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { answer, mainPage, refuse, settle } from './page_fakes.mjs';
import { OPEN_LINK } from '../../ui/bridge.js';
import { PAIRING_POLL_MS } from '../../ui/phone_card.js';

const TELEGRAM_OFF = { configured: false, botName: null, paired: false, pairingCode: null, lastError: null };
const NTFY_OFF = { configured: false, server: null, topic: null };
const NTFY_ON = { configured: true, server: 'https://ntfy.sh', topic: 'welkinor-k3j9x0a1b2c3d4e5f6g7' };

function status({ telegram = {}, ntfy = NTFY_OFF } = {}) {
    return { telegram: { ...TELEGRAM_OFF, ...telegram }, ntfy };
}

// The main page with the phone card drawn from `first`; with ntfy not set up, the suggestion is
// answered with `suggestion`.
async function phonePage(first, suggestion = 'welkinor-suggested00000000000') {
    const page = await mainPage();
    await answer(page, 'phone_status', first);
    if (first.ntfy.configured !== true)
        await answer(page, 'ntfy_suggest_topic', suggestion);
    return { ...page, phone: () => page.card('Your phone') };
}

const buttons = (node) => node.findAll((e) => e.tagName === 'BUTTON').map((b) => b.textContent);
const panel = (card, title) => card.find((e) => e.className === 'setup' && e.children[0]?.textContent.startsWith(title));
const errors = (card) => card.findAll((e) => e.className === 'error').map((e) => e.textContent);

describe('"Your phone" card', () => {
    test('is drawn only with the first status; a failed first read leaves it out without a message', async () => {
        const failed = await mainPage();
        await refuse(failed, 'phone_status', 'state missing');
        assert.equal(failed.card('Your phone'), undefined);
        assert.equal(failed.shell().textContent.includes('state missing'), false);

        const page = await mainPage();
        assert.equal(page.card('Your phone'), undefined);
        await answer(page, 'phone_status', status());
        const card = page.card('Your phone');
        assert.equal(card.children[1].textContent, 'Get each item on your phone. Telegram lets you approve, edit or '
            + 'skip right there; ntfy only tells you something is waiting.');
        assert.deepEqual(card.findAll((e) => e.tagName === 'H3').map((h) => h.textContent), ['Telegram ', 'ntfy ']);
    });

    test('Telegram not set up: the steps, and Save sends the token, reads "Checking…" while busy and empties the field', async () => {
        const page = await phonePage(status());
        const telegram = panel(page.phone(), 'Telegram');
        assert.deepEqual(telegram.find((e) => e.className === 'steps').children.map((li) => li.textContent), [
            'In Telegram, open @BotFather and send /newbot. Pick any name.',
            'BotFather replies with a token like 123456789:AAHfiqksKZ8WmR2zSjiQ7…. Paste it here. Use a new bot just for Welkinor.',
        ]);
        telegram.byText('A', '@BotFather').click();
        assert.deepEqual(page.bridge.last(OPEN_LINK).args, { url: 'https://t.me/BotFather' });

        const token = telegram.find((e) => e.tagName === 'INPUT');
        assert.equal(token.type, 'password');
        assert.equal(token.placeholder, 'Bot token');
        const save = telegram.byText('BUTTON', 'Save');
        for (const [typed, disabled] of [['', true], ['   ', true], [' 1:abc ', false]]) {
            token.typeText(typed);
            assert.equal(save.disabled, disabled, `Save with ${JSON.stringify(typed)}`);
        }
        save.click();
        assert.deepEqual(page.bridge.last('telegram_setup').args, { token: ' 1:abc ' });
        assert.equal(save.textContent, 'Checking…');
        assert.equal(save.disabled, true);
        // A reply meanwhile redraws the panel without losing the check under way.
        await page.clock.advance(0);
        assert.equal(page.bridge.count('phone_status'), 1);

        await refuse(page, 'telegram_setup', 'Telegram refused the bot token. Copy it again from @BotFather.');
        assert.equal(token.value, '');
        assert.equal(save.textContent, 'Save');
        assert.deepEqual(errors(page.phone()), ['Telegram refused the bot token. Copy it again from @BotFather.']);
        assert.equal(page.bridge.count('phone_status'), 2, 'a failed action reads the status again too');

        await answer(page, 'phone_status', status());
        token.typeText('1:good');
        save.click();
        assert.deepEqual(errors(page.phone()), [], 'the next action clears the error line');
        await answer(page, 'telegram_setup', 'welkin_bot');
        await answer(page, 'phone_status', status({ telegram: { configured: true, botName: 'welkin_bot' } }));
        const saved = panel(page.phone(), 'Telegram');
        assert.equal(saved.find((e) => e.className === 'row').children[0].textContent, 'Bot @welkin_bot saved. Now connect your chat:');
        assert.deepEqual(buttons(saved), ['Show pairing code', 'Remove Telegram']);
    });

    test('a pairing code is read every 2 s until the chat is paired, and the card follows', async () => {
        const page = await phonePage(status({ telegram: { configured: true, botName: 'welkin_bot' } }));
        panel(page.phone(), 'Telegram').byText('BUTTON', 'Show pairing code').click();
        await answer(page, 'telegram_pair', '042917');
        assert.equal(page.bridge.count('phone_status'), 2);
        await answer(page, 'phone_status', status({ telegram: { configured: true, botName: 'welkin_bot', pairingCode: '042917' } }));

        const telegram = panel(page.phone(), 'Telegram');
        const line = telegram.byClass('pairing');
        assert.equal(line.textContent, 'Send 042917 to @welkin_bot within 15 minutes. Only the chat that sends it will be listened to.');
        assert.equal(line.byClass('code').tagName, 'STRONG');
        line.byText('A', '@welkin_bot').click();
        assert.deepEqual(page.bridge.last(OPEN_LINK).args, { url: 'https://t.me/welkin_bot' });
        assert.deepEqual(buttons(telegram), ['Remove Telegram']);

        // Each read waits for the previous one; the next starts 2 s after it answered.
        await page.clock.advance(PAIRING_POLL_MS - 1);
        assert.equal(page.bridge.count('phone_status'), 2);
        await page.clock.advance(1);
        assert.equal(page.bridge.count('phone_status'), 3);
        await page.clock.advance(PAIRING_POLL_MS * 3);
        assert.equal(page.bridge.count('phone_status'), 3);
        await answer(page, 'phone_status', status({ telegram: { configured: true, botName: 'welkin_bot', pairingCode: '042917' } }));
        await page.clock.advance(PAIRING_POLL_MS);
        assert.equal(page.bridge.count('phone_status'), 4);

        await answer(page, 'phone_status', status({ telegram: { configured: true, botName: 'welkin_bot', paired: true } }));
        const paired = panel(page.phone(), 'Telegram');
        assert.equal(paired.children[0].textContent, 'Telegram · paired with @welkin_bot');
        assert.equal(paired.children[0].byClass('ok').textContent, '· paired with @welkin_bot');
        assert.equal(paired.byClass('pairing'), undefined);
        assert.deepEqual(buttons(paired), ['Pair a different chat', 'Remove Telegram']);
        await page.clock.advance(PAIRING_POLL_MS * 5);
        assert.equal(page.bridge.count('phone_status'), 4, 'no reading once no code shows');

        // A paired bot showing a new code keeps "Pair a different chat" beside the code.
        paired.byText('BUTTON', 'Pair a different chat').click();
        assert.equal(page.bridge.count('telegram_pair'), 2);
        await answer(page, 'telegram_pair', '000123');
        await answer(page, 'phone_status', status({ telegram: { configured: true, botName: 'welkin_bot', paired: true, pairingCode: '000123' } }));
        assert.deepEqual(buttons(panel(page.phone(), 'Telegram')), ['Pair a different chat', 'Remove Telegram']);
        await page.clock.advance(PAIRING_POLL_MS);
        assert.equal(page.bridge.count('phone_status'), 6);
    });

    test('the 2 s reading stops when the page leaves, and a late older reply never overwrites a newer one', async () => {
        const code = status({ telegram: { configured: true, botName: 'b', pairingCode: '111111' } });
        const page = await phonePage(code);
        await page.clock.advance(PAIRING_POLL_MS);
        // An action's read overtakes the timer's read.
        panel(page.phone(), 'Telegram').byText('BUTTON', 'Remove Telegram').click();
        await answer(page, 'telegram_disconnect', null);
        const [timerRead, actionRead] = page.bridge.calls.filter((c) => c.cmd === 'phone_status').slice(-2);
        actionRead.reply.resolve(status());
        await settle();
        timerRead.reply.resolve(code);
        await settle();
        assert.equal(panel(page.phone(), 'Telegram').byText('BUTTON', 'Save').textContent, 'Save');
        assert.equal(page.phone().byClass('pairing'), undefined);

        const leaving = await phonePage(code);
        leaving.shell().byText('BUTTON', 'Run setup again').click();
        await answer(leaving, 'wizard_set_done', null);
        const reads = leaving.bridge.count('phone_status');
        await leaving.clock.advance(PAIRING_POLL_MS * 5);
        // The redrawn page reads once; the old view's timer is gone.
        assert.equal(leaving.bridge.count('phone_status'), reads);
    });

    test('errors: the bot\'s last error in its panel, an action\'s failure and a later read failure in the card\'s line, all as text', async () => {
        const markup = '<img src=x onerror=alert(1)>';
        const page = await phonePage(status({ telegram: { configured: true, botName: 'b', paired: true, lastError: `Telegram said: ${markup}` } }));
        const telegram = panel(page.phone(), 'Telegram');
        assert.equal(telegram.byClass('error').textContent, `Telegram said: ${markup}`);

        telegram.byText('BUTTON', 'Pair a different chat').click();
        await refuse(page, 'telegram_pair', 'database is locked');
        await refuse(page, 'phone_status', 'state missing');
        // The card keeps what it showed; the read's failure replaces the action's in the error line.
        assert.ok(panel(page.phone(), 'Telegram').byText('BUTTON', 'Pair a different chat'));
        assert.equal(page.phone().children.at(-1).textContent, 'state missing');
        panel(page.phone(), 'Telegram').byText('BUTTON', 'Remove Telegram').click();
        assert.equal(page.phone().children.at(-1).textContent, '');
    });
});

describe('"Your phone" card: ntfy', () => {
    test('not set up: the suggested topic, the public server, and Save with both as typed', async () => {
        const page = await phonePage(status(), 'welkinor-abcdefghij0123456789');
        const ntfy = panel(page.phone(), 'ntfy');
        assert.equal(ntfy.children[0].textContent, 'ntfy ');
        const install = ntfy.byClass('meta');
        assert.equal(install.textContent, 'Install the ntfy app (ntfy.sh), subscribe to the topic below, then save. Anyone who '
            + 'knows the topic can read the pushes, so keep the random one. Pushes say what is waiting, never the text itself.');
        install.byText('A', 'ntfy.sh').click();
        assert.deepEqual(page.bridge.last(OPEN_LINK).args, { url: 'https://ntfy.sh' });
        const fields = ntfy.findAll((e) => e.className === 'field');
        assert.deepEqual(fields.map((f) => f.children[0].textContent), ['Topic', 'Server']);
        const [topic, server] = fields.map((f) => f.children[1]);
        assert.equal(topic.value, 'welkinor-abcdefghij0123456789');
        assert.equal(server.value, 'https://ntfy.sh');

        // What is typed survives the status read after a Telegram action.
        topic.typeText(' my-own-topic-1234567 ');
        server.typeText('http://localhost:8080/');
        panel(page.phone(), 'Telegram').find((e) => e.tagName === 'INPUT').typeText('1:x');
        panel(page.phone(), 'Telegram').byText('BUTTON', 'Save').click();
        await answer(page, 'telegram_setup', 'b');
        await answer(page, 'phone_status', status({ telegram: { configured: true, botName: 'b' } }));
        assert.equal(page.bridge.count('ntfy_suggest_topic'), 1);
        assert.equal(topic.value, ' my-own-topic-1234567 ');

        panel(page.phone(), 'ntfy').byText('BUTTON', 'Save').click();
        assert.deepEqual(page.bridge.last('ntfy_setup').args, { server: 'http://localhost:8080/', topic: ' my-own-topic-1234567 ' });
        await refuse(page, 'ntfy_setup', 'The ntfy server address must start with https://');
        assert.deepEqual(errors(page.phone()), ['The ntfy server address must start with https://']);
        await answer(page, 'phone_status', status({ telegram: { configured: true, botName: 'b' } }));
        assert.equal(server.value, 'http://localhost:8080/', 'a refused setup keeps the form');
    });

    test('set up: topic and server, the test push with its note, and Remove back to a fresh suggestion', async () => {
        const page = await phonePage(status({ ntfy: NTFY_ON }));
        let ntfy = panel(page.phone(), 'ntfy');
        assert.equal(ntfy.children[0].textContent, 'ntfy · on');
        assert.equal(ntfy.byClass('meta').textContent, 'Topic welkinor-k3j9x0a1b2c3d4e5f6g7 on https://ntfy.sh');
        assert.equal(ntfy.byClass('meta').byText('CODE', NTFY_ON.topic).tagName, 'CODE');
        assert.equal(page.bridge.count('ntfy_suggest_topic'), 0);

        const sendTest = () => panel(page.phone(), 'ntfy').byText('BUTTON', 'Send a test push');
        sendTest().click();
        assert.equal(page.bridge.count('ntfy_test'), 1);
        assert.equal(sendTest().disabled, true, 'no second push while one is under way');
        await refuse(page, 'ntfy_test', 'the ntfy server answered HTTP 500');
        assert.deepEqual(errors(page.phone()), ['the ntfy server answered HTTP 500']);
        assert.equal(sendTest().disabled, false);
        await answer(page, 'phone_status', status({ ntfy: NTFY_ON }));

        sendTest().click();
        await answer(page, 'ntfy_test', null);
        await answer(page, 'phone_status', status({ ntfy: NTFY_ON }));
        ntfy = panel(page.phone(), 'ntfy');
        assert.deepEqual(errors(page.phone()), []);
        assert.equal(ntfy.find((e) => e.className === 'ok' && e.tagName === 'SPAN' && e.textContent.startsWith('Sent')).textContent,
            'Sent. It should be on your phone now.');

        ntfy.byText('BUTTON', 'Remove ntfy').click();
        assert.equal(page.bridge.count('ntfy_disconnect'), 1);
        await answer(page, 'ntfy_disconnect', null);
        await answer(page, 'phone_status', status());
        assert.equal(page.bridge.count('ntfy_suggest_topic'), 1);
        await answer(page, 'ntfy_suggest_topic', 'welkinor-second0000000000000');
        ntfy = panel(page.phone(), 'ntfy');
        assert.equal(ntfy.findAll((e) => e.className === 'field')[0].children[1].value, 'welkinor-second0000000000000');
        assert.equal(ntfy.textContent.includes('Sent.'), false);
    });

    test('the topic line shows the topic as text, or only the server when the core keeps the topic to itself', async () => {
        const cases = [
            [{ ...NTFY_ON, topic: '<b>topic</b>' }, 'Topic <b>topic</b> on https://ntfy.sh', '<b>topic</b>'],
            [{ ...NTFY_ON, server: 'http://127.0.0.1:8080', topic: null }, 'Topic kept in your keychain, on http://127.0.0.1:8080', null],
        ];
        for (const [ntfy, line, code] of cases) {
            const page = await phonePage(status({ ntfy }));
            const meta = panel(page.phone(), 'ntfy').byClass('meta');
            assert.equal(meta.textContent, line);
            assert.equal(meta.find((e) => e.tagName === 'CODE')?.textContent ?? null, code);
        }
    });

    test('a failed suggestion leaves the topic empty and shows its text', async () => {
        const page = await mainPage();
        await answer(page, 'phone_status', status());
        await refuse(page, 'ntfy_suggest_topic', 'no random source');
        const ntfy = panel(page.card('Your phone'), 'ntfy');
        assert.equal(ntfy.findAll((e) => e.className === 'field')[0].children[1].value, '');
        assert.deepEqual(errors(page.card('Your phone')), ['no random source']);
    });
});
